#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "Foundation/Observable.h"
#include "Views/Components/ValueControl.h"

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace qv {

class MultiOutputEngine;
class OutputBus;
class PillButton;

// A level bar of the mini mixer: a dim track with a rounded fill of the level gradient (green,
// yellow, orange, red) from the left over (level + 60) / 66 of its width, never less than
// nothing; a level above +6 dB would fill more than the bar, and what lies beyond it is cut off
// by the bar's outline. Main thread.
class MiniLevelBar : public QWidget {
    Q_OBJECT

  public:
    // `height` points high; `width` points wide, or as wide as it is given when 0.
    MiniLevelBar(double width, double height, QWidget* parent = nullptr);

    float level() const { return level_; }
    void setLevel(float dB);
    // The filled share of the width: max(0, (level + 60) / 66), not capped at 1.
    double fillFraction() const;
    static double fillFraction(float dB);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double width_;
    double height_;
    float level_ = -60.0f;
};

// A thin horizontal slider, 80 × 14: a 4-high track, a fill in `trackColor` up to the value and a
// round 10-point thumb with a soft shadow at the fill's end. A press jumps to the pressed spot
// and a drag follows the pointer: value = lower + (x / width, kept within 0 … 1) × (upper −
// lower). The keyboard moves it in steps of 1 (arrows) and 6 (Page Up/Down); Home sets 0 dB.
// Main thread.
class MiniSlider : public ValueControl {
    Q_OBJECT

  public:
    MiniSlider(Binding<float> value, float lower, float upper, QColor trackColor,
               QWidget* parent = nullptr);

    QColor trackColor() const { return trackColor_; }
    // The value a pointer at `x` (widget coordinates) picks.
    float valueAt(double x) const;
    // The share of the track the fill covers.
    double fillFraction() const;

    float resetValue() const override { return 0.0f; }
    QString accessibleValueText() const override;

    static constexpr double kWidth = 80;
    static constexpr double kHeight = 14;
    static constexpr double kTrackHeight = 4;
    static constexpr double kThumbSize = 10;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    QColor trackColor_;
};

// One output bus in the mini mixer: its name with the device under it ("—" without one), its
// level bar (60 × 6), its fader as a MiniSlider from −60 to +6 dB, the fader level as "%+.0f"
// and a 16 × 16 "M" mute button. Moving the slider sets the bus's fader level and has the
// engine apply it; the button toggles the bus's mute the same way. Main thread; the engine
// outlives it.
class MiniBusRow : public QWidget {
    Q_OBJECT

  public:
    MiniBusRow(std::shared_ptr<OutputBus> bus, MultiOutputEngine& engine,
               QWidget* parent = nullptr);
    ~MiniBusRow() override;

    const std::shared_ptr<OutputBus>& bus() const { return bus_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* deviceLabel() const { return device_; }
    MiniLevelBar* levelBar() const { return levelBar_; }
    MiniSlider* slider() const { return slider_; }
    QLabel* levelText() const { return levelText_; }
    QAbstractButton* muteButton() const { return mute_; }

    static constexpr float kFaderMinimum = -60.0f;
    static constexpr float kFaderMaximum = 6.0f;

  private:
    void refreshName();
    void refreshDevice();
    void refreshLevelText();

    std::shared_ptr<OutputBus> bus_;
    MultiOutputEngine& engine_;
    QLabel* name_ = nullptr;
    QLabel* device_ = nullptr;
    MiniLevelBar* levelBar_ = nullptr;
    MiniSlider* slider_ = nullptr;
    QLabel* levelText_ = nullptr;
    QAbstractButton* mute_ = nullptr;
    std::vector<Subscription> subscriptions_;
};

// The mini mixer that the tray icon opens: 300 points wide on the window's background, with
// 14 points of padding and 10 between its rows: the title with the engine's status dot (yellow
// while idle-suspended, else green while running, else red), the master level, one row per
// output bus, the power-mode button (a click moves to the next mode; "IDLE" beside it while the
// engine is idle-suspended), and "Mixer öffnen" and "Beenden". It shows the engine's state and
// calls its operations; it holds nothing else. Main thread; the engine outlives it.
class MiniMixerView : public QWidget {
    Q_OBJECT

  public:
    MiniMixerView(MultiOutputEngine& engine, std::function<void()> onShowMixer,
                  std::function<void()> onQuit, QWidget* parent = nullptr);
    ~MiniMixerView() override;

    static constexpr int kWidth = 300;

    MultiOutputEngine& engine() const { return engine_; }
    QColor statusColor() const;
    MiniLevelBar* masterBar() const { return masterBar_; }
    QLabel* masterText() const { return masterText_; }
    std::vector<MiniBusRow*> busRows() const;
    PillButton* powerButton() const { return powerButton_; }
    QLabel* idleLabel() const { return idle_; }
    PillButton* showMixerButton() const { return showMixer_; }
    PillButton* quitButton() const { return quit_; }

    // The power button's next mode: alwaysOn, eco, ecoSleep, then alwaysOn again.
    void cyclePowerMode();

  private:
    void syncBusses();
    void refreshStatus();
    void refreshMaster();
    void refreshPowerButton();

    MultiOutputEngine& engine_;
    std::function<void()> onShowMixer_;
    std::function<void()> onQuit_;
    QWidget* statusDot_ = nullptr;
    MiniLevelBar* masterBar_ = nullptr;
    QLabel* masterText_ = nullptr;
    QVBoxLayout* busColumn_ = nullptr;
    std::vector<MiniBusRow*> busRows_;
    PillButton* powerButton_ = nullptr;
    QLabel* idle_ = nullptr;
    PillButton* showMixer_ = nullptr;
    PillButton* quit_ = nullptr;
    std::vector<Subscription> subscriptions_;
};

}  // namespace qv
