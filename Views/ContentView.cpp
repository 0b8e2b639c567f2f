/*
 * Builds and runs the main mixer window: a toolbar, a horizontally scrolling mixer area with an
 * inputs section and an outputs section, and a status bar. The constructor subscribes to the
 * engine's and the update checker's observable fields, and each subscription calls one refresh or
 * sync method that rewrites only the widgets showing that field. syncChannels and syncBusses keep
 * one strip widget per channel or bus id, reuse existing strips, and delete the strips of items
 * that are gone. Every change to the strip counts goes through contentChanged, which recomputes
 * the content width and asks a top-level window to resize to sizeHint. Toolbar and menu actions
 * call straight into the engine or the preset manager, and the views then follow the resulting
 * field changes.
 */
#include "Views/ContentView.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Audio/MultiOutputEngine.h"
#include "Foundation/Log.h"
#include "Foundation/NotificationCenter.h"
#include "Foundation/Version.h"
#include "Models/PresetManager.h"
#include "Updates/UpdateChecker.h"
#include "Views/Components/Divider.h"
#include "Views/Components/Painting.h"
#include "Views/Components/PillButton.h"
#include "Views/Icon.h"
#include "Views/InputChannelStrip.h"
#include "Views/MasterLevelView.h"
#include "Views/OutputBusStrip.h"
#include "Views/SourcePickerView.h"
#include "Views/Theme.h"

namespace qv {
namespace {

// Choices offered by the buffer menu, in frames; refreshBufferSize turns each into milliseconds at
// 48 kHz.
constexpr std::uint32_t kBufferSizes[] = {128, 256, 512, 1024, 2048};
// Choices offered by the wake-threshold menu, in dB, from -70 to -40 in steps of 5.
constexpr float kWakeThresholds[] = {-70, -65, -60, -55, -50, -45, -40};
// kStripGap and kSectionPadding feed both the row layouts and sectionWidth, so the computed widths
// match the laid-out widths only while both use these same values.
constexpr double kStripGap = 8;
constexpr double kSectionPadding = 12;
constexpr double kMixerPadding = 8;

// Auto-fill paints the widget's whole rect with its palette's Window colour, so the widget shows a
// solid background without a paintEvent of its own.
void fillWith(QWidget* widget, const QColor& colour) {
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
}

// A toolbar button: symbol and text in `colour` on that colour at 10 %.
PillButton* toolbarButton(const QString& icon, const QString& text, const QColor& colour,
                          double paddingX) {
    PillButton::Style style;
    style.color = colour;
    // The fill is the same colour at 10 % opacity, so the button's tint always matches its text
    // and symbol.
    style.fill = Theme::withOpacity(colour, 0.10);
    style.font = Theme::font(11, Theme::Weight::bold);
    style.paddingX = paddingX;
    style.paddingY = 6;
    style.radius = 6;
    return new PillButton(icon, text, style);
}

// A status-bar menu's button: its label and a chevron after it, in cyan.
PillButton* menuButton() {
    PillButton::Style style;
    style.color = Theme::cyan();
    style.font = Theme::font(9, Theme::Weight::regular, true);
    style.paddingX = 2;
    style.paddingY = 2;
    style.radius = 3;
    style.spacing = 3;
    style.iconTrailing = true;
    style.iconPoints = 9;
    style.trailingIconPoints = 7;
    // The label text starts empty; refreshBufferSize and refreshWakeThreshold set it later, and
    // the chevron follows the text because iconTrailing is set.
    return new PillButton(QStringLiteral("chevron.up.chevron.down"), QString(), style);
}

// A filled circle.
class Dot : public QWidget {
  public:
    // Ceiling the size keeps the whole circle inside the widget when the diameter is fractional; a
    // size of 8 gives an 8 × 8 widget.
    Dot(double size, QColor colour) : size_(size), colour_(colour) {
        setFixedSize(static_cast<int>(std::ceil(size)), static_cast<int>(std::ceil(size)));
    }
    void setColour(const QColor& colour) {
        // Repaints only on a real colour change, since refreshStatus calls this on every status
        // notification.
        if (colour != colour_) {
            colour_ = colour;
            update();
        }
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour_);
        p.drawEllipse(QRectF(0, 0, size_, size_));
    }

  private:
    double size_;
    QColor colour_;
};

// "Add Input", in place of the strips while there is no channel: 100 × 500, a dashed outline.
class AddInputPlaceholder : public QAbstractButton {
  public:
    AddInputPlaceholder() {
        setFixedSize(100, 500);
        setAccessibleName(QStringLiteral("Add Input"));
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Inset by half a pixel so the 1-pixel dashed outline falls on whole pixels instead of
        // blurring across two.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painting::fillRoundedRect(p, box, 8, Theme::withOpacity(Theme::surface(), 0.30));
        QPen dashes(Theme::border(), 1);
        dashes.setDashPattern({6, 6});
        p.setPen(dashes);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box, 8, 8);
        const QFont font = Theme::font(11);
        const double text = QFontMetricsF(font).height();
        // Centres the block of 32-point icon, 8-point gap and one text line vertically; on the
        // 500-high widget with a text height of 14 the block starts at (500 − 54) / 2 = 223.
        const double top = (height() - (32 + 8 + text)) / 2;
        Icon("plus.circle")
            .paint(p, QRectF((width() - 32) / 2.0, top, 32, 32),
                   Theme::withOpacity(Theme::cyan(), 0.5));
        p.setFont(font);
        p.setPen(Theme::textMuted());
        // The text sits 40 below the block's top, that is below the 32-point icon and the 8-point
        // gap.
        p.drawText(QRectF(0, top + 40, width(), text), Qt::AlignCenter,
                   QStringLiteral("Add Input"));
    }
};

