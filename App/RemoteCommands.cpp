/*
 * Turns a line of remote-control text into a RemoteCommand, writes a command back as text, and
 * carries commands out. parseRemoteCommand splits the line into words, picks the verb and checks
 * each argument. It returns either the command or a message for the sender. remoteCommandText
 * gives a text form of a command, with a relative preset path made absolute against a working
 * folder. RemoteCommandHandler::handle parses the line, lets apply change the engine, a channel or
 * the presets, and answers "ok" or a reason, always folded onto one line.
 */
#include "App/RemoteCommands.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "Audio/MultiOutputEngine.h"
#include "Foundation/Log.h"
#include "Models/PresetManager.h"

namespace qv {
namespace {

using Words = std::vector<std::string>;

// Splits at blanks; "..." keeps blanks, and inside it \" and \\ stand for " and \.
std::variant<Words, std::string> splitWords(const std::string& text) {
    // Words are split at spaces, tabs and line breaks. mute channel "Mic \"A\"" on gives mute,
    // channel, Mic "A" and on. A quote opens a quoted word only at the start of a word, so ab"c
    // stays one plain word. A pair of quotes with nothing between them gives an empty word.
    Words words;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n') {
            ++i;
            continue;
        }
        std::string word;
        if (text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char c = text[i++];
                // A backslash escapes only a quote or another backslash; in "a\b" the backslash is
                // kept as it is.
                if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) {
                    word += text[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    word += c;
                }
            }
            if (!closed) {
                return std::string("a quote is not closed");
            }
        } else {
            while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' &&
                   text[i] != '\n') {
                word += text[i++];
            }
        }
        words.push_back(word);
    }
    return words;
}

// Does the reverse of splitWords' quoting, so any name, even one with blanks or quotes, comes back
// as one word.
std::string quoted(const std::string& word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// %g prints the shortest form up to six significant digits: -6.5 gives "-6.5" and 0 gives "0".
std::string levelText(double db) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", db);
    return text;
}

// A level in dB within the faders' range.
std::variant<float, std::string> parseLevel(const std::string& word) {
    std::string_view digits = word;
    // from_chars does not take a leading plus, so "+3" is read as "3".
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    double db = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), db);
    // The whole word must be read, so "3dB" fails because parsing stops at "d". from_chars accepts
    // "inf" and "nan", which isfinite then turns away.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !std::isfinite(db)) {
        return "'" + word + "' is not a level in dB";
    }
    if (db < kRemoteFaderMinDb || db > kRemoteFaderMaxDb) {
        return levelText(db) + " dB is outside the fader's range of -60 to +6 dB";
    }
    return static_cast<float>(db);
}

std::variant<RemoteCommand::Switch, std::string> parseSwitch(const std::string& word) {
    if (word == "on") {
        return RemoteCommand::Switch::on;
    }
    if (word == "off") {
        return RemoteCommand::Switch::off;
    }
    if (word == "toggle") {
        return RemoteCommand::Switch::toggle;
    }
    return "'" + word + "' is not on, off or toggle";
}

std::variant<int, std::string> parseBusNumber(const std::string& word) {
    int id = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), id);
    // Bus numbers start at 1; "0", "-1" and "2x" are refused.
    if (word.empty() || ec != std::errc() || end != word.data() + word.size() || id < 1) {
        return "'" + word + "' is not a bus number";
    }
    return id;
}

// Joins the words from first up to but not including last with single spaces. Unquoted runs of
// blanks therefore become one space.
std::string joined(const Words& words, std::size_t first, std::size_t last) {
    std::string text;
    for (std::size_t i = first; i < last; ++i) {
        text += (i == first ? "" : " ") + words[i];
    }
    return text;
}

// toggle inverts current; on and off set the value whatever it was.
bool apply(bool current, RemoteCommand::Switch value) {
    switch (value) {
        case RemoteCommand::Switch::on:
            return true;
        case RemoteCommand::Switch::off:
            return false;
        case RemoteCommand::Switch::toggle:
            break;
    }
    return !current;
}

// Turns line breaks into spaces so that every reply, including a logged preset error, stays on one
// line.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

}  // namespace

