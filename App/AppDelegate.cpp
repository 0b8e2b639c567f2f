/*
 * Runs the tray-resident desktop shell around the mixer engine. HideOnCloseDelegate filters the
 * whole application's events and turns the close of each window marked by watch() into a hide, or
 * a minimise while no tray can bring it back, unless a quit or the session's end is under way.
 * AppDelegate creates the engine and waits for the agreement before finishLaunching. That step
 * adds the tray icon, schedules the remembered preset, installs visibility tracking and starts
 * sleep tracking. From then on, events from windows, popover state and application state all pass
 * through updateVisibility into the engine's UI-visible flag. Popovers and tray menus are rebuilt
 * on each opening and held through QPointer members, so one deleted elsewhere reads as null.
 */
#include "App/AppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindowStateChangeEvent>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "App/Autostart.h"
#include "App/MiniMixerPopover.h"
#include "Audio/Platform/Pulse/PulseLoopbackDevice.h"
#include "Foundation/Log.h"
#include "Models/PresetFormat.h"
#include "Updates/UpdateChecker.h"
#include "Views/ContentView.h"
#include "Views/EulaView.h"
#include "Views/Icon.h"
#include "Views/Theme.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Settings key whose string value autoLoadLastPreset reads as the path of the preset file to load.
constexpr const char* kLastPresetPathKey = "lastPresetPath";

// A window that counts for the mixer being on screen: neither a popup (menus, the popover,
// tooltips) nor the tray icon's own little window.
bool isMixerWindow(const QWidget* widget) {
    // Null and non-window (child) widgets never count as mixer windows.
    if (!widget || !widget->isWindow()) {
        return false;
    }
    switch (widget->windowType()) {
        case Qt::Popup:
        case Qt::ToolTip:
        case Qt::Desktop:
        case Qt::SplashScreen:
            return false;
        default:
            break;
    }
    // The tray icon's own window is recognised only by the substring "SystemTrayIcon" in its class
    // name or its object name.
    return !QByteArray(widget->metaObject()->className()).contains("SystemTrayIcon") &&
           !widget->objectName().contains(QStringLiteral("SystemTrayIcon"));
}

// The tray symbol, drawn crisp at the sizes trays ask for.
QIcon trayIcon() {
    QIcon icon;
    const Icon symbol("slider.horizontal.3");
    // One pixmap per listed size, so the tray receives an exact-size image for each of these sizes
    // rather than one scaled bitmap.
    for (int size : {16, 22, 24, 32, 48, 64}) {
        icon.addPixmap(symbol.pixmap(size, Theme::cyan()));
    }
    return icon;
}

}  // namespace

// HideOnCloseDelegate

HideOnCloseDelegate::HideOnCloseDelegate(std::function<bool()> canHide, QObject* parent)
    : QObject(parent), canHide_(std::move(canHide)) {
    // A quit of the whole program (SIGTERM, the session's end, "Beenden") closes every
    // window first; those closes must go through.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // Installed on the application object, so this filter sees the Quit event and the Close
        // event of every widget.
        app->installEventFilter(this);
    }
}

void HideOnCloseDelegate::watch(QWidget* window) {
    if (window) {
        // The mark is a dynamic property on the window itself, so watches() needs no list here;
        // marking the same window again changes nothing.
        window->setProperty("quorvantaHidesOnClose", true);
    }
}

bool HideOnCloseDelegate::watches(const QWidget* window) const {
    return window && window->property("quorvantaHidesOnClose").toBool();
}

bool HideOnCloseDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
        isQuitting_ = true;
        // A quit that something else refused leaves the windows hiding again.
        QTimer::singleShot(0, this, [this] { isQuitting_ = false; });
        // Returning false lets the Quit event continue to its normal handling.
        return false;
    }
    // Only Close events for marked widgets are intercepted, and only while neither the session's
    // end nor a quit is in progress.
    if (event->type() != QEvent::Close || sessionEnding_ || isQuitting_ ||
        !watched->isWidgetType() || !watches(static_cast<QWidget*>(watched))) {
        return false;
    }
    auto* window = static_cast<QWidget*>(watched);
    // Ignoring the event keeps the window alive, and returning true stops other handlers from
    // acting on the close.
    event->ignore();
    if (canHide_ && canHide_()) {
        window->hide();
    } else {
        // Without a tray icon a hidden window could not be found again.
        window->showMinimized();
    }
    return true;
}

