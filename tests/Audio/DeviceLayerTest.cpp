/*
 * Exercises the device layer on virtual audio hardware: how the catalog lists inputs and outputs,
 * names transports, falls back when property reads fail and retunes a device to 48 kHz, and how
 * the engine's debounced device-list refresh rebinds buses by uid. Each test builds a VirtualSetup
 * or takes the fixture's default devices, starts the engine, changes the hardware, then advances
 * the fixture's queue to run deferred work. Time moves only when a test advances the queue, so
 * debounce and cancellation timings are checked exactly. Results are read from the log, bus state
 * and the engine's device lists.
 */
#include <gtest/gtest.h>

#include "Audio/DeviceCatalog.h"
#include "EngineFixture.h"

namespace qv {
namespace {

using testing::EngineTest;
using testing::inputDevice;
using testing::outputDevice;

// A device given both an output and an input spec must appear in both lists. Three aggregates must
// be left out: two by their uid and one only by its name. A user-named aggregate stays listed.
TEST_F(EngineTest, DeviceListsFollowDirectionsAndLeaveOutDefaultAggregates) {
    VirtualSetup setup;
    setup.devices.push_back(inputDevice("mic", "Mic"));
    setup.devices.push_back(outputDevice("spk", "Speakers"));
    auto both = outputDevice("loop", "Quorvanta System", Transport::virtualDevice);
    both.input = VirtualInputSpec{2, Signal::silence()};
    setup.devices.push_back(both);
    // Only the name marks this device; its uid is plain, so the exclusion has to look at names
    // too. It also has an input, which checks the input list.
    auto hidden = outputDevice("x", "My CADefaultDeviceAggregate-12", Transport::aggregate);
    hidden.input = VirtualInputSpec{2, Signal::silence()};
    setup.devices.push_back(hidden);
    setup.devices.push_back(outputDevice("CADefaultDeviceAggregate-1", "A", Transport::aggregate));
    setup.devices.push_back(outputDevice("com.apple.audio.aggregate.x", "B", Transport::aggregate));
    setup.devices.push_back(outputDevice("my-aggregate", "Studio Aggregate", Transport::aggregate));
    start(setup);

    std::vector<std::string> outputs, inputs;
    // The expected vectors are in setup order, so the lists must also keep that order.
    for (const auto& d : engine->availableOutputDevices.get())
        outputs.push_back(d.uid);
    for (const auto& d : engine->availableInputDevices.get())
        inputs.push_back(d.id);
    EXPECT_EQ(outputs, (std::vector<std::string>{"spk", "loop", "my-aggregate"}));
    EXPECT_EQ(inputs, (std::vector<std::string>{"mic", "loop"}));

    // These values are the helpers' defaults: outputDevice gives a 2-channel 48 kHz built-in
    // device and inputDevice a 1-channel 44.1 kHz one.
    const auto& spk = engine->availableOutputDevices.get()[0];
    EXPECT_EQ(spk.name, "Speakers");
    EXPECT_EQ(spk.channelCount, 2);
    EXPECT_EQ(spk.transportType, "Built-in");
    EXPECT_EQ(spk.sampleRate, 48000.0);
    const auto& mic = engine->availableInputDevices.get()[0];
    EXPECT_EQ(mic.deviceID, idOf("mic"));
    EXPECT_EQ(mic.channelCount, 1);
    EXPECT_EQ(mic.sampleRate, 44100.0);
    EXPECT_EQ(engine->availableOutputDevices.get()[2].transportType, "Aggregate");
}

// Each four-character code goes through transportFromCode into a spec, and the catalog must report
// the paired display name. Several codes share one name, and the last code must show as Other.
TEST_F(EngineTest, TransportCodesMapToNames) {
    const std::pair<const char*, const char*> table[] = {
        {"bltn", "Built-in"},    {"usb ", "USB"},      {"blue", "Bluetooth"},
        {"blea", "Bluetooth"},   {"hdmi", "HDMI"},     {"dprt", "DisplayPort"},
        {"thun", "Thunderbolt"}, {"1394", "FireWire"}, {"virt", "Virtual"},
        {"grup", "Aggregate"},   {"pci ", "Other"},
    };
    VirtualSetup setup;
    int n = 0;
    for (const auto& [code, name] : table) {
        // A counter keeps every uid distinct, so no two specs collide.
        std::string uid = "device-";
        uid += std::to_string(n++);
        auto spec = outputDevice(uid, name);
        spec.transport = *transportFromCode(code);
        setup.devices.push_back(spec);
    }
    // This uses bare hardware and a catalog with no engine, so only the catalog's naming is under
    // test.
    VirtualAudioHardware devices(queue, setup);
    auto outputs = DeviceCatalog(devices, queue).getOutputDevices();
    ASSERT_EQ(outputs.size(), std::size(table));
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i].transportType, table[i].second) << table[i].first;
    }
}

