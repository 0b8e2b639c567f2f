/*
 * Tests the small toggle controls of a channel strip (mute and solo letters, the enable toggle,
 * the bus assignment buttons) and the theme's bus colours. Each control is bound to a field of a
 * shared InputChannel and then driven with synthesised clicks and keys. The test checks the field,
 * the signals, and the colour of pixels read from an offscreen render. Changes made to a field
 * from outside must show in the next render. Accessible names and checked states are read through
 * Qt's accessibility interface.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

#include "Audio/InputChannel.h"
#include "Audio/MixerState.h"
#include "Views/Components/BusButtons.h"
#include "Views/Components/EnableToggle.h"
#include "Views/Components/MuteSoloButtons.h"
#include "Views/Theme.h"
#include "tests/Views/ViewTestSupport.h"

namespace qv {
namespace {

using testing::pixelAt;
using testing::render;
using testing::sameColour;
using testing::showWidget;

TEST(Theme, BusColoursForTheFirstFourBusesAndGreyBeyond) {
    EXPECT_EQ(Theme::busColor(1), Theme::bus1());
    EXPECT_EQ(Theme::busColor(2), Theme::bus2());
    EXPECT_EQ(Theme::busColor(3), Theme::bus3());
    EXPECT_EQ(Theme::busColor(4), Theme::bus4());
    // Every id outside 1 to 4, zero and negatives included, falls back to the system grey.
    for (int other : {0, 5, -1, 99}) {
        EXPECT_EQ(Theme::busColor(other), Theme::systemGrey()) << other;
    }
    // One colour is pinned to exact values, and rgb() leaves alpha out of the comparison.
    EXPECT_EQ(Theme::bus2().rgb(), QColor::fromRgbF(0.3f, 0.7f, 0.9f).rgb());
}

TEST(MuteSoloButtons, EachLetterTogglesItsFlagAndShowsIt) {
    auto channel = std::make_shared<InputChannel>("Input 1");
    MuteSoloButtons buttons;
    buttons.setBindings(bindField(channel, channel->isMuted), bindField(channel, channel->isSolo));
    showWidget(buttons);
    QSignalSpy soloToggled(&buttons, &MuteSoloButtons::soloToggled);
    QSignalSpy muteToggled(&buttons, &MuteSoloButtons::muteToggled);

    // Samples three points in from the button's top-left corner, inside the fill and clear of the
    // outline, in a render at ratio 1.
    auto fillOf = [&](LetterToggle* button) {
        const QImage image = render(buttons, 1, Theme::background());
        const QPoint corner = button->geometry().topLeft();
        return pixelAt(image, corner.x() + 3, corner.y() + 3, 1);
    };
    EXPECT_TRUE(sameColour(fillOf(buttons.muteButton()), Theme::surface()));
    EXPECT_TRUE(sameColour(fillOf(buttons.soloButton()), Theme::surface()));

    QTest::mouseClick(buttons.muteButton(), Qt::LeftButton);
    EXPECT_TRUE(channel->isMuted.get());
    EXPECT_FALSE(channel->isSolo.get());
    EXPECT_EQ(muteToggled.count(), 1);
    EXPECT_TRUE(sameColour(fillOf(buttons.muteButton()), Theme::red()));

    // Focus comes first, because the key click goes to the focused button.
    buttons.soloButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(buttons.soloButton(), Qt::Key_Space);
    EXPECT_TRUE(channel->isSolo.get());
    ASSERT_EQ(soloToggled.count(), 1);
    // The signal's first argument carries the new state, which is true after solo is turned on.
    EXPECT_TRUE(soloToggled.front().front().toBool());
    EXPECT_TRUE(sameColour(fillOf(buttons.soloButton()), Theme::yellow()));

    // A change made elsewhere shows too.
    channel->isMuted = false;
    EXPECT_TRUE(sameColour(fillOf(buttons.muteButton()), Theme::surface()));

    QAccessibleInterface* solo = QAccessible::queryAccessibleInterface(buttons.soloButton());
    ASSERT_NE(solo, nullptr);
    EXPECT_EQ(solo->text(QAccessible::Name), "Solo");
    EXPECT_TRUE(solo->state().checkable);
    EXPECT_TRUE(solo->state().checked);
}

TEST(EnableToggle, AClickInvertsTheFlag) {
    auto channel = std::make_shared<InputChannel>("Input 1");
    EnableToggle toggle;
    toggle.setBinding(bindField(channel, channel->gainEnabled));
    showWidget(toggle);
    QSignalSpy toggled(&toggle, &EnableToggle::toggledByUser);
    // The click and the pixel sample both use the point (6, 6); the sample is read from a render
    // at ratio 2.
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(6, 6));
    EXPECT_TRUE(channel->gainEnabled.get());
    EXPECT_TRUE(
        sameColour(pixelAt(render(toggle, 2, Theme::background()), 6, 6, 2), Theme::green()));
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(6, 6));
    EXPECT_FALSE(channel->gainEnabled.get());
    // toggledByUser fires for both clicks, the one that turns the flag on and the one that turns
    // it off.
    EXPECT_EQ(toggled.count(), 2);
}

class BusButtonsTest : public ::testing::Test {
  protected:
    // Bus ids 1, 2 and 4 leave a gap, so a test can tell list order from id order once bus 3 is
    // appended.
    void SetUp() override {
        mixer.outputBusses = {std::make_shared<OutputBus>(1, "Bus 1"),
                              std::make_shared<OutputBus>(2, "Bus 2"),
                              std::make_shared<OutputBus>(4, "Bus 4")};
        buttons = std::make_unique<BusButtons>(mixer);
        buttons->setBinding(bindField(channel, channel->busAssignments));
        showWidget(*buttons);
    }
    std::vector<int> shownIds() const {
        std::vector<int> ids;
        for (const BusButton* b : buttons->buttons()) {
            ids.push_back(b->busId());
        }
        return ids;
    }
    MixerState mixer;
    std::shared_ptr<InputChannel> channel = std::make_shared<InputChannel>("Input 1");
    // Declared last, so buttons is destroyed before the mixer and channel it is bound to.
    std::unique_ptr<BusButtons> buttons;
};

TEST_F(BusButtonsTest, OneButtonPerBusInListOrderActiveWhileAssigned) {
    EXPECT_EQ(shownIds(), (std::vector<int>{1, 2, 4}));
    EXPECT_TRUE(buttons->buttons()[0]->isActive());  // a new channel feeds bus 1
    EXPECT_FALSE(buttons->buttons()[1]->isActive());
    // Filled in the bus colour while active, outlined in it always.
    const QImage image = render(*buttons, 1, Theme::background());
    const QPoint one = buttons->buttons()[0]->geometry().topLeft();
    const QPoint two = buttons->buttons()[1]->geometry().topLeft();
    // Four points in: the active bus 1 button shows its colour and the inactive bus 2 button shows
    // the surface fill.
    EXPECT_TRUE(sameColour(pixelAt(image, one.x() + 4, one.y() + 4, 1), Theme::bus1()));
    EXPECT_TRUE(sameColour(pixelAt(image, two.x() + 4, two.y() + 4, 1), Theme::surface()));
}

TEST(BusButton, AnActiveButtonIsFilledInItsBusColourAtEveryScale) {
    for (int busId : {1, 2, 3, 4}) {
        BusButton button(busId);
        button.resize(button.sizeHint());
        for (double dpr : {1.0, 2.0}) {
            SCOPED_TRACE(::testing::Message() << "bus " << busId << " dpr " << dpr);
            button.setActive(true);
            QImage image = render(button, dpr, Theme::background());
            // The same logical points are read at both ratios, with the ratio passed to pixelAt.
            EXPECT_TRUE(sameColour(pixelAt(image, 4, 4, dpr), Theme::busColor(busId)));
            EXPECT_TRUE(sameColour(pixelAt(image, 16, 15, dpr), Theme::busColor(busId)));
            button.setActive(false);
            image = render(button, dpr, Theme::background());
            EXPECT_TRUE(sameColour(pixelAt(image, 4, 4, dpr), Theme::surface()));
        }
    }
}

TEST_F(BusButtonsTest, AClickAddsOrRemovesTheBus) {
    QSignalSpy edited(buttons.get(), &BusButtons::assignmentsEdited);
    // The third button is bus 4. Clicking it adds 4 to {1}, then clicking the first button removes
    // 1 and leaves {4}, one assignmentsEdited per click.
    QTest::mouseClick(buttons->buttons()[2], Qt::LeftButton);
    EXPECT_EQ(channel->busAssignments.get(), (std::set<int>{1, 4}));
    EXPECT_TRUE(buttons->buttons()[2]->isActive());
    QTest::mouseClick(buttons->buttons()[0], Qt::LeftButton);
    EXPECT_EQ(channel->busAssignments.get(), (std::set<int>{4}));
    EXPECT_FALSE(buttons->buttons()[0]->isActive());
    EXPECT_EQ(edited.count(), 2);

    QAccessibleInterface* four = QAccessible::queryAccessibleInterface(buttons->buttons()[2]);
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(four->text(QAccessible::Name), "Bus 4");
    EXPECT_TRUE(four->state().checked);
}

TEST_F(BusButtonsTest, FollowsTheBusListAndShowsOnlyTheCaptionWithoutBuses) {
    auto list = mixer.outputBusses.get();
    list.push_back(std::make_shared<OutputBus>(3, "Bus 3"));
    mixer.outputBusses = list;
    // The appended bus appears at once and after 4, so buttons follow list order, not id order.
    EXPECT_EQ(shownIds(), (std::vector<int>{1, 2, 4, 3}));
    const int withBuses = buttons->sizeHint().height();

    mixer.outputBusses = {};
    EXPECT_TRUE(shownIds().empty());
    // Losing every button must lower the height hint by more than 20 points.
    EXPECT_LT(buttons->sizeHint().height(), withBuses - 20);
    EXPECT_GT(buttons->sizeHint().height(), 0);  // the caption stays
}

}  // namespace
}  // namespace qv
