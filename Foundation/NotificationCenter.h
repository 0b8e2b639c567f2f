#pragma once

#include <functional>
#include <map>
#include <string>

#include "Foundation/Observable.h"

namespace qv {

// Names of the notifications the program posts to the default centre.
namespace Notifications {
// "Save" (Ctrl+S): the main window saves into the last preset file, else asks where.
inline constexpr const char* presetSave = "presetSave";
// "Save As..." (Ctrl+Shift+S): the main window asks where to save.
inline constexpr const char* presetSaveAs = "presetSaveAs";
}  // namespace Notifications

// Named notifications inside the program, without an object or extra information: whoever
// posts need not know who listens (the menu's Save commands and the main window). Observers
// added or removed while a notification is delivered take effect with the next one. Main
// thread.
class NotificationCenter {
  public:
    // The program's one centre.
    static NotificationCenter& defaultCenter();

    // Calls `observer` for every `name` posted while the subscription lives.
    Subscription addObserver(const std::string& name, std::function<void()> observer);
    // Calls the observers of `name`, in the order they were added.
    void post(const std::string& name) const;

  private:
    std::map<std::string, Notifier<>> observers_;
};

}  // namespace qv
