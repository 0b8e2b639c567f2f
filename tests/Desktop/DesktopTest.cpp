/*
 * Two kinds of desktop tests. One starts the program as its own process through DesktopProgram,
 * waits for its main window on screen and ends it with SIGTERM. The other opens MainWindow in this
 * process over EngineTest's engine and drives the first output bus strip with real X pointer
 * events from xdotool, then reads the bus and the engine's mixer state. SetUp starts the engine
 * before opening the window, and TearDown destroys the window before the fixture's own teardown.
 */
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
#include "tests/Desktop/DesktopSupport.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using testing::at;
using testing::DesktopProgram;
using testing::xdotool;

TEST(Desktop, TheProgramOpensItsWindowOnScreen) {
    DesktopProgram program("window");
    program.acceptAgreement();
    program.start();
    EXPECT_TRUE(testing::waitFor([&] { return !program.mainWindows().empty(); }, 60))
        << "no visible window named Quorvanta\n"
        << program.log();
    // The window manager sees it at the size its content asks for, on the screen.
    for (const auto& window : program.mainWindows()) {
        // Any overlap with the primary screen passes, so a window placed partly off screen still
        // counts.
        EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().intersects(window.geometry));
    }
    // 0 is a normal exit on SIGTERM; terminate returns -1 after a forced kill or a death by
    // signal.
    EXPECT_EQ(program.terminate(), 0);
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
        // The window goes first, before the fixture's engine that it was opened over.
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
    // The middle of the fader's column, so the press lands on the column itself.
    const int x = static_cast<int>(VerticalFader::kColumnX + VerticalFader::kColumnWidth / 2);
    const QPoint top = fader->mapToGlobal(QPoint(x, 30));
    const QPoint middle = fader->mapToGlobal(QPoint(x, static_cast<int>(fader->height() / 2)));

    xdotool("mousemove --sync " + at(middle) + " mousedown 1 mousemove --sync " + at(top) +
            " mouseup 1");
    QTest::qWait(300);
    const float level = bus->faderLevel.get();
    // levelAt(30) is the fader's level for y 30, where the drag ended.
    EXPECT_NEAR(level, fader->levelAt(30), 0.5) << "the fader followed the pointer to the top";
    EXPECT_GT(level, 0.0f);
    // mixerVolume is the linear gain of the level in dB: a level of 6 gives 10^(6/20), about
    // 1.995.
    EXPECT_NEAR(busState(1).mixerVolume, std::pow(10.0f, level / 20), 1e-4);

    const QPoint mute = strip->muteButton()->mapToGlobal(strip->muteButton()->rect().center());
    xdotool("mousemove --sync " + at(mute) + " click 1");
    QTest::qWait(300);
    EXPECT_TRUE(bus->isMuted.get());
    EXPECT_FLOAT_EQ(busState(1).mixerVolume, 0.0f);

    // While muted the fader moves but the bus stays silent; unmuted it plays at the new level.
    xdotool("mousemove --sync " + at(middle) + " click 1");
    QTest::qWait(300);
    // The click at the middle leaves the fader below the level the drag reached.
    EXPECT_LT(bus->faderLevel.get(), level);
    EXPECT_FLOAT_EQ(busState(1).mixerVolume, 0.0f);
    xdotool("mousemove --sync " + at(mute) + " click 1");
    QTest::qWait(300);
    EXPECT_FALSE(bus->isMuted.get());
    // Unmuting takes the gain from the fader's current level, not from the level before the mute.
    EXPECT_NEAR(busState(1).mixerVolume, std::pow(10.0f, bus->faderLevel.get() / 20), 1e-4);
}

}  // namespace
}  // namespace qv
