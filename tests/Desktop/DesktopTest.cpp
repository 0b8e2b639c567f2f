#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "App/MainWindow.h"
#include "Updates/UpdateChecker.h"
#include "Views/Components/PillButton.h"
#include "Views/Components/VerticalFader.h"
#include "Views/ContentView.h"
#include "Views/OutputBusStrip.h"
#include "tests/Audio/EngineFixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Runs a shell command and returns its standard output.
std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            text += buffer;
        }
        ::pclose(pipe);
    }
    return text;
}

// Real pointer events through the X server, as a user's mouse makes them.
void xdotool(const std::string& arguments) {
    ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
}

std::string at(QPoint p) {
    return std::to_string(p.x()) + " " + std::to_string(p.y());
}

TEST(Desktop, TheProgramOpensItsWindowOnScreen) {
    const fs::path dir =
        fs::temp_directory_path() / ("quorvanta-desktop-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "devices.json") << R"({
      "devices": [ { "uid": "speakers", "name": "Speakers", "transport": "bltn",
                     "output": { "channels": 2 } } ] })";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);  // settings of its own
        ::execl(QUORVANTA_BINARY, QUORVANTA_BINARY, "--devices", (dir / "devices.json").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string windows;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (windows.empty() && std::chrono::steady_clock::now() < deadline) {
        windows = output("xdotool search --onlyvisible --name '^Quorvanta$' 2>/dev/null");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_FALSE(windows.empty()) << "no visible window named Quorvanta";
    if (!windows.empty()) {
        // The window manager sees it at the size its content asks for, on the screen.
        const std::string geometry =
            output("xdotool getwindowgeometry " + windows.substr(0, windows.find('\n')));
        EXPECT_NE(geometry.find("Geometry:"), std::string::npos) << geometry;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    fs::remove_all(dir);
}

// The real window on the X server over an engine on virtual devices; the pointer moves and
// clicks through xdotool.
class DesktopWindowTest : public testing::EngineTest {
  protected:
    void SetUp() override {
        start();
        window = openMainWindow(*engine, settings, updater);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window->view()));
        // Let the window manager place and decorate it.
        QTest::qWait(500);
        ASSERT_FALSE(window->view().busStrips().empty());
        strip = window->view().busStrips().front();
    }
    void TearDown() override {
        window.reset();
        testing::EngineTest::TearDown();
    }

    UpdateChecker updater{"1.2.042"};
    std::unique_ptr<MainWindow> window;
    OutputBusStrip* strip = nullptr;
};

TEST_F(DesktopWindowTest, AFaderDraggedAndMUTEClickedWithRealEventsReachTheEngine) {
    auto bus = strip->bus();
    VerticalFader* fader = strip->fader();
    const int x = static_cast<int>(VerticalFader::kColumnX + VerticalFader::kColumnWidth / 2);
    const QPoint top = fader->mapToGlobal(QPoint(x, 30));
    const QPoint middle = fader->mapToGlobal(QPoint(x, static_cast<int>(fader->height() / 2)));

    xdotool("mousemove --sync " + at(middle) + " mousedown 1 mousemove --sync " + at(top) +
            " mouseup 1");
    QTest::qWait(300);
    const float level = bus->faderLevel.get();
    EXPECT_NEAR(level, fader->levelAt(30), 0.5) << "the fader followed the pointer to the top";
    EXPECT_GT(level, 0.0f);
    EXPECT_NEAR(busState(1).mixerVolume, std::pow(10.0f, level / 20), 1e-4);

    const QPoint mute = strip->muteButton()->mapToGlobal(strip->muteButton()->rect().center());
    xdotool("mousemove --sync " + at(mute) + " click 1");
    QTest::qWait(300);
    EXPECT_TRUE(bus->isMuted.get());
    EXPECT_FLOAT_EQ(busState(1).mixerVolume, 0.0f);

    // While muted the fader moves but the bus stays silent; unmuted it plays at the new level.
    xdotool("mousemove --sync " + at(middle) + " click 1");
    QTest::qWait(300);
    EXPECT_LT(bus->faderLevel.get(), level);
    EXPECT_FLOAT_EQ(busState(1).mixerVolume, 0.0f);
    xdotool("mousemove --sync " + at(mute) + " click 1");
    QTest::qWait(300);
    EXPECT_FALSE(bus->isMuted.get());
    EXPECT_NEAR(busState(1).mixerVolume, std::pow(10.0f, bus->faderLevel.get() / 20), 1e-4);
}

}  // namespace
}  // namespace qv
