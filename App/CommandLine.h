#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Audio/MixerTypes.h"

namespace qv {

// The buffer sizes a user may choose, frames.
inline constexpr std::array<std::uint32_t, 5> kBufferSizes{128, 256, 512, 1024, 2048};

// The parsed command line.
struct CommandLineOptions {
    bool showHelp = false;
    bool showVersion = false;
    bool headless = false;
    bool listDevices = false;
    bool listApps = false;
    // A command for the running mixer (`--send`); nothing else is done.
    std::optional<std::string> sendCommand;
    std::optional<std::string> devicesFile;
    std::optional<std::string> presetFile;
    std::optional<std::string> savePresetFile;
    std::optional<PowerMode> powerMode;
    std::optional<std::uint32_t> bufferSize;  // frames; one of kBufferSizes
    std::optional<double> renderSeconds;
    std::optional<std::string> outDir;
    // Render mode: print percentiles of the time each cycle takes.
    bool stats = false;
    std::optional<std::string> screenshotFile;
    std::optional<std::string> screenshotControlsFile;
};

struct CommandLineResult {
    std::optional<CommandLineOptions> options;
    std::string error;  // a usage error when options is empty
};

CommandLineResult parseCommandLine(const std::vector<std::string>& arguments);
std::string usageText();

}  // namespace qv
