/*
 * Drives the main window (ContentView) with real mouse clicks and property changes over an engine
 * running on virtual devices, then checks both the engine state and what the widgets show.
 * ScriptedPanels stands in for the file dialogs so save and load run to completion without a user.
 * MainWindowTest builds the engine first, then the PresetManager over the scripted panels and a
 * per-process temporary folder, then the view, and tears them down in reverse. Many checks change
 * an engine property and read a label at once; settle() is called only where a change first goes
 * through the engine's queue or Qt's event loop.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "Models/PresetManager.h"
#include "Updates/UpdateChecker.h"
#include "Views/Components/PillButton.h"
#include "Views/Components/VerticalFader.h"
#include "Views/ContentView.h"
#include "Views/InputChannelStrip.h"
#include "Views/MasterLevelView.h"
#include "Views/OutputBusStrip.h"
#include "Views/Theme.h"
#include "tests/Audio/EngineFixture.h"
#include "tests/Views/ViewTestSupport.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::pixelAt;
using testing::sameColour;

// File panels that answer as a user would: with the path the test chose, or a cancel.
class ScriptedPanels final : public FilePanels {
  public:
    // Records the request and calls done before returning, so the save finishes inside the click
    // that opened the panel.
    void showSavePanel(const SavePanelRequest& request,
                       std::function<void(std::optional<std::string>)> done) override {
        saveRequests.push_back(request);
        done(answer);
    }
    // Shares the single answer with the save panel, so a test that saves and then loads gets the
    // same path back both times.
    void showOpenPanel(const OpenPanelRequest& request,
                       std::function<void(std::optional<std::string>)> done) override {
        openRequests.push_back(request);
        done(answer);
    }
    // The path to hand back, or std::nullopt to act as a cancel; it stays the same for every later
    // panel until a test sets it again.
    std::optional<std::string> answer;
    std::vector<SavePanelRequest> saveRequests;
    std::vector<OpenPanelRequest> openRequests;
};

// The main window over a running engine on virtual devices, with scripted file panels.
class MainWindowTest : public testing::EngineTest {
  protected:
    // The folder name carries the process id so separate test processes get separate folders, and
    // anything left from an earlier run is deleted first. start() must come before the
    // PresetManager and the view, because the view is built over *engine.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quorvanta-window-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        start();
        presets = std::make_unique<PresetManager>(settings, panels, (dir / "Presets").string());
        view = std::make_unique<ContentView>(*engine, *presets, updater);
        view->resize(view->sizeHint());
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // Teardown runs in the reverse order of SetUp: the view goes before the PresetManager it holds
    // a reference to, both go before the engine is stopped, and the folder is removed last.
    void TearDown() override {
        view.reset();
        presets.reset();
        testing::EngineTest::TearDown();
        fs::remove_all(dir);
    }
    // Runs the engine's deferred work first, then Qt events, so view updates posted by that work
    // are also handled before the next check.
    void settle() {
        queue.runUntilIdle();
        QCoreApplication::processEvents();
    }

    fs::path dir;
    ScriptedPanels panels;
    // The version given here is what the status bar shows as "v1.2.042".
    UpdateChecker updater{"1.2.042"};
    std::unique_ptr<PresetManager> presets;
    std::unique_ptr<ContentView> view;
};

// Each expected width is two group widths joined by 2: 340 and 232 for three inputs and two buses,
// 880 and 448 for eight and four. So a group grows by 108 per strip (880 − 340 = 5 × 108). Both
// the no-strip case and the one-and-one case expect 250.
TEST(MixerContentWidth, FollowsTheStripCounts) {
    EXPECT_DOUBLE_EQ(mixerContentWidth(0, 0), 250);
    EXPECT_DOUBLE_EQ(mixerContentWidth(1, 1), 250);
    EXPECT_DOUBLE_EQ(mixerContentWidth(3, 2), 340 + 2 + 232);
    EXPECT_DOUBLE_EQ(mixerContentWidth(8, 4), 880 + 2 + 448);
}

// Besides the content width, the mixer area's minimum width includes 16 more, which the test
// checks before and after strips are added.
TEST_F(MainWindowTest, WithoutChannelsTheMixerShowsAddInputAtItsNarrowestWidth) {
    ASSERT_TRUE(engine->inputChannels.get().empty());
    EXPECT_FALSE(view->addInputPlaceholder()->isHidden());
    EXPECT_EQ(view->addInputPlaceholder()->size(), QSize(100, 500));
    EXPECT_EQ(view->mixerArea()->minimumWidth(), static_cast<int>(mixerContentWidth(0, 1)) + 16);

    // Clicking the placeholder adds the first channel and hides it. The input button then adds a
    // second channel, which is why the width is checked for two inputs.
    QTest::mouseClick(view->addInputPlaceholder(), Qt::LeftButton);
    ASSERT_EQ(engine->inputChannels.get().size(), 1u);
    EXPECT_TRUE(log.contains("➕ Added input: Input 1"));
    EXPECT_TRUE(view->addInputPlaceholder()->isHidden());
    QTest::mouseClick(view->inputButton(), Qt::LeftButton);
    EXPECT_EQ(view->channelStrips().size(), 2u);
    EXPECT_EQ(view->mixerArea()->minimumWidth(), static_cast<int>(mixerContentWidth(2, 1)) + 16);
}

// The engine starts in alwaysOn, so the three clicks step eco → ecoSleep → alwaysOn. The click
// after the loop wraps around to eco, which is where the ECO tooltip is checked.
TEST_F(MainWindowTest, ThePowerBadgeCyclesThroughTheModes) {
    engine->powerMode = PowerMode::alwaysOn;
    struct Step {
        PowerMode mode;
        const char* text;
        const char* icon;
        QColor colour;
    };
    EXPECT_EQ(view->powerBadge()->text(), "ON");
    EXPECT_EQ(view->powerBadge()->toolTip(),
              "Always On: Engines always running (best performance)");
    for (const Step& s :
         {Step{PowerMode::eco, "ECO", "leaf.fill", Theme::green()},
          Step{PowerMode::ecoSleep, "SLEEP", "moon.fill", Theme::cyan()},
          Step{PowerMode::alwaysOn, "ON", "cup.and.saucer.fill", Theme::orange()}}) {
        QTest::mouseClick(view->powerBadge(), Qt::LeftButton);
        EXPECT_EQ(engine->powerMode.get(), s.mode);
        EXPECT_EQ(view->powerBadge()->text(), s.text);
        EXPECT_EQ(view->powerBadge()->iconName(), s.icon);
        EXPECT_EQ(view->powerBadge()->style().color, s.colour);
    }
    QTest::mouseClick(view->powerBadge(), Qt::LeftButton);
    EXPECT_EQ(view->powerBadge()->toolTip(), "ECO: Auto-sleep after 60s, auto-wake on audio");
}

// Starting from the single default bus, three clicks reach four buses; the button is visible
// before each click and hidden once the fourth bus exists.
TEST_F(MainWindowTest, TheOutputButtonGoesAtFourBusesAndComesBackAfterARemoval) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(view->outputButton()->isHidden());
        QTest::mouseClick(view->outputButton(), Qt::LeftButton);
    }
    EXPECT_EQ(engine->outputBusses.get().size(), 4u);
    EXPECT_EQ(view->busStrips().size(), 4u);
    EXPECT_TRUE(view->outputButton()->isHidden());

    // The unique_ptr owns the returned menu, so it is deleted at the end of the test even though
    // it is created with the view as parent.
    std::unique_ptr<QMenu> menu(view->busContextMenu(engine->outputBusses.get()[2], view.get()));
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Remove Bus");
    // Removal goes through the engine's queue, so the strips are only rebuilt after settle().
    menu->actions()[0]->trigger();
    settle();
    EXPECT_EQ(engine->outputBusses.get().size(), 3u);
    EXPECT_EQ(view->busStrips().size(), 3u);
    EXPECT_FALSE(view->outputButton()->isHidden());
}

// Removing the only bus is not offered, so its menu has no actions. A channel's menu offers
// removal even when two channels exist, and the strip that is left is the one for the remaining
// channel.
TEST_F(MainWindowTest, TheLastBusHasAnEmptyMenuAndChannelsCanBeRemovedFromTheirs) {
    ASSERT_EQ(engine->outputBusses.get().size(), 1u);
    std::unique_ptr<QMenu> busMenu(
        view->busContextMenu(engine->outputBusses.get().front(), view.get()));
    EXPECT_TRUE(busMenu->actions().isEmpty());

    view->addInput();
    view->addInput();
    auto first = engine->inputChannels.get().front();
    std::unique_ptr<QMenu> channelMenu(view->channelContextMenu(first, view.get()));
    ASSERT_EQ(channelMenu->actions().size(), 1);
    EXPECT_EQ(channelMenu->actions()[0]->text(), "Remove Channel");
    channelMenu->actions()[0]->trigger();
    settle();
    ASSERT_EQ(engine->inputChannels.get().size(), 1u);
    ASSERT_EQ(view->channelStrips().size(), 1u);
    EXPECT_EQ(view->channelStrips()[0]->channel(), engine->inputChannels.get().front());
}

// The expected fractions follow (level + 60) / 66 over −60…+6 dB: −6 gives 54/66, 0 gives 60/66
// and +6 fills the bar. The text turns orange from 0 dB up.
TEST_F(MainWindowTest, TheMasterLevelBarAndText) {
    struct Case {
        float level;
        double fill;
        const char* text;
        QColor colour;
    };
    MasterLevelView* master = view->masterLevel();
    for (const Case& c :
         {Case{-60, 0, "-60 dB", Theme::textSecondary()},
          Case{-6, 54.0 / 66, "-6 dB", Theme::textSecondary()},
          Case{0, 60.0 / 66, "+0 dB", Theme::orange()}, Case{6, 1.0, "+6 dB", Theme::orange()}}) {
        engine->masterLevel = c.level;
        EXPECT_NEAR(master->fillFraction(), c.fill, 1e-9) << c.level;
        EXPECT_EQ(master->valueText(), c.text);
        EXPECT_EQ(master->valueColor(), c.colour) << c.level;
        // The picture: filled to the fraction, the rest the empty track.
        const QImage image = testing::render(*master, 2, Theme::surface());
        const QRectF bar = master->barRect();
        const double y = bar.center().y();
        // At fill 0 the bar's left end shows only the track. Otherwise the pixel 2 points inside
        // the fill edge must be coloured and the pixel 2 points past it must be track. The edge
        // check is skipped at 0.95 and above, where the point past the edge would fall at or
        // beyond the bar's right end.
        if (c.fill == 0) {
            EXPECT_TRUE(sameColour(pixelAt(image, bar.left() + 3, y, 2), Theme::surface()));
        } else {
            EXPECT_FALSE(sameColour(pixelAt(image, bar.left() + 3, y, 2), Theme::surface()));
            if (c.fill < 0.95) {
                EXPECT_FALSE(sameColour(pixelAt(image, bar.left() + bar.width() * c.fill - 2, y, 2),
                                        Theme::surface()));
                EXPECT_TRUE(sameColour(pixelAt(image, bar.left() + bar.width() * c.fill + 2, y, 2),
                                       Theme::surface()));
            }
        }
    }
}

TEST_F(MainWindowTest, TheStatusBarShowsBufferLatencyWakeThresholdAndDevices) {
    EXPECT_EQ(view->bufferButton()->text(), "Buffer: 128");
    // Both latencies match buffer size divided by 48 000 samples per second, for example 512 /
    // 48000 ≈ 10.7 ms.
    EXPECT_EQ(view->latencyText()->text(), "2.7ms");
    engine->bufferSize = 512;
    EXPECT_EQ(view->bufferButton()->text(), "Buffer: 512");
    EXPECT_EQ(view->latencyText()->text(), "10.7ms");

    // The menu lists the sizes and sets the chosen one, then rebuilds the mixer.
    QMenu* menu = view->bufferSizeMenu();
    // Emitting aboutToShow makes the menu build its actions as it would before opening. Only the
    // current size (512, at index 2) carries an icon.
    emit menu->aboutToShow();
    ASSERT_EQ(menu->actions().size(), 5);
    EXPECT_EQ(menu->actions()[0]->text(), "128 samples");
    EXPECT_TRUE(menu->actions()[0]->icon().isNull());
    EXPECT_FALSE(menu->actions()[2]->icon().isNull());  // 512, the current one
    // The log is cleared before the choice so that any line present after settle() comes from the
    // rebuild that the new buffer size causes.
    log.clear();
    menu->actions()[3]->trigger();
    EXPECT_EQ(engine->bufferSize.get(), 1024u);
    EXPECT_EQ(view->bufferButton()->text(), "Buffer: 1024");
    settle();
    EXPECT_FALSE(log.lines().empty()) << "the mixer was rebuilt";

    EXPECT_EQ(view->wakeButton()->text(), "Wake: -60dB");
    EXPECT_EQ(view->wakeButton()->toolTip(),
              "Eco-Mode Wake Threshold: Lower = wakes on quieter audio, Higher = less false "
              "wakes");
    QMenu* wake = view->wakeThresholdMenu();
    emit wake->aboutToShow();
    // Seven entries starting at −70 dB, with index 5 at −45 dB, fit 5 dB steps.
    ASSERT_EQ(wake->actions().size(), 7);
    EXPECT_EQ(wake->actions()[0]->text(), "-70 dB");
    wake->actions()[5]->trigger();
    EXPECT_FLOAT_EQ(engine->ecoWakeThreshold.get(), -45.0f);
    EXPECT_EQ(view->wakeButton()->text(), "Wake: -45dB");

    EXPECT_EQ(view->deviceCountText()->text(), "2 outputs, 1 inputs");
    EXPECT_EQ(view->versionText()->text(), "v1.2.042");
}

// The badge appears only once updateAvailable is set. Its tooltip shows a fixed text while the
// release notes are empty and switches to the notes once they are set.
TEST_F(MainWindowTest, TheUpdateBadgeShowsOnlyWithAnUpdate) {
    EXPECT_TRUE(view->updateBadge()->isHidden());
    updater.latestVersion = "1.3.000";
    updater.updateAvailable = true;
    EXPECT_FALSE(view->updateBadge()->isHidden());
    EXPECT_EQ(view->updateBadge()->text(), "v1.3.000");
    EXPECT_EQ(view->updateBadge()->toolTip(), "Update verfügbar");
    updater.releaseNotes = "Faster meters";
    EXPECT_EQ(view->updateBadge()->toolTip(), "Faster meters");
}

// IDLE is shown while idle-suspended and STARTING... while not running. isRunning is set back to
// true so the permission checks run against a running engine.
TEST_F(MainWindowTest, StatusAndPermissionBanner) {
    EXPECT_EQ(view->statusText()->text(), "ACTIVE");
    engine->isIdleSuspended = true;
    EXPECT_EQ(view->statusText()->text(), "IDLE");
    engine->isIdleSuspended = false;
    engine->isRunning = false;
    EXPECT_EQ(view->statusText()->text(), "STARTING...");
    engine->isRunning = true;

    engine->hasScreenCapturePermission = false;
    EXPECT_FALSE(view->permissionBanner()->isHidden());
    engine->hasScreenCapturePermission = true;
    EXPECT_TRUE(view->permissionBanner()->isHidden());
}

// Sets one channel and one bus away from their defaults, saves, clears the mixer with New, and
// loads the same file back through the shared panel answer. The values must then come back in the
// engine and in the rebuilt strip's fader.
TEST_F(MainWindowTest, SaveThenLoadThroughThePanelsRestoresTheMixer) {
    view->addInput();
    auto channel = engine->inputChannels.get().front();
    channel->faderEnabled = true;
    channel->faderLevel = -9.0f;
    channel->isMuted = true;
    auto bus = engine->outputBusses.get().front();
    bus->delayMs = 80.0f;

    panels.answer = (dir / "Evening.json").string();
    QTest::mouseClick(view->saveButton(), Qt::LeftButton);
    ASSERT_EQ(panels.saveRequests.size(), 1u);
    EXPECT_EQ(panels.saveRequests[0].title, "Save Mixer Preset");
    EXPECT_TRUE(fs::exists(dir / "Evening.json"));
    // The preset name is the file name without its .json extension.
    EXPECT_EQ(presets->currentPresetName.get(), "Evening");

    QTest::mouseClick(view->newButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(engine->inputChannels.get().empty());
    EXPECT_EQ(presets->currentPresetName.get(), "Untitled");

    QTest::mouseClick(view->loadButton(), Qt::LeftButton);
    settle();
    ASSERT_EQ(panels.openRequests.size(), 1u);
    EXPECT_EQ(panels.openRequests[0].title, "Load Mixer Preset");
    ASSERT_EQ(engine->inputChannels.get().size(), 1u);
    auto loaded = engine->inputChannels.get().front();
    EXPECT_EQ(loaded->name.get(), channel->name.get());
    EXPECT_FLOAT_EQ(loaded->faderLevel.get(), -9.0f);
    EXPECT_TRUE(loaded->isMuted.get());
    EXPECT_FLOAT_EQ(engine->outputBusses.get().front()->delayMs.get(), 80.0f);
    ASSERT_EQ(view->channelStrips().size(), 1u);
    EXPECT_FLOAT_EQ(view->channelStrips()[0]->fader()->level(), -9.0f);
    EXPECT_TRUE(view->message().isEmpty());
}

// A file that is not valid JSON must leave the existing channel in place. The reason appears in
// the window's message and in the log after a "❌ " prefix.
TEST_F(MainWindowTest, AFailedLoadSaysWhyInTheWindowAndChangesNothing) {
    view->addInput();
    std::ofstream(dir / "Broken.json") << "{ not a preset";
    panels.answer = (dir / "Broken.json").string();
    QTest::mouseClick(view->loadButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(engine->inputChannels.get().size(), 1u);
    EXPECT_TRUE(view->message().contains("Could not decode preset"))
        << view->message().toStdString();
    EXPECT_TRUE(log.contains("❌ " + presets->lastFailure()));

    // A cancelled panel is no failure: nothing is said.
    panels.answer = std::nullopt;
    view->message();
    QTest::mouseClick(view->loadButton(), Qt::LeftButton);
    EXPECT_TRUE(presets->lastFailure().empty());
    EXPECT_EQ(engine->inputChannels.get().size(), 1u);
}

// Hiding and showing the view switches the engine's UI-visible flag and its meter timer off and on
// with it.
TEST_F(MainWindowTest, MetersRunOnlyWhileTheWindowIsShown) {
    EXPECT_TRUE(engine->isUIVisible());
    EXPECT_TRUE(engine->diagnostics().hasMeterTimer);
    view->hide();
    EXPECT_FALSE(engine->isUIVisible());
    EXPECT_FALSE(engine->diagnostics().hasMeterTimer);
    view->show();
    EXPECT_TRUE(engine->isUIVisible());
    EXPECT_TRUE(engine->diagnostics().hasMeterTimer);
}

// With 12 strips the content is wider than the screen, but sizeHint stays within the screen's
// available width. After resizing to it, the horizontal scroll bar has a range to scroll through.
TEST_F(MainWindowTest, TheWindowTakesItsContentSizeAndScrollsSidewaysBeyondTheScreen) {
    const QSize small = view->sizeHint();
    for (int i = 0; i < 12; ++i) {
        view->addInput();
    }
    settle();
    const QSize content = view->contentSize();
    EXPECT_GE(content.width(), static_cast<int>(mixerContentWidth(12, 1)) + 16);
    EXPECT_GT(content.width(), small.width());
    const int screen = view->screen()->availableGeometry().width();
    ASSERT_GT(content.width(), screen) << "12 strips are wider than the test screen";
    EXPECT_LE(view->sizeHint().width(), screen);
    view->resize(view->sizeHint());
    settle();
    EXPECT_GT(view->mixerScroll()->horizontalScrollBar()->maximum(), 0);
}

}  // namespace
}  // namespace qv
