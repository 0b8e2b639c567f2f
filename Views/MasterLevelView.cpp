/*
 * Draws the mixer's master level as a rounded horizontal bar filled with a green-to-red gradient,
 * with the signed dB value right-aligned beside it. The widget subscribes to `masterLevel`,
 * repaints on each change and refreshes its accessible description to the same text.
 */
#include "Views/MasterLevelView.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "Audio/MixerState.h"
#include "Views/Theme.h"

namespace qv {
namespace {

constexpr double kGap = 6;

QFont valueFont() {
    return Theme::font(10, Theme::Weight::medium, true);
}

}  // namespace

MasterLevelView::MasterLevelView(MixerState& mixer, QWidget* parent)
    : QWidget(parent), mixer_(mixer) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Master level"));
    subscription_ = mixer_.masterLevel.observeDidSet([this](const float&) {
        update();
        setAccessibleDescription(valueText());
    });
}

float MasterLevelView::level() const {
    return mixer_.masterLevel.get();
}

double MasterLevelView::fillFraction() const {
    // Maps −60 dB to 0 and +6 dB to 1 linearly: −27 gives 0.5, and anything below −60 is held at
    // 0.
    return std::max(0.0, (static_cast<double>(level()) + 60.0) / 66.0);
}

QString MasterLevelView::valueText() const {
    // Rounded to whole decibels with an explicit sign: −12.4 gives "-12 dB".
    return QString::asprintf("%+.0f dB", static_cast<double>(level()));
}

QColor MasterLevelView::valueColor() const {
    // Orange strictly above −6 dB: −5 is orange, while exactly −6 stays the secondary colour.
    return level() > -6.0f ? Theme::orange() : Theme::textSecondary();
}

QRectF MasterLevelView::barRect() const {
    // The bar sits at the left edge, vertically centred in whatever height the widget gets.
    return QRectF(0, (height() - kBarHeight) / 2, kBarWidth, kBarHeight);
}

QSize MasterLevelView::sizeHint() const {
    const double text = QFontMetricsF(valueFont()).height();
    // The width is the bar, the gap and the text column; the height is the taller of the bar and
    // one text line, rounded up.
    return QSize(static_cast<int>(kBarWidth + kGap + kTextWidth),
                 static_cast<int>(std::ceil(std::max(kBarHeight, text))));
}

void MasterLevelView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bar = barRect();
    QPainterPath outline;
    outline.addRoundedRect(bar, 2, 2);
    p.fillPath(outline, Theme::surface());
    const double fill = bar.width() * fillFraction();
    if (fill > 0) {
        // The gradient spans the fill itself, green at its left end and red at its right.
        QLinearGradient gradient(bar.topLeft(), bar.topLeft() + QPointF(fill, 0));
        gradient.setColorAt(0.0, Theme::green());
        gradient.setColorAt(1.0 / 3, Theme::yellow());
        gradient.setColorAt(2.0 / 3, Theme::orange());
        gradient.setColorAt(1.0, Theme::red());
        p.save();
        // Clipping to the outline rounds the fill's corners to match the bar's background.
        p.setClipPath(outline);
        p.fillRect(QRectF(bar.left(), bar.top(), fill, bar.height()), gradient);
        p.restore();
    }
    p.setFont(valueFont());
    p.setPen(valueColor());
    // The text column starts after the bar and the gap and is right-aligned, so values of
    // different widths end at the same edge.
    p.drawText(QRectF(kBarWidth + kGap, 0, kTextWidth, height()), Qt::AlignRight | Qt::AlignVCenter,
               valueText());
}

}  // namespace qv
