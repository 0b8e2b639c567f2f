/*
 * Shows the licence agreement window and records in the settings store which version was accepted.
 * The constructor builds a header, a fixed-height scroll area and a footer. The scroll area holds
 * the text followed by a 1-pixel marker widget; the footer holds a hint and the two buttons. "I
 * Agree" starts disabled. Scroll-bar value and range changes, the first show and showCentred all
 * call checkScrolledToBottom. It enables the button, once only, when the marker enters the
 * viewport. Accepting writes kCurrentVersion under kAcceptedVersionKey and calls onAccept.
 * isAccepted compares the stored string with that version, so a changed version is no longer
 * accepted.
 */
#include "Views/EulaView.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace qv {
namespace {

// The window's palette. These are the mixer theme's colours; they move to the shared theme
// once the window's views are in.
const QColor kBackground = QColor::fromRgbF(0.12f, 0.12f, 0.13f);
const QColor kSurface = QColor::fromRgbF(0.18f, 0.18f, 0.20f);
const QColor kTextPrimary = Qt::white;
const QColor kTextSecondary = QColor::fromRgbF(0.7f, 0.7f, 0.7f);
const QColor kTextMuted = QColor::fromRgbF(0.5f, 0.5f, 0.5f);
const QColor kGreen = QColor::fromRgbF(0.2f, 0.9f, 0.3f);
const QColor kBorder = QColor::fromRgbF(0.3f, 0.3f, 0.3f);

// Fixed window width. The text area's fixed height sets how much text needs scrolling.
constexpr int kWidth = 540;
constexpr int kTextAreaHeight = 350;

QString rgba(const QColor& colour, double opacity = 1.0) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(opacity);
}

// A 1-pixel line drawn by its style-sheet background in the border colour.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(rgba(kBorder)));
    return line;
}

// Sizes are in device-independent pixels, like every other length of the window.
QFont pointFont(int size, QFont::Weight weight = QFont::Normal) {
    // Starts from the application font, so only size and weight differ from the platform default.
    QFont f = QApplication::font();
    f.setPixelSize(size);
    f.setWeight(weight);
    return f;
}

}  // namespace

// Built on the first call and kept for the program's life, so the returned reference stays valid.
const std::string& EulaView::agreementText() {
    static const std::string text =
        "Quorvanta End User License Agreement\n"
        "Effective: 28 March 2026 · Version: 2026-03-28\n"
        "\n"
        "1. Scope. This agreement is between you and the makers of Quorvanta and covers the "
        "Quorvanta audio mixer, its virtual devices, presets, documentation and updates (the "
        "\"Software\"). By selecting \"I Agree\" you accept it. If you do not accept it, select "
        "\"Decline\" and do not use the Software.\n"
        "\n"
        "2. License. You may install and use the Software on any number of computers that you "
        "own or control, for personal and commercial work, including live streams, recordings "
        "and broadcasts. Audio you route, mix or record with the Software belongs to you or to "
        "its rights holders; this agreement claims nothing in it.\n"
        "\n"
        "3. Restrictions. You may not sell, rent or sublicense the Software itself, remove its "
        "notices, or present a modified copy as the original. Parts of the Software that are "
        "published under an open-source license are governed by that license where it grants "
        "you more rights than this agreement.\n"
        "\n"
        "4. Your audio and privacy. The Software processes audio only on your computer. It does "
        "not record, upload or analyse what you hear or say. Captured application audio stays "
        "in memory while it is mixed and is written to disk only where you ask for it. Presets "
        "and settings are stored in your user folders.\n"
        "\n"
        "5. Network access. Once a day the Software asks our update feed whether a newer "
        "release exists. The request carries no personal data beyond what any web request "
        "reveals, such as your network address. Opening a download page is always your choice; "
        "the Software never downloads or installs anything by itself.\n"
        "\n"
        "6. Devices and hearing. The Software can drive several output devices at high levels. "
        "Check your levels before you put on headphones, keep monitors at a safe volume, and do "
        "not rely on the Software for emergency, safety or medical signalling.\n"
        "\n"
        "7. No warranty. The Software is provided \"as is\", without warranty of any kind, "
        "express or implied, including fitness for a particular purpose and freedom from "
        "interruptions or errors. Audio drivers and sound servers of your system are outside "
        "our control.\n"
        "\n"
        "8. Limitation of liability. To the extent the law allows, the makers are not liable "
        "for lost data, lost recordings, missed broadcasts or any indirect or consequential "
        "damage arising from the use of the Software. Nothing here limits liability that "
        "cannot be limited by law.\n"
        "\n"
        "9. Changes. We may publish a new version of this agreement with a later release. The "
        "Software then shows it again, and the new version applies once you accept it.\n"
        "\n"
        "10. Termination. This agreement ends if you break it; you then stop using the "
        "Software and delete your copies. Sections 7 and 8 survive termination.\n"
        "\n"
        "11. Contact. Questions about this agreement: legal@quorvanta.org.\n";
    return text;
}

