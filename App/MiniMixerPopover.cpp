#include "App/MiniMixerPopover.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "Views/MiniMixerView.h"
#include "Views/Theme.h"

namespace qv {

QPoint popoverPosition(const QRect& anchor, const QSize& size, const QRect& available) {
    constexpr int kGap = 4;
    int x = anchor.center().x() - size.width() / 2;
    int y = anchor.bottom() + 1 + kGap;
    if (y + size.height() > available.bottom() + 1) {
        // No room below the icon (a panel at the bottom of the screen): above it.
        y = anchor.top() - kGap - size.height();
    }
    x = std::clamp(x, available.left(),
                   std::max(available.left(), available.right() + 1 - size.width()));
    y = std::clamp(y, available.top(),
                   std::max(available.top(), available.bottom() + 1 - size.height()));
    return QPoint(x, y);
}

MiniMixerPopover::MiniMixerPopover(MultiOutputEngine& engine, std::function<void()> onShowMixer,
                                   std::function<void()> onQuit, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("miniMixerPopover"));
    setWindowTitle(QStringLiteral("Quorvanta"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::background());
    setPalette(palette);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    view_ = new MiniMixerView(engine, std::move(onShowMixer), std::move(onQuit));
    // The popover draws the background and its edge.
    view_->setAutoFillBackground(false);
    column->addWidget(view_, 0, Qt::AlignTop | Qt::AlignHCenter);
    column->addStretch(1);
    setFixedWidth(kWidth);
    resize(kWidth, std::max(kHeight, view_->sizeHint().height()));
}

MiniMixerPopover::~MiniMixerPopover() = default;

void MiniMixerPopover::showNextTo(const QRect& anchor) {
    anchor_ = anchor;
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    const QSize size(kWidth, std::max(kHeight, view_->sizeHint().height()));
    resize(size);
    if (screen) {
        move(popoverPosition(anchor, size, screen->availableGeometry()));
    }
    show();
    raise();
    activateWindow();
}

void MiniMixerPopover::paintEvent(QPaintEvent*) {
    // A hairline edge sets the popover off from the window under it.
    QPainter p(this);
    p.setPen(Theme::border());
    p.drawRect(QRectF(0.5, 0.5, width() - 1, height() - 1));
}

void MiniMixerPopover::mousePressEvent(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    if (event->button() == Qt::LeftButton && !rect().contains(event->position().toPoint()) &&
        anchor_.contains(global)) {
        // The press on the tray icon closes the popover and ends there; handed on to the
        // icon it would open the popover again at once.
        setAttribute(Qt::WA_NoMouseReplay);
    }
    QWidget::mousePressEvent(event);
}

void MiniMixerPopover::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MiniMixerPopover::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit hidden();
}

}  // namespace qv
