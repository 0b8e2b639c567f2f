#pragma once

#include <QWidget>

namespace qv {

// The fader's cap: 24 × 36 points with a soft shadow, drawn dimmed while its fader is
// disabled. The widget is a little larger than the cap so the shadow fits (kMargin around).
class FaderKnob : public QWidget {
    Q_OBJECT

  public:
    explicit FaderKnob(QWidget* parent = nullptr);

    static constexpr double kWidth = 24;
    static constexpr double kHeight = 36;
    static constexpr int kMargin = 4;

    // The cap's rectangle in the widget.
    static QRectF capRect() { return QRectF(kMargin, kMargin, kWidth, kHeight); }

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
};

}  // namespace qv