// AppDelegate

AppDelegate::AppDelegate(const EngineEnvironment& environment,
                         std::unique_ptr<UpdateChecker> updater, Options options,
                         MultiOutputEngine::Completion startedUp)
    : settings_(environment.settings),
      queue_(environment.mainQueue),
      options_(std::move(options)),
      engine_(MultiOutputEngine::create(environment, std::move(startedUp))),
      updateChecker_(std::move(updater)),
      hideOnClose_([this] { return canHideMainWindow(); }),
      sleepWatcher_([this] { engine_->prepareForSleep(); }, [this] { engine_->resumeFromSleep(); }),
      scope_(environment.mainQueue) {
    // Empty options get defaults here, so later code calls these function members without checking
    // them.
    if (!options_.terminate) {
        options_.terminate = [] { QCoreApplication::quit(); };
    }
    if (!options_.isTrayAvailable) {
        options_.isTrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    }
    if (!options_.createLoopback) {
        // The lambda holds the address of the queue_ reference's target, not a copy of the queue.
        MainQueue* queue = &queue_;
        options_.createLoopback = [queue](std::function<void(LoopbackOutcome)> done) {
            PulseLoopbackDevice::create(*queue, std::move(done));
        };
    }
    // The desktop session's end closes windows for good.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Once the session manager asks for data to be saved, closes go through; nothing here sets
        // the flag back to false.
        connect(app, &QGuiApplication::commitDataRequest, this,
                [this] { hideOnClose_.setSessionEnding(true); });
        // On the way out the popover is dropped and the tray icon hidden as well.
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            hideOnClose_.setSessionEnding(true);
            destroyPopover();
            if (statusItem_) {
                statusItem_->hide();
            }
        });
    }
}

// Undoes setupVisibilityTracking's filter and clears the main window's tracker, whose lambda
// captures this delegate.
AppDelegate::~AppDelegate() {
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
    if (ContentView* window = findMainWindow()) {
        window->setVisibilityTracker({});
    }
    // Objects already deleted elsewhere (by WA_DeleteOnClose or deleteLater) have nulled their
    // QPointer, so these deletes do nothing for them.
    delete popover_;
    delete contextMenu_;
    delete driverDialog_;
    delete eulaWindow_;
    delete statusItem_;
}

void AppDelegate::applicationDidFinishLaunching() {
    if (EulaView::isAccepted(settings_)) {
        finishLaunching();
    } else {
        showEula();
    }
}

void AppDelegate::finishLaunching() {
    // Reached both from launch and from the agreement's accept callback; the flag makes the four
    // steps run once.
    if (hasLaunched_) {
        return;
    }
    hasLaunched_ = true;
    setupStatusBar();
    if (options_.loadsLastPreset) {
        autoLoadLastPreset();
    }
    setupVisibilityTracking();
    setupSleepWakeTracking();
}

bool AppDelegate::applicationShouldHandleReopen() {
    showMainWindow();
    if (eulaWindow_ && eulaWindow_->isVisible()) {
        eulaWindow_->raise();
        eulaWindow_->activateWindow();
    }
    // Always reports the reopen as handled.
    return true;
}

void AppDelegate::showEula() {
    if (!eulaWindow_) {
        // The callbacks check this guarded pointer, so a click after the delegate is gone does
        // nothing.
        QPointer<AppDelegate> self(this);
        eulaWindow_ = new EulaView(
            settings_,
            [self] {
                if (!self) {
                    return;
                }
                // The window goes once its button's click is over.
                if (EulaView* window = self->eulaWindow_) {
                    window->hide();
                    // deleteLater, not delete, because this runs inside the window's own button
                    // click.
                    window->deleteLater();
                }
                self->eulaWindow_ = nullptr;
                self->finishLaunching();
            },
            [self] {
                if (self) {
                    self->options_.terminate();
                }
            });
    }
    // Repeated calls reuse the existing agreement window.
    eulaWindow_->showCentred();
}

