#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include "Audio/MixerTypes.h"

namespace qv {

// The mixer window's fixed dark palette (opaque sRGB) and its fonts. Sizes are points: one
// point is one device-independent pixel.
struct Theme {
    static QColor background() { return QColor::fromRgbF(0.12f, 0.12f, 0.13f); }
    static QColor surface() { return QColor::fromRgbF(0.18f, 0.18f, 0.20f); }
    static QColor channelStrip() { return QColor::fromRgbF(0.15f, 0.15f, 0.17f); }
    static QColor textPrimary() { return QColor::fromRgbF(1.0f, 1.0f, 1.0f); }
    static QColor textSecondary() { return QColor::fromRgbF(0.7f, 0.7f, 0.7f); }
    static QColor textMuted() { return QColor::fromRgbF(0.5f, 0.5f, 0.5f); }
    static QColor cyan() { return QColor::fromRgbF(0.0f, 0.8f, 0.9f); }
    static QColor orange() { return QColor::fromRgbF(1.0f, 0.6f, 0.2f); }
    static QColor green() { return QColor::fromRgbF(0.2f, 0.9f, 0.3f); }
    static QColor yellow() { return QColor::fromRgbF(1.0f, 0.9f, 0.2f); }
    static QColor red() { return QColor::fromRgbF(1.0f, 0.3f, 0.3f); }
    static QColor faderTrack() { return QColor::fromRgbF(0.1f, 0.1f, 0.1f); }
    static QColor faderKnob() { return QColor::fromRgbF(0.3f, 0.3f, 0.35f); }
    static QColor knobBackground() { return QColor::fromRgbF(0.25f, 0.25f, 0.28f); }
    static QColor border() { return QColor::fromRgbF(0.3f, 0.3f, 0.3f); }
    static QColor bus1() { return QColor::fromRgbF(0.9f, 0.3f, 0.3f); }
    static QColor bus2() { return QColor::fromRgbF(0.3f, 0.7f, 0.9f); }
    static QColor bus3() { return QColor::fromRgbF(0.3f, 0.9f, 0.4f); }
    static QColor bus4() { return QColor::fromRgbF(0.9f, 0.7f, 0.2f); }
    // The system grey, for buses beyond the fourth.
    static QColor systemGrey() { return QColor::fromRgbF(0.557f, 0.557f, 0.576f); }

    // bus1 … bus4 for ids 1 … 4, the system grey for any other id.
    static QColor busColor(int busId);

    // A power mode's colour (always on orange, ECO green, ECO sleep cyan) and its symbol.
    static QColor powerModeColor(PowerMode mode);
    static QString powerModeSymbol(PowerMode mode);

    // `color` at `opacity` (0 … 1).
    static QColor withOpacity(QColor color, double opacity);

    enum class Weight { regular, medium, bold };
    // The system font at `points` (device-independent pixels); `mono` picks the monospaced one.
    static QFont font(double points, Weight weight = Weight::regular, bool mono = false);
};

}  // namespace qv
