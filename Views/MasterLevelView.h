#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include "Foundation/Observable.h"

namespace qv {

class MixerState;

// The toolbar's master level: a 100 × 10 bar filled from the left with the green-to-red level
// gradient over (level + 60) / 66 of its width (the part beyond the bar is clipped), and the
// level as "%+.0f dB" in a 50-wide box, orange above −6 dB. Repaints only itself when the
// engine's master level changes. Main thread; `mixer` outlives it.
class MasterLevelView : public QWidget {
    Q_OBJECT

  public:
    explicit MasterLevelView(MixerState& mixer, QWidget* parent = nullptr);

    float level() const;
    // The bar's filled share: max(0, (level + 60) / 66), not capped at 1.
    double fillFraction() const;
    QString valueText() const;
    QColor valueColor() const;
    // The bar's rectangle in the widget.
    QRectF barRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr double kBarWidth = 100;
    static constexpr double kBarHeight = 10;
    static constexpr double kTextWidth = 50;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    MixerState& mixer_;
    Subscription subscription_;
};

}  // namespace qv
