#pragma once

#include <QPointer>
#include <QWidget>

#include <string>

#include "Models/FilePanels.h"

namespace qv {

// The file panels as the desktop's own file dialogs (QFileDialog, native where the platform
// offers them), shown without blocking over `parent`: titled as the request says, opening in
// its folder, offering JSON files only ("*.json"; a typed name gets ".json"). Main thread.
class QtFilePanels final : public FilePanels {
  public:
    explicit QtFilePanels(QWidget* parent = nullptr);
    void setParent(QWidget* parent) { parent_ = parent; }

    void showSavePanel(const SavePanelRequest& request,
                       std::function<void(std::optional<std::string>)> done) override;
    void showOpenPanel(const OpenPanelRequest& request,
                       std::function<void(std::optional<std::string>)> done) override;

    // The folder "Quorvanta Presets" in the user's documents folder (the home folder when the
    // desktop names no documents folder).
    static std::string presetsFolder();

  private:
    QPointer<QWidget> parent_;
};

}  // namespace qv
