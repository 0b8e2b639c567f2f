/*
 * Runs the real program binary as separate processes to test that only one mixer runs per session.
 * A headless mixer is started on a virtual devices file, and short runs use --send to pass it one
 * command and print its answer. Each test gets its own temporary, runtime and config folders
 * through the environment, and the system bus points at a socket that does not exist. Mixers a
 * test starts are kept in mixers, so TearDown can kill any that are still running. FeedServer
 * answers HTTP on loopback with a fixed body and counts the requests it gets.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/Support/ProgramProcess.h"

namespace qv {
namespace {

using namespace qv::testing;
using namespace std::chrono_literals;

// The real program: one mixer per session, commands from `--send`, `--list-apps`.
class InstanceProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Short: the socket's path must fit a socket address.
        std::string pattern = (fs::temp_directory_path() / "qvi-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        runtime = dir / "rt";
        fs::create_directories(runtime);
        // owner_all replaces every other mode bit, so only the owner can use the runtime folder
        // that holds the socket.
        fs::permissions(runtime, fs::perms::owner_all);
        // QUORVANTA_UPDATE_URLS starts out empty, and the update test replaces it before it starts
        // a program.
        environment = {{"XDG_RUNTIME_DIR", runtime.string()},
                       {"XDG_CONFIG_HOME", (dir / "config").string()},
                       {"HOME", dir.string()},
                       {"QUORVANTA_UPDATE_URLS", ""},
                       {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
                       {"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt}};
        devices = dir / "devices.json";
        // Three devices and three apps, with one app listed twice. The --list-apps test expects
        // that app once, and the apps sorted by bundle id.
        std::ofstream(devices) << R"({
          "devices": [
            { "uid": "speakers", "name": "Speakers", "output": { "channels": 2 } },
            { "uid": "phones", "name": "Phones", "output": { "channels": 2 } },
            { "uid": "mic", "name": "Mic", "input": { "channels": 1 } } ],
          "apps": [ { "bundleId": "org.example.Player", "name": "Player" },
                    { "bundleId": "com.example.chat", "name": "Chat" },
                    { "bundleId": "org.example.Player", "name": "Player" } ] })";
    }
    void TearDown() override {
        // Any mixer a test left running is killed and reaped before its folder is removed.
        for (pid_t pid : mixers) {
            ::kill(pid, SIGKILL);
            waitForExit(pid);
        }
        fs::remove_all(dir);
    }

    // A headless mixer on the devices file, once it has started up.
    pid_t startMixer(const std::string& name = "mixer") {
        // The mixer's streams go to name.out and name.err. If the listener line never appears,
        // both logs are printed with the failure.
        const pid_t pid = spawnProgram({QUORVANTA_BINARY, "--headless", "--devices", devices},
                                       environment, dir / (name + ".out"), dir / (name + ".err"));
        mixers.push_back(pid);
        EXPECT_TRUE(waitForFileText(dir / (name + ".out"), "👂 Device list listener installed"))
            << slurp(dir / (name + ".out")) << slurp(dir / (name + ".err"));
        return pid;
    }
    int stopMixer(pid_t pid) {
        ::kill(pid, SIGTERM);
        // Removed from mixers before waiting, so TearDown never signals a process that has already
        // been reaped.
        std::erase(mixers, pid);
        return waitForExit(pid);
    }

    ProgramRun run(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{QUORVANTA_BINARY};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Every run writes to run.out and run.err. Runs happen one after another, so each call
        // reads back only its own output.
        const pid_t pid = spawnProgram(argv, environment, dir / "run.out", dir / "run.err", dir);
        // Blocks until the run ends, then returns the exit code and both streams together.
        const int code = waitForExit(pid);
        return {code, slurp(dir / "run.out"), slurp(dir / "run.err")};
    }
    ProgramRun send(const std::string& command) { return run({"--send", command}); }

    fs::path dir;
    fs::path runtime;
    fs::path devices;
    std::map<std::string, std::optional<std::string>> environment;
    std::vector<pid_t> mixers;
};

TEST_F(InstanceProgramTest, SendWithoutARunningMixerSaysSo) {
    // With no mixer started, the sender must say so on stderr and exit with 1.
    auto none = send("mute bus 1 on");
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, "quorvanta: no Quorvanta is running\n");
    EXPECT_EQ(none.out, "");

    // A bad command is refused before anything is asked.
    auto bad = send("fader bus 1 abc");
    // The level is checked by the sender itself, so this fails even though no mixer is running.
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, "quorvanta: 'abc' is not a level in dB\n");
    // A missing command and an extra option beside --send are both usage errors and exit with 2.
    EXPECT_EQ(run({"--send"}).exitCode, 2);
    EXPECT_EQ(run({"--send", "show", "--headless"}).exitCode, 2);
}

TEST_F(InstanceProgramTest, ARunningMixerAnswersEachCommandAndAppliesIt) {
    const pid_t mixer = startMixer();
    // A preset beside the sender, named relative to the sender's folder.
    std::ofstream(dir / "guest.json") << R"({
      "createdAt" : "2025-03-01T18:04:05Z", "id" : "6F1C3A52-8E7D-4B0A-9C11-2D3E4F5A6B7C",
      "name" : "Guest", "outputBuses" : [
        { "id" : 1, "name" : "Main", "faderLevel" : 0, "isMuted" : false, "eqType" : "3-Band",
          "eqLowGain" : 0, "eqMidGain" : 0, "eqHighGain" : 0, "eqEnabled" : false,
          "delayMs" : 0, "outputDeviceUID" : "speakers" } ],
      "inputChannels" : [
        { "id" : "11111111-2222-3333-4444-555555555555", "name" : "Guest Mic", "inputGain" : 0,
          "faderLevel" : -6, "faderEnabled" : true, "pan" : 0, "isMuted" : false,
          "isSolo" : false, "eqType" : "3-Band", "eqLowGain" : 0, "eqMidGain" : 0,
          "eqHighGain" : 0, "eqEnabled" : false, "busAssignments" : [1],
          "sourceType" : "microphone", "sourceDeviceUID" : "mic" } ] })";
    struct Case {
        std::string command;
        int exitCode;
        std::string answer;
    };
    // Order matters here. Channel commands fail until the preset adds Guest Mic, then succeed. Bus
    // 1 is the only bus, and the error lists it. A 12 dB level falls outside -60 to +6.
    const Case cases[] = {
        {"fader bus 1 -12", 0, "ok"},
        {"mute bus 1 toggle", 0, "ok"},
        {"fader bus 9 -6", 1, "no bus 9 (the buses are 1)"},
        {"fader bus 1 abc", 1, "'abc' is not a level in dB"},
        {"fader bus 1 nan", 1, "'nan' is not a level in dB"},
        {"fader bus 1 12", 1, "12 dB is outside the fader's range of -60 to +6 dB"},
        {"mute channel Guest Mic on", 1, "no channel named 'Guest Mic' (there are no channels)"},
        {"preset guest.json", 0, "ok"},
        {"mute channel Guest Mic on", 0, "ok"},
        {"solo channel \"Guest Mic\" toggle", 0, "ok"},
        {"fader channel Guest Mic -20", 0, "ok"},
        {"preset missing.json", 1,
         "Could not read preset file: " + (dir / "missing.json").string()},
        {"power-mode alwaysOn", 0, "ok"},
        {"power-mode turbo", 1, "unknown power mode 'turbo' (use alwaysOn, eco or ecoSleep)"},
        {"launch", 1,
         "unknown command 'launch' (use show, fader, mute, solo, preset or power-mode)"},
        {"show", 0, "ok"},
        {"stats now", 1, "stats takes nothing more"},
    };
    // Answers to accepted commands go to stdout, and refusals go to stderr with the program's
    // prefix.
    for (const auto& c : cases) {
        auto answer = send(c.command);
        EXPECT_EQ(answer.exitCode, c.exitCode) << c.command;
        if (c.exitCode == 0) {
            EXPECT_EQ(answer.out, c.answer + "\n") << c.command;
        } else {
            EXPECT_EQ(answer.err, "quorvanta: " + c.answer + "\n") << c.command;
        }
    }
    // What the audio went through, bus by bus and hand-over by hand-over, once it was looked at.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The pause before this gives the mixer more than a second of audio, so the underrun count
    // after the first second is meaningful.
    const auto stats = send("stats");
    EXPECT_EQ(stats.exitCode, 0) << stats.err;
    // The report starts with bus 1 and names each route from a channel to a bus with an arrow.
    EXPECT_EQ(stats.out.rfind("bus 1 (", 0), 0u) << stats.out;
    EXPECT_NE(stats.out.find("0 server underruns after the first second"), std::string::npos)
        << stats.out;
    EXPECT_NE(stats.out.find("; Guest Mic → bus 1: "), std::string::npos) << stats.out;
    EXPECT_EQ(stopMixer(mixer), 0);
    const std::string log = slurp(dir / "mixer.out");
    // The mixer logs each remote command it got with its result. A channel name with a space is
    // logged in quotes even when it was sent unquoted.
    for (const std::string line : {
             "📨 Remote command \"fader bus 1 -12\": ok",
             "📨 Remote command \"mute bus 1 toggle\": ok",
             "📨 Remote command \"fader bus 9 -6\": no bus 9 (the buses are 1)",
             "✅ Preset loaded: guest",
             "📨 Remote command \"mute channel \"Guest Mic\" on\": ok",
             "📨 Remote command \"fader channel \"Guest Mic\" -20\": ok",
             "📨 Remote command \"show\": ok",
         }) {
        EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
    }
    // The bad level never reached the mixer: no line names it.
    EXPECT_EQ(log.find("abc"), std::string::npos);
    // The power mode took effect in the engine.
    EXPECT_NE(slurp(dir / "mixer.err").find("⚡ Power mode: alwaysOn"), std::string::npos);
}

TEST_F(InstanceProgramTest, ASecondStartAsksTheFirstToShowAndEnds) {
    const pid_t first = startMixer();
    // Same devices and environment, so the second start finds the first mixer's socket, sends it
    // show and exits with 0.
    auto second = run({"--headless", "--devices", devices.string()});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.out.find("ℹ️ Quorvanta is already running - asked it to show its window"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(second.out.find("Engine started"), std::string::npos);  // no second mixer
    EXPECT_TRUE(waitForFileText(dir / "mixer.out", "📨 Remote command \"show\": ok"));
    EXPECT_EQ(stopMixer(first), 0);
    // Once it ended, the socket is gone and commands say so.
    EXPECT_FALSE(fs::exists(runtime / "quorvanta.sock"));
    // After the mixer has stopped, sending behaves as if it had never started.
    EXPECT_EQ(send("show").err, "quorvanta: no Quorvanta is running\n");
}

TEST_F(InstanceProgramTest, TheSocketOfACrashedMixerDoesNotBlockTheNextStart) {
    // SIGKILL gives the mixer no chance to remove its socket file.
    const pid_t crashed = startMixer("crashed");
    ::kill(crashed, SIGKILL);
    std::erase(mixers, crashed);
    waitForExit(crashed);
    ASSERT_TRUE(fs::exists(runtime / "quorvanta.sock"));  // left behind
    // A socket file that nobody listens on counts as no mixer running.
    EXPECT_EQ(send("show").err, "quorvanta: no Quorvanta is running\n");

    // The next start must take over the stale socket and answer commands.
    const pid_t next = startMixer();
    auto answer = send("mute bus 1 on");
    EXPECT_EQ(answer.exitCode, 0) << answer.err;
    EXPECT_EQ(stopMixer(next), 0);
}

TEST_F(InstanceProgramTest, ListAndRenderModesRunBesideARunningMixer) {
    const pid_t mixer = startMixer();
    // One tab-separated line per app, with bundle id then name, sorted and without the duplicate.
    auto apps = run({"--list-apps", "--devices", devices.string()});
    EXPECT_EQ(apps.exitCode, 0) << apps.err;
    EXPECT_EQ(apps.out, "com.example.chat\tChat\norg.example.Player\tPlayer\n");
    auto list = run({"--list-devices", "--devices", devices.string()});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    auto render =
        run({"--render", "0.1", "--out", (dir / "out").string(), "--devices", devices.string()});
    EXPECT_EQ(render.exitCode, 0) << render.err;
    EXPECT_TRUE(fs::exists(dir / "out" / "speakers.wav"));
    EXPECT_EQ(stopMixer(mixer), 0);
    EXPECT_EQ(slurp(dir / "mixer.out").find("📨"), std::string::npos);  // nobody asked it
}

TEST_F(InstanceProgramTest, ListAppsWithoutCapturePermissionSaysWhy) {
    // Replaces the devices file with no devices, one app, and capture permission refused.
    std::ofstream(devices) << R"({ "devices": [], "apps": [ { "bundleId": "a.b", "name": "AB" } ],
                                   "screenCapturePermission": false })";
    auto apps = run({"--list-apps", "--devices", devices.string()});
    EXPECT_EQ(apps.exitCode, 1);
    EXPECT_EQ(apps.out, "");
    // Only the prefix is checked; the wording of the reason is left open.
    EXPECT_NE(apps.err.find("quorvanta: "), std::string::npos);
}

// A one-shot feed server on 127.0.0.1, counting the requests it answers.
class FeedServer {
  public:
    // The address is zeroed, so it binds port 0, the kernel picks a free port, and getsockname
    // reads it back for url().
    explicit FeedServer(std::string body) : body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 4);
        // One thread accepts connections one at a time until stopping_ is set or accept fails.
        thread_ = std::thread([this] {
            while (true) {
                const int client = ::accept(fd_, nullptr, nullptr);
                // The destructor's shutdown wakes accept. Either an error or a late connection
                // ends the loop, and that connection is closed without an answer.
                if (client < 0 || stopping_) {
                    if (client >= 0) {
                        ::close(client);
                    }
                    return;
                }
                char buffer[4096];
                std::string request;
                // Reads until the blank line that ends the headers; any request body is left
                // unread.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const auto n = ::read(client, buffer, sizeof buffer);
                    if (n <= 0) {
                        break;
                    }
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                // Counted before answering, so a request whose reply fails still counts.
                ++requests_;
                // An exact Content-Length and Connection: close tell the client where the body
                // ends.
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                    "\r\nConnection: close\r\n\r\n" + body_;
                [[maybe_unused]] auto n = ::write(client, answer.data(), answer.size());
                ::close(client);
            }
        });
    }
    ~FeedServer() {
        // stopping_ is set before shutdown so the loop exits instead of serving. join comes before
        // close, so the thread never uses a closed descriptor.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/updates/quorvanta.json";
    }
    int requests() const { return requests_; }

  private:
    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST_F(InstanceProgramTest, TheDesktopProgramChecksForUpdatesAndTheHeadlessMixerDoesNot) {
    FeedServer feed(R"({"version": "99.0", "url": "https://quorvanta.org/download"})");
    // The first URL points at port 1 on loopback, where nothing listens. The desktop program must
    // log that failure and go on to the feed.
    environment["QUORVANTA_UPDATE_URLS"] = "http://127.0.0.1:1/refused," + feed.url();

    const pid_t headless = startMixer();
    EXPECT_EQ(stopMixer(headless), 0);
    // The headless mixer never asks the feed.
    EXPECT_EQ(feed.requests(), 0);

    // Without a display the desktop program runs without its window, but it is still the
    // desktop program.
    const pid_t desktop = spawnProgram({QUORVANTA_BINARY, "--devices", devices}, environment,
                                       dir / "desktop.out", dir / "desktop.err");
    mixers.push_back(desktop);
    // The feed offers 99.0, which is newer than the running version, so an update is reported.
    EXPECT_TRUE(waitForFileText(dir / "desktop.out", "Update: 99.0 available (current: 1.2.042)"))
        << slurp(dir / "desktop.out");
    EXPECT_EQ(stopMixer(desktop), 0);
    // Exactly one request reached the feed: the refused URL never counts, and there is no second
    // check.
    EXPECT_EQ(feed.requests(), 1);
    EXPECT_NE(slurp(dir / "desktop.out").find("Update: http://127.0.0.1:1/refused failed: "),
              std::string::npos);
}

}  // namespace
}  // namespace qv
