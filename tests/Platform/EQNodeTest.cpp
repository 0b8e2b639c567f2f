#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "Audio/Platform/EQNode.h"
#include "tests/Support/SignalAnalysis.h"

namespace qv {
namespace {

// The sine helper uses this rate to turn hertz into phase; frame counts below such as 24000 (half
// a second) and 1440 (30 ms) assume it.
constexpr double kRate = 48000.0;

// Two equal-length channel buffers; render and the tests size both from left.
struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

// Uniform in [-1, 1), drawn left then right from one generator, so the channels differ and each
// seed always gives the same signal.
Stereo noise(std::size_t frames, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    Stereo x{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t i = 0; i < frames; ++i) {
        x.left[i] = sample(random);
        x.right[i] = sample(random);
    }
    return x;
}

// Left is a sine and right a cosine of amplitude 0.5, so the right channel starts at its peak on
// frame 0.
Stereo sine(double frequency, std::size_t frames) {
    Stereo x{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t i = 0; i < frames; ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / kRate;
        x.left[i] = static_cast<float>(0.5 * std::sin(phase));
        x.right[i] = static_cast<float>(0.5 * std::cos(phase));
    }
    return x;
}

// Renders `in` through the node in blocks, cycling through `blockSizes`.
Stereo render(EQNode& node, const Stereo& in, std::vector<int> blockSizes = {128}) {
    Stereo out{std::vector<float>(in.left.size()), std::vector<float>(in.left.size())};
    std::size_t block = 0;
    // Block lengths cycle through blockSizes, and the last block is cut to what remains: 300
    // frames with {128} give 128, 128 and 44. The list must be non-empty with positive lengths, or
    // done never advances.
    for (std::size_t done = 0; done < in.left.size(); ++block) {
        const auto frames = std::min(
            static_cast<std::size_t>(blockSizes[block % blockSizes.size()]), in.left.size() - done);
        const float* inputs[2] = {in.left.data() + done, in.right.data() + done};
        float* outputs[2] = {out.left.data() + done, out.right.data() + done};
        node.render(inputs, outputs, static_cast<int>(frames));
        done += frames;
    }
    return out;
}

// Plain direct form I, one band after the other over the whole signal.
std::vector<float> referenceCascade(const std::vector<float>& in,
                                    const std::vector<BiquadCoefficients>& bands) {
    // Works in double and runs each band over the whole output of the one before, with samples
    // before index 0 taken as zero. The node therefore has to match a cascade in band order that
    // starts from silence. The formula has no a0 term, so coefficients must already be normalised.
    std::vector<double> x(in.begin(), in.end());
    for (const auto& c : bands) {
        std::vector<double> y(x.size());
        for (std::size_t n = 0; n < x.size(); ++n) {
            const double x1 = n >= 1 ? x[n - 1] : 0.0;
            const double x2 = n >= 2 ? x[n - 2] : 0.0;
            const double y1 = n >= 1 ? y[n - 1] : 0.0;
            const double y2 = n >= 2 ? y[n - 2] : 0.0;
            y[n] = c.b0 * x[n] + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        }
        x = std::move(y);
    }
    return {x.begin(), x.end()};
}

// Largest absolute difference, compared in double over a's length; b must be at least as long as
// a.
double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double difference = std::fabs(static_cast<double>(a[i]) - b[i]);
        if (!(difference <= worst)) {
            worst = difference;  // NaN sticks
        }
    }
    return worst;
}

// Aggregate order is type, frequency, width in octaves, gain in dB and bypass; the shelf helpers
// fix the width at 1.
EQFilterParameters peak(float frequency, float octaves, float gain) {
    return {EQFilterType::parametric, frequency, octaves, gain, false};
}
EQFilterParameters lowShelf(float frequency, float gain) {
    return {EQFilterType::lowShelf, frequency, 1.0f, gain, false};
}
EQFilterParameters highShelf(float frequency, float gain) {
    return {EQFilterType::highShelf, frequency, 1.0f, gain, false};
}
EQFilterParameters bypassed(EQFilterParameters p) {
    p.bypass = true;
    return p;
}

