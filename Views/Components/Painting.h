#pragma once

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>

namespace qv {

// Drawing helpers shared by the controls.
namespace painting {

// The device pixel ratio the painter draws at (2 on a doubled screen or grab).
qreal devicePixelRatio(const QPainter& painter);

// `v` moved to the nearest device pixel edge, so that straight edges stay crisp.
qreal snap(qreal v, qreal dpr);
QRectF snapped(const QRectF& rect, qreal dpr);

// A soft shadow under `shape`: the shape filled with `color`, moved by `offset` and blurred by
// `radius` points (a Gaussian of half that deviation). Drawn at the painter's resolution.
void drawShadow(QPainter& painter, const QPainterPath& shape, QPointF offset, qreal radius,
                const QColor& color);

// A rounded rectangle, filled.
void fillRoundedRect(QPainter& painter, const QRectF& rect, qreal radius, const QBrush& brush);

// `text` centred in `rect` in `font` and `color`.
void drawCentredText(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font,
                     const QColor& color);

// A thin ring around `rect` that shows keyboard focus.
void drawFocusRing(QPainter& painter, const QRectF& rect, qreal radius);

}  // namespace painting
}  // namespace qv
