/*
 * A fixed-size, tab-focusable, checkable button for one bus, labelled and named by its id. A click
 * never flips its own checked state. It reports the click through onToggle and paints from the
 * checked state that its owner sets.
 */
#include "Views/Components/BusButton.h"

#include <QPainter>

#include "Views/Components/Painting.h"
#include "Views/Theme.h"

namespace qv {

BusButton::BusButton(int busId, QWidget* parent) : QAbstractButton(parent), busId_(busId) {
    setText(QString::number(busId));
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Bus %1").arg(busId));
}

// Overriding this stops QAbstractButton from flipping the checked state on a click or Space. The
// state changes only when the owner calls setActive.
void BusButton::nextCheckState() {
    // The owner decides: it changes the assignments and sets isActive from them.
    emit onToggle(busId_);
}

void BusButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = Theme::busColor(busId_);
    const bool active = isActive();
    const QRectF box(0, 0, 20, 20);
    // The fill comes first. The outline is inset half a point so that the 1-point pen lies wholly
    // inside the 20 × 20 box.
    painting::fillRoundedRect(p, box, 3, active ? colour : Theme::surface());
    p.setPen(QPen(Theme::withOpacity(colour, 0.5), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 2.5, 2.5);
    painting::drawCentredText(p, box, text(), Theme::font(10, Theme::Weight::bold),
                              active ? QColor(Qt::black) : Theme::textMuted());
    if (hasFocus()) {
        // The focus ring lies one point outside the box on every side, just clear of the outline.
        painting::drawFocusRing(p, box.adjusted(-1, -1, 1, 1), 4);
    }
}

}  // namespace qv