std::variant<RemoteCommand, std::string> parseRemoteCommand(const std::string& text) {
    auto split = splitWords(text);
    if (auto* error = std::get_if<std::string>(&split)) {
        return *error;
    }
    const Words& words = std::get<Words>(split);
    if (words.empty()) {
        return std::string("empty command (use show, fader, mute, solo, preset or power-mode)");
    }
    const std::string& verb = words[0];
    RemoteCommand command;
    if (verb == "show") {
        if (words.size() != 1) {
            return std::string("show takes nothing more");
        }
        command.verb = RemoteCommand::Verb::show;
        return command;
    }
    if (verb == "stats") {
        if (words.size() != 1) {
            return std::string("stats takes nothing more");
        }
        command.verb = RemoteCommand::Verb::stats;
        return command;
    }
    if (verb == "preset") {
        if (words.size() < 2) {
            return std::string("preset needs a FILE");
        }
        command.verb = RemoteCommand::Verb::preset;
        // The file may span several unquoted words, which are joined again with single spaces.
        command.file = joined(words, 1, words.size());
        return command;
    }
    if (verb == "power-mode") {
        if (words.size() != 2) {
            return std::string("power-mode needs one of alwaysOn, eco, ecoSleep");
        }
        auto mode = powerModeFromName(words[1]);
        if (!mode) {
            return "unknown power mode '" + words[1] + "' (use alwaysOn, eco or ecoSleep)";
        }
        command.verb = RemoteCommand::Verb::powerMode;
        command.mode = *mode;
        return command;
    }
    if (verb != "fader" && verb != "mute" && verb != "solo") {
        return "unknown command '" + verb + "' (use show, fader, mute, solo, preset or power-mode)";
    }
    const std::string what = verb == "fader" ? "DB" : "on|off|toggle";
    const std::string usage =
        verb == "solo" ? "solo needs 'channel NAME on|off|toggle'"
                       : verb + " needs 'bus N " + what + "' or 'channel NAME " + what + "'";
    // "bus" is not accepted for solo, so "solo bus 1 on" gets the usage message.
    const bool isBus = words.size() > 1 && words[1] == "bus" && verb != "solo";
    const bool isChannel = words.size() > 1 && words[1] == "channel";
    // The bus form is exactly four words (verb, bus, N, value). The channel form needs at least
    // four, so a name may span several words.
    if ((!isBus && !isChannel) || (isBus && words.size() != 4) || (isChannel && words.size() < 4)) {
        return usage;
    }
    if (isBus) {
        auto id = parseBusNumber(words[2]);
        if (auto* error = std::get_if<std::string>(&id)) {
            return *error;
        }
        command.busId = std::get<int>(id);
    } else {
        // The name is every word between "channel" and the last one: mute channel Main Mic on
        // gives "Main Mic".
        command.channelName = joined(words, 2, words.size() - 1);
    }
    const std::string& value = words.back();
    if (verb == "fader") {
        auto level = parseLevel(value);
        if (auto* error = std::get_if<std::string>(&level)) {
            return *error;
        }
        command.levelDb = std::get<float>(level);
        command.verb = isBus ? RemoteCommand::Verb::busFader : RemoteCommand::Verb::channelFader;
    } else {
        auto on = parseSwitch(value);
        if (auto* error = std::get_if<std::string>(&on)) {
            return *error;
        }
        command.value = std::get<RemoteCommand::Switch>(on);
        command.verb = verb == "solo" ? RemoteCommand::Verb::channelSolo
                       : isBus        ? RemoteCommand::Verb::busMute
                                      : RemoteCommand::Verb::channelMute;
    }
    return command;
}

std::string remoteCommandText(const RemoteCommand& command, const std::string& workingFolder) {
    auto switchText = [&] {
        switch (command.value) {
            case RemoteCommand::Switch::on:
                return "on";
            case RemoteCommand::Switch::off:
                return "off";
            case RemoteCommand::Switch::toggle:
                break;
        }
        return "toggle";
    };
    switch (command.verb) {
        case RemoteCommand::Verb::show:
            return "show";
        case RemoteCommand::Verb::busFader:
            return "fader bus " + std::to_string(command.busId) + " " + levelText(command.levelDb);
        case RemoteCommand::Verb::busMute:
            return "mute bus " + std::to_string(command.busId) + " " + switchText();
        case RemoteCommand::Verb::channelFader:
            return "fader channel " + quoted(command.channelName) + " " +
                   levelText(command.levelDb);
        case RemoteCommand::Verb::channelMute:
            return "mute channel " + quoted(command.channelName) + " " + switchText();
        case RemoteCommand::Verb::channelSolo:
            return "solo channel " + quoted(command.channelName) + " " + switchText();
        case RemoteCommand::Verb::preset: {
            std::filesystem::path file(command.file);
            // A relative path is joined to the working folder and then normalised: folder /home/x
            // with ../p.json gives /home/p.json.
            if (file.is_relative() && !workingFolder.empty()) {
                file = std::filesystem::path(workingFolder) / file;
            }
            return "preset " + quoted(file.lexically_normal().string());
        }
        case RemoteCommand::Verb::powerMode:
            return "power-mode " + powerModeName(command.mode);
        case RemoteCommand::Verb::stats:
            return "stats";
    }
    return "show";
}