// A section's header row: its name at the left, a count at the right, on the surface at 50 %.
QWidget* sectionHeader(const QString& title, const QColor& colour, QLabel** count) {
    auto* header = new QWidget;
    fillWith(header, Theme::withOpacity(Theme::surface(), 0.5));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 8, 12, 8);
    row->addWidget(themedLabel(title, Theme::font(12, Theme::Weight::bold), colour));
    row->addStretch(1);
    *count = themedLabel(QString(), Theme::font(10), Theme::textMuted());
    row->addWidget(*count);
    return header;
}

// The mixer area's scroll view: as large as its content wants, so that the window can take
// that size; only a content wider (or taller) than the window scrolls.
class MixerScroll : public QScrollArea {
  public:
    QSize sizeHint() const override {
        // Reports the content's own size hint, so the window's layout can grow to fit all strips
        // instead of taking the scroll area's default size.
        return widget() ? widget()->sizeHint() : QScrollArea::sizeHint();
    }
    // A small fixed minimum lets the window shrink below the content; the scroll bars then take
    // over.
    QSize minimumSizeHint() const override { return QSize(100, 100); }

  protected:
    // The content's new size becomes this view's wish at once.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A layout request on the content means its size hint may have changed, and updateGeometry
        // makes the enclosing layout ask sizeHint again.
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            updateGeometry();
        }
        return QScrollArea::eventFilter(watched, event);
    }
};

}  // namespace

namespace {

// One section's width: its strips (an empty list counts as one), their gaps and its padding.
double sectionWidth(int strips) {
    // Each strip is 100 wide. With zero strips the width of one is kept so the placeholder fits: 1
    // × 100 + 0 + 24 = 124; with three strips 300 + 2 × 8 + 24 = 340.
    return std::max(strips, 1) * 100.0 + std::max(strips - 1, 0) * kStripGap + 2 * kSectionPadding;
}

}  // namespace

double mixerContentWidth(int channelCount, int busCount) {
    // The 2 between the sections is the divider's fixed width; three channels and two buses give
    // 340 + 2 + 232 = 574.
    return sectionWidth(channelCount) + 2 + sectionWidth(busCount);
}

ContentView::ContentView(MultiOutputEngine& engine, PresetManager& presets, UpdateChecker& updater,
                         QWidget* parent)
    : QWidget(parent), engine_(engine), presets_(presets), updater_(updater) {
    setWindowTitle(QStringLiteral("Quorvanta"));
    fillWith(this, Theme::background());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The toolbar and status bar are kept in members because contentSize reads their size hints.
    toolbar_ = buildToolbar();
    column->addWidget(toolbar_);
    column->addWidget(new Divider(Qt::Horizontal));
    // Only the mixer area gets stretch, so the toolbar and status bar stay at their own heights
    // and the mixer takes the rest.
    column->addWidget(buildMixerArea(), 1);
    statusBar_ = buildStatusBar();
    column->addWidget(statusBar_);

    // The program's "Save" and "Save As..." commands reach the window as notifications.
    auto& center = NotificationCenter::defaultCenter();
    subscriptions_.push_back(
        center.addObserver(Notifications::presetSave, [this] { savePreset(); }));
    subscriptions_.push_back(
        center.addObserver(Notifications::presetSaveAs, [this] { savePresetAs(); }));

    // Each part of the window follows the fields it shows, and only those.
    auto follow = [this](auto& field, auto refresh) {
        subscriptions_.push_back(
            field.observeDidSet([this, refresh](const auto&) { (this->*refresh)(); }));
    };
    follow(engine_.isRunning, &ContentView::refreshStatus);
    follow(engine_.isIdleSuspended, &ContentView::refreshStatus);
    follow(engine_.powerMode, &ContentView::refreshPowerBadge);
    follow(engine_.hasScreenCapturePermission, &ContentView::refreshPermission);
    follow(engine_.inputChannels, &ContentView::syncChannels);
    follow(engine_.outputBusses, &ContentView::syncBusses);
    follow(engine_.bufferSize, &ContentView::refreshBufferSize);
    follow(engine_.ecoWakeThreshold, &ContentView::refreshWakeThreshold);
    follow(engine_.availableOutputDevices, &ContentView::refreshDeviceCounts);
    follow(engine_.availableInputDevices, &ContentView::refreshDeviceCounts);
    follow(updater_.updateAvailable, &ContentView::refreshUpdateBadge);
    follow(updater_.latestVersion, &ContentView::refreshUpdateBadge);
    follow(updater_.releaseNotes, &ContentView::refreshUpdateBadge);

    // The subscriptions fire only on later changes, so every refresh runs once here to show the
    // state as it is at construction.
    refreshStatus();
    refreshPowerBadge();
    refreshPermission();
    syncChannels();
    syncBusses();
    refreshBufferSize();
    refreshWakeThreshold();
    refreshDeviceCounts();
    refreshUpdateBadge();
}

