/*
 * Draws and drives the equaliser layout selector: a compact button, a popup list of layouts and
 * one checkable row per layout. A click on the dropdown creates a fresh popover under it, with
 * focus on the selected row. A row's click, or Return, emits chosen. The dropdown handles it in
 * choose: it writes the bound layout, closes the popup and emits changed. A popup-flagged popover
 * deletes itself on close, and the dropdown's QPointer then reads null. Through a subscription
 * renewed for each binding, the dropdown renames and resizes itself whenever the bound layout
 * changes.
 */
#include "Views/EQTypeDropdown.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

#include "Views/Components/Painting.h"
#include "Views/Icon.h"
#include "Views/Theme.h"

namespace qv {
namespace {

QString typeText(EQType type) {
    return QString::fromStdString(eqTypeText(type));
}

QFont buttonFont() {
    return Theme::font(8, Theme::Weight::medium);
}
QFont rowFont() {
    return Theme::font(11);
}

// Side of the chevron icon, used both to size the button and to place the icon.
constexpr double kChevron = 6;

}  // namespace

EQTypeRow::EQTypeRow(EQType type, bool isSelected, QWidget* parent)
    : QAbstractButton(parent), type_(type) {
    setText(typeText(type));
    setCheckable(true);
    // The checked state marks the selected layout. nextCheckState is empty, so a click never
    // toggles it.
    setChecked(isSelected);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(text());
}

QSize EQTypeRow::sizeHint() const {
    const QFontMetricsF metrics(rowFont());
    // The width is fixed at the popover's width. The height is the row font's line height plus 8
    // above and 8 below, matching the inset used in paintEvent.
    return QSize(EQTypePopover::kWidth, static_cast<int>(std::ceil(metrics.height())) + 16);
}

void EQTypeRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    const bool selected = isSelected();
    if (selected) {
        p.fillRect(box, Theme::withOpacity(Theme::red(), 0.15));
    }
    // Painted over the selection tint, so a focused selected row shows both.
    if (hasFocus()) {
        p.fillRect(box, Theme::withOpacity(Theme::textPrimary(), 0.06));
    }
    p.setFont(rowFont());
    p.setPen(selected ? Theme::red() : Theme::textPrimary());
    // Inset 12 horizontally and 8 vertically. The checkmark is right-aligned in this inset and
    // vertically centred.
    const QRectF content = box.adjusted(12, 8, -12, -8);
    p.drawText(content, Qt::AlignLeft | Qt::AlignVCenter, text());
    if (selected) {
        const double side = 9;
        Icon("checkmark")
            .paint(p, QRectF(content.right() - side, content.center().y() - side / 2, side, side),
                   Theme::red());
    }
}

EQTypePopover::EQTypePopover(EQType selected, QWidget* anchor, QWidget* parent,
                             Qt::WindowFlags flags)
    : QWidget(parent, flags), anchor_(anchor) {
    // Only a top-level popup deletes itself on close. Embedded in another widget, it stays owned
    // by its parent.
    setAttribute(Qt::WA_DeleteOnClose, (flags & Qt::Popup) == Qt::Popup);
    setAccessibleName(QStringLiteral("EQ type"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);  // the dividers are painted in the gaps
    for (EQType type : kAllEQTypes) {
        auto* row = new EQTypeRow(type, type == selected, this);
        connect(row, &QAbstractButton::clicked, this, [this, type] { emit chosen(type); });
        column->addWidget(row);
        rows_.push_back(row);
    }
    // Fixed to the rows' total height plus the 1-pixel gaps, so the layout never stretches the
    // rows.
    setFixedSize(sizeHint());
}

QSize EQTypePopover::sizeHint() const {
    int height = 0;
    for (const EQTypeRow* row : rows_) {
        height += row->sizeHint().height();
    }
    // One pixel per gap between neighbouring rows; for example, three rows add 2.
    height += static_cast<int>(rows_.size()) - 1;
    return QSize(kWidth, height);
}

void EQTypePopover::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::channelStrip());
    // A divider after every row but the last.
    for (std::size_t i = 0; i + 1 < rows_.size(); ++i) {
        const QRect r = rows_[i]->geometry();
        // r.bottom() is the row's last pixel, so bottom()+1 is the 1-pixel spacing gap below it.
        p.fillRect(QRect(0, r.bottom() + 1, width(), 1), Theme::border());
    }
}

void EQTypePopover::mousePressEvent(QMouseEvent* event) {
    // A Qt popup receives presses anywhere on screen, so any press outside its rectangle closes
    // it.
    if (!rect().contains(event->position().toPoint())) {
        // A press on the button that opened the list only closes it.
        if (anchor_ &&
            anchor_->rect().contains(anchor_->mapFromGlobal(event->globalPosition().toPoint()))) {
            // Stops Qt replaying this press to the anchor. Otherwise the replay would click the
            // dropdown and reopen the list just after it closed.
            setAttribute(Qt::WA_NoMouseReplay);
        }
        close();
        return;
    }
    QWidget::mousePressEvent(event);
}

