/*
 * Owns the delegate and the main window, and wires the window's Save shortcuts to notifications.
 * launch opens the window first and then starts the delegate. The window keeps references to the
 * delegate's engine, settings and update checker, so it is always released before the delegate.
 */
#include "App/QuorvantaApp.h"

#include <QAction>
#include <QKeySequence>

#include "Foundation/NotificationCenter.h"
#include "Updates/UpdateChecker.h"
#include "Views/ContentView.h"

namespace qv {
namespace {

// Makes an action owned by window that fires only while that window is active and posts
// notification when triggered. Only the pointer is captured, so the string must outlive the
// action.
QAction* command(const QString& title, const QKeySequence& keys, const char* notification,
                 QWidget* window) {
    auto* action = new QAction(title, window);
    action->setShortcut(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(action, &QAction::triggered,
                     [notification] { NotificationCenter::defaultCenter().post(notification); });
    window->addAction(action);
    return action;
}

}  // namespace

QuorvantaApp::QuorvantaApp(const EngineEnvironment& environment,
                           std::unique_ptr<UpdateChecker> updater, AppDelegate::Options options,
                           MultiOutputEngine::Completion startedUp)
    : appDelegate_(std::make_unique<AppDelegate>(environment, std::move(updater),
                                                 std::move(options), std::move(startedUp))) {}

QuorvantaApp::~QuorvantaApp() {
    window_.reset();
    appDelegate_.reset();
}

void QuorvantaApp::openWindowScene() {
    // A second call keeps the existing window instead of adding a second set of commands.
    if (window_) {
        return;
    }
    window_ = std::make_unique<MainWindow>(appDelegate_->engine(), appDelegate_->settings(),
                                           appDelegate_->updateChecker());
    ContentView& view = window_->view();
    // The actions are children of the view and are destroyed with it.
    save_ = command(QStringLiteral("Save"), QKeySequence(Qt::CTRL | Qt::Key_S),
                    Notifications::presetSave, &view);
    saveAs_ = command(QStringLiteral("Save As..."), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S),
                      Notifications::presetSaveAs, &view);
    appDelegate_->hideOnClose().watch(&view);
    window_->show();
}

void QuorvantaApp::closeWindowScene() {
    window_.reset();
    // The actions went away with the view; clearing the pointers keeps saveCommand from handing
    // out a dead one.
    save_ = nullptr;
    saveAs_ = nullptr;
}

void QuorvantaApp::launch() {
    openWindowScene();
    appDelegate_->applicationDidFinishLaunching();
}

}  // namespace qv
