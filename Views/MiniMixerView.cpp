/*
 * Builds the tray's compact mixer: a title row with a status dot, a master level, one MiniBusRow
 * per engine output bus, a power-mode button and two action buttons, plus the small painted
 * widgets these rows use. Every part reads its state from observable fields on the engine or on a
 * bus through observeDidSet subscriptions, is refreshed once by hand at construction, and writes
 * changes back through the engine (updateBusFader, updateBusMute, powerMode).
 * MiniMixerView::syncBusses keeps the bus rows matched to the engine's bus list, reusing, creating
 * and deleting rows as buses come and go. Each class empties its subscription vector at the start
 * of its destructor, before the child widgets that the callbacks touch are deleted.
 */
#include "Views/MiniMixerView.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Audio/MultiOutputEngine.h"
#include "Views/Binding.h"
#include "Views/Components/Divider.h"
#include "Views/Components/Painting.h"
#include "Views/Components/PillButton.h"
#include "Views/Icon.h"
#include "Views/Theme.h"

namespace qv {
namespace {

// The status dot in the title row.
class StatusDot : public QWidget {
  public:
    // The fixed 8 × 8 size keeps layouts from stretching the dot; paintEvent fills exactly that
    // square with an ellipse.
    explicit StatusDot(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(8, 8); }
    QColor colour() const { return colour_; }
    // Repaints only when the colour actually changes, so refreshStatus can call this on every
    // engine status change without extra paints.
    void setColour(const QColor& colour) {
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
        p.drawEllipse(QRectF(0, 0, 8, 8));
    }

  private:
    // Starts red, the same colour refreshStatus falls back to when the engine is neither
    // idle-suspended nor running.
    QColor colour_ = Theme::red();
};

// A symbol in a colour, `points` across.
class Symbol : public QWidget {
  public:
    Symbol(const char* name, double points, QColor colour, QWidget* parent = nullptr)
        : QWidget(parent), icon_(name), points_(points), colour_(colour) {
        // The side is rounded up so a fractional size still fits the icon, e.g. points 14.5 gives
        // a 15 × 15 widget while the icon is painted 14.5 wide from the top-left corner.
        const int side = static_cast<int>(std::ceil(points));
        setFixedSize(side, side);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        icon_.paint(p, QRectF(0, 0, points_, points_), colour_);
    }

  private:
    Icon icon_;
    double points_;
    QColor colour_;
};

// The bus row's "M": 16 × 16, corner radius 3; the letter on red in the background colour
// while muted, a red letter on the surface colour otherwise.
class MiniMuteButton : public QAbstractButton {
  public:
    // Checkable, so isChecked carries the mute state that paintEvent reads; a click toggles it,
    // and MiniBusRow's isMuted observer then sets it to the bus's actual value.
    explicit MiniMuteButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setFixedSize(16, 16);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(0, 0, 16, 16);
        const bool muted = isChecked();
        // Muted shows a red fill with the letter in the background colour; unmuted shows the
        // surface fill with a red letter.
        painting::fillRoundedRect(p, box, 3, muted ? Theme::red() : Theme::surface());
        painting::drawCentredText(p, box, QStringLiteral("M"), Theme::font(8, Theme::Weight::bold),
                                  muted ? Theme::background() : Theme::red());
        if (hasFocus()) {
            painting::drawFocusRing(p, box, 3);
        }
    }
};

// Rounds to whole dB with an explicit sign: −3.4 gives "-3", 0 gives "+0", 5.6 gives "+6"; a value
// like −0.4 prints as "-0".
QString levelTextFor(float dB) {
    return QString::asprintf("%+.0f", static_cast<double>(dB));
}

// A width of 0 or less leaves the label's width to the layout; vertical centring is always added
// to the given horizontal alignment.
QLabel* label(const QString& text, const QFont& font, const QColor& colour, double width,
              Qt::Alignment alignment) {
    QLabel* l = themedLabel(text, font, colour);
    if (width > 0) {
        l->setFixedWidth(static_cast<int>(width));
    }
    l->setAlignment(alignment | Qt::AlignVCenter);
    return l;
}

}  // namespace

// MiniLevelBar

