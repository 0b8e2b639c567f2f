/*
 * Derives presentation values for the views: a colour and a symbol name for each power mode, a
 * colour for each bus number, a faded copy of a colour, and a pixel-sized system font at a chosen
 * weight. Each function stands alone, without shared state.
 */
#include "Views/Theme.h"

#include <QFontDatabase>

namespace qv {

QColor Theme::powerModeColor(PowerMode mode) {
    // Each enumerator returns inside the switch. The return after it covers a value outside the
    // enum.
    switch (mode) {
        case PowerMode::alwaysOn:
            return orange();
        case PowerMode::eco:
            return green();
        case PowerMode::ecoSleep:
            return cyan();
    }
    return green();
}

QString Theme::powerModeSymbol(PowerMode mode) {
    switch (mode) {
        case PowerMode::alwaysOn:
            return QStringLiteral("cup.and.saucer.fill");
        case PowerMode::eco:
            return QStringLiteral("leaf.fill");
        case PowerMode::ecoSleep:
            return QStringLiteral("moon.fill");
    }
    return QStringLiteral("leaf.fill");
}

QColor Theme::busColor(int busId) {
    // Only buses 1 to 4 have their own colour. Any other id, such as 0 or 5, is grey.
    switch (busId) {
        case 1:
            return bus1();
        case 2:
            return bus2();
        case 3:
            return bus3();
        case 4:
            return bus4();
        default:
            return systemGrey();
    }
}

QColor Theme::withOpacity(QColor color, double opacity) {
    // The opacity scales the existing alpha rather than replacing it. A colour at alpha 0.5 with
    // 0.10 ends at 0.05.
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

QFont Theme::font(double points, Weight weight, bool mono) {
    QFont font = mono ? QFontDatabase::systemFont(QFontDatabase::FixedFont)
                      : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // Sizes are device-independent pixels, so text keeps its size beside the drawn parts.
    font.setPixelSize(qMax(1, qRound(points)));
    switch (weight) {
        case Weight::regular:
            font.setWeight(QFont::Normal);
            break;
        case Weight::medium:
            font.setWeight(QFont::Medium);
            break;
        case Weight::bold:
            font.setWeight(QFont::Bold);
            break;
    }
    return font;
}

}  // namespace qv
