/*
 * Turns the argument list, which excludes the program name, into a CommandLineOptions value or a
 * usage error, and supplies the help text. parseCommandLine walks the arguments once. Flag options
 * set booleans, while value options take the next argument through a small lambda that advances
 * the index. After the loop, checks across options reject combinations that do not fit together.
 * The first error stops parsing and returns a result with empty options and a message.
 */
#include "App/CommandLine.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace qv {

// This text is not generated from the parser, so an option added to parseCommandLine has to be
// described here by hand.
std::string usageText() {
    return "Usage: quorvanta [options]\n"
           "\n"
           "  (no options)            desktop app: main window and tray icon\n"
           "  --headless              the mixer without any window; stops on SIGINT/SIGTERM\n"
           "  --devices FILE          use the virtual devices described in FILE\n"
           "  --preset FILE           apply this preset at start-up\n"
           "  --save-preset FILE      capture the mixer after start-up and save it to FILE\n"
           "  --power-mode MODE       alwaysOn | eco | ecoSleep (default eco)\n"
           "  --buffer-size FRAMES    128 | 256 | 512 | 1024 | 2048 (default 128): the frames\n"
           "                          the mixer handles at a time, as the window's menu sets\n"
           "  --render SECONDS --out DIR\n"
           "                          with --devices: render SECONDS of audio in virtual time\n"
           "                          and write DIR/<device uid>.wav for every output device\n"
           "  --stats                 with --render: print the time each cycle took (p50, p99,\n"
           "                          p99.9, max) in µs and as a share of the buffer period,\n"
           "                          and write every cycle's time to DIR/cycle-times.txt\n"
           "  --list-devices          print the output and input devices, then exit\n"
           "  --list-apps             print the capturable applications (id and name), then exit\n"
           "  --send \"COMMAND\"        hand a command to the running mixer and print its answer:\n"
           "                          show | fader bus N DB | mute bus N on|off|toggle |\n"
           "                          fader channel NAME DB | mute channel NAME on|off|toggle |\n"
           "                          solo channel NAME on|off|toggle | preset FILE |\n"
           "                          power-mode alwaysOn|eco|ecoSleep\n"
           "  --screenshot FILE       render the main window to FILE (PNG) and exit\n"
           "  --screenshot-controls FILE\n"
           "                          render every control of the mixer window in its main\n"
           "                          states to FILE (PNG, no display needed) and exit\n"
           "  --version               print the version\n"
           "  --help                  print this help\n";
}

CommandLineResult parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLineOptions o;
    // A result with empty options and a message is how the caller tells a usage error from
    // success.
    auto fail = [](std::string message) { return CommandLineResult{std::nullopt, message}; };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // The next argument is refused when it starts with "--". So "--preset --headless" reports
        // a missing file instead of reading the flag as a file name. On success, i moves past the
        // value that was taken, so the loop does not read it again as an option.
        auto value = [&](std::string& out) -> bool {
            if (i + 1 >= arguments.size() || arguments[i + 1].rfind("--", 0) == 0) {
                return false;
            }
            out = arguments[++i];
            return true;
        };
        std::string v;
        // Help and version only set flags and parsing goes on, so an invalid option later on the
        // line still fails.
        if (arg == "--help" || arg == "-h") {
            o.showHelp = true;
        } else if (arg == "--version") {
            o.showVersion = true;
        } else if (arg == "--headless") {
            o.headless = true;
        } else if (arg == "--list-devices") {
            o.listDevices = true;
        } else if (arg == "--stats") {
            o.stats = true;
        } else if (arg == "--screenshot-controls") {
            if (!value(v) || v.empty()) {
                return fail("--screenshot-controls needs a FILE to write the PNG to");
            }
            o.screenshotControlsFile = v;
        } else if (arg == "--list-apps") {
            o.listApps = true;
        } else if (arg == "--send") {
            // --send does not go through value(), so its command may itself start with "--". Only
            // a missing or empty command is rejected.
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
                return fail("--send needs a command, for example --send \"mute bus 1 toggle\"");
            }
            o.sendCommand = arguments[++i];
        } else if (arg == "--devices" || arg == "--preset" || arg == "--save-preset" ||
                   arg == "--out" || arg == "--screenshot") {
            // All path options share one branch, and the chain of ifs picks the field. When an
            // option is repeated, the later value overwrites the earlier one.
            if (!value(v) || v.empty()) {
                return fail(arg + " needs a file or folder");
            }
            if (arg == "--devices")
                o.devicesFile = v;
            if (arg == "--preset")
                o.presetFile = v;
            if (arg == "--save-preset")
                o.savePresetFile = v;
            if (arg == "--out")
                o.outDir = v;
            if (arg == "--screenshot")
                o.screenshotFile = v;
        } else if (arg == "--power-mode") {
            if (!value(v)) {
                return fail("--power-mode needs one of alwaysOn, eco, ecoSleep");
            }
            // An empty value gets past value() and is then judged by powerModeFromName, which
            // decides whether it names a mode.
            o.powerMode = powerModeFromName(v);
            if (!o.powerMode) {
                return fail("unknown power mode '" + v + "' (use alwaysOn, eco or ecoSleep)");
            }
        } else if (arg == "--buffer-size") {
            if (!value(v)) {
                return fail("--buffer-size needs one of 128, 256, 512, 1024, 2048");
            }
            // The value is compared as text against each allowed size. So "256" sets 256, while
            // "0256" or "256.0" match nothing and are rejected below.
            for (std::uint32_t size : kBufferSizes) {
                if (v == std::to_string(size)) {
                    o.bufferSize = size;
                }
            }
            if (!o.bufferSize) {
                return fail("unknown buffer size '" + v + "' (use 128, 256, 512, 1024 or 2048)");
            }
        } else if (arg == "--render") {
            if (!value(v)) {
                return fail("--render needs a number of seconds");
            }
            char* end = nullptr;
            // end must reach the terminator, so "10s" fails at the 's'. Forms strtod accepts, such
            // as "1e1" for 10 seconds, pass. Values that are not finite, zero or negative, or
            // above 86400 seconds (one day) are rejected.
            double seconds = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
                seconds > 24 * 3600) {
                return fail("--render needs a positive number of seconds, not '" + v + "'");
            }
            o.renderSeconds = seconds;
        } else {
            return fail("unknown option '" + arg + "'");
        }
    }
    // Exactly two arguments means --send and its command are the whole line. For example, "--send
    // show --headless" fails here.
    if (o.sendCommand && arguments.size() != 2) {
        return fail("--send is used alone");
    }
    // The render checks run in this order, so --render with neither --out nor --devices reports
    // the missing --out first.
    if (o.renderSeconds && !o.outDir) {
        return fail("--render needs --out DIR");
    }
    if (o.outDir && !o.renderSeconds) {
        return fail("--out is only used with --render");
    }
    if (o.stats && !o.renderSeconds) {
        return fail("--stats is only used with --render");
    }
    if (o.renderSeconds && !o.devicesFile) {
        return fail("--render needs --devices FILE");
    }
    // On success the error string is empty.
    return {o, {}};
}

}  // namespace qv