void EQTypePopover::keyPressEvent(QKeyEvent* event) {
    // index is −1 when no row has focus, and Down then goes to row 0. From row 0, Up gives
    // (0−1+count)%count, the last row: 2 with three rows.
    auto focused = std::find(rows_.begin(), rows_.end(), focusWidget());
    const int index = focused == rows_.end() ? -1 : static_cast<int>(focused - rows_.begin());
    const int count = static_cast<int>(rows_.size());
    switch (event->key()) {
        case Qt::Key_Escape:
            close();
            return;
        case Qt::Key_Down:
            rows_[static_cast<std::size_t>((index + 1) % count)]->setFocus(Qt::TabFocusReason);
            return;
        case Qt::Key_Up:
            rows_[static_cast<std::size_t>((index - 1 + count) % count)]->setFocus(
                Qt::BacktabFocusReason);
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Return with no focused row does nothing. click() emits the row's clicked signal and
            // so chosen.
            if (index >= 0) {
                rows_[static_cast<std::size_t>(index)]->click();
            }
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

void EQTypePopover::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Emitted on every hide, a close included, so the dropdown repaints once its list is gone.
    emit closed();
}

EQTypeDropdown::EQTypeDropdown(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Toggles the list: a click while it is open closes it.
    connect(this, &QAbstractButton::clicked, this, [this] { setPopoverShown(!showPopover()); });
    // Run for the default binding too, so the text and accessible name are set from construction
    // onward.
    subscribe();
}

void EQTypeDropdown::setBinding(Binding<EQType> selectedType) {
    selectedType_ = std::move(selectedType);
    // Reassigning subscription_ in subscribe() replaces the observer of the old binding with one
    // on the new binding.
    subscribe();
}

void EQTypeDropdown::subscribe() {
    // The callback handles later changes. The direct calls after it cover the value the binding
    // holds now.
    subscription_ = selectedType_.repaint(this, [this](const EQType&) {
        updateAccessibleName();
        updateGeometry();
    });
    updateAccessibleName();
    updateGeometry();
    update();
}

void EQTypeDropdown::updateAccessibleName() {
    // The button's text is the layout's name; paintEvent draws it and accessibility reads it.
    setText(typeText(selectedType()));
    setAccessibleName(QStringLiteral("EQ type, ") + text());
}

QSize EQTypeDropdown::sizeHint() const {
    const QFontMetricsF metrics(buttonFont());
    // The widest layout name, so that the button keeps its size when the layout changes.
    double textWidth = 0;
    for (EQType type : kAllEQTypes) {
        textWidth = std::max(textWidth, metrics.horizontalAdvance(typeText(type)));
    }
    // Padding 4, widest name, gap 2, chevron 6, padding 4. For example, a 40-wide name gives
    // ceil(56) = 56.
    const double width = 4 + textWidth + 2 + kChevron + 4;
    const double height = 2 + std::max(metrics.height(), kChevron) + 2;
    return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

void EQTypeDropdown::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    painting::fillRoundedRect(p, box, 3, Theme::surface());
    const QFontMetricsF metrics(buttonFont());
    const double textWidth = metrics.horizontalAdvance(text());
    const double contentWidth = textWidth + 2 + kChevron;
    // Text and chevron are centred as one block, so shorter names sit centred in a button sized
    // for the widest.
    const double left = (box.width() - contentWidth) / 2;
    p.setFont(buttonFont());
    p.setPen(Theme::red());
    // One pixel wider than the measured advance, so rounding cannot clip the last glyph.
    p.drawText(QRectF(left, 0, textWidth + 1, box.height()), Qt::AlignLeft | Qt::AlignVCenter,
               text());
    Icon("chevron.down")
        .paint(p, QRectF(left + textWidth + 2, box.center().y() - kChevron / 2, kChevron, kChevron),
               Theme::red());
    if (hasFocus()) {
        painting::drawFocusRing(p, box, 3);
    }
}

void EQTypeDropdown::setPopoverShown(bool shown) {
    // Returns early when already in the wanted state, so opening twice never stacks two popovers.
    if (shown == showPopover()) {
        return;
    }
    if (!shown) {
        popover_->close();
        return;
    }
    // A new popover on each opening, deleted on close, with its checkmark on the current layout.
    popover_ = new EQTypePopover(selectedType(), this, this);
    connect(popover_, &EQTypePopover::chosen, this, &EQTypeDropdown::choose);
    connect(popover_, &EQTypePopover::closed, this, [this] { update(); });
    // Placed in global coordinates 2 pixels below the button, because a popup is a top-level
    // window.
    popover_->move(mapToGlobal(QPoint(0, height() + 2)));
    popover_->show();
    const auto& rows = popover_->rows();
    // Focus starts on the selected row, so the arrow keys move from it and Return chooses it
    // again.
    for (EQTypeRow* row : rows) {
        if (row->isSelected()) {
            row->setFocus(Qt::PopupFocusReason);
        }
    }
}

void EQTypeDropdown::choose(EQType type) {
    // The layout is set before closing and before changed is emitted, so handlers of changed see
    // the new value. Choosing the current layout still emits.
    selectedType_.set(type);
    if (popover_) {
        popover_->close();
    }
    emit changed();
}

}  // namespace qv
