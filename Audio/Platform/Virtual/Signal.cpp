/*
 * Renders one channel of a test signal (a sine, seeded noise or a loaded WAV file) into a float
 * buffer for a span of frames. Each generator computes a sample from its absolute frame number
 * alone, so rendering a span in one call or in several pieces gives the same samples.
 * Signal::render picks the generator from the variant's active type, and renders silence for any
 * other type or for a file with no data. At start-up, noise is routed to a build of the same loop
 * compiled for wider vector units when the processor has them.
 */
#include "Audio/Platform/Virtual/Signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qv {
namespace {

// Mixes a 64-bit value into a well-spread 64-bit result. It keeps no state, so equal inputs always
// give equal outputs, which lets any frame's noise be recomputed on its own.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Converts decibels to a linear amplitude: 0 dB gives 1, -20 dB gives 0.1, and -6 dB gives about
// 0.5.
double gainFromDecibels(double level) {
    return std::pow(10.0, level / 20.0);
}

void renderSine(const Signal::Sine& sine, std::int64_t startFrame, int frames, double rate,
                float* out) {
    const double amplitude = gainFromDecibels(sine.level);
    for (int i = 0; i < frames; ++i) {
        // Whole cycles are dropped before the sine so the phase stays exact far from time 0.
        const double k = static_cast<double>(startFrame + i);
        // The phase is the fractional part of frequency × frame / rate. For example, at 1000 Hz
        // and 48000 Hz, frame 50 gives 1000 × 50 = 50000; fmod leaves 2000, so the phase is 2000 /
        // 48000, about 0.0417 of a cycle.
        const double cycles = std::fmod(sine.frequency * k, rate) / rate;
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * cycles));
    }
}

// Each sample on its own (a hash of its frame), so the loop vectorises: eight at a time where
// the processor has 64-bit vector multiplies (AVX-512 DQ). The same numbers either way.
__attribute__((always_inline)) inline void noiseSamples(double amplitude, std::uint64_t key,
                                                        std::int64_t startFrame, int frames,
                                                        float* out) {
    for (int i = 0; i < frames; ++i) {
        const std::uint64_t bits = splitmix64(key + static_cast<std::uint64_t>(startFrame + i));
        // The 24 high bits divided by 2^24 give a value in [0, 1). The next line maps it to [-1,
        // 1) with 2u - 1.
        const double uniform = static_cast<double>(bits >> 40) / 16777216.0;  // 24 bits
        out[i] = static_cast<float>(amplitude * (2.0 * uniform - 1.0));
    }
}

#if defined(__x86_64__)
// This is the same loop, compiled for the wider vector units. It is only called when kHasWideNoise
// reports that the processor has them.
__attribute__((target("avx512f,avx512dq"))) void noiseSamplesWide(double amplitude,
                                                                  std::uint64_t key,
                                                                  std::int64_t startFrame,
                                                                  int frames, float* out) {
    noiseSamples(amplitude, key, startFrame, frames, out);
}

// Asked once, at start-up (not an ifunc: those resolve before a sanitizer's runtime is up).
const bool kHasWideNoise = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
}();
#endif

void renderNoiseSamples(double amplitude, std::uint64_t key, std::int64_t startFrame, int frames,
                        float* out) {
#if defined(__x86_64__)
    if (kHasWideNoise) {
        noiseSamplesWide(amplitude, key, startFrame, frames, out);
        return;
    }
#endif
    noiseSamples(amplitude, key, startFrame, frames, out);
}

void renderNoise(const Signal::Noise& noise, int channel, std::int64_t startFrame, int frames,
                 float* out) {
    // Uniform in [-1, 1) has an RMS of 1/sqrt(3).
    const double amplitude = gainFromDecibels(noise.level) * std::numbers::sqrt3;
    // The key combines the seed with a hash of the channel. Channels sharing a seed therefore get
    // different sequences, and each one stays reproducible.
    const std::uint64_t key =
        splitmix64(noise.seed ^ splitmix64(static_cast<std::uint64_t>(channel)));
    renderNoiseSamples(amplitude, key, startFrame, frames, out);
}

void renderFile(const WavData& wav, int channel, std::int64_t startFrame, int frames, double rate,
                float* out) {
    // A file with no channels renders silence for the whole span.
    if (wav.channels.empty()) {
        std::fill_n(out, frames, 0.0f);
        return;
    }
    // Channels beyond the file's count wrap around: channel 3 of a stereo file reads channel 1.
    const auto& samples = wav.channels[static_cast<std::size_t>(channel) % wav.channels.size()];
    const auto count = static_cast<std::int64_t>(samples.size());
    // Frames outside the file read as zero, so spans before its start or past its end are silent.
    const auto at = [&](std::int64_t i) {
        return i >= 0 && i < count ? samples[static_cast<std::size_t>(i)] : 0.0f;
    };
    // When the rates are exactly equal, the file is copied sample for sample with no
    // interpolation.
    if (wav.sampleRate == rate) {
        for (int i = 0; i < frames; ++i) {
            out[i] = at(startFrame + i);
        }
        return;
    }
    // Other rates: index the file by time, interpolating linearly between its samples.
    const double step = wav.sampleRate / rate;
    for (int i = 0; i < frames; ++i) {
        // Example: a 44100 Hz file played at 48000 Hz gives a step of 0.91875. Frame 10 maps to
        // position 9.1875, which blends samples 9 and 10 with a fraction of 0.1875.
        const double position = static_cast<double>(startFrame + i) * step;
        const double whole = std::floor(position);
        const auto index = static_cast<std::int64_t>(whole);
        const auto fraction = static_cast<float>(position - whole);
        // Positions past the end are silent. The last sample blends toward the zero that at()
        // returns beyond the end.
        out[i] = index >= count ? 0.0f : at(index) + fraction * (at(index + 1) - at(index));
    }
}

}  // namespace

void Signal::render(int channel, std::int64_t startFrame, int frames, double sampleRate,
                    float* out) const {
    // Exactly one branch runs, chosen by which alternative the source variant holds.
    if (const auto* sine = std::get_if<Sine>(&source)) {
        renderSine(*sine, startFrame, frames, sampleRate, out);
    } else if (const auto* noise = std::get_if<Noise>(&source)) {
        renderNoise(*noise, channel, startFrame, frames, out);
    } else if (const auto* file = std::get_if<File>(&source); file && file->wav) {
        renderFile(*file->wav, channel, startFrame, frames, sampleRate, out);
    } else {
        std::fill_n(out, frames, 0.0f);
    }
}

}  // namespace qv