TEST(EQNode, SteadyStateGainMatchesTheBandDesign) {
    struct Case {
        const char* name;
        EQFilterParameters band;
        double frequency;  // Hz
        double lowestDb;
        double highestDb;
    };
    const Case cases[] = {
        {"peak_1k_+12_at_1000Hz", peak(1000, 1, 12), 1000, 11.9, 12.1},
        {"peak_1k_+12_at_250Hz", peak(1000, 1, 12), 250, -0.1, 1.5},
        {"peak_1k_+12_at_4000Hz", peak(1000, 1, 12), 4000, -0.1, 1.5},
        {"lowShelf_80_+10_at_20Hz", lowShelf(80, 10), 20, 9.5, 10.5},
        {"lowShelf_80_+10_at_1000Hz", lowShelf(80, 10), 1000, -0.5, 0.5},
        {"highShelf_8k_-10_at_20000Hz", highShelf(8000, -10), 20000, -10.5, -9.5},
    };
    // Half a second to settle, then one second: whole periods of every integer frequency.
    const std::size_t settle = 24000;
    // 72000 frames; rms is taken past the first 24000, so the filter's start-up transient is left
    // out.
    const std::size_t frames = settle + 48000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EQNode node;
        // A single band in slot 4; the other slots stay at their defaults.
        node.setBand(4, c.band);
        const Stereo in = sine(c.frequency, frames);
        // Alternating 128- and 441-frame blocks put block boundaries at irregular places, so
        // history lost at a boundary would show as a gain error.
        const Stereo out = render(node, in, {128, 441});
        // Member pointers run the check on both channels; sine and cosine at one frequency must
        // get the same steady gain.
        for (auto channel : {&Stereo::left, &Stereo::right}) {
            const double gainDb = testing::toDb(testing::rms(out.*channel, settle) /
                                                testing::rms(in.*channel, settle));
            EXPECT_GE(gainDb, c.lowestDb);
            EXPECT_LE(gainDb, c.highestDb);
            // Records the measured gain in the test report for each channel.
            RecordProperty(std::string(c.name) + (channel == &Stereo::left ? "_L" : "_R"),
                           std::to_string(gainDb));
        }
    }
}

TEST(EQNode, CascadeMatchesReferenceBiquads) {
    struct Case {
        const char* name;
        std::array<EQFilterParameters, EQNode::kBandCount> bands;
    };
    // Bands omitted from a braced list are value-initialised, so "shelves around a peak" fills
    // only three of the slots. The third case mixes bypassed, default, out-of-range and odd-width
    // bands.
    const Case cases[] = {
        {"eleven peaks",
         {peak(32, 1, 6), peak(64, 1, -12), peak(125, 1, 3), peak(250, 1, -3), peak(500, 1, 12),
          peak(1000, 1, -6), peak(2000, 1, 9), peak(4000, 1, -9), peak(8000, 1, 4),
          peak(16000, 1, -4), peak(20000, 1, 12)}},
        {"shelves around a peak", {lowShelf(80, 10), peak(1000, 1.5f, -4), highShelf(8000, -10)}},
        {"sparse, odd and clamped bands",
         {bypassed(peak(100, 1, 6)),
          peak(60, 0.1f, 15),
          {},
          lowShelf(30, -18),
          bypassed(highShelf(5000, 3)),
          {},
          peak(30000, 2, 8),
          {EQFilterType::lowShelf, 200, 3, 6, false},
          {},
          {EQFilterType::highShelf, 3000, 0.5f, 5, false},
          peak(12000, 4, -20)}},
    };
    // One stretch of noise serves every case, so the cases differ only in their bands.
    const Stereo in = noise(6000, 11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EQNode node;
        node.setBands(c.bands);
        std::vector<BiquadCoefficients> active;
        // Only active bands enter the reference, in slot order, so the node must run its active
        // bands in slot order and leave the others no trace.
        for (const auto& band : c.bands) {
            if (EQNode::isActive(band)) {
                active.push_back(EQNode::designBand(band));
            }
        }
        // Single-frame and uneven blocks against a reference run in one pass: history must carry
        // exactly across every boundary. A 1e-5 margin absorbs float-against-double rounding.
        const Stereo out = render(node, in, {1, 64, 441, 1024, 7});
        EXPECT_LT(maxDifference(out.left, referenceCascade(in.left, active)), 1e-5);
        EXPECT_LT(maxDifference(out.right, referenceCascade(in.right, active)), 1e-5);
    }
}

// EXPECT_EQ on vectors compares every sample exactly, so no filter may touch the audio, not even a
// unity-gain one whose rounding could change a bit. Node bypass must win over bands that have
// gain.
TEST(EQNode, PassesAudioBitExactWhenNoBandRuns) {
    struct Case {
        const char* name;
        EQFilterParameters band;
        bool nodeBypass;
    };
    const Case cases[] = {
        {"all bands at 0 dB", peak(1000, 1, 0), false},
        {"all shelves at 0 dB", lowShelf(80, 0), false},
        {"all bands bypassed", bypassed(peak(1000, 1, 12)), false},
        {"node bypassed", peak(1000, 1, 12), true},
    };
    const Stereo in = noise(3000, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EQNode node;
        for (int i = 0; i < node.bandCount(); ++i) {
            node.setBand(i, c.band);
        }
        node.setBypass(c.nodeBypass);
        const Stereo out = render(node, in, {128, 441});
        EXPECT_EQ(out.left, in.left);
        EXPECT_EQ(out.right, in.right);
    }
}

