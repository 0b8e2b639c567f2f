/*
 * Drives a pan control over −1…+1 on top of ValueControl. paintEvent draws the knob, the L and R
 * letters, a needle turned by value × 135° and a PAN caption. The mouse handlers turn a press on
 * the knob's circle into a drag: the press only arms it, the drag starts after kMinimumDrag points
 * of travel, and it offsets from the value held at that moment. isPressed_, isDragging_ and
 * dragStartValue_ carry the gesture; release and double-click clear them.
 */
#include "Views/Components/PanKnob.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "Views/Components/Painting.h"
#include "Views/Theme.h"

namespace qv {
namespace {

// Gap between the knob's bottom and the caption row, in points.
constexpr double kSpacing = 2;
// Straight-line pointer travel from the press point before a press turns into a drag.
constexpr double kMinimumDrag = 3;
// The letters sit 20 points either side of the centre, outside the knob itself.
constexpr double kLetterOffset = 20;
constexpr double kWidth = 50;

QFont letterFont() {
    return Theme::font(7, Theme::Weight::bold);
}
QFont captionFont() {
    return Theme::font(8, Theme::Weight::bold);
}
double captionHeight() {
    return std::ceil(QFontMetricsF(captionFont()).height());
}

}  // namespace

PanKnob::PanKnob(QWidget* parent) : ValueControl(-1.0f, 1.0f, 0.0f, parent) {
    // Arrow keys move 5% of the way from centre to a side, Page keys 25%.
    setSteps(0.05f, 0.25f);
    setAccessibleName(QStringLiteral("Pan"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString PanKnob::accessibleValueText() const {
    // Rounded to whole percent first, so −0.004 counts as centre and −0.996 as fully left; −0.4
    // gives −40 and then "40% left".
    const long percent = std::lround(value() * 100);
    if (percent == 0) {
        return QStringLiteral("centre");
    }
    if (percent <= -100) {
        return QStringLiteral("left");
    }
    if (percent >= 100) {
        return QStringLiteral("right");
    }
    return QString::number(std::labs(percent)) +
           (percent < 0 ? QStringLiteral("% left") : QStringLiteral("% right"));
}

QSize PanKnob::sizeHint() const {
    // 50 wide; 30 for the knob, 2 of spacing and the caption's rounded-up height below it.
    return QSize(static_cast<int>(kWidth),
                 static_cast<int>(std::ceil(kKnobDiameter + kSpacing + captionHeight())));
}

QPointF PanKnob::knobCentre() const {
    // Horizontally centred in the widget, vertically at the knob's radius, so the knob touches the
    // top edge.
    return QPointF(width() / 2.0, kKnobDiameter / 2);
}

bool PanKnob::hits(QPointF position) const {
    const QPointF d = position - knobCentre();
    // Only the knob's own circle, radius 15, takes presses; the letters and the caption do not.
    return std::hypot(d.x(), d.y()) <= kKnobDiameter / 2;
}

void PanKnob::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = knobCentre();
    const double radius = kKnobDiameter / 2;

    p.setPen(Qt::NoPen);
    p.setBrush(Theme::knobBackground());
    p.drawEllipse(centre, radius, radius);

    const QFontMetricsF letters(letterFont());
    for (const auto& [text, dx] : {std::pair{QStringLiteral("L"), -kLetterOffset},
                                   std::pair{QStringLiteral("R"), kLetterOffset}}) {
        // Each letter's box is its advance plus 2 wide, centred 20 points left or right of the
        // knob centre and vertically on it.
        const double w = letters.horizontalAdvance(text) + 2;
        const QRectF box(centre.x() + dx - w / 2, centre.y() - letters.height() / 2, w,
                         letters.height());
        painting::drawCentredText(p, box, text, letterFont(), Theme::textMuted());
    }

    // The needle points up at the centre and turns 135° either way.
    p.save();
    p.translate(centre);
    p.rotate(static_cast<double>(value()) * 135);
    // The bar runs from 13 to 3 points above the centre, and the 6-point cap drawn next covers its
    // inner part, so the visible needle spans 6 to 13 points out. A value of −1 turns it to the
    // lower left and +1 to the lower right.
    p.fillRect(QRectF(-1, -8 - 5, 2, 10), Theme::cyan());
    p.restore();

    p.setBrush(Theme::faderKnob());
    p.drawEllipse(centre, 6, 6);

    if (showsFocusRing()) {
        // The ring's box is 34 wide and 32 tall from the top edge, 2 points outside the knob.
        painting::drawFocusRing(
            p, QRectF(centre.x() - radius - 2, 0, kKnobDiameter + 4, kKnobDiameter + 2),
            radius + 2);
    }

    painting::drawCentredText(p, QRectF(0, kKnobDiameter + kSpacing, width(), captionHeight()),
                              QStringLiteral("PAN"), captionFont(), Theme::textMuted());
}

void PanKnob::mousePressEvent(QMouseEvent* event) {
    // Ignored presses (other buttons, or outside the circle) pass on to the parent widget and arm
    // nothing.
    if (event->button() != Qt::LeftButton || !hits(event->position())) {
        event->ignore();
        return;
    }
    isPressed_ = true;
    pressPosition_ = event->position();
    event->accept();
}

void PanKnob::mouseMoveEvent(QMouseEvent* event) {
    if (!isPressed_) {
        event->ignore();
        return;
    }
    const QPointF translation = event->position() - pressPosition_;
    if (!isDragging_) {
        // Below the threshold the value stays put, so a click with a little jitter does not move
        // it.
        if (std::hypot(translation.x(), translation.y()) < kMinimumDrag) {
            return;
        }
        isDragging_ = true;
        // Captured when the threshold is crossed, while translation is still measured from the
        // press point; crossing at 3 points right already adds 0.06.
        dragStartValue_ = value();
    }
    // 50 points move the value by 1: 25 points right from 0 give 0.5. editValue clamps to −1…+1
    // and emits valueEdited only on a change.
    editValue(dragStartValue_ + static_cast<float>(translation.x()) / 50.0f);
}

void PanKnob::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        isPressed_ = false;
        isDragging_ = false;
    }
}

void PanKnob::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !hits(event->position())) {
        event->ignore();
        return;
    }
    // Clearing the press state keeps motion after the double-click from dragging; resetFromGesture
    // writes 0 and signals even when the value is already 0.
    isPressed_ = false;
    isDragging_ = false;
    resetFromGesture();
}

}  // namespace qv