// A failed name, uid, transport or rate read gives a fallback value, and the device stays listed.
// A failed stream-configuration read drops that device. A failed read of the device list itself
// empties both lists.
TEST_F(EngineTest, FailedPropertyReadsTakeTheirFallbacks) {
    build();
    const DeviceCatalog catalog(*hardware, queue);
    const auto spk = idOf("speakers");
    const auto phones = idOf("headphones");
    hardware->failRead(spk, DeviceProperty::name);
    hardware->failRead(spk, DeviceProperty::uid);
    hardware->failRead(spk, DeviceProperty::transport);
    hardware->failRead(spk, DeviceProperty::nominalSampleRate);
    hardware->failRead(phones, DeviceProperty::streamConfiguration);
    auto outputs = catalog.getOutputDevices();
    ASSERT_EQ(outputs.size(), 1u);  // headphones skipped, the scan goes on
    EXPECT_EQ(outputs[0].name, "Unknown Device");
    EXPECT_EQ(outputs[0].uid, "");
    EXPECT_EQ(outputs[0].transportType, "Other");
    EXPECT_EQ(outputs[0].sampleRate, 0.0);
    // The input list still holds its one device, because the failures set here touch only output
    // devices.
    EXPECT_EQ(catalog.getInputDevices().size(), 1u);

    hardware->failDeviceListRead();
    EXPECT_TRUE(catalog.getOutputDevices().empty());
    EXPECT_TRUE(catalog.getInputDevices().empty());
}

// Once bus 1 is unassigned, refreshAll binds the first listed output to it and starts it. After
// the bus holds another device, a refresh leaves that binding alone.
TEST_F(EngineTest, AScanBindsTheFirstOutputOnlyToAnUnboundFirstBus) {
    start();
    auto bus = engine->outputBusses.get()[0];
    engine->unassignDevice(bus);
    engine->refreshAll();
    queue.advance(1.0);
    EXPECT_EQ(bus->outputDevice.get()->uid, "speakers");
    EXPECT_TRUE(busState(1).isRunning);

    engine->assignDevice(engine->availableOutputDevices.get()[1], bus);
    engine->refreshAll();
    queue.advance(1.0);
    EXPECT_EQ(bus->outputDevice.get()->uid, "headphones");
}

// One row of the retune table. It holds the starting rate, the rate ranges the device reports, an
// optional property read or rate set to fail, the rate expected back and the first log line
// expected.
struct RateCase {
    const char* label;
    double rate;
    std::vector<RateRange> ranges;
    std::optional<DeviceProperty> failedRead;
    std::optional<AudioError> setFailure;
    double expectedRate;
    std::string expectedLine;
};

