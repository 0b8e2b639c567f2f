// The render and I/O cycles of the reference scene (bench/scenes) never allocate, free, lock,
// make a blocking system call or write a log line, while the main thread rebuilds the mixer
// around them: 10 000 cycles on a driver thread of their own while channels come and go,
// routing, solo and equalisers change, the preset is applied again and a bus loses its device
// and gets it back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "Audio/MultiOutputEngine.h"
#include "Audio/Platform/Virtual/DevicesFile.h"
#include "Audio/Platform/Virtual/VirtualAudioHardware.h"
#include "Audio/Platform/Virtual/VirtualCaptureService.h"
#include "Foundation/SettingsStore.h"
#include "Foundation/VirtualMainQueue.h"
#include "Models/PresetFormat.h"
#include "tests/Support/RealtimeInterposer.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::RealtimeViolations;

const fs::path kScene = fs::path(QUORVANTA_SOURCE_DIR) / "bench" / "scenes";

// The interposer sees what it must, and only inside a real-time section.
TEST(RealtimeInterposer, SeesEachKindInsideAScopeOnly) {
    struct Case {
        const char* where;
        bool isScoped;
    };
    for (const Case c : {Case{"outside any scope", false}, Case{"inside a scope", true}}) {
        SCOPED_TRACE(c.where);
        RealtimeViolations::reset();
        std::mutex mutex;
        {
            std::optional<RealtimeScope> scope;
            if (c.isScoped) {
                scope.emplace();
            }
            static void* volatile block = nullptr;  // volatile: the pair cannot be left out
            block = std::malloc(32);
            std::free(block);
            block = ::operator new(16);
            ::operator delete(block);
            std::lock_guard lock(mutex);
            std::this_thread::sleep_for(std::chrono::microseconds(1));
            Log::line("🧪 a line from a cycle");
        }
        const long expected = c.isScoped ? 1 : 0;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_GE(RealtimeViolations::counts[RealtimeViolations::allocation].load(), expected);
        EXPECT_GE(RealtimeViolations::counts[RealtimeViolations::release].load(), expected);
#endif
        EXPECT_EQ(testing::RealtimeAllocations::allocations.load(), expected);
        EXPECT_GE(testing::RealtimeLocks::locks.load(), expected);  // the log takes one too
        EXPECT_EQ(RealtimeViolations::counts[RealtimeViolations::blockingCall].load(), expected);
        EXPECT_GE(RealtimeViolations::counts[RealtimeViolations::logWrite].load(), expected);
        EXPECT_EQ(RealtimeViolations::total() > 0, c.isScoped) << RealtimeViolations::describe();
    }
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RealtimeSafety, ReferenceSceneCyclesNeitherAllocateLockBlockNorLogWhileTheMixerChanges) {
    testing::RealtimeLogWatch logWatch;
    LogCapture quiet;
    std::string error;
    auto setup = loadDevicesFile((kScene / "reference-devices.json").string(), &error);
    ASSERT_TRUE(setup) << error;
    auto decoded = decodePreset(slurp(kScene / "reference-preset.json"));
    ASSERT_TRUE(decoded.preset) << decoded.error;
    const MixerPreset preset = *decoded.preset;

    VirtualMainQueue queue;
    MemorySettingsStore settings;
    VirtualAudioHardware hardware(queue, *setup);
    VirtualCaptureService capture(queue, *setup, hardware);
    auto engine = MultiOutputEngine::create({queue, settings, hardware, capture});
    queue.runUntilIdle();
    engine->applyPreset(preset);
    queue.runUntilIdle();
    engine->powerMode = PowerMode::alwaysOn;
    engine->setUIVisible(true);  // the meters run
    queue.runUntilIdle();
    ASSERT_EQ(engine->inputChannels.get().size(), 8u);
    ASSERT_EQ(engine->outputBusses.get().size(), 4u);

    // The devices' side on a thread of its own, one boundary after another, paced so that the
    // main thread's changes fall among the cycles: 10 000 periods of 128 frames.
    constexpr int kCycles = 10000;
    std::atomic<int> cycles{0};
    RealtimeViolations::reset();
    std::thread driver([&] {
        Seconds now = 0.0;
        while (cycles.load() < kCycles) {
            hardware.scheduleCycles(now, 0.0);
            const auto next = hardware.nextCycleTime();
            if (!next) {
                now += 128.0 / 48000.0;
                continue;
            }
            now = *next;
            hardware.runCycle(now);
            cycles.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });

    // The main thread changes the mixer the ways a user does, round after round.
    int round = 0;
    float peak = -100.0f;  // bus 1's meter: the scene plays
    std::vector<std::shared_ptr<InputChannel>> added;
    while (cycles.load() < kCycles) {
        const auto& devices = engine->availableInputDevices.get();
        const auto& outputs = engine->availableOutputDevices.get();
        auto channels = engine->inputChannels.get();
        auto buses = engine->outputBusses.get();
        switch (round % 8) {
            case 0:  // a channel comes, with a line of its own
                if (auto channel = engine->addInputChannel(); channel && !devices.empty()) {
                    channel->busAssignments = std::set<int>{1, 2};
                    engine->setInputSource(
                        channel, devices[static_cast<std::size_t>(round / 8) % devices.size()]);
                    added.push_back(channel);
                }
                break;
            case 1:  // and goes
                if (!added.empty()) {
                    engine->removeInputChannel(added.back());
                    added.pop_back();
                }
                break;
            case 2:  // routing
                if (!channels.empty()) {
                    auto& channel = channels[static_cast<std::size_t>(round) % channels.size()];
                    channel->busAssignments =
                        round % 16 == 2 ? std::set<int>{1, 3} : std::set<int>{1, 2, 3, 4};
                }
                break;
            case 3:  // solo on and off
                if (!channels.empty()) {
                    channels.front()->isSolo = !channels.front()->isSolo.get();
                    engine->updateSoloState();
                }
                break;
            case 4:  // a channel's and a bus's equaliser
                if (!channels.empty() && !buses.empty()) {
                    auto& channel = channels[static_cast<std::size_t>(round) % channels.size()];
                    auto bands = channel->eqBands.get();
                    bands[static_cast<std::size_t>(round) % bands.size()] =
                        static_cast<float>(round % 13 - 6) + 0.5f;
                    channel->eqBands = bands;
                    engine->updateChannelEQ(channel);
                    buses.back()->eqType = round % 16 == 4 ? EQType::bands3 : EQType::bands11;
                    engine->updateBusEQ(buses.back());
                }
                break;
            case 5:  // bus 4 loses its device
                if (buses.size() == 4) {
                    engine->unassignDevice(buses[3]);
                }
                break;
            case 6:  // and gets it back
                if (buses.size() == 4 && outputs.size() >= 4) {
                    engine->assignDevice(outputs[3], buses[3]);
                }
                break;
            case 7:  // the whole preset again
                if (round % 24 == 7) {
                    added.clear();
                    engine->applyPreset(preset);
                }
                break;
        }
        ++round;
        queue.advance(0.005);
        peak = std::max(peak, engine->outputBusses.get().front()->peakLevel.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    driver.join();
    const std::string seen = RealtimeViolations::describe();
    const long total = RealtimeViolations::total();
    engine.reset();

    std::cout << kCycles << " cycles, " << round
              << " changes on the main thread; inside the cycles: " << seen << "\n";
    RecordProperty("changes", round);
    EXPECT_EQ(total, 0) << seen;
    EXPECT_GE(round, 40);  // every kind of change, several times, while the cycles ran
    EXPECT_GT(peak, -30.0f);
}

}  // namespace
}  // namespace qv
