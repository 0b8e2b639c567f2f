#pragma once

#include "Views/Components/FaderKnob.h"
#include "Views/Components/VUMeter.h"
#include "Views/Components/ValueControl.h"

namespace qv {

// A level fader beside its meter: a VUMeter (20 segments, −60 … +6 dB) and, 4 points to its
// right, the fader column (32 × height) with its slot, unity mark and FaderKnob. The level is
// linear in dB. Pressing anywhere in the column moves the knob to the pointer and dragging
// follows it; a double-click or Home sets 0 dB. While disabled (QWidget::setEnabled) it takes
// no gesture and its knob is dimmed, but the meter keeps running. Main thread.
class VerticalFader : public ValueControl {
    Q_OBJECT

  public:
    explicit VerticalFader(double height = 180, float minDB = -60.0f, float maxDB = 6.0f,
                           float unityDB = 0.0f, double knobHeight = 36, QWidget* parent = nullptr);

    float level() const { return value(); }
    void setLevel(float dB) { setValue(dB); }
    // The meter's level and peak, dB.
    void setMeterBindings(Binding<float> meterLevel, Binding<float> peakLevel);
    void setMeterLevel(float dB) { meter_->setLevel(dB); }
    void setPeakLevel(float dB) { meter_->setPeak(dB); }
    VUMeter* meter() const { return meter_; }
    FaderKnob* knob() const { return knob_; }

    double faderHeight() const { return height_; }
    float minDB() const { return minimum(); }
    float maxDB() const { return maximum(); }
    float unityDB() const { return unityDB_; }
    double knobHeight() const { return knobHeight_; }

    float resetValue() const override { return 0.0f; }
    QString accessibleValueText() const override;

    // The column's left edge in the widget, and its width.
    static constexpr double kColumnX = VUMeter::kWidth + 4;
    static constexpr double kColumnWidth = 32;
    // Top edges, in the column: the knob's for `dB` and the unity mark's.
    double knobTop(float dB) const;
    double unityMarkTop() const;
    // The level a pointer at `y` (column coordinates) sets.
    float levelAt(double y) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void boundValueChanged(float value) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    void placeKnob();

    double height_;
    float unityDB_;
    double knobHeight_;
    VUMeter* meter_;
    FaderKnob* knob_;
    bool isDragging_ = false;
};

}  // namespace qv