// Active means not bypassed, non-zero gain and a usable frequency. The count comes to 2: the 6 dB
// peak and the -3 dB shelf. The 0 dB peak, the bypassed band and the band with a NaN frequency are
// left out.
TEST(EQNode, OnlyBandsWithGainAndNoBypassRun) {
    EQNode node;
    EXPECT_EQ(node.activeBandCount(), 0);
    node.setBand(0, peak(200, 1, 6));
    node.setBand(1, peak(900, 1, 0));
    node.setBand(2, bypassed(peak(3000, 1, 6)));
    node.setBand(3, lowShelf(100, -3));
    node.setBand(4, {EQFilterType::parametric, std::nanf(""), 1, 6, false});
    EXPECT_EQ(node.activeBandCount(), 2);

    // The 0 dB band leaves the sound exactly as without it.
    EQNode without;
    // The same two active bands in the same slots. Equal output shows that the three inactive
    // bands change nothing.
    without.setBand(0, peak(200, 1, 6));
    without.setBand(3, lowShelf(100, -3));
    const Stereo in = noise(2000, 3);
    const Stereo out = render(node, in);
    const Stereo expected = render(without, in);
    EXPECT_EQ(out.left, expected.left);
    EXPECT_EQ(out.right, expected.right);
}

TEST(EQNode, OutOfRangeBandsStayUsable) {
    const Stereo in = noise(4096, 7);
    // A fresh node per band, so each render starts from silent history. The first check compares
    // 30000 Hz with 23520 Hz, which is 0.49 × 48000.
    const auto renderBand = [&](const EQFilterParameters& band) {
        EQNode node;
        node.setBand(0, band);
        return render(node, in, {441});
    };
    // Frequencies stop at 0.49 x 48 kHz.
    EXPECT_EQ(renderBand(peak(30000, 1, 6)).left, renderBand(peak(23520, 1, 6)).left);

    // Zero or negative frequency, zero or negative width, a frequency far above the limit and a
    // width of 100 octaves. Each must still give finite output below 10, well above the roughly 4×
    // that 12 dB gives to input within ±1.
    const EQFilterParameters degenerate[] = {
        peak(0, 1, 6),      peak(-50, 1, 6),
        peak(1000, 0, 6),   peak(1000, -2, -6),
        lowShelf(0, 12),    {EQFilterType::highShelf, 8000, 0, -12, false},
        highShelf(1e9f, 6), {EQFilterType::lowShelf, 80, 100, 9, false},
    };
    for (const auto& band : degenerate) {
        // Names the band's frequency and width in any failure message.
        SCOPED_TRACE(::testing::Message() << band.frequency << " Hz, " << band.bandwidth << " oct");
        const Stereo out = renderBand(band);
        const double worst = testing::peak(out.left);
        EXPECT_TRUE(std::isfinite(worst));
        EXPECT_LT(worst, 10.0);
    }
}

TEST(EQNode, ChangingAnActiveBandKeepsItsHistory) {
    // A 100 Hz tone through a 100 Hz peak; the gain moves by 1 dB where the right channel (a
    // cosine) peaks. Restarting the filter there would jump by about half the tone's
    // amplitude; a continuing one stays as smooth as the tone.
    EQNode node;
    node.setBand(0, peak(100, 1, 6));
    const Stereo in = sine(100, 48000);
    const Stereo before = render(node, in);
    // Largest step between neighbouring samples in the settled second half of the filtered tone.
    const double steadyJump = testing::maxJump(before.right, 24000);

    node.setBand(0, peak(100, 1, 7));
    // The second render starts the tone from frame 0 again. 48000 frames hold exactly 100 periods
    // of 100 Hz, so the input continues without a seam and any jump comes from the filter.
    const Stereo after = render(node, in);
    // Splices the last 100 ms before the change to the first 100 ms after it.
    std::vector<float> across(before.right.end() - 4800, before.right.end());
    across.insert(across.end(), after.right.begin(), after.right.begin() + 4800);
    EXPECT_LT(testing::maxJump(across), 1.5 * steadyJump);
}

