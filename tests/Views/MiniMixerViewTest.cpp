/*
 * Checks the compact mixer (MiniMixerView) against an engine running on virtual devices: the level
 * bars and how full they draw, one row per output bus, the per-bus slider and mute button, the
 * power-mode button with its status dot, and the two bottom buttons. The fixture passes two
 * counting callbacks so the tests can see that the mixer-opening and quit actions were each
 * called. Rows are looked up again from the view each time, because adding or removing a bus
 * replaces them.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>

#include <cmath>
#include <memory>

#include "Audio/MultiOutputEngine.h"
#include "Views/Components/PillButton.h"
#include "Views/MiniMixerView.h"
#include "Views/Theme.h"
#include "tests/Audio/EngineFixture.h"
#include "tests/Views/ViewTestSupport.h"

namespace qv {
namespace {

using testing::pixelAt;
using testing::sameColour;

// The mini mixer over a running engine on virtual devices.
class MiniMixerViewTest : public testing::EngineTest {
  protected:
    void SetUp() override {
        start();
        // The first callback counts requests to open the full mixer and the second counts quits.
        view = std::make_unique<MiniMixerView>(
            *engine, [this] { ++shownMixer; }, [this] { ++quits; });
        testing::showWidget(*view);
    }
    void TearDown() override {
        view.reset();
        testing::EngineTest::TearDown();
    }
    // Returns nullptr for an index past the last row, so a test can check a row's absence without
    // going out of range.
    MiniBusRow* row(std::size_t index) {
        const auto rows = view->busRows();
        return index < rows.size() ? rows[index] : nullptr;
    }
    // Reads the volume that the engine side applies to the bus with this id, not the fader value
    // on the bus model.
    float busVolume(int busId) const { return busState(busId).mixerVolume; }

    std::unique_ptr<MiniMixerView> view;
    int shownMixer = 0;
    int quits = 0;
};

// The expected fractions are (dB + 60) / 66 with a floor at 0 and no ceiling: −27 gives 33/66 =
// 0.5, −80 stays at 0, and +12 gives 72/66, above 1.
TEST_F(MiniMixerViewTest, LevelBarsFillFromMinusSixtyToPlusSixAndAreNotCappedByTheFormula) {
    struct Case {
        float dB;
        double fraction;
    };
    for (const Case& c : {Case{-80.0f, 0.0}, Case{-60.0f, 0.0}, Case{-27.0f, 0.5},
                          Case{0.0f, 60.0 / 66.0}, Case{6.0f, 1.0}, Case{12.0f, 72.0 / 66.0}}) {
        EXPECT_NEAR(MiniLevelBar::fillFraction(c.dB), c.fraction, 1e-9) << c.dB;
    }

    // Drawn: the master bar at 0 dB is filled to 60/66 of its width, the rest is the dim track;
    // a level beyond +6 dB fills the bar and draws nothing outside it.
    engine->masterLevel = 0.0f;
    EXPECT_EQ(view->masterText()->text().toStdString(), "+0");
    MiniLevelBar* bar = view->masterBar();
    ASSERT_GT(bar->width(), 100);
    QImage image = testing::render(*bar, 2, Qt::black);
    // The expected fill edge at 0 dB, in widget points; pixels 3 points on either side should be
    // fill and track respectively.
    const double edge = bar->width() * 60.0 / 66.0;
    const double middle = bar->height() / 2.0;
    EXPECT_FALSE(sameColour(pixelAt(image, edge - 3, middle, 2), Theme::surface()));
    EXPECT_TRUE(sameColour(pixelAt(image, edge + 3, middle, 2), Theme::surface()));
    // At +20 dB the fraction is above 1, yet a pixel 3 points from the right end is still fill;
    // the text shows the raw level.
    engine->masterLevel = 20.0f;
    EXPECT_EQ(view->masterText()->text().toStdString(), "+20");
    image = testing::render(*bar, 2, Qt::black);
    EXPECT_FALSE(sameColour(pixelAt(image, bar->width() - 3, middle, 2), Theme::surface()));

    // A bus bar follows the bus's meter.
    auto bus = engine->outputBusses.get().front();
    bus->meterLevel = -27.0f;
    EXPECT_DOUBLE_EQ(row(0)->levelBar()->fillFraction(), 0.5);
}

TEST_F(MiniMixerViewTest, BusRowsShowNameDeviceAndFollowTheEngine) {
    ASSERT_EQ(view->busRows().size(), 1u);
    EXPECT_EQ(row(0)->nameLabel()->text().toStdString(), "Bus 1");
    EXPECT_EQ(row(0)->deviceLabel()->text().toStdString(), "Speakers");

    // A new bus has no device yet.
    engine->addOutputBus();
    ASSERT_EQ(view->busRows().size(), 2u);
    EXPECT_EQ(row(1)->nameLabel()->text().toStdString(), "Bus 2");
    EXPECT_EQ(row(1)->deviceLabel()->text().toStdString(), "\u2014");
    // Rows follow their bus: name and device changes, removal.
    auto second = engine->outputBusses.get()[1];
    second->name = "Stream";
    EXPECT_EQ(row(1)->nameLabel()->text().toStdString(), "Stream");
    engine->assignDevice(engine->availableOutputDevices.get()[1], second);
    queue.runUntilIdle();
    // A name longer than the 50-point column is cut short; the whole name is in its tooltip.
    EXPECT_EQ(row(1)->deviceLabel()->toolTip().toStdString(), "Headphones");
    EXPECT_TRUE(row(1)->deviceLabel()->text().startsWith("Head"));
    engine->removeOutputBus(engine->outputBusses.get()[0]);
    ASSERT_EQ(view->busRows().size(), 1u);
    EXPECT_EQ(row(0)->bus(), second);
}

// The slider is 80 points wide. A click at x = 20 without movement is a quarter of the width: −60
// + 0.25 × 66 = −43.5 dB, shown as "−44". The engine-side volume must equal 10^(level / 20) each
// time.
TEST_F(MiniMixerViewTest, TheSliderJumpsToThePointerAndReachesTheBus) {
    MiniBusRow* bus = row(0);
    ASSERT_NE(bus, nullptr);
    MiniSlider* slider = bus->slider();
    EXPECT_EQ(slider->size(), QSize(80, 14));
    EXPECT_EQ(bus->levelText()->text().toStdString(), "+0");

    struct Case {
        QPoint from;
        QPoint to;
        float level;
        const char* text;
    };
    // A drag past either end stops there; a click without movement jumps to the spot.
    for (const Case& c :
         {Case{{40, 7}, {-30, 7}, -60.0f, "-60"}, Case{{40, 7}, {200, 7}, 6.0f, "+6"},
          Case{{20, 7}, {20, 7}, -60.0f + 0.25f * 66.0f, "-44"}}) {
        testing::drag(slider, c.from, {c.to});
        EXPECT_NEAR(bus->bus()->faderLevel.get(), c.level, 1e-4) << c.text;
        EXPECT_EQ(bus->levelText()->text().toStdString(), c.text);
        EXPECT_NEAR(busVolume(1), std::pow(10.0f, c.level / 20.0f), 1e-4) << c.text;
    }

    // Levels set elsewhere show too; exactly 0 reads +0.
    bus->bus()->faderLevel = 0.0f;
    EXPECT_EQ(bus->levelText()->text().toStdString(), "+0");
    // 0 dB sits at 60/66 of the slider, as it does on the level bars.
    EXPECT_DOUBLE_EQ(slider->fillFraction(), 60.0 / 66.0);

    // The keyboard moves it a decibel at a time.
    slider->setFocus();
    // One Left key press moves the fader down by exactly 1 dB, from 0 to −1.
    QTest::keyClick(slider, Qt::Key_Left);
    EXPECT_FLOAT_EQ(bus->bus()->faderLevel.get(), -1.0f);
    EXPECT_EQ(bus->levelText()->text().toStdString(), "-1");
}

TEST_F(MiniMixerViewTest, TheMuteButtonTogglesTheBusAndShowsIt) {
    MiniBusRow* bus = row(0);
    QAbstractButton* mute = bus->muteButton();
    EXPECT_EQ(mute->size(), QSize(16, 16));
    // Renders the 16×16 button at factor 2 on black and reads the point (3, 8): track colour while
    // unmuted, red while muted.
    auto colourAtCorner = [&] { return pixelAt(testing::render(*mute, 2, Qt::black), 3, 8, 2); };
    EXPECT_TRUE(sameColour(colourAtCorner(), Theme::surface()));

    QTest::mouseClick(mute, Qt::LeftButton);
    EXPECT_TRUE(bus->bus()->isMuted.get());
    // Muting drives the engine-side volume to 0; unmuting brings it back to 1.0, which is the 0 dB
    // fader level.
    EXPECT_FLOAT_EQ(busVolume(1), 0.0f);
    EXPECT_TRUE(sameColour(colourAtCorner(), Theme::red()));

    QTest::mouseClick(mute, Qt::LeftButton);
    EXPECT_FALSE(bus->bus()->isMuted.get());
    EXPECT_NEAR(busVolume(1), 1.0f, 1e-4);
    // A mute from elsewhere shows as well.
    bus->bus()->isMuted = true;
    EXPECT_TRUE(mute->isChecked());
}

// The engine starts in eco here. The first entry is checked without a click, and three clicks then
// go ecoSleep → alwaysOn → eco.
TEST_F(MiniMixerViewTest, ThePowerButtonCyclesTheModesAndIdleShowsOnlyWhileSuspended) {
    struct Mode {
        PowerMode mode;
        const char* text;
        const char* icon;
        QColor colour;
    };
    const Mode modes[] = {
        {PowerMode::eco, "ECO Mode", "leaf.fill", Theme::green()},
        {PowerMode::ecoSleep, "ECO Sleep", "moon.fill", Theme::cyan()},
        {PowerMode::alwaysOn, "Always On", "cup.and.saucer.fill", Theme::orange()},
        {PowerMode::eco, "ECO Mode", "leaf.fill", Theme::green()}};
    PillButton* power = view->powerButton();
    EXPECT_EQ(engine->powerMode.get(), PowerMode::eco);
    for (std::size_t i = 0; i < std::size(modes); ++i) {
        if (i > 0) {
            QTest::mouseClick(power, Qt::LeftButton);
        }
        EXPECT_EQ(engine->powerMode.get(), modes[i].mode);
        EXPECT_EQ(power->text().toStdString(), modes[i].text);
        EXPECT_EQ(power->iconName().toStdString(), modes[i].icon);
        EXPECT_EQ(power->style().color, modes[i].colour);
    }

    // Status dot: green while running, yellow with "IDLE" while idle-suspended, red when stopped.
    EXPECT_EQ(view->statusColor(), Theme::green());
    // isVisible is used because the view is shown, so the label's visibility follows its own
    // hidden state.
    EXPECT_FALSE(view->idleLabel()->isVisible());
    engine->isIdleSuspended = true;
    EXPECT_EQ(view->statusColor(), Theme::yellow());
    EXPECT_TRUE(view->idleLabel()->isVisible());
    EXPECT_EQ(view->idleLabel()->text().toStdString(), "IDLE");
    engine->isIdleSuspended = false;
    EXPECT_FALSE(view->idleLabel()->isVisible());
    engine->stop();
    EXPECT_EQ(view->statusColor(), Theme::red());
}

TEST_F(MiniMixerViewTest, TheBottomButtonsOpenTheMixerAndQuit) {
    EXPECT_EQ(view->width(), MiniMixerView::kWidth);
    EXPECT_EQ(view->showMixerButton()->text().toStdString(), "Mixer öffnen");
    EXPECT_EQ(view->quitButton()->text().toStdString(), "Beenden");
    QTest::mouseClick(view->showMixerButton(), Qt::LeftButton);
    EXPECT_EQ(shownMixer, 1);
    EXPECT_EQ(quits, 0);
    QTest::mouseClick(view->quitButton(), Qt::LeftButton);
    EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace qv
