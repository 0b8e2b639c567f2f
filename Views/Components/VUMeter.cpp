/*
 * Draws a column of segments coloured by fixed dB bands and lit by two bound values, level and
 * peak. The constructor and setBindings subscribe both bindings, so a change to either schedules a
 * repaint. paintEvent then asks lighting and segmentColor for each segment and fills its
 * segmentRect, snapped to device pixels.
 */
#include "Views/Components/VUMeter.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Views/Components/Painting.h"
#include "Views/Theme.h"

namespace qv {

VUMeter::VUMeter(double height, int segments, float minDB, float maxDB, QWidget* parent)
    : QWidget(parent),
      height_(height),
      segments_(std::max(1, segments)),
      minDB_(minDB),
      maxDB_(maxDB),
      level_(minDB),
      peak_(minDB) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Pointer events pass through to whatever lies beneath the meter.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    subscribe();
}

void VUMeter::subscribe() {
    // Reassigning the subscriptions drops those held on the previous bindings.
    levelSubscription_ = level_.repaint(this);
    peakSubscription_ = peak_.repaint(this);
}

void VUMeter::setBindings(Binding<float> level, Binding<float> peak) {
    level_ = std::move(level);
    peak_ = std::move(peak);
    // Subscribing after the assignment ties repaints to the new bindings, and update shows their
    // current values at once.
    subscribe();
    update();
}

void VUMeter::setMeterHeight(double height) {
    height_ = height;
    updateGeometry();
    update();
}

QSize VUMeter::sizeHint() const {
    return QSize(static_cast<int>(kWidth), static_cast<int>(std::ceil(height_)));
}

float VUMeter::threshold(int i) const {
    // With the defaults (−60…+6, 20 segments) each step is 3.3 dB: segment 16 is −7.2 (green), 17
    // is −3.9 and 18 is −0.6 (yellow), 19 is +2.7 (red).
    return minDB_ + (maxDB_ - minDB_) * static_cast<float>(i) / static_cast<float>(segments_);
}

QColor VUMeter::segmentColor(int i) const {
    const float d = threshold(i);
    if (d > 0.0f) {
        return Theme::red();
    }
    if (d > -6.0f) {
        return Theme::yellow();
    }
    return Theme::green();
}

VUMeter::Lighting VUMeter::lighting(int i) const {
    // A level at or below the floor is silence (meters rest at the floor): nothing lights.
    const float d = threshold(i);
    const float l = level();
    // Checked before the peak, so a peak segment at or below the level shows as lit.
    if (l > minDB_ && d <= l) {
        return Lighting::lit;
    }
    // The top segment also holds any peak above the scale, so that a clipping peak still shows.
    const float next =
        i + 1 >= segments_ ? std::numeric_limits<float>::infinity() : threshold(i + 1);
    const float p = peak();
    if (p > minDB_ && d <= p && p < next) {
        return Lighting::peak;
    }
    return Lighting::dim;
}

QRectF VUMeter::segmentRect(int i) const {
    // Segments of height / segments − 2, 2 apart, the stack centred in the frame.
    const double pitch = height_ / segments_;
    const double top = 1 + (segments_ - 1 - i) * pitch;
    // At the default 180 points and 20 segments the pitch is 9: segment 19 spans 1…8 and segment 0
    // spans 172…179.
    return QRectF(0, top, kWidth, pitch - 2);
}

void VUMeter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal dpr = painting::devicePixelRatio(p);
    for (int i = segments_ - 1; i >= 0; --i) {
        const QColor colour = segmentColor(i);
        const QBrush brush =
            lighting(i) == Lighting::dim ? Theme::withOpacity(colour, 0.2) : colour;
        painting::fillRoundedRect(p, painting::snapped(segmentRect(i), dpr), 1, brush);
    }
}

}  // namespace qv