ContentView::~ContentView() {
    // Drops all subscriptions at the start of destruction, so no field change reaches this
    // window's refresh methods while its members are being torn down.
    subscriptions_.clear();
}

QWidget* ContentView::buildToolbar() {
    auto* bar = new QWidget;
    fillWith(bar, Theme::surface());
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(16);

    auto* title = new QHBoxLayout;
    title->setSpacing(8);
    PillButton::Style logo;
    logo.color = Theme::cyan();
    logo.iconPoints = 18;
    logo.paddingX = 0;
    logo.paddingY = 0;
    auto* icon = new PillButton(QStringLiteral("slider.horizontal.3"), QString(), logo);
    icon->setFocusPolicy(Qt::NoFocus);
    // The logo is decoration only: it takes neither focus nor clicks.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    title->addWidget(icon);
    title->addWidget(themedLabel(QStringLiteral("Quorvanta"), Theme::font(16, Theme::Weight::bold),
                                 Theme::textPrimary()));
    row->addLayout(title);
    row->addWidget(new Divider(Qt::Vertical, 24));

    auto* status = new QHBoxLayout;
    status->setSpacing(6);
    statusDot_ = new Dot(8, Theme::orange());
    // Starts empty and orange; refreshStatus in the constructor sets the real text and colour.
    statusText_ =
        themedLabel(QString(), Theme::font(10, Theme::Weight::bold, true), Theme::orange());
    status->addWidget(statusDot_);
    status->addWidget(statusText_);
    row->addLayout(status);

    PillButton::Style badge;
    badge.font = Theme::font(10, Theme::Weight::bold);
    badge.paddingX = 8;
    badge.paddingY = 4;
    badge.radius = 5;
    // Starts with no symbol or label; refreshPowerBadge fills both in and is called again on each
    // power mode change.
    powerBadge_ = new PillButton(QString(), QString(), badge);
    connect(powerBadge_, &QAbstractButton::clicked, this, &ContentView::cyclePowerMode);
    row->addWidget(powerBadge_);

    PillButton::Style banner;
    banner.color = Theme::orange();
    banner.fill = Theme::withOpacity(Theme::orange(), 0.10);
    banner.font = Theme::font(11);
    banner.paddingX = 10;
    banner.paddingY = 6;
    banner.radius = 6;
    permissionBanner_ = new PillButton(QStringLiteral("exclamationmark.triangle.fill"),
                                       QStringLiteral("Screen Permission Required"), banner);
    permissionBanner_->setFocusPolicy(Qt::NoFocus);
    // The banner is a PillButton but has no connected action, so the arrow cursor keeps it from
    // looking clickable.
    permissionBanner_->setCursor(Qt::ArrowCursor);  // informational only
    row->addWidget(permissionBanner_);

    masterLevel_ = new MasterLevelView(engine_);
    row->addWidget(masterLevel_);
    row->addStretch(1);

    // Both add buttons use a padding of 12; the preset buttons below use 10.
    inputButton_ =
        toolbarButton(QStringLiteral("plus"), QStringLiteral("INPUT"), Theme::cyan(), 12);
    connect(inputButton_, &QAbstractButton::clicked, this, &ContentView::addInput);
    row->addWidget(inputButton_);
    outputButton_ =
        toolbarButton(QStringLiteral("plus"), QStringLiteral("OUTPUT"), Theme::orange(), 12);
    connect(outputButton_, &QAbstractButton::clicked, this, &ContentView::addOutputBus);
    row->addWidget(outputButton_);
    row->addWidget(new Divider(Qt::Vertical, 24));

    newButton_ =
        toolbarButton(QStringLiteral("doc.badge.plus"), QStringLiteral("NEW"), Theme::cyan(), 10);
    connect(newButton_, &QAbstractButton::clicked, this, &ContentView::newMixer);
    saveButton_ = toolbarButton(QStringLiteral("square.and.arrow.down"), QStringLiteral("SAVE"),
                                Theme::green(), 10);
    connect(saveButton_, &QAbstractButton::clicked, this, &ContentView::savePreset);
    loadButton_ = toolbarButton(QStringLiteral("square.and.arrow.up"), QStringLiteral("LOAD"),
                                Theme::orange(), 10);
    connect(loadButton_, &QAbstractButton::clicked, this, &ContentView::loadPreset);
    auto* presetButtons = new QHBoxLayout;
    presetButtons->setSpacing(8);
    presetButtons->addWidget(newButton_);
    presetButtons->addWidget(saveButton_);
    presetButtons->addWidget(loadButton_);
    row->addLayout(presetButtons);

    PillButton::Style refresh;
    refresh.color = Theme::textSecondary();
    refresh.fill = Theme::surface();
    refresh.iconPoints = 12;
    refresh.paddingX = 8;
    refresh.paddingY = 8;
    refresh.radius = 6;
    // The button shows only a symbol, so its accessible name carries its meaning.
    refreshButton_ = new PillButton(QStringLiteral("arrow.clockwise"), QString(), refresh);
    refreshButton_->setAccessibleName(QStringLiteral("Refresh devices"));
    connect(refreshButton_, &QAbstractButton::clicked, this, &ContentView::refreshDevices);
    row->addWidget(refreshButton_);
    return bar;
}