MiniLevelBar::MiniLevelBar(double width, double height, QWidget* parent)
    : QWidget(parent), width_(width), height_(height) {
    // Width 0 makes the bar expand horizontally with a fixed height, as the master bar does;
    // sizeHint then reports 60 wide.
    if (width_ > 0) {
        setFixedSize(static_cast<int>(width_), static_cast<int>(height_));
    } else {
        setFixedHeight(static_cast<int>(height_));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
}

void MiniLevelBar::setLevel(float dB) {
    // Skips the repaint when the level is unchanged, since meter values arrive often.
    if (dB != level_) {
        level_ = dB;
        update();
    }
}

// Worked values: −60 dB gives 0, 0 dB gives 60/66 ≈ 0.91, +6 dB gives 1, +12 dB gives about 1.09;
// anything below −60 dB stays 0 through max.
double MiniLevelBar::fillFraction(float dB) {
    return std::max(0.0, (static_cast<double>(dB) + 60.0) / 66.0);
}

double MiniLevelBar::fillFraction() const {
    return fillFraction(level_);
}

QSize MiniLevelBar::sizeHint() const {
    return QSize(static_cast<int>(width_ > 0 ? width_ : 60), static_cast<int>(height_));
}

void MiniLevelBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Uses the widget's actual size rather than width_, so an expanding bar fills whatever width
    // the layout gives it.
    const QRectF bar(0, 0, width(), height());
    QPainterPath outline;
    outline.addRoundedRect(bar, 2, 2);
    p.fillPath(outline, Theme::surface());
    const double fill = bar.width() * fillFraction();
    // At zero fill only the track is drawn, which also avoids building a gradient of zero length.
    if (fill <= 0) {
        return;
    }
    // The gradient spans only the filled part, so the full green-to-red range is compressed into
    // the fill and its right end is always red.
    QLinearGradient gradient(bar.topLeft(), bar.topLeft() + QPointF(fill, 0));
    gradient.setColorAt(0.0, Theme::green());
    gradient.setColorAt(1.0 / 3, Theme::yellow());
    gradient.setColorAt(2.0 / 3, Theme::orange());
    gradient.setColorAt(1.0, Theme::red());
    QPainterPath filled;
    // Above +6 dB this rectangle is wider than the bar; the clip set next cuts it to the rounded
    // outline.
    filled.addRoundedRect(QRectF(bar.left(), bar.top(), fill, bar.height()), 2, 2);
    p.setClipPath(outline);
    p.fillPath(filled, gradient);
}

// MiniSlider

MiniSlider::MiniSlider(Binding<float> value, float lower, float upper, QColor trackColor,
                       QWidget* parent)
    : ValueControl(lower, upper, 0.0f, parent), trackColor_(trackColor) {
    // The binding supplies the initial value; the fixed size matches sizeHint so layouts never
    // resize the slider.
    setBinding(std::move(value));
    setSteps(1.0f, 6.0f);
    setFixedSize(static_cast<int>(kWidth), static_cast<int>(kHeight));
    setCursor(Qt::PointingHandCursor);
}

float MiniSlider::valueAt(double x) const {
    // Dividing by at least 1 avoids a division by zero on a zero-width widget, and the clamp pins
    // presses outside the widget to the ends. Example: width 80, x = 40 gives 0.5, and with −60 …
    // +6 the value is −60 + 0.5 × 66 = −27.
    const double fraction = std::clamp(x / std::max(1, width()), 0.0, 1.0);
    return minimum() + static_cast<float>(fraction) * (maximum() - minimum());
}

double MiniSlider::fillFraction() const {
    const double span = maximum() - minimum();
    // An empty or inverted range draws no fill; otherwise 0 dB in −60 … +6 gives 60/66 ≈ 0.91.
    return span > 0 ? std::clamp((value() - minimum()) / span, 0.0, 1.0) : 0.0;
}

QString MiniSlider::accessibleValueText() const {
    return decibelText(value());
}

QSize MiniSlider::sizeHint() const {
    return QSize(static_cast<int>(kWidth), static_cast<int>(kHeight));
}

void MiniSlider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    // The 4-high track is centred vertically: (14 − 4) / 2 = 5 from the top.
    const QRectF track(0, (height() - kTrackHeight) / 2, w, kTrackHeight);
    painting::fillRoundedRect(p, track, 2, Theme::faderTrack());
    const double fill = w * fillFraction();
    if (fill > 0) {
        painting::fillRoundedRect(p, QRectF(track.left(), track.top(), fill, kTrackHeight), 2,
                                  trackColor_);
    }
    // The thumb sits at the fill's end and stays on the slider at both ends.
    const double centre = std::clamp(fill, kThumbSize / 2, w - kThumbSize / 2);
    const QRectF thumb(centre - kThumbSize / 2, (height() - kThumbSize) / 2, kThumbSize,
                       kThumbSize);
    QPainterPath round;
    round.addEllipse(thumb);
    // The shadow is drawn before the thumb fill so the thumb covers it, leaving a soft edge offset
    // 1 point downward.
    painting::drawShadow(p, round, QPointF(0, 1), 2, QColor(0, 0, 0, 77));
    p.fillPath(round, Theme::textPrimary());
    if (showsFocusRing()) {
        // Radius kHeight / 2 rounds the ring's ends fully around the whole 80 × 14 widget.
        painting::drawFocusRing(p, QRectF(rect()), kHeight / 2);
    }
}

