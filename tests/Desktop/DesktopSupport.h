#pragma once

// Helpers of the desktop tests: real X events through xdotool, the windows the X server shows,
// pictures of the screen, and the program itself started with folders of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

namespace fs = std::filesystem;

// Runs a shell command and returns its standard output.
inline std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            text += buffer;
        }
        ::pclose(pipe);
    }
    return text;
}

// Real pointer and key events through the X server, as a user's mouse and keyboard make them.
inline void xdotool(const std::string& arguments) {
    ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
}

inline std::string at(QPoint p) {
    return std::to_string(p.x()) + " " + std::to_string(p.y());
}

// A window the X server shows.
struct XWindow {
    std::string id;
    QRect geometry;  // position as xdotool reports it, size
};

// The shown windows whose class name matches `pattern` (or their name, with `byName`).
inline std::vector<XWindow> visibleWindows(const std::string& pattern, bool byName = false) {
    std::vector<XWindow> windows;
    std::istringstream ids(output(std::string("xdotool search --onlyvisible ") +
                                  (byName ? "--name '" : "--classname '") + pattern +
                                  "' 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
        std::istringstream shell(output("xdotool getwindowgeometry --shell " + id));
        XWindow window{id, {}};
        int x = 0, y = 0, w = 0, h = 0;
        for (std::string line; std::getline(shell, line);) {
            std::sscanf(line.c_str(), "X=%d", &x);
            std::sscanf(line.c_str(), "Y=%d", &y);
            std::sscanf(line.c_str(), "WIDTH=%d", &w);
            std::sscanf(line.c_str(), "HEIGHT=%d", &h);
        }
        window.geometry = QRect(x, y, w, h);
        windows.push_back(window);
    }
    return windows;
}

// Waits up to `seconds` for `done`, letting this process's own windows run meanwhile.
inline bool waitFor(const std::function<bool()>& done, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QTest::qWait(100);
    }
    return true;
}

// The screen point at `offset` inside `window` (the pointer goes there to find out).
inline QPoint screenPoint(const XWindow& window, QPoint offset) {
    int x = 0, y = 0;
    std::sscanf(output("xdotool mousemove --window " + window.id + " " + at(offset) +
                       " sleep 0.1 getmouselocation")
                    .c_str(),
                "x:%d y:%d", &x, &y);
    return QPoint(x, y);
}

// Keeps a picture of `area` of the screen where QUORVANTA_SCREENSHOT_DIR says, to look at.
inline void saveScreenshot(const QRect& area, const std::string& name) {
    const char* folder = std::getenv("QUORVANTA_SCREENSHOT_DIR");
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!folder || !screen) {
        return;
    }
    fs::create_directories(folder);
    const QPixmap picture = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    picture.save(QString::fromStdString((fs::path(folder) / name).string()));
}

// The program, started the way a desktop starts it, with settings, runtime files and a home
// of its own, on virtual devices, without a session bus (so that its tray icon goes to the
// XEmbed tray of the test's display) and without the update feed.
class DesktopProgram {
  public:
    explicit DesktopProgram(const std::string& name) {
        dir_ = fs::temp_directory_path() / ("quorvanta-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "config" / "Quorvanta");
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "runtime");
        ::chmod((dir_ / "runtime").c_str(), 0700);
        std::ofstream(dir_ / "devices.json") << R"({
          "devices": [ { "uid": "speakers", "name": "Speakers", "transport": "bltn",
                         "output": { "channels": 2 } } ] })";
    }
    ~DesktopProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    DesktopProgram(const DesktopProgram&) = delete;
    DesktopProgram& operator=(const DesktopProgram&) = delete;

    // What a user who agreed before has stored: the agreement's version.
    void acceptAgreement() {
        std::ofstream(settingsFile()) << "[General]\nkessra_eula_accepted_version=2026-03-28\n";
    }
    fs::path settingsFile() const { return dir_ / "config" / "Quorvanta" / "Quorvanta.conf"; }

    // Starts the program; its standard output goes to a file.
    void start() { pid_ = spawn(dir_ / "out.txt"); }
    // Starts it once more, as a second start by the user would, and returns its exit status.
    int runAgain() {
        const pid_t pid = spawn(dir_ / "second.txt");
        int status = 0;
        for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Asks it to end as the session does (SIGTERM) and returns its exit status.
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool isRunning() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
    std::string log() const {
        std::ifstream in(dir_ / "out.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Its tray icon: the one small window of the program.
    std::vector<XWindow> trayIcons() const {
        std::vector<XWindow> icons;
        for (const auto& w : visibleWindows("^quorvanta$")) {
            if (w.geometry.width() > 1 && w.geometry.width() <= 48 && w.geometry.height() <= 48) {
                icons.push_back(w);
            }
        }
        return icons;
    }
    // Its windows of the given size.
    std::vector<XWindow> windowsSized(QSize size) const {
        std::vector<XWindow> found;
        for (const auto& w : visibleWindows("^quorvanta$")) {
            if (w.geometry.size() == size) {
                found.push_back(w);
            }
        }
        return found;
    }
    // Its main window, when shown.
    std::vector<XWindow> mainWindows() const {
        std::vector<XWindow> found;
        for (const auto& w : visibleWindows("^Quorvanta$", true)) {
            if (w.geometry.width() > 400) {
                found.push_back(w);
            }
        }
        return found;
    }

  private:
    pid_t spawn(const fs::path& out) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
            ::setenv("HOME", (dir_ / "home").c_str(), 1);
            ::setenv("QUORVANTA_UPDATE_URLS", "", 1);
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            if (!std::freopen(out.c_str(), "w", stdout)) {
                ::_exit(126);
            }
            ::execl(QUORVANTA_BINARY, QUORVANTA_BINARY, "--devices",
                    (dir_ / "devices.json").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }

    fs::path dir_;
    pid_t pid_ = -1;
};

}  // namespace qv::testing