QWidget* ContentView::buildMixerArea() {
    mixerArea_ = new QWidget;
    fillWith(mixerArea_, Theme::background());
    auto* row = new QHBoxLayout(mixerArea_);
    row->setContentsMargins(kMixerPadding, kMixerPadding, kMixerPadding, kMixerPadding);
    row->setSpacing(0);
    // With left and top alignment the sections keep their own widths at the top-left instead of
    // spreading across a wider viewport.
    row->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    inputsSection_ = new QWidget;
    auto* inputs = new QVBoxLayout(inputsSection_);
    inputs->setContentsMargins(0, 0, 0, 0);
    inputs->setSpacing(0);
    inputs->addWidget(sectionHeader(QStringLiteral("INPUTS"), Theme::cyan(), &channelCount_));
    channelRow_ = new QHBoxLayout;
    channelRow_->setContentsMargins(kSectionPadding, kSectionPadding, kSectionPadding,
                                    kSectionPadding);
    // The strip spacing uses kStripGap, the same gap sectionWidth counts, so the fixed section
    // width set in syncChannels fits the strips exactly.
    channelRow_->setSpacing(static_cast<int>(kStripGap));
    channelRow_->setAlignment(Qt::AlignLeft);
    auto* placeholder = new AddInputPlaceholder;
    connect(placeholder, &QAbstractButton::clicked, this, &ContentView::addInput);
    placeholder_ = placeholder;
    // The placeholder comes first in the row; syncChannels inserts the strips at indices from 0,
    // which pushes it to the end, and hides it while any channel exists.
    channelRow_->addWidget(placeholder_, 0, Qt::AlignTop);
    inputs->addLayout(channelRow_, 1);
    row->addWidget(inputsSection_);

    // The divider between the sections: 2 wide, 8 short of the top and the bottom.
    auto* divider = new QWidget;
    divider->setFixedWidth(2);
    auto* dividerLayout = new QVBoxLayout(divider);
    dividerLayout->setContentsMargins(0, 8, 0, 8);
    auto* bar = new QWidget;
    fillWith(bar, Theme::border());
    dividerLayout->addWidget(bar);
    row->addWidget(divider);

    auto* outputsSection = new QWidget;
    auto* outputs = new QVBoxLayout(outputsSection);
    outputs->setContentsMargins(0, 0, 0, 0);
    outputs->setSpacing(0);
    outputs->addWidget(sectionHeader(QStringLiteral("OUT"), Theme::orange(), &busCount_));
    busRow_ = new QHBoxLayout;
    busRow_->setContentsMargins(kSectionPadding, kSectionPadding, kSectionPadding, kSectionPadding);
    busRow_->setSpacing(static_cast<int>(kStripGap));
    busRow_->setAlignment(Qt::AlignLeft);
    outputs->addLayout(busRow_, 1);
    // The outputs section takes the stretch, while the inputs section gets a fixed width from
    // syncChannels.
    row->addWidget(outputsSection, 1);

    scroll_ = new MixerScroll;
    scroll_->setFrameShape(QFrame::NoFrame);
    // A resizable widget is stretched to the viewport when the viewport is larger, and keeps its
    // minimum width when the viewport is smaller, which is when the horizontal scroll bar appears.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setWidget(mixerArea_);
    fillWith(scroll_->viewport(), Theme::background());
    return scroll_;
}