void AppDelegate::setupStatusBar() {
    if (statusItem_) {
        return;
    }
    // The tray's presence is checked only here, for the log line; canHideMainWindow asks again
    // each time.
    if (!options_.isTrayAvailable()) {
        Log::line(
            "⚠️ No system tray found - the mixer window stays open, and closing it "
            "minimises it");
    }
    // The icon is made all the same: a tray that comes up later takes it in.
    statusItem_ = new QSystemTrayIcon(trayIcon(), this);
    statusItem_->setToolTip(QStringLiteral("Quorvanta"));
    connect(statusItem_, &QSystemTrayIcon::activated, this, &AppDelegate::statusBarClicked);
    statusItem_->show();
}

bool AppDelegate::canHideMainWindow() const {
    // All three must hold, or HideOnCloseDelegate minimises instead of hiding, because a hidden
    // window would have no way back.
    return statusItem_ && statusItem_->isVisible() && options_.isTrayAvailable();
}

QRect AppDelegate::statusItemRect() const {
    const QRect icon = statusItem_ ? statusItem_->geometry() : QRect();
    // A tray that reports no position yields QRect(), which is invalid, so the anchor becomes a
    // 1×1 rect at the pointer.
    if (icon.isValid() && !icon.isEmpty()) {
        return icon;
    }
    // Trays that do not tell where the icon is: the pointer is on it.
    return QRect(QCursor::pos(), QSize(1, 1));
}

void AppDelegate::statusBarClicked(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Context:
            showContextMenu();
            break;
        case QSystemTrayIcon::Trigger:
        case QSystemTrayIcon::MiddleClick:
            togglePopover();
            break;
        case QSystemTrayIcon::DoubleClick:
            // The double click's first click has toggled the popover already.
        case QSystemTrayIcon::Unknown:
            break;
    }
}

void AppDelegate::togglePopover() {
    // An open popover is closed and visibility recomputed; popover_ is null by then, so only
    // windows count.
    if (popover_ && popover_->isVisible()) {
        destroyPopover();
        updateVisibility();
        return;
    }
    // A hidden leftover is discarded, so each opening gets a new popover.
    destroyPopover();
    popover_ = createPopover();
    popover_->showNextTo(statusItemRect());
    // Marked visible directly, since the new popover is being shown now.
    markVisible();
}

MiniMixerPopover* AppDelegate::createPopover() {
    QPointer<AppDelegate> self(this);
    auto* popover = new MiniMixerPopover(
        *engine_,
        [self] {
            if (!self) {
                return;
            }
            self->destroyPopover();
            self->showMainWindow();
        },
        [self] {
            if (self) {
                self->quitApp();
            }
        });
    // Closed by a click elsewhere: nothing of the mixer may be on screen any more.
    connect(popover, &MiniMixerPopover::hidden, this, &AppDelegate::updateVisibility);
    return popover;
}

void AppDelegate::destroyPopover() {
    if (MiniMixerPopover* popover = popover_) {
        // Cleared before hiding, so reactions to the hide already see no popover.
        popover_ = nullptr;
        popover->disconnect(this);
        popover->hide();
        // Deferred deletion, since this can be called from the popover's own callbacks (open main
        // window).
        popover->deleteLater();
    }
}

