#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include <cmath>
#include <memory>

namespace qv::testing {

// Shows `widget` as a window of its own at its preferred size and waits until it is exposed.
inline void showWidget(QWidget& widget) {
    widget.resize(widget.sizeHint());
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
}

// Presses at `from`, moves in small steps to each point of `path` and releases at the last.
inline void drag(QWidget* widget, QPoint from, std::initializer_list<QPoint> path) {
    QTest::mousePress(widget, Qt::LeftButton, {}, from);
    QPoint last = from;
    for (QPoint to : path) {
        QTest::mouseMove(widget, to);
        last = to;
    }
    QTest::mouseRelease(widget, Qt::LeftButton, {}, last);
}

// The widget drawn at `dpr` device pixels per point over `background` (instead of its window
// background).
inline QImage render(QWidget& widget, double dpr, QColor background) {
    QPixmap pixmap(widget.size() * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(background);
    widget.render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    return pixmap.toImage();
}

// The colour at a point given in points, at `dpr`.
inline QColor pixelAt(const QImage& image, double x, double y, double dpr) {
    return image.pixelColor(static_cast<int>(std::floor(x * dpr)),
                            static_cast<int>(std::floor(y * dpr)));
}

// Whether two colours are the same up to rounding (±2 per component).
inline bool sameColour(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}

}  // namespace qv::testing