QWidget* ContentView::buildStatusBar() {
    auto* bar = new QWidget;
    fillWith(bar, Theme::surface());
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 6, 16, 6);
    row->setSpacing(8);
    const QFont mono = Theme::font(9, Theme::Weight::regular, true);

    row->addWidget(new Dot(6, Theme::green()));
    // The sample rate shown here is fixed text, and the latency in refreshBufferSize is computed
    // with the same 48 kHz.
    row->addWidget(themedLabel(QStringLiteral("48 kHz"), mono, Theme::textMuted()));
    row->addWidget(new Divider(Qt::Vertical, 12));

    bufferButton_ = menuButton();
    bufferButton_->setAccessibleName(QStringLiteral("Buffer size"));
    bufferMenu_ = new QMenu(this);
    // The menu is rebuilt each time it opens, so its checkmark always marks the current buffer
    // size.
    connect(bufferMenu_, &QMenu::aboutToShow, this, &ContentView::rebuildBufferMenu);
    connect(bufferButton_, &QAbstractButton::clicked, this, [this] {
        // Opens the menu just below the button's bottom-left corner, in global coordinates.
        bufferMenu_->popup(bufferButton_->mapToGlobal(QPoint(0, bufferButton_->height())));
    });
    row->addWidget(bufferButton_);
    latencyText_ = themedLabel(QString(), mono, Theme::textMuted());
    row->addWidget(latencyText_);
    row->addWidget(new Divider(Qt::Vertical, 12));

    wakeButton_ = menuButton();
    wakeButton_->setAccessibleName(QStringLiteral("Wake threshold"));
    wakeButton_->setToolTip(QStringLiteral(
        "Eco-Mode Wake Threshold: Lower = wakes on quieter audio, Higher = less false wakes"));
    wakeMenu_ = new QMenu(this);
    connect(wakeMenu_, &QMenu::aboutToShow, this, &ContentView::rebuildWakeMenu);
    connect(wakeButton_, &QAbstractButton::clicked, this, [this] {
        wakeMenu_->popup(wakeButton_->mapToGlobal(QPoint(0, wakeButton_->height())));
    });
    row->addWidget(wakeButton_);
    row->addWidget(new Divider(Qt::Vertical, 12));

    deviceCounts_ = themedLabel(QString(), Theme::font(9), Theme::textMuted());
    row->addWidget(deviceCounts_);

    // A failed load or save says why here, for a while.
    message_ = themedLabel(QString(), Theme::font(9, Theme::Weight::bold), Theme::red());
    message_->hide();
    // A single-shot 10-second timer; showMessage restarts it, so each new message is shown for its
    // own full 10 seconds.
    messageTimer_ = new QTimer(this);
    messageTimer_->setSingleShot(true);
    messageTimer_->setInterval(10000);
    connect(messageTimer_, &QTimer::timeout, this, [this] {
        message_->clear();
        message_->hide();
    });
    row->addSpacing(8);
    row->addWidget(message_);
    row->addStretch(1);

    // Kept in a member so refreshUpdateBadge can hide the divider together with the badge.
    updateDivider_ = new Divider(Qt::Vertical, 12);
    row->addWidget(updateDivider_);
    PillButton::Style update;
    update.color = Theme::cyan();
    update.font = Theme::font(9, Theme::Weight::bold);
    update.iconPoints = 9;
    update.paddingX = 0;
    update.paddingY = 0;
    updateBadge_ = new PillButton(QStringLiteral("arrow.down.circle.fill"), QString(), update);
    connect(updateBadge_, &QAbstractButton::clicked, this, [this] { updater_.openDownload(); });
    row->addWidget(updateBadge_);

    row->addWidget(new Divider(Qt::Vertical, 12));
    versionText_ = themedLabel(QStringLiteral("v") + QString::fromLatin1(kQuorvantaVersion),
                               Theme::font(9), Theme::textMuted());
    row->addWidget(versionText_);
    return bar;
}

void ContentView::syncChannels() {
    // Works on a copy of the list, so the loop sees one consistent snapshot even if the field
    // changes while strips are being built.
    const auto channels = engine_.inputChannels.get();
    std::map<Uuid, QPointer<InputChannelStrip>> kept;
    for (const auto& channel : channels) {
        auto it = channelStrips_.find(channel->id);
        // A null QPointer means the old strip was already deleted; that channel then gets a new
        // strip.
        if (it != channelStrips_.end() && it->second) {
            kept[channel->id] = it->second;
            // Erasing each reused strip from the old map leaves only the strips of removed
            // channels there for the deletion loop below.
            channelStrips_.erase(it);
            continue;
        }
        auto* strip = new InputChannelStrip(engine_, channel);
        strip->setContextMenuPolicy(Qt::CustomContextMenu);
        std::weak_ptr<InputChannel> weak = channel;
        // The handler holds the channel weakly, so a strip whose channel is gone opens no menu,
        // and the strip itself does not keep the channel alive.
        connect(strip, &QWidget::customContextMenuRequested, this, [this, strip, weak](QPoint at) {
            if (auto c = weak.lock()) {
                QMenu* menu = channelContextMenu(c, strip);
                // The menu is created for each request and deletes itself when closed.
                menu->setAttribute(Qt::WA_DeleteOnClose);
                menu->popup(strip->mapToGlobal(at));
            }
        });
        kept[channel->id] = strip;
    }
    // Strips of removed channels go once their events are done (the remove button is one).
    for (auto& [id, strip] : channelStrips_) {
        if (strip) {
            channelRow_->removeWidget(strip);
            strip->hide();
            // deleteLater rather than delete, since the removal may have been started by an event
            // inside this very strip.
            strip->deleteLater();
        }
    }
    // From here channelStrips_ holds exactly one strip for each current channel id.
    channelStrips_ = std::move(kept);
    for (int i = 0; i < static_cast<int>(channels.size()); ++i) {
        InputChannelStrip* strip = channelStrips_[channels[i]->id];
        channelRow_->removeWidget(strip);
        // Removing and reinserting each strip at index i makes the row order match the engine's
        // order, for reused strips as well as new ones.
        channelRow_->insertWidget(i, strip);
        strip->show();
    }
    placeholder_->setVisible(channels.empty());
    channelCount_->setText(QString::number(channels.size()) + QStringLiteral(" ch"));
    // Fixes the inputs section to the computed width, e.g. 124 with no channel, where the 100-wide
    // placeholder fills the strip slot.
    inputsSection_->setFixedWidth(
        static_cast<int>(std::ceil(sectionWidth(static_cast<int>(channels.size())))));
    contentChanged();
}