QMenu* AppDelegate::buildContextMenu() {
    auto* menu = new QMenu;
    menu->setObjectName(QStringLiteral("trayMenu"));
    // Item icons are drawn in the menu's text colour and at its device pixel ratio.
    const QColor ink = menu->palette().color(QPalette::WindowText);
    menu->addAction(QStringLiteral("Mixer öffnen"), this, &AppDelegate::showMainWindow);
    menu->addSeparator();
    if (updateChecker_->updateAvailable.get()) {
        QAction* update = menu->addAction(
            QIcon(Icon("arrow.down.circle.fill").pixmap(16, ink, menu->devicePixelRatioF())),
            QStringLiteral("Update verfügbar: v") +
                QString::fromStdString(updateChecker_->latestVersion.get()),
            this, &AppDelegate::openUpdateAction);
        update->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_U));
        update->setIconText(QStringLiteral("Update"));
        menu->addSeparator();
    }
    QAction* driver = menu->addAction(
        QIcon(Icon("speaker.wave.2.circle").pixmap(16, ink, menu->devicePixelRatioF())),
        QStringLiteral("Audio-Treiber installieren…"), this, &AppDelegate::openAudioDriverAction);
    driver->setIconText(QStringLiteral("Audio Drivers"));
    QAction* login = menu->addAction(QStringLiteral("Beim Anmelden starten"));
    login->setCheckable(true);
    // The check state is set before connecting, so building the menu does not fire
    // setStartsAtLogin.
    login->setChecked(Autostart::isEnabled());
    connect(login, &QAction::toggled, this, &AppDelegate::setStartsAtLogin);
    menu->addSeparator();
    QAction* quit = menu->addAction(QStringLiteral("Beenden"), this, &AppDelegate::quitApp);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    return menu;
}

void AppDelegate::showContextMenu() {
    // A previous menu already closed was deleted by WA_DeleteOnClose and its pointer reads null
    // here.
    delete contextMenu_;
    contextMenu_ = buildContextMenu();
    contextMenu_->setAttribute(Qt::WA_DeleteOnClose);
    // At the icon, beside it as the popover is, and on the screen.
    const QRect anchor = statusItemRect();
    // Screen under the anchor, else the primary one; with no screen at all the menu opens at the
    // anchor's bottom-left.
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    QPoint place = anchor.bottomLeft();
    if (screen) {
        // popoverPosition fits the menu's size hint into the screen's available area beside the
        // anchor.
        place = popoverPosition(anchor, contextMenu_->sizeHint(), screen->availableGeometry());
    }
    contextMenu_->popup(place);
}

ContentView* AppDelegate::findMainWindow() const {
    // Under a plain QCoreApplication (headless) there are no widgets to search.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return nullptr;
    }
    // Returns the first top-level ContentView found.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* view = qobject_cast<ContentView*>(widget)) {
            return view;
        }
    }
    return nullptr;
}

void AppDelegate::showMainWindow() {
    ContentView* window = findMainWindow();
    if (!window) {
        return;
    }
    // Marked on every show, so closing the main window hides it from then on.
    hideOnClose_.watch(window);
    // show() alone would leave a minimised window minimised; showNormal restores it.
    if (window->isMinimized()) {
        window->showNormal();
    } else {
        window->show();
    }
    window->raise();
    window->activateWindow();
}

void AppDelegate::openUpdateAction() {
    updateChecker_->openDownload();
}

