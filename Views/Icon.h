#pragma once

#include <QColor>
#include <QPixmap>
#include <QRectF>
#include <QString>

#include <string_view>
#include <vector>

class QPainter;

namespace qv {

// A symbol of the mixer window by its name ("mic.fill", "chevron.down"), drawn from the
// program's own SVG files and tinted in the caller's colour. Every name the window uses has a
// drawing in one table; asking for any other name logs "⚠️ No icon named …" once and draws an
// empty box in its place. Main thread.
class Icon {
  public:
    explicit Icon(std::string_view name);

    const QString& name() const { return name_; }
    // Whether the table has a drawing for the name.
    bool isKnown() const;

    // Draws the symbol fitted into `rect` (sizes in points), in `color`, at the painter's
    // device pixel ratio.
    void paint(QPainter& painter, const QRectF& rect, const QColor& color) const;
    // The symbol `points` across in `color`, for a device pixel ratio of `dpr`.
    QPixmap pixmap(double points, const QColor& color, double dpr = 1.0) const;

    // Every name in the table, sorted.
    static std::vector<QString> knownNames();
    static bool isKnown(std::string_view name);

  private:
    QString name_;
};

}  // namespace qv
