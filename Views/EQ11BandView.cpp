/*
 * An editor with kBands bars, shared by the channel and bus views, which differ only in the
 * EQTarget they pass. Mouse, keyboard and accessibility edits all go through editBand. It clamps
 * the gain, writes the whole band list back into the target's observable settings, asks the target
 * to refresh and emits bandEdited. The observer set up in the constructor repaints and announces
 * the gain on every change to the list, including changes made elsewhere. currentBand_ is the bar
 * that keys and accessibility act on; dragBand_ holds the pressed bar during a drag and is −1
 * otherwise.
 */
#include "Views/EQ11BandView.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "Views/Components/Painting.h"
#include "Views/Theme.h"

namespace qv {

EQBandsEditor::EQBandsEditor(EQTarget target, QWidget* parent)
    : QWidget(parent), target_(std::move(target)) {
    installAccessibleValueFactory();
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // This fires for the editor's own edits too, so every edit repaints and announces the current
    // band's gain.
    subscription_ = target_.settings->eqBands.observeDidSet([this](const std::vector<float>&) {
        update();
        announceValueChange(this, gain(currentBand_));
    });
    updateAccessibleName();
}

EQ11BandView::EQ11BandView(const std::shared_ptr<InputChannel>& channel, MultiOutputEngine& engine,
                           QWidget* parent)
    : EQBandsEditor(EQTarget::channel(engine, channel), parent) {}

BusEQ11BandView::BusEQ11BandView(const std::shared_ptr<OutputBus>& bus, MultiOutputEngine& engine,
                                 QWidget* parent)
    : EQBandsEditor(EQTarget::bus(engine, bus), parent) {}

// A band outside the stored list, or past its end when the list is short, reads as 0 dB (flat).
float EQBandsEditor::gain(int band) const {
    const auto& bands = target_.settings->eqBands.get();
    if (band < 0 || band >= static_cast<int>(bands.size())) {
        return 0.0f;
    }
    return bands[static_cast<std::size_t>(band)];
}

// Bands outside 0 … kBands−1 are ignored. A NaN gain becomes 0 before clamping. The list is
// copied, changed and assigned back whole, so observers fire once, and refresh() runs only after
// the model holds the new value.
void EQBandsEditor::editBand(int band, float gain) {
    if (band < 0 || band >= kBands) {
        return;
    }
    if (std::isnan(gain)) {
        gain = 0.0f;
    }
    gain = std::clamp(gain, -kRange, kRange);
    auto bands = target_.settings->eqBands.get();
    // The model always holds eleven gains; a shorter list is filled with flat bands.
    if (bands.size() < static_cast<std::size_t>(kBands)) {
        bands.resize(kBands, 0.0f);
    }
    bands[static_cast<std::size_t>(band)] = gain;
    target_.settings->eqBands = std::move(bands);
    target_.refresh();
    emit bandEdited(band, gain);
}

void EQBandsEditor::setCurrentBand(int band) {
    // Clamping makes the arrow keys stop at the first and last bar instead of wrapping.
    currentBand_ = std::clamp(band, 0, kBands - 1);
    updateAccessibleName();
    update();
}

void EQBandsEditor::updateAccessibleName() {
    setAccessibleName(QStringLiteral("EQ band %1 of %2").arg(currentBand_ + 1).arg(kBands));
}

QRectF EQBandsEditor::barRect(int band) const {
    // The kBands−1 gaps are taken from the width and the rest is split evenly. Bar i starts at i ×
    // (barWidth + kSpacing).
    const double barWidth = (width() - kSpacing * (kBands - 1)) / kBands;
    return QRectF(band * (barWidth + kSpacing), 0, barWidth, kHeight);
}

int EQBandsEditor::bandAt(QPointF position) const {
    if (position.x() < 0 || position.x() > width()) {
        return -1;
    }
    // Each bar also takes the half gaps beside it.
    const double pitch = (width() + kSpacing) / kBands;
    return std::clamp(static_cast<int>((position.x() + kSpacing / 2) / pitch), 0, kBands - 1);
}

// The top of the bar (y = 0) gives +kRange, the middle 0, the bottom −kRange. A quarter of the way
// down gives (0.75 × 2 − 1) × kRange, which is +6 for a range of 12.
float EQBandsEditor::gainAt(double y, double barHeight) {
    const double g = (1 - y / barHeight) * (2 * kRange) - kRange;
    return static_cast<float>(
        std::clamp(g, -static_cast<double>(kRange), static_cast<double>(kRange)));
}

// Accessibility sets the current band through editBand, so the same clamping and refresh apply.
void EQBandsEditor::setAccessibleValue(double value) {
    editBand(currentBand_, static_cast<float>(value));
}

QString EQBandsEditor::accessibleValueText() const {
    return decibelText(gain(currentBand_));
}

QSize EQBandsEditor::sizeHint() const {
    return QSize(84, static_cast<int>(kHeight));
}

QSize EQBandsEditor::minimumSizeHint() const {
    // The minimum is one pixel per bar plus every gap, rounded up.
    return QSize(static_cast<int>(std::ceil(kBands + kSpacing * (kBands - 1))),
                 static_cast<int>(kHeight));
}

void EQBandsEditor::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal dpr = painting::devicePixelRatio(p);
    for (int i = 0; i < kBands; ++i) {
        const QRectF bar = barRect(i);
        const double h = bar.height();
        painting::fillRoundedRect(p, bar, 1.5, Theme::surface());
        const double centre = bar.top() + h / 2;
        p.fillRect(painting::snapped(QRectF(bar.left(), centre - 0.5, bar.width(), 1), dpr),
                   Theme::withOpacity(Theme::textMuted(), 0.5));
        const float g = gain(i);
        if (g != 0.0f && !std::isnan(g)) {
            // ±12 dB fills the half bar; anything beyond stays inside it.
            const double length = std::min(std::abs(h * 0.5 * g / kRange), h / 2);
            const QRectF level(bar.left(), g > 0 ? centre - length : centre, bar.width(), length);
            // Bands 0–2 are drawn green, 3–6 orange and the rest cyan. Cuts use the same colour at
            // 70% opacity.
            QColor colour = i <= 2 ? Theme::green() : (i <= 6 ? Theme::orange() : Theme::cyan());
            if (g < 0) {
                colour = Theme::withOpacity(colour, 0.7);
            }
            painting::fillRoundedRect(p, level, 1, colour);
        }
    }
    // The ring shows only when focus came by Tab or Backtab, so clicking a bar does not draw it.
    if (hasFocus() && keyboardFocus_) {
        painting::drawFocusRing(p, barRect(currentBand_).adjusted(-1, -1, 1, 1), 2);
    }
}

