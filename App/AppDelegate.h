#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <string>

#include "App/DriverSetup.h"
#include "App/MiniMixerPopover.h"
#include "App/SleepWatcher.h"
#include "Audio/EngineEnvironment.h"
#include "Audio/MultiOutputEngine.h"
#include "Foundation/TaskScope.h"
#include "Views/EulaView.h"

class QWidget;

namespace qv {

class ContentView;
class UpdateChecker;

// Closing a watched window hides it instead (the mixer stays reachable from the tray icon), or,
// while the desktop has no tray to bring it back from, minimises it. While the desktop session
// ends, windows close as asked. Main thread.
class HideOnCloseDelegate : public QObject {
    Q_OBJECT

  public:
    // `canHide` tells whether a hidden window can be brought back (the tray icon is there).
    explicit HideOnCloseDelegate(std::function<bool()> canHide, QObject* parent = nullptr);

    void watch(QWidget* window);
    bool watches(const QWidget* window) const;
    // The session is ending: closing is no longer turned into hiding.
    void setSessionEnding(bool ending) { sessionEnding_ = ending; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::function<bool()> canHide_;
    bool sessionEnding_ = false;
    bool isQuitting_ = false;
};

// The desktop program's resident part. It creates the one engine and holds it, with the update
// checker, for the whole run; after launch it puts the mixer's icon into the system tray (a
// left click toggles the mini mixer popover, a right click opens the menu), loads the last
// preset again, keeps the engine's `isUIVisible` current and passes sleep and wake on to the
// engine, but only once the end-user agreement has been accepted, in this launch or an earlier
// one. The main window is never closed, only hidden. Main thread; needs a QApplication.
class AppDelegate : public QObject {
    Q_OBJECT

  public:
    struct Options {
        // Ends the program: the menu's "Beenden", the popover's quit, "Decline".
        std::function<void()> terminate;
        // Whether the desktop shows tray icons now (QSystemTrayIcon's answer by default).
        std::function<bool()> isTrayAvailable;
        // Makes the "Quorvanta System" loopback device for the driver dialog (on the sound
        // server by default).
        DriverSetupDialog::Create createLoopback;
        // The program the login entry starts (this executable by default).
        std::string program;
        // Whether the launch loads the remembered preset (not when one was named at start).
        bool loadsLastPreset = true;
    };

    // How long after launch the last preset is loaded, seconds.
    static constexpr Seconds kAutoLoadDelay = 0.5;

    // Creates the engine on `environment`; `startedUp` runs once its start-up is done.
    AppDelegate(const EngineEnvironment& environment, std::unique_ptr<UpdateChecker> updater,
                Options options, MultiOutputEngine::Completion startedUp = {});
    ~AppDelegate() override;

    MultiOutputEngine& engine() const { return *engine_; }
    const std::shared_ptr<MultiOutputEngine>& sharedEngine() const { return engine_; }
    UpdateChecker& updateChecker() const { return *updateChecker_; }
    SettingsStore& settings() const { return settings_; }

    // The launch: with the agreement accepted, the tray icon, the automatic load of the last
    // preset, visibility and sleep tracking, in that order; otherwise the agreement window, and
    // the same four once the user agrees.
    void applicationDidFinishLaunching();
    // The program stays in the tray when its last window closes.
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    // Another start of the program (or `--send show`): the main window comes to the front.
    bool applicationShouldHandleReopen();

    void setupStatusBar();
    // A click on the tray icon: the context menu for a right click, else the popover.
    void statusBarClicked(QSystemTrayIcon::ActivationReason reason);
    void togglePopover();
    MiniMixerPopover* createPopover();
    void destroyPopover();
    // Builds the tray menu afresh and opens it at the pointer.
    void showContextMenu();
    // The tray menu, built from the current state: "Mixer öffnen", the update while there is
    // one, "Audio-Treiber installieren…", "Beim Anmelden starten", "Beenden". The caller owns it.
    QMenu* buildContextMenu();
    void showMainWindow();
    ContentView* findMainWindow() const;
    void openUpdateAction();
    // "Audio-Treiber installieren…": the loopback device dialog, one at a time.
    void openAudioDriverAction();
    // "Beim Anmelden starten": writes or removes the login entry.
    void setStartsAtLogin(bool enabled);
    void quitApp();
    // Reads the remembered preset file and applies it kAutoLoadDelay seconds later.
    void autoLoadLastPreset();
    void setupVisibilityTracking();
    // Visible: some window of the program is shown and not minimised, or the popover is open.
    void updateVisibility();
    void setupSleepWakeTracking();
    void showEula();

    QSystemTrayIcon* statusItem() const { return statusItem_; }
    MiniMixerPopover* popover() const { return popover_; }
    EulaView* eulaWindow() const { return eulaWindow_; }
    QMenu* contextMenu() const { return contextMenu_; }
    DriverSetupDialog* driverDialog() const { return driverDialog_; }
    HideOnCloseDelegate& hideOnClose() { return hideOnClose_; }
    bool isTracking() const { return isTracking_; }
    // Whether a hidden main window can be brought back from the tray icon.
    bool canHideMainWindow() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void finishLaunching();
    void markVisible();
    QRect statusItemRect() const;

    SettingsStore& settings_;
    MainQueue& queue_;
    Options options_;
    std::shared_ptr<MultiOutputEngine> engine_;
    std::unique_ptr<UpdateChecker> updateChecker_;
    QPointer<QSystemTrayIcon> statusItem_;
    QPointer<MiniMixerPopover> popover_;
    QPointer<EulaView> eulaWindow_;
    QPointer<QMenu> contextMenu_;
    QPointer<DriverSetupDialog> driverDialog_;
    HideOnCloseDelegate hideOnClose_;
    SleepWatcher sleepWatcher_;
    bool hasLaunched_ = false;
    bool isTracking_ = false;
    bool isSleepTracking_ = false;
    TaskScope scope_;
};

}  // namespace qv