void MiniSlider::mousePressEvent(QMouseEvent* event) {
    // Only the left button edits; other presses go to the base handler.
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The value jumps to the pressed spot directly, with no offset from where the thumb was.
    editValue(valueAt(event->position().x()));
    event->accept();
}

void MiniSlider::mouseMoveEvent(QMouseEvent* event) {
    // buttons() is the held-button state during a move, so dragging edits only while the left
    // button stays down.
    if (!(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    editValue(valueAt(event->position().x()));
    event->accept();
}

// MiniBusRow

MiniBusRow::MiniBusRow(std::shared_ptr<OutputBus> bus, MultiOutputEngine& engine, QWidget* parent)
    : QWidget(parent), bus_(std::move(bus)), engine_(engine) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    // Name and device labels share a fixed 50-point width so the columns line up across rows;
    // refreshDevice elides the device name to that width.
    name_ = label(QString(), Theme::font(10), Theme::textPrimary(), 50, Qt::AlignLeft);
    device_ = label(QString(), Theme::font(8), Theme::textSecondary(), 50, Qt::AlignLeft);
    names->addWidget(name_);
    names->addWidget(device_);
    row->addLayout(names);

    levelBar_ = new MiniLevelBar(60, 6);
    // Seeded from the bus here; the meterLevel subscription below carries later changes straight
    // to the bar.
    levelBar_->setLevel(bus_->meterLevel.get());
    row->addWidget(levelBar_);

    // The slider edits the bus's faderLevel through the binding, and every user edit then has the
    // engine apply the new fader value.
    slider_ = new MiniSlider(bindField(bus_, bus_->faderLevel), kFaderMinimum, kFaderMaximum,
                             Theme::cyan());
    connect(slider_, &MiniSlider::valueEdited, this, [this] { engine_.updateBusFader(bus_); });
    row->addWidget(slider_);

    levelText_ = label(QString(), Theme::font(9), Theme::textSecondary(), 24, Qt::AlignRight);
    row->addWidget(levelText_);

    mute_ = new MiniMuteButton;
    mute_->setChecked(bus_->isMuted.get());
    // Flips the bus's mute and has the engine apply it; the isMuted observer below then updates
    // the button's check state and description.
    connect(mute_, &QAbstractButton::clicked, this, [this] {
        bus_->isMuted = !bus_->isMuted.get();
        engine_.updateBusMute(bus_);
    });
    row->addWidget(mute_);

    subscriptions_.push_back(bus_->name.observeDidSet([this](const auto&) { refreshName(); }));
    subscriptions_.push_back(
        bus_->outputDevice.observeDidSet([this](const auto&) { refreshDevice(); }));
    subscriptions_.push_back(
        bus_->meterLevel.observeDidSet([this](const float& dB) { levelBar_->setLevel(dB); }));
    subscriptions_.push_back(
        bus_->faderLevel.observeDidSet([this](const auto&) { refreshLevelText(); }));
    subscriptions_.push_back(bus_->isMuted.observeDidSet([this](const bool& muted) {
        mute_->setChecked(muted);
        mute_->setAccessibleDescription(muted ? QStringLiteral("on") : QStringLiteral("off"));
    }));
    // Fills the labels from the bus's current values, since the subscriptions above only cover
    // later changes.
    refreshName();
    refreshDevice();
    refreshLevelText();
}

MiniBusRow::~MiniBusRow() {
    subscriptions_.clear();
}

void MiniBusRow::refreshName() {
    const QString name = QString::fromStdString(bus_->name.get());
    name_->setText(name);
    // Accessible names derive from the bus name, e.g. "Bus 1" gives "Bus 1 level" and "Bus 1
    // mute".
    slider_->setAccessibleName(name + QStringLiteral(" level"));
    mute_->setAccessibleName(name + QStringLiteral(" mute"));
}

void MiniBusRow::refreshDevice() {
    // A bus without a device shows an em dash.
    const auto& device = bus_->outputDevice.get();
    const QString text =
        device ? QString::fromStdString(device->name) : QStringLiteral("\u2014");  // "—"
    // Long device names are elided to the label's width; the tooltip always carries the full text.
    device_->setText(device_->fontMetrics().elidedText(text, Qt::ElideRight, device_->width()));
    device_->setToolTip(text);
}

void MiniBusRow::refreshLevelText() {
    levelText_->setText(levelTextFor(bus_->faderLevel.get()));
}

// MiniMixerView

MiniMixerView::MiniMixerView(MultiOutputEngine& engine, std::function<void()> onShowMixer,
                             std::function<void()> onQuit, QWidget* parent)
    : QWidget(parent),
      engine_(engine),
      onShowMixer_(std::move(onShowMixer)),
      onQuit_(std::move(onQuit)) {
    setFixedWidth(kWidth);
    // Auto-fill paints the palette's Window colour, which is set to the theme background next.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::background());
    setPalette(palette);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(10);

    // Title and status.
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(new Symbol("slider.horizontal.3", 14, Theme::cyan()));
    header->addWidget(themedLabel(QStringLiteral("Quorvanta"), Theme::font(13, Theme::Weight::bold),
                                  Theme::textPrimary()));
    header->addStretch(1);
    statusDot_ = new StatusDot;
    header->addWidget(statusDot_);
    stack->addLayout(header);
    stack->addWidget(new Divider(Qt::Horizontal));

    // Master level.
    auto* master = new QHBoxLayout;
    master->setSpacing(8);
    master->addWidget(
        label(QStringLiteral("MASTER"), Theme::font(9), Theme::textSecondary(), 50, Qt::AlignLeft));
    // Width 0 lets the master bar take the row's leftover width through stretch factor 1 between
    // the fixed-width labels.
    masterBar_ = new MiniLevelBar(0, 8);
    master->addWidget(masterBar_, 1);
    masterText_ = label(QString(), Theme::font(10), Theme::textPrimary(), 32, Qt::AlignRight);
    master->addWidget(masterText_);
    stack->addLayout(master);
    stack->addWidget(new Divider(Qt::Horizontal));

    // One row per bus.
    busColumn_ = new QVBoxLayout;
    busColumn_->setSpacing(10);
    stack->addLayout(busColumn_);
    stack->addWidget(new Divider(Qt::Horizontal));

    // Power mode.
    auto* power = new QHBoxLayout;
    power->setSpacing(8);
    PillButton::Style style;
    style.font = Theme::font(10, Theme::Weight::bold);
    style.paddingY = 5;
    style.radius = 6;
    style.stretches = true;
    // Label and icon start empty; refreshPowerButton fills them and the colours from the engine's
    // power mode.
    powerButton_ = new PillButton(QString(), QString(), style);
    powerButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(powerButton_, &QAbstractButton::clicked, this, &MiniMixerView::cyclePowerMode);
    power->addWidget(powerButton_, 1);
    // Its visibility is set by refreshStatus from isIdleSuspended.
    idle_ =
        themedLabel(QStringLiteral("IDLE"), Theme::font(9, Theme::Weight::bold), Theme::yellow());
    power->addWidget(idle_);
    stack->addLayout(power);
    stack->addWidget(new Divider(Qt::Horizontal));

    // Open the window, or quit.
    auto* bottom = new QHBoxLayout;
    PillButton::Style plain;
    plain.font = Theme::font(11, Theme::Weight::medium);
    plain.paddingX = 0;
    plain.paddingY = 2;
    plain.color = Theme::cyan();
    showMixer_ = new PillButton(QStringLiteral("macwindow"), QStringLiteral("Mixer öffnen"), plain);
    plain.color = Theme::red();
    quit_ = new PillButton(QStringLiteral("power"), QStringLiteral("Beenden"), plain);
    // The callbacks may be empty; a click then does nothing.
    connect(showMixer_, &QAbstractButton::clicked, this, [this] {
        if (onShowMixer_) {
            onShowMixer_();
        }
    });
    connect(quit_, &QAbstractButton::clicked, this, [this] {
        if (onQuit_) {
            onQuit_();
        }
    });
    bottom->addWidget(showMixer_);
    bottom->addStretch(1);
    bottom->addWidget(quit_);
    stack->addLayout(bottom);

    // Subscribes to an engine field and calls the given refresh member with no arguments on each
    // change, storing the subscription for the view's lifetime.
    auto follow = [this](auto& field, void (MiniMixerView::*refresh)()) {
        subscriptions_.push_back(
            field.observeDidSet([this, refresh](const auto&) { (this->*refresh)(); }));
    };
    // Both idle-suspended and running states feed refreshStatus, which weighs them together.
    follow(engine_.isIdleSuspended, &MiniMixerView::refreshStatus);
    follow(engine_.isRunning, &MiniMixerView::refreshStatus);
    follow(engine_.masterLevel, &MiniMixerView::refreshMaster);
    follow(engine_.powerMode, &MiniMixerView::refreshPowerButton);
    follow(engine_.outputBusses, &MiniMixerView::syncBusses);
    // Initial pass so the view shows the engine's current state before any change arrives.
    refreshStatus();
    refreshMaster();
    refreshPowerButton();
    syncBusses();
}

MiniMixerView::~MiniMixerView() {
    subscriptions_.clear();
}

QColor MiniMixerView::statusColor() const {
    // The cast holds because the constructor always creates statusDot_ as a StatusDot.
    return static_cast<StatusDot*>(statusDot_)->colour();
}

std::vector<MiniBusRow*> MiniMixerView::busRows() const {
    return busRows_;
}

void MiniMixerView::cyclePowerMode() {
    // Adding 1 modulo 3 wraps from the last mode back to the first, e.g. 2 gives 0.
    const int next = (static_cast<int>(engine_.powerMode.get()) + 1) % 3;
    engine_.powerMode = *powerModeFromInt(next);
}

void MiniMixerView::syncBusses() {
    // Rows follow the engine's buses in order; a row stays with its bus.
    const auto& busses = engine_.outputBusses.get();
    std::vector<MiniBusRow*> rows;
    for (const auto& bus : busses) {
        // Rows are matched to buses by shared_ptr equality, so an existing bus keeps its row,
        // slider and subscriptions.
        auto it = std::find_if(busRows_.begin(), busRows_.end(),
                               [&](MiniBusRow* row) { return row->bus() == bus; });
        // New rows are created without a parent; inserting them into busColumn_ below puts them in
        // this view.
        rows.push_back(it != busRows_.end() ? *it : new MiniBusRow(bus, engine_));
    }
    for (MiniBusRow* row : busRows_) {
        // Rows whose bus is no longer listed are deleted, which also takes them out of the layout.
        if (std::find(rows.begin(), rows.end(), row) == rows.end()) {
            delete row;
        }
    }
    // Placing row i at index i leaves the rows in the engine's bus order.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        busColumn_->insertWidget(static_cast<int>(i), rows[i]);
    }
    busRows_ = std::move(rows);
    // Invalidating the layout and adjusting the size lets the panel's height follow the number of
    // bus rows.
    if (layout()) {
        layout()->invalidate();
    }
    adjustSize();
}