// Three stretches of noise: bands 2 and 6 on, band 2 (or the whole node) paused, both on. Once
// each change has crossfaded and the filters have settled (30 ms), every stretch sounds as
// the bands that run in it.
TEST(EQNode, BandThatPausesAndReturnsSettlesToTheBandsThatRun) {
    const EQFilterParameters band2 = peak(500, 2, 9);
    const EQFilterParameters band6 = lowShelf(150, -6);
    struct Case {
        const char* name;
        // A function pointer; the capture-free lambdas below convert to it. In the node-bypass
        // case band 6 stops as well, so that stretch should equal the input.
        void (*pause)(EQNode&);
        bool band6RunsInThePause;
    };
    const Case cases[] = {
        {"band bypassed", [](EQNode& n) { n.setBand(2, bypassed(n.band(2))); }, true},
        {"band at 0 dB", [](EQNode& n) { n.setBand(2, peak(500, 2, 0)); }, true},
        {"node bypassed", [](EQNode& n) { n.setBypass(true); }, false},
    };
    // 30 ms at 48 kHz.
    const std::size_t settle = 1440;
    const Stereo in = noise(3000, 9);
    const auto c2 = EQNode::designBand(band2);
    const auto c6 = EQNode::designBand(band6);
    const auto settled = [&](const std::vector<float>& out, const std::vector<float>& want) {
        return maxDifference(std::vector<float>(out.begin() + settle, out.end()),
                             std::vector<float>(want.begin() + settle, want.end()));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EQNode node;
        node.setBand(2, band2);
        node.setBand(6, band6);
        // Each stretch replays the same noise from frame 0 while the node keeps its state. The
        // first stretch starts from silence like the reference, so it is compared from frame 0.
        const std::vector<float> before = render(node, in, {441}).left;
        c.pause(node);
        const std::vector<float> paused = render(node, in, {441}).left;
        // Clearing node bypass does nothing in the band cases and undoes the pause in the third;
        // setting band 2 again restores it.
        node.setBypass(false);
        node.setBand(2, band2);
        const std::vector<float> resumed = render(node, in, {441}).left;

        // Slot order: band 2 before band 6.
        const std::vector<float> both = referenceCascade(in.left, {c2, c6});
        EXPECT_LT(maxDifference(before, both), 1e-5);
        EXPECT_LT(
            settled(paused, c.band6RunsInThePause ? referenceCascade(in.left, {c6}) : in.left),
            1e-5);
        EXPECT_LT(settled(resumed, both), 1e-5);
    }
}

TEST(EQNode, SilentInputLetsTheFiltersRingOut) {
    EQNode withNull;
    EQNode withZeros;
    for (EQNode* node : {&withNull, &withZeros}) {
        node->setBand(0, peak(60, 0.2f, 18));
    }
    const Stereo in = noise(1024, 2);
    // Both nodes hear the same noise first, so they enter the silent block with equal history.
    render(withNull, in);
    render(withZeros, in);

    std::vector<float> zeros(512, 0.0f), left(512), right(512), zeroLeft(512), zeroRight(512);
    float* outputs[2] = {left.data(), right.data()};
    float* zeroOutputs[2] = {zeroLeft.data(), zeroRight.data()};
    // Both channels read one buffer of zeros.
    const float* zeroInputs[2] = {zeros.data(), zeros.data()};
    // A null input must act exactly as silence. The narrow 18 dB peak at 60 Hz keeps ringing after
    // the noise, so rms stays above 1e-3.
    withNull.render(nullptr, outputs, 512);
    withZeros.render(zeroInputs, zeroOutputs, 512);
    EXPECT_EQ(left, zeroLeft);
    EXPECT_EQ(right, zeroRight);
    EXPECT_GT(testing::rms(left), 1e-3);
}