void ContentView::syncBusses() {
    const auto busses = engine_.outputBusses.get();
    // Buses are keyed by an int id; the reuse, deletion and reordering steps are the same as in
    // syncChannels.
    std::map<int, QPointer<OutputBusStrip>> kept;
    for (const auto& bus : busses) {
        auto it = busStrips_.find(bus->id);
        if (it != busStrips_.end() && it->second) {
            kept[bus->id] = it->second;
            busStrips_.erase(it);
            continue;
        }
        auto* strip = new OutputBusStrip(engine_, bus);
        strip->setContextMenuPolicy(Qt::CustomContextMenu);
        std::weak_ptr<OutputBus> weak = bus;
        connect(strip, &QWidget::customContextMenuRequested, this, [this, strip, weak](QPoint at) {
            if (auto b = weak.lock()) {
                QMenu* menu = busContextMenu(b, strip);
                menu->setAttribute(Qt::WA_DeleteOnClose);
                // busContextMenu returns an empty menu while only one bus exists; that menu is
                // deleted rather than shown as an empty popup.
                if (menu->actions().isEmpty()) {
                    menu->deleteLater();
                    return;
                }
                menu->popup(strip->mapToGlobal(at));
            }
        });
        kept[bus->id] = strip;
    }
    for (auto& [id, strip] : busStrips_) {
        if (strip) {
            busRow_->removeWidget(strip);
            strip->hide();
            strip->deleteLater();
        }
    }
    busStrips_ = std::move(kept);
    for (int i = 0; i < static_cast<int>(busses.size()); ++i) {
        OutputBusStrip* strip = busStrips_[busses[i]->id];
        busRow_->removeWidget(strip);
        busRow_->insertWidget(i, strip);
        strip->show();
    }
    // Every bus is counted as one stereo pair.
    busCount_->setText(QString::number(busses.size()) + QStringLiteral(" stereo"));
    // The window offers at most 4 buses.
    outputButton_->setVisible(busses.size() <= 3);
    contentChanged();
}

void ContentView::contentChanged() {
    // The minimum width makes the content keep its full width inside the scroll area, so a narrow
    // window scrolls instead of squeezing the strips; with 3 channels and 2 buses it is ceil(574 +
    // 16) = 590.
    mixerArea_->setMinimumWidth(static_cast<int>(
        std::ceil(mixerContentWidth(static_cast<int>(engine_.inputChannels.get().size()),
                                    static_cast<int>(engine_.outputBusses.get().size())) +
                  2 * kMixerPadding)));
    updateGeometry();
    emit contentSizeChanged();
    // A window of its own takes the size its content asks for.
    if (isWindow() && isVisible()) {
        // The resize is posted to the event loop so it runs after the pending layout requests have
        // updated the size hints; an embedded view only emits contentSizeChanged.
        QTimer::singleShot(0, this, [this] { resize(sizeHint()); });
    }
}

QSize ContentView::contentSize() const {
    // Toolbar, divider, mixer area and status bar, top to bottom, as large as they ask.
    const QSize toolbar = toolbar_->sizeHint();
    const QSize mixer = mixerArea_->sizeHint();
    const QSize status = statusBar_->sizeHint();
    const int mixerWidth = static_cast<int>(
        std::ceil(mixerContentWidth(static_cast<int>(engine_.inputChannels.get().size()),
                                    static_cast<int>(engine_.outputBusses.get().size())) +
                  2 * kMixerPadding));
    // The computed mixer width is included because the mixer area's own size hint may be smaller
    // than the minimum width set in contentChanged.
    return QSize(std::max({toolbar.width(), mixer.width(), mixerWidth, status.width()}),
                 toolbar.height() + 1 + mixer.height() + status.height());
}

QSize ContentView::sizeHint() const {
    QSize size = contentSize();
    // Never wider or taller than the screen: the mixer area scrolls instead.
    if (const QScreen* screen =
            this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        if (size.width() > available.width()) {
            size.setWidth(available.width());
            // A width cut to the screen brings up the horizontal scroll bar, so the height grows
            // by that bar's height before it is limited to the screen height.
            size.rheight() += scroll_->horizontalScrollBar()->sizeHint().height();
        }
        size.setHeight(std::min(size.height(), available.height()));
    }
    return size;
}

void ContentView::refreshStatus() {
    QString text;
    QColor colour;
    // Idle suspension is checked first, so a suspended engine shows IDLE even while it is running.
    if (engine_.isIdleSuspended.get()) {
        text = QStringLiteral("IDLE");
        colour = Theme::yellow();
    } else if (engine_.isRunning.get()) {
        text = QStringLiteral("ACTIVE");
        colour = Theme::green();
    } else {
        text = QStringLiteral("STARTING...");
        colour = Theme::orange();
    }
    statusText_->setText(text);
    setLabelColor(statusText_, colour);
    // statusDot_ is declared by a type other than Dot, and it is always created as a Dot in
    // buildToolbar, which this cast relies on.
    static_cast<Dot*>(statusDot_)->setColour(colour);
}

