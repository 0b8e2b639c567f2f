/*
 * Exercises the mixer strips and their pop-ups over an engine running on virtual devices. These
 * are InputChannelStrip with its source picker (SourcePickerView), and OutputBusStrip with its
 * delay field, delay slider, fader and device list. Free functions for device text and icons are
 * checked on their own first. Each fixture builds its strip in SetUp against the default input
 * channel or the first bus and destroys it before stopping the engine. Changes made in the engine
 * or on the virtual hardware reach a strip only after the queue has run and Qt events have been
 * handled, which is why device and source changes are followed by settle().
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include <cmath>

#include "Views/Components/EnableToggle.h"
#include "Views/Components/MuteSoloButtons.h"
#include "Views/Components/PanKnob.h"
#include "Views/Components/PillButton.h"
#include "Views/Components/RotaryKnob.h"
#include "Views/Components/VerticalFader.h"
#include "Views/DeviceIcons.h"
#include "Views/InputChannelStrip.h"
#include "Views/OutputBusStrip.h"
#include "Views/SourcePickerView.h"
#include "Views/Theme.h"
#include "tests/Audio/EngineFixture.h"
#include "tests/Views/ViewTestSupport.h"

namespace qv {
namespace {

using testing::pixelAt;
using testing::sameColour;
using testing::showWidget;

TEST(DeviceText, RatesAndTransportSymbols) {
    struct Rate {
        double rate;
        const char* text;
    };
    // Whole kilohertz rates show no decimals, 44.1 and 88.2 keep one, and rates below 1000 stay in
    // Hz.
    for (const Rate& r : {Rate{48000, "48kHz"}, Rate{44100, "44.1kHz"}, Rate{96000, "96kHz"},
                          Rate{88200, "88.2kHz"}, Rate{800, "800Hz"}, Rate{1000, "1kHz"}}) {
        EXPECT_EQ(formatRate(r.rate), r.text) << r.rate;
    }
    EXPECT_EQ(deviceDetail("USB", 48000, 2), QStringLiteral("USB · 48kHz · 2ch"));

    struct Symbol {
        const char* transport;
        const char* input;
        const char* output;
    };
    // Each known transport maps to the same symbol for inputs and outputs. Lower-case "usb" and
    // the unknown "FireWire" both fall back to mic.fill for inputs and speaker.wave.2.fill for
    // outputs, so matching depends on exact spelling.
    for (const Symbol& s : {Symbol{"Built-in", "desktopcomputer", "desktopcomputer"},
                            Symbol{"USB", "cable.connector", "cable.connector"},
                            Symbol{"Bluetooth", "wave.3.right", "wave.3.right"},
                            Symbol{"Virtual", "arrow.triangle.branch", "arrow.triangle.branch"},
                            Symbol{"Aggregate", "square.stack.3d.up", "square.stack.3d.up"},
                            Symbol{"DisplayPort", "display", "display"}, Symbol{"HDMI", "tv", "tv"},
                            Symbol{"Thunderbolt", "bolt.fill", "bolt.fill"},
                            Symbol{"usb", "mic.fill", "speaker.wave.2.fill"},
                            Symbol{"FireWire", "mic.fill", "speaker.wave.2.fill"}}) {
        EXPECT_EQ(deviceIcon(s.transport), s.input) << s.transport;
        EXPECT_EQ(outputDeviceIcon(s.transport), s.output) << s.transport;
    }
}

// A channel strip of a running engine on virtual devices (a USB microphone, speakers and
// headphones, one application).
class InputChannelStripTest : public testing::EngineTest {
  protected:
    void SetUp() override {
        start();
        channel = engine->addInputChannel();
        strip = std::make_unique<InputChannelStrip>(*engine, channel);
        showWidget(*strip);
    }
    void TearDown() override {
        strip.reset();
        testing::EngineTest::TearDown();
    }
    // Lets deferred view updates run.
    void settle() {
        queue.runUntilIdle();
        QCoreApplication::processEvents();
    }

    std::shared_ptr<InputChannel> channel;
    std::unique_ptr<InputChannelStrip> strip;
};

// Checks the name shown for each kind of source and its fallbacks: a device that has vanished
// shows "Audio In", and an application that is no longer capturable shows "App".
TEST_F(InputChannelStripTest, TheSourceButtonNamesTheSourceWithItsFallbacks) {
    EXPECT_EQ(strip->sourceButton()->text(), "No Source");
    EXPECT_EQ(strip->sourceButton()->iconName(), "questionmark.circle");

    engine->setInputSource(channel, engine->availableInputDevices.get().front());
    settle();
    EXPECT_EQ(strip->sourceButton()->text(), "USB Mic");
    EXPECT_EQ(strip->sourceButton()->iconName(), "cable.connector");
    // The device disappears from the list: "Audio In" with the microphone.
    hardware->removeDevice(idOf("usb-mic"));
    // The queue is advanced by 1.0 before settling so the engine picks up the removed device
    // before the button is read.
    queue.advance(1.0);
    settle();
    EXPECT_EQ(strip->sourceButton()->text(), "Audio In");
    EXPECT_EQ(strip->sourceButton()->iconName(), "mic.fill");

    engine->setInputSource(channel, engine->capturableApps.get().front());
    settle();
    EXPECT_EQ(strip->sourceButton()->text(), "Player");
    EXPECT_EQ(strip->sourceButton()->iconName(), "app.fill");
    // The application stops being capturable: "App".
    engine->capturableApps = {};
    settle();
    EXPECT_EQ(strip->sourceButton()->text(), "App");

    engine->setInputSourceSystemAudio(channel);
    settle();
    EXPECT_EQ(strip->sourceButton()->text(), "System");
    EXPECT_EQ(strip->sourceButton()->iconName(), "speaker.wave.3.fill");
}

TEST_F(InputChannelStripTest, ASourceProblemTurnsTheButtonRedAndShowsItsText) {
    // The point 3 points inside the source button's top-left corner is sampled from a render at
    // factor 1 on the window background.
    const QPoint inside = strip->sourceButton()->geometry().topLeft() + QPoint(3, 3);
    EXPECT_TRUE(sameColour(
        pixelAt(testing::render(*strip, 1, Theme::background()), inside.x(), inside.y(), 1),
        Theme::surface()));
    EXPECT_TRUE(strip->sourceErrorLabel()->isHidden());

    channel->sourceError = std::string("Device busy");
    settle();
    EXPECT_FALSE(strip->sourceErrorLabel()->isHidden());
    EXPECT_EQ(strip->sourceErrorLabel()->text(), "Device busy");
    EXPECT_EQ(strip->sourceButton()->style().color, Theme::red());
    const QColor fill =
        pixelAt(testing::render(*strip, 1, Theme::background()), inside.x(), inside.y(), 1);
    // The fill is only tinted, so the check asks for red to be at least 20 above green rather than
    // for an exact colour.
    EXPECT_GT(fill.red(), fill.green() + 20) << "a red-tinted fill";

    channel->sourceError = std::nullopt;
    settle();
    EXPECT_TRUE(strip->sourceErrorLabel()->isHidden());
    EXPECT_EQ(strip->sourceButton()->style().color, Theme::textSecondary());
}

// Turning gain off hides the knob but keeps the channel's inputGain at 12, and the knob shows it
// again when gain is turned back on. The knob's range is −20 to +40.
TEST_F(InputChannelStripTest, GainOffHidesTheKnobAndKeepsItsValue) {
    EXPECT_TRUE(strip->gainKnob()->isHidden());
    QTest::mouseClick(strip->gainToggle(), Qt::LeftButton);
    EXPECT_TRUE(channel->gainEnabled.get());
    EXPECT_FALSE(strip->gainKnob()->isHidden());
    strip->gainKnob()->setValue(12.0f);
    EXPECT_EQ(strip->gainKnob()->label(), "+12");

    QTest::mouseClick(strip->gainToggle(), Qt::LeftButton);
    EXPECT_TRUE(strip->gainKnob()->isHidden());
    EXPECT_FLOAT_EQ(channel->inputGain.get(), 12.0f);
    QTest::mouseClick(strip->gainToggle(), Qt::LeftButton);
    EXPECT_FLOAT_EQ(strip->gainKnob()->value(), 12.0f);
    EXPECT_EQ(strip->gainKnob()->minimum(), -20.0f);
    EXPECT_EQ(strip->gainKnob()->maximum(), 40.0f);
}

TEST_F(InputChannelStripTest, PanAndFaderSwitchesAndSoloReachTheEngine) {
    EXPECT_TRUE(strip->panKnob()->isHidden());
    QTest::mouseClick(strip->panToggle(), Qt::LeftButton);
    EXPECT_FALSE(strip->panKnob()->isHidden());

    // The fader is always shown; switched off it is inert but its meter runs.
    EXPECT_FALSE(strip->fader()->isHidden());
    EXPECT_FALSE(strip->fader()->isEnabled());
    // While the fader switch is off, a click on the fader column leaves the level at 0. Once
    // switched on, a click at y = 18 sets +6 dB, so the top of the column is the maximum.
    QTest::mouseClick(strip->fader(), Qt::LeftButton, {},
                      QPoint(static_cast<int>(VerticalFader::kColumnX + 16), 20));
    EXPECT_FLOAT_EQ(channel->faderLevel.get(), 0.0f);
    QTest::mouseClick(strip->faderToggle(), Qt::LeftButton);
    EXPECT_TRUE(strip->fader()->isEnabled());
    QTest::mouseClick(strip->fader(), Qt::LeftButton, {},
                      QPoint(static_cast<int>(VerticalFader::kColumnX + 16), 18));
    EXPECT_FLOAT_EQ(channel->faderLevel.get(), 6.0f);

    ASSERT_FALSE(engine->hasSoloActive());
    QTest::mouseClick(strip->muteSolo()->soloButton(), Qt::LeftButton);
    EXPECT_TRUE(channel->isSolo.get());
    EXPECT_TRUE(engine->hasSoloActive());
}

TEST_F(InputChannelStripTest, TheRemoveButtonRemovesTheChannel) {
    QSignalSpy removed(strip.get(), &InputChannelStrip::removed);
    QTest::mouseClick(strip->removeButton(), Qt::LeftButton);
    EXPECT_TRUE(engine->inputChannels.get().empty());
    EXPECT_EQ(removed.count(), 1);
}

// Collects the displayed names of the rows in order, so a row list can be compared as one vector.
std::vector<QString> names(const std::vector<SourceRow*>& rows) {
    std::vector<QString> list;
    for (const SourceRow* row : rows) {
        list.push_back(row->name());
    }
    return list;
}

// A new picker is built for each case after the engine properties are set. SYSTEM AUDIO appears
// only with screen-capture permission and APPLICATIONS only when an application is capturable.
TEST_F(InputChannelStripTest, ThePickerHasItsSectionsOnlyWithWhatFillsThem) {
    struct Case {
        bool permission;
        bool apps;
        std::vector<QString> sections;
    };
    for (const Case& c :
         {Case{true, true, {"DESELECT", "AUDIO INPUTS", "SYSTEM AUDIO", "APPLICATIONS"}},
          Case{false, true, {"DESELECT", "AUDIO INPUTS", "APPLICATIONS"}},
          Case{true, false, {"DESELECT", "AUDIO INPUTS", "SYSTEM AUDIO"}},
          Case{false, false, {"DESELECT", "AUDIO INPUTS"}}}) {
        engine->hasScreenCapturePermission = c.permission;
        engine->capturableApps =
            c.apps ? std::vector<RunningApplication>{{"org.example.Player", "Player", 1000}}
                   : std::vector<RunningApplication>{};
        SourcePickerView picker(*engine, channel);
        EXPECT_EQ(picker.sectionTitles(), c.sections)
            << "permission " << c.permission << " apps " << c.apps;
    }
    // No input devices: no AUDIO INPUTS either; DESELECT stays.
    engine->availableInputDevices = {};
    SourcePickerView picker(*engine, channel);
    EXPECT_EQ(picker.sectionTitles(), std::vector<QString>{"DESELECT"});
    EXPECT_EQ(names(picker.rows()), std::vector<QString>{"No Source"});
}

TEST_F(InputChannelStripTest, ThePickerRowsDescribeTheDevicesAndMarkTheSource) {
    engine->hasScreenCapturePermission = true;
    SourcePickerView picker(*engine, channel);
    // Rows follow the section order. Each device row carries the transport icon and a detail line
    // built by deviceDetail: transport, rate and channel count.
    EXPECT_EQ(names(picker.rows()),
              (std::vector<QString>{"No Source", "USB Mic", "All System Audio", "Player"}));
    auto* mic = dynamic_cast<DeviceSourceRow*>(picker.row("USB Mic"));
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(mic->iconName(), "cable.connector");
    EXPECT_EQ(mic->detail(), QStringLiteral("USB · 44.1kHz · 1ch"));
    // With no source set, "No Source" is the selected row; once the application is the source, a
    // new picker selects "Player" instead.
    EXPECT_TRUE(picker.row("No Source")->isSelected());
    EXPECT_FALSE(mic->isSelected());

    engine->setInputSource(channel, engine->capturableApps.get().front());
    SourcePickerView again(*engine, channel);
    EXPECT_TRUE(again.row("Player")->isSelected());
    EXPECT_FALSE(again.row("No Source")->isSelected());
}

// Choosing a row applies it at once and closes the sheet. The button text changes only after
// settle(). "Done" closes without changing the source.
TEST_F(InputChannelStripTest, ChoosingARowSetsTheSourceAndClosesTheSheet) {
    strip->openSourcePicker();
    SourcePickerView* picker = strip->sourcePicker();
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(picker));
    EXPECT_TRUE(strip->showSourcePicker());
    EXPECT_EQ(picker->windowTitle(), "Select Source");

    QTest::mouseClick(picker->row("USB Mic"), Qt::LeftButton);
    EXPECT_EQ(channel->sourceType, InputSourceType::microphone);
    EXPECT_EQ(channel->sourceDeviceUID, std::optional<std::string>("usb-mic"));
    EXPECT_FALSE(strip->showSourcePicker());
    settle();
    EXPECT_EQ(strip->sourceButton()->text(), "USB Mic");

    // Choosing the selected row again does the same; "No Source" clears it; "Done" just closes.
    strip->openSourcePicker();
    QTest::mouseClick(strip->sourcePicker()->row("No Source"), Qt::LeftButton);
    EXPECT_EQ(channel->sourceType, InputSourceType::none);
    EXPECT_FALSE(strip->showSourcePicker());
    strip->openSourcePicker();
    QTest::mouseClick(strip->sourcePicker()->doneButton(), Qt::LeftButton);
    EXPECT_FALSE(strip->showSourcePicker());
    EXPECT_EQ(channel->sourceType, InputSourceType::none);
}

// A device added while the picker is open gets a row once the queue has advanced and events have
// run, and that row can be chosen like any other.
TEST_F(InputChannelStripTest, ThePickerFollowsADevicePluggedInWhileItIsOpen) {
    strip->openSourcePicker();
    SourcePickerView* picker = strip->sourcePicker();
    ASSERT_EQ(picker->row("Line In"), nullptr);
    VirtualDeviceSpec line = testing::inputDevice("line", "Line In", 2, 48000);
    hardware->addDevice(line);
    queue.advance(1.0);
    settle();
    ASSERT_NE(picker->row("Line In"), nullptr);
    QTest::mouseClick(picker->row("Line In"), Qt::LeftButton);
    EXPECT_EQ(channel->sourceDeviceUID, std::optional<std::string>("line"));
}

// A bus strip of a running engine; bus 1 plays on the speakers.
class OutputBusStripTest : public testing::EngineTest {
  protected:
    void SetUp() override {
        start();
        bus = engine->outputBusses.get().front();
        strip = std::make_unique<OutputBusStrip>(*engine, bus);
        showWidget(*strip);
    }
    void TearDown() override {
        strip.reset();
        testing::EngineTest::TearDown();
    }
    // Clicks the delay value, types `text` and presses Return.
    void typeDelay(const QString& text) {
        QTest::mouseClick(strip->delayValue(), Qt::LeftButton);
        ASSERT_TRUE(strip->isEditingDelay());
        strip->delayField()->clear();
        QTest::keyClicks(strip->delayField(), text);
        QTest::keyClick(strip->delayField(), Qt::Key_Return);
    }

    std::shared_ptr<OutputBus> bus;
    std::unique_ptr<OutputBusStrip> strip;
};

// Starts from 250 ms. 2500 is clamped to 1000 and −5 to 0. Everything rejected keeps the last
// stored value: text, NaN, infinities, 1e999 (which overflows), trailing units, a leading space,
// hex and the empty string. After every entry the engine's delay stays finite.
TEST_F(OutputBusStripTest, TypedDelaysAreClampedAndAnythingButAFiniteNumberIsIgnored) {
    struct Case {
        const char* typed;
        float stored;
    };
    bus->delayMs = 250.0f;
    for (const Case& c :
         {Case{"2500", 1000}, Case{"-5", 0}, Case{"abc", 0}, Case{"120", 120}, Case{"nan", 120},
          Case{"inf", 120}, Case{"-inf", 120}, Case{"1e999", 120}, Case{"12 ms", 120},
          Case{" 40", 120}, Case{"0x20", 120}, Case{"", 120}, Case{"37.5", 37.5f}}) {
        typeDelay(c.typed);
        EXPECT_FLOAT_EQ(bus->delayMs.get(), c.stored) << "typed '" << c.typed << "'";
        EXPECT_FALSE(strip->isEditingDelay()) << c.typed;
        EXPECT_TRUE(std::isfinite(busState(1).delaySeconds));
    }
    // The last accepted entry, 37.5 ms, reaches the engine as 0.0375 s.
    EXPECT_NEAR(busState(1).delaySeconds, 0.0375, 1e-9);
    // Editing starts with the value as text; the field says "ms" when empty.
    QTest::mouseClick(strip->delayValue(), Qt::LeftButton);
    // The edit text is the stored 37.5 rounded to a whole number; Escape ends editing without
    // storing anything.
    EXPECT_EQ(strip->delayText(), "38");
    EXPECT_EQ(strip->delayField()->placeholderText(), "ms");
    QTest::keyClick(strip->delayField(), Qt::Key_Escape);
    EXPECT_FALSE(strip->isEditingDelay());
}

TEST_F(OutputBusStripTest, TheSliderMovesInStepsOfTenAndTheDelayNodeFollows) {
    QSlider* slider = strip->delaySlider();
    EXPECT_EQ(slider->minimum(), 0);
    EXPECT_EQ(slider->maximum(), 1000);
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Right);
    EXPECT_FLOAT_EQ(bus->delayMs.get(), 10.0f);
    slider->setValue(437);
    // The slider snaps to steps of 10, so 437 is stored as 440.
    EXPECT_FLOAT_EQ(bus->delayMs.get(), 440.0f);
    QTest::keyClick(slider, Qt::Key_End);
    EXPECT_FLOAT_EQ(bus->delayMs.get(), 1000.0f);

    // A positive delay plays fully wet; 0 bypasses the node and sets the mix to 0.
    BusDiagnostics state = busState(1);
    EXPECT_NEAR(state.delaySeconds, 1.0, 1e-9);
    EXPECT_FLOAT_EQ(state.delayWetDryMix, 100.0f);
    EXPECT_FALSE(state.delayBypass);
    QTest::keyClick(slider, Qt::Key_Home);
    state = busState(1);
    EXPECT_FLOAT_EQ(bus->delayMs.get(), 0.0f);
    EXPECT_FLOAT_EQ(state.delayWetDryMix, 0.0f);
    EXPECT_TRUE(state.delayBypass);
    // A change made elsewhere reaches the node and the strip as well.
    bus->delayMs = 70.0f;
    EXPECT_NEAR(busState(1).delaySeconds, 0.07, 1e-9);
    EXPECT_EQ(slider->value(), 70);
    EXPECT_EQ(strip->delayValue()->text(), "70 ms");
}

// Moving the fader to +6 while muted leaves the engine-side volume at 0. After unmuting, a click
// halfway down gives a negative level, and the volume becomes 10^(level / 20).
TEST_F(OutputBusStripTest, FaderMovesWhileMutedKeepTheMixerSilent) {
    VerticalFader* fader = strip->fader();
    const int x = static_cast<int>(VerticalFader::kColumnX + 16);
    QTest::mouseClick(strip->muteButton(), Qt::LeftButton);
    EXPECT_TRUE(bus->isMuted.get());
    EXPECT_FLOAT_EQ(busState(1).mixerVolume, 0.0f);
    QTest::mouseClick(fader, Qt::LeftButton, {}, QPoint(x, 18));
    EXPECT_FLOAT_EQ(bus->faderLevel.get(), 6.0f);
    EXPECT_FLOAT_EQ(busState(1).mixerVolume, 0.0f);

    QTest::mouseClick(strip->muteButton(), Qt::LeftButton);
    EXPECT_FALSE(bus->isMuted.get());
    QTest::mouseClick(fader, Qt::LeftButton, {}, QPoint(x, static_cast<int>(fader->height() / 2)));
    EXPECT_NEAR(busState(1).mixerVolume, std::pow(10.0f, bus->faderLevel.get() / 20), 1e-5);
    EXPECT_LT(bus->faderLevel.get(), 0.0f);
    EXPECT_EQ(strip->muteButton()->style().fill, Theme::surface());
}

// The header and its fill come from the bus's number. Choosing "Headphones" assigns that device
// and closes the list; "No Device" clears the assignment and turns the device button red.
TEST_F(OutputBusStripTest, TheHeaderAndTheDeviceList) {
    EXPECT_EQ(strip->header()->text(), "BUS 1");
    EXPECT_EQ(strip->header()->style().fill, Theme::bus1());
    EXPECT_EQ(strip->deviceButton()->text(), "Speakers");

    strip->openDevicePicker();
    ASSERT_TRUE(strip->showDevicePicker());
    OutputDevicePopover* list = strip->devicePicker();
    ASSERT_NE(list->row("Headphones"), nullptr);
    EXPECT_TRUE(list->row("Speakers")->isSelected());
    QTest::mouseClick(list->row("Headphones"), Qt::LeftButton);
    EXPECT_FALSE(strip->showDevicePicker());
    EXPECT_EQ(bus->outputDevice.get()->uid, "headphones");
    EXPECT_EQ(strip->deviceButton()->text(), "Headphones");

    strip->openDevicePicker();
    QTest::mouseClick(strip->devicePicker()->row("No Device"), Qt::LeftButton);
    EXPECT_FALSE(bus->outputDevice.get().has_value());
    EXPECT_EQ(strip->deviceButton()->text(), "No Device");
    EXPECT_EQ(strip->deviceButton()->style().color, Theme::red());
}

}  // namespace
}  // namespace qv
