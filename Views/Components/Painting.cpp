/*
 * Drawing helpers for the controls: pixel snapping from the painter's device pixel ratio, filled
 * rounded rectangles, centred text, a focus ring and a soft shadow. The shadow draws the shape's
 * coverage into an offscreen premultiplied image at device resolution and blurs its alpha with
 * repeated box passes. It then uses the blurred image as a mask over a solid colour and draws the
 * result at the offset position.
 */
#include "Views/Components/Painting.h"

#include <QImage>
#include <QPaintDevice>

#include <cmath>
#include <vector>

#include "Views/Theme.h"

namespace qv::painting {
namespace {

// One box blur pass over the alpha of a premultiplied image, horizontally or vertically.
void boxBlurPass(QImage& image, int radius, bool horizontal) {
    // A radius below 1 leaves the image untouched, which drawShadow hits when the blur is small.
    if (radius < 1) {
        return;
    }
    const int w = image.width();
    const int h = image.height();
    const int lines = horizontal ? h : w;
    const int length = horizontal ? w : h;
    // Each line's alpha values are copied first, so the running sum reads the original values
    // while the line is being overwritten.
    std::vector<int> source(static_cast<std::size_t>(length));
    // Pixels past the ends count as zero, but the divisor stays the full window, so the edges
    // fade. With radius 1, a lone 255 at the first pixel becomes 255 / 3 = 85.
    const int window = 2 * radius + 1;
    for (int line = 0; line < lines; ++line) {
        auto pixel = [&](int i) -> QRgb& {
            const int x = horizontal ? i : line;
            const int y = horizontal ? line : i;
            return reinterpret_cast<QRgb*>(image.scanLine(y))[x];
        };
        for (int i = 0; i < length; ++i) {
            source[static_cast<std::size_t>(i)] = qAlpha(pixel(i));
        }
        // Primes the window centred on pixel 0, covering indices −radius to radius and skipping
        // those outside the line.
        int sum = 0;
        for (int i = -radius; i <= radius; ++i) {
            if (i >= 0 && i < length) {
                sum += source[static_cast<std::size_t>(i)];
            }
        }
        for (int i = 0; i < length; ++i) {
            const int a = sum / window;
            // Writes black with the blurred alpha; only the alpha matters, since the image is used
            // later as a mask.
            pixel(i) = qRgba(0, 0, 0, a);
            // Slides the window one pixel: the value leaving on the left is subtracted and the one
            // entering on the right is added, ready for the next position.
            const int out = i - radius;
            const int in = i + radius + 1;
            if (out >= 0) {
                sum -= source[static_cast<std::size_t>(out)];
            }
            if (in < length) {
                sum += source[static_cast<std::size_t>(in)];
            }
        }
    }
}

}  // namespace

qreal devicePixelRatio(const QPainter& painter) {
    const QPaintDevice* device = painter.device();
    // Falls back to 1 when the painter has no device.
    return device ? device->devicePixelRatioF() : 1.0;
}

qreal snap(qreal v, qreal dpr) {
    // At dpr 2, 3.3 becomes round(6.6) / 2 = 3.5; at dpr 1 it becomes 3.
    return std::round(v * dpr) / dpr;
}

QRectF snapped(const QRectF& rect, qreal dpr) {
    const qreal left = snap(rect.left(), dpr);
    const qreal top = snap(rect.top(), dpr);
    const qreal right = snap(rect.right(), dpr);
    const qreal bottom = snap(rect.bottom(), dpr);
    // Each edge is snapped on its own, so the width can change by up to a device pixel.
    return QRectF(QPointF(left, top), QPointF(right, bottom));
}

void drawShadow(QPainter& painter, const QPainterPath& shape, QPointF offset, qreal radius,
                const QColor& color) {
    const qreal dpr = devicePixelRatio(painter);
    // A margin of twice the radius plus one point on every side keeps the blurred fringe inside
    // the image.
    const qreal margin = radius * 2 + 1;
    const QRectF area =
        shape.boundingRect().translated(offset).adjusted(-margin, -margin, margin, margin);
    const QSize pixels(static_cast<int>(std::ceil(area.width() * dpr)),
                       static_cast<int>(std::ceil(area.height() * dpr)));
    // Nothing is drawn when the area covers no whole pixel.
    if (pixels.isEmpty()) {
        return;
    }
    // The shape's coverage, blurred by three box passes (close to a Gaussian of sigma r / 2).
    QImage mask(pixels, QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        // This transform puts the area's top-left at image pixel (0, 0) and shifts the shape by
        // the offset. Drawing the image at area.topLeft() later then places each shape point
        // exactly offset away from where it was.
        p.translate(-area.topLeft() + offset);
        p.fillPath(shape, Qt::black);
    }
    // Sigma is in device pixels: a radius of 2 at dpr 2 gives sigma 2.
    const qreal sigma = radius / 2 * dpr;
    // Box radius for each pass. With sigma 2: sqrt(4 × 12 / 3 + 1) = sqrt(17) ≈ 4.12, halved and
    // rounded, gives 2. With sigma 1 (radius 2 at dpr 1): sqrt(5) / 2 ≈ 1.12, which rounds to 1.
    const int box = static_cast<int>(std::lround(std::sqrt(sigma * sigma * 12.0 / 3.0 + 1) / 2));
    // Three horizontal-then-vertical pairs of box passes together approximate a Gaussian blur.
    for (int pass = 0; pass < 3; ++pass) {
        boxBlurPass(mask, box, true);
        boxBlurPass(mask, box, false);
    }
    // Tint the blurred coverage.
    QImage tinted(pixels, QImage::Format_ARGB32_Premultiplied);
    tinted.fill(color);
    {
        QPainter p(&tinted);
        // DestinationIn keeps the solid colour only where the mask has alpha, scaled by that
        // alpha, so the colour fades exactly as the blurred coverage does.
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawImage(0, 0, mask);
    }
    // With its device pixel ratio set, the image is drawn at the area's logical size rather than
    // at its pixel count.
    tinted.setDevicePixelRatio(dpr);
    painter.drawImage(area.topLeft(), tinted);
}

void fillRoundedRect(QPainter& painter, const QRectF& rect, qreal radius, const QBrush& brush) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, brush);
}

void drawCentredText(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font,
                     const QColor& color) {
    // save and restore keep the font and pen from leaking into the caller's painter.
    painter.save();
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignCenter, text);
    painter.restore();
}

void drawFocusRing(QPainter& painter, const QRectF& rect, qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::withOpacity(Theme::cyan(), 0.8), 1));
    painter.setBrush(Qt::NoBrush);
    // Inset by half a point so that the 1-point pen lies inside `rect`.
    painter.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.restore();
}

}  // namespace qv::painting
