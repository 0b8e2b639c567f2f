/*
 * Connects controls that implement AccessibleValue to Qt's accessibility framework.
 * installAccessibleValueFactory registers a factory with Qt once. For any object that is both a
 * QWidget and an AccessibleValue, the factory builds an accessible widget that reads range, step,
 * value and spoken text from the control and passes writes back to setAccessibleValue.
 * announceValueChange posts value-change events, and decibelText formats a level for speech.
 */
#include "Views/Components/AccessibleValue.h"

#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QWidget>

#include <cmath>
#include <mutex>

namespace qv {
namespace {

class AccessibleValueWidget final : public QAccessibleWidget, public QAccessibleValueInterface {
  public:
    AccessibleValueWidget(QWidget* widget, AccessibleValue* value)
        : QAccessibleWidget(widget, value->accessibleRole()), value_(value) {}

    // Qt reaches the value interface through this cast. Without the ValueInterface branch,
    // assistive tools would see only the plain widget interface and could not read or set the
    // number.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) {
            return static_cast<QAccessibleValueInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) {
            return value_->accessibleValueText();
        }
        return QAccessibleWidget::text(t);
    }

    QVariant currentValue() const override { return value_->accessibleValue(); }
    // Writes from assistive tools are ignored while the widget is disabled, matching what a mouse
    // or keyboard could do.
    void setCurrentValue(const QVariant& value) override {
        if (widget()->isEnabled()) {
            value_->setAccessibleValue(value.toDouble());
        }
    }
    QVariant maximumValue() const override { return value_->accessibleMaximum(); }
    QVariant minimumValue() const override { return value_->accessibleMinimum(); }
    QVariant minimumStepSize() const override { return value_->accessibleStep(); }

  private:
    AccessibleValue* value_;
};

// Returns null for objects that are not both a widget and an AccessibleValue, so Qt moves on to
// its other factories for them.
QAccessibleInterface* accessibleValueFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    auto* value = dynamic_cast<AccessibleValue*>(object);
    if (widget && value) {
        return new AccessibleValueWidget(widget, value);
    }
    return nullptr;
}

}  // namespace

void installAccessibleValueFactory() {
    // call_once makes repeated calls harmless, so the factory is registered with Qt only a single
    // time.
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(accessibleValueFactory); });
}

void announceValueChange(QObject* control, double value) {
    // No event is built when no assistive client is listening.
    if (!QAccessible::isActive()) {
        return;
    }
    QAccessibleValueChangeEvent event(control, value);
    QAccessible::updateAccessibility(&event);
}

QString decibelText(double dB) {
    // lround rounds halves away from zero, so -5.5 gives -6 and prints as "−6 dB". Anything from
    // -0.49 to 0.49 rounds to 0 and prints as "0 dB" with no sign.
    const long whole = std::lround(dB);
    if (whole == 0) {
        return QStringLiteral("0 dB");
    }
    if (whole < 0) {
        // Negative levels print their magnitude after a minus-sign character, so -6.2 becomes "−6
        // dB".
        return QString(QChar(0x2212)) + QString::number(-whole) + QStringLiteral(" dB");
    }
    return QStringLiteral("+") + QString::number(whole) + QStringLiteral(" dB");
}

}  // namespace qv
