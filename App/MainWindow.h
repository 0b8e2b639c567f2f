#pragma once

#include <QString>

#include <memory>

#include "Models/PresetManager.h"
#include "Views/QtFilePanels.h"

namespace qv {

class ContentView;
class MultiOutputEngine;
class SettingsStore;
class UpdateChecker;

// The main mixer window with what it is built from: the desktop's file panels, the window's
// own preset manager (presets in "Quorvanta Presets" in the documents folder) and the
// ContentView. The engine, the settings and the update checker outlive it. Main thread; needs
// a QApplication.
class MainWindow {
  public:
    MainWindow(MultiOutputEngine& engine, SettingsStore& settings, UpdateChecker& updater);
    ~MainWindow();

    ContentView& view() const { return *view_; }
    PresetManager& presetManager() { return presets_; }
    // Shows the window at the size its content asks for.
    void show();

  private:
    QtFilePanels panels_;
    PresetManager presets_;
    std::unique_ptr<ContentView> view_;
};

// Creates the main window and shows it.
std::unique_ptr<MainWindow> openMainWindow(MultiOutputEngine& engine, SettingsStore& settings,
                                           UpdateChecker& updater);

// Draws the window at the size of its content into a PNG at `path` (replaced only once the
// whole image is written). False, with the reason in `error`, when it cannot be written.
bool renderMainWindow(ContentView& view, const QString& path, QString* error);

}  // namespace qv
