/*
 * Looks up a symbol name in a fixed table, loads that name's SVG from the resources into a
 * renderer kept for the rest of the process, renders it at a whole number of device pixels and
 * tints it. Each finished pixmap goes into QPixmapCache under a key built from the name, the pixel
 * size and the colour, so repeated paints reuse it. A name missing from the table, or one whose
 * SVG does not load, gets an outlined square instead; unknown names are logged once each. `paint`
 * fits the square to the shorter side of a rect and places its corner through `painting::snap`.
 */
#include "Views/Icon.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "Foundation/Log.h"
#include "Views/Components/Painting.h"

namespace qv {
namespace {

// The symbol names the window uses and their drawings (resource ":/icons/<name>.svg").
constexpr std::string_view kIconNames[] = {
    "app.badge.fill",
    "app.fill",
    "arrow.clockwise",
    "arrow.down.circle.fill",
    "arrow.triangle.branch",
    "bolt.fill",
    "cable.connector",
    "checkmark",
    "checkmark.circle.fill",
    "chevron.down",
    "chevron.up.chevron.down",
    "cup.and.saucer.fill",
    "desktopcomputer",
    "display",
    "doc.badge.plus",
    "exclamationmark.triangle.fill",
    "leaf.fill",
    "macwindow",
    "mic.fill",
    "moon.fill",
    "nosign",
    "plus",
    "plus.circle",
    "power",
    "questionmark.circle",
    "slider.horizontal.3",
    "speaker.wave.2.circle",
    "speaker.wave.2.fill",
    "speaker.wave.3.fill",
    "square.and.arrow.down",
    "square.and.arrow.up",
    "square.stack.3d.up",
    "trash",
    "tv",
    "wave.3.right",
    "xmark.circle",
    "xmark.circle.fill",
};

// Renderers are created on first request and kept even when invalid, so a missing resource is
// tried once and then yields nullptr on every later call.
QSvgRenderer* rendererFor(const QString& name) {
    static std::map<QString, std::unique_ptr<QSvgRenderer>> renderers;
    auto it = renderers.find(name);
    if (it == renderers.end()) {
        auto renderer = std::make_unique<QSvgRenderer>(QStringLiteral(":/icons/%1.svg").arg(name));
        it = renderers.emplace(name, std::move(renderer)).first;
    }
    return it->second->isValid() ? it->second.get() : nullptr;
}

// The set remembers names already logged, so constructing many Icons with the same unknown name
// logs it only once.
void reportUnknown(const QString& name) {
    static std::set<QString> reported;
    if (reported.insert(name).second) {
        Log::line("⚠️ No icon named " + name.toStdString());
    }
}

// The symbol rendered into `pixels` square device pixels and tinted.
QImage tintedImage(QSvgRenderer& renderer, int pixels, const QColor& color) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, pixels, pixels));
    // SourceIn keeps the drawing's alpha and replaces its colour, so any colours in the SVG are
    // discarded; a half-transparent edge pixel becomes `color` at half its alpha.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), color);
    return image;
}

}  // namespace

Icon::Icon(std::string_view name)
    : name_(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))) {
    if (!isKnown()) {
        reportUnknown(name_);
    }
}

bool Icon::isKnown(std::string_view name) {
    return std::find(std::begin(kIconNames), std::end(kIconNames), name) != std::end(kIconNames);
}

bool Icon::isKnown() const {
    return isKnown(std::string_view(name_.toStdString()));
}

std::vector<QString> Icon::knownNames() {
    std::vector<QString> names;
    for (std::string_view name : kIconNames) {
        names.push_back(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    }
    std::sort(names.begin(), names.end());
    return names;
}

QPixmap Icon::pixmap(double points, const QColor& color, double dpr) const {
    // Points times ratio, rounded and never below one pixel: 16 points at ratio 2 gives 32, and
    // 0.3 points at ratio 1 rounds to 0 and is raised to 1.
    const int pixels = std::max(1, static_cast<int>(std::lround(points * dpr)));
    // The ratio enters the key only through the pixel count, so 16 points at ratio 2 and 32 points
    // at ratio 1 share one pixmap; the colour is written as 8 hex digits of its ARGB value.
    const QString key = QStringLiteral("qv-icon:%1:%2:%3")
                            .arg(name_)
                            .arg(pixels)
                            .arg(color.rgba(), 8, 16, QLatin1Char('0'));
    QPixmap cached;
    if (!QPixmapCache::find(key, &cached)) {
        QSvgRenderer* renderer = isKnown() ? rendererFor(name_) : nullptr;
        if (renderer) {
            cached = QPixmap::fromImage(tintedImage(*renderer, pixels, color));
        } else {
            // A plain box where a drawing is missing.
            QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter p(&image);
            p.setPen(QPen(color, std::max(1.0, dpr)));
            // The half-pixel inset puts a 1-pixel stroke on pixel centres; the pen is at least one
            // device pixel wide, and at ratio 2 it is 2.
            p.drawRect(QRectF(0.5, 0.5, pixels - 1, pixels - 1));
            p.end();
            cached = QPixmap::fromImage(image);
        }
        QPixmapCache::insert(key, cached);
    }
    // The cached pixmap carries no ratio of its own; setting it on this copy makes it draw
    // `points` across in logical units.
    cached.setDevicePixelRatio(dpr);
    return cached;
}

void Icon::paint(QPainter& painter, const QRectF& rect, const QColor& color) const {
    // The icon is a square on the shorter side, centred in the rect: a 20×12 rect gives side 12,
    // with its left edge 6 left of the centre.
    const double side = std::min(rect.width(), rect.height());
    const double dpr = painting::devicePixelRatio(painter);
    const QPixmap image = pixmap(side, color, dpr);
    const QPointF topLeft(rect.center().x() - side / 2, rect.center().y() - side / 2);
    painter.drawPixmap(QPointF(painting::snap(topLeft.x(), dpr), painting::snap(topLeft.y(), dpr)),
                       image);
}

}  // namespace qv
