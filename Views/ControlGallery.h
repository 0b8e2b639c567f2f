#pragma once

#include <QString>
#include <QWidget>

#include <memory>

namespace qv {

class MixerState;
class MultiOutputEngine;

// Every control of the mixer window in its main states, side by side with captions: knobs at
// their ends and centre, pan left, centre and right, faders enabled and disabled with lit
// meters, the meter's lighting cases, mute and solo, bus buttons, the equaliser layouts and
// the layout list, and every icon. For looking at the controls; `engine` takes the equaliser
// refreshes of the editors shown.
class ControlGallery : public QWidget {
    Q_OBJECT

  public:
    explicit ControlGallery(MultiOutputEngine& engine, QWidget* parent = nullptr);
    ~ControlGallery() override;

  private:
    std::unique_ptr<MixerState> fourBusses_;
    std::unique_ptr<MixerState> noBusses_;
};

// Renders the gallery at `dpr` device pixels per point into a PNG at `path`, replacing the
// file only once the whole image is written. False, with the reason in `error`, when it cannot
// be written. Needs a QApplication.
bool renderControlGallery(MultiOutputEngine& engine, const QString& path, QString* error,
                          double dpr = 2.0);

}  // namespace qv