void EQBandsEditor::mousePressEvent(QMouseEvent* event) {
    // Only a left press on a bar starts a drag. Other presses are ignored so the parent can handle
    // them.
    const int band = event->button() == Qt::LeftButton ? bandAt(event->position()) : -1;
    if (band < 0) {
        event->ignore();
        return;
    }
    dragBand_ = band;
    setCurrentBand(band);
    // The gain comes from the pointer's height within the pressed bar, and the press alone sets
    // it, without any movement.
    editBand(band, gainAt(event->position().y() - barRect(band).top(), kHeight));
}

void EQBandsEditor::mouseMoveEvent(QMouseEvent* event) {
    if (dragBand_ < 0) {
        event->ignore();
        return;
    }
    // The pressed bar keeps the drag, wherever the pointer goes sideways.
    editBand(dragBand_, gainAt(event->position().y() - barRect(dragBand_).top(), kHeight));
}

void EQBandsEditor::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        dragBand_ = -1;
    }
}

// A double-click resets the bar to flat and ends any drag, so a following move changes nothing.
void EQBandsEditor::mouseDoubleClickEvent(QMouseEvent* event) {
    const int band = event->button() == Qt::LeftButton ? bandAt(event->position()) : -1;
    if (band < 0) {
        event->ignore();
        return;
    }
    dragBand_ = -1;
    editBand(band, 0.0f);
}

void EQBandsEditor::keyPressEvent(QKeyEvent* event) {
    // Arrow Up/Down step 1 dB, Page Up/Down 6 dB, and Home sets flat, all starting from the gain
    // read here. Other keys go to QWidget unaccepted.
    const float g = gain(currentBand_);
    switch (event->key()) {
        case Qt::Key_Left:
            setCurrentBand(currentBand_ - 1);
            break;
        case Qt::Key_Right:
            setCurrentBand(currentBand_ + 1);
            break;
        case Qt::Key_Up:
            editBand(currentBand_, g + 1.0f);
            break;
        case Qt::Key_Down:
            editBand(currentBand_, g - 1.0f);
            break;
        case Qt::Key_PageUp:
            editBand(currentBand_, g + 6.0f);
            break;
        case Qt::Key_PageDown:
            editBand(currentBand_, g - 6.0f);
            break;
        case Qt::Key_Home:
            editBand(currentBand_, 0.0f);
            break;
        default:
            QWidget::keyPressEvent(event);
            return;
    }
    event->accept();
}

void EQBandsEditor::focusInEvent(QFocusEvent* event) {
    // Focus from a click or from code leaves keyboardFocus_ false.
    keyboardFocus_ =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    update();
    QWidget::focusInEvent(event);
}

void EQBandsEditor::focusOutEvent(QFocusEvent* event) {
    keyboardFocus_ = false;
    update();
    QWidget::focusOutEvent(event);
}

}  // namespace qv
