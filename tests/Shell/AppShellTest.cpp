/*
 * Runs the whole desktop shell in tests. Each test builds the app over virtual devices, a virtual
 * main queue and in-memory settings, with HOME and XDG_CONFIG_HOME pointed at a per-process
 * temporary folder. The fixture's options count terminations instead of quitting, report tray
 * availability from a field and record opened URLs, so each effect can be checked directly. A test
 * calls make() before any accessor, since delegate(), engine() and window() all go through app.
 * Timed steps such as the delayed preset load only happen when the test advances the virtual
 * queue.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "App/AppDelegate.h"
#include "App/Autostart.h"
#include "App/MiniMixerPopover.h"
#include "App/QuorvantaApp.h"
#include "Models/PresetFormat.h"
#include "Updates/UpdateChecker.h"
#include "Views/Components/PillButton.h"
#include "Views/ContentView.h"
#include "Views/EulaView.h"
#include "Views/MiniMixerView.h"
#include "tests/Audio/EngineFixture.h"
#include "tests/Shell/ShellTestSupport.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for as long as it lives.
class ScopedEnv {
  public:
    // Reads the old value before overwriting it so the destructor can put it back; setenv's last
    // argument 1 replaces an existing value. Only the name pointer is kept, so the name must
    // outlive the object; the fixture passes string literals.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    // Distinguishes a variable that was unset from one that was set, even to an empty string: an
    // unset one is removed again rather than left behind as empty.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    // Empty when the variable did not exist at construction.
    std::optional<std::string> old_;
};

// The whole desktop program on Qt's offscreen platform: the delegate with its engine on virtual
// devices and the virtual main queue, the main window scene and the launch. The user's home and
// configuration folders are folders of the test.
class AppShellTest : public testing::ShellWidgetTest {
  protected:
    // The folder name carries the process id so concurrent test processes do not share it, and
    // remove_all first clears leftovers of an earlier crashed run. Only home is created; the
    // config folder is left for the program to create, which the autostart test relies on. The
    // devices are built here, but the app only in make().
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quorvanta-shell-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "home");
        home = std::make_unique<ScopedEnv>("HOME", (dir / "home").string());
        config = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (dir / "config").string());
        setup = testing::standardSetup();
        hardware = std::make_unique<VirtualAudioHardware>(queue, setup);
        capture = std::make_unique<VirtualCaptureService>(queue, setup, *hardware);
    }
    // The app goes first because its engine holds references to the hardware and capture service.
    // With no event loop running, objects scheduled for deletion are only destroyed by the
    // explicit DeferredDelete dispatch, so this happens before the devices are released. The
    // environment is restored before the folder is deleted.
    void TearDown() override {
        app.reset();
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        capture.reset();
        hardware.reset();
        home.reset();
        config.reset();
        fs::remove_all(dir);
    }

    // Stores the same value the agreement itself stores when agreed to (checked in the first
    // test), so a launch skips the agreement; an older stored value makes it ask again.
    void accept() {
        settings.setValue(EulaView::kAcceptedVersionKey, SettingValue{std::string("2026-03-28")});
    }
    // Builds the program; `launch` also opens its window and runs the launch sequence.
    void make(bool launch = true) {
        // terminate only counts calls, so quitting can be asserted without ending the test
        // process. The loopback is reported as created at once. The program path is what the
        // autostart entry's Exec line must contain. trayAvailable and loadsLastPreset are read
        // here, so tests set them before make().
        AppDelegate::Options options;
        options.terminate = [this] { ++terminations; };
        options.isTrayAvailable = [this] { return trayAvailable; };
        options.createLoopback = [](std::function<void(LoopbackOutcome)> done) {
            done({LoopbackOutcome::Kind::created, ""});
        };
        options.program = "/opt/quorvanta/bin/quorvanta";
        options.loadsLastPreset = loadsLastPreset;
        // The opener records each URL and reports success, so triggering the update entry opens
        // nothing outside the test.
        auto updater = std::make_unique<UpdateChecker>("1.0.0", std::vector<std::string>{});
        updater->setUrlOpener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
        app = std::make_unique<QuorvantaApp>(
            EngineEnvironment{queue, settings, *hardware, *capture}, std::move(updater), options);
        queue.runUntilIdle();  // the engine's start-up
        // make(false) lets a test prepare state that needs the engine, such as rememberPreset,
        // before launch runs.
        if (launch) {
            app->launch();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
            QApplication::processEvents();
        }
    }
    AppDelegate& delegate() const { return app->appDelegate(); }
    MultiOutputEngine& engine() const { return delegate().engine(); }
    ContentView* window() const { return &app->mainWindow()->view(); }

    // A preset file with two buses, remembered as the last one.
    fs::path rememberPreset(const std::string& name = "Evening") {
        // Duplicates the first bus with id 2, so loading the file visibly changes the bus count
        // from 1 to 2. The preset name passed here plays no part; the log names the preset after
        // the file name. lastPresetPath is the key the automatic load reads.
        MixerPreset preset = engine().createPreset("whatever");
        preset.outputBuses.push_back(preset.outputBuses.front());
        preset.outputBuses.back().id = 2;
        preset.outputBuses.back().name = "Stream";
        const fs::path path = dir / (name + ".json");
        std::ofstream(path) << *encodePreset(preset).text;
        settings.setValue("lastPresetPath", SettingValue{path.string()});
        return path;
    }
    std::size_t busCount() const { return engine().outputBusses.get().size(); }

    // "I Agree" once the end of the agreement has been in view.
    void agree() {
        // Focusing the scroll area and pressing End brings the agreement's end into view. Events
        // are processed before the click so the scrolled state is in place when "I Agree" is
        // pressed.
        EulaView* eula = delegate().eulaWindow();
        ASSERT_NE(eula, nullptr);
        auto* scroll = eula->findChild<QScrollArea*>("agreementScroll");
        scroll->setFocus();
        QTest::keyClick(scroll, Qt::Key_End);
        QApplication::processEvents();
        QTest::mouseClick(eula->findChild<QPushButton*>("agreeButton"), Qt::LeftButton);
        QApplication::processEvents();
    }

    // The menu's entries: texts, "-" for a separator, a checkbox as "[x] text" or "[ ] text".
    std::vector<std::string> menuEntries(QMenu& menu) {
        // The "[x] "/"[ ] " prefix exists only in this listing; menuAction matches the bare action
        // text.
        std::vector<std::string> entries;
        for (QAction* action : menu.actions()) {
            if (action->isSeparator()) {
                entries.push_back("-");
            } else if (action->isCheckable()) {
                entries.push_back((action->isChecked() ? "[x] " : "[ ] ") +
                                  action->text().toStdString());
            } else {
                entries.push_back(action->text().toStdString());
            }
        }
        return entries;
    }
    // Returns the first action whose text matches exactly, or nullptr when none does.
    QAction* menuAction(QMenu& menu, const std::string& text) {
        for (QAction* action : menu.actions()) {
            if (action->text().toStdString() == text) {
                return action;
            }
        }
        return nullptr;
    }

    // Per-process temporary folder holding home, config and the preset files.
    fs::path dir;
    std::unique_ptr<ScopedEnv> home;
    std::unique_ptr<ScopedEnv> config;
    // Collects the program's log lines for contains() and lines() checks; tests that build several
    // apps clear it between them.
    LogCapture log;
    VirtualMainQueue queue;
    MemorySettingsStore settings;
    VirtualSetup setup;
    std::unique_ptr<VirtualAudioHardware> hardware;
    std::unique_ptr<VirtualCaptureService> capture;
    std::unique_ptr<QuorvantaApp> app;
    // Read only when make() builds the options.
    bool trayAvailable = true;
    bool loadsLastPreset = true;
    // Counts calls of the terminate option.
    int terminations = 0;
    std::vector<std::string> opened;
};

// Without a stored acceptance, launch shows only the agreement and the window. The tray icon,
// tracking and the remembered preset all wait for "I Agree".
TEST_F(AppShellTest, AFirstLaunchWaitsForTheAgreementBeforeTheTrayAndTheLastPreset) {
    make(false);
    rememberPreset("Evening");
    app->launch();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));

    // The agreement opens beside the main window; nothing else happens yet.
    ASSERT_NE(delegate().eulaWindow(), nullptr);
    EXPECT_TRUE(delegate().eulaWindow()->isVisible());
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(delegate().statusItem(), nullptr);
    EXPECT_FALSE(delegate().isTracking());
    // Five virtual seconds, well past the half-second delay, prove the load waits for the
    // agreement and not just for time.
    queue.advance(5.0);
    EXPECT_EQ(busCount(), 1u);
    EXPECT_FALSE(log.contains("✅ Auto-loaded preset: Evening"));

    agree();
    EXPECT_EQ(settings.stringValue(EulaView::kAcceptedVersionKey), "2026-03-28");
    EXPECT_EQ(delegate().eulaWindow(), nullptr);
    ASSERT_NE(delegate().statusItem(), nullptr);
    EXPECT_EQ(delegate().statusItem()->toolTip().toStdString(), "Quorvanta");
    EXPECT_TRUE(delegate().isTracking());
    // The preset comes 0.5 s after the acceptance.
    queue.advance(0.49);
    EXPECT_EQ(busCount(), 1u);
    queue.advance(0.02);
    EXPECT_EQ(busCount(), 2u);
    EXPECT_TRUE(log.contains("✅ Auto-loaded preset: Evening"));
    EXPECT_EQ(terminations, 0);
}

// With the agreement already accepted, launch goes straight to the tray; 0.6 s is just past the
// 0.5 s load delay.
TEST_F(AppShellTest, AnAcceptedAgreementGoesStraightToTheTrayAndAnOlderOneAsksAgain) {
    accept();
    make(false);
    rememberPreset("Morning");
    app->launch();
    EXPECT_EQ(delegate().eulaWindow(), nullptr);
    EXPECT_NE(delegate().statusItem(), nullptr);
    EXPECT_TRUE(delegate().isTracking());
    queue.advance(0.6);
    EXPECT_EQ(busCount(), 2u);
    EXPECT_TRUE(log.contains("✅ Auto-loaded preset: Morning"));
    app.reset();

    // A new agreement version asks every user again.
    settings.setValue(EulaView::kAcceptedVersionKey, SettingValue{std::string("2025-01-01")});
    make();
    EXPECT_NE(delegate().eulaWindow(), nullptr);
    EXPECT_EQ(delegate().statusItem(), nullptr);
}

// make() launches with no acceptance stored, so the agreement is open. The preset is remembered
// only afterwards, yet one second later nothing has loaded.
TEST_F(AppShellTest, DeclineEndsTheProgramAndClosingTheAgreementDecidesNothing) {
    make();
    rememberPreset();
    EulaView* eula = delegate().eulaWindow();
    ASSERT_NE(eula, nullptr);
    // Closed with its close button: the program runs on without a tray icon or preset load.
    eula->close();
    QApplication::processEvents();
    queue.advance(1.0);
    EXPECT_EQ(terminations, 0);
    EXPECT_EQ(delegate().statusItem(), nullptr);
    EXPECT_EQ(busCount(), 1u);
    // Absent, not merely empty: closing stores nothing.
    EXPECT_FALSE(settings.value(EulaView::kAcceptedVersionKey));

    // Shown again (a second start), "Decline" ends the program and stores nothing.
    delegate().applicationShouldHandleReopen();
    delegate().showEula();
    QTest::mouseClick(delegate().eulaWindow()->findChild<QPushButton*>("declineButton"),
                      Qt::LeftButton);
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(settings.value(EulaView::kAcceptedVersionKey));
    EXPECT_EQ(delegate().statusItem(), nullptr);
}

// The update entry and its following separator appear only while updateAvailable is set. A menu
// built in each pass shows the current state, and the caller owns and deletes it.
TEST_F(AppShellTest, TheMenuIsBuiltAfreshWithTheUpdateOnlyWhileThereIsOne) {
    accept();
    make();
    struct Case {
        bool update;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {false,
         {"Mixer öffnen", "-", "Audio-Treiber installieren…", "[ ] Beim Anmelden starten", "-",
          "Beenden"}},
        {true,
         {"Mixer öffnen", "-", "Update verfügbar: v2.1.0", "-", "Audio-Treiber installieren…",
          "[ ] Beim Anmelden starten", "-", "Beenden"}},
    };
    UpdateChecker& updates = delegate().updateChecker();
    for (const Case& c : cases) {
        updates.latestVersion = "2.1.0";
        updates.downloadURL = "https://quorvanta.org/download/2.1.0";
        updates.updateAvailable = c.update;
        std::unique_ptr<QMenu> menu(delegate().buildContextMenu());
        EXPECT_EQ(menuEntries(*menu), c.entries);
        // The quit entry keeps its Ctrl+Q shortcut in both cases.
        EXPECT_EQ(menuAction(*menu, "Beenden")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
        if (c.update) {
            QAction* update = menuAction(*menu, "Update verfügbar: v2.1.0");
            EXPECT_EQ(update->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_U));
            update->trigger();
            // opened holds a single URL because only the second case triggers the entry.
            EXPECT_EQ(opened, std::vector<std::string>{"https://quorvanta.org/download/2.1.0"});
        }
    }

    // The right click builds and opens it.
    delegate().statusBarClicked(QSystemTrayIcon::Context);
    ASSERT_NE(delegate().contextMenu(), nullptr);
    EXPECT_TRUE(delegate().contextMenu()->isVisible());
    delegate().contextMenu()->close();
    EXPECT_EQ(delegate().popover(), nullptr);
}

// Starts with the window closed, so "Mixer öffnen" has something to show.
TEST_F(AppShellTest, TheMenuItemsOpenTheMixerTheDriverDialogTheLoginStartAndQuit) {
    accept();
    make();
    window()->close();
    EXPECT_FALSE(window()->isVisible());

    std::unique_ptr<QMenu> menu(delegate().buildContextMenu());
    menuAction(*menu, "Mixer öffnen")->trigger();
    EXPECT_TRUE(window()->isVisible());

    menuAction(*menu, "Audio-Treiber installieren…")->trigger();
    ASSERT_NE(delegate().driverDialog(), nullptr);
    EXPECT_TRUE(delegate().driverDialog()->isVisible());
    DriverSetupDialog* dialog = delegate().driverDialog();
    menuAction(*menu, "Audio-Treiber installieren…")->trigger();
    // A second trigger reuses the open dialog instead of creating another.
    EXPECT_EQ(delegate().driverDialog(), dialog) << "one dialog at a time";
    dialog->close();

    // The checkbox writes and removes the login entry, and the next menu shows it.
    const fs::path entry = dir / "config" / "autostart" / "quorvanta.desktop";
    menuAction(*menu, "Beim Anmelden starten")->trigger();
    ASSERT_TRUE(fs::exists(entry));
    std::stringstream text;
    text << std::ifstream(entry).rdbuf();
    EXPECT_NE(text.str().find("Exec=/opt/quorvanta/bin/quorvanta"), std::string::npos);
    EXPECT_TRUE(log.contains("✅ Starts at login: " + entry.string()));
    // The old menu's checkbox is not re-read; a freshly built menu shows the entry as checked, and
    // triggering it there removes the file.
    std::unique_ptr<QMenu> next(delegate().buildContextMenu());
    EXPECT_TRUE(menuAction(*next, "Beim Anmelden starten")->isChecked());
    menuAction(*next, "Beim Anmelden starten")->trigger();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(log.contains("✅ No longer starts at login"));

    EXPECT_EQ(terminations, 0);
    menuAction(*menu, "Beenden")->trigger();
    EXPECT_EQ(terminations, 1);
}

// A left click, the trigger reason, builds a 300x340 popup showing one row per bus. The engine
// counts the UI as visible while either the window or the popover is showing, which also keeps the
// meter timer running.
TEST_F(AppShellTest, ALeftClickTogglesAFreshPopoverAndVisibilityFollowsIt) {
    accept();
    make();
    EXPECT_TRUE(engine().isUIVisible());

    delegate().statusBarClicked(QSystemTrayIcon::Trigger);
    MiniMixerPopover* first = delegate().popover();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));
    EXPECT_EQ(first->size(), QSize(300, 340));
    EXPECT_EQ(first->windowType(), Qt::Popup);
    EXPECT_EQ(first->view().busRows().size(), 1u);

    // With the window hidden the popover alone keeps the meters running.
    window()->close();
    EXPECT_FALSE(window()->isVisible());
    EXPECT_TRUE(engine().isUIVisible());
    EXPECT_TRUE(engine().diagnostics().hasMeterTimer);

    // The second click closes it; nothing of the mixer is on screen any more.
    delegate().statusBarClicked(QSystemTrayIcon::Trigger);
    EXPECT_EQ(delegate().popover(), nullptr);
    EXPECT_FALSE(engine().isUIVisible());
    EXPECT_FALSE(engine().diagnostics().hasMeterTimer);

    // The next one builds a new popover; a click outside it closes it.
    delegate().togglePopover();
    MiniMixerPopover* second = delegate().popover();
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(second));
    EXPECT_TRUE(engine().isUIVisible());
    // (-20, -20) lies outside the popup's rectangle, and a click there closes it.
    QTest::mouseClick(second, Qt::LeftButton, {}, QPoint(-20, -20));
    QApplication::processEvents();
    EXPECT_FALSE(second->isVisible());
    EXPECT_FALSE(engine().isUIVisible());
    delegate().togglePopover();
    EXPECT_NE(delegate().popover(), nullptr);
    EXPECT_TRUE(delegate().popover()->isVisible());

    // "Mixer öffnen" in the popover closes it and brings the window back.
    QTest::mouseClick(delegate().popover()->view().showMixerButton(), Qt::LeftButton);
    EXPECT_EQ(delegate().popover(), nullptr);
    EXPECT_TRUE(window()->isVisible());
    EXPECT_TRUE(engine().isUIVisible());

    // Its quit button ends the program.
    delegate().togglePopover();
    QTest::mouseClick(delegate().popover()->view().quitButton(), Qt::LeftButton);
    EXPECT_EQ(terminations, 1);
}

// The expected points fit x = the icon's QRect::center minus half the 300 width, clamped to the
// range 0 to 1920 - 300 = 1620. For the first icon the centre is 1010, giving 860; for the second
// it is 1900, giving 1750, clamped to 1620. y is 4 below the icon (22 + 4 = 26), or, when 26 + 340
// would run past 1200, 4 above it: 1178 - 340 - 4 = 834.
TEST_F(AppShellTest, ThePopoverStaysOnTheScreenBesideTheIcon) {
    const QRect screen(0, 0, 1920, 1200);
    const QSize size(300, 340);
    struct Case {
        QRect icon;
        QPoint expected;
    };
    for (const Case& c : {
             Case{{1000, 0, 22, 22}, {860, 26}},     // a panel at the top: under the icon
             Case{{1890, 0, 22, 22}, {1620, 26}},    // at the right edge: moved left
             Case{{5, 0, 22, 22}, {0, 26}},          // at the left edge: moved right
             Case{{1000, 1178, 22, 22}, {860, 834}}  // a panel at the bottom: above the icon
         }) {
        EXPECT_EQ(popoverPosition(c.icon, size, screen), c.expected)
            << c.icon.x() << "," << c.icon.y();
    }
}

// With a tray, closing hides the window instead of minimising it, and the engine stops counting
// the UI as visible. The reopen call reports true and shows the window again.
TEST_F(AppShellTest, ClosingTheWindowHidesItAndASecondStartBringsItBack) {
    accept();
    make();
    window()->close();
    EXPECT_FALSE(window()->isVisible());
    EXPECT_FALSE(window()->isMinimized());
    EXPECT_FALSE(engine().isUIVisible());
    EXPECT_TRUE(delegate().applicationShouldHandleReopen());
    EXPECT_TRUE(window()->isVisible());
    EXPECT_TRUE(engine().isUIVisible());

    // Minimised and restored.
    window()->showMinimized();
    // The minimised state reaches the engine only once the window-state events are processed.
    QApplication::processEvents();
    EXPECT_FALSE(engine().isUIVisible());
    window()->showNormal();
    QApplication::processEvents();
    EXPECT_TRUE(engine().isUIVisible());
}

// Without a tray the window is the only way in, so closing minimises it and it stays visible;
// reopening restores it.
TEST_F(AppShellTest, WithoutATrayTheWindowStaysTheWayInAndClosingMinimisesIt) {
    accept();
    trayAvailable = false;
    make();
    EXPECT_TRUE(log.contains(
        "⚠️ No system tray found - the mixer window stays open, and closing it minimises it"));
    window()->close();
    QApplication::processEvents();
    EXPECT_TRUE(window()->isVisible());
    EXPECT_TRUE(window()->isMinimized());
    EXPECT_FALSE(engine().isUIVisible());
    delegate().applicationShouldHandleReopen();
    QApplication::processEvents();
    EXPECT_FALSE(window()->isMinimized());
    EXPECT_TRUE(engine().isUIVisible());
}

// For each case a fresh app launches and one second passes, past the 0.5 s delay. The expected
// line must be logged, and no other line containing "preset" may appear. In the first case
// value_or("") makes any such line fail. The app is reset at the end of each pass so the next
// make() starts over.
TEST_F(AppShellTest, TheAutomaticLoadSaysWhyALastPresetIsNotLoaded) {
    accept();
    // A directory with a .json name exists as a path but cannot be read as a file.
    fs::create_directories(dir / "folder.json");
    const std::string undecodable = "{ \"name\": 3 }";
    std::ofstream(dir / "Broken.json") << undecodable;
    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},  // nothing remembered: nothing said
        {(dir / "Gone.json").string(),
         "⚠️ Last preset not found: " + (dir / "Gone.json").string()},
        {(dir / "folder.json").string(),
         "❌ Could not read last preset: " + (dir / "folder.json").string()},
        {(dir / "Broken.json").string(),
         "❌ Could not decode last preset: " + decodePreset(undecodable).error},
    };
    for (const Case& c : cases) {
        log.clear();
        if (c.path) {
            settings.setValue("lastPresetPath", SettingValue{*c.path});
        } else {
            settings.remove("lastPresetPath");
        }
        make();
        queue.advance(1.0);
        if (c.line) {
            EXPECT_TRUE(log.contains(*c.line)) << *c.line;
        }
        // That line, and nothing else about presets.
        for (const auto& line : log.lines()) {
            // The match is case-sensitive, so only lines containing lowercase "preset" are
            // checked.
            if (line.find("preset") != std::string::npos) {
                EXPECT_EQ(line, c.line.value_or("")) << line;
            }
        }
        EXPECT_EQ(busCount(), 1u) << "the mixer stays as it started";
        app.reset();
    }
}

// With loadsLastPreset false, the remembered file stays unloaded even a full second after launch.
TEST_F(AppShellTest, APresetNamedAtStartTakesThePlaceOfTheRememberedOne) {
    accept();
    loadsLastPreset = false;
    make(false);
    rememberPreset("Evening");
    app->launch();
    queue.advance(1.0);
    EXPECT_EQ(busCount(), 1u);
    EXPECT_FALSE(log.contains("✅ Auto-loaded preset: Evening"));
}

// The remembered preset loads after one second, and then one input channel is added. Reading that
// channel back from the file shows Ctrl+S wrote the current mixer over the remembered file.
TEST_F(AppShellTest, SaveAndSaveAsReachTheWindowFromTheKeyboard) {
    accept();
    make();
    const fs::path file = rememberPreset("Show");
    queue.advance(1.0);
    engine().addInputChannel();

    // Ctrl+S saves into the last preset file, without asking.
    window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    QTest::keyClick(window(), Qt::Key_S, Qt::ControlModifier);
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    const auto saved = decodePreset(text.str());
    ASSERT_TRUE(saved.preset) << saved.error;
    EXPECT_EQ(saved.preset->inputChannels.size(), 1u);
    EXPECT_TRUE(log.contains("✅ Preset saved: " + file.string()));
    EXPECT_EQ(app->saveCommand()->text().toStdString(), "Save");
    EXPECT_EQ(app->saveAsCommand()->text().toStdString(), "Save As...");

    // Ctrl+Shift+S always asks where.
    QTest::keyClick(window(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    // Events are processed so the dialog exists as a child of the window before it is looked up.
    // reject() closes it without writing anything.
    QApplication::processEvents();
    auto* dialog = window()->findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Save Mixer Preset");
    dialog->reject();
}

}  // namespace
}  // namespace qv
