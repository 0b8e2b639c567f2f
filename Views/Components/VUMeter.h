#pragma once

#include <QColor>
#include <QWidget>

#include "Foundation/Observable.h"
#include "Views/Binding.h"

namespace qv {

// A segmented level meter, 10 points wide: segment i (0 at the bottom) stands for
// d_i = minDB + (maxDB − minDB) × i / segments and is red above 0 dB, yellow above −6 dB, else
// green. Segments up to the level are lit, the one holding the peak is lit as its marker (the
// top one also for a peak above the scale), the rest show their colour dimmed; a level or peak
// at the floor (minDB) lights nothing. Repaints only itself when the level or peak changes.
class VUMeter : public QWidget {
    Q_OBJECT

  public:
    enum class Lighting { dim, lit, peak };

    explicit VUMeter(double height = 180, int segments = 20, float minDB = -60.0f,
                     float maxDB = 6.0f, QWidget* parent = nullptr);

    float level() const { return level_.get(); }
    float peak() const { return peak_.get(); }
    void setLevel(float dB) { level_.set(dB); }
    void setPeak(float dB) { peak_.set(dB); }
    void setBindings(Binding<float> level, Binding<float> peak);

    int segments() const { return segments_; }
    double meterHeight() const { return height_; }
    void setMeterHeight(double height);
    float minDB() const { return minDB_; }
    float maxDB() const { return maxDB_; }

    // Segment i's threshold, dB.
    float threshold(int i) const;
    QColor segmentColor(int i) const;
    Lighting lighting(int i) const;
    // Segment i's rectangle in the widget, before snapping to device pixels.
    QRectF segmentRect(int i) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr double kWidth = 10;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void subscribe();

    double height_;
    int segments_;
    float minDB_;
    float maxDB_;
    Binding<float> level_;
    Binding<float> peak_;
    Subscription levelSubscription_;
    Subscription peakSubscription_;
};

}  // namespace qv
