#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Foundation/Observable.h"

class QLabel;
class QLineEdit;
class QSlider;

namespace qv {

class EQSection;
class MultiOutputEngine;
class OutputBus;
class PillButton;
class VerticalFader;

// A typed delay, ms: the whole text must be a finite decimal number (no unit, no spaces, no
// "nan" or "inf", nothing too large for a float); it is then clamped to 0 … 1000. Nothing for
// any other text.
std::optional<float> parseDelayText(const QString& text);

// One row of the device list: the symbol in a 20-wide column, the name (over the device's
// detail) and a check mark on the bus's device.
class OutputDeviceRow : public QAbstractButton {
    Q_OBJECT

  public:
    OutputDeviceRow(QString icon, QString name, QString detail, bool isSelected,
                    QWidget* parent = nullptr);
    const QString& name() const { return name_; }
    bool isSelected() const { return isSelected_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString icon_;
    QString name_;
    QString detail_;
    bool isSelected_;
};

// The bus's device list (250 × 300), a popup under the device button: "OUTPUT DEVICE", then
// "No Device" and one row per output device. Choosing a row binds or unbinds the bus and
// closes the list; a click elsewhere closes it. Follows the device list while open.
class OutputDevicePopover : public QWidget {
    Q_OBJECT

  public:
    OutputDevicePopover(MultiOutputEngine& engine, std::shared_ptr<OutputBus> bus,
                        QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::Popup);
    std::vector<OutputDeviceRow*> rows() const;
    OutputDeviceRow* row(const QString& name) const;

  private:
    void rebuild();

    MultiOutputEngine& engine_;
    std::shared_ptr<OutputBus> bus_;
    QWidget* list_;
    QPointer<QWidget> content_;
    Subscription devicesSubscription_;
};

// One output bus's strip, 100 wide, outlined in the bus colour: "BUS n" on the bus colour, the
// device button (red "No Device" without one) with its device list, the equaliser, DELAY (the
// value, which a click turns into a field to type into, and a 0 … 1000 ms slider in steps of
// 10), MUTE, and at the bottom the fader with the bus meter. Whenever the bus's fader level or
// delay changes, from here or elsewhere, the strip pushes it to the bus's graph. Main thread.
class OutputBusStrip : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 100;

    OutputBusStrip(MultiOutputEngine& engine, std::shared_ptr<OutputBus> bus,
                   QWidget* parent = nullptr);
    ~OutputBusStrip() override;

    const std::shared_ptr<OutputBus>& bus() const { return bus_; }

    // The device list: open it, and whether it is shown.
    void openDevicePicker();
    bool showDevicePicker() const;
    OutputDevicePopover* devicePicker() const { return popover_; }

    // Delay editing: a click on the value starts it with the value as text; Return submits.
    bool isEditingDelay() const { return isEditingDelay_; }
    void beginDelayEditing();
    void submitDelay();
    void endDelayEditing();
    QString delayText() const;

    PillButton* header() const { return header_; }
    PillButton* deviceButton() const { return deviceButton_; }
    EQSection* eqSection() const { return eq_; }
    PillButton* delayValue() const { return delayValue_; }
    QLineEdit* delayField() const { return delayField_; }
    QSlider* delaySlider() const { return delaySlider_; }
    PillButton* muteButton() const { return muteButton_; }
    VerticalFader* fader() const { return fader_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refreshDevice();
    void refreshDelay();
    void refreshMute();

    MultiOutputEngine& engine_;
    std::shared_ptr<OutputBus> bus_;
    PillButton* header_;
    PillButton* deviceButton_;
    EQSection* eq_;
    PillButton* delayValue_;
    QLineEdit* delayField_;
    QSlider* delaySlider_;
    PillButton* muteButton_;
    VerticalFader* fader_;
    QPointer<OutputDevicePopover> popover_;
    bool isEditingDelay_ = false;
    std::vector<Subscription> subscriptions_;
};

}  // namespace qv
