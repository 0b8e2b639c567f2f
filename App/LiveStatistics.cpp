/*
 * Keeps running totals of what the mixer's audio went through. A repeating task calls sample every
 * second; sample reads the engine's diagnostics and folds them into one record per bus and one per
 * channel-to-bus hand-over. report later turns those records into a single line. The server's
 * underflow counters start again with each new stream, so sample keeps the last value it saw and
 * adds only the growth.
 */
#include "App/LiveStatistics.h"

#include <algorithm>
#include <cstdio>

#include "Audio/MultiOutputEngine.h"

namespace qv {

// Widens the range to take in value. The first value sets both ends, so the zero defaults never
// count. Notes of 3, 1 and 2 give low 1 and high 3.
void LiveStatistics::Range::note(double value) {
    low = isSet ? std::min(low, value) : value;
    high = isSet ? std::max(high, value) : value;
    isSet = true;
}

// Gives "low–high" at the given decimals; 0.99998 and 1.00002 at 5 decimals print as
// "0.99998–1.00002".
std::string LiveStatistics::Range::text(int decimals) const {
    if (!isSet) {
        return "?";
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f–%.*f", decimals, low, decimals, high);
    return buffer;
}

LiveStatistics::LiveStatistics(MultiOutputEngine& engine, MainQueue& queue)
    : engine_(engine), tasks_(queue) {
    // The lambda captures this, so sampling depends on the task held in tasks_ and timer_.
    timer_ = tasks_.scheduleRepeating(1.0, [this] { sample(); });
}

void LiveStatistics::sample() {
    const EngineDiagnostics d = engine_.diagnostics();
    for (const auto& bus : d.buses) {
        // Buses that are stopped or have no graph are skipped. Their records are neither read nor
        // reset, so the totals from earlier runs stay.
        if (!bus.hasGraph || !bus.isRunning) {
            continue;
        }
        // operator[] makes a zeroed record when a bus is first seen, so its first counts are added
        // whole.
        Bus& b = buses_[bus.busId];
        // A rebuilt bus has a new stream, which counts from zero again.
        if (bus.output.underflows < b.seenUnderflows) {
            b.seenUnderflows = 0;
            b.seenEarlyUnderflows = 0;
        }
        // Adds only the growth since the last sample: seen 5 and now 8 adds 3.
        b.underflows += bus.output.underflows - b.seenUnderflows;
        b.earlyUnderflows += bus.output.earlyUnderflows - b.seenEarlyUnderflows;
        b.seenUnderflows = bus.output.underflows;
        b.seenEarlyUnderflows = bus.output.earlyUnderflows;
        if (bus.output.hasLatency) {
            // Both ends of the reported latency widen one range in milliseconds; 0.0123 s becomes
            // 12.3 ms.
            b.latencyMs.note(bus.output.shortestLatency * 1000.0);
            b.latencyMs.note(bus.output.longestLatency * 1000.0);
        }
    }
    for (const auto& channel : d.channels) {
        for (const auto& bus : channel.buses) {
            HandOver& h = handOvers_[{channel.channelId, bus.busId}];
            // Keeps the largest value seen instead of summing, so a count that later drops is not
            // lost.
            h.underrunFrames = std::max(h.underrunFrames, bus.underrunFrames);
            h.overrunFrames = std::max(h.overrunFrames, bus.overrunFrames);
            if (bus.isFlowing) {
                h.ratio.note(bus.ratio);
                // Converts at 48 frames per millisecond; 240 frames give 5 ms.
                h.delayMs.note(bus.latencyFrames / 48.0);
            }
        }
    }
}

std::string LiveStatistics::report() const {
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    for (const auto& [id, bus] : buses_) {
        std::string device = "no device";
        // The device name is looked up when the report is made. A bus that is gone or has no
        // device shows "no device".
        if (auto b = engine_.bus(id); b && b->outputDevice.get()) {
            device = b->outputDevice.get()->name;
        }
        // Underruns after the first second are the total less the early ones: 7 total and 2 early
        // reads "5 … (2 in it)".
        add("bus " + std::to_string(id) + " (" + device +
            "): " + std::to_string(bus.underflows - bus.earlyUnderflows) +
            " server underruns after the first second (" + std::to_string(bus.earlyUnderflows) +
            " in it), latency " + bus.latencyMs.text(1) + " ms");
    }
    for (const auto& [key, handOver] : handOvers_) {
        std::string name = "?";
        // Takes the name of the last matching channel; "?" stays when no channel has the id.
        for (const auto& channel : engine_.inputChannels.get()) {
            if (channel->id == key.first) {
                name = channel->name.get();
            }
        }
        add(name + " → bus " + std::to_string(key.second) + ": " +
            std::to_string(handOver.underrunFrames) + " underrun and " +
            std::to_string(handOver.overrunFrames) + " overrun frames, ratio " +
            handOver.ratio.text(5) + ", delay " + handOver.delayMs.text(1) + " ms");
    }
    return text.empty() ? "nothing plays" : text;
}

}  // namespace qv