void ContentView::refreshPowerBadge() {
    const PowerMode mode = engine_.powerMode.get();
    // Starts from the badge's current style so the font, padding and radius set in buildToolbar
    // are kept, and only the colours change.
    PillButton::Style style = powerBadge_->style();
    style.color = Theme::powerModeColor(mode);
    style.fill = Theme::withOpacity(style.color, 0.15);
    powerBadge_->setStyle(style);
    powerBadge_->setIconName(Theme::powerModeSymbol(mode));
    // Each of the three power modes has its own label; the symbol, colour and tooltip come from
    // Theme and powerModeHelpText.
    switch (mode) {
        case PowerMode::alwaysOn:
            powerBadge_->setLabel(QStringLiteral("ON"));
            break;
        case PowerMode::eco:
            powerBadge_->setLabel(QStringLiteral("ECO"));
            break;
        case PowerMode::ecoSleep:
            powerBadge_->setLabel(QStringLiteral("SLEEP"));
            break;
    }
    powerBadge_->setToolTip(QString::fromStdString(powerModeHelpText(mode)));
}

void ContentView::refreshPermission() {
    permissionBanner_->setVisible(!engine_.hasScreenCapturePermission.get());
}

void ContentView::refreshBufferSize() {
    const std::uint32_t frames = engine_.bufferSize.get();
    bufferButton_->setLabel(QStringLiteral("Buffer: ") + QString::number(frames));
    // Latency is frames divided by 48 frames per millisecond; 256 frames give 5.3 ms and 2048 give
    // 42.7 ms.
    latencyText_->setText(QString::asprintf("%.1fms", frames / 48.0));
}

void ContentView::refreshWakeThreshold() {
    // The threshold is shown rounded to whole dB.
    wakeButton_->setLabel(
        QString::asprintf("Wake: %.0fdB", static_cast<double>(engine_.ecoWakeThreshold.get())));
}

void ContentView::refreshDeviceCounts() {
    deviceCounts_->setText(QString::number(engine_.availableOutputDevices.get().size()) +
                           QStringLiteral(" outputs, ") +
                           QString::number(engine_.availableInputDevices.get().size()) +
                           QStringLiteral(" inputs"));
}

void ContentView::refreshUpdateBadge() {
    const bool available = updater_.updateAvailable.get();
    updateDivider_->setVisible(available);
    updateBadge_->setVisible(available);
    // The label and tooltip are set even while the badge is hidden, so they are already current
    // when an update becomes available.
    updateBadge_->setLabel(QStringLiteral("v") +
                           QString::fromStdString(updater_.latestVersion.get()));
    const std::string& notes = updater_.releaseNotes.get();
    // Empty release notes fall back to a fixed tooltip text.
    updateBadge_->setToolTip(notes.empty() ? QStringLiteral("Update verfügbar")
                                           : QString::fromStdString(notes));
}

void ContentView::rebuildBufferMenu() {
    // Clearing first keeps the menu from collecting a new set of actions each time it opens.
    bufferMenu_->clear();
    const std::uint32_t current = engine_.bufferSize.get();
    for (std::uint32_t frames : kBufferSizes) {
        QAction* action =
            bufferMenu_->addAction(QString::number(frames) + QStringLiteral(" samples"));
        // Only the entry equal to the current size gets the checkmark; a size outside kBufferSizes
        // leaves every entry unmarked.
        if (frames == current) {
            action->setIcon(Icon("checkmark").pixmap(12, Theme::cyan(), devicePixelRatioF()));
        }
        connect(action, &QAction::triggered, this, [this, frames] { setBufferSize(frames); });
    }
}

void ContentView::rebuildWakeMenu() {
    wakeMenu_->clear();
    const float current = engine_.ecoWakeThreshold.get();
    for (float dB : kWakeThresholds) {
        QAction* action =
            wakeMenu_->addAction(QString::asprintf("%.0f dB", static_cast<double>(dB)));
        // Exact float comparison works because each menu choice stores a value from this same
        // table; any other threshold marks no entry.
        if (dB == current) {
            action->setIcon(Icon("checkmark").pixmap(12, Theme::cyan(), devicePixelRatioF()));
        }
        connect(action, &QAction::triggered, this, [this, dB] { setWakeThreshold(dB); });
    }
}

QMenu* ContentView::channelContextMenu(const std::shared_ptr<InputChannel>& channel,
                                       QWidget* parent) {
    // The menu is parented to the strip, so it goes away with the strip at the latest.
    auto* menu = new QMenu(parent);
    QAction* remove = menu->addAction(Icon("trash").pixmap(14, Theme::red(), devicePixelRatioF()),
                                      QStringLiteral("Remove Channel"));
    std::weak_ptr<InputChannel> weak = channel;
    // The action holds the channel weakly, so removing a channel that is already gone does
    // nothing.
    connect(remove, &QAction::triggered, this, [this, weak] {
        if (auto c = weak.lock()) {
            engine_.removeInputChannel(c);
        }
    });
    return menu;
}

