#pragma once

#include <memory>

#include "App/AppDelegate.h"
#include "App/MainWindow.h"

class QAction;

namespace qv {

// The desktop program as a whole: its delegate (which holds the engine and the update checker),
// the main window scene with the "Save" (Ctrl+S) and "Save As..." (Ctrl+Shift+S) commands,
// which reach the window as the presetSave and presetSaveAs notifications, and the launch.
// The window goes before the delegate and its engine. Main thread; needs a QApplication.
class QuorvantaApp {
  public:
    QuorvantaApp(const EngineEnvironment& environment, std::unique_ptr<UpdateChecker> updater,
                 AppDelegate::Options options, MultiOutputEngine::Completion startedUp = {});
    ~QuorvantaApp();
    QuorvantaApp(const QuorvantaApp&) = delete;
    QuorvantaApp& operator=(const QuorvantaApp&) = delete;

    AppDelegate& appDelegate() const { return *appDelegate_; }
    // The main window, once the scene is open.
    MainWindow* mainWindow() const { return window_.get(); }

    // Opens the main window, whose closing only hides it, with the Save commands.
    void openWindowScene();
    // Closes the main window for good (at the end of the program).
    void closeWindowScene();
    // The scene, then the delegate's launch (the agreement first when it is not yet accepted).
    void launch();

    QAction* saveCommand() const { return save_; }
    QAction* saveAsCommand() const { return saveAs_; }

  private:
    std::unique_ptr<AppDelegate> appDelegate_;
    std::unique_ptr<MainWindow> window_;
    QAction* save_ = nullptr;
    QAction* saveAs_ = nullptr;
};

}  // namespace qv
