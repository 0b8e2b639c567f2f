#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

// A private X display for the desktop tests: Xvfb on a display number it picks itself (one
// that is free), with the openbox window manager and trayer, a panel at the top right that
// takes in tray icons (XEmbed), on it. All stop when it goes.
class XDisplay {
  public:
    XDisplay() {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            error_ = "no pipe";
            return;
        }
        xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0",
                       "1920x1200x24", "-nolisten", "tcp", "-noreset"},
                      pipeFds[1]);
        ::close(pipeFds[1]);
        if (xvfb_ <= 0) {
            ::close(pipeFds[0]);
            error_ = "cannot start Xvfb (is the xvfb package installed?)";
            return;
        }
        // Xvfb writes its display number once it accepts connections.
        std::string number;
        char c;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(pipeFds[0]);
        if (number.empty()) {
            error_ = "Xvfb did not start";
            return;
        }
        name_ = ":" + number;
        ::setenv("DISPLAY", name_.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        openbox_ = spawn({"openbox", "--sm-disable"});
        // The window manager is up once it owns the screen; give it a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        tray_ = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                       "--height", "24", "--SetDockType", "true", "--SetPartialStrut", "true",
                       "--transparent", "true", "--alpha", "0", "--tint", "0x303030"});
        // The tray takes icons once its panel is on screen.
        for (int i = 0; i < 100 && !hasWindowNamed("^panel$"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!hasWindowNamed("^panel$")) {
            error_ = "the tray (trayer) did not start (is the trayer package installed?)";
        }
    }
    ~XDisplay() {
        stop(tray_);
        stop(openbox_);
        stop(xvfb_);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

  private:
    static bool hasWindowNamed(const std::string& pattern) {
        const std::string command =
            "xdotool search --onlyvisible --name '" + pattern + "' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    static pid_t spawn(const std::vector<std::string>& args, int keepFd = -1) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != keepFd) {
                    ::close(fd);
                }
            }
            std::vector<char*> argv;
            for (const auto& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }
    static void stop(pid_t pid) {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 50; ++i) {
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }

    pid_t xvfb_ = -1;
    pid_t openbox_ = -1;
    pid_t tray_ = -1;
    std::string name_;
    std::string error_;
};

}  // namespace qv::testing
