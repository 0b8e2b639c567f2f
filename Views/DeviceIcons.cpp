/*
 * Maps a device's transport name to a symbol name through one fixed table, with a different
 * fallback for inputs and outputs, and formats sample rates and device detail lines for display.
 */
#include "Views/DeviceIcons.h"

#include <cmath>
#include <string_view>

namespace qv {
namespace {

struct TransportSymbol {
    std::string_view transport;
    const char* symbol;
};

// Searched in order and compared exactly; the first matching transport gives the symbol.
constexpr TransportSymbol kTransportSymbols[] = {
    {"Built-in", "desktopcomputer"},
    {"USB", "cable.connector"},
    {"Bluetooth", "wave.3.right"},
    {"Virtual", "arrow.triangle.branch"},
    {"Aggregate", "square.stack.3d.up"},
    {"DisplayPort", "display"},
    {"HDMI", "tv"},
    {"Thunderbolt", "bolt.fill"},
};

// Returns the table's symbol for the transport, or `otherwise` when no entry matches, including an
// empty name.
QString symbolFor(const std::string& transportType, const char* otherwise) {
    for (const auto& entry : kTransportSymbols) {
        if (entry.transport == transportType) {
            return QString::fromLatin1(entry.symbol);
        }
    }
    return QString::fromLatin1(otherwise);
}

}  // namespace

QString deviceIcon(const std::string& transportType) {
    return symbolFor(transportType, "mic.fill");
}

QString outputDeviceIcon(const std::string& transportType) {
    return symbolFor(transportType, "speaker.wave.2.fill");
}

// A non-finite rate gives "?Hz". From 1000 up the rate is shown in kHz: whole values have no
// decimals (48000 → 48kHz), others get one (44100 → 44.1kHz). Below 1000 the rate is truncated to
// whole Hz (800.7 → 800Hz).
QString formatRate(double rate) {
    if (!std::isfinite(rate)) {
        return QStringLiteral("?Hz");
    }
    if (rate >= 1000) {
        const double r = rate / 1000;
        if (r == std::floor(r)) {
            return QString::number(static_cast<long long>(r)) + QStringLiteral("kHz");
        }
        return QString::asprintf("%.1fkHz", r);
    }
    return QString::number(static_cast<long long>(rate)) + QStringLiteral("Hz");
}

// The transport text is shown as given, followed by the formatted rate and the channel count,
// joined by middle dots.
QString deviceDetail(const std::string& transportType, double sampleRate, int channelCount) {
    return QString::fromStdString(transportType) + QStringLiteral(" · ") + formatRate(sampleRate) +
           QStringLiteral(" · ") + QString::number(channelCount) + QStringLiteral("ch");
}

}  // namespace qv
