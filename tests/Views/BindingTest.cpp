/*
 * Checks that a control bound to one field of a shared channel repaints only itself when that
 * field changes. It also checks that a binding keeps the channel alive while the control lives,
 * and not the other way round. A paint recorder filters the paint events of every widget in one
 * window and adds their regions up in window coordinates, so a test can compare the repainted area
 * with a control's rectangle.
 */
#include <gtest/gtest.h>

#include <QEvent>
#include <QHBoxLayout>
#include <QTest>

#include <QPaintEvent>

#include <set>

#include "Audio/InputChannel.h"
#include "Views/Components/PanKnob.h"
#include "Views/Components/RotaryKnob.h"
#include "Views/Components/VerticalFader.h"
#include "tests/Views/ViewTestSupport.h"

namespace qv {
namespace {

// Collects what the widgets of one window repaint, in the window's coordinates.
class PaintRecorder : public QObject {
  public:
    // Only children that exist now are watched, so the recorder is built after the strip is laid
    // out and shown.
    explicit PaintRecorder(QWidget* window) : window_(window) {
        for (QWidget* w : window->findChildren<QWidget*>()) {
            w->installEventFilter(this);
        }
        window->installEventFilter(this);
    }
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            auto* w = static_cast<QWidget*>(object);
            painted.insert(w);
            // A paint region is in the painted widget's own coordinates. Shifting it by the
            // widget's offset lets regions from different widgets add up in one frame.
            region += static_cast<QPaintEvent*>(event)->region().translated(
                w == window_ ? QPoint() : w->mapTo(window_, QPoint()));
        }
        // Returning false lets every widget paint as usual, so the recorder only watches.
        return false;
    }
    void clear() {
        painted.clear();
        region = QRegion();
    }
    std::set<QWidget*> painted;
    QRegion region;

  private:
    QWidget* window_;
};

TEST(Binding, AFieldChangeRepaintsOnlyTheControlThatShowsIt) {
    auto channel = std::make_shared<InputChannel>("Input 1");
    QWidget strip;
    auto* row = new QHBoxLayout(&strip);
    auto* gain = new RotaryKnob("GAIN", QColor(), -20, 40, 36);
    auto* pan = new PanKnob;
    auto* fader = new VerticalFader;
    row->addWidget(gain);
    row->addWidget(pan);
    row->addWidget(fader);
    gain->setBinding(bindField(channel, channel->inputGain));
    pan->setBinding(bindField(channel, channel->pan));
    fader->setBinding(bindField(channel, channel->faderLevel));
    fader->setMeterBindings(bindField(channel, channel->meterLevel),
                            bindField(channel, channel->peakLevel));
    testing::showWidget(strip);
    QApplication::processEvents();

    PaintRecorder paints(&strip);
    auto inWindow = [&](QWidget* w) { return QRect(w->mapTo(&strip, QPoint()), w->size()); };
    // Only the pixels of `control` are drawn again (what lies behind it included), and it is.
    auto expectRepaintOf = [&](QWidget* control, auto change) {
        paints.clear();
        change();
        QApplication::processEvents();
        EXPECT_TRUE(paints.painted.contains(control));
        // Comparing the bounding rectangle means any stray repaint outside the control, however
        // far away, widens it and fails the check.
        EXPECT_TRUE(QRegion(inWindow(control)).contains(paints.region.boundingRect()))
            << "repainted " << paints.region.boundingRect().x() << ","
            << paints.region.boundingRect().y() << " " << paints.region.boundingRect().width()
            << "x" << paints.region.boundingRect().height();
    };
    expectRepaintOf(gain, [&] { channel->inputGain = 6.0f; });
    expectRepaintOf(pan, [&] { channel->pan = -0.5f; });
    // The meter moves many times a second: only the meter repaints, not its fader column.
    expectRepaintOf(fader->meter(), [&] { channel->meterLevel = -12.0f; });
    expectRepaintOf(fader, [&] { channel->faderLevel = -10.0f; });

    paints.clear();
    channel->isMuted = true;  // shown by no control here
    QApplication::processEvents();
    EXPECT_TRUE(paints.painted.empty());
}

TEST(Binding, AControlKeepsItsFieldsOwnerAliveAndStopsListeningWhenGone) {
    std::weak_ptr<InputChannel> weak;
    auto channel = std::make_shared<InputChannel>("Input 1");
    weak = channel;
    {
        auto knob = std::make_unique<RotaryKnob>("GAIN", QColor(), -20, 40, 36);
        knob->setBinding(bindField(channel, channel->inputGain));
        // After the test's own pointer is gone, only the binding holds the channel, and setValue
        // still writes through it into the field.
        channel.reset();
        ASSERT_FALSE(weak.expired());  // the knob still shows the channel
        knob->setValue(12.0f);
        EXPECT_FLOAT_EQ(weak.lock()->inputGain.get(), 12.0f);
        channel = weak.lock();
    }
    channel->inputGain = 3.0f;  // no control listens any more
    // Once the knob is destroyed, the test's channel pointer is the only owner left.
    EXPECT_EQ(weak.use_count(), 1);
}

}  // namespace
}  // namespace qv