QMenu* ContentView::busContextMenu(const std::shared_ptr<OutputBus>& bus, QWidget* parent) {
    auto* menu = new QMenu(parent);
    // The last bus cannot be removed from here.
    if (engine_.outputBusses.get().size() >= 2) {
        QAction* remove =
            menu->addAction(Icon("trash").pixmap(14, Theme::red(), devicePixelRatioF()),
                            QStringLiteral("Remove Bus"));
        std::weak_ptr<OutputBus> weak = bus;
        connect(remove, &QAction::triggered, this, [this, weak] {
            if (auto b = weak.lock()) {
                engine_.removeOutputBus(b);
            }
        });
    }
    return menu;
}

// Returns the strips in the engine's current order, and leaves out any channel without a live
// strip.
std::vector<InputChannelStrip*> ContentView::channelStrips() const {
    std::vector<InputChannelStrip*> strips;
    for (const auto& channel : engine_.inputChannels.get()) {
        auto it = channelStrips_.find(channel->id);
        if (it != channelStrips_.end() && it->second) {
            strips.push_back(it->second);
        }
    }
    return strips;
}

std::vector<OutputBusStrip*> ContentView::busStrips() const {
    std::vector<OutputBusStrip*> strips;
    for (const auto& bus : engine_.outputBusses.get()) {
        auto it = busStrips_.find(bus->id);
        if (it != busStrips_.end() && it->second) {
            strips.push_back(it->second);
        }
    }
    return strips;
}

void ContentView::addInput() {
    auto channel = engine_.addInputChannel();
    // Logs the name the engine gave the new channel; the strip itself appears through syncChannels
    // when inputChannels changes.
    Log::line("➕ Added input: " + channel->name.get());
}

void ContentView::addOutputBus() {
    // The engine says which bus it added; at its limit it adds none and nothing changes.
    engine_.addOutputBus();
}

void ContentView::newMixer() {
    // Clears the mixer through the engine, whose field changes then rebuild the sections; the
    // preset name goes back to "Untitled".
    engine_.resetToEmpty();
    presets_.currentPresetName = "Untitled";
}

void ContentView::savePreset() {
    // Saves under the current preset name; lastFailure is read right after, so any failure this
    // call reports shows in the status bar.
    presets_.quickSave(engine_.createPreset(presets_.currentPresetName.get()));
    if (!presets_.lastFailure().empty()) {
        showMessage(QString::fromStdString(presets_.lastFailure()));
    }
}

void ContentView::savePresetAs() {
    // Errors from this dialog path are not shown in the status bar.
    presets_.savePresetWithDialog(engine_.createPreset(presets_.currentPresetName.get()));
}

void ContentView::loadPreset() {
    // The guard becomes null if this window is destroyed before the dialog's callback runs, and
    // the callback then does nothing.
    QPointer<ContentView> guard(this);
    presets_.loadPresetWithDialog([this, guard](std::optional<MixerPreset> preset) {
        if (!guard) {
            return;
        }
        if (preset) {
            // The applied preset reaches the sections through the engine's field changes, not
            // through a direct rebuild here.
            engine_.applyPreset(*preset);
        } else if (!presets_.lastFailure().empty()) {
            // A file that cannot be read or decoded changes nothing; the window says why.
            showMessage(QString::fromStdString(presets_.lastFailure()));
        }
    });
}

void ContentView::refreshDevices() {
    engine_.refreshAll();
}

void ContentView::cyclePowerMode() {
    // Steps to the next of the three modes and wraps, so mode 2 is followed by mode 0.
    const int next = (static_cast<int>(engine_.powerMode.get()) + 1) % 3;
    engine_.powerMode = *powerModeFromInt(next);
}

void ContentView::setBufferSize(std::uint32_t frames) {
    // The new size is stored first, so that refreshAll runs with it.
    engine_.bufferSize = frames;
    engine_.refreshAll();
}

void ContentView::setWakeThreshold(float dB) {
    engine_.ecoWakeThreshold = dB;
}

void ContentView::showMessage(const QString& text) {
    // The tooltip carries the plain text, so a message cut off in the status bar can still be read
    // in full.
    message_->setText(QStringLiteral("❌ ") + text);
    message_->setToolTip(text);
    message_->show();
    // Starting the running timer again restarts the 10-second period.
    messageTimer_->start();
}

QString ContentView::message() const {
    // A hidden message counts as none, including after the timer has cleared it.
    return message_->isHidden() ? QString() : message_->text();
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Showing, hiding and minimizing all pass through followVisibility, so the engine's visibility
    // flag follows each of them.
    followVisibility();
}

void ContentView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    followVisibility();
}

void ContentView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Minimizing and restoring only change the window state, which isShown alone does not reflect.
    if (event->type() == QEvent::WindowStateChange) {
        followVisibility();
    }
}

void ContentView::setVisibilityTracker(std::function<void()> tracker) {
    // A set tracker takes over from followVisibility's own check; an empty function restores that
    // check.
    visibilityTracker_ = std::move(tracker);
}

// The meters run only while somebody can see them.
void ContentView::followVisibility() {
    // With a tracker set, the engine's visibility is left entirely to the tracker.
    if (visibilityTracker_) {
        visibilityTracker_();
        return;
    }
    // A minimized window counts as not visible even though isVisible still returns true for it.
    const bool visible = isVisible() && !(window()->windowState() & Qt::WindowMinimized);
    engine_.setUIVisible(visible);
}

}  // namespace qv
