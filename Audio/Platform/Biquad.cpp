#include "Audio/Platform/Biquad.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qv {
namespace {

// One value for the left and the right channel; maps onto one SSE2 / NEON register.
typedef double Pair __attribute__((vector_size(16)));

Pair load(const double (&value)[2]) {
    Pair pair;
    std::memcpy(&pair, value, sizeof pair);
    return pair;
}

void store(double (&value)[2], Pair pair) {
    std::memcpy(value, &pair, sizeof pair);
}

BiquadCoefficients normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// Cookbook shelf terms: A (square root of the linear gain), cos w0 and 2 sqrt(A) alpha.
struct ShelfTerms {
    double a;
    double cosw;
    double twoSqrtAAlpha;
};

ShelfTerms shelfTerms(double frequency, double slope, double gainDb, double sampleRate) {
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2.0 * std::numbers::pi * frequency / sampleRate;
    const double alpha = std::sin(w0) / 2.0 * std::sqrt((a + 1.0 / a) * (1.0 / slope - 1.0) + 2.0);
    return {a, std::cos(w0), 2.0 * std::sqrt(a) * alpha};
}

}  // namespace

BiquadCoefficients peakingBiquad(double frequency, double octaves, double gainDb,
                                 double sampleRate) {
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2.0 * std::numbers::pi * frequency / sampleRate;
    const double cosw = std::cos(w0);
    const double sinw = std::sin(w0);
    const double alpha = sinw * std::sinh(std::numbers::ln2 / 2.0 * octaves * w0 / sinw);
    return normalised(1.0 + alpha * a, -2.0 * cosw, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cosw,
                      1.0 - alpha / a);
}

BiquadCoefficients lowShelfBiquad(double frequency, double slope, double gainDb,
                                  double sampleRate) {
    const auto [a, c, s] = shelfTerms(frequency, slope, gainDb, sampleRate);
    return normalised(a * ((a + 1.0) - (a - 1.0) * c + s), 2.0 * a * ((a - 1.0) - (a + 1.0) * c),
                      a * ((a + 1.0) - (a - 1.0) * c - s), (a + 1.0) + (a - 1.0) * c + s,
                      -2.0 * ((a - 1.0) + (a + 1.0) * c), (a + 1.0) + (a - 1.0) * c - s);
}

BiquadCoefficients highShelfBiquad(double frequency, double slope, double gainDb,
                                   double sampleRate) {
    const auto [a, c, s] = shelfTerms(frequency, slope, gainDb, sampleRate);
    return normalised(a * ((a + 1.0) + (a - 1.0) * c + s), -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
                      a * ((a + 1.0) + (a - 1.0) * c - s), (a + 1.0) - (a - 1.0) * c + s,
                      2.0 * ((a - 1.0) - (a + 1.0) * c), (a + 1.0) - (a - 1.0) * c - s);
}

BiquadStage makeBiquadStage(const BiquadCoefficients& c) {
    return {{c.b0, c.b0}, {c.b1, c.b1}, {c.b2, c.b2}, {c.a1, c.a1}, {c.a2, c.a2}};
}

void processBiquadCascadePortable(const BiquadStage* stages, BiquadStageState* states, int count,
                                  const float* const* inputs, float* const* outputs, int frames) {
    const float* inLeft = inputs[0];
    const float* inRight = inputs[1];
    float* outLeft = outputs[0];
    float* outRight = outputs[1];
    // Two frames at a time through every section: each section's history is loaded and
    // stored once per pair, and the out-of-order core overlaps the sections' recursions
    // (section k works on a pair while section k+1 still finishes the previous one).
    int n = 0;
    for (; n + 1 < frames; n += 2) {
        Pair xa = {inLeft[n], inRight[n]};
        Pair xb = {inLeft[n + 1], inRight[n + 1]};
        for (int k = 0; k < count; ++k) {
            const BiquadStage& c = stages[k];
            BiquadStageState& s = states[k];
            const Pair b0 = load(c.b0), b1 = load(c.b1), b2 = load(c.b2);
            const Pair a1 = load(c.a1), a2 = load(c.a2);
            const Pair x1 = load(s.x1), x2 = load(s.x2), y1 = load(s.y1), y2 = load(s.y2);
            // Older terms first, so the chains through the input and the previous output are
            // one multiply-add each.
            const Pair ya = (b1 * x1 + b2 * x2 - a2 * y2) + b0 * xa - a1 * y1;
            const Pair yb = (b2 * x1 - a2 * y1 + b1 * xa) + b0 * xb - a1 * ya;
            store(s.x2, xa);
            store(s.x1, xb);
            store(s.y2, ya);
            store(s.y1, yb);
            xa = ya;
            xb = yb;
        }
        outLeft[n] = static_cast<float>(xa[0]);
        outRight[n] = static_cast<float>(xa[1]);
        outLeft[n + 1] = static_cast<float>(xb[0]);
        outRight[n + 1] = static_cast<float>(xb[1]);
    }
    if (n < frames) {
        Pair x = {inLeft[n], inRight[n]};
        for (int k = 0; k < count; ++k) {
            const BiquadStage& c = stages[k];
            BiquadStageState& s = states[k];
            const Pair x1 = load(s.x1), x2 = load(s.x2), y1 = load(s.y1), y2 = load(s.y2);
            const Pair y = (load(c.b1) * x1 + load(c.b2) * x2 - load(c.a2) * y2) + load(c.b0) * x -
                           load(c.a1) * y1;
            store(s.x2, x1);
            store(s.x1, x);
            store(s.y2, y1);
            store(s.y1, y);
            x = y;
        }
        outLeft[n] = static_cast<float>(x[0]);
        outRight[n] = static_cast<float>(x[1]);
    }
}

