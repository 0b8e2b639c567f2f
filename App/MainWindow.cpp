/*
 * Builds the main window from its file panels, a preset manager and the ContentView, and shows it
 * at its preferred size. It can also draw a view into a PNG file. The members are built in
 * declaration order, so panels_ exists before presets_ receives it.
 */
#include "App/MainWindow.h"

#include <QCoreApplication>
#include <QLayout>
#include <QPixmap>
#include <QSaveFile>

#include "Views/ContentView.h"

namespace qv {

MainWindow::MainWindow(MultiOutputEngine& engine, SettingsStore& settings, UpdateChecker& updater)
    : presets_(settings, panels_, QtFilePanels::presetsFolder()),
      view_(std::make_unique<ContentView>(engine, presets_, updater)) {
    // The panels are parented to the view, which exists only once view_ has been built above.
    panels_.setParent(view_.get());
}

MainWindow::~MainWindow() = default;

void MainWindow::show() {
    view_->resize(view_->sizeHint());
    view_->show();
}

std::unique_ptr<MainWindow> openMainWindow(MultiOutputEngine& engine, SettingsStore& settings,
                                           UpdateChecker& updater) {
    auto window = std::make_unique<MainWindow>(engine, settings, updater);
    window->show();
    return window;
}

bool renderMainWindow(ContentView& view, const QString& path, QString* error) {
    view.resize(view.contentSize());
    // Lay the window out at that size before drawing it.
    QCoreApplication::sendPostedEvents();
    view.layout()->activate();
    const QPixmap image = view.grab();
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces path only on commit, so a failed write
    // leaves any old file untouched.
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace qv
