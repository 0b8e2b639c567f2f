#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

#include "Foundation/Observable.h"
#include "Views/SourcePickerView.h"

class QLabel;

namespace qv {

class BusButtons;
class EnableToggle;
class EQSection;
class InputChannel;
class MixerState;
class MultiOutputEngine;
class MuteSoloButtons;
class PanKnob;
class PillButton;
class RotaryKnob;
class SourcePickerView;
class VerticalFader;

// What a channel's source button says: "No Source", the input device's name ("Audio In" when
// the device is not listed), "System", or the application's name ("App" when it is not
// capturable now).
QString sourceName(const InputChannel& channel, const MixerState& mixer);
// The source button's symbol: "questionmark.circle", the device's transport symbol
// ("mic.fill" when unlisted), "speaker.wave.3.fill" or "app.fill".
QString sourceIcon(const InputChannel& channel, const MixerState& mixer);

// One input channel's strip, 100 wide: the source button (red with the error below it while
// the source has a problem) that opens the source picker, GAIN (switch and knob, −20 … +40 dB),
// the equaliser, PAN (switch and knob), the bus buttons, mute and solo, and at the bottom FADER
// (switch and fader with the channel's meter; the fader is inert while switched off) and the
// remove button. Controls write the channel's fields; solo changes update the engine's solo
// state. Main thread.
class InputChannelStrip : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 100;

    InputChannelStrip(MultiOutputEngine& engine, std::shared_ptr<InputChannel> channel,
                      QWidget* parent = nullptr);
    ~InputChannelStrip() override;

    const std::shared_ptr<InputChannel>& channel() const { return channel_; }

    // Opens the source picker as a sheet; whether it is shown now.
    void openSourcePicker();
    bool showSourcePicker() const;
    SourcePickerView* sourcePicker() const { return picker_; }

    PillButton* sourceButton() const { return sourceButton_; }
    QLabel* sourceErrorLabel() const { return errorLabel_; }
    EnableToggle* gainToggle() const { return gainToggle_; }
    RotaryKnob* gainKnob() const { return gainKnob_; }
    EQSection* eqSection() const { return eq_; }
    EnableToggle* panToggle() const { return panToggle_; }
    PanKnob* panKnob() const { return panKnob_; }
    BusButtons* busButtons() const { return busButtons_; }
    MuteSoloButtons* muteSolo() const { return muteSolo_; }
    EnableToggle* faderToggle() const { return faderToggle_; }
    VerticalFader* fader() const { return fader_; }
    PillButton* removeButton() const { return removeButton_; }

  signals:
    // The remove button was pressed (the channel has been removed from the engine).
    void removed();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void refreshSource();
    void scheduleSourceRefresh();
    void showGain(bool enabled);

    MultiOutputEngine& engine_;
    std::shared_ptr<InputChannel> channel_;
    PillButton* sourceButton_;
    QLabel* errorLabel_;
    EnableToggle* gainToggle_;
    RotaryKnob* gainKnob_;
    EQSection* eq_;
    EnableToggle* panToggle_;
    PanKnob* panKnob_;
    BusButtons* busButtons_;
    MuteSoloButtons* muteSolo_;
    EnableToggle* faderToggle_;
    VerticalFader* fader_;
    PillButton* removeButton_;
    QPointer<SourcePickerView> picker_;
    bool sourceRefreshPending_ = false;
    std::vector<Subscription> subscriptions_;
};

}  // namespace qv
