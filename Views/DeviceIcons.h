#pragma once

#include <QString>

#include <string>

namespace qv {

// The symbol of an input device by its transport type ("USB" → "cable.connector"); any
// transport not in the table gives "mic.fill". Exact, case-sensitive comparison.
QString deviceIcon(const std::string& transportType);
// The same table for output devices; any other transport gives "speaker.wave.2.fill".
QString outputDeviceIcon(const std::string& transportType);

// A sample rate as the pickers show it: 48kHz, 44.1kHz, 800Hz.
QString formatRate(double rate);

// A device row's detail: "USB · 48kHz · 2ch".
QString deviceDetail(const std::string& transportType, double sampleRate, int channelCount);

}  // namespace qv