// One channel's equaliser on several buses, rendered in turn, shares its work: each must still
// play exactly what it would have computed alone, whatever sets it apart from the others.
TEST(EQNode, EqualisersThatShareTheirWorkPlayExactlyWhatEachComputesAlone) {
    struct Variation {
        unsigned seed = 1;      // the input
        int nudgedBlock = -1;   // one sample of this block a little off
        int silentBlocks = 0;   // the input starts with this many blocks of silence
        float lastGain = 4.0f;  // band 10's gain
        int firstBlock = 0;     // renders from this round on
        int changeAt = -1;      // band 3 moves at this round
        int blockFrames = 128;
        bool inPlace = false;
    };
    struct Case {
        const char* name;
        std::array<Variation, 3> equalisers;
    };
    // Designated initialisers change one field and keep the defaults; "all alike" gives three
    // default equalisers.
    const std::vector<Case> cases = {
        {"all alike", {}},
        {"one sample apart", {{{}, {.nudgedBlock = 5}, {}}}},
        {"other input", {{{}, {}, {.seed = 2}}}},
        {"another gain", {{{}, {.lastGain = 4.5f}, {}}}},
        {"another gain after silence",
         {{{.silentBlocks = 4}, {.silentBlocks = 4, .lastGain = 4.5f}, {}}}},
        {"a band bypassed", {{{}, {.lastGain = 0.0f}, {}}}},
        {"started later", {{{}, {.firstBlock = 1}, {}}}},
        {"changed on its own", {{{}, {.changeAt = 3}, {}}}},
        {"other block lengths", {{{}, {.blockFrames = 64}, {.blockFrames = 96}}}},
        {"in place", {{{.inPlace = true}, {.inPlace = true}, {}}}},
    };
    constexpr int kRounds = 24;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One memo shared by the three shared nodes; the alone nodes have none and set the
        // expected output.
        auto memo = std::make_shared<EQRenderMemo>();
        std::array<EQNode, 3> shared;
        std::array<EQNode, 3> alone;
        std::array<Stereo, 3> inputs;
        std::array<Stereo, 3> sharedOut;
        std::array<Stereo, 3> aloneOut;
        for (std::size_t e = 0; e < 3; ++e) {
            const Variation& v = c.equalisers[e];
            shared[e].shareWork(memo);
            for (EQNode* node : {&shared[e], &alone[e]}) {
                for (int band = 0; band < EQNode::kBandCount - 1; ++band) {
                    // Bands 0 to 9 sit at 40·(band+1)² Hz (40, 160, 360 … 4000 Hz) with gains
                    // cycling -2.5, -1.5, -0.5, 0.5 and 1.5 dB. Band 10 is a 9 kHz high shelf
                    // whose gain each case may vary; 0 dB makes it inactive.
                    node->setBand(band, peak(40.0f * static_cast<float>(band + 1) * (band + 1),
                                             1.0f, static_cast<float>(band % 5) - 2.5f));
                }
                node->setBand(EQNode::kBandCount - 1, highShelf(9000, v.lastGain));
            }
            inputs[e] = noise(static_cast<std::size_t>(kRounds * v.blockFrames), v.seed);
            const auto silent = static_cast<std::ptrdiff_t>(v.silentBlocks * v.blockFrames);
            std::fill_n(inputs[e].left.begin(), silent, 0.0f);
            std::fill_n(inputs[e].right.begin(), silent, 0.0f);
            if (v.nudgedBlock >= 0) {
                // Moves sample 17 of the chosen block by 1e-3, left channel only.
                inputs[e].left[static_cast<std::size_t>(v.nudgedBlock * v.blockFrames + 17)] +=
                    1e-3f;
            }
            // Outputs start as copies of the input; in-place passes read from these buffers.
            sharedOut[e] = aloneOut[e] = inputs[e];
        }
        // Each round renders the three equalisers one after another, the order in which a shared
        // node could reuse another's work.
        for (int round = 0; round < kRounds; ++round) {
            for (std::size_t e = 0; e < 3; ++e) {
                const Variation& v = c.equalisers[e];
                if (round < v.firstBlock) {
                    continue;
                }
                if (round == v.changeAt) {
                    shared[e].setBand(3, peak(600, 1, 7));
                    alone[e].setBand(3, peak(600, 1, 7));
                }
                // Offset counts from the node's first round, so a late starter still begins at
                // frame 0 of its input. Its last blocks then keep the copied input in both
                // outputs.
                const auto at = static_cast<std::size_t>((round - v.firstBlock) * v.blockFrames);
                const auto pass = [&](EQNode& node, Stereo& out) {
                    // In place, the input and output pointers are the same buffer.
                    const Stereo& source = v.inPlace ? out : inputs[e];
                    const float* in[2] = {source.left.data() + at, source.right.data() + at};
                    float* o[2] = {out.left.data() + at, out.right.data() + at};
                    node.render(in, o, v.blockFrames);
                };
                pass(shared[e], sharedOut[e]);
                pass(alone[e], aloneOut[e]);
            }
        }
        for (std::size_t e = 0; e < 3; ++e) {
            // Shared work must be exact, not close.
            EXPECT_EQ(sharedOut[e].left, aloneOut[e].left) << "equaliser " << e;
            EXPECT_EQ(sharedOut[e].right, aloneOut[e].right) << "equaliser " << e;
        }
    }
}

}  // namespace
}  // namespace qv
