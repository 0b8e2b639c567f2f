/*
 * A circular checkable button whose on/off state lives in a Binding<bool>. The binding drives the
 * checked state and repainting, and a click writes the inverse back through the binding and emits
 * toggledByUser.
 */
#include "Views/Components/EnableToggle.h"

#include <QPainter>

#include "Views/Components/Painting.h"
#include "Views/Theme.h"

namespace qv {

EnableToggle::EnableToggle(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("On"));
    // Subscribes to the default binding, a false value of its own, so the toggle works before
    // setBinding is called.
    subscribe();
}

void EnableToggle::setBinding(Binding<bool> binding) {
    binding_ = std::move(binding);
    subscribe();
}

void EnableToggle::subscribe() {
    // The repaint subscription mirrors writes made from elsewhere into the checked state. The
    // direct setChecked applies the value the binding holds now.
    subscription_ = binding_.repaint(this, [this](const bool& on) { setChecked(on); });
    setChecked(binding_.get());
}

// Replaces QAbstractButton's own flip: the binding is inverted first, and isChecked then follows
// it.
void EnableToggle::nextCheckState() {
    const bool on = !binding_.get();
    binding_.set(on);
    setChecked(on);
    emit toggledByUser(on);
}

void EnableToggle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The fill reads the binding through isOn, not isChecked.
    p.setBrush(isOn() ? Theme::green() : Theme::surface());
    p.setPen(QPen(Theme::border(), 1));
    p.drawEllipse(circle);
    if (hasFocus()) {
        painting::drawFocusRing(p, QRectF(rect()), 6);
    }
}

}  // namespace qv
