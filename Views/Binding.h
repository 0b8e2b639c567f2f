#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <utility>

#include "Foundation/Observable.h"

namespace qv {

// A two-way connection between a control and a value owned elsewhere: normally an observable
// field of a channel or a bus, otherwise a value of the binding's own. A binding keeps the
// field's owner alive for as long as it lives. Main thread.
template <class T>
class Binding {
  public:
    // A value of its own, starting at `initial`.
    explicit Binding(T initial = T{})
        : field_(std::make_shared<Published<T>>(nullptr, std::move(initial))) {}

    // The field `field` of `owner`.
    template <class Owner>
    static Binding to(const std::shared_ptr<Owner>& owner, Published<T>& field) {
        return Binding(std::shared_ptr<Published<T>>(owner, &field));
    }

    decltype(auto) get() const { return field_->get(); }
    // Writes through to the field; its observers (and the owner's) hear of it.
    void set(T value) const { field_->set(std::move(value)); }

    // Calls `changed` with each new value for as long as the subscription lives.
    Subscription observe(std::function<void(const T&)> changed) const {
        return field_->observeDidSet(std::move(changed));
    }

    // Repaints `widget`, and only it, whenever the value changes, then calls `changed` (when
    // given) with the new value. Nothing happens once the widget is gone.
    Subscription repaint(QWidget* widget, std::function<void(const T&)> changed = {}) const {
        QPointer<QWidget> guard(widget);
        return observe([guard, changed = std::move(changed)](const T& value) {
            if (!guard) {
                return;
            }
            guard->update();
            if (changed) {
                changed(value);
            }
        });
    }

    bool refersTo(const Published<T>& field) const { return field_.get() == &field; }

  private:
    explicit Binding(std::shared_ptr<Published<T>> field) : field_(std::move(field)) {}

    std::shared_ptr<Published<T>> field_;
};

// Binds `owner`'s field: `bindField(channel, channel->faderLevel)`.
template <class Owner, class T>
Binding<T> bindField(const std::shared_ptr<Owner>& owner, Published<T>& field) {
    return Binding<T>::to(owner, field);
}

}  // namespace qv
