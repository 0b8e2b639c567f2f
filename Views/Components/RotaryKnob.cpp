/*
 * Implements a rotary ValueControl drawn in a square of knobSize + 20 at the top: body and shadow,
 * a ring of ticks, a needle and a centre cap. An optional label and a signed value text are
 * stacked below the square. sizeHint, knobCentre, hitRadius and paintEvent all derive from that
 * same square. A press inside hitRadius arms a gesture, vertical travel past kMinimumDrag starts a
 * drag from the value held then, and double-click or Home resets through resetFromGesture.
 */
#include "Views/Components/RotaryKnob.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "Views/Components/Painting.h"
#include "Views/Theme.h"

namespace qv {
namespace {

// Vertical gap between the knob square, the label and the value row.
constexpr double kSpacing = 4;
constexpr double kMinimumDrag = 3;

QFont labelFont() {
    return Theme::font(9, Theme::Weight::bold);
}
QFont valueFont() {
    return Theme::font(10, Theme::Weight::medium, true);
}

}  // namespace

// The initial value is 0 pushed into the range, so 20…40 starts at 20; an invalid colour falls
// back to cyan.
RotaryKnob::RotaryKnob(QString label, QColor color, float minValue, float maxValue, double size,
                       QWidget* parent)
    : ValueControl(minValue, maxValue,
                   std::clamp(0.0f, std::min(minValue, maxValue), std::max(minValue, maxValue)),
                   parent),
      label_(std::move(label)),
      color_(color.isValid() ? color : Theme::cyan()),
      size_(size) {
    // Small step 1, large step a tenth of the span: 2.4 for the default −12…+12.
    setSteps(1.0f, (maximum() - minimum()) / 10);
    setAccessibleName(label_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void RotaryKnob::setLabel(const QString& label) {
    // Only an accessible name still equal to the old label follows the new one.
    if (accessibleName() == label_) {
        setAccessibleName(label);
    }
    label_ = label;
    updateGeometry();
    update();
}

void RotaryKnob::setColor(const QColor& color) {
    color_ = color;
    update();
}

void RotaryKnob::setKnobSize(double size) {
    size_ = size;
    updateGeometry();
    update();
}

float RotaryKnob::resetValue() const {
    // 0 when the range holds it, else the midpoint: 20…40 resets to 30.
    if (minimum() <= 0.0f && 0.0f <= maximum()) {
        return 0.0f;
    }
    return (minimum() + maximum()) / 2;
}

QString RotaryKnob::valueText() const {
    // Always signed and rounded to whole units; 3.6 becomes "+4".
    return QString::asprintf("%+.0f", static_cast<double>(value()));
}

QString RotaryKnob::accessibleValueText() const {
    // Decibels go through decibelText; any other unit is the rounded value, a space and the unit,
    // or the bare number when the unit is empty.
    if (unit_ == QStringLiteral("dB")) {
        return decibelText(value());
    }
    return QString::number(std::lround(value())) + (unit_.isEmpty() ? "" : " " + unit_);
}

double RotaryKnob::labelHeight() const {
    return label_.isEmpty() ? 0 : std::ceil(QFontMetricsF(labelFont()).height());
}

double RotaryKnob::valueHeight() const {
    return std::ceil(QFontMetricsF(valueFont()).height());
}

QSize RotaryKnob::sizeHint() const {
    const double area = size_ + 20;
    const double labelWidth = QFontMetricsF(labelFont()).horizontalAdvance(label_);
    // "+00" sizes the value row for a sign and two digits.
    const double valueWidth = QFontMetricsF(valueFont()).horizontalAdvance(QStringLiteral("+00"));
    // With the default 36-point knob the area is 56, widened only by a longer label or value
    // sample.
    const double width = std::max({area, labelWidth, valueWidth});
    double height = area + kSpacing + valueHeight();
    if (!label_.isEmpty()) {
        // The label row and its spacing are added only when there is a label.
        height += labelHeight() + kSpacing;
    }
    return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

QPointF RotaryKnob::knobCentre() const {
    // Centre of the top square, so the body sits 10 points inside each of its edges.
    return QPointF(width() / 2.0, (size_ + 20) / 2);
}

bool RotaryKnob::hits(QPointF position) const {
    const QPointF d = position - knobCentre();
    // The press circle is the square's inscribed circle, 10 points beyond the body all round.
    return std::hypot(d.x(), d.y()) <= hitRadius();
}

void RotaryKnob::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = knobCentre();
    const double radius = size_ / 2;

    // Body and its shadow.
    QPainterPath body;
    body.addEllipse(centre, radius, radius);
    // The shadow is offset 2 points down and drawn before the fill, so the body covers its middle.
    painting::drawShadow(p, body, QPointF(0, 2), 3, QColor(0, 0, 0, 128));
    p.fillPath(body, Theme::knobBackground());

    // Eleven ticks from -135° to +135°, the top one (the middle of the range) marked.
    for (int i = 0; i <= 10; ++i) {
        const bool top = i == 5;
        const double w = top ? 2 : 1;
        const double h = top ? 6 : 4;
        p.save();
        p.translate(centre);
        // Steps of 27°: i = 0 sits at −135°, i = 5 at 0° (straight up) and i = 10 at +135°. Each
        // tick is centred 4 points outside the body.
        p.rotate(-135 + 27 * i);
        p.fillRect(QRectF(-w / 2, -(radius + 4) - h / 2, w, h),
                   top ? Theme::textPrimary() : Theme::textMuted());
        p.restore();
    }

    // Needle: from the centre outward, at the value's angle.
    const double span = maximum() - minimum();
    // Fraction of the range. A zero span points straight up, and the clamp below pins an
    // out-of-range value at the end stops.
    const double t = span > 0 ? (value() - minimum()) / span : 0.5;
    p.save();
    p.translate(centre);
    p.rotate(-135 + 270 * std::clamp(t, 0.0, 1.0));
    // The needle runs from the centre to 6 points short of the body's edge.
    p.fillRect(QRectF(-1.5, -(radius - 6), 3, radius - 6), color_);
    p.restore();

    // Centre cap.
    const double cap = 0.4 * size_ / 2;
    // The cap's radius is a fifth of the knob size (7.2 for 36); its gradient runs from the cap's
    // top to its bottom.
    QLinearGradient gradient(centre - QPointF(0, cap), centre + QPointF(0, cap));
    gradient.setColorAt(0, QColor::fromRgbF(0.35f, 0.35f, 0.35f));
    gradient.setColorAt(1, QColor::fromRgbF(0.25f, 0.25f, 0.25f));
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(centre, cap, cap);

    if (showsFocusRing()) {
        const double area = size_ + 20;
        // The ring is a circle around the whole press square.
        painting::drawFocusRing(p, QRectF(centre.x() - area / 2, 0, area, area), area / 2);
    }

    // Label and value.
    double y = size_ + 20 + kSpacing;
    if (!label_.isEmpty()) {
        painting::drawCentredText(p, QRectF(0, y, width(), labelHeight()), label_, labelFont(),
                                  Theme::textMuted());
        y += labelHeight() + kSpacing;
    }
    // The value is drawn in the knob's colour when non-zero, and in the secondary text colour at
    // exactly 0.
    painting::drawCentredText(p, QRectF(0, y, width(), valueHeight()), valueText(), valueFont(),
                              value() != 0.0f ? color_ : Theme::textSecondary());
}

void RotaryKnob::mousePressEvent(QMouseEvent* event) {
    // A press with another button or outside the press circle is ignored and passes to the parent.
    if (event->button() != Qt::LeftButton || !hits(event->position())) {
        event->ignore();
        return;
    }
    isPressed_ = true;
    pressPosition_ = event->position();
    event->accept();
}

void RotaryKnob::mouseMoveEvent(QMouseEvent* event) {
    if (!isPressed_) {
        event->ignore();
        return;
    }
    const QPointF translation = event->position() - pressPosition_;
    if (!isDragging_) {
        if (std::hypot(translation.x(), translation.y()) < kMinimumDrag) {
            return;
        }
        isDragging_ = true;
        // Base for the drag, taken when the threshold is crossed, while translation stays measured
        // from the press point.
        dragStartValue_ = value();
    }
    // Up is positive: 100 points sweep the whole range.
    const float span = maximum() - minimum();
    // With a span of 24, 50 points up (translation.y() = −50) add 12; editValue clamps to the
    // range.
    editValue(dragStartValue_ + span / -100.0f * static_cast<float>(translation.y()));
}

void RotaryKnob::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        isPressed_ = false;
        isDragging_ = false;
    }
}

void RotaryKnob::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !hits(event->position())) {
        event->ignore();
        return;
    }
    // Clears the press so motion after the double-click does not drag; the reset is written and
    // signalled even when unchanged.
    isPressed_ = false;
    isDragging_ = false;
    resetFromGesture();
}

}  // namespace qv
