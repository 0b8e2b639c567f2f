/*
 * Tests the update checker against the loopback server: how versions compare, how one check walks
 * its list of feed addresses, what it logs, and which download addresses it will open. Each check
 * runs on a nested event loop that the completion callback ends, with a 15-second timer as a
 * guard. Feeds are small JSON objects, and routes on the server decide for each address whether it
 * answers with a status, with a body, or never. Log lines are captured for each test and compared
 * word for word, so any change in the checker's wording shows up here.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <string>
#include <vector>

#include "Foundation/Log.h"
#include "Foundation/VirtualMainQueue.h"
#include "Updates/UpdateChecker.h"
#include "tests/Updates/LocalHttpServer.h"

namespace qv {
namespace {

using testing::LocalHttpServer;

class UpdateCheckerTest : public ::testing::Test {
  protected:
    // Qt networking needs an application object. It is created once for the whole suite and never
    // destroyed, and argc and argv are static because QCoreApplication keeps references to them.
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "UpdatesTests";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    // Runs one check to its end on the event loop.
    void check(UpdateChecker& checker) {
        QEventLoop loop;
        bool finished = false;
        checker.checkForUpdate([&] {
            finished = true;
            loop.quit();
        });
        // The guard timer has the loop as its context, so the timer is dropped when the loop is
        // destroyed at the end of this call.
        QTimer::singleShot(15000, &loop, &QEventLoop::quit);
        // The callback may already have run inside checkForUpdate. In that case exec is skipped,
        // since no quit would come and the loop would wait for the full guard time.
        if (!finished) {
            loop.exec();
        }
        ASSERT_TRUE(finished) << "the check never ended";
    }

    // The download url is built from the version. An empty notes argument leaves the key out
    // instead of writing an empty string. Values are pasted in without escaping, so they must not
    // contain quotes.
    std::string feed(const std::string& version, const std::string& notes = "") {
        std::string text = R"({"version": ")" + version + R"(", "url": "https://quorvanta.org/d/)" +
                           version + R"(")";
        if (!notes.empty()) {
            text += R"(, "notes": ")" + notes + R"(")";
        }
        return text + "}";
    }

    // A new server for each test, so routes and request counts never carry over from one test to
    // the next.
    LocalHttpServer server;
    LogCapture log;
};

TEST(UpdateVersions, ComparesDottedNumbersPositionByPosition) {
    struct Case {
        const char* a;
        const char* b;
        bool isNewer;
    };
    // Parts compare as numbers from the left: "1.10" beats "1.9" because 10 > 9. A trailing zero
    // part does not make a version newer, so "1.2.0" is not newer than "1.2". The cases also
    // expect "043" to read as 43, an empty version never to be newer, and "1.2beta.3" to be newer
    // than "1.2" but not than "1.3".
    const Case cases[] = {
        {"2.0", "1.9.9", true},     {"1.10", "1.9", true},     {"1.2.0", "1.2", false},
        {"1.2", "1.2.1", false},    {"1.2", "1.2", false},     {"1.9.9", "2.0", false},
        {"1", "0.0.0", true},       {"0.0.0", "0.0.0", false}, {"1.2beta.3", "1.3", false},
        {"1.2beta.3", "1.2", true}, {"", "0.0.1", false},      {"1.2.043", "1.2.042", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateChecker::isNewer(c.a, c.b), c.isNewer) << c.a << " vs " << c.b;
    }
}

TEST_F(UpdateCheckerTest, ANewerFeedIsPublishedAndTheSameVersionLaterIsUpToDate) {
    server.route("/feed", {200, feed("2.0", "Faster meters")});
    UpdateChecker checker("1.9.9", {server.url("/feed")});
    check(checker);
    EXPECT_TRUE(checker.updateAvailable());
    EXPECT_EQ(checker.latestVersion(), "2.0");
    EXPECT_EQ(checker.downloadURL(), "https://quorvanta.org/d/2.0");
    EXPECT_EQ(checker.releaseNotes(), "Faster meters");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Update: 2.0 available (current: 1.9.9)"});

    // The feed now names the running version: no update, the other fields stay.
    server.route("/feed", {200, feed("1.9.9.0")});
    log.clear();
    check(checker);
    EXPECT_FALSE(checker.updateAvailable());
    EXPECT_EQ(checker.latestVersion(), "2.0");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Update: up to date (1.9.9)"});
}

TEST_F(UpdateCheckerTest, AnErrorStatusMovesOnToTheNextAddressWithoutALogLine) {
    server.route("/second", {200, feed("2.0")});
    const std::string missing = server.url("/missing");  // answers 404
    server.route("/broken", {500, "oops"});
    UpdateChecker checker("1.9.9", {missing, server.url("/broken"), server.url("/second")});
    check(checker);
    // Each failing address is asked exactly once before the third one answers. An error status
    // writes no log line, unlike timeouts and undecodable feeds.
    EXPECT_EQ(server.requests("/missing"), 1);
    EXPECT_EQ(server.requests("/broken"), 1);
    EXPECT_TRUE(checker.updateAvailable());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Update: 2.0 available (current: 1.9.9)"});
}

TEST_F(UpdateCheckerTest, ASilentAddressTimesOutAfterThreeSecondsAndTheNextAnswers) {
    server.route("/silent", {200, "", true});
    server.route("/mirror", {200, feed("1.3")});
    UpdateChecker checker("1.2", {server.url("/silent"), server.url("/mirror")});
    QElapsedTimer clock;
    clock.start();
    check(checker);
    // Only the checker's own timeout can move past the silent route, so at least three seconds
    // must pass before the mirror is asked.
    EXPECT_GE(clock.elapsed(), 3000);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "Update: " + server.url("/silent") + " failed: The request timed out.",
                  "Update: 1.3 available (current: 1.2)",
              }));
    EXPECT_EQ(checker.latestVersion(), "1.3");
}

TEST_F(UpdateCheckerTest, AFeedWithoutNotesClearsTheNotesOfAnEarlierRelease) {
    server.route("/feed", {200, feed("2.0", "First notes")});
    UpdateChecker checker("1.0", {server.url("/feed")});
    check(checker);
    EXPECT_EQ(checker.releaseNotes(), "First notes");
    // This feed has no notes key and an unknown extra key. The extra key is accepted, and the
    // missing notes empty releaseNotes instead of keeping the first feed's text.
    server.route("/feed", {200, R"({"version": "2.1", "url": "https://q.org/2.1", "extra": 1})"});
    check(checker);
    EXPECT_EQ(checker.latestVersion(), "2.1");
    EXPECT_EQ(checker.releaseNotes(), "");
}

TEST_F(UpdateCheckerTest, AnUndecodableFeedIsLoggedAndTheNextAddressIsAsked) {
    const std::pair<std::string, std::string> cases[] = {
        {"not json at all", "The feed is not valid JSON"},
        {"[1, 2]", "The feed is not a JSON object."},
        {R"({"version": "2.0"})", "The feed has no \"url\"."},
        {R"({"url": "https://q.org"})", "The feed has no \"version\"."},
        {R"({"version": 2, "url": "https://q.org"})", "The feed's \"version\" is not a string."},
        {R"({"version": "2.0", "url": "https://q.org", "notes": 5})",
         "The feed's \"notes\" is not a string."},
    };
    server.route("/good", {200, feed("1.0.1")});
    for (const auto& [body, reason] : cases) {
        server.route("/bad", {200, body});
        // A new checker for each case, so no earlier result leaks into the next. /good always
        // answers 1.0.1, so each case must log its own failure line and then the update.
        UpdateChecker checker("1.0", {server.url("/bad"), server.url("/good")});
        log.clear();
        check(checker);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u) << body;
        // rfind at position 0 checks only that the line starts with the reason, so anything the
        // checker adds after it does not matter.
        EXPECT_EQ(lines[0].rfind("Update: " + server.url("/bad") + " failed: " + reason, 0), 0u)
            << lines[0];
        EXPECT_EQ(lines[1], "Update: 1.0.1 available (current: 1.0)");
    }
}

TEST_F(UpdateCheckerTest, WhenEveryAddressFailsNothingChanges) {
    server.route("/feed", {200, feed("3.0", "Notes")});
    UpdateChecker checker("2.0", {server.url("/feed")});
    check(checker);
    ASSERT_TRUE(checker.updateAvailable());

    // A refused connection (nothing listens there), an error status, a file address.
    LocalHttpServer closed;
    const std::string refused = closed.url("/feed");
    closed.close();
    UpdateChecker other("2.0", {refused, server.url("/none"), "file:///etc/hostname"});
    log.clear();
    check(other);
    // other has no earlier result. With every address failed, it keeps its empty latest version,
    // and the first checker's update has no effect on it.
    EXPECT_FALSE(other.updateAvailable());
    EXPECT_EQ(other.latestVersion(), "");
    const auto lines = log.lines();
    // Two lines for three failed addresses, because the 404 from /none logs nothing. The wording
    // of the refused connection's message is not fixed, so only its prefix is compared.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Update: " + refused + " failed: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1],
              "Update: file:///etc/hostname failed: only http and https addresses are asked");
}

TEST_F(UpdateCheckerTest, OnlyWebAddressesFromAFeedAreEverOpened) {
    std::vector<std::string> opened;
    server.route("/feed", {200, R"({"version": "9", "url": "file:///etc/passwd"})"});
    UpdateChecker checker("1.0", {server.url("/feed")});
    // The injected opener records each address it is handed, so only addresses that get past
    // openDownload's check appear in opened.
    checker.setUrlOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    checker.openDownload();  // nothing found yet
    EXPECT_TRUE(opened.empty());

    check(checker);
    ASSERT_TRUE(checker.updateAvailable());
    log.clear();
    // Non-web schemes, an https address with no host, plain text and a bare path. Each must log
    // its own refusal and never reach the opener.
    const std::string refused[] = {"file:///etc/passwd", "javascript:alert(1)", "smb://host/x",
                                   "https://",           "not an address",      "/usr/bin/xterm"};
    for (const auto& url : refused) {
        // Setting downloadURL directly sends each address through openDownload's check without
        // serving a feed for it.
        checker.downloadURL = url;
        checker.openDownload();
        EXPECT_TRUE(log.contains("Update: not opening " + url +
                                 ": only http and https addresses are opened"))
            << url;
    }
    EXPECT_TRUE(opened.empty());

    checker.downloadURL = "https://quorvanta.org/download?v=9";
    checker.openDownload();
    checker.downloadURL = "http://quorvanta.org/download";
    checker.openDownload();
    EXPECT_EQ(opened, (std::vector<std::string>{"https://quorvanta.org/download?v=9",
                                                "http://quorvanta.org/download"}));
}

TEST_F(UpdateCheckerTest, ChecksAtStartAndThenOnceADay) {
    server.route("/feed", {200, feed("1.0")});
    VirtualMainQueue queue;
    UpdateChecker checker("1.0", {server.url("/feed")});
    // start schedules on the virtual queue, so time passes only through advance and never by the
    // wall clock.
    checker.start(queue);
    // Lets the virtual queue fire whatever is due, then pumps real Qt events until the network
    // check ends, giving up after ten seconds.
    auto runCheck = [&] {
        queue.runUntilIdle();
        QElapsedTimer clock;
        clock.start();
        while (checker.isChecking() && clock.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
    };
    runCheck();
    EXPECT_EQ(server.requests("/feed"), 1);
    // One tick short of the interval nothing fires. The last tick makes the check due, so the
    // second request comes exactly kCheckInterval after the first.
    queue.advance(UpdateChecker::kCheckInterval - 1);
    runCheck();
    EXPECT_EQ(server.requests("/feed"), 1);
    queue.advance(1);
    runCheck();
    EXPECT_EQ(server.requests("/feed"), 2);
    EXPECT_EQ(log.count("Update: up to date (1.0)"), 2);
}

TEST(UpdateAddresses, TheEnvironmentReplacesTheTwoMirrors) {
    ::unsetenv("QUORVANTA_UPDATE_URLS");
    const auto mirrors = UpdateChecker::defaultUpdateURLs();
    ASSERT_EQ(mirrors.size(), 2u);
    for (const auto& url : mirrors) {
        EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
        EXPECT_NE(url.find("/updates/"), std::string::npos) << url;
    }
    EXPECT_NE(mirrors[0].substr(0, mirrors[0].find('/', 8)),
              mirrors[1].substr(0, mirrors[1].find('/', 8)));

    ::setenv("QUORVANTA_UPDATE_URLS", " http://127.0.0.1:1/a ,,http://127.0.0.1:2/b", 1);
    // Entries are split at commas, trimmed of spaces, and empty entries are dropped. A variable
    // that is set but empty yields no addresses at all instead of the built-in mirrors.
    EXPECT_EQ(UpdateChecker::defaultUpdateURLs(),
              (std::vector<std::string>{"http://127.0.0.1:1/a", "http://127.0.0.1:2/b"}));
    ::setenv("QUORVANTA_UPDATE_URLS", "", 1);
    EXPECT_TRUE(UpdateChecker::defaultUpdateURLs().empty());
    ::unsetenv("QUORVANTA_UPDATE_URLS");
}

// The checker stores an empty running version as 0.0.0.
TEST(UpdateVersions, AMissingVersionCountsAsZero) {
    UpdateChecker checker("", {});
    EXPECT_EQ(checker.currentVersion(), "0.0.0");
}

}  // namespace
}  // namespace qv
