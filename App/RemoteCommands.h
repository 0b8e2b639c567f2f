#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "Audio/MixerTypes.h"

namespace qv {

class MultiOutputEngine;
class PresetManager;

// A command another process hands to the running mixer (`quorvanta --send`), so that hotkeys
// can move faders and switch mutes without the window:
//   show
//   fader bus N DB            mute bus N on|off|toggle
//   fader channel NAME DB     mute channel NAME on|off|toggle     solo channel NAME on|off|toggle
//   preset FILE               power-mode alwaysOn|eco|ecoSleep
//   stats                     (what the audio went through; answered after "ok ")
// Words are separated by blanks; a name or file with blanks may be written in double quotes.
struct RemoteCommand {
    enum class Verb {
        show,
        busFader,
        busMute,
        channelFader,
        channelMute,
        channelSolo,
        preset,
        powerMode,
        stats
    };
    enum class Switch { on, off, toggle };

    Verb verb = Verb::show;
    int busId = 0;
    std::string channelName;
    float levelDb = 0.0f;
    Switch value = Switch::on;
    std::string file;
    PowerMode mode = PowerMode::eco;
};

// The fader range of buses and channels, dB, as the window's faders offer it.
inline constexpr float kRemoteFaderMinDb = -60.0f;
inline constexpr float kRemoteFaderMaxDb = 6.0f;

// The command, or the reason it is not one.
std::variant<RemoteCommand, std::string> parseRemoteCommand(const std::string& text);
// The command as text again, with the file made absolute against `workingFolder` (the sender's
// folder, which the running mixer does not know).
std::string remoteCommandText(const RemoteCommand& command, const std::string& workingFolder);

// Applies commands on the main thread exactly as the window's controls do: the model field,
// then the engine operation that carries it to the audio.
class RemoteCommandHandler {
  public:
    // `show` brings the main window to the front; without a window it does nothing.
    // `statistics` answers "stats".
    RemoteCommandHandler(MultiOutputEngine& engine, PresetManager& presets,
                         std::function<void()> show = {},
                         std::function<std::string()> statistics = {});

    // "ok", or the reason nothing was changed.
    std::string handle(const std::string& text);
    std::string apply(const RemoteCommand& command);

  private:
    MultiOutputEngine& engine_;
    PresetManager& presets_;
    std::function<void()> show_;
    std::function<std::string()> statistics_;
};

}  // namespace qv
