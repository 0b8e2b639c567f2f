#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Audio/Platform/Biquad.h"

namespace qv {
namespace {

// A cascade of `count` sections designed as the equaliser designs them (peaks and shelves at
// random frequencies, widths and gains), and a history that is not silence.
struct Cascade {
    std::vector<BiquadStage> stages;
    std::vector<BiquadStageState> states;
};

Cascade randomCascade(int count, std::mt19937& random) {
    std::uniform_real_distribution<double> octave(0.0, 9.5);
    std::uniform_real_distribution<double> gain(-18.0, 18.0);
    std::uniform_real_distribution<double> width(0.2, 3.0);
    std::uniform_real_distribution<double> history(-0.5, 0.5);
    Cascade c;
    for (int k = 0; k < count; ++k) {
        const double frequency = 20.0 * std::pow(2.0, octave(random));
        BiquadCoefficients design;
        switch (k % 3) {
            case 0:
                design = peakingBiquad(frequency, width(random), gain(random), 48000.0);
                break;
            case 1:
                design = lowShelfBiquad(frequency, 1.0, gain(random), 48000.0);
                break;
            default:
                design = highShelfBiquad(frequency, 1.0, gain(random), 48000.0);
                break;
        }
        c.stages.push_back(makeBiquadStage(design));
        BiquadStageState s;
        for (int ch = 0; ch < 2; ++ch) {
            s.x1[ch] = history(random);
            s.x2[ch] = history(random);
            s.y1[ch] = history(random);
            s.y2[ch] = history(random);
        }
        c.states.push_back(s);
    }
    return c;
}

// The wide kernel against the portable cascade it replaces: every length of cascade it takes,
// blocks shorter than its wavefront, around its chunk size and longer, in place and not. Both
// start from the same history; outputs agree within 1e-6 and the histories they leave within
// 1e-9 of their size (a dozen sections of up to 18 dB lift the inner signals well above full
// scale), block after block.
TEST(BiquadKernel, WideKernelAgreesWithThePortableCascade) {
    if (!hasWideBiquadKernel()) {
        GTEST_SKIP() << "this processor has no AVX-512; the portable cascade runs";
    }
    std::mt19937 random(5);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    const int blockSizes[] = {1, 3, 11, 12, 13, 32, 128, 255, 256, 257, 700, 1024};
    for (int count = 1; count <= kWideCascadeSections; ++count) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(std::to_string(count) + " sections" + (inPlace ? ", in place" : ""));
            const Cascade start = randomCascade(count, random);
            Cascade wide = start;
            Cascade portable = start;
            for (int frames : blockSizes) {
                SCOPED_TRACE(std::to_string(frames) + " frames");
                std::vector<float> left(static_cast<std::size_t>(frames));
                std::vector<float> right(static_cast<std::size_t>(frames));
                for (int f = 0; f < frames; ++f) {
                    left[static_cast<std::size_t>(f)] = sample(random);
                    right[static_cast<std::size_t>(f)] = sample(random);
                }
                std::vector<float> wideLeft(left.size()), wideRight(left.size());
                std::vector<float> portableLeft = left, portableRight = right;
                const float* in[2] = {left.data(), right.data()};
                if (inPlace) {
                    wideLeft = left;
                    wideRight = right;
                    in[0] = wideLeft.data();
                    in[1] = wideRight.data();
                }
                float* wideOut[2] = {wideLeft.data(), wideRight.data()};
                float* portableOut[2] = {portableLeft.data(), portableRight.data()};
                processBiquadCascadeWide(wide.stages.data(), wide.states.data(), count, in, wideOut,
                                         frames);
                processBiquadCascadePortable(portable.stages.data(), portable.states.data(), count,
                                             portableOut, portableOut, frames);
                double worst = 0.0;
                for (std::size_t f = 0; f < left.size(); ++f) {
                    worst = std::max({worst, std::fabs(double(wideLeft[f]) - portableLeft[f]),
                                      std::fabs(double(wideRight[f]) - portableRight[f])});
                }
                EXPECT_LE(worst, 1e-6);
                double historyWorst = 0.0;
                for (int k = 0; k < count; ++k) {
                    const auto& a = wide.states[static_cast<std::size_t>(k)];
                    const auto& b = portable.states[static_cast<std::size_t>(k)];
                    const auto relative = [](double x, double y) {
                        return std::fabs(x - y) / std::max(1.0, std::fabs(y));
                    };
                    for (int ch = 0; ch < 2; ++ch) {
                        historyWorst =
                            std::max({historyWorst, relative(a.x1[ch], b.x1[ch]),
                                      relative(a.x2[ch], b.x2[ch]), relative(a.y1[ch], b.y1[ch]),
                                      relative(a.y2[ch], b.y2[ch])});
                    }
                }
                EXPECT_LE(historyWorst, 1e-9);
            }
        }
    }
}

}  // namespace
}  // namespace qv
