#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QString>

namespace qv {

// A plain button of the mixer window: an optional symbol and a text side by side in one colour
// on a rounded fill, without system chrome. The toolbar's buttons, the power-mode badge, the
// strips' source, device and MUTE buttons are all drawn this way. Main thread.
class PillButton : public QAbstractButton {
    Q_OBJECT

  public:
    struct Style {
        QColor color;                   // symbol and text
        QColor fill = Qt::transparent;  // behind them
        QFont font;
        double iconPoints = 0;  // the symbol's size; the font's height when 0
        double paddingX = 8;
        double paddingY = 4;
        double radius = 6;
        double spacing = 4;  // between symbol and text
        // Fills the width it is given (symbol and text centred, the text elided to fit);
        // otherwise it keeps its natural width.
        bool stretches = false;
        // The symbol after the text (a menu's chevron) instead of before it.
        bool iconTrailing = false;
        // The symbol's size when it follows the text; iconPoints otherwise.
        double trailingIconPoints = 0;
    };

    PillButton(QString icon, QString text, Style style, QWidget* parent = nullptr);

    const Style& style() const { return style_; }
    void setStyle(const Style& style);
    const QString& iconName() const { return icon_; }
    void setIconName(const QString& icon);
    void setLabel(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    double iconSize() const;

    bool keyboardFocus_ = false;
    QString icon_;
    Style style_;
};

}  // namespace qv