bool EulaView::isAccepted(const SettingsStore& settings) {
    // Only an exact match with kCurrentVersion counts as accepted; any other stored string does
    // not.
    return settings.stringValue(kAcceptedVersionKey) == std::string(kCurrentVersion);
}

EulaView::EulaView(SettingsStore& settings, std::function<void()> onAccept,
                   std::function<void()> onDecline, QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      onAccept_(std::move(onAccept)),
      onDecline_(std::move(onDecline)) {
    setWindowTitle(QStringLiteral("Quorvanta — License Agreement"));
    // Titled and closable; neither resized nor minimised.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    // WA_StyledBackground lets the #eulaView rule paint the background, and the palette below sets
    // the same colour where style sheets do not apply.
    setAttribute(Qt::WA_StyledBackground, true);
    setObjectName(QStringLiteral("eulaView"));
    setStyleSheet(QStringLiteral("#eulaView { background: %1; }").arg(rgba(kBackground)));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kBackground);
    palette.setColor(QPalette::WindowText, kTextPrimary);
    setPalette(palette);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    // Header.
    auto* header = new QVBoxLayout;
    header->setContentsMargins(16, 16, 16, 16);
    header->setSpacing(4);
    auto* title = new QLabel(QStringLiteral("License Agreement"), this);
    title->setFont(pointFont(18, QFont::Bold));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(kTextPrimary)));
    auto* subtitle = new QLabel(
        QStringLiteral("Please read and accept the End User License Agreement to continue."), this);
    subtitle->setFont(pointFont(12));
    subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(kTextSecondary)));
    header->addWidget(title);
    header->addWidget(subtitle);
    stack->addLayout(header);
    stack->addWidget(divider(this));

    // The text, and right after it the marker whose coming into view enables "I Agree".
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("eulaContent"));
    // Scoped by object name, so the rule does not cascade into the label.
    content->setStyleSheet(
        QStringLiteral("#eulaContent { background: %1; }").arg(rgba(kBackground)));
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);
    // Word-wrapped in a width-following scroll area, so the label's height, and with it the scroll
    // range, depends on the width.
    auto* text = new QLabel(QString::fromStdString(agreementText()), content);
    text->setObjectName(QStringLiteral("agreementText"));
    text->setFont(pointFont(11));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setStyleSheet(QStringLiteral("color: %1; padding: 20px;").arg(rgba(kTextPrimary, 0.85)));
    // Placed after the text in the layout, so its top marks where the text ends.
    endMarker_ = new QWidget(content);
    endMarker_->setObjectName(QStringLiteral("endMarker"));
    endMarker_->setFixedHeight(1);
    contentLayout->addWidget(text);
    contentLayout->addWidget(endMarker_);

    scrollArea_ = new QScrollArea(this);
    scrollArea_->setObjectName(QStringLiteral("agreementScroll"));
    scrollArea_->setWidget(content);
    // widgetResizable makes the content follow the viewport's width, which the word wrap needs.
    // Horizontal scrolling is off.
    scrollArea_->setWidgetResizable(true);
    scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollArea_->setFrameShape(QFrame::NoFrame);
    // Fixed height: text taller than this must be scrolled through before "I Agree" enables.
    scrollArea_->setFixedHeight(kTextAreaHeight);
    scrollArea_->setStyleSheet(
        QStringLiteral("QScrollArea { background: %1; }"
                       "QScrollBar:vertical { background: %1; width: 10px; margin: 2px; }"
                       "QScrollBar::handle:vertical { background: %2; border-radius: 3px; "
                       "min-height: 24px; }"
                       "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
                       "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
            .arg(rgba(kBackground), rgba(kBorder)));
    stack->addWidget(scrollArea_);
    stack->addWidget(divider(this));

    // Footer.
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 16, 16, 16);
    footer->setSpacing(12);
    hint_ = new QLabel(QStringLiteral("Scroll down to read the full agreement"), this);
    hint_->setObjectName(QStringLiteral("scrollHint"));
    hint_->setFont(pointFont(10));
    hint_->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(kTextMuted)));
    auto* decline = new QPushButton(QStringLiteral("Decline"), this);
    decline->setObjectName(QStringLiteral("declineButton"));
    decline->setFont(pointFont(12, QFont::DemiBold));
    decline->setCursor(Qt::PointingHandCursor);
    decline->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; "
                                          "border-radius: 6px; padding: 8px 20px; }")
                               .arg(rgba(kTextPrimary), rgba(kSurface)));
    agree_ = new QPushButton(QStringLiteral("I Agree"), this);
    agree_->setObjectName(QStringLiteral("agreeButton"));
    agree_->setFont(pointFont(12, QFont::Bold));
    agree_->setCursor(Qt::PointingHandCursor);
    agree_->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: %1; border: none; "
                       "border-radius: 8px; padding: 8px 24px; }"
                       "QPushButton:disabled { background: %2; }")
            .arg(rgba(kGreen), rgba(kGreen, 0.4)));
    // Disabled until markScrolledToBottom runs.
    agree_->setEnabled(false);
    agree_->setDefault(false);
    footer->addWidget(hint_);
    footer->addStretch(1);
    footer->addWidget(decline);
    footer->addWidget(agree_);
    stack->addLayout(footer);

    // Decline writes nothing to the settings, so isAccepted stays false.
    QObject::connect(decline, &QPushButton::clicked, this, [this] {
        if (onDecline_) {
            onDecline_();
        }
    });
    QObject::connect(agree_, &QPushButton::clicked, this, [this] {
        // Guards the accept path with the same flag that enables the button.
        if (!hasScrolledToBottom_) {
            return;
        }
        // Stores the version string itself for isAccepted to compare later. The store is written
        // before onAccept runs.
        settings_.setValue(kAcceptedVersionKey, SettingValue{std::string(kCurrentVersion)});
        if (onAccept_) {
            onAccept_();
        }
    });
    QScrollBar* bar = scrollArea_->verticalScrollBar();
    // valueChanged covers the user scrolling; rangeChanged covers the text height changing after
    // layout, such as when wrapping settles.
    QObject::connect(bar, &QScrollBar::valueChanged, this, [this] { checkScrolledToBottom(); });
    QObject::connect(bar, &QScrollBar::rangeChanged, this, [this] { checkScrolledToBottom(); });

    // The height comes from the layout's hint: the header, the dividers, the text area and the
    // footer.
    setFixedWidth(kWidth);
    setFixedHeight(sizeHint().height());
}

