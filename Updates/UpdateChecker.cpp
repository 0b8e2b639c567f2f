/*
 * Checks update feeds and publishes whether a newer version exists. checkForUpdate sets
 * isChecking_ and calls askFeed, which requests updateURLs_ one after another by index. A failed
 * or unusable answer moves on to the next index through the `next` closure. The check ends,
 * clearing isChecking_ and running `done`, either when takeFeed accepts a body or when the list
 * runs out. start runs one check at once and then repeats on a timer; the alive_ flag stops queued
 * work after destruction. openDownload opens only http and https addresses, through a replaceable
 * opener.
 */
#include "Updates/UpdateChecker.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <sstream>

#include "Foundation/Log.h"

namespace qv {
namespace {

// A feed is a few hundred bytes; anything much larger is not one.
constexpr qint64 kMaxFeedBytes = 1 << 20;

// The decimal numbers of a dotted version; pieces that are not numbers are left out.
std::vector<long long> versionNumbers(const std::string& version) {
    // For example, "1.2b.3" gives {1, 3}. Pieces longer than 18 digits are skipped, so strtoll
    // never goes beyond the range of long long.
    std::vector<long long> numbers;
    std::stringstream pieces(version);
    std::string piece;
    while (std::getline(pieces, piece, '.')) {
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos ||
            piece.size() > 18) {
            continue;
        }
        numbers.push_back(std::strtoll(piece.c_str(), nullptr, 10));
    }
    return numbers;
}

std::string trimmed(const std::string& text) {
    // Trims spaces, tabs and line ends from both sides, so "  a b \n" gives "a b" and all-blank
    // text gives "".
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool isWebAddress(const QUrl& url) {
    // A host is required, so an address such as "https:/x" with no host is refused as well.
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

}  // namespace

UpdateChecker::UpdateChecker(std::string currentVersion, std::vector<std::string> updateURLs)
    : updateURLs_(std::move(updateURLs)),
      currentVersion_(currentVersion.empty() ? "0.0.0" : std::move(currentVersion)),
      network_(std::make_unique<QNetworkAccessManager>()),
      opener_([](const std::string& url) {
          return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
      }) {}

UpdateChecker::~UpdateChecker() {
    *alive_ = false;
    checkTimer_.cancel();
}

std::vector<std::string> UpdateChecker::defaultUpdateURLs() {
    const char* override = std::getenv("QUORVANTA_UPDATE_URLS");
    // When the variable is unset, the two mirrors are used; when it is set but blank or only
    // commas, the list is empty and askFeed ends at once.
    if (!override) {
        return {"https://updates.quorvanta.org/updates/quorvanta.json",
                "https://quorvanta.github.io/updates/quorvanta.json"};
    }
    std::vector<std::string> urls;
    std::stringstream pieces(override);
    std::string piece;
    // "a, ,b" gives {"a", "b"}, because blank pieces are dropped after trimming.
    while (std::getline(pieces, piece, ',')) {
        if (auto url = trimmed(piece); !url.empty()) {
            urls.push_back(url);
        }
    }
    return urls;
}

void UpdateChecker::start(MainQueue& queue) {
    // Cancelling first means calling start again replaces the timer instead of adding a second
    // one.
    checkTimer_.cancel();
    std::weak_ptr<bool> alive = alive_;
    queue.post([this, alive] {
        if (auto a = alive.lock(); a && *a) {
            checkForUpdate();
        }
    });
    checkTimer_ = queue.scheduleRepeating(kCheckInterval, [this, alive] {
        if (auto a = alive.lock(); a && *a) {
            checkForUpdate();
        }
    });
}

void UpdateChecker::checkForUpdate() {
    checkForUpdate({});
}

void UpdateChecker::checkForUpdate(std::function<void()> done) {
    // The running check keeps going, and only the caller's `done` runs early.
    if (isChecking_) {
        if (done) {
            done();
        }
        return;
    }
    isChecking_ = true;
    askFeed(0, std::move(done));
}

void UpdateChecker::askFeed(std::size_t index, std::function<void()> done) {
    // Nothing is published here, so updateAvailable and the other values keep their earlier
    // values.
    if (index >= updateURLs_.size()) {
        // No address gave a usable answer: everything stays as it was.
        isChecking_ = false;
        if (done) {
            done();
        }
        return;
    }
    const std::string& address = updateURLs_[index];
    // `done` is copied into each step so that whichever step ends the check can run it.
    auto next = [this, index, done] { askFeed(index + 1, done); };
    // An address that does not parse, or has no scheme, is skipped without a log line; one with
    // another scheme is logged below.
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        next();
        return;
    }
    if (!isWebAddress(url)) {
        Log::line("Update: " + address + " failed: only http and https addresses are asked");
        next();
        return;
    }
    QNetworkRequest request(url);
    // The disk cache is bypassed both ways, so every check fetches the current feed.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Cache-Control", "no-cache");
    QNetworkReply* reply = network_->get(request);

    // Why the reply was cut short by us, if it was.
    auto abortReason = std::make_shared<std::string>();
    // Parented to the reply, so the timer is deleted with it; 3.0 s becomes 3000 ms.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire up to 5 % early
    // The reason is set before abort so that the finished handler, which abort triggers, logs it
    // instead of the network error.
    QObject::connect(timer, &QTimer::timeout, reply, [reply, abortReason] {
        *abortReason = "The request timed out.";
        reply->abort();
    });
    timer->start(static_cast<int>(kTimeoutSeconds * 1000));
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, abortReason](qint64 received, qint64) {
                         // Only the first reason is kept, so a timeout already recorded is not
                         // overwritten by the size limit.
                         if (received > kMaxFeedBytes && abortReason->empty()) {
                             *abortReason = "The feed is larger than 1 MiB.";
                             reply->abort();
                         }
                     });
    // The manager is the context: once it is gone (with this object), no answer is handled.
    QObject::connect(
        reply, &QNetworkReply::finished, network_.get(),
        [this, reply, address, abortReason, next, done] {
            // Deleted later rather than now, because the reply is still emitting this signal.
            reply->deleteLater();
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // The checks run in order: our own abort first, then the HTTP status, and only without
            // a status the transport error.
            if (!abortReason->empty()) {
                Log::line("Update: " + address + " failed: " + *abortReason);
                next();
                return;
            }
            if (status.isValid()) {
                const int code = status.toInt();
                if (code < 200 || code > 299) {
                    next();  // an error page says nothing about updates
                    return;
                }
            } else if (reply->error() != QNetworkReply::NoError) {
                Log::line("Update: " + address + " failed: " + reply->errorString().toStdString());
                next();
                return;
            } else {
                next();  // not an HTTP answer
                return;
            }
            std::string error;
            // Only a 2xx body gets here, and the download-progress check keeps it at 1 MiB or
            // less.
            if (!takeFeed(reply->readAll().toStdString(), &error)) {
                Log::line("Update: " + address + " failed: " + error);
                next();
                return;
            }
            // The check ends only here or when the addresses run out; every other outcome tries
            // the next address.
            isChecking_ = false;
            if (done) {
                done();
            }
        });
}

