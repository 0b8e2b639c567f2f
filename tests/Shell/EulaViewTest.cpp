/*
 * Checks EulaView on real widgets. I Agree stays disabled until the end of the scrollable
 * agreement has been in view, whether reached by scrolling or by the End key, and stays enabled
 * after scrolling back up. Accepting stores the agreement version under
 * kessra_eula_accepted_version; declining or closing the window stores nothing. isAccepted counts
 * only an exact string match with the current version. A pixel test compares the button's green,
 * enabled and disabled, with the window background.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "Views/EulaView.h"
#include "tests/Shell/ShellTestSupport.h"

namespace qv {
namespace {

class EulaViewTest : public testing::ShellWidgetTest {
  protected:
    // Each test gets a fresh view whose callbacks only count calls. processEvents lets the layout
    // settle so the scroll bar has its range, and the ASSERT stops the test if any named child is
    // missing.
    void SetUp() override {
        view = std::make_unique<EulaView>(
            settings, [this] { ++accepted; }, [this] { ++declined; });
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        QApplication::processEvents();
        agree = view->findChild<QPushButton*>("agreeButton");
        decline = view->findChild<QPushButton*>("declineButton");
        hint = view->findChild<QLabel*>("scrollHint");
        scroll = view->findChild<QScrollArea*>("agreementScroll");
        ASSERT_TRUE(agree && decline && hint && scroll);
    }
    // Moves the bar relative to where it is; setValue clamps to the bar's range, so 100000 always
    // lands at the bottom and -10000 at the top.
    void scrollBy(int pixels) {
        QScrollBar* bar = scroll->verticalScrollBar();
        bar->setValue(bar->value() + pixels);
        QApplication::processEvents();
    }

    MemorySettingsStore settings;
    std::unique_ptr<EulaView> view;
    int accepted = 0;
    int declined = 0;
    QPushButton* agree = nullptr;
    QPushButton* decline = nullptr;
    QLabel* hint = nullptr;
    QScrollArea* scroll = nullptr;
};

TEST_F(EulaViewTest, IAgreeWaitsUntilTheEndOfTheTextHasBeenInView) {
    EXPECT_EQ(view->windowTitle().toStdString(), "Quorvanta — License Agreement");
    EXPECT_EQ(view->width(), 540);
    EXPECT_EQ(scroll->height(), 350);
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the text fits without scrolling";
    EXPECT_FALSE(agree->isEnabled());
    EXPECT_TRUE(hint->isVisible());

    // A click on the disabled button does nothing.
    QTest::mouseClick(agree, Qt::LeftButton);
    EXPECT_EQ(accepted, 0);
    EXPECT_FALSE(settings.value(EulaView::kAcceptedVersionKey));

    // Most of the way down is not the end.
    scrollBy(scroll->verticalScrollBar()->maximum() - 20);
    EXPECT_FALSE(view->hasScrolledToBottom());
    EXPECT_FALSE(agree->isEnabled());

    // The keyboard reaches the end as well as the mouse wheel.
    scroll->setFocus();
    QTest::keyClick(scroll, Qt::Key_End);
    QApplication::processEvents();
    EXPECT_TRUE(view->hasScrolledToBottom());
    EXPECT_TRUE(agree->isEnabled());
    EXPECT_FALSE(hint->isVisible());

    // Scrolling back up keeps it enabled.
    scrollBy(-10000);
    EXPECT_TRUE(agree->isEnabled());

    QTest::mouseClick(agree, Qt::LeftButton);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(declined, 0);
    EXPECT_EQ(settings.stringValue("kessra_eula_accepted_version"), "2026-03-28");
    EXPECT_TRUE(EulaView::isAccepted(settings));
}

TEST_F(EulaViewTest, DeclineStoresNothing) {
    // An older accepted version is stored first, so the test shows that declining leaves it
    // untouched and that it still does not count as accepted.
    settings.setValue("kessra_eula_accepted_version", SettingValue{std::string("2025-01-01")});
    scrollBy(100000);
    QTest::mouseClick(decline, Qt::LeftButton);
    EXPECT_EQ(declined, 1);
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(settings.stringValue("kessra_eula_accepted_version"), "2025-01-01");
    EXPECT_FALSE(EulaView::isAccepted(settings));

    // Closing the window neither accepts nor declines.
    view->close();
    EXPECT_EQ(declined, 1);
    EXPECT_EQ(accepted, 0);
}

TEST(EulaAcceptance, OnlyTheCurrentVersionCounts) {
    MemorySettingsStore settings;
    EXPECT_FALSE(EulaView::isAccepted(settings));
    // An older date, the current one with a trailing space, an empty string and a later date all
    // fail: only an exact match counts.
    for (const char* stored : {"2025-11-02", "2026-03-28 ", "", "2026-03-29"}) {
        settings.setValue("kessra_eula_accepted_version", SettingValue{std::string(stored)});
        EXPECT_FALSE(EulaView::isAccepted(settings)) << stored;
    }
    // A bool under the key is rejected too, so the stored value must be a string.
    settings.setValue("kessra_eula_accepted_version", SettingValue{true});
    EXPECT_FALSE(EulaView::isAccepted(settings));
    settings.setValue("kessra_eula_accepted_version", SettingValue{std::string("2026-03-28")});
    EXPECT_TRUE(EulaView::isAccepted(settings));

    const std::string& text = EulaView::agreementText();
    // The text must be 2500 to 3100 characters long, name its version, and have numbered sections
    // after blank lines.
    EXPECT_NEAR(static_cast<double>(text.size()), 2800.0, 300.0);
    EXPECT_NE(text.find("Version: 2026-03-28"), std::string::npos);
    EXPECT_NE(text.find("\n\n1. "), std::string::npos);
}

TEST_F(EulaViewTest, TheButtonsLookAsTheyShould) {
    auto green = [](const QImage& image, const QWidget* button) {
        // Samples 6 pixels in from the button's left edge at half its height, in window
        // coordinates. The point is scaled by devicePixelRatio because grab returns device pixels.
        const QPoint centre = button->mapTo(button->window(), QPoint(6, button->height() / 2));
        return image.pixelColor(centre * image.devicePixelRatio());
    };
    const QImage disabled = view->grab().toImage();
    saveScreenshot(disabled, "eula-view-start.png");
    scrollBy(100000);
    const QImage enabled = view->grab().toImage();
    saveScreenshot(enabled, "eula-view.png");
    // Full green once enabled; the same green at 0.4 over the dark background before.
    const QColor on = green(enabled, agree);
    EXPECT_EQ(on.green(), 230);
    EXPECT_EQ(on.red(), 51);
    const QColor off = green(disabled, agree);
    // At 0.4 opacity over the 31 background: green 0.4·230 + 0.6·31 = 110.6, red 0.4·51 + 0.6·31 =
    // 39, within 3.
    EXPECT_NEAR(off.green(), 0.4 * 230 + 0.6 * 31, 3);
    EXPECT_NEAR(off.red(), 0.4 * 51 + 0.6 * 31, 3);
    // The window's background.
    const QColor corner = enabled.pixelColor(2, 2);
    EXPECT_EQ(corner.red(), 31);
    EXPECT_EQ(corner.green(), 31);
    EXPECT_EQ(corner.blue(), 33);
}

}  // namespace
}  // namespace qv