TEST_F(EngineTest, SetDeviceTo48kHzOutcomes) {
    const RateCase cases[] = {
        {"already", 48000, {}, std::nullopt, std::nullopt, 48000, "✅ Mic already at 48kHz"},
        {"nearly", 47999.5, {}, std::nullopt, std::nullopt, 47999.5, "✅ Mic already at 48kHz"},
        {"switch",
         44100,
         {{44100, 44100}, {48000, 48000}},
         std::nullopt,
         std::nullopt,
         48000,
         "✅ Set Mic from 44100.0Hz → 48kHz"},
        {"range",
         44100,
         {{8000, 96000}},
         std::nullopt,
         std::nullopt,
         48000,
         "✅ Set Mic from 44100.0Hz → 48kHz"},
        {"discrete",
         44100,
         {{44100, 44100}, {96000, 96000}},
         std::nullopt,
         std::nullopt,
         44100,
         "ℹ️ Mic does not support 48kHz (current: 44100.0Hz)"},
        {"no size",
         44100,
         {{48000, 48000}},
         DeviceProperty::availableRateCount,
         std::nullopt,
         44100,
         "⚠️ Cannot query available rates for Mic"},
        {"no ranges",
         44100,
         {{48000, 48000}},
         DeviceProperty::availableRates,
         std::nullopt,
         44100,
         "⚠️ Cannot read available rates for Mic"},
        {"set fails",
         44100,
         {{48000, 48000}},
         std::nullopt,
         AudioError::deviceBusy,
         44100,
         "⚠️ Failed to set Mic to 48kHz (error: 6)"},
    };
    for (const auto& c : cases) {
        VirtualSetup setup;
        auto ranges = c.ranges;
        if (!ranges.empty()) {
            // When ranges are given, the current rate is put first so the reported list includes
            // the rate the device already runs at. An empty list stays empty.
            ranges.insert(ranges.begin(), RateRange{c.rate, c.rate});
        }
        setup.devices.push_back(inputDevice("mic", "Mic", 2, c.rate, ranges));
        start(setup);
        const auto id = idOf("mic");
        if (c.failedRead)
            hardware->failRead(id, *c.failedRead);
        if (c.setFailure)
            hardware->failSetRate(id, *c.setFailure);
        // The log is cleared so front() is the retune's first line, not a start-up line.
        log.clear();
        bool retuned = false;
        // retuned must be true only when the rate actually moved to 48000. The "already" and
        // "nearly" rows therefore expect false, the second with 47999.5 left unchanged.
        EXPECT_EQ(DeviceCatalog(*hardware, queue).setDeviceTo48kHz(id, &retuned), c.expectedRate)
            << c.label;
        EXPECT_EQ(retuned, c.expectedRate == 48000 && c.rate != 48000) << c.label;
        EXPECT_EQ(log.lines().front(), c.expectedLine) << c.label;
        // The hardware's nominal rate must change only in the rows that switch.
        EXPECT_EQ(hardware->nominalSampleRate(id), c.expectedRate == 48000 ? 48000 : c.rate)
            << c.label;
        // The engine is dropped so the next row's start builds a fresh one on its own setup.
        engine.reset();
    }
}

// Choosing a microphone switches it to 48 kHz, and the lists then show the new rate.
TEST_F(EngineTest, AMicrophoneSwitchedTo48kHzShowsItsNewRate) {
    start();
    auto channel = engine->addInputChannel();
    engine->setInputSource(channel, engine->availableInputDevices.get()[0]);
    // setInputSource performs the retune, and the engine's cached input list shows 48000 with no
    // queue advance.
    EXPECT_TRUE(log.contains("✅ Set USB Mic from 44100.0Hz → 48kHz"));
    EXPECT_EQ(engine->availableInputDevices.get()[0].sampleRate, 48000.0);
    EXPECT_EQ(channel->sourceDeviceID, idOf("usb-mic"));
}

// Three changes 0.1 s apart give one refresh, 0.3 s after the last change. At 0.299 s after the
// third nothing has run, so each change restarts the wait. At exactly 0.3 s one refresh is logged,
// and none follows.
TEST_F(EngineTest, DeviceListChangesAreDebouncedIntoOneRefresh) {
    start();
    EXPECT_TRUE(engine->diagnostics().isDeviceListWatched);
    EXPECT_EQ(log.count("👂 Device list listener installed (UI-only)"), 1);
    {
        // A second catalog in its own scope is asked to install twice, but the install count rises
        // by one only.
        DeviceCatalog second(*hardware, queue);
        second.installDeviceListListener([] {});
        second.installDeviceListListener([] {});
        EXPECT_EQ(log.count("👂 Device list listener installed (UI-only)"), 2);  // once each
    }
    log.clear();

    hardware->addDevice(outputDevice("dac", "DAC", Transport::usb));
    queue.advance(0.1);
    hardware->addDevice(inputDevice("mic2", "Mic 2"));
    queue.advance(0.1);
    hardware->removeDevice(idOf("dac"));
    const double third = queue.now();
    queue.advanceTo(third + 0.299);
    EXPECT_EQ(log.count("🔄 Device list refreshed (UI)"), 0);
    queue.advanceTo(third + 0.3);
    EXPECT_EQ(log.count("🔄 Device list refreshed (UI)"), 1);
    queue.advance(2.0);
    EXPECT_EQ(log.count("🔄 Device list refreshed (UI)"), 1);
    // The dac came and went while mic2 stayed, which leaves two inputs and the fixture's two
    // outputs.
    EXPECT_EQ(engine->availableInputDevices.get().size(), 2u);
    EXPECT_EQ(engine->availableOutputDevices.get().size(), 2u);
}

