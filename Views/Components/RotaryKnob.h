#pragma once

#include <QColor>
#include <QString>

#include "Views/Components/ValueControl.h"

namespace qv {

// A gain-style knob: the knob (size points across, in a square of size + 20 that takes
// pointer presses on its inscribed circle), its label and the value as "%+.0f". Dragging up by
// 100 points sweeps the whole range (after 3 points of movement); a double-click or Home sets
// 0 when the range holds it, else its middle. Main thread.
class RotaryKnob : public ValueControl {
    Q_OBJECT

  public:
    explicit RotaryKnob(QString label = {}, QColor color = QColor(), float minValue = -12.0f,
                        float maxValue = 12.0f, double size = 36.0, QWidget* parent = nullptr);

    QString label() const { return label_; }
    void setLabel(const QString& label);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    double knobSize() const { return size_; }
    void setKnobSize(double size);
    // The unit a screen reader says after the value (default "dB").
    void setUnit(const QString& unit) { unit_ = unit; }

    bool isDragging() const { return isDragging_; }
    float dragStartValue() const { return dragStartValue_; }

    float resetValue() const override;
    QString accessibleValueText() const override;
    QAccessible::Role accessibleRole() const override { return QAccessible::Dial; }

    // The value text under the label: "%+.0f".
    QString valueText() const;
    // The knob's centre and the radius that takes presses, in widget coordinates.
    QPointF knobCentre() const;
    double hitRadius() const { return (size_ + 20) / 2; }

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
    double labelHeight() const;
    double valueHeight() const;

    QString label_;
    QColor color_;
    double size_;
    QString unit_ = QStringLiteral("dB");
    bool isPressed_ = false;
    QPointF pressPosition_;
    bool isDragging_ = false;
    float dragStartValue_ = 0.0f;
};

}  // namespace qv
