/*
 * Divider fills its whole rectangle in the border colour. Its size hint is one pixel thick and,
 * along its axis, length_ rounded up. themedLabel and setLabelColor set a QLabel's font and its
 * text colour, through the palette.
 */
#include "Views/Components/Divider.h"

#include <QLabel>
#include <QPainter>

#include <cmath>

#include "Views/Theme.h"

namespace qv {

Divider::Divider(Qt::Orientation orientation, double length, QWidget* parent)
    : QWidget(parent), orientation_(orientation), length_(length) {
    // A horizontal divider stretches to the width its layout gives it; a vertical one keeps its
    // fixed length.
    if (orientation_ == Qt::Horizontal) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
}

QSize Divider::sizeHint() const {
    // Rounded up, so 12.3 gives 13; the default length of 0 gives a zero-length hint.
    const int length = static_cast<int>(std::ceil(length_));
    return orientation_ == Qt::Horizontal ? QSize(length, 1) : QSize(1, length);
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), Theme::border());
}

QLabel* themedLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    setLabelColor(label, color);
    return label;
}

void setLabelColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    // QLabel draws its text in the WindowText role, so setting that role changes the text colour.
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

}  // namespace qv
