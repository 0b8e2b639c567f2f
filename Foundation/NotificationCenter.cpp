/*
 * Keeps one Notifier per notification name, created when the first observer of that name is added;
 * posting delivers through it.
 */
#include "Foundation/NotificationCenter.h"

namespace qv {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

Subscription NotificationCenter::addObserver(const std::string& name,
                                             std::function<void()> observer) {
    return observers_[name].subscribe([observer = std::move(observer)] { observer(); });
}

void NotificationCenter::post(const std::string& name) const {
    // A name that nobody ever observed is ignored.
    if (auto it = observers_.find(name); it != observers_.end()) {
        it->second.notify();
    }
}

}  // namespace qv