void MiniMixerView::refreshStatus() {
    // Idle-suspended takes precedence over running: yellow, then green, and red when neither
    // holds.
    QColor colour = Theme::red();
    if (engine_.isIdleSuspended.get()) {
        colour = Theme::yellow();
    } else if (engine_.isRunning.get()) {
        colour = Theme::green();
    }
    static_cast<StatusDot*>(statusDot_)->setColour(colour);
    idle_->setVisible(engine_.isIdleSuspended.get());
}

void MiniMixerView::refreshMaster() {
    masterBar_->setLevel(engine_.masterLevel.get());
    // Uses the same signed whole-dB text as the bus rows.
    masterText_->setText(levelTextFor(engine_.masterLevel.get()));
}

void MiniMixerView::refreshPowerButton() {
    const PowerMode mode = engine_.powerMode.get();
    // The style is copied, recoloured with the mode's colour and a 15% fill of it, then set back
    // as a whole.
    PillButton::Style style = powerButton_->style();
    style.color = Theme::powerModeColor(mode);
    style.fill = Theme::withOpacity(style.color, 0.15);
    powerButton_->setStyle(style);
    powerButton_->setIconName(Theme::powerModeSymbol(mode));
    switch (mode) {
        case PowerMode::alwaysOn:
            powerButton_->setLabel(QStringLiteral("Always On"));
            break;
        case PowerMode::eco:
            powerButton_->setLabel(QStringLiteral("ECO Mode"));
            break;
        case PowerMode::ecoSleep:
            powerButton_->setLabel(QStringLiteral("ECO Sleep"));
            break;
    }
}

}  // namespace qv
