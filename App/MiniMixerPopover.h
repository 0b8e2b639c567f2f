#pragma once

#include <QRect>
#include <QSize>
#include <QWidget>

#include <functional>

namespace qv {

class MiniMixerView;
class MultiOutputEngine;

// Where a popover of `size` goes beside `anchor` (the tray icon, in screen coordinates) within
// `available` (the screen less its panels): centred under the anchor when it fits below it,
// else above it, and moved sideways and up or down as far as needed to stay on the screen.
QPoint popoverPosition(const QRect& anchor, const QSize& size, const QRect& available);

// The tray icon's popover: a frameless 300 × 340 popup holding a MiniMixerView (its content
// centred in it, taller only if the mixer needs more), placed beside the icon. Like any popup
// it closes on a click anywhere else and on Escape. A click on the tray icon itself closes it
// and goes no further, so that the same click does not open it again. Main thread.
class MiniMixerPopover : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 300;
    static constexpr int kHeight = 340;

    MiniMixerPopover(MultiOutputEngine& engine, std::function<void()> onShowMixer,
                     std::function<void()> onQuit, QWidget* parent = nullptr);
    ~MiniMixerPopover() override;

    MiniMixerView& view() const { return *view_; }
    // Shows the popover beside `anchor` (screen coordinates; the pointer's spot when the icon's
    // place is unknown) on the screen that holds it.
    void showNextTo(const QRect& anchor);
    const QRect& anchor() const { return anchor_; }

  signals:
    // The popover went away: closed by the program, by a click elsewhere or by Escape.
    void hidden();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    MiniMixerView* view_ = nullptr;
    QRect anchor_;
};

}  // namespace qv
