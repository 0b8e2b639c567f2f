/*
 * Checks the engine's life cycle on virtual hardware driven by the fixture's manual queue.
 * Creation defers the start-up task. Start and stop tolerate failing buses and keep graphs built.
 * Channels and buses can be added, removed and reset. refreshAll rebinds devices and restores
 * sources with pauses, and sleep and wake stop and then recover everything. Tests advance the
 * queue by exact amounts to pin when deferred steps run, and they compare whole log sequences to
 * pin the order of steps.
 */
#include <gtest/gtest.h>

#include "EngineFixture.h"

namespace qv {
namespace {

using testing::EngineTest;
using testing::inputDevice;
using testing::outputDevice;
using Lines = std::vector<std::string>;

// Construction alone logs nothing, creates bus 1 and sets the next bus id to 2. The start-up task
// runs only when the queue runs. In this order it lists devices, checks capture permission and
// apps, auto-assigns the first output to bus 1, starts the engine and installs the device-list
// listener.
TEST_F(EngineTest, CreationMakesBusOneAndDefersTheStartUpTask) {
    build();
    ASSERT_EQ(engine->outputBusses.get().size(), 1u);
    EXPECT_EQ(engine->outputBusses.get()[0]->id, 1);
    EXPECT_EQ(engine->outputBusses.get()[0]->name.get(), "Bus 1");
    EXPECT_EQ(engine->diagnostics().nextBusId, 2);
    EXPECT_TRUE(log.lines().empty());

    queue.runUntilIdle();
    EXPECT_EQ(log.lines(), (Lines{
                               "🔊 Found 2 output devices",
                               "🎤 Found 1 input devices",
                               "✅ Screen capture permission granted, 1 apps",
                               "🔊 Capturable apps: Player (org.example.Player)",
                               "🔊 Auto-assigned Speakers to Bus 1",
                               "✅ Bus 1 → Speakers",
                               "▶️ Multi-Output Engine started",
                               "▶️ Engine auto-started",
                               "👂 Device list listener installed (UI-only)",
                           }));
    EXPECT_TRUE(engine->isRunning.get());
    auto bus = engine->outputBusses.get()[0];
    EXPECT_TRUE(busState(1).isRunning);
    EXPECT_EQ(busState(1).device, idOf("speakers"));
    EXPECT_EQ(bus->outputDevice.get()->uid, "speakers");
}

// With no output device, start still succeeds: bus 1 stays unbound and nothing is auto-assigned.
TEST_F(EngineTest, WithoutOutputDevicesStartSucceedsWithNothingBound) {
    VirtualSetup setup;
    setup.devices.push_back(inputDevice("mic", "Mic"));
    start(setup);
    EXPECT_TRUE(engine->isRunning.get());
    EXPECT_FALSE(engine->outputBusses.get()[0]->outputDevice.get().has_value());
    EXPECT_TRUE(log.contains("▶️ Engine auto-started"));
    EXPECT_FALSE(log.contains("🔊 Auto-assigned Speakers to Bus 1"));
}

// When the only bound bus fails, the failure is logged as a warning, start-up continues, and the
// engine ends stopped. A later explicit start returns false with code -1 and the same message.
TEST_F(EngineTest, StartFailsWhenNoBoundBusCanStart) {
    build();
    hardware->failStreamStart(idOf("speakers"), AudioError::streamRefused);
    queue.runUntilIdle();
    EXPECT_FALSE(engine->isRunning.get());
    EXPECT_TRUE(log.contains("❌ Auto-start failed: No output buses could be started"));
    bool warned = false;
    // A warning must begin with the bus 1 prefix (rfind at position 0 tests the prefix) and carry
    // the continuing marker.
    for (const auto& line : log.lines()) {
        warned |= line.rfind("⚠️ Bus 1 engine failed to start: ", 0) == 0 &&
                  line.find(" — continuing") != std::string::npos;
    }
    EXPECT_TRUE(warned);

    EngineError error;
    EXPECT_FALSE(engine->start(&error));
    EXPECT_EQ(error.domain, "Quorvanta");
    EXPECT_EQ(error.code, -1);
    EXPECT_EQ(error.localizedDescription, "No output buses could be started");
}

// The engine is stopped first so bus 2 can be bound by setting outputDevice directly and the
// failure armed before the restart. One running bus is enough for start to succeed.
TEST_F(EngineTest, OneFailingBusIsToleratedWhileAnotherRuns) {
    start();
    engine->stop();
    auto bus2 = engine->addOutputBus();
    bus2->outputDevice = engine->availableOutputDevices.get()[1];
    hardware->failStreamStart(idOf("speakers"), AudioError::streamRefused);
    EXPECT_TRUE(engine->start());
    EXPECT_TRUE(engine->isRunning.get());
    EXPECT_FALSE(busState(1).isRunning);
    EXPECT_TRUE(busState(bus2->id).isRunning);
}

// A start while already running returns true and logs nothing.
TEST_F(EngineTest, StartWhileRunningDoesNothing) {
    start();
    log.clear();
    EXPECT_TRUE(engine->start());
    EXPECT_TRUE(log.lines().empty());
}

// stop halts bus streams, the meter and idle-check timers, and input capture, but keeps each bus
// graph. start then resumes the bus, and the channel's chain on bus 1 still has its equaliser.
TEST_F(EngineTest, StopKeepsGraphsBuiltAndStartResumesThem) {
    start();
    engine->addInputChannel();
    engine->stop();
    EXPECT_FALSE(engine->isRunning.get());
    EXPECT_TRUE(busState(1).hasGraph);
    EXPECT_FALSE(busState(1).isRunning);
    EXPECT_FALSE(engine->diagnostics().hasMeterTimer);
    EXPECT_FALSE(engine->diagnostics().hasIdleCheckTimer);
    EXPECT_TRUE(log.contains("⏹ Multi-Output Engine stopped"));
    EXPECT_TRUE(log.contains("🛑 Stopped input capture for Input 1"));

    EXPECT_TRUE(engine->start());
    EXPECT_TRUE(busState(1).isRunning);
    auto channel = engine->inputChannels.get()[0];
    ASSERT_TRUE(channelState(*channel).bus(1));
    EXPECT_TRUE(channelState(*channel).bus(1)->eq.has_value());
}

// Channels are named from their count, so the fourth is "Input 4". Each new channel gets one chain
// per bus, each with an equaliser and not yet flowing, and it is appended last.
TEST_F(EngineTest, AddInputChannelNamesByCountAndBuildsAChainOnEveryBus) {
    start();
    auto bus2 = engine->addOutputBus();
    engine->assignDevice(engine->availableOutputDevices.get()[1], bus2);
    for (int i = 0; i < 3; ++i) {
        engine->addInputChannel();
    }
    auto fourth = engine->addInputChannel();
    EXPECT_EQ(fourth->name.get(), "Input 4");
    const auto chains = channelState(*fourth).buses;
    ASSERT_EQ(chains.size(), 2u);
    for (const auto& chain : chains) {
        EXPECT_TRUE(chain.eq && !chain.isFlowing) << chain.busId;
    }
    EXPECT_TRUE(log.contains("✅ Audio chain setup for Input 4 (2 buses)"));
    EXPECT_EQ(engine->inputChannels.get().back(), fourth);
}

// Removing a channel drops it from the list and the diagnostics, while the other channel's chain
// on bus 1 stays intact.
TEST_F(EngineTest, RemoveInputChannelTearsDownItsChains) {
    start();
    auto first = engine->addInputChannel();
    auto second = engine->addInputChannel();
    ASSERT_TRUE(channelState(*first).bus(1));
    engine->removeInputChannel(first);
    EXPECT_EQ(engine->inputChannels.get(), (std::vector<std::shared_ptr<InputChannel>>{second}));
    EXPECT_FALSE(engine->diagnostics().channel(first->id));
    ASSERT_TRUE(channelState(*second).bus(1));
    EXPECT_TRUE(channelState(*second).bus(1)->eq.has_value());
}

// resetToEmpty removes every channel and extra bus and rebuilds bus 1 unbound. It resets the id
// counter so the next bus is "Bus 2", erases the saved preset path and leaves the engine running.
TEST_F(EngineTest, ResetToEmptyLeavesOneFreshBusAndForgetsThePreset) {
    start();
    settings.setValue("lastPresetPath", SettingValue{std::string("/home/u/p.json")});
    engine->addInputChannel();
    engine->addOutputBus();
    engine->addOutputBus();
    engine->resetToEmpty();
    EXPECT_TRUE(engine->inputChannels.get().empty());
    ASSERT_EQ(engine->outputBusses.get().size(), 1u);
    EXPECT_EQ(engine->outputBusses.get()[0]->id, 1);
    EXPECT_FALSE(engine->outputBusses.get()[0]->outputDevice.get().has_value());
    EXPECT_EQ(engine->diagnostics().nextBusId, 2);
    EXPECT_FALSE(settings.value("lastPresetPath").has_value());
    EXPECT_TRUE(engine->isRunning.get());
    EXPECT_EQ(log.lines().back(), "🆕 Reset to empty mixer state");
    EXPECT_EQ(engine->addOutputBus()->name.get(), "Bus 2");
}

// refreshAll keeps bindings by uid. A device back under a new id is rebound and runs, while a
// vanished device keeps its stale record on bus 2. The completion callback runs within the second.
TEST_F(EngineTest, RefreshKeepsBusBindingsByUidAndStaleRecordsWhenGone) {
    start();
    auto bus2 = engine->addOutputBus();
    engine->assignDevice(engine->availableOutputDevices.get()[1], bus2);
    // The speakers come back under a new id; the headphones disappear.
    const auto oldSpeakers = idOf("speakers");
    hardware->removeDevice(oldSpeakers);
    hardware->addDevice(outputDevice("speakers", "Speakers"));
    hardware->removeDevice(idOf("headphones"));
    log.clear();

    bool finished = false;
    engine->refreshAll([&] { finished = true; });
    queue.advance(1.0);
    EXPECT_TRUE(finished);
    auto bus1 = engine->outputBusses.get()[0];
    EXPECT_NE(bus1->outputDevice.get()->id, oldSpeakers);
    EXPECT_EQ(bus1->outputDevice.get()->id, idOf("speakers"));
    EXPECT_TRUE(busState(1).isRunning);
    EXPECT_EQ(bus2->outputDevice.get()->uid, "headphones");  // stale record kept
    EXPECT_EQ(log.lines().front(), "🔄 Refreshing all devices and engines...");
    EXPECT_TRUE(log.contains("✅ Refresh complete"));
    EXPECT_TRUE(busState(1).isWatched);
}

// Sources are restored with 0.05 s pauses. A missing mic is reported at once, with its source
// cleared and a "Device lost" error. The app is handled after the first pause and system audio
// after the second. The callback fires only after a third pause.
TEST_F(EngineTest, RefreshRestoresSourcesWithPausesAndReportsMissingOnes) {
    start();
    auto mic = engine->addInputChannel();
    auto app = engine->addInputChannel();
    auto system = engine->addInputChannel();
    auto removed = engine->addInputChannel();
    mic->sourceType = InputSourceType::microphone;
    mic->sourceDeviceUID = std::string("gone-mic");
    app->sourceType = InputSourceType::appAudio;
    app->sourceAppBundleId = std::string("org.example.Gone");
    system->sourceType = InputSourceType::systemAudio;
    removed->sourceType = InputSourceType::systemAudio;

    bool finished = false;
    engine->refreshAll([&] { finished = true; });
    queue.runUntilIdle();
    EXPECT_TRUE(log.contains("⚠️ Mic device not found: gone-mic"));
    EXPECT_EQ(mic->sourceError.get(), std::optional<std::string>("Device lost"));
    EXPECT_EQ(mic->sourceType, InputSourceType::none);
    EXPECT_FALSE(log.contains("⚠️ App not found: org.example.Gone"));

    queue.advance(0.05);
    EXPECT_TRUE(log.contains("⚠️ App not found: org.example.Gone"));
    EXPECT_EQ(app->sourceError.get(), std::optional<std::string>("App not running"));
    // A channel removed while the refresh waits is skipped.
    engine->removeInputChannel(removed);
    queue.advance(0.05);
    EXPECT_EQ(system->sourceType, InputSourceType::systemAudio);
    EXPECT_FALSE(finished);
    queue.advance(0.05);
    EXPECT_TRUE(finished);
    // One system-audio line means the channel removed during the wait was skipped.
    EXPECT_EQ(log.count("🔊 Setting system audio source"), 1);
}

// prepareForSleep stops bus streams and watchers but keeps isRunning and each channel's source,
// and a second call is ignored. resumeFromSleep waits five seconds before restoring (still asleep
// at 4.99 s), and recovery completes within the next second.
TEST_F(EngineTest, SleepStopsEverythingAndWakeRecoversAfterFiveSeconds) {
    start();
    auto channel = engine->addInputChannel();
    channel->sourceType = InputSourceType::systemAudio;
    channel->sourceAppBundleId = std::string("org.example.Player");
    engine->prepareForSleep();
    EXPECT_TRUE(engine->isSleeping());
    EXPECT_EQ(channel->sourceType, InputSourceType::systemAudio);  // remembered
    EXPECT_FALSE(busState(1).isRunning);
    EXPECT_TRUE(engine->isRunning.get());
    EXPECT_FALSE(busState(1).isWatched);
    EXPECT_EQ(log.lines().back(),
              "😴 Prepared for system sleep - all engines stopped, source info preserved");
    log.clear();
    engine->prepareForSleep();
    EXPECT_TRUE(log.lines().empty());

    engine->resumeFromSleep();
    EXPECT_EQ(log.lines(), (Lines{"☀️ System woke - scheduling audio recovery..."}));
    queue.advanceTo(4.99);
    EXPECT_TRUE(engine->isSleeping());
    queue.advanceTo(5.0);
    EXPECT_FALSE(engine->isSleeping());
    EXPECT_TRUE(log.contains("☀️ Restoring audio chain..."));
    queue.advance(1.0);
    EXPECT_TRUE(log.contains("✅ Audio recovery after wake complete"));
    EXPECT_TRUE(busState(1).isRunning);
    EXPECT_EQ(channel->sourceType, InputSourceType::systemAudio);
}

// Waking without a prior sleep logs nothing. A wake scheduled before the engine is destroyed must
// neither run nor log once it is gone.
TEST_F(EngineTest, WakeWithoutSleepOrAfterTheEngineIsGoneDoesNothing) {
    start();
    log.clear();
    engine->resumeFromSleep();
    EXPECT_TRUE(log.lines().empty());

    engine->prepareForSleep();
    engine->resumeFromSleep();
    engine.reset();
    log.clear();
    queue.advance(10.0);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace qv
