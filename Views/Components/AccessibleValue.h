#pragma once

#include <QAccessible>
#include <QString>

namespace qv {

// What a screen reader needs of a control that edits one number: its range, steps, the value
// and how to say it ("−6 dB"). Controls that implement it get an accessible interface with
// their accessible name, the spoken value and the value interface (so assistive tools can read
// and set the value); see installAccessibleValueFactory().
class AccessibleValue {
  public:
    virtual ~AccessibleValue() = default;
    virtual double accessibleValue() const = 0;
    virtual double accessibleMinimum() const = 0;
    virtual double accessibleMaximum() const = 0;
    virtual double accessibleStep() const = 0;
    // Sets the value as a user gesture would (clamped, written through, announced).
    virtual void setAccessibleValue(double value) = 0;
    virtual QString accessibleValueText() const = 0;
    virtual QAccessible::Role accessibleRole() const { return QAccessible::Slider; }
};

// Registers the accessible interface of AccessibleValue controls with Qt, once.
void installAccessibleValueFactory();

// Tells assistive tools that `control`'s value changed.
void announceValueChange(QObject* control, double value);

// A level in dB as spoken: "−6 dB", "0 dB", "+3 dB" (whole decibels, a real minus sign).
QString decibelText(double dB);

}  // namespace qv