#if defined(__x86_64__)
namespace {

// Frames the wide kernel takes at a time (its scratch lives on the stack).
constexpr int kWideChunk = 256;

// Lanes 6 and 7 of `low` and lanes 0 to 5 of `high`: shifted up by one section. (The
// zero-masking form with every lane kept: the plain one trips GCC's maybe-uninitialized check.)
__attribute__((target("avx512f"))) inline __m512d up(__m512d high, __m512d low) {
    return _mm512_castsi512_pd(
        _mm512_maskz_alignr_epi64(0xFF, _mm512_castpd_si512(high), _mm512_castpd_si512(low), 6));
}

// The sections' coefficients (a1 and a2 negated) and history, four sections to a vector.
// Four (left, right) pairs, one after the other in a vector.
__attribute__((target("avx512f"))) inline __m512d pairsOf(const double* const (&p)[4]) {
    const __m256d low = _mm256_set_m128d(_mm_loadu_pd(p[1]), _mm_loadu_pd(p[0]));
    const __m256d high = _mm256_set_m128d(_mm_loadu_pd(p[3]), _mm_loadu_pd(p[2]));
    // (Zero-masking forms with every lane kept: the plain ones trip GCC's uninitialized check.)
    const __m512d bottom = _mm512_maskz_insertf64x4(0xFF, _mm512_setzero_pd(), low, 0);
    return _mm512_maskz_insertf64x4(0xFF, bottom, high, 1);
}

// The pair `j` (0 to 3) of a vector into `out`.
__attribute__((target("avx512f"))) inline void storePair(double (&out)[2], __m512d v, int j) {
    const __m256d half =
        j < 2 ? _mm512_maskz_extractf64x4_pd(0xF, v, 0) : _mm512_maskz_extractf64x4_pd(0xF, v, 1);
    _mm_storeu_pd(out,
                  j % 2 == 0 ? _mm256_extractf128_pd(half, 0) : _mm256_extractf128_pd(half, 1));
}

// The coefficients stay in memory (each is one operand of a multiply-add), so that the
// history, which every step carries on, has the registers.
template <int V>
struct WideCoefficients {
    alignas(64) double b0[V][8], b1[V][8], b2[V][8], na1[V][8], na2[V][8];
};
template <int V>
struct WideHistory {
    __m512d x1[V], x2[V], y1[V], y2[V];
};

// One step of the wavefront below. `Masked`: only the sections that have a frame in it
// (0 <= t - s < frames) take it, the others keep their history.
template <int V, bool Masked>
__attribute__((target("avx512f"), always_inline)) inline void wideStep(const WideCoefficients<V>& c,
                                                                       WideHistory<V>& w,
                                                                       const double* in,
                                                                       double* out, int t,
                                                                       int frames, int last) {
    const __m512d fresh = _mm512_loadu_pd(in + 2 * t);
    __m512d x[V];
    x[0] = up(w.y1[0], fresh);
    for (int v = 1; v < V; ++v) {
        x[v] = up(w.y1[v], w.y1[v - 1]);
    }
    __m512d y[V];
    for (int v = 0; v < V; ++v) {
        // Oldest terms first: only the last two wait for the previous step.
        __m512d acc = _mm512_mul_pd(_mm512_load_pd(c.b2[v]), w.x2[v]);
        acc = _mm512_fmadd_pd(_mm512_load_pd(c.na2[v]), w.y2[v], acc);
        acc = _mm512_fmadd_pd(_mm512_load_pd(c.b1[v]), w.x1[v], acc);
        acc = _mm512_fmadd_pd(_mm512_load_pd(c.na1[v]), w.y1[v], acc);
        y[v] = _mm512_fmadd_pd(_mm512_load_pd(c.b0[v]), x[v], acc);
    }
    for (int v = 0; v < V; ++v) {
        if constexpr (Masked) {
            // Sections first to last of this vector (relative, clamped to 0 to 4).
            const int first = std::clamp(std::max(0, t - frames + 1) - 4 * v, 0, 4);
            const int end = std::clamp(t + 1 - 4 * v, 0, 4);
            const auto m =
                static_cast<__mmask8>(((1u << (2 * end)) - 1) & ~((1u << (2 * first)) - 1));
            w.x2[v] = _mm512_mask_mov_pd(w.x2[v], m, w.x1[v]);
            w.x1[v] = _mm512_mask_mov_pd(w.x1[v], m, x[v]);
            w.y2[v] = _mm512_mask_mov_pd(w.y2[v], m, w.y1[v]);
            w.y1[v] = _mm512_mask_mov_pd(w.y1[v], m, y[v]);
        } else {
            w.x2[v] = w.x1[v];
            w.x1[v] = x[v];
            w.y2[v] = w.y1[v];
            w.y1[v] = y[v];
        }
    }
    const int frame = t - last;
    if (frame >= 0) {
        // The last section's two lanes land on out[8 + 2 * frame] and the one after.
        // (Picked without indexing by a variable, which would keep y in memory.)
        __m512d result = y[0];
        for (int v = 1; v < V; ++v) {
            if (v == last / 4) {
                result = y[v];
            }
        }
        const auto lanes = static_cast<__mmask8>(0x3u << (2 * (last % 4)));
        _mm512_mask_storeu_pd(out + 8 + 2 * frame - 2 * (last % 4), lanes, result);
    }
}

// Steps `from` to `to`, every section at work. On its own, with the history in local
// variables: inlined into the whole chunk, the compiler kept storing it to memory every step.
template <int V>
__attribute__((target("avx512f"), noinline)) void wideSteady(const WideCoefficients<V>& c,
                                                             WideHistory<V>& history,
                                                             const double* in, double* out,
                                                             int from, int to, int last) {
    WideHistory<V> w = history;
#pragma GCC unroll 4
    for (int t = from; t < to; ++t) {
        wideStep<V, false>(c, w, in, out, t, to, last);
    }
    history = w;
}

// The wavefront, for `V` vectors of four sections each (lanes 2k and 2k + 1: the left and right
// channel of section k of the vector). In step t, section s works on frame t - s: its input is
// what section s - 1 put out in step t - 1, which is that section's newest output (its y1). So
// one step moves every section one frame on, and frame f leaves the last section in step
// f + count - 1. While the wavefront fills and drains, sections with no frame of their own keep
// their history (masked moves). Sections past `count` pass their input unchanged and are never
// read.
template <int V>
__attribute__((target("avx512f"))) void wideChunk(const BiquadStage* stages,
                                                  BiquadStageState* states, int count,
                                                  const float* inLeft, const float* inRight,
                                                  float* outLeft, float* outRight, int frames) {
    // The input, interleaved in doubles: frame t in in[6 + 2t], in[7 + 2t], where an unaligned
    // load from in + 2t puts it in the top lanes of a vector. Zeros around it for the steps
    // before and after.
    alignas(64) double in[8 + 2 * (kWideChunk + kWideCascadeSections)];
    alignas(64) double out[8 + 2 * kWideChunk];
    for (int i = 0; i < 6; ++i) {
        in[i] = 0.0;
    }
    for (int f = 0; f < frames; ++f) {
        in[6 + 2 * f] = inLeft[f];
        in[7 + 2 * f] = inRight[f];
    }
    for (int i = 6 + 2 * frames; i < 8 + 2 * (frames + count); ++i) {
        in[i] = 0.0;
    }

    // Each section's (left, right) pairs side by side; sections past `count` pass their input
    // on (b0 = 1) from a silent history. Built in registers: written to memory piecewise and
    // read back whole, they would stall on store forwarding.
    static constexpr double kOne[2] = {1.0, 1.0};
    static constexpr double kZero[2] = {0.0, 0.0};
    WideCoefficients<V> coefficients;
    WideHistory<V> w;
    for (int v = 0; v < V; ++v) {
        const double* b0[4];
        const double* b1[4];
        const double* b2[4];
        const double* a1[4];
        const double* a2[4];
        const double* x1[4];
        const double* x2[4];
        const double* y1[4];
        const double* y2[4];
        for (int j = 0; j < 4; ++j) {
            const int k = 4 * v + j;
            const bool real = k < count;
            b0[j] = real ? stages[k].b0 : kOne;
            b1[j] = real ? stages[k].b1 : kZero;
            b2[j] = real ? stages[k].b2 : kZero;
            a1[j] = real ? stages[k].a1 : kZero;
            a2[j] = real ? stages[k].a2 : kZero;
            x1[j] = real ? states[k].x1 : kZero;
            x2[j] = real ? states[k].x2 : kZero;
            y1[j] = real ? states[k].y1 : kZero;
            y2[j] = real ? states[k].y2 : kZero;
        }
        const __m512d minus = _mm512_set1_pd(-1.0);
        _mm512_store_pd(coefficients.b0[v], pairsOf(b0));
        _mm512_store_pd(coefficients.b1[v], pairsOf(b1));
        _mm512_store_pd(coefficients.b2[v], pairsOf(b2));
        _mm512_store_pd(coefficients.na1[v], _mm512_mul_pd(minus, pairsOf(a1)));
        _mm512_store_pd(coefficients.na2[v], _mm512_mul_pd(minus, pairsOf(a2)));
        w.x1[v] = pairsOf(x1);
        w.x2[v] = pairsOf(x2);
        w.y1[v] = pairsOf(y1);
        w.y2[v] = pairsOf(y2);
    }

    const int last = count - 1;
    const int steps = frames + last;
    // Filling, every section at work, draining.
    const int full = std::min(last, steps);
    for (int t = 0; t < full; ++t) {
        wideStep<V, true>(coefficients, w, in, out, t, frames, last);
    }
    wideSteady<V>(coefficients, w, in, out, last, frames, last);
    for (int t = std::max(last, frames); t < steps; ++t) {
        wideStep<V, true>(coefficients, w, in, out, t, frames, last);
    }
    for (int f = 0; f < frames; ++f) {
        outLeft[f] = static_cast<float>(out[8 + 2 * f]);
        outRight[f] = static_cast<float>(out[9 + 2 * f]);
    }

    for (int v = 0; v < V; ++v) {
        for (int j = 0; j < 4 && 4 * v + j < count; ++j) {
            BiquadStageState& s = states[4 * v + j];
            storePair(s.x1, w.x1[v], j);
            storePair(s.x2, w.x2[v], j);
            storePair(s.y1, w.y1[v], j);
            storePair(s.y2, w.y2[v], j);
        }
    }
}

bool detectWideKernel() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

const bool kHasWideKernel = detectWideKernel();

}  // namespace

