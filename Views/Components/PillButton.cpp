/*
 * Paints a QAbstractButton as an optional icon and a label on a rounded fill, sized and coloured
 * from a Style value. sizeHint and paintEvent lay out the same row: padding, an icon slot, a gap
 * only when both icon and text exist, then the text. For this reason setStyle, setIconName and
 * setLabel each update geometry and repaint. The focus handlers set keyboardFocus_, and paintEvent
 * draws the focus ring only while it is set.
 */
#include "Views/Components/PillButton.h"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "Views/Components/Painting.h"
#include "Views/Icon.h"

namespace qv {

PillButton::PillButton(QString icon, QString text, Style style, QWidget* parent)
    : QAbstractButton(parent), icon_(std::move(icon)), style_(std::move(style)) {
    // The accessible name starts equal to the text; setLabel keeps the two in step only while they
    // still match.
    setText(text);
    setAccessibleName(text);
    // Tab focus only, so a mouse click does not take focus.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    // The horizontal policy is chosen from the constructor's style.
    setSizePolicy(style_.stretches ? QSizePolicy::Preferred : QSizePolicy::Fixed,
                  QSizePolicy::Fixed);
}

void PillButton::setStyle(const Style& style) {
    style_ = style;
    updateGeometry();
    update();
}

void PillButton::setIconName(const QString& icon) {
    if (icon == icon_) {
        return;
    }
    icon_ = icon;
    updateGeometry();
    update();
}

void PillButton::setLabel(const QString& label) {
    if (label == text()) {
        return;
    }
    // An accessible name set separately from the text is left alone.
    if (accessibleName() == text()) {
        setAccessibleName(label);
    }
    setText(label);
    updateGeometry();
    update();
}

double PillButton::iconSize() const {
    if (icon_.isEmpty()) {
        return 0;
    }
    // No icon takes no room; otherwise iconPoints when positive, else 90% of the font's height.
    return style_.iconPoints > 0 ? style_.iconPoints : QFontMetricsF(style_.font).height() * 0.9;
}

QSize PillButton::sizeHint() const {
    const QFontMetricsF metrics(style_.font);
    const double textWidth = text().isEmpty() ? 0 : metrics.horizontalAdvance(text());
    const double gap = (!icon_.isEmpty() && !text().isEmpty()) ? style_.spacing : 0;
    // Padding 8, a 12-point icon, spacing 4 and 40 points of text give 8 + 12 + 4 + 40 + 8 = 72.
    const double width = 2 * style_.paddingX + iconSize() + gap + textWidth;
    const double height = 2 * style_.paddingY + std::max(iconSize(), metrics.height());
    return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

QSize PillButton::minimumSizeHint() const {
    if (!style_.stretches) {
        return sizeHint();
    }
    // A stretching button may shrink until its text is elided away, leaving padding and icon.
    return QSize(static_cast<int>(std::ceil(2 * style_.paddingX + iconSize())),
                 sizeHint().height());
}

void PillButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, width(), height());
    // A fully transparent fill skips the fill call.
    if (style_.fill.alpha() > 0) {
        painting::fillRoundedRect(p, box, style_.radius, style_.fill);
    }
    const QFontMetricsF metrics(style_.font);
    const double icon = iconSize();
    const double gap = (!icon_.isEmpty() && !text().isEmpty()) ? style_.spacing : 0;
    // Width left for the text after padding, icon and gap, never negative; the text is elided to
    // fit it.
    const double room = std::max(0.0, width() - 2 * style_.paddingX - icon - gap);
    const QString shown = metrics.elidedText(text(), Qt::ElideRight, room);
    const double textWidth = shown.isEmpty() ? 0 : metrics.horizontalAdvance(shown);
    // Left edge that centres icon, gap and elided text together across the widget.
    double x = (width() - (icon + gap + textWidth)) / 2;
    auto drawIcon = [&] {
        if (!icon_.isEmpty()) {
            // A trailing icon may be drawn at trailingIconPoints, centred in the iconSize-wide
            // slot the layout reserved.
            const double drawn = style_.iconTrailing && style_.trailingIconPoints > 0
                                     ? style_.trailingIconPoints
                                     : icon;
            Icon(icon_.toStdString())
                .paint(p, QRectF(x + (icon - drawn) / 2, (height() - drawn) / 2, drawn, drawn),
                       style_.color);
            x += icon + gap;
        }
    };
    if (!style_.iconTrailing) {
        drawIcon();
    }
    if (!shown.isEmpty()) {
        p.setFont(style_.font);
        p.setPen(style_.color);
        p.drawText(QRectF(x, 0, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
        // Advancing by the gap here places a trailing icon one gap after the text.
        x += textWidth + gap;
    }
    if (style_.iconTrailing) {
        drawIcon();
    }
    if (hasFocus() && keyboardFocus_) {
        painting::drawFocusRing(p, box.adjusted(1, 1, -1, -1), style_.radius);
    }
}

// The focus ring shows only for focus that came from the keyboard.
void PillButton::focusInEvent(QFocusEvent* event) {
    // Focus from a mouse click or any other reason leaves this false.
    keyboardFocus_ = event->reason() == Qt::TabFocusReason ||
                     event->reason() == Qt::BacktabFocusReason ||
                     event->reason() == Qt::ShortcutFocusReason;
    QAbstractButton::focusInEvent(event);
}

void PillButton::focusOutEvent(QFocusEvent* event) {
    keyboardFocus_ = false;
    QAbstractButton::focusOutEvent(event);
}

}  // namespace qv
