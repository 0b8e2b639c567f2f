#pragma once

#include <functional>

#include <QDialog>

#include "Audio/Platform/Pulse/PulseLoopbackDevice.h"

class QLabel;
class QPushButton;

namespace qv {

// "Audio-Treiber installieren…": on Linux the loopback device the ECO mode listens on is a
// null sink of the sound server. The dialog explains it, offers to create it now on the running
// server, and shows the lines that make it permanent for PulseAudio and PipeWire. Main thread.
class DriverSetupDialog final : public QDialog {
  public:
    // Asks for the device; the outcome arrives later on the main thread.
    using Create = std::function<void(std::function<void(LoopbackOutcome)> done)>;

    // `isPresent` tells whether the mixer sees the device now.
    DriverSetupDialog(Create create, std::function<bool()> isPresent, QWidget* parent = nullptr);
    ~DriverSetupDialog() override;

    // The words for an outcome, as the dialog shows them.
    static QString outcomeText(const LoopbackOutcome& outcome);

  private:
    void createNow();

    Create create_;
    std::function<bool()> isPresent_;
    QLabel* status_ = nullptr;
    QPushButton* createButton_ = nullptr;
    // Tells an outcome that arrives after the dialog went away to do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
