/*
 * Implements the value handling shared by knobs and faders. Every write goes through binding_,
 * clamped by clampToRange. The binding's subscription then calls boundValueChanged and announces
 * each new value. Gestures use editValue, which also emits valueEdited; setValue writes without
 * that signal.
 */
#include "Views/Components/ValueControl.h"

#include <QKeyEvent>

#include <algorithm>
#include <cmath>

namespace qv {

ValueControl::ValueControl(float minimum, float maximum, float initial, QWidget* parent)
    : QWidget(parent), binding_(initial), minimum_(minimum), maximum_(maximum) {
    installAccessibleValueFactory();
    // Strong focus accepts both Tab and click focus, so keys reach the control.
    setFocusPolicy(Qt::StrongFocus);
    subscribe();
}

void ValueControl::subscribe() {
    // Replacing the subscription drops the one on any earlier binding.
    subscription_ = binding_.repaint(this, [this](const float& v) {
        boundValueChanged(v);
        announceValueChange(this, v);
    });
}

void ValueControl::setBinding(Binding<float> binding) {
    binding_ = std::move(binding);
    subscribe();
    // Called directly so that a subclass matches the new binding's current value at once.
    boundValueChanged(value());
    update();
}

void ValueControl::setValue(float value) {
    binding_.set(clampToRange(value));
}

void ValueControl::setRange(float minimum, float maximum) {
    // Arguments in either order give an ordered range.
    minimum_ = std::min(minimum, maximum);
    maximum_ = std::max(minimum, maximum);
    update();
}

void ValueControl::setSteps(float small, float large) {
    smallStep_ = small;
    largeStep_ = large;
}

void ValueControl::setAccessibleValue(double value) {
    // Writes from assistive tools count as gestures and emit valueEdited.
    editValue(static_cast<float>(value));
}

float ValueControl::clampToRange(float value) const {
    if (std::isnan(value)) {
        // NaN becomes the reset value, since std::clamp cannot order it.
        return resetValue();
    }
    return std::clamp(value, minimum_, maximum_);
}

void ValueControl::editValue(float value, bool always) {
    const float clamped = clampToRange(value);
    // Unless always is set, a clamped value equal to the current one writes and signals nothing,
    // as when Up is pressed at the maximum.
    if (!always && clamped == this->value()) {
        return;
    }
    binding_.set(clamped);
    emit valueEdited(clamped);
}

void ValueControl::keyPressEvent(QKeyEvent* event) {
    const float v = value();
    switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Right:
            editValue(v + smallStep_);
            break;
        case Qt::Key_Down:
        case Qt::Key_Left:
            editValue(v - smallStep_);
            break;
        case Qt::Key_PageUp:
            editValue(v + largeStep_);
            break;
        case Qt::Key_PageDown:
            editValue(v - largeStep_);
            break;
        case Qt::Key_Home:
            resetFromGesture();
            break;
        default:
            // Other keys go to QWidget and are not accepted here.
            QWidget::keyPressEvent(event);
            return;
    }
    event->accept();
}

void ValueControl::focusInEvent(QFocusEvent* event) {
    keyboardFocus_ = event->reason() == Qt::TabFocusReason ||
                     event->reason() == Qt::BacktabFocusReason ||
                     event->reason() == Qt::ShortcutFocusReason;
    // Repaints so the focus ring appears or disappears.
    update();
    QWidget::focusInEvent(event);
}

void ValueControl::focusOutEvent(QFocusEvent* event) {
    keyboardFocus_ = false;
    update();
    QWidget::focusOutEvent(event);
}

}  // namespace qv
