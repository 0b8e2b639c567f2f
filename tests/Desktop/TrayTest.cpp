#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "App/AppDelegate.h"
#include "App/MiniMixerPopover.h"
#include "App/QuorvantaApp.h"
#include "Updates/UpdateChecker.h"
#include "Views/ContentView.h"
#include "Views/EulaView.h"
#include "Views/MiniMixerView.h"
#include "tests/Audio/EngineFixture.h"
#include "tests/Desktop/DesktopSupport.h"

namespace qv {
namespace {

using testing::DesktopProgram;
using testing::saveScreenshot;
using testing::waitFor;
using testing::xdotool;
using testing::XWindow;

// A click in the middle of the program's tray icon. The pointer may be there already, so the
// move is not waited for (xdotool would wait for a motion that never comes); the server takes
// the move before the click all the same.
void clickAt(const XWindow& icon, int button) {
    xdotool("mousemove --window " + icon.id + " " + std::to_string(icon.geometry.width() / 2) +
            " " + std::to_string(icon.geometry.height() / 2) + " sleep 0.1 click " +
            std::to_string(button));
}

// The program on the test's display: its icon goes into the tray, a left click on it opens the
// popover beside it and a second one closes it, a right click opens the menu.
TEST(Desktop, TheTrayIconAppearsAndALeftClickTogglesThePopover) {
    DesktopProgram program("tray");
    program.acceptAgreement();
    program.start();
    ASSERT_TRUE(waitFor([&] { return !program.trayIcons().empty(); }, 60)) << "no tray icon\n"
                                                                           << program.log();
    const XWindow icon = program.trayIcons().front();
    const QSize popoverSize(MiniMixerPopover::kWidth, MiniMixerPopover::kHeight);

    clickAt(icon, 1);
    ASSERT_TRUE(waitFor([&] { return !program.windowsSized(popoverSize).empty(); }, 10))
        << "no popover after a left click";
    const QRect popover = program.windowsSized(popoverSize).front().geometry;
    // Beside the icon (the tray is at the top of the screen: under it) and on the screen.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_TRUE(screen.contains(popover)) << popover.x() << "," << popover.y();
    EXPECT_GE(popover.top(), icon.geometry.bottom());
    EXPECT_LE(popover.top(), icon.geometry.bottom() + 40);
    EXPECT_LE(popover.left(), icon.geometry.center().x());
    EXPECT_GE(popover.right(), icon.geometry.center().x());

    // The second click on the icon closes it, and it stays closed.
    clickAt(icon, 1);
    EXPECT_TRUE(waitFor([&] { return program.windowsSized(popoverSize).empty(); }, 10));
    QTest::qWait(700);
    EXPECT_TRUE(program.windowsSized(popoverSize).empty()) << "the click opened it again";

    // A left click after a dismissed menu opens the popover again.
    clickAt(icon, 3);
    QTest::qWait(700);
    xdotool("key Escape");
    QTest::qWait(300);
    clickAt(icon, 1);
    EXPECT_TRUE(waitFor([&] { return !program.windowsSized(popoverSize).empty(); }, 10));
    xdotool("key Escape");
    EXPECT_TRUE(waitFor([&] { return program.windowsSized(popoverSize).empty(); }, 10));

    // The session's end (SIGTERM) ends it at once, window shown or not.
    EXPECT_EQ(program.terminate(), 0);
}

TEST(Desktop, AFirstStartShowsTheAgreementAndAfterIAgreeTheTray) {
    DesktopProgram program("agreement");
    program.start();
    std::vector<XWindow> agreement;
    ASSERT_TRUE(waitFor(
        [&] {
            agreement = testing::visibleWindows("^Quorvanta — License Agreement$", true);
            return !agreement.empty();
        },
        60))
        << program.log();
    // The main window opens beside it; the tray stays empty until the user agrees.
    EXPECT_TRUE(waitFor([&] { return !program.mainWindows().empty(); }, 10));
    QTest::qWait(1000);
    EXPECT_TRUE(program.trayIcons().empty());

    const XWindow eula = agreement.front();
    xdotool("windowactivate --sync " + eula.id);
    QTest::qWait(300);
    const QPoint origin = testing::screenPoint(eula, QPoint(0, 0));
    saveScreenshot(QRect(origin, eula.geometry.size()), "agreement.png");

    // Read to the end, then "I Agree" at the lower right corner, with the real pointer.
    xdotool("key End");
    QTest::qWait(300);
    const QSize size = eula.geometry.size();
    xdotool("mousemove --window " + eula.id + " " + std::to_string(size.width() - 16 - 30) + " " +
            std::to_string(size.height() - 16 - 12) + " sleep 0.1 click 1");
    EXPECT_TRUE(waitFor([&] { return !program.trayIcons().empty(); }, 10))
        << "no tray icon after I Agree\n"
        << program.log();
    EXPECT_TRUE(testing::visibleWindows("^Quorvanta — License Agreement$", true).empty());
    std::ifstream stored(program.settingsFile());
    const std::string settings((std::istreambuf_iterator<char>(stored)), {});
    EXPECT_NE(settings.find("kessra_eula_accepted_version=2026-03-28"), std::string::npos)
        << settings;
    EXPECT_EQ(program.terminate(), 0);
}

TEST(Desktop, ASecondStartBringsTheHiddenWindowBack) {
    DesktopProgram program("second");
    program.acceptAgreement();
    program.start();
    ASSERT_TRUE(waitFor([&] { return !program.mainWindows().empty(); }, 60)) << program.log();
    ASSERT_TRUE(waitFor([&] { return !program.trayIcons().empty(); }, 10));

    // The window manager's close (Alt+F4) hides the window; the program goes on in the tray.
    const XWindow window = program.mainWindows().front();
    xdotool("windowactivate --sync " + window.id);
    xdotool("key --clearmodifiers alt+F4");
    ASSERT_TRUE(waitFor([&] { return program.mainWindows().empty(); }, 10));
    QTest::qWait(500);
    EXPECT_TRUE(program.isRunning());
    EXPECT_FALSE(program.trayIcons().empty());

    EXPECT_EQ(program.runAgain(), 0);
    EXPECT_TRUE(waitFor([&] { return !program.mainWindows().empty(); }, 10))
        << "the window did not come back";
    EXPECT_TRUE(program.isRunning());
    EXPECT_EQ(program.terminate(), 0);
}

// The program's shell in this process, on the test's display, over an engine on virtual
// devices: what the menu and the popover hold can be looked at while real clicks reach the
// real tray icon.
class DesktopTrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const VirtualSetup setup = testing::standardSetup();
        hardware = std::make_unique<VirtualAudioHardware>(queue, setup);
        capture = std::make_unique<VirtualCaptureService>(queue, setup, *hardware);
        settings.setValue(EulaView::kAcceptedVersionKey, SettingValue{std::string("2026-03-28")});
        AppDelegate::Options options;
        options.terminate = [this] { ++terminations; };
        app = std::make_unique<QuorvantaApp>(
            EngineEnvironment{queue, settings, *hardware, *capture},
            std::make_unique<UpdateChecker>("1.0.0", std::vector<std::string>{}), options);
        queue.runUntilIdle();
        app->launch();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()->view()));
        ASSERT_NE(delegate().statusItem(), nullptr);
        // Docked once the tray has given it a place.
        ASSERT_TRUE(waitFor([&] { return delegate().statusItem()->geometry().width() > 1; }, 10));
        QTest::qWait(300);
        icon = delegate().statusItem()->geometry();
    }
    void TearDown() override {
        app.reset();
        capture.reset();
        hardware.reset();
    }
    AppDelegate& delegate() const { return app->appDelegate(); }
    void clickIcon(int button) {
        xdotool("mousemove " + testing::at(icon.center()) + " sleep 0.1 click " +
                std::to_string(button));
    }

    LogCapture log;
    VirtualMainQueue queue;
    MemorySettingsStore settings;
    std::unique_ptr<VirtualAudioHardware> hardware;
    std::unique_ptr<VirtualCaptureService> capture;
    std::unique_ptr<QuorvantaApp> app;
    QRect icon;
    int terminations = 0;
};

