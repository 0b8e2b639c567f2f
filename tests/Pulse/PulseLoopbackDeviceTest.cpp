// The loopback device "Quorvanta System" made on the running server: created once without the
// main thread waiting, found by the mixer's device list at once (no restart), not made twice.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "Audio/MultiOutputEngine.h"
#include "Audio/Platform/Pulse/PulseAudioHardware.h"
#include "Audio/Platform/Pulse/PulseCaptureService.h"
#include "Audio/Platform/Pulse/PulseLoopbackDevice.h"
#include "Foundation/Log.h"
#include "Foundation/SettingsStore.h"
#include "tests/Support/PulseServer.h"
#include "tests/Support/TimedMainQueue.h"

namespace qv {
namespace {

using namespace qv::testing;
using namespace std::chrono_literals;

// Fixture on a test server with one 48 kHz sink; the engine is made only by the test that needs
// it, so engine stays null in the other test.
class PulseLoopbackDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("PULSE_SERVER", server.address().c_str(), 1);
        std::string error;
        hardware = PulseAudioHardware::connect(queue, &error);
        ASSERT_TRUE(hardware) << error;
        captures = std::make_unique<PulseCaptureService>(queue);
    }
    // The engine goes first, since it was made with references to hardware and captures.
    void TearDown() override {
        engine.reset();
        captures.reset();
        hardware.reset();
        ::unsetenv("PULSE_SERVER");
    }
    // Returns nullopt if the callback never arrives within 10 s; either way, it fails the test if
    // any single queue task ran 0.1 s or longer.
    std::optional<LoopbackOutcome> create() {
        std::optional<LoopbackOutcome> outcome;
        // Resetting the timings makes longestTask cover only this creation, not the engine's
        // start-up before it.
        queue.resetTimes();
        PulseLoopbackDevice::create(queue, [&](LoopbackOutcome o) { outcome = o; });
        EXPECT_TRUE(pumpUntil(queue, 10s, [&] { return outcome.has_value(); }));
        EXPECT_LT(queue.longestTask(), 0.1);  // the main queue never waited for the server
        return outcome;
    }
    // A substring match, so any device whose name contains the text counts; engine must be
    // non-null.
    bool mixerSeesTheDevice() {
        for (const auto& device : engine->availableInputDevices.get()) {
            if (device.name.find("Quorvanta System") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Declared first, so the server exists before SetUp reads its address and is destroyed after
    // everything that talks to it.
    PulseServer server{{{"speakers", "Speakers", 48000}}};
    LogCapture log;
    TimedMainQueue queue;
    MemorySettingsStore settings;
    std::unique_ptr<PulseAudioHardware> hardware;
    std::unique_ptr<PulseCaptureService> captures;
    std::shared_ptr<MultiOutputEngine> engine;
};

TEST_F(PulseLoopbackDeviceTest, TheDeviceIsCreatedOnceAndTheMixerFindsItWithoutARestart) {
    engine = MultiOutputEngine::create({queue, settings, *hardware, *captures});
    ASSERT_TRUE(pumpUntil(queue, 10s, [&] { return log.contains("▶️ Engine auto-started"); }));
    // The engine has started, so this absence is real and the later find proves the list updated
    // without a restart.
    ASSERT_FALSE(mixerSeesTheDevice());

    auto first = create();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, LoopbackOutcome::Kind::created) << first->detail << server.log();
    const auto sinks = server.pactl({"list", "short", "sinks"}).out;
    EXPECT_NE(sinks.find(PulseLoopbackDevice::kSinkName), std::string::npos) << sinks;
    // The device list's listener brings it in: the ECO mode's monitor finds it from now on.
    EXPECT_TRUE(pumpUntil(queue, 10s, [&] { return mixerSeesTheDevice(); }));

    auto second = create();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, LoopbackOutcome::Kind::alreadyPresent) << second->detail;
    const auto after = server.pactl({"list", "short", "modules"}).out;
    std::size_t count = 0;
    // Each search resumes one past the last hit, counting every module line that names the sink;
    // zero is also accepted.
    for (auto at = after.find("sink_name=quorvanta"); at != std::string::npos;
         at = after.find("sink_name=quorvanta", at + 1)) {
        ++count;
    }
    EXPECT_LE(count, 1u) << after;
}

TEST_F(PulseLoopbackDeviceTest, WithoutAServerItSaysSo) {
    ::setenv("PULSE_SERVER",
             ("unix:" + (fs::temp_directory_path() / "no-such-server").string()).c_str(), 1);
    auto outcome = create();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, LoopbackOutcome::Kind::noServer) << outcome->detail;
}

}  // namespace
}  // namespace qv
