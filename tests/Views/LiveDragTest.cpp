#include <gtest/gtest.h>

#include <cmath>

#include "Audio/Platform/Virtual/VirtualAudioHardware.h"
#include "Views/Components/VerticalFader.h"
#include "Views/EQ11BandView.h"
#include "Views/EQSection.h"
#include "Views/InputChannelStrip.h"
#include "Views/OutputBusStrip.h"
#include "tests/Support/LiveGesture.h"
#include "tests/Views/ViewTestSupport.h"

namespace qv {
namespace {

using testing::LiveMixer;

// A 1 kHz tone at −6 dB from a 48 kHz stereo line input plays on the speakers through one
// channel, while the virtual devices run in real time.
VirtualSetup toneSetup() {
    VirtualSetup setup;
    setup.devices.push_back(testing::virtualOutput("speakers"));
    VirtualDeviceSpec line;
    line.uid = "line";
    line.name = "Line";
    line.input = VirtualInputSpec{2, Signal::sine(1000, -6)};
    setup.devices.push_back(line);
    return setup;
}

class LiveDragTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mixer = std::make_unique<LiveMixer>(toneSetup());
        channel = mixer->engine->addInputChannel();
        mixer->engine->setInputSource(channel, mixer->engine->availableInputDevices.get().front());
        mixer->run(0.5);
    }
    void TearDown() override { mixer.reset(); }

    // The channel's hand-over ran dry while the gesture ran: a busy machine starved the
    // real-time driver, and the gap says nothing about the controls.
    std::uint64_t dropouts() const {
        const auto d = mixer->engine->diagnostics();
        const ChannelDiagnostics* c = d.channel(channel->id);
        const ChannelBusDiagnostics* b = c ? c->bus(1) : nullptr;
        return b ? b->dropouts : 0;
    }

    // Runs the gesture (again, up to three times, when the machine starved the driver) and
    // checks the sound: it moved, and never stepped.
    void expectSmooth(QWidget* widget, const std::function<QPoint(double)>& pointAt) {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            const std::uint64_t before = dropouts();
            const testing::GestureRun run =
                testing::dragLive(*mixer, widget, "speakers", 5.0, pointAt);
            if (dropouts() != before && attempt < 3) {
                continue;
            }
            ASSERT_EQ(dropouts(), before) << "the hand-over ran dry on every attempt";
            EXPECT_GT(run.moves, 200);
            // The level followed the pointer: quieter and louder 10 ms blocks.
            double quietest = 1e9;
            double loudest = 0;
            for (std::size_t b = 0; b + 480 <= run.left.size(); b += 480) {
                const double level = testing::toneAmplitude(run.left, 1000, 48000, b, b + 480);
                quietest = std::min(quietest, level);
                loudest = std::max(loudest, level);
            }
            EXPECT_GT(testing::toDb(loudest) - testing::toDb(quietest), 6.0);
            // Ramped: the tone never steps from one sample to the next (from the first 50 ms on,
            // once the devices have found their pace again after the recording was set up).
            const testing::Residual r = testing::sineResidual(run.left, 1000, 48000, 2400);
            EXPECT_LT(r.largest, 0.004) << "at " << r.at / 48000.0 << " s";
            return;
        }
    }

    std::unique_ptr<LiveMixer> mixer;
    std::shared_ptr<InputChannel> channel;
};

TEST_F(LiveDragTest, DraggingABusFaderForFiveSecondsMovesTheSoundWithoutAClick) {
    OutputBusStrip strip(*mixer->engine, mixer->engine->outputBusses.get().front());
    testing::showWidget(strip);
    VerticalFader* fader = strip.fader();
    const int x = static_cast<int>(VerticalFader::kColumnX + 16);
    // Between about −30 dB and +3 dB and back, twice.
    const double top = fader->knobTop(3.0f) + 18;
    const double bottom = fader->knobTop(-30.0f) + 18;
    expectSmooth(fader, [&](double t) {
        const double s = 0.5 - 0.5 * std::cos(2 * M_PI * t / 2.5);
        return QPoint(x, static_cast<int>(std::lround(top + (bottom - top) * s)));
    });
}

TEST_F(LiveDragTest, DraggingAnEqualiserBarForFiveSecondsMovesTheSoundWithoutAClick) {
    channel->eqType = EQType::bands11;
    channel->eqEnabled = true;
    mixer->engine->updateChannelEQ(channel);
    InputChannelStrip strip(*mixer->engine, channel);
    testing::showWidget(strip);
    EQBandsEditor* bars = strip.eqSection()->bandsEditor();
    ASSERT_NE(bars, nullptr);
    // The 1 kHz band, from +12 dB to −12 dB and back, twice.
    const QRectF bar = bars->barRect(5);
    const int x = static_cast<int>(bar.center().x());
    expectSmooth(bars, [&](double t) {
        const double s = 0.5 - 0.5 * std::cos(2 * M_PI * t / 2.5);
        return QPoint(x, static_cast<int>(std::lround(bar.top() + 1 + (bar.height() - 2) * s)));
    });
}

}  // namespace
}  // namespace qv
