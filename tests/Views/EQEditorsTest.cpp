/*
 * Tests the equaliser section of a channel or bus against a running engine: the layout list, the
 * knobs, the eleven-bar editor and the on/off toggle. Most edits are checked twice, on the bound
 * field and on what the engine's equaliser reports through diagnostics, so a change that stops in
 * the view fails. show puts a section in a fresh window above an empty widget used for clicks
 * outside the list. The window is reset before the engine is torn down. The bypass flag of a band
 * slot that a layout leaves unused tells which layout is running.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "Views/Components/EnableToggle.h"
#include "Views/Components/RotaryKnob.h"
#include "Views/EQ11BandView.h"
#include "Views/EQSection.h"
#include "Views/EQTypeDropdown.h"
#include "tests/Audio/EngineFixture.h"
#include "tests/Views/ViewTestSupport.h"

namespace qv {
namespace {

using testing::drag;
using testing::showWidget;

// An equaliser section in a window beside an empty area, for a channel or a bus of a running
// engine on virtual devices; what the engine's equalisers run is read from its diagnostics.
class EQEditorsTest : public testing::EngineTest {
  protected:
    // The channel starts with the equaliser on in the 3-band layout. updateChannelEQ hands this to
    // the engine, and runUntilIdle lets it land before any test reads diagnostics.
    void SetUp() override {
        start();
        channel = engine->addInputChannel();
        channel->eqEnabled = true;
        channel->eqType = EQType::bands3;
        engine->updateChannelEQ(channel);
        queue.runUntilIdle();
    }
    // The window and its sections go first, while the engine they are bound to still exists.
    void TearDown() override {
        window.reset();
        testing::EngineTest::TearDown();
    }

    EQSection* show(EQSection* section) {
        window = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(window.get());
        section->setFixedWidth(84);
        column->addWidget(section);
        elsewhere = new QWidget;
        elsewhere->setFixedSize(84, 120);
        column->addWidget(elsewhere);
        window->resize(200, 500);
        window->show();
        // Waiting until the window is exposed lets clicks through the window system and the
        // popover list work.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return section;
    }
    EQSection* showChannel() { return show(EQSection::forChannel(*engine, channel)); }

    // What the channel's equaliser on bus 1 runs now.
    EQDiagnostics channelEQ() const {
        const ChannelDiagnostics state = channelState(*channel);
        const ChannelBusDiagnostics* onBus = state.bus(1);
        // An empty value stands in when the channel has no bus 1 entry or no equaliser there, so
        // the checks fail on values instead of dereferencing null.
        return onBus && onBus->eq ? *onBus->eq : EQDiagnostics{};
    }

    std::shared_ptr<InputChannel> channel;
    std::unique_ptr<QWidget> window;
    QWidget* elsewhere = nullptr;
};

TEST_F(EQEditorsTest, TheLayoutListOpensChoosesAndRefreshes) {
    EQSection* section = showChannel();
    EQTypeDropdown* dropdown = section->typeDropdown();
    QSignalSpy changed(dropdown, &EQTypeDropdown::changed);
    ASSERT_TRUE(channelEQ().bands[5].bypass);  // 3-band: the 1 kHz band is unused

    QTest::mouseClick(dropdown, Qt::LeftButton);
    // showPopover reports whether the list is open.
    ASSERT_TRUE(dropdown->showPopover());
    EQTypePopover* list = dropdown->popover();
    ASSERT_EQ(list->rows().size(), 3u);
    EXPECT_EQ(list->rows()[0]->text(), "2-Band");
    EXPECT_EQ(list->rows()[2]->text(), "11-Band");
    EXPECT_TRUE(list->rows()[1]->isSelected());
    // At 90 points, the list is wider than the 84-point section it opens from.
    EXPECT_EQ(list->width(), 90);

    QTest::mouseClick(list->rows()[2], Qt::LeftButton);
    EXPECT_EQ(channel->eqType.get(), EQType::bands11);
    EXPECT_FALSE(dropdown->showPopover());
    EXPECT_EQ(changed.count(), 1);
    // The refresh reached the channel's equaliser: now all eleven bands run.
    EXPECT_FALSE(channelEQ().bands[5].bypass);
    ASSERT_NE(section->bandsEditor(), nullptr);
    // In the 11-band layout, the bars editor takes the place of the knobs.
    EXPECT_TRUE(section->knobs().empty());

    // Choosing the current layout closes the list and refreshes as well.
    QTest::mouseClick(dropdown, Qt::LeftButton);
    QTest::mouseClick(dropdown->popover()->rows()[2], Qt::LeftButton);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(dropdown->showPopover());
}

TEST_F(EQEditorsTest, TheLayoutListClosesOnAClickElsewhereOrOnItsButton) {
    EQSection* section = showChannel();
    EQTypeDropdown* dropdown = section->typeDropdown();
    QSignalSpy changed(dropdown, &EQTypeDropdown::changed);

    // Clicks through the window system, as a pointer makes them, so that the open list sees
    // them first.
    auto clickInWindow = [&](QWidget* target, QPoint at) {
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                          target->mapTo(window.get(), at));
        QApplication::processEvents();
    };
    QTest::mouseClick(dropdown, Qt::LeftButton);
    ASSERT_TRUE(dropdown->showPopover());
    clickInWindow(elsewhere, QPoint(40, 60));
    EXPECT_FALSE(dropdown->showPopover());

    QTest::mouseClick(dropdown, Qt::LeftButton);
    ASSERT_TRUE(dropdown->showPopover());
    clickInWindow(dropdown, dropdown->rect().center());  // closes it, does not reopen it
    EXPECT_FALSE(dropdown->showPopover());
    clickInWindow(dropdown, dropdown->rect().center());  // and the next click opens it again
    EXPECT_TRUE(dropdown->showPopover());
    clickInWindow(elsewhere, QPoint(10, 10));
    ASSERT_FALSE(dropdown->showPopover());

    QTest::mouseClick(dropdown, Qt::LeftButton);
    ASSERT_TRUE(dropdown->showPopover());
    // Escape is sent to the popover, which holds the keyboard while it is open.
    QTest::keyClick(dropdown->popover(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_FALSE(dropdown->showPopover());

    // None of these ways of closing chose a layout: the type stays 3-band and changed never fired.
    EXPECT_EQ(channel->eqType.get(), EQType::bands3);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(EQEditorsTest, TheListWorksFromTheKeyboard) {
    EQSection* section = showChannel();
    EQTypeDropdown* dropdown = section->typeDropdown();
    dropdown->setFocus(Qt::TabFocusReason);
    QTest::keyClick(dropdown, Qt::Key_Space);
    ASSERT_TRUE(dropdown->showPopover());
    QTest::keyClick(dropdown->popover(), Qt::Key_Up);  // from 3-Band to 2-Band
    QTest::keyClick(dropdown->popover(), Qt::Key_Return);
    EXPECT_EQ(channel->eqType.get(), EQType::bands2);
    EXPECT_FALSE(dropdown->showPopover());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(dropdown);
    ASSERT_NE(accessible, nullptr);
    // The accessible name joins the control's purpose with the current layout.
    EXPECT_EQ(accessible->text(QAccessible::Name), "EQ type, 2-Band");
    EXPECT_TRUE(channelEQ().bands[2].bypass);  // 2-band uses bands 0 and 1 only
}

TEST_F(EQEditorsTest, KnobsRefreshTheChannelEqualiserOnEveryChange) {
    EQSection* section = showChannel();
    ASSERT_EQ(section->knobs().size(), 3u);
    RotaryKnob* hi = section->knobs()[0];
    EXPECT_EQ(hi->label(), "HI");
    EXPECT_EQ(section->knobs()[1]->label(), "MID");
    EXPECT_EQ(section->knobs()[2]->label(), "LOW");
    EXPECT_DOUBLE_EQ(hi->knobSize(), 36.0);

    const QPoint centre = hi->knobCentre().toPoint();
    QTest::mousePress(hi, Qt::LeftButton, {}, centre);
    QTest::mouseMove(hi, centre + QPoint(0, -10));  // 30 dB per 100 points: +3 dB
    EXPECT_FLOAT_EQ(channel->eqHighGain.get(), 3.0f);
    EXPECT_FLOAT_EQ(channelEQ().bands[2].gain, 3.0f);  // the high shelf
    QTest::mouseMove(hi, centre + QPoint(0, -20));
    EXPECT_FLOAT_EQ(channelEQ().bands[2].gain, 6.0f);
    QTest::mouseMove(hi, centre + QPoint(0, -200));  // the knobs reach ±15 dB
    EXPECT_FLOAT_EQ(channelEQ().bands[2].gain, 15.0f);
    QTest::mouseRelease(hi, Qt::LeftButton, {}, centre + QPoint(0, -200));

    // A double click puts the gain back to 0 dB, both in the field and in the running equaliser.
    QTest::mouseDClick(hi, Qt::LeftButton, {}, centre);
    EXPECT_FLOAT_EQ(channel->eqHighGain.get(), 0.0f);
    EXPECT_FLOAT_EQ(channelEQ().bands[2].gain, 0.0f);
}

TEST_F(EQEditorsTest, TurningTheEqualiserOffHidesTheEditorsKeepsTheGainsAndBypasses) {
    // Set before the section is shown, so the test can see this gain survive turning the equaliser
    // off and on.
    channel->eqMidGain = -4.0f;
    EQSection* section = showChannel();
    EXPECT_FALSE(channelEQ().bypass);
    QTest::mouseClick(section->enableToggle(), Qt::LeftButton, {}, QPoint(6, 6));
    EXPECT_FALSE(channel->eqEnabled.get());
    EXPECT_TRUE(section->knobs().empty());
    EXPECT_EQ(section->bandsEditor(), nullptr);
    EXPECT_TRUE(channelEQ().bypass);
    // Turning off only bypasses the equaliser, and the stored gains stay, so switching back on
    // shows −4 on the mid knob again.
    EXPECT_FLOAT_EQ(channel->eqMidGain.get(), -4.0f);

    QTest::mouseClick(section->enableToggle(), Qt::LeftButton, {}, QPoint(6, 6));
    EXPECT_FALSE(channelEQ().bypass);
    ASSERT_EQ(section->knobs().size(), 3u);
    EXPECT_FLOAT_EQ(section->knobs()[1]->value(), -4.0f);
}

TEST_F(EQEditorsTest, SwitchingLayoutsKeepsTheElevenBands) {
    // Values 1 to 11 make each band recognisable, so band index 6 must read 7.
    const std::vector<float> bands{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    channel->eqBands = bands;
    EQSection* section = showChannel();
    // The 3-band layout in between must neither trim nor reset the stored eleven values.
    section->typeDropdown()->choose(EQType::bands11);
    section->typeDropdown()->choose(EQType::bands3);
    section->typeDropdown()->choose(EQType::bands11);
    EXPECT_EQ(channel->eqBands.get(), bands);
    ASSERT_NE(section->bandsEditor(), nullptr);
    EXPECT_FLOAT_EQ(section->bandsEditor()->gain(6), 7.0f);
}

TEST_F(EQEditorsTest, BarsFollowThePointerWithinTwelveDecibelsAndRefresh) {
    channel->eqType = EQType::bands11;
    EQSection* section = showChannel();
    EQBandsEditor* bars = section->bandsEditor();
    ASSERT_NE(bars, nullptr);
    EXPECT_EQ(bars->height(), 64);
    const QRectF bar4 = bars->barRect(4);
    // The column through the middle of bar 4, so every press lands on that bar.
    const int x = static_cast<int>(bar4.center().x());
    // Top +12, middle 0, bottom −12; (1 − y / 64) × 24 − 12 in between.
    struct Case {
        int y;
        float expected;
    };
    // Through the formula: y 16 gives 0.75 × 24 − 12 = 6, and y 40 gives 0.375 × 24 − 12 = −3.
    for (const Case& c : {Case{0, 12}, Case{32, 0}, Case{64, -12}, Case{16, 6}, Case{40, -3}}) {
        QTest::mousePress(bars, Qt::LeftButton, {}, QPoint(x, c.y));
        QTest::mouseRelease(bars, Qt::LeftButton, {}, QPoint(x, c.y));
        EXPECT_FLOAT_EQ(channel->eqBands.get()[4], c.expected) << "press at " << c.y;
        EXPECT_FLOAT_EQ(channelEQ().bands[4].gain, c.expected);
    }
    // The pressed bar keeps the drag: above its top it stops at +12, below its bottom at −12,
    // even when the pointer wanders over the next bar.
    QTest::mousePress(bars, Qt::LeftButton, {}, QPoint(x, 32));
    QTest::mouseMove(bars, QPoint(x + 20, -50));
    EXPECT_FLOAT_EQ(channel->eqBands.get()[4], 12.0f);
    QTest::mouseMove(bars, QPoint(x, 300));
    EXPECT_FLOAT_EQ(channel->eqBands.get()[4], -12.0f);
    EXPECT_FLOAT_EQ(channelEQ().bands[4].gain, -12.0f);
    QTest::mouseRelease(bars, Qt::LeftButton, {}, QPoint(x, 300));
    // Bar 5, which the pointer crossed during the drag, stays at 0.
    EXPECT_FLOAT_EQ(channel->eqBands.get()[5], 0.0f);

    // A double click anywhere on the bar puts it back to 0 dB.
    QTest::mouseDClick(bars, Qt::LeftButton, {}, QPoint(x, 10));
    EXPECT_FLOAT_EQ(channel->eqBands.get()[4], 0.0f);
    EXPECT_FLOAT_EQ(channelEQ().bands[4].gain, 0.0f);
}

TEST_F(EQEditorsTest, BarsWorkFromTheKeyboardAndForScreenReaders) {
    channel->eqType = EQType::bands11;
    EQSection* section = showChannel();
    EQBandsEditor* bars = section->bandsEditor();
    bars->setFocus(Qt::TabFocusReason);
    // Two Right presses move the focus to index 2, which the accessible name calls band 3. Three
    // PageUp presses end at the +12 top, and one Down then lowers it by 1 dB to 11.
    QTest::keyClick(bars, Qt::Key_Right);
    QTest::keyClick(bars, Qt::Key_Right);
    QTest::keyClick(bars, Qt::Key_PageUp);
    QTest::keyClick(bars, Qt::Key_PageUp);
    QTest::keyClick(bars, Qt::Key_PageUp);
    EXPECT_FLOAT_EQ(channel->eqBands.get()[2], 12.0f);
    QTest::keyClick(bars, Qt::Key_Down);
    EXPECT_FLOAT_EQ(channelEQ().bands[2].gain, 11.0f);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(bars);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), "EQ band 3 of 11");
    // The value text carries an explicit plus sign and whole decibels.
    EXPECT_EQ(accessible->text(QAccessible::Value), "+11 dB");
    // Home sets the focused band to 0 dB.
    QTest::keyClick(bars, Qt::Key_Home);
    EXPECT_FLOAT_EQ(channel->eqBands.get()[2], 0.0f);
}

// Bus sections use their own dropdown and bars classes and 32-point knobs, against 36 on a
// channel.
TEST_F(EQEditorsTest, ABusEqualiserIsRefreshedOnItsGraphOrKeptUntilTheGraphIsBuilt) {
    auto bus1 = engine->outputBusses.get().front();
    bus1->eqEnabled = true;
    EQSection* section = show(EQSection::forBus(*engine, bus1));
    EXPECT_NE(dynamic_cast<BusEQTypeDropdown*>(section->typeDropdown()), nullptr);
    ASSERT_EQ(section->knobs().size(), 3u);
    EXPECT_DOUBLE_EQ(section->knobs()[0]->knobSize(), 32.0);
    RotaryKnob* mid = section->knobs()[1];
    const QPoint centre = mid->knobCentre().toPoint();
    // 20 points down on MID gives −6 dB, the same 30 dB per 100 points as the channel knobs, and
    // slot 1 holds the bus's mid band.
    drag(mid, centre, {centre + QPoint(0, 20)});
    EXPECT_FLOAT_EQ(bus1->eqMidGain.get(), -6.0f);
    EXPECT_FLOAT_EQ(busState(1).eq.bands[1].gain, -6.0f);

    // A bus without a device has no graph: edits are kept and applied when it is built.
    auto bus2 = engine->addOutputBus();
    ASSERT_NE(bus2, nullptr);
    ASSERT_FALSE(busState(2).hasGraph);
    bus2->eqEnabled = true;
    bus2->eqType = EQType::bands11;
    EQSection* busSection = show(EQSection::forBus(*engine, bus2));
    EQBandsEditor* bars = busSection->bandsEditor();
    ASSERT_NE(bars, nullptr);
    EXPECT_NE(dynamic_cast<BusEQ11BandView*>(bars), nullptr);
    const int x = static_cast<int>(bars->barRect(0).center().x());
    // y 16 of the 64-point bar maps to +6 dB by the same formula as the channel bars.
    QTest::mouseClick(bars, Qt::LeftButton, {}, QPoint(x, 16));
    EXPECT_FLOAT_EQ(bus2->eqBands.get()[0], 6.0f);
    // Assigning the last available output device builds bus 2's graph, and the kept +6 dB and the
    // enabled state must arrive in it.
    engine->assignDevice(engine->availableOutputDevices.get().back(), bus2);
    queue.runUntilIdle();
    ASSERT_TRUE(busState(2).hasGraph);
    EXPECT_FLOAT_EQ(busState(2).eq.bands[0].gain, 6.0f);
    EXPECT_FALSE(busState(2).eq.bypass);
}

}  // namespace
}  // namespace qv
