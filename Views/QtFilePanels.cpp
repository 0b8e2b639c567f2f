/*
 * Shows the desktop's file dialogs for saving and opening mixer presets, without blocking, and
 * reports the outcome through a callback. Both panels build a heap dialog that deletes itself when
 * closed, restrict it to JSON files, and hand it to finishOnce. finishOnce makes sure the caller's
 * callback runs exactly once, with either a path or nothing. A separate static helper builds the
 * default presets folder path.
 */
#include "Views/QtFilePanels.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

#include <memory>

namespace qv {
namespace {

const QString kJsonFilter = QStringLiteral("Mixer presets (*.json)");

// Runs `done` once: with the chosen file, or nothing when the dialog closed otherwise.
void finishOnce(QFileDialog* dialog, std::function<void(std::optional<std::string>)> done) {
    // The callback sits in shared storage that both handlers hold. Whichever signal fires first
    // swaps it out for an empty function, so the other signal finds nothing to call. An accepted
    // dialog emits fileSelected and then finished, and still runs `done` only once, with the path.
    auto pending =
        std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [pending](const QString& file) {
        if (auto f = std::exchange(*pending, {})) {
            // The chosen name is turned into an absolute path with "." and ".." segments removed
            // before it is handed back.
            f(QDir::cleanPath(QFileInfo(file).absoluteFilePath()).toStdString());
        }
    });
    QObject::connect(dialog, &QDialog::finished, dialog, [pending](int) {
        if (auto f = std::exchange(*pending, {})) {
            f(std::nullopt);
        }
    });
}

}  // namespace

QtFilePanels::QtFilePanels(QWidget* parent) : parent_(parent) {}

// This only forms the path and never creates the folder.
std::string QtFilePanels::presetsFolder() {
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty()) {
        documents = QDir::homePath();
    }
    return QDir(documents).filePath(QStringLiteral("Quorvanta Presets")).toStdString();
}

void QtFilePanels::showSavePanel(const SavePanelRequest& request,
                                 std::function<void(std::optional<std::string>)> done) {
    auto* dialog = new QFileDialog(parent_, QString::fromStdString(request.title),
                                   QString::fromStdString(request.directory));
    // Each panel owns nothing after `open()`. The dialog frees itself once it closes, and the
    // connections made in finishOnce use it as their context, so they go with it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(kJsonFilter);
    dialog->setDefaultSuffix(QStringLiteral("json"));
    dialog->setLabelText(QFileDialog::FileName, QString::fromStdString(request.nameFieldLabel));
    // The request's name gets ".json" added so the field starts with the full file name.
    dialog->selectFile(QString::fromStdString(request.initialName) + QStringLiteral(".json"));
    finishOnce(dialog, std::move(done));
    dialog->open();
}

void QtFilePanels::showOpenPanel(const OpenPanelRequest& request,
                                 std::function<void(std::optional<std::string>)> done) {
    // With no folder in the request, an empty string is passed, which leaves the starting folder
    // to the dialog.
    auto* dialog =
        new QFileDialog(parent_, QString::fromStdString(request.title),
                        request.directory ? QString::fromStdString(*request.directory) : QString());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(kJsonFilter);
    finishOnce(dialog, std::move(done));
    dialog->open();
}

}  // namespace qv
