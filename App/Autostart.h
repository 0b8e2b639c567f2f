#pragma once

#include <string>

namespace qv {

// The XDG autostart entry that starts the mixer when the user logs in ("Beim Anmelden
// starten"): $XDG_CONFIG_HOME/autostart/quorvanta.desktop, ~/.config when the variable is
// unset. Main thread.
class Autostart {
  public:
    // Where the entry lives; empty when neither XDG_CONFIG_HOME nor HOME is set.
    static std::string entryPath();
    // Whether the desktop will start the mixer at login: the entry is there and not hidden.
    static bool isEnabled();
    // Writes the entry for `program` (a full path), or removes it. A new entry replaces the
    // old one only once it is complete. False and the reason when the folder cannot be
    // written; nothing else changes then.
    static bool setEnabled(bool enabled, const std::string& program, std::string* error);
    // The entry's text for `program`.
    static std::string entryText(const std::string& program);
    // One argument of an Exec line, quoted and escaped as the desktop entry format asks.
    static std::string execArgument(const std::string& argument);
};

}  // namespace qv
