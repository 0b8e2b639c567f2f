#pragma once

#include <string>
#include <vector>

#include "Foundation/Observable.h"

namespace qv {

// Asks the maker's update feed whether a newer version of the program exists and publishes
// the answer. Main thread.
class UpdateChecker : public ObservableObject {
  public:
    explicit UpdateChecker(std::string currentVersion);
    virtual ~UpdateChecker() = default;
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    // Asks the feeds in turn; the answer arrives later on the main thread.
    virtual void checkForUpdate();
    // Opens the download page of the newer release, when there is one.
    virtual void openDownload();

    // Whether `a` is a later version than `b` (dotted decimal numbers; 1.2 and 1.2.0 are equal).
    static bool isNewer(const std::string& a, const std::string& b);

    const std::string& currentVersion() const { return currentVersion_; }

    Published<bool> updateAvailable{this, false};
    Published<std::string> latestVersion{this, ""};
    Published<std::string> downloadURL{this, ""};
    Published<std::string> releaseNotes{this, ""};

  private:
    std::string currentVersion_;
};

}  // namespace qv
