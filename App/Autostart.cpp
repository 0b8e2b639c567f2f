/*
 * Manages the per-user XDG autostart desktop entry. entryPath picks where the file lives, from
 * XDG_CONFIG_HOME or else HOME. entryText builds the entry's text, with the program path quoted
 * for the Exec line by execArgument. isEnabled reads the file back, and setEnabled either deletes
 * it or writes it to a temporary file that is then renamed into place. Every method is static, and
 * the file on disk is the only state they share.
 */
#include "App/Autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qv {

namespace fs = std::filesystem;

std::string Autostart::entryPath() {
    fs::path config;
    // XDG_CONFIG_HOME counts only when it is an absolute path. An unset, empty or relative value
    // falls back to HOME/.config.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config = fs::path(home) / ".config";
    } else {
        // An empty result means there is no location. isEnabled then reports false and setEnabled
        // reports an error.
        return "";
    }
    return (config / "autostart" / "quorvanta.desktop").string();
}

std::string Autostart::execArgument(const std::string& argument) {
    // Plain words stay as they are; anything else goes in double quotes, with the quote, the
    // backquote, the dollar sign and the backslash escaped inside. A percent sign is doubled either
    // way (field codes start with it).
    bool plain = !argument.empty();
    for (char c : argument) {
        // One character from this set is enough to force quoting. For example, /opt/my app
        // contains a space and becomes "/opt/my app".
        if (std::string_view(" \t\n\"'\\><~|&;$*?#()`=").find(c) != std::string_view::npos) {
            plain = false;
        }
    }
    std::string out;
    if (!plain) {
        out += '"';
    }
    for (char c : argument) {
        if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out += '\\';
        }
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    if (!plain) {
        out += '"';
    }
    // The entry format reads a backslash in a value as an escape as well.
    std::string escaped;
    // The second pass doubles every backslash, including those added above. For example, a$b
    // becomes "a\$b" in the first pass and "a\\$b" here.
    for (char c : out) {
        escaped += c;
        if (c == '\\') {
            escaped += '\\';
        }
    }
    return escaped;
}

std::string Autostart::entryText(const std::string& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvanta\n"
           "Comment=Mix microphones and application audio onto several output devices\n"
           "Exec=" +
           execArgument(program) +
           "\n"
           "Icon=org.quorvanta.Quorvanta\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool Autostart::isEnabled() {
    const std::string path = entryPath();
    std::ifstream in(path);
    // Lines are compared whole, so a line such as Hidden = true with spaces is not recognised and
    // the entry still counts as enabled.
    if (path.empty() || !in) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") {
            return false;
        }
    }
    return true;
}

// error is written on every failure without a null check, so callers must pass a valid pointer.
bool Autostart::setEnabled(bool enabled, const std::string& program, std::string* error) {
    const std::string path = entryPath();
    if (path.empty()) {
        *error = "neither XDG_CONFIG_HOME nor HOME is set";
        return false;
    }
    std::error_code ec;
    if (!enabled) {
        // Removing a file that does not exist sets no error, so disabling an entry that is already
        // absent succeeds.
        fs::remove(path, ec);
        if (ec) {
            *error = "cannot remove " + path + ": " + ec.message();
            return false;
        }
        return true;
    }
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) {
        *error = "cannot create " + fs::path(path).parent_path().string() + ": " + ec.message();
        return false;
    }
    // The process id in the name keeps two running instances from writing the same temporary file.
    const std::string temporary = path + ".new-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << entryText(program);
        // The stream is closed before it is checked, so a failure while flushing the buffered text
        // also counts as a failed write.
        out.close();
        if (!out) {
            fs::remove(temporary, ec);
            *error = "cannot write " + temporary;
            return false;
        }
    }
    // The temporary file sits in the same folder, so the rename replaces the old entry in one
    // step. A reader then sees either the old file or the complete new one.
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        *error = "cannot write " + path + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace qv