void AppDelegate::openAudioDriverAction() {
    if (!driverDialog_) {
        // A weak pointer, so the dialog's check neither keeps the engine alive nor touches it
        // after it is gone.
        std::weak_ptr<MultiOutputEngine> weak = engine_;
        driverDialog_ = new DriverSetupDialog(options_.createLoopback, [weak] {
            auto engine = weak.lock();
            if (!engine) {
                return false;
            }
            for (const auto& device : engine->availableInputDevices.get()) {
                // The driver counts as installed when any input device's name contains the
                // loopback description.
                if (device.name.find(PulseLoopbackDevice::kDescription) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
        // Closing deletes the dialog and nulls driverDialog_, so the next call builds a new one.
        driverDialog_->setAttribute(Qt::WA_DeleteOnClose);
    }
    driverDialog_->show();
    driverDialog_->raise();
    driverDialog_->activateWindow();
}

void AppDelegate::setStartsAtLogin(bool enabled) {
    // An empty program option means this executable's own path.
    const std::string program = options_.program.empty()
                                    ? QCoreApplication::applicationFilePath().toStdString()
                                    : options_.program;
    std::string error;
    if (!Autostart::setEnabled(enabled, program, &error)) {
        Log::line("❌ Could not change the login start: " + error);
    } else if (enabled) {
        Log::line("✅ Starts at login: " + Autostart::entryPath());
    } else {
        Log::line("✅ No longer starts at login");
    }
}

void AppDelegate::quitApp() {
    options_.terminate();
}

void AppDelegate::autoLoadLastPreset() {
    const auto path = settings_.stringValue(kLastPresetPathKey);
    if (!path) {
        return;
    }
    std::error_code ec;
    // The error_code overloads don't throw; a failed check counts as the file not being found.
    if (!fs::exists(*path, ec)) {
        Log::line("⚠️ Last preset not found: " + *path);
        return;
    }
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream text;
    // A directory, an unopenable file or a failed read all end here.
    if (!fs::is_regular_file(*path, ec) || !in || !(text << in.rdbuf())) {
        Log::line("❌ Could not read last preset: " + *path);
        return;
    }
    DecodeResult decoded = decodePreset(text.str());
    if (!decoded.preset) {
        Log::line("❌ Could not decode last preset: " + decoded.error);
        return;
    }
    MixerPreset preset = std::move(*decoded.preset);
    // The preset takes the file's stem as its name: "sets/Live.preset" gives "Live".
    preset.name = fs::path(*path).stem().string();
    // The decoded preset moves into the delayed task, which applies it kAutoLoadDelay (0.5 s)
    // later through scope_.
    scope_.postAfter(kAutoLoadDelay, [this, preset = std::move(preset)] {
        engine_->applyPreset(preset);
        Log::line("✅ Auto-loaded preset: " + preset.name);
    });
}

void AppDelegate::setupVisibilityTracking() {
    if (isTracking_) {
        return;
    }
    isTracking_ = true;
    // Installed on the application, so show, hide, activation and state changes of every window
    // reach eventFilter.
    QCoreApplication::instance()->installEventFilter(this);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this] { updateVisibility(); });
    }
    if (ContentView* window = findMainWindow()) {
        // The window's own showing and hiding now go through the whole picture.
        window->setVisibilityTracker([this] { updateVisibility(); });
    }
    // Initial computation for whatever is on screen when tracking begins.
    updateVisibility();
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        // All other event types leave at once.
        case QEvent::WindowActivate:
        case QEvent::WindowStateChange:
        case QEvent::Show:
        case QEvent::Hide:
            break;
        default:
            return false;
    }
    if (!watched->isWidgetType() || !isMixerWindow(static_cast<QWidget*>(watched))) {
        return false;
    }
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
        case QEvent::WindowActivate:
            markVisible();
            break;
        case QEvent::WindowStateChange: {
            const auto* change = static_cast<QWindowStateChangeEvent*>(event);
            // Minimising recomputes the whole picture, while a restore from minimised counts as
            // visible right away.
            if (widget->isMinimized()) {
                updateVisibility();
            } else if (change->oldState() & Qt::WindowMinimized) {
                markVisible();
            }
            break;
        }
        case QEvent::Show:
        case QEvent::Hide:
            updateVisibility();
            break;
        default:
            break;
    }
    // Never consumes an event; it only observes.
    return false;
}

void AppDelegate::markVisible() {
    engine_->setUIVisible(true);
}

void AppDelegate::updateVisibility() {
    // An open popover decides at once. Otherwise the loop stops at the first shown, unminimised
    // mixer window; a minimised main window alone gives false.
    bool visible = popover_ && popover_->isVisible();
    for (const QWidget* widget : QApplication::topLevelWidgets()) {
        if (visible) {
            break;
        }
        visible = isMixerWindow(widget) && widget->isVisible() && !widget->isMinimized();
    }
    engine_->setUIVisible(visible);
}

void AppDelegate::setupSleepWakeTracking() {
    if (isSleepTracking_) {
        return;
    }
    isSleepTracking_ = true;
    // From here on the watcher's callbacks pass sleep and wake to the engine's prepareForSleep and
    // resumeFromSleep.
    sleepWatcher_.start();
}

}  // namespace qv
