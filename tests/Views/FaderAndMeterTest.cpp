/*
 * Drives the bus fader and its VU meter with Qt test events and rendered images, then reads the
 * results back from an OutputBus. The fixture binds the fader to the bus's fader, meter and peak
 * fields before showing it. The tests write those fields directly and read the fader's edits back
 * with get(). Pointer presses, drags, double clicks and keys check how a screen position or key
 * becomes a level, and that a disabled fader ignores them. Renders at several pixel ratios check
 * the meter segments, the dimmed knob and the knob's alignment with the unity mark. The VUMeter
 * tests check lit, peak and dim segments and their colours.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

#include <vector>

#include "Audio/OutputBus.h"
#include "Views/Components/VUMeter.h"
#include "Views/Components/VerticalFader.h"
#include "Views/Theme.h"
#include "tests/Views/ViewTestSupport.h"

namespace qv {
namespace {

using testing::drag;
using testing::pixelAt;
using testing::render;
using testing::sameColour;
using testing::showWidget;

// A bus fader as the bus strip shows it: 180 high, −60 … +6 dB, unity 0, knob height 36.
class VerticalFaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fader.setBinding(bindField(bus, bus->faderLevel));
        fader.setMeterBindings(bindField(bus, bus->meterLevel), bindField(bus, bus->peakLevel));
        showWidget(fader);
    }
    // A point in the fader column, `y` points from its top.
    static QPoint column(int y) {
        // Aims at the middle of the fader column, so presses land on the fader rather than the
        // meter at its left.
        return QPoint(static_cast<int>(VerticalFader::kColumnX + VerticalFader::kColumnWidth / 2),
                      y);
    }
    std::shared_ptr<OutputBus> bus = std::make_shared<OutputBus>(2, "Bus 2");
    VerticalFader fader;
};

TEST_F(VerticalFaderTest, APressMovesTheKnobToThePointerAndTheDragFollowsIt) {
    // h = 18, travel 144: level = −60 + 66 × (1 − (clamp(y, 18, 162) − 18) / 144).
    struct Case {
        int y;
        float expected;
    };
    // Worked case: y = 30 gives (30 − 18) / 144 = 1/12, so the level is −60 + 66 × 11/12 = 0.5. y
    // = 90 gives half the travel: −60 + 33 = −27. Points above 18 or below 162 clamp to the ends.
    for (const Case& c :
         {Case{18, 6}, Case{0, 6}, Case{162, -60}, Case{180, -60}, Case{90, -27}, Case{30, 0.5f}}) {
        // Reset before each press, so a press that failed to move the knob shows up as −10 rather
        // than the previous case's value.
        bus->faderLevel = -10.0f;
        QTest::mousePress(&fader, Qt::LeftButton, {}, column(c.y));
        EXPECT_NEAR(bus->faderLevel.get(), c.expected, 1e-4) << "press at " << c.y;
        QTest::mouseRelease(&fader, Qt::LeftButton, {}, column(c.y));
    }
    QTest::mousePress(&fader, Qt::LeftButton, {}, column(90));
    QTest::mouseMove(&fader, column(-40));
    EXPECT_FLOAT_EQ(bus->faderLevel.get(), 6.0f);
    // The drag follows the pointer's absolute position: after clamping at +6 it clamps at −60, and
    // the move to 54 still lands on its own value.
    QTest::mouseMove(&fader, column(400));
    EXPECT_FLOAT_EQ(bus->faderLevel.get(), -60.0f);
    // y = 54 is 36 of the 144 points of travel, so the level is −60 + 66 × 0.75 = −10.5.
    QTest::mouseMove(&fader, column(54));
    EXPECT_NEAR(bus->faderLevel.get(), -60 + 66 * (1 - 36.0 / 144), 1e-4);
    QTest::mouseRelease(&fader, Qt::LeftButton, {}, column(54));
}

TEST_F(VerticalFaderTest, PressesOnTheMeterDoNotMoveTheFader) {
    bus->faderLevel = -10.0f;
    // x = 5 lies left of the fader column, so the press falls on the meter.
    QTest::mousePress(&fader, Qt::LeftButton, {}, QPoint(5, 20));
    QTest::mouseRelease(&fader, Qt::LeftButton, {}, QPoint(5, 20));
    EXPECT_FLOAT_EQ(bus->faderLevel.get(), -10.0f);
}

TEST_F(VerticalFaderTest, DoubleClickAndHomeSetUnity) {
    bus->faderLevel = -30.0f;
    // As a plain press, y = 150 would give −54.5. The expected 0 shows that the double click's
    // reset to unity wins over its press.
    QTest::mouseDClick(&fader, Qt::LeftButton, {}, column(150));
    EXPECT_FLOAT_EQ(bus->faderLevel.get(), 0.0f);
    bus->faderLevel = -30.0f;
    // Keys reach the fader only with keyboard focus. Up raises −30 by 1 dB.
    fader.setFocus(Qt::TabFocusReason);
    QTest::keyClick(&fader, Qt::Key_Up);
    EXPECT_FLOAT_EQ(bus->faderLevel.get(), -29.0f);
    QTest::keyClick(&fader, Qt::Key_PageDown);
    EXPECT_FLOAT_EQ(bus->faderLevel.get(), -35.0f);
    QTest::keyClick(&fader, Qt::Key_Home);
    EXPECT_FLOAT_EQ(bus->faderLevel.get(), 0.0f);
}

TEST_F(VerticalFaderTest, ADisabledFaderNeitherMovesNorResetsButItsMeterRuns) {
    bus->faderLevel = -20.0f;
    fader.setEnabled(false);
    // Counts valueEdited while disabled. No drag, double click or key may emit it.
    QSignalSpy edited(&fader, &VerticalFader::valueEdited);
    drag(&fader, column(20), {column(40)});
    QTest::mouseDClick(&fader, Qt::LeftButton, {}, column(100));
    QTest::keyClick(&fader, Qt::Key_Home);
    EXPECT_FLOAT_EQ(bus->faderLevel.get(), -20.0f);
    EXPECT_EQ(edited.count(), 0);

    // Writing the meter field after disabling shows that the meter binding still feeds the
    // drawing. x = 5 samples the meter.
    bus->meterLevel = -3.0f;
    const QImage image = render(fader, 1, Theme::channelStrip());
    // Segment 18 (−0.6 dB) is dark, segment 17 (−3.9 dB) lit yellow.
    const QRectF lit = fader.meter()->segmentRect(17);
    EXPECT_TRUE(sameColour(pixelAt(image, 5, lit.center().y(), 1), Theme::yellow()));
}

TEST_F(VerticalFaderTest, TheKnobIsDimmedWhileDisabled) {
    bus->faderLevel = 0.0f;
    auto capTop = [&](bool enabled) {
        fader.setEnabled(enabled);
        const QImage image = render(fader, 1, Theme::channelStrip());
        const QPoint knob = fader.knob()->geometry().topLeft();
        // Inside the cap, 3 points below its top edge, away from the centre line.
        return pixelAt(image, knob.x() + FaderKnob::kMargin + 6, knob.y() + FaderKnob::kMargin + 3,
                       1);
    };
    // Both pictures come from the same widget at the same level, so only the enabled state differs
    // between them.
    const QColor enabled = capTop(true);
    const QColor disabled = capTop(false);
    EXPECT_NEAR(enabled.red(), 0.39 * 255, 6);    // the gradient starts at grey 0.4
    EXPECT_NEAR(disabled.red(), 0.245 * 255, 6);  // and at grey 0.25 when disabled
}

TEST_F(VerticalFaderTest, AtUnityTheKnobCentreLineMeetsTheUnityMarkAtEveryScale) {
    bus->faderLevel = 0.0f;
    for (double dpr : {1.0, 1.5, 2.0}) {
        const QImage image = render(fader, dpr, Theme::channelStrip());
        ASSERT_EQ(image.size(), fader.size() * dpr) << dpr;
        // Walk down the column's middle: the white rows of the knob's centre line (the mark is
        // under the knob) must be centred on the mark's top edge, and sharp: fully white rows.
        const int x = static_cast<int>((VerticalFader::kColumnX + 16) * dpr);
        std::vector<int> whiteRows;
        for (int y = 0; y < image.height(); ++y) {
            if (image.pixelColor(x, y).lightness() > 200) {
                whiteRows.push_back(y);
            }
        }
        ASSERT_FALSE(whiteRows.empty()) << dpr;
        // Rows are device pixels. Adding 1 makes the span end at the bottom edge of the last white
        // row. Example at dpr 2: rows 100 to 103 give (100 + 103 + 1) / 2 = 102 pixels, which is
        // 51 points.
        const double middle = (whiteRows.front() + whiteRows.back() + 1) / 2.0 / dpr;
        // The tolerance is half a device pixel, in points.
        EXPECT_NEAR(middle, std::round(fader.unityMarkTop()), 0.5 / dpr) << dpr;
        EXPECT_NEAR(static_cast<double>(whiteRows.size()), 2 * dpr, 1) << dpr;
    }
}

TEST_F(VerticalFaderTest, DrawnAtTwiceTheDensityTheImageHasTwiceTheSize) {
    const QImage one = render(fader, 1, Theme::channelStrip());
    const QImage two = render(fader, 2, Theme::channelStrip());
    // The widget is 46 × 180 points, so the image size scales with the ratio.
    EXPECT_EQ(one.size(), QSize(46, 180));
    EXPECT_EQ(two.size(), QSize(92, 360));
    // Same picture: the slot's colour at the same point.
    EXPECT_TRUE(sameColour(pixelAt(one, 30, 170, 1), pixelAt(two, 30, 170, 2)));
    EXPECT_TRUE(sameColour(pixelAt(two, 30, 170, 2), Theme::faderTrack()));
}

TEST_F(VerticalFaderTest, ScreenReadersHearTheBusAndTheLevel) {
    fader.setAccessibleName("Bus 2 fader");
    bus->faderLevel = -6.0f;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&fader);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Slider);
    EXPECT_EQ(accessible->text(QAccessible::Name) + ", " + accessible->text(QAccessible::Value),
              QString::fromUtf8("Bus 2 fader, −6 dB"));
    fader.setEnabled(false);
    // A value set through the accessibility interface while disabled leaves the bus at −6.
    accessible->valueInterface()->setCurrentValue(3.0);
    EXPECT_FLOAT_EQ(bus->faderLevel.get(), -6.0f);
    EXPECT_TRUE(accessible->state().disabled);
}

// Which segments show lit, as the peak marker and dim, for a level and a peak.
struct Lighting {
    float level, peak;
    // Segments in this list are expected lit. Any other segment is peak if it equals peakSegment,
    // otherwise dim.
    std::vector<int> lit;
    int peakSegment;  // −1: none
};

TEST(VUMeter, LightsSegmentsUpToTheLevelAndMarksThePeak) {
    // 20 segments over −60 … +6: d_i = −60 + 3.3 i.
    const Lighting cases[] = {
        {-80, -5, {}, 16},   // below the scale: only the peak's segment (−7.2 … −3.9)
        {-60, -60, {}, -1},  // at the floor: silence lights nothing
        {-59, -59, {0}, -1},
        {-20, -20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, -1},
        {-20, -3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 17},
        {0, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, 19},
        {-30, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 19},  // a peak above the scale shows on top
        {6, 6, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, -1},
    };
    // One meter serves every case, so each case also checks that a new level and peak replace the
    // previous ones.
    VUMeter meter;
    for (const Lighting& c : cases) {
        meter.setLevel(c.level);
        meter.setPeak(c.peak);
        for (int i = 0; i < 20; ++i) {
            const bool lit = std::find(c.lit.begin(), c.lit.end(), i) != c.lit.end();
            // A segment is lit when the level lies above its lower edge. −20 lights 12 (from
            // −20.4) but not 13 (from −17.1), and −60 lights nothing. A lit segment is expected as
            // lit even when it holds the peak, so the last case expects no peak segment.
            const VUMeter::Lighting expected =
                lit ? VUMeter::Lighting::lit
                    : (i == c.peakSegment ? VUMeter::Lighting::peak : VUMeter::Lighting::dim);
            EXPECT_EQ(meter.lighting(i), expected)
                << "segment " << i << " at level " << c.level << ", peak " << c.peak;
        }
    }
}

TEST(VUMeter, SegmentColoursFollowTheirThresholdsInThePicture) {
    VUMeter meter;
    showWidget(meter);
    meter.setLevel(-80);
    meter.setPeak(-5);
    const QColor background = Theme::channelStrip();
    const QImage image = render(meter, 2, background);
    auto centreOf = [&](int i) {
        const QRectF r = meter.segmentRect(i);
        return pixelAt(image, r.center().x(), r.center().y(), 2);
    };
    // The peak marker takes its segment's colour (green), at full strength.
    EXPECT_TRUE(sameColour(centreOf(16), Theme::green()));
    // Dim segments: their colour at 20 % over what lies behind.
    auto dim = [&](QColor c) {
        // Mixes 20 % of the segment colour with 80 % of the background, channel by channel.
        return QColor::fromRgbF(0.2f * c.redF() + 0.8f * background.redF(),
                                0.2f * c.greenF() + 0.8f * background.greenF(),
                                0.2f * c.blueF() + 0.8f * background.blueF());
    };
    EXPECT_TRUE(sameColour(centreOf(0), dim(Theme::green())));
    EXPECT_TRUE(sameColour(centreOf(17), dim(Theme::yellow())));
    EXPECT_TRUE(sameColour(centreOf(18), dim(Theme::yellow())));
    EXPECT_TRUE(sameColour(centreOf(19), dim(Theme::red())));
    // Segments are height / segments − 2 = 7 high with 2 between them: the gap is empty.
    const QRectF top = meter.segmentRect(19);
    EXPECT_DOUBLE_EQ(top.height(), 7.0);
    // One point below segment 19's rectangle falls in the 2-point gap, where only the background
    // shows.
    EXPECT_TRUE(sameColour(pixelAt(image, 5, top.bottom() + 1, 2), background));

    // Level 3 lies above segment 19's lower edge of 2.7 dB, so every segment is lit. The top four
    // show green, yellow, yellow and red at full strength.
    meter.setLevel(3);
    const QImage lit = render(meter, 1, background);
    auto litCentre = [&](int i) {
        const QRectF r = meter.segmentRect(i);
        return pixelAt(lit, r.center().x(), r.center().y(), 1);
    };
    EXPECT_TRUE(sameColour(litCentre(16), Theme::green()));
    EXPECT_TRUE(sameColour(litCentre(17), Theme::yellow()));
    EXPECT_TRUE(sameColour(litCentre(18), Theme::yellow()));
    EXPECT_TRUE(sameColour(litCentre(19), Theme::red()));
}

}  // namespace
}  // namespace qv
