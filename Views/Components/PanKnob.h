#pragma once

#include "Views/Components/ValueControl.h"

namespace qv {

// The pan knob: −1 (left) … +1 (right). A horizontal drag of 50 points moves from the centre to
// a side (after 3 points of movement); a double-click or Home centres it. Main thread.
class PanKnob : public ValueControl {
    Q_OBJECT

  public:
    explicit PanKnob(QWidget* parent = nullptr);

    bool isDragging() const { return isDragging_; }
    float dragStartValue() const { return dragStartValue_; }

    float resetValue() const override { return 0.0f; }
    // "centre", "left", "right", or "40% left".
    QString accessibleValueText() const override;
    QAccessible::Role accessibleRole() const override { return QAccessible::Dial; }

    QPointF knobCentre() const;
    static constexpr double kKnobDiameter = 30;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    bool hits(QPointF position) const;

    bool isPressed_ = false;
    QPointF pressPosition_;
    bool isDragging_ = false;
    float dragStartValue_ = 0.0f;
};

}  // namespace qv
