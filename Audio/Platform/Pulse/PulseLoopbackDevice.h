#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "Foundation/MainQueue.h"

namespace qv {

// The loopback device "Quorvanta System" on the sound server: a null sink whose monitor is the
// input the idle monitor of the ECO power mode listens on. Creating it loads the server's
// null-sink module for as long as the server runs; the configuration lines make it permanent.
struct LoopbackOutcome {
    enum class Kind { created, alreadyPresent, noServer, failed };
    Kind kind = Kind::failed;
    std::string detail;  // the server's words, when it failed or did not answer
};

class PulseLoopbackDevice {
  public:
    static constexpr const char* kDescription = "Quorvanta System";
    static constexpr const char* kSinkName = "quorvanta";
    static constexpr const char* kModule = "module-null-sink";

    // The null-sink module's arguments.
    static std::string moduleArguments();
    // The line for PulseAudio's default.pa (~/.config/pulse/default.pa).
    static std::string pulseAudioConfigLine();
    // The line for a fragment in ~/.config/pipewire/pipewire.conf.d/ (PipeWire makes the
    // device itself; its PulseAudio service shows it like any sink).
    static std::string pipeWireConfigLine();
    // The command that creates it once, for either server.
    static std::string pactlLine();

    // Asks the server named by PULSE_SERVER (or the default one), on a connection and thread
    // of its own, for the device, unless a sink of that name or description is there already.
    // Returns at once; `done` runs later on `queue`. The main thread never waits for the
    // server: a server that does not answer within `timeout` gives `noServer` or `failed`.
    static void create(MainQueue& queue, std::function<void(LoopbackOutcome)> done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(3));
};

}  // namespace qv