// The speakers vanish and return under a new id with the same uid. The debounced refresh must
// rebind bus 1 to the new id and run its stream there.
TEST_F(EngineTest, DeviceListRefreshRebindsABusWhoseDeviceCameBackUnderANewId) {
    start();
    auto bus = engine->outputBusses.get()[0];
    hardware->removeDevice(idOf("speakers"));
    hardware->addDevice(outputDevice("speakers", "Speakers"));
    queue.advance(1.0);
    EXPECT_EQ(bus->outputDevice.get()->id, idOf("speakers"));
    EXPECT_TRUE(busState(1).isRunning);
    EXPECT_EQ(busState(1).device, idOf("speakers"));
}

// After runUntilIdle the debounced refresh is still pending. stop must unwatch the bus and cancel
// that refresh, so advancing time afterwards logs none.
TEST_F(EngineTest, StoppingCancelsPendingDeviceWork) {
    start();
    ASSERT_TRUE(busState(1).isWatched);
    hardware->addDevice(outputDevice("dac", "DAC"));
    queue.runUntilIdle();
    ASSERT_TRUE(engine->diagnostics().isDeviceListRefreshPending);
    engine->stop();
    EXPECT_FALSE(busState(1).isWatched);
    EXPECT_FALSE(engine->diagnostics().isDeviceListRefreshPending);
    queue.advance(1.0);
    EXPECT_EQ(log.count("🔄 Device list refreshed (UI)"), 0);
}

// A device that comes back under a new id just before the engine stops (a preset applied, the
// machine going to sleep): the refresh dropped by the stop is owed to the next start, which
// plays the bus on the device's new id at once instead of naming the old one for good.
TEST_F(EngineTest, ARefreshDroppedByAStopComesWithTheNextStart) {
    start();
    auto bus = engine->outputBusses.get()[0];
    const DeviceID before = idOf("speakers");
    hardware->removeDevice(before);
    hardware->addDevice(outputDevice("speakers", "Speakers"));
    hardware->addDevice(inputDevice("mic2", "Mic 2"));
    queue.runUntilIdle();
    ASSERT_TRUE(engine->diagnostics().isDeviceListRefreshPending);
    // The stop drops the pending refresh, and the following second shows none ran.
    engine->stop();
    queue.advance(1.0);
    EXPECT_EQ(log.count("🔄 Device list refreshed (UI)"), 0);
    ASSERT_NE(idOf("speakers"), before);

    EngineError error;
    // start must make up the dropped refresh before it returns. Right away the bus names the new
    // id and is running, and the input list already holds mic2.
    EXPECT_TRUE(engine->start(&error)) << error.localizedDescription;
    EXPECT_EQ(bus->outputDevice.get()->id, idOf("speakers"));
    EXPECT_TRUE(busState(1).isRunning);
    EXPECT_EQ(busState(1).device, idOf("speakers"));
    EXPECT_EQ(engine->availableInputDevices.get().size(), 2u);
    // The UI refresh is logged once within the next second. No line reports a device-ID change,
    // because the bus already names the new id.
    queue.advance(1.0);
    EXPECT_EQ(log.count("🔄 Device list refreshed (UI)"), 1);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("device ID changed"), std::string::npos) << line;  // nothing rebuilt
    }
    EXPECT_TRUE(busState(1).isRunning);

    // Owed once: a later stop and start with nothing pending schedules nothing.
    engine->stop();
    engine->start(&error);
    queue.advance(1.0);
    EXPECT_EQ(log.count("🔄 Device list refreshed (UI)"), 1);
}

}  // namespace
}  // namespace qv
