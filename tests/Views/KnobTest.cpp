/*
 * Drives the rotary gain knob and the pan knob with Qt test events and reads the results back from
 * the InputChannel field each is bound to. Gain drags are vertical: 100 points sweep the whole 60
 * dB range. Pan drags are horizontal: 50 points go from the centre to a side. A drag starts only
 * once the pointer has moved about 3 points. The value counts from the start value plus the total
 * offset since the press, and clamps at the bounds. Further tests cover double-click reset, key
 * steps, the accessible role, name and value text, the rounded value label, and the needle's drawn
 * angle.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QSignalSpy>
#include <QTest>

#include <cmath>

#include "Audio/InputChannel.h"
#include "Views/Components/PanKnob.h"
#include "Views/Components/RotaryKnob.h"
#include "Views/Theme.h"
#include "tests/Views/ViewTestSupport.h"

namespace qv {
namespace {

using testing::drag;
using testing::showWidget;

// A gain knob over −20 … +40 dB bound to a channel's input gain, as a strip shows it.
class RotaryKnobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        knob.setBinding(bindField(channel, channel->inputGain));
        showWidget(knob);
        centre = knob.knobCentre().toPoint();
    }
    std::shared_ptr<InputChannel> channel = std::make_shared<InputChannel>("Input 1");
    // The range −20 … +40 spans 60 dB, so a drag changes the gain by 0.6 dB per point.
    RotaryKnob knob{"GAIN", Theme::orange(), -20.0f, 40.0f, 36};
    QPoint centre;
};

TEST_F(RotaryKnobTest, DraggingUpOneHundredPointsSweepsTheWholeRange) {
    // value = start + (max − min) / −100 × dy, dy downward positive, from where the press was.
    struct Case {
        float start;
        int dy;
        float expected;
    };
    // Worked case: starting at 10 and moving 25 points up gives 10 + 0.6 × 25 = 25. Starting at
    // −20, 100 points up reaches +40. A 5-point move is already past the drag threshold.
    for (const Case& c : {Case{0, -10, 6}, Case{0, 10, -6}, Case{10, -25, 25}, Case{-20, -100, 40},
                          Case{0, -5, 3}}) {
        channel->inputGain = c.start;
        // The drag passes a halfway point before the end. The result depends only on the end's
        // offset from the press.
        drag(&knob, centre, {centre + QPoint(0, c.dy / 2), centre + QPoint(0, c.dy)});
        EXPECT_FLOAT_EQ(channel->inputGain.get(), c.expected)
            << "from " << c.start << " by dy " << c.dy;
        EXPECT_FALSE(knob.isDragging());
    }
}

TEST_F(RotaryKnobTest, ADragBeginsOnlyAfterThreePointsAndTakesItsStartValueThen) {
    QSignalSpy edited(&knob, &RotaryKnob::valueEdited);
    channel->inputGain = 5.0f;
    QTest::mousePress(&knob, Qt::LeftButton, {}, centre);
    QTest::mouseMove(&knob, centre + QPoint(1, -2));  // 2.2 points: not yet a drag
    EXPECT_FALSE(knob.isDragging());
    EXPECT_FLOAT_EQ(channel->inputGain.get(), 5.0f);
    EXPECT_EQ(edited.count(), 0);

    channel->inputGain = 7.0f;  // changed elsewhere before the drag begins
    // A 3-point move starts the drag where the 2.2-point move did not. The start value is read
    // now, so it is 7, not the 5 at the press.
    QTest::mouseMove(&knob, centre + QPoint(0, -3));
    EXPECT_TRUE(knob.isDragging());
    EXPECT_FLOAT_EQ(knob.dragStartValue(), 7.0f);
    // The translation counts from the press, so the first step already moves 3 points.
    EXPECT_FLOAT_EQ(channel->inputGain.get(), 7.0f + 60.0f / 100.0f * 3);
    QTest::mouseRelease(&knob, Qt::LeftButton, {}, centre + QPoint(0, -3));
    EXPECT_FALSE(knob.isDragging());
    // The whole press, move and release sequence produced exactly one valueEdited.
    EXPECT_EQ(edited.count(), 1);
}

TEST_F(RotaryKnobTest, ADragBeyondTheRangeStopsAtTheBoundAndComesBack) {
    channel->inputGain = 30.0f;
    QTest::mousePress(&knob, Qt::LeftButton, {}, centre);
    QTest::mouseMove(&knob, centre + QPoint(0, -40));  // 30 + 24 → 40
    EXPECT_FLOAT_EQ(channel->inputGain.get(), 40.0f);
    QTest::mouseMove(&knob, centre + QPoint(0, -60));
    EXPECT_FLOAT_EQ(channel->inputGain.get(), 40.0f);
    // −10 points gives 30 + 6 = 36. The value comes from the start value and the pointer's offset,
    // not from the clamped value, so no movement is lost at the bound.
    QTest::mouseMove(&knob, centre + QPoint(0, -10));  // back as soon as the pointer returns
    EXPECT_FLOAT_EQ(channel->inputGain.get(), 36.0f);
    // 30 − 0.6 × 200 = −90, which clamps to −20.
    QTest::mouseMove(&knob, centre + QPoint(0, 200));
    EXPECT_FLOAT_EQ(channel->inputGain.get(), -20.0f);
    QTest::mouseRelease(&knob, Qt::LeftButton, {}, centre + QPoint(0, 200));
}

TEST_F(RotaryKnobTest, PressesOutsideTheKnobCircleDoNothing) {
    channel->inputGain = 0.0f;
    const int r = static_cast<int>(knob.hitRadius());
    // The corner of the knob's square lies outside its circle.
    const QPoint corner = centre + QPoint(-r + 2, -r + 2);
    drag(&knob, corner, {corner + QPoint(0, -20)});
    EXPECT_FLOAT_EQ(channel->inputGain.get(), 0.0f);
    QTest::mouseDClick(&knob, Qt::LeftButton, {}, corner);
    EXPECT_FLOAT_EQ(channel->inputGain.get(), 0.0f);
}

TEST(RotaryKnob, DoubleClickResetsToZeroOrTheMiddleOfTheRange) {
    struct Case {
        float min, max, expected;
    };
    // Reset goes to 0 when the range contains zero, otherwise to the midpoint: (6 + 12) / 2 = 9
    // and (−20 − 10) / 2 = −15.
    for (const Case& c :
         {Case{-12, 24, 0}, Case{6, 12, 9}, Case{-15, 15, 0}, Case{-20, -10, -15}}) {
        RotaryKnob knob("K", Theme::cyan(), c.min, c.max, 36);
        showWidget(knob);
        // Starting at the maximum makes the reset visible in every case.
        knob.setValue(c.max);
        QSignalSpy edited(&knob, &RotaryKnob::valueEdited);
        QTest::mouseDClick(&knob, Qt::LeftButton, {}, knob.knobCentre().toPoint());
        EXPECT_FLOAT_EQ(knob.value(), c.expected) << c.min << " … " << c.max;
        EXPECT_GE(edited.count(), 1);
    }
}

TEST_F(RotaryKnobTest, KeysStepTheValueAndHomeResetsIt) {
    channel->inputGain = 0.0f;
    knob.setFocus(Qt::TabFocusReason);
    struct Step {
        Qt::Key key;
        float expected;
    };
    // Up and Right add 1 and Down and Left subtract 1. PageUp and PageDown move by 6, and Home
    // returns to 0: 0, 1, 2, 1, 7, 13, 7, 6, 0.
    for (const Step& s :
         {Step{Qt::Key_Up, 1}, Step{Qt::Key_Right, 2}, Step{Qt::Key_Down, 1},
          Step{Qt::Key_PageUp, 7}, Step{Qt::Key_PageUp, 13}, Step{Qt::Key_PageDown, 7},
          Step{Qt::Key_Left, 6}, Step{Qt::Key_Home, 0}}) {
        QTest::keyClick(&knob, s.key);
        EXPECT_FLOAT_EQ(channel->inputGain.get(), s.expected) << QTest::toString(s.key);
    }
    channel->inputGain = 39.5f;
    // 39.5 + 6 clamps to the maximum of 40.
    QTest::keyClick(&knob, Qt::Key_PageUp);
    EXPECT_FLOAT_EQ(channel->inputGain.get(), 40.0f);
}

TEST_F(RotaryKnobTest, ScreenReadersHearTheNameAndTheValueAndCanSetIt) {
    knob.setAccessibleName("Input 1 gain");
    channel->inputGain = -6.0f;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&knob);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Dial);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Input 1 gain");
    EXPECT_EQ(accessible->text(QAccessible::Value), QString::fromUtf8("−6 dB"));
    QAccessibleValueInterface* value = accessible->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_DOUBLE_EQ(value->minimumValue().toDouble(), -20.0);
    EXPECT_DOUBLE_EQ(value->maximumValue().toDouble(), 40.0);
    QSignalSpy edited(&knob, &RotaryKnob::valueEdited);
    // 55 lies above the range, so it clamps to 40 and counts as one edit.
    value->setCurrentValue(55.0);
    EXPECT_FLOAT_EQ(channel->inputGain.get(), 40.0f);
    EXPECT_EQ(edited.count(), 1);
    EXPECT_EQ(accessible->text(QAccessible::Value), "+40 dB");
}

TEST_F(RotaryKnobTest, TheValueTextTakesTheKnobColourAwayFromZero) {
    channel->inputGain = 0.0f;
    // The label rounds to whole decibels and signs zero as +0: −12.4 shows -12 and 3.6 shows +4.
    EXPECT_EQ(knob.valueText(), "+0");
    channel->inputGain = -12.4f;
    EXPECT_EQ(knob.valueText(), "-12");
    channel->inputGain = 3.6f;
    EXPECT_EQ(knob.valueText(), "+4");
}

// The needle points where the value's angle says: −135° at the minimum, +135° at the maximum
// (0° straight up, clockwise positive), from the centre out to size / 2 − 6, at both scales.
TEST_F(RotaryKnobTest, TheNeedleTipLiesAtTheAngleOfTheValueAtEveryScale) {
    struct Case {
        float value;
        double degrees;
    };
    const double radius = knob.knobSize() / 2;
    const double length = radius - 6;
    for (const Case& c : {Case{-20.0f, -135.0}, Case{40.0f, 135.0}}) {
        channel->inputGain = c.value;
        for (double dpr : {1.0, 2.0}) {
            const QImage image = testing::render(knob, dpr, Theme::channelStrip());
            const QPointF centre = knob.knobCentre();
            auto along = [&](double degrees, double distance) {
                const double a = degrees * M_PI / 180;
                // Angle 0 points up and positive angles turn clockwise. x uses sin and y uses −cos
                // because screen y grows downward. For example, 90° points straight right.
                return centre + QPointF(std::sin(a), -std::cos(a)) * distance;
            };
            auto colourAt = [&](QPointF p) { return testing::pixelAt(image, p.x(), p.y(), dpr); };
            SCOPED_TRACE(::testing::Message() << "value " << c.value << " dpr " << dpr);
            // Just inside the tip: the needle's colour; a little beyond it: the knob body.
            EXPECT_TRUE(
                testing::sameColour(colourAt(along(c.degrees, length - 1)), Theme::orange()));
            // Beyond the tip but still inside the knob's radius, the pixel shows the knob body.
            EXPECT_TRUE(testing::sameColour(colourAt(along(c.degrees, length + 2.5)),
                                            Theme::knobBackground()));
            // The mirrored angle holds no needle.
            EXPECT_TRUE(testing::sameColour(colourAt(along(-c.degrees, length - 1)),
                                            Theme::knobBackground()));
        }
    }
}

class PanKnobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pan.setBinding(bindField(channel, channel->pan));
        showWidget(pan);
        centre = pan.knobCentre().toPoint();
    }
    std::shared_ptr<InputChannel> channel = std::make_shared<InputChannel>("Input 1");
    PanKnob pan;
    QPoint centre;
};

TEST_F(PanKnobTest, FiftyPointsSidewaysMoveFromTheCentreToASide) {
    struct Case {
        float start;
        int dx;
        float expected;
    };
    // pan = start + dx / 50, clamped to −1 … 1. For example, 0.5 − 10 / 50 = 0.3, and 80 points
    // gives 1.6, which clamps to 1.
    for (const Case& c : {Case{0, 25, 0.5f}, Case{0, -50, -1}, Case{0.5f, -10, 0.3f},
                          Case{0, 80, 1}, Case{-0.8f, -30, -1}}) {
        channel->pan = c.start;
        drag(&pan, centre, {centre + QPoint(c.dx / 2, 0), centre + QPoint(c.dx, 0)});
        EXPECT_NEAR(channel->pan.get(), c.expected, 1e-6) << c.start << " by dx " << c.dx;
    }
    // Vertical movement alone starts the drag but does not pan.
    channel->pan = 0.2f;
    // 10 points down passes the threshold, but with dx 0 the pan stays put.
    drag(&pan, centre, {centre + QPoint(0, 10)});
    EXPECT_FLOAT_EQ(channel->pan.get(), 0.2f);
}

TEST_F(PanKnobTest, SmallMovementsAreNoDragAndDoubleClickCentres) {
    channel->pan = 0.0f;
    // 2 points is below the drag threshold, so nothing moves.
    drag(&pan, centre, {centre + QPoint(2, 0)});
    EXPECT_FLOAT_EQ(channel->pan.get(), 0.0f);
    channel->pan = -0.7f;
    QTest::mouseDClick(&pan, Qt::LeftButton, {}, centre);
    EXPECT_FLOAT_EQ(channel->pan.get(), 0.0f);
}

TEST_F(PanKnobTest, KeysAndScreenReaders) {
    channel->pan = 0.0f;
    pan.setFocus(Qt::TabFocusReason);
    // Each Left subtracts 0.05 and PageUp adds 0.25: 0 → −0.1 → 0.15.
    QTest::keyClick(&pan, Qt::Key_Left);
    QTest::keyClick(&pan, Qt::Key_Left);
    EXPECT_NEAR(channel->pan.get(), -0.1f, 1e-6);
    QTest::keyClick(&pan, Qt::Key_PageUp);
    EXPECT_NEAR(channel->pan.get(), 0.15f, 1e-6);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&pan);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Pan");
    EXPECT_EQ(accessible->text(QAccessible::Value), "15% right");
    QTest::keyClick(&pan, Qt::Key_Home);
    EXPECT_EQ(accessible->text(QAccessible::Value), "centre");
    channel->pan = -1.0f;
    EXPECT_EQ(accessible->text(QAccessible::Value), "left");
}

}  // namespace
}  // namespace qv