RemoteCommandHandler::RemoteCommandHandler(MultiOutputEngine& engine, PresetManager& presets,
                                           std::function<void()> show,
                                           std::function<std::string()> statistics)
    : engine_(engine),
      presets_(presets),
      show_(std::move(show)),
      statistics_(std::move(statistics)) {}

std::string RemoteCommandHandler::handle(const std::string& text) {
    auto parsed = parseRemoteCommand(text);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        return oneLine(*error);
    }
    return oneLine(apply(std::get<RemoteCommand>(parsed)));
}

// Carries out a parsed command and returns "ok" or a reason the sender can read.
std::string RemoteCommandHandler::apply(const RemoteCommand& command) {
    using Verb = RemoteCommand::Verb;
    switch (command.verb) {
        case Verb::show:
            if (show_) {
                show_();
            }
            return "ok";
        case Verb::stats:
            return statistics_ ? "ok " + statistics_() : "no statistics are kept";
        case Verb::busFader:
        case Verb::busMute: {
            // An unknown bus gets an answer that lists every bus id there is, such as "no bus 9
            // (the buses are 1, 2)".
            auto bus = engine_.bus(command.busId);
            if (!bus) {
                std::string ids;
                for (const auto& b : engine_.outputBusses.get()) {
                    ids += (ids.empty() ? "" : ", ") + std::to_string(b->id);
                }
                return "no bus " + std::to_string(command.busId) + " (the buses are " + ids + ")";
            }
            if (command.verb == Verb::busFader) {
                // The new value is stored on the bus model and then passed to the engine through
                // the matching update call.
                bus->faderLevel = command.levelDb;
                engine_.updateBusFader(bus);
            } else {
                bus->isMuted = qv::apply(bus->isMuted.get(), command.value);
                engine_.updateBusMute(bus);
            }
            return "ok";
        }
        case Verb::channelFader:
        case Verb::channelMute:
        case Verb::channelSolo: {
            std::shared_ptr<InputChannel> channel;
            int matches = 0;
            std::string names;
            // Every channel is checked so that duplicate names are counted and all names can be
            // listed in the answer.
            for (const auto& c : engine_.inputChannels.get()) {
                names += (names.empty() ? "'" : ", '") + c->name.get() + "'";
                if (c->name.get() == command.channelName) {
                    channel = c;
                    ++matches;
                }
            }
            if (matches == 0) {
                return "no channel named '" + command.channelName + "' (" +
                       (names.empty() ? "there are no channels" : "the channels are " + names) +
                       ")";
            }
            // When several channels share the name, the command is refused rather than changing
            // one of them at random.
            if (matches > 1) {
                return std::to_string(matches) + " channels are named '" + command.channelName +
                       "'; rename one in the window";
            }
            if (command.verb == Verb::channelFader) {
                if (!channel->faderEnabled.get()) {
                    return "the fader of channel '" + command.channelName +
                           "' is switched off; switch it on in the window first";
                }
                // Fader and mute changes are only stored on the channel. Solo is the only one
                // followed by updateSoloState.
                channel->faderLevel = command.levelDb;
            } else if (command.verb == Verb::channelMute) {
                channel->isMuted = qv::apply(channel->isMuted.get(), command.value);
            } else {
                channel->isSolo = qv::apply(channel->isSolo.get(), command.value);
                engine_.updateSoloState();
            }
            return "ok";
        }
        case Verb::preset: {
            std::vector<std::string> lines;
            std::optional<MixerPreset> preset;
            {
                // Collects the lines logged while the preset loads; they are passed on to the log
                // afterwards.
                LogCapture capture;
                preset = presets_.loadPreset(command.file);
                lines = capture.lines();
            }
            for (const auto& line : lines) {
                Log::line(line);  // the preset manager's own lines still reach the log
            }
            if (!preset) {
                // The reason is the last line logged, with a leading "❌ " taken off, so "❌ cannot
                // read x" becomes "cannot read x". It is "cannot load FILE" when nothing was
                // logged.
                std::string reason = lines.empty() ? "cannot load " + command.file : lines.back();
                if (reason.rfind("❌ ", 0) == 0) {
                    reason.erase(0, std::string("❌ ").size());
                }
                return reason;
            }
            engine_.applyPreset(*preset);
            return "ok";
        }
        case Verb::powerMode:
            // The mode is stored on the engine's powerMode, and "ok" follows at once.
            engine_.powerMode = command.mode;
            return "ok";
    }
    return "ok";
}

}  // namespace qv
