/*
 * Runs the mixer program as a child process against a private dbus-daemon configured as a system
 * bus. It checks that the mixer follows PrepareForSleep only when the signal comes from the owner
 * of org.freedesktop.login1. SetUp creates a temporary folder, a one-device devices file and an
 * environment that points the runtime folder, config and home into it. startBus must run before
 * startMixer so the bus address can go into DBUS_SYSTEM_BUS_ADDRESS. The test process plays logind
 * itself over a Qt D-Bus connection named "logind". Progress is judged from the lines the mixer
 * writes to its stdout file.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <cstdlib>
#include <string>

#include "tests/Support/ProgramProcess.h"

namespace qv {
namespace {

using namespace qv::testing;

// The mixer follows sleep and wake through logind's PrepareForSleep signal. The test runs a
// private bus that stands in for the system bus, and plays logind on it.
class SleepWakeProgramTest : public ::testing::Test {
  protected:
    // Qt D-Bus needs an application object. It is created once per process and never deleted, and
    // its argc and argv are static so they outlive it.
    void SetUp() override {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "AppTests";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
        // mkdtemp replaces the XXXXXX in place in the string's buffer and returns null on failure.
        std::string pattern = (fs::temp_directory_path() / "qvs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::create_directories(dir / "rt");
        // The runtime folder is made owner-only, the mode the XDG runtime directory is expected to
        // have.
        fs::permissions(dir / "rt", fs::perms::owner_all);
        devices = dir / "devices.json";
        std::ofstream(devices) << R"({ "devices": [
            { "uid": "speakers", "name": "Speakers", "output": { "channels": 2 } } ] })";
        environment = {{"XDG_RUNTIME_DIR", (dir / "rt").string()},
                       {"XDG_CONFIG_HOME", (dir / "config").string()},
                       {"HOME", dir.string()},
                       {"QUORVANTA_UPDATE_URLS", ""}};
    }
    // The named connection is closed first. Then any child still running is killed and reaped; a
    // test sets a pid to -1 once it has reaped that child itself.
    void TearDown() override {
        QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
        for (pid_t pid : {mixer, bus}) {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                waitForExit(pid);
            }
        }
        fs::remove_all(dir);
    }

    // A bus daemon with the system bus's name, its socket in the test's folder.
    std::string startBus() {
        const auto socket = dir / "system_bus_socket";
        std::ofstream(dir / "system.conf") << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";
        bus =
            spawnProgram({"/usr/bin/dbus-daemon", "--config-file=" + (dir / "system.conf").string(),
                          "--nofork", "--nosyslog"},
                         {}, dir / "bus.out", dir / "bus.err");
        // Polls for the socket for up to 200 × 25 ms = 5 s.
        for (int i = 0; i < 200 && !fs::exists(socket); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_TRUE(fs::exists(socket)) << slurp(dir / "bus.err");
        return "unix:path=" + socket.string();
    }

    void startMixer() {
        // Waits for the auto-start line, so the signals sent later reach a running engine.
        mixer = spawnProgram({QUORVANTA_BINARY, "--headless", "--devices", devices}, environment,
                             dir / "mixer.out", dir / "mixer.err");
        ASSERT_TRUE(waitForFileText(dir / "mixer.out", "▶️ Engine auto-started"))
            << slurp(dir / "mixer.out") << slurp(dir / "mixer.err");
    }

    fs::path dir;
    fs::path devices;
    std::map<std::string, std::optional<std::string>> environment;
    pid_t bus = -1;
    pid_t mixer = -1;
};

TEST_F(SleepWakeProgramTest, LogindsSignalSuspendsTheMixerBeforeSleepAndRestoresItAfter) {
    const std::string address = startBus();
    environment["DBUS_SYSTEM_BUS_ADDRESS"] = address;
    startMixer();
    ASSERT_TRUE(waitForFileText(dir / "mixer.out", "👂 Sleep and wake followed on the system bus"));

    // Anyone on the bus may send such a signal; only logind's counts.
    std::map<std::string, std::optional<std::string>> busEnvironment{
        {"DBUS_SYSTEM_BUS_ADDRESS", address}};
    // dbus-send owns no name on the bus, so the mixer must ignore its sleep signal.
    const pid_t stranger =
        spawnProgram({"/usr/bin/dbus-send", "--system", "--type=signal", "/org/freedesktop/login1",
                      "org.freedesktop.login1.Manager.PrepareForSleep", "boolean:true"},
                     busEnvironment, dir / "send.out", dir / "send.err");
    ASSERT_EQ(waitForExit(stranger), 0) << slurp(dir / "send.err");

    // logind: owns its name and announces the sleep, then the wake.
    QDBusConnection logind =
        QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("logind"));
    ASSERT_TRUE(logind.isConnected()) << logind.lastError().message().toStdString();
    // The name is claimed only after the stranger has sent. The 300 ms pause gives the mixer time
    // to react if it wrongly took the stranger's signal.
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(slurp(dir / "mixer.out").find("😴"), std::string::npos)
        << "a signal from another sender was taken";

    // PrepareForSleep carries true before sleep and false after wake.
    auto announce = [&](bool isGoingToSleep) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        signal << isGoingToSleep;
        ASSERT_TRUE(logind.send(signal));
    };
    announce(true);
    EXPECT_TRUE(waitForFileText(
        dir / "mixer.out",
        "😴 Prepared for system sleep - all engines stopped, source info preserved\n"))
        << slurp(dir / "mixer.out");
    announce(false);
    EXPECT_TRUE(
        waitForFileText(dir / "mixer.out", "☀️ System woke - scheduling audio recovery...\n"));
    // The engine restores everything 5 s after the wake.
    EXPECT_TRUE(waitForFileText(dir / "mixer.out", "✅ Audio recovery after wake complete\n",
                                std::chrono::seconds(15)))
        << slurp(dir / "mixer.out");

    ::kill(mixer, SIGTERM);
    // SIGTERM must end the mixer with exit code 0. The pid is then cleared so TearDown does not
    // kill it again.
    EXPECT_EQ(waitForExit(mixer), 0);
    mixer = -1;
}

TEST_F(SleepWakeProgramTest, WithoutASystemBusTheMixerSaysSoAndRuns) {
    // The address names a path with no socket behind it, so the mixer cannot connect.
    environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir / "nothing-here").string();
    startMixer();
    EXPECT_NE(
        slurp(dir / "mixer.out").find("⚠️ No system bus - sleep and wake are not followed"),
        std::string::npos)
        << slurp(dir / "mixer.out");
    ::kill(mixer, SIGTERM);
    EXPECT_EQ(waitForExit(mixer), 0);
    mixer = -1;
}

}  // namespace
}  // namespace qv