void EulaView::checkScrolledToBottom() {
    // Once seen, the state never reverts. A hidden window is skipped because its geometry is not
    // final yet.
    if (hasScrolledToBottom_ || !isVisible()) {
        return;
    }
    // The marker is in view once the viewport's lower edge reaches it.
    const QWidget* viewport = scrollArea_->viewport();
    // The marker's top in viewport coordinates. With a 350-high viewport, a marker at 340 counts
    // as seen and one at 350 does not.
    const int markerTop = endMarker_->mapTo(viewport, QPoint(0, 0)).y();
    if (markerTop < viewport->height()) {
        markScrolledToBottom();
    }
}

void EulaView::showEvent(QShowEvent* event) {
    // A zero-delay timer runs after pending layout events, when the label's height and the scroll
    // range are known.
    QWidget::showEvent(event);
    // Once the text is laid out: a text that fits at once counts as read.
    QTimer::singleShot(0, this, [this] { checkScrolledToBottom(); });
}

void EulaView::keyPressEvent(QKeyEvent* event) {
    QScrollBar* bar = scrollArea_->verticalScrollBar();
    // End scrolls to the bottom, which through valueChanged can enable "I Agree".
    if (event->key() == Qt::Key_End) {
        bar->setValue(bar->maximum());
    } else if (event->key() == Qt::Key_Home) {
        bar->setValue(bar->minimum());
    } else {
        QWidget::keyPressEvent(event);
    }
}

void EulaView::markScrolledToBottom() {
    // Setting the flag first makes later scroll signals return early.
    hasScrolledToBottom_ = true;
    hint_->hide();
    agree_->setEnabled(true);
}

void EulaView::showCentred() {
    // Shown before moving, so the window has its final size and screen. availableGeometry excludes
    // the system's panels and docks.
    show();
    if (const QScreen* screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        // rect().center() is relative to the window, so subtracting it from the area's centre
        // gives the top-left corner. For example, a 540-wide window in an area centred at x 960
        // goes to x 960 − 269 = 691.
        move(area.center() - rect().center());
    }
    raise();
    activateWindow();
    // Focus on the scroll area, so the keyboard scrolls the text right away.
    scrollArea_->setFocus();
    // Also checked directly, in case the text already fits without scrolling.
    checkScrolledToBottom();
}

}  // namespace qv
