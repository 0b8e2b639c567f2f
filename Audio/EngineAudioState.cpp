/*
 * Converts blocks of samples into decibel levels and posts them as meter messages: channel levels,
 * bus levels, and an activity marker when a channel's level exceeds kActivityThreshold. The buffer
 * variants take only non-empty, non-interleaved buffers and measure their first channel alone.
 */
#include "Audio/EngineAudioState.h"

#include <algorithm>
#include <cmath>

namespace qv {

// Returns the RMS level in dB, floored at 0.0001 (−80 dB); a constant 0.5 signal gives RMS 0.5,
// about −6.02 dB. A null pointer or a count of zero or less gives no level.
std::optional<float> measureLevel(const float* samples, std::int64_t count) {
    if (!samples || count <= 0) {
        return std::nullopt;
    }
    // Eight running sums side by side (one vector), rather than one long chain of additions.
    float partial[8] = {};
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int k = 0; k < 8; ++k) {
            partial[k] += samples[i + k] * samples[i + k];
        }
    }
    // The count % 8 leftover samples all add into the first sum.
    for (; i < count; ++i) {
        partial[0] += samples[i] * samples[i];
    }
    const float sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                      ((partial[4] + partial[5]) + (partial[6] + partial[7]));
    const float rms = std::sqrt(sum / static_cast<float>(count));
    return 20.0f * std::log10(std::max(rms, 0.0001f));
}

void EngineAudioState::updateChannelMeter(const Uuid& channel, const AudioPCMBuffer& buffer) {
    if (buffer.frameLength() == 0 || buffer.format().interleaved) {
        return;
    }
    // Only the first channel is measured.
    updateChannelMeterDirect(channel, buffer.floatChannelData()[0], buffer.frameLength());
}

void EngineAudioState::updateChannelMeterDirect(const Uuid& channel, const float* samples,
                                                std::int64_t count) {
    auto level = measureLevel(samples, count);
    if (!level) {
        return;
    }
    // Only channel levels can mark activity; bus levels never do.
    if (*level > kActivityThreshold) {
        markAudioActivity();
    }
    MeterMessage message;
    message.kind = MeterMessage::Kind::channelLevel;
    message.channelId = channel;
    message.level = *level;
    post(message);
}

void EngineAudioState::updateBusMeterFromBuffer(int busId, const AudioPCMBuffer& buffer) {
    if (buffer.frameLength() == 0 || buffer.format().interleaved) {
        return;
    }
    updateBusMeterDirect(busId, buffer.floatChannelData()[0], buffer.frameLength());
}

void EngineAudioState::updateBusMeterDirect(int busId, const float* samples, std::int64_t count) {
    auto level = measureLevel(samples, count);
    if (!level) {
        return;
    }
    MeterMessage message;
    message.kind = MeterMessage::Kind::busLevel;
    message.busId = busId;
    message.level = *level;
    post(message);
}

void EngineAudioState::markAudioActivity() {
    MeterMessage message;
    message.kind = MeterMessage::Kind::audioActivity;
    post(message);
}

}  // namespace qv
