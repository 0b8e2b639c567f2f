/*
 * Keeps a row of BusButtons in step with both the mixer's bus list and a bound set of assignments.
 * A subscription to outputBusses rebuilds every button when the list changes. A second
 * subscription, to the bound set, refreshes which buttons are checked. A button click reaches
 * toggle, which writes the flipped set through the binding and then emits assignmentsEdited. The
 * layout centres the row under the caption and narrows the gaps when the widget is too narrow for
 * them.
 */
#include "Views/Components/BusButtons.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "Views/Components/Painting.h"
#include "Views/Theme.h"

namespace qv {
namespace {

constexpr int kButtonSize = 20;
constexpr int kButtonSpacing = 3;
constexpr int kCaptionSpacing = 4;

QFont captionFont() {
    return Theme::font(8, Theme::Weight::bold);
}

}  // namespace

BusButtons::BusButtons(MixerState& mixer, QWidget* parent)
    : QWidget(parent), mixer_(mixer), assignments_(std::set<int>{}) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Each later change of the bus list rebuilds all the buttons; the current list is built
    // explicitly at the end of the constructor.
    bussesSubscription_ = mixer_.outputBusses.observeDidSet(
        [this](const std::vector<std::shared_ptr<OutputBus>>& busses) { rebuild(busses); });
    setBinding(Binding<std::set<int>>(std::set<int>{}));
    rebuild(mixer_.outputBusses.get());
}

void BusButtons::setBinding(Binding<std::set<int>> assignments) {
    // The stored subscription is replaced, and the states are refreshed at once so that the
    // buttons match the new set without waiting for a change.
    assignments_ = std::move(assignments);
    assignmentsSubscription_ =
        assignments_.observe([this](const std::set<int>&) { refreshStates(); });
    refreshStates();
}

double BusButtons::captionHeight() const {
    return std::ceil(QFontMetricsF(captionFont()).height());
}

QSize BusButtons::sizeHint() const {
    const int n = static_cast<int>(buttons_.size());
    const double caption = QFontMetricsF(captionFont()).horizontalAdvance(QStringLiteral("BUS"));
    // With four buttons the row is 4 × 20 + 3 × 3 = 89 wide. With no busses only the caption
    // remains, as tall as its font and as wide as the text "BUS".
    const int row = n * kButtonSize + std::max(n - 1, 0) * kButtonSpacing;
    const int height =
        static_cast<int>(captionHeight()) + (n > 0 ? kCaptionSpacing + kButtonSize : 0);
    return QSize(std::max(row, static_cast<int>(std::ceil(caption))), height);
}

void BusButtons::rebuild(const std::vector<std::shared_ptr<OutputBus>>& busses) {
    // Old buttons are hidden at once and deleted later from the event loop; removing them from
    // buttons_ stops them from taking part in layout and state updates.
    for (BusButton* button : buttons_) {
        button->deleteLater();
        button->hide();
    }
    buttons_.clear();
    for (const auto& bus : busses) {
        auto* button = new BusButton(bus->id, this);
        connect(button, &BusButton::onToggle, this, &BusButtons::toggle);
        buttons_.push_back(button);
    }
    // The new buttons are positioned before they are shown, so they never appear at the origin
    // first.
    layoutButtons();
    for (BusButton* button : buttons_) {
        button->show();
    }
    refreshStates();
    updateGeometry();
    update();
}

QSize BusButtons::minimumSizeHint() const {
    const int n = static_cast<int>(buttons_.size());
    const double caption = QFontMetricsF(captionFont()).horizontalAdvance(QStringLiteral("BUS"));
    // The minimum width drops the gaps: four buttons need 80 rather than 89, or the caption's
    // width if that is wider.
    return QSize(std::max(n * kButtonSize, static_cast<int>(std::ceil(caption))),
                 sizeHint().height());
}

void BusButtons::layoutButtons() {
    const int n = static_cast<int>(buttons_.size());
    // Four buttons and their gaps are a little wider than a strip's content: the gaps narrow
    // so that every button stays whole.
    int spacing = kButtonSpacing;
    // Four buttons in an 86-wide widget: 80 + 9 > 86, so the spacing becomes (86 − 80) / 3 = 2. At
    // 82 wide it becomes 0 through integer division. Below 80 the spacing is 0, the row overflows
    // and x is clamped to 0.
    if (n > 1 && n * kButtonSize + (n - 1) * spacing > width()) {
        spacing = std::max(0, (width() - n * kButtonSize) / (n - 1));
    }
    const int rowWidth = n * kButtonSize + std::max(n - 1, 0) * spacing;
    // Centres the row; when the leftover width is odd, integer division puts the extra pixel on
    // the right.
    int x = std::max(0, (width() - rowWidth) / 2);
    const int y = static_cast<int>(captionHeight()) + kCaptionSpacing;
    for (BusButton* button : buttons_) {
        button->setGeometry(x, y, kButtonSize, kButtonSize);
        x += kButtonSize + spacing;
    }
}

void BusButtons::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The button positions depend on the width, so they are recomputed on every resize.
    layoutButtons();
}

void BusButtons::refreshStates() {
    const std::set<int> active = assignments_.get();
    for (BusButton* button : buttons_) {
        button->setActive(active.contains(button->busId()));
    }
}

void BusButtons::toggle(int busId) {
    std::set<int> next = assignments_.get();
    // erase returns the number removed, so a bus not yet in the set is inserted instead. With {1,
    // 3}, toggling 2 gives {1, 2, 3} and toggling 3 gives {1}.
    if (!next.erase(busId)) {
        next.insert(busId);
    }
    // The write goes through the binding before the signal, so listeners of assignmentsEdited read
    // the new set.
    assignments_.set(next);
    emit assignmentsEdited(next);
}

void BusButtons::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Only the caption is painted here; each button paints itself.
    painting::drawCentredText(p, QRectF(0, 0, width(), captionHeight()), QStringLiteral("BUS"),
                              captionFont(), Theme::textMuted());
}

}  // namespace qv
