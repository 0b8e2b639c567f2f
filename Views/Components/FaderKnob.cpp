/*
 * Paints a fader cap: a rounded rectangle with a drop shadow, a vertical grey gradient and a white
 * centre line, all darker or fainter while disabled. Mouse events pass through to the widget
 * beneath. The widget is the cap plus kMargin on every side.
 */
#include "Views/Components/FaderKnob.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "Views/Components/Painting.h"

namespace qv {

FaderKnob::FaderKnob(QWidget* parent) : QWidget(parent) {
    // Clicks and drags on the cap reach the fader widget underneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    resize(sizeHint());
}

QSize FaderKnob::sizeHint() const {
    // (24 + 8) × (36 + 8), that is 32 × 44.
    return QSize(static_cast<int>(kWidth) + 2 * kMargin, static_cast<int>(kHeight) + 2 * kMargin);
}

void FaderKnob::changeEvent(QEvent* event) {
    // Enabling or disabling changes the colours, so the cap is repainted.
    if (event->type() == QEvent::EnabledChange) {
        update();
    }
    QWidget::changeEvent(event);
}

void FaderKnob::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    const QRectF cap = capRect();
    QPainterPath shape;
    shape.addRoundedRect(cap, 4, 4);
    // The shadow is drawn before the cap so that the cap covers it: shifted 2 points down, with a
    // blur radius of 2, in half-opaque black.
    painting::drawShadow(p, shape, QPointF(0, 2), 2, QColor(0, 0, 0, 128));

    auto grey = [](float level) { return QColor::fromRgbF(level, level, level); };
    QLinearGradient gradient(cap.topLeft(), cap.bottomLeft());
    // The gradient is lightest at the top, darkest in the middle and slightly lighter at the
    // bottom; the disabled stops are darker and closer together.
    gradient.setColorAt(0, grey(enabled ? 0.4f : 0.25f));
    gradient.setColorAt(0.5, grey(enabled ? 0.25f : 0.18f));
    gradient.setColorAt(1, grey(enabled ? 0.3f : 0.2f));
    p.fillPath(shape, gradient);

    // The centre line marks the level the cap stands for.
    const qreal dpr = painting::devicePixelRatio(p);
    // A 16 × 2 line centred on the cap, snapped to device pixels so that it stays crisp on 1× and
    // 2× screens.
    const QRectF line(cap.center().x() - 8, cap.center().y() - 1, 16, 2);
    p.fillRect(painting::snapped(line, dpr), QColor::fromRgbF(1, 1, 1, enabled ? 0.8f : 0.3f));
}

}  // namespace qv
