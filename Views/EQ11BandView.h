#pragma once

#include <QWidget>

#include <memory>

#include "Foundation/Observable.h"
#include "Views/Components/AccessibleValue.h"
#include "Views/EQTarget.h"

namespace qv {

class MultiOutputEngine;

// The 11-band editor: eleven bars 1.5 apart, 64 high, sharing the width. Bar i shows and edits
// band i of `eqBands` (±12 dB, lowest band first). Pressing on a bar sets its gain from the
// pointer's height (top +12 dB, middle 0, bottom −12 dB) and dragging follows; a double-click
// sets 0. Keys: Left/Right pick a band, Up/Down change it by 1 dB, Page Up/Down by 6 dB, Home
// sets 0. Every change refreshes the owner's equaliser. Main thread.
class EQBandsEditor : public QWidget, public AccessibleValue {
    Q_OBJECT

  public:
    static constexpr int kBands = 11;
    static constexpr double kHeight = 64;
    static constexpr double kSpacing = 1.5;
    static constexpr float kRange = 12.0f;

    EQBandsEditor(EQTarget target, QWidget* parent = nullptr);

    float gain(int band) const;
    // Sets band `band` as a gesture does: clamped to ±12 dB, then the owner is refreshed.
    void editBand(int band, float gain);
    int currentBand() const { return currentBand_; }
    void setCurrentBand(int band);

    // Bar i's rectangle, and the bar under a point (−1 for none).
    QRectF barRect(int band) const;
    int bandAt(QPointF position) const;
    // The gain a pointer at `y` (from the bar's top) sets.
    static float gainAt(double y, double barHeight);

    double accessibleValue() const override { return gain(currentBand_); }
    double accessibleMinimum() const override { return -kRange; }
    double accessibleMaximum() const override { return kRange; }
    double accessibleStep() const override { return 1.0; }
    void setAccessibleValue(double value) override;
    QString accessibleValueText() const override;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  signals:
    // A gesture set band `band` to `gain` (the owner has been refreshed).
    void bandEdited(int band, float gain);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void updateAccessibleName();

    EQTarget target_;
    Subscription subscription_;
    int dragBand_ = -1;
    int currentBand_ = 0;
    bool keyboardFocus_ = false;
};

// A channel's 11-band editor: refreshes with the engine's channel EQ update.
class EQ11BandView : public EQBandsEditor {
    Q_OBJECT

  public:
    EQ11BandView(const std::shared_ptr<InputChannel>& channel, MultiOutputEngine& engine,
                 QWidget* parent = nullptr);
};

// A bus's 11-band editor: refreshes with the engine's bus EQ update.
class BusEQ11BandView : public EQBandsEditor {
    Q_OBJECT

  public:
    BusEQ11BandView(const std::shared_ptr<OutputBus>& bus, MultiOutputEngine& engine,
                    QWidget* parent = nullptr);
};

}  // namespace qv
