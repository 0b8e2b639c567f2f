/*
 * Implements a vertical dB fader as a ValueControl with two child widgets: a VUMeter at the left
 * edge and a FaderKnob moved along the column to show the value. knobTop maps a level to the
 * knob's top, and levelAt maps a pointer y back to a level, both over a travel of height_ −
 * knobHeight_. placeKnob runs after construction, after each bound value change and after each
 * resize. paintEvent draws only the track, the unity mark and the focus ring.
 */
#include "Views/Components/VerticalFader.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "Views/Components/Painting.h"
#include "Views/Theme.h"

namespace qv {

// The initial value is 0 pushed into the range.
VerticalFader::VerticalFader(double height, float minDB, float maxDB, float unityDB,
                             double knobHeight, QWidget* parent)
    : ValueControl(minDB, maxDB, std::clamp(0.0f, std::min(minDB, maxDB), std::max(minDB, maxDB)),
                   parent),
      height_(height),
      unityDB_(unityDB),
      knobHeight_(knobHeight),
      meter_(new VUMeter(height, 20, -60.0f, 6.0f, this)),
      knob_(new FaderKnob(this)) {
    // Arrow keys move 1 dB, Page keys 6 dB.
    setSteps(1.0f, 6.0f);
    setAccessibleName(QStringLiteral("Fader"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The meter has 20 segments over a fixed −60…+6 dB and the fader's height, whatever the
    // fader's own range.
    meter_->move(0, 0);
    meter_->resize(meter_->sizeHint());
    placeKnob();
}

// The knob follows the level; moving it repaints only the column's old and new spots.
void VerticalFader::boundValueChanged(float) {
    placeKnob();
}

void VerticalFader::setMeterBindings(Binding<float> meterLevel, Binding<float> peakLevel) {
    meter_->setBindings(std::move(meterLevel), std::move(peakLevel));
}

QString VerticalFader::accessibleValueText() const {
    return decibelText(level());
}

QSize VerticalFader::sizeHint() const {
    return QSize(static_cast<int>(kColumnX + kColumnWidth), static_cast<int>(std::ceil(height_)));
}

double VerticalFader::knobTop(float dB) const {
    const double span = maximum() - minimum();
    // A zero span puts the knob at the bottom.
    const double t = span > 0 ? (dB - minimum()) / span : 0;
    // For height 180, a 20-point knob and −60…+6, 0 dB gives t = 60/66 ≈ 0.91 and a top of about
    // 14.5; the maximum gives 0 and the minimum 160.
    return (height_ - knobHeight_) * (1 - std::clamp(t, 0.0, 1.0));
}

double VerticalFader::unityMarkTop() const {
    // The mark sits at the knob's vertical middle when the knob is at unity.
    return knobHeight_ / 2 + knobTop(unityDB_);
}

float VerticalFader::levelAt(double y) const {
    const double h = knobHeight_ / 2;
    // Measured at the knob's centre: with the numbers above, y ≤ 10 gives the maximum and y ≥ 170
    // the minimum.
    const double clamped = std::clamp(y, h, height_ - h);
    const double travel = height_ - knobHeight_;
    // With no travel (a knob as tall as the fader) the result is the minimum.
    const double t = travel > 0 ? 1 - (clamped - h) / travel : 0;
    return std::clamp(static_cast<float>(minimum() + (maximum() - minimum()) * t), minimum(),
                      maximum());
}

void VerticalFader::placeKnob() {
    // Whole points, the same rounding as the unity mark, so that unity lines up exactly.
    const int top = static_cast<int>(std::lround(knobTop(level())));
    const double capLeft = kColumnX + (kColumnWidth - FaderKnob::kWidth) / 2;
    // The knob widget is placed kMargin up and to the left of the cap's spot, centred on the
    // column.
    knob_->move(static_cast<int>(capLeft) - FaderKnob::kMargin, top - FaderKnob::kMargin);
}

void VerticalFader::resizeEvent(QResizeEvent* event) {
    ValueControl::resizeEvent(event);
    // The knob is a child widget, so it is placed again after every resize.
    placeKnob();
}

void VerticalFader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double centreX = kColumnX + kColumnWidth / 2;
    // An 8-point track centred in the column, over the full height.
    painting::fillRoundedRect(p, QRectF(centreX - 4, 0, 8, height_), 2, Theme::faderTrack());
    const double unityTop = std::round(unityMarkTop());
    // A 16-by-2 mark at the rounded unity position, rounded like placeKnob's top.
    p.fillRect(QRectF(centreX - 8, unityTop, 16, 2), Theme::textPrimary());
    if (showsFocusRing()) {
        painting::drawFocusRing(p, QRectF(kColumnX, 0, kColumnWidth, height_), 4);
    }
}

void VerticalFader::mousePressEvent(QMouseEvent* event) {
    const QPointF pos = event->position();
    // Only presses inside the column count; elsewhere, including over the meter, they pass on.
    if (event->button() != Qt::LeftButton || pos.x() < kColumnX ||
        pos.x() > kColumnX + kColumnWidth) {
        event->ignore();
        return;
    }
    isDragging_ = true;
    // The value jumps to the pointer at once, with no drag threshold as on the knobs.
    editValue(levelAt(pos.y()));
    event->accept();
}

void VerticalFader::mouseMoveEvent(QMouseEvent* event) {
    if (!isDragging_) {
        event->ignore();
        return;
    }
    editValue(levelAt(event->position().y()));
}

void VerticalFader::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        isDragging_ = false;
    }
}

void VerticalFader::mouseDoubleClickEvent(QMouseEvent* event) {
    const QPointF pos = event->position();
    if (event->button() != Qt::LeftButton || pos.x() < kColumnX ||
        pos.x() > kColumnX + kColumnWidth) {
        event->ignore();
        return;
    }
    // Ends any drag before the reset, which is written and signalled even when unchanged.
    isDragging_ = false;
    resetFromGesture();
}

}  // namespace qv
