#pragma once

#include <QWidget>

#include "Foundation/Observable.h"
#include "Views/Binding.h"
#include "Views/Components/AccessibleValue.h"

namespace qv {

// Base of the controls that edit one number through a binding (knobs and faders): the value's
// range, keyboard steps, the reset value, accessibility and the write-through of gestures.
// Keys: arrows in small steps (up and right raise), Page Up/Down in large ones, Home resets.
// Main thread.
class ValueControl : public QWidget, public AccessibleValue {
    Q_OBJECT

  public:
    // The bound value.
    float value() const { return binding_.get(); }
    // Writes `value`, clamped to the range, through the binding (no gesture signal).
    void setValue(float value);
    // Binds the control to a value owned elsewhere; it repaints when that value changes.
    void setBinding(Binding<float> binding);
    const Binding<float>& binding() const { return binding_; }

    float minimum() const { return minimum_; }
    float maximum() const { return maximum_; }
    void setRange(float minimum, float maximum);
    void setSteps(float small, float large);

    // What a double-click or Home sets.
    virtual float resetValue() const = 0;

    double accessibleValue() const override { return value(); }
    double accessibleMinimum() const override { return minimum_; }
    double accessibleMaximum() const override { return maximum_; }
    double accessibleStep() const override { return smallStep_; }
    void setAccessibleValue(double value) override;

  signals:
    // A gesture (pointer, key or assistive tool) wrote `value` through the binding.
    void valueEdited(float value);

  protected:
    ValueControl(float minimum, float maximum, float initial, QWidget* parent);

    // Writes a value from a gesture: clamped, written through and announced. Unless `always`,
    // nothing is written when the clamped value equals the current one.
    void editValue(float value, bool always = false);
    void resetFromGesture() { editValue(resetValue(), true); }
    float clampToRange(float value) const;
    // Whether the last focus came from the keyboard, so that a focus ring is worth drawing.
    bool showsFocusRing() const { return hasFocus() && keyboardFocus_; }

    // Called after the bound value changed (from a gesture or from elsewhere).
    virtual void boundValueChanged(float value) { (void)value; }

    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void subscribe();

    Binding<float> binding_;
    Subscription subscription_;
    float minimum_;
    float maximum_;
    float smallStep_ = 1.0f;
    float largeStep_ = 6.0f;
    bool keyboardFocus_ = false;
};

}  // namespace qv