bool hasWideBiquadKernel() {
    return kHasWideKernel;
}

void processBiquadCascadeWide(const BiquadStage* stages, BiquadStageState* states, int count,
                              const float* const* inputs, float* const* outputs, int frames) {
    if (count <= 0) {
        processBiquadCascadePortable(stages, states, count, inputs, outputs, frames);
        return;
    }
    for (int done = 0; done < frames;) {
        const int n = std::min(frames - done, kWideChunk);
        const float* inLeft = inputs[0] + done;
        const float* inRight = inputs[1] + done;
        float* outLeft = outputs[0] + done;
        float* outRight = outputs[1] + done;
        if (count <= 4) {
            wideChunk<1>(stages, states, count, inLeft, inRight, outLeft, outRight, n);
        } else if (count <= 8) {
            wideChunk<2>(stages, states, count, inLeft, inRight, outLeft, outRight, n);
        } else {
            wideChunk<3>(stages, states, count, inLeft, inRight, outLeft, outRight, n);
        }
        done += n;
    }
}

#else

bool hasWideBiquadKernel() {
    return false;
}

void processBiquadCascadeWide(const BiquadStage* stages, BiquadStageState* states, int count,
                              const float* const* inputs, float* const* outputs, int frames) {
    processBiquadCascadePortable(stages, states, count, inputs, outputs, frames);
}

#endif

void processBiquadCascade(const BiquadStage* stages, BiquadStageState* states, int count,
                          const float* const* inputs, float* const* outputs, int frames) {
    // The wavefront fills and drains once per call: worth it from a few dozen frames on.
    if (hasWideBiquadKernel() && count > 0 && count <= kWideCascadeSections && frames >= 32) {
        processBiquadCascadeWide(stages, states, count, inputs, outputs, frames);
    } else {
        processBiquadCascadePortable(stages, states, count, inputs, outputs, frames);
    }
}

void flushTinyHistory(BiquadStageState* states, int count) {
    // -400 dB: far below anything a float output can carry audibly.
    constexpr double kTiny = 1e-20;
    for (int k = 0; k < count; ++k) {
        BiquadStageState& s = states[k];
        for (int c = 0; c < 2; ++c) {
            if (std::fabs(s.y1[c]) + std::fabs(s.y2[c]) + std::fabs(s.x1[c]) + std::fabs(s.x2[c]) <
                kTiny) {
                s.x1[c] = s.x2[c] = s.y1[c] = s.y2[c] = 0.0;
            }
        }
    }
}

}  // namespace qv