TEST_F(DesktopTrayTest, ARightClickOpensTheGermanMenuAtTheIcon) {
    delegate().updateChecker().latestVersion = "1.3.0";
    delegate().updateChecker().updateAvailable = true;
    clickIcon(3);
    ASSERT_TRUE(waitFor(
        [&] { return delegate().contextMenu() && delegate().contextMenu()->isVisible(); }, 10));
    QMenu* menu = delegate().contextMenu();
    std::vector<std::string> texts;
    for (QAction* action : menu->actions()) {
        texts.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Mixer öffnen", "-", "Update verfügbar: v1.3.0", "-",
                                               "Audio-Treiber installieren…",
                                               "Beim Anmelden starten", "-", "Beenden"}));
    // It opens under the icon, as the popover does.
    EXPECT_GE(menu->geometry().top(), icon.bottom());
    EXPECT_LE(menu->geometry().top(), icon.bottom() + 40);
    QTest::qWait(300);
    const QRect shown = menu->geometry().united(icon).adjusted(-12, -4, 12, 12);
    saveScreenshot(shown, "tray-menu.png");

    // The keyboard works the menu: the last item ends the program.
    xdotool("key Up Return");
    EXPECT_TRUE(waitFor([&] { return terminations == 1; }, 5));
}

TEST_F(DesktopTrayTest, ALeftClickOpensThePopoverBesideTheIconAndTheNextClosesIt) {
    // With the window closed (hidden) nothing of the mixer is on screen: the tray icon's own
    // little window does not count.
    app->mainWindow()->view().close();
    EXPECT_TRUE(waitFor([&] { return !delegate().engine().isUIVisible(); }, 5));
    // A second bus without a device, muted, and levels on the meters, for the picture.
    MultiOutputEngine& engine = delegate().engine();
    auto second = engine.addOutputBus();
    second->isMuted = true;
    second->faderLevel = -12.0f;
    engine.outputBusses.get().front()->meterLevel = -14.0f;
    engine.masterLevel = -9.0f;
    clickIcon(1);
    ASSERT_TRUE(
        waitFor([&] { return delegate().popover() && delegate().popover()->isVisible(); }, 10));
    MiniMixerPopover* popover = delegate().popover();
    EXPECT_EQ(popover->size(), QSize(300, 340));
    EXPECT_TRUE(delegate().engine().isUIVisible());
    QTest::qWait(300);
    saveScreenshot(popover->frameGeometry().united(icon).adjusted(-12, -4, 12, 12),
                   "tray-popover.png");

    // A fader moved in the popover with the real pointer reaches the bus.
    auto* row = popover->view().busRows().front();
    const QPoint left = row->slider()->mapToGlobal(QPoint(2, 7));
    xdotool("mousemove " + testing::at(left) + " sleep 0.1 click 1");
    EXPECT_TRUE(waitFor([&] { return row->bus()->faderLevel.get() < -55.0f; }, 5));

    clickIcon(1);
    EXPECT_TRUE(
        waitFor([&] { return !delegate().popover() || !delegate().popover()->isVisible(); }, 10));
    QTest::qWait(700);
    EXPECT_TRUE(!delegate().popover() || !delegate().popover()->isVisible())
        << "the closing click opened it again";
    EXPECT_FALSE(delegate().engine().isUIVisible());
}

}  // namespace
}  // namespace qv
