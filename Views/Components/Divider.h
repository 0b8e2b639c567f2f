#pragma once

#include <QColor>
#include <QWidget>

class QLabel;

namespace qv {

// A line one point thick in the border colour: across its width (horizontal) or along its
// height (vertical, `length` points long). Main thread.
class Divider : public QWidget {
    Q_OBJECT

  public:
    explicit Divider(Qt::Orientation orientation, double length = 0, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Qt::Orientation orientation_;
    double length_;
};

// A label in one of the window's fonts and colours.
QLabel* themedLabel(const QString& text, const QFont& font, const QColor& color,
                    QWidget* parent = nullptr);
void setLabelColor(QLabel* label, const QColor& color);

}  // namespace qv
