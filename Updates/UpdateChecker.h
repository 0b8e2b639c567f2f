#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/MainQueue.h"
#include "Foundation/Observable.h"

class QNetworkAccessManager;

namespace qv {

// Asks the maker's update feed whether a newer version of the program exists and publishes
// the answer. The feed is a JSON object with `version`, `url` and optionally `notes`; the
// addresses are tried in order until one gives a usable answer. Needs a Qt event loop; main
// thread only.
class UpdateChecker : public ObservableObject {
  public:
    // Opens a web address in the default browser; false when nothing could open it.
    using UrlOpener = std::function<bool(const std::string& url)>;

    // How long one feed address may take before the next is asked, seconds.
    static constexpr double kTimeoutSeconds = 3.0;
    // How often the feed is asked while the program runs, seconds.
    static constexpr double kCheckInterval = 86400.0;

    // Checks `updateURLs` in order; by default the maker's two mirrors (or what
    // QUORVANTA_UPDATE_URLS names).
    explicit UpdateChecker(std::string currentVersion,
                           std::vector<std::string> updateURLs = defaultUpdateURLs());
    virtual ~UpdateChecker();
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    // The maker's two feed mirrors; QUORVANTA_UPDATE_URLS (addresses separated by commas)
    // replaces them, and when it is set but names none, nothing is asked.
    static std::vector<std::string> defaultUpdateURLs();

    // Checks now and then every kCheckInterval seconds on `queue`, until this object goes.
    void start(MainQueue& queue);
    // Asks the feeds in turn; the answer arrives later on the main thread, after which `done`
    // runs. A check asked for while one runs is left out (its `done` runs at once).
    virtual void checkForUpdate();
    void checkForUpdate(std::function<void()> done);
    // Opens the download page of the newer release in the browser. Only http and https
    // addresses are opened: a feed never makes the desktop open a file or another handler.
    virtual void openDownload();
    // Replaces how addresses are opened (the desktop's default browser).
    void setUrlOpener(UrlOpener opener);

    // Whether `a` is a later version than `b` (dotted decimal numbers; 1.2 and 1.2.0 are equal).
    static bool isNewer(const std::string& a, const std::string& b);

    const std::string& currentVersion() const { return currentVersion_; }
    const std::vector<std::string>& updateURLs() const { return updateURLs_; }
    bool isChecking() const { return isChecking_; }

    Published<bool> updateAvailable{this, false};
    Published<std::string> latestVersion{this, ""};
    Published<std::string> downloadURL{this, ""};
    Published<std::string> releaseNotes{this, ""};

  private:
    void askFeed(std::size_t index, std::function<void()> done);
    // Handles a feed's body; false when it cannot be used (and says why in `error`).
    bool takeFeed(const std::string& body, std::string* error);

    std::vector<std::string> updateURLs_;
    std::string currentVersion_;
    std::unique_ptr<QNetworkAccessManager> network_;
    UrlOpener opener_;
    TaskHandle checkTimer_;
    bool isChecking_ = false;
    // Tells answers that arrive after this object went away to do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