bool UpdateChecker::takeFeed(const std::string& body, std::string* error) {
    QJsonParseError parseError{};
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(body), &parseError);
    if (document.isNull()) {
        *error = "The feed is not valid JSON: " + parseError.errorString().toStdString() +
                 " at offset " + std::to_string(parseError.offset) + ".";
        return false;
    }
    if (!document.isObject()) {
        *error = "The feed is not a JSON object.";
        return false;
    }
    const QJsonObject feed = document.object();
    // A missing optional key leaves `out` untouched, whereas a value that is not a string fails
    // even when the key is optional.
    auto text = [&](const char* key, bool required, std::string* out) {
        const auto value = feed.value(QLatin1String(key));
        if (value.isUndefined()) {
            if (required) {
                *error = std::string("The feed has no \"") + key + "\".";
                return false;
            }
            return true;
        }
        if (!value.isString()) {
            *error = std::string("The feed's \"") + key + "\" is not a string.";
            return false;
        }
        *out = value.toString().toStdString();
        return true;
    };
    std::string version, url, notes;
    if (!text("version", true, &version) || !text("url", true, &url) ||
        !text("notes", false, &notes)) {
        return false;
    }
    if (isNewer(version, currentVersion_)) {
        latestVersion = version;
        downloadURL = url;
        releaseNotes = notes;
        updateAvailable = true;
        Log::line("Update: " + version + " available (current: " + currentVersion_ + ")");
    } else {
        // An older or equal feed clears only the flag, so latestVersion, downloadURL and
        // releaseNotes keep what an earlier check stored.
        updateAvailable = false;
        Log::line("Update: up to date (" + currentVersion_ + ")");
    }
    return true;
}

void UpdateChecker::openDownload() {
    const std::string& address = downloadURL.get();
    if (address.empty()) {
        return;
    }
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!isWebAddress(url)) {
        Log::line("Update: not opening " + address + ": only http and https addresses are opened");
        return;
    }
    // The address is opened in encoded form; with no opener set, nothing happens and nothing is
    // logged.
    if (opener_ && !opener_(url.toString(QUrl::FullyEncoded).toStdString())) {
        Log::line("Update: could not open " + address);
    }
}

void UpdateChecker::setUrlOpener(UrlOpener opener) {
    opener_ = std::move(opener);
}

bool UpdateChecker::isNewer(const std::string& a, const std::string& b) {
    const auto x = versionNumbers(a);
    const auto y = versionNumbers(b);
    // Missing parts count as 0, so "1.10" against "1.9" compares 10 with 9 and is newer, while
    // "1.2" against "1.2.0" finds no difference and gives false.
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const long long p = i < x.size() ? x[i] : 0;
        const long long q = i < y.size() ? y[i] : 0;
        if (p != q) {
            return p > q;
        }
    }
    return false;
}

}  // namespace qv
