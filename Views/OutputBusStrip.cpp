/*
 * Builds the full mixer's column for one output bus: a bus-coloured header, a device button that
 * opens an OutputDevicePopover, the bus's EQ section, a delay readout that turns into a text field
 * on click, a delay slider in 10 ms steps, a mute button and a vertical fader with meters.
 * Controls write to the bus's observable fields; the strip's subscriptions forward fader and delay
 * changes to the engine and refresh the labels, whoever made the change. parseDelayText checks
 * typed delays before they reach the bus. The popover lists the engine's devices, rebuilds itself
 * when that list changes, and after a choice binds or unbinds the bus and closes.
 */
#include "Views/OutputBusStrip.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Audio/MultiOutputEngine.h"
#include "Views/Components/Divider.h"
#include "Views/Components/Painting.h"
#include "Views/Components/PillButton.h"
#include "Views/Components/VerticalFader.h"
#include "Views/DeviceIcons.h"
#include "Views/EQSection.h"
#include "Views/Icon.h"
#include "Views/Theme.h"

namespace qv {
namespace {

// One limit for the delay: the slider's range and the clamp applied to typed values.
constexpr int kDelayMaxMs = 1000;
constexpr int kDelayStepMs = 10;

// Auto-fill paints the palette's Window role, so setting it gives the widget a solid background.
void fillWith(QWidget* widget, const QColor& colour) {
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
}

}  // namespace

std::optional<float> parseDelayText(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    // Empty text is rejected before any parsing.
    if (bytes.isEmpty() || text.size() != bytes.size()) {
        return std::nullopt;
    }
    // Only the characters of a decimal number: no spaces, units, hexadecimal or words.
    for (char ch : bytes) {
        // strtod alone would also accept leading spaces and words such as "inf"; this filter
        // rejects them up front.
        if (!(std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '+' ||
              ch == 'e' || ch == 'E')) {
            return std::nullopt;
        }
    }
    const char* begin = bytes.constData();
    char* end = nullptr;
    // strtod must consume every byte: "1e" parses only "1" and leaves "e", and "--5" parses
    // nothing, so both are rejected.
    const double v = std::strtod(begin, &end);
    // Overflowing input such as "1e999" is not finite and is rejected, and values beyond float's
    // range are rejected before the cast.
    if (end != begin + bytes.size() || !std::isfinite(v) ||
        std::fabs(v) > std::numeric_limits<float>::max()) {
        return std::nullopt;
    }
    // Clamped into 0 … 1000 ms: "-5" gives 0, "2500" gives 1000, "12.5" stays 12.5 and is not
    // rounded to a 10 ms step.
    return std::clamp(static_cast<float>(v), 0.0f, static_cast<float>(kDelayMaxMs));
}

OutputDeviceRow::OutputDeviceRow(QString icon, QString name, QString detail, bool isSelected,
                                 QWidget* parent)
    : QAbstractButton(parent),
      icon_(std::move(icon)),
      name_(std::move(name)),
      detail_(std::move(detail)),
      isSelected_(isSelected) {
    setText(name_);
    setAccessibleName(name_);
    setAccessibleDescription(detail_);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize OutputDeviceRow::sizeHint() const {
    // One line of the 12-point name, a second line of the 9-point detail when there is one, and 12
    // points of padding (6 above, 6 below as paintEvent uses).
    double height = QFontMetricsF(Theme::font(12)).height();
    if (!detail_.isEmpty()) {
        height += QFontMetricsF(Theme::font(9)).height();
    }
    return QSize(200, static_cast<int>(std::ceil(height + 12)));
}

void OutputDeviceRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, width(), height());
    if (isSelected_) {
        painting::fillRoundedRect(p, box, 4, Theme::withOpacity(Theme::cyan(), 0.10));
    }
    // The 14-point icon is centred in a 20-wide column that starts 12 from the left, at x = 15.
    const double symbol = 14;
    Icon(icon_.toStdString())
        .paint(p, QRectF(12 + (20 - symbol) / 2, (height() - symbol) / 2, symbol, symbol),
               isSelected_ ? Theme::cyan() : Theme::textSecondary());
    // Text starts at 12 margin + 20 icon column + 8 gap = 40; a selected row also keeps 12 + 8
    // free on the right for the checkmark.
    const double left = 12 + 20 + 8;
    const double right = width() - 12 - (isSelected_ ? 12 + 8 : 0);
    const QFontMetricsF nameMetrics(Theme::font(12));
    // Only the name is elided; the detail is drawn into its rectangle as it is.
    const QString name = nameMetrics.elidedText(name_, Qt::ElideRight, right - left);
    p.setFont(Theme::font(12));
    p.setPen(isSelected_ ? Theme::textPrimary() : Theme::textSecondary());
    if (detail_.isEmpty()) {
        p.drawText(QRectF(left, 0, right - left, height()), Qt::AlignLeft | Qt::AlignVCenter, name);
    } else {
        // With a detail, the name sits on top from y = 6 and the detail fills the rest above the
        // 6-point bottom padding.
        const double nameHeight = nameMetrics.height();
        p.drawText(QRectF(left, 6, right - left, nameHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   name);
        p.setFont(Theme::font(9));
        p.setPen(Theme::textMuted());
        p.drawText(QRectF(left, 6 + nameHeight, right - left, height() - 12 - nameHeight),
                   Qt::AlignLeft | Qt::AlignVCenter, detail_);
    }
    if (isSelected_) {
        Icon("checkmark")
            .paint(p, QRectF(width() - 12 - 12, (height() - 12) / 2, 12, 12), Theme::cyan());
    }
    if (hasFocus()) {
        // The ring is inset 1 point so it stays inside the widget.
        painting::drawFocusRing(p, box.adjusted(1, 1, -1, -1), 4);
    }
}

OutputDevicePopover::OutputDevicePopover(MultiOutputEngine& engine, std::shared_ptr<OutputBus> bus,
                                         QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags), engine_(engine), bus_(std::move(bus)) {
    // Closing the popover, which every choice does, deletes it.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(250, 300);
    fillWith(this, Theme::background());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* title = themedLabel(QStringLiteral("OUTPUT DEVICE"), Theme::font(10, Theme::Weight::bold),
                              Theme::textMuted());
    title->setContentsMargins(8, 8, 8, 6);
    column->addWidget(title);
    column->addWidget(new Divider(Qt::Horizontal));
    auto* scroll = new QScrollArea;
    // A resizable scroll widget keeps the list as wide as the viewport; with horizontal scrolling
    // off, long rows elide instead.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_ = new QWidget;
    fillWith(list_, Theme::background());
    auto* listLayout = new QVBoxLayout(list_);
    listLayout->setContentsMargins(8, 8, 8, 8);
    scroll->setWidget(list_);
    // The viewport gets the background too, so a short list shows no other colour beneath it.
    fillWith(scroll->viewport(), Theme::background());
    column->addWidget(scroll, 1);
    // The list is rebuilt whenever the engine's device list changes.
    devicesSubscription_ =
        engine_.availableOutputDevices.observeDidSet([this](const auto&) { rebuild(); });
    rebuild();
}

void OutputDevicePopover::rebuild() {
    if (content_) {
        // The old list is hidden at once and deleted once control returns to the event loop;
        // rows() searches only the new content_.
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget;
    auto* rows = new QVBoxLayout(content_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    const auto current = bus_->outputDevice.get();
    // Each choice binds or unbinds the bus, then the list closes; nothing of the row is touched
    // afterwards.
    auto* none = new OutputDeviceRow(QStringLiteral("nosign"), QStringLiteral("No Device"),
                                     QString(), !current.has_value());
    connect(none, &QAbstractButton::clicked, this, [this] {
        engine_.unassignDevice(bus_);
        close();
    });
    rows->addWidget(none);
    rows->addWidget(new Divider(Qt::Horizontal));
    // A device row is selected when its id matches the bus's current device, not its name.
    for (const AudioOutputDevice& device : engine_.availableOutputDevices.get()) {
        auto* row = new OutputDeviceRow(
            outputDeviceIcon(device.transportType), QString::fromStdString(device.name),
            deviceDetail(device.transportType, device.sampleRate, device.channelCount),
            current && current->id == device.id);
        // The device is captured by value, so the handler keeps its own copy after the list is
        // rebuilt.
        connect(row, &QAbstractButton::clicked, this, [this, device] {
            engine_.assignDevice(device, bus_);
            close();
        });
        rows->addWidget(row);
    }
    rows->addStretch(1);
    // Each rebuild appends its content to list_'s layout; the previous content leaves when it is
    // deleted.
    list_->layout()->addWidget(content_);
}

std::vector<OutputDeviceRow*> OutputDevicePopover::rows() const {
    std::vector<OutputDeviceRow*> list;
    if (content_) {
        for (auto* row : content_->findChildren<OutputDeviceRow*>()) {
            list.push_back(row);
        }
    }
    return list;
}

OutputDeviceRow* OutputDevicePopover::row(const QString& name) const {
    // Returns the first row with that name, or nullptr when none matches.
    for (auto* r : rows()) {
        if (r->name() == name) {
            return r;
        }
    }
    return nullptr;
}

OutputBusStrip::OutputBusStrip(MultiOutputEngine& engine, std::shared_ptr<OutputBus> bus,
                               QWidget* parent)
    : QWidget(parent), engine_(engine), bus_(std::move(bus)) {
    setFixedWidth(kWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    setAccessibleName(QStringLiteral("Bus %1").arg(bus_->id));
    const std::shared_ptr<OutputBus>& b = bus_;

    auto* column = new QVBoxLayout(this);
    // The extra 12 points at the bottom leave room below the fader.
    column->setContentsMargins(8, 8, 8, 8 + 12);
    column->setSpacing(8);

    PillButton::Style headerStyle;
    headerStyle.color = Qt::black;
    headerStyle.fill = Theme::busColor(b->id);
    headerStyle.font = Theme::font(11, Theme::Weight::bold);
    headerStyle.paddingY = 6;
    headerStyle.radius = 4;
    headerStyle.stretches = true;
    // The header is only a coloured label: no focus, mouse events pass through it, and the cursor
    // stays an arrow.
    header_ = new PillButton(QString(), QStringLiteral("BUS %1").arg(b->id), headerStyle);
    header_->setFocusPolicy(Qt::NoFocus);
    header_->setAttribute(Qt::WA_TransparentForMouseEvents);
    header_->setCursor(Qt::ArrowCursor);
    column->addWidget(header_);

    PillButton::Style deviceStyle;
    deviceStyle.fill = Theme::surface();
    deviceStyle.font = Theme::font(9);
    deviceStyle.iconPoints = 10;
    deviceStyle.paddingX = 4;
    deviceStyle.paddingY = 4;
    deviceStyle.radius = 4;
    deviceStyle.stretches = true;
    deviceButton_ = new PillButton(QStringLiteral("speaker.wave.2.fill"), QString(), deviceStyle);
    deviceButton_->setAccessibleDescription(QStringLiteral("Choose the output device"));
    connect(deviceButton_, &QAbstractButton::clicked, this, &OutputBusStrip::openDevicePicker);
    column->addWidget(deviceButton_);
    column->addWidget(new Divider(Qt::Horizontal));

    // Built from the engine and this bus and placed into the column between dividers.
    eq_ = EQSection::forBus(engine_, b);
    column->addWidget(eq_);
    column->addWidget(new Divider(Qt::Horizontal));

    // Delay: the value (or the field that edits it) and the slider.
    auto* delayRow = new QHBoxLayout;
    delayRow->setContentsMargins(0, 0, 0, 0);
    delayRow->addWidget(themedLabel(QStringLiteral("DELAY"), Theme::font(8, Theme::Weight::bold),
                                    Theme::textMuted()));
    delayRow->addStretch(1);
    PillButton::Style valueStyle;
    valueStyle.font = Theme::font(9, Theme::Weight::regular, true);
    valueStyle.paddingX = 0;
    valueStyle.paddingY = 0;
    // Its label comes from refreshDelay; a click swaps it for the text field.
    delayValue_ = new PillButton(QString(), QString(), valueStyle);
    delayValue_->setAccessibleName(QStringLiteral("Delay"));
    delayValue_->setCursor(Qt::IBeamCursor);
    connect(delayValue_, &QAbstractButton::clicked, this, &OutputBusStrip::beginDelayEditing);
    delayRow->addWidget(delayValue_);
    delayField_ = new QLineEdit;
    delayField_->setPlaceholderText(QStringLiteral("ms"));
    delayField_->setFont(Theme::font(9, Theme::Weight::regular, true));
    delayField_->setFixedWidth(45);
    delayField_->setAccessibleName(QStringLiteral("Delay in ms"));
    delayField_->hide();
    // The filter handles Escape and focus-out for the field; Return submits through returnPressed.
    delayField_->installEventFilter(this);
    connect(delayField_, &QLineEdit::returnPressed, this, &OutputBusStrip::submitDelay);
    delayRow->addWidget(delayField_);
    column->addLayout(delayRow);

    delaySlider_ = new QSlider(Qt::Horizontal);
    delaySlider_->setRange(0, kDelayMaxMs);
    delaySlider_->setSingleStep(kDelayStepMs);
    delaySlider_->setPageStep(10 * kDelayStepMs);
    delaySlider_->setAccessibleName(QStringLiteral("Delay"));
    {
        QPalette palette = delaySlider_->palette();
        palette.setColor(QPalette::Highlight, Theme::cyan());
        palette.setColor(QPalette::Button, Theme::surface());
        delaySlider_->setPalette(palette);
    }
    connect(delaySlider_, &QSlider::valueChanged, this, [this](int value) {
        // The slider moves in whole steps of 10 ms.
        const int stepped = (value + kDelayStepMs / 2) / kDelayStepMs * kDelayStepMs;
        if (stepped != value) {
            delaySlider_->setValue(stepped);
            return;
        }
        // Writing only on a real change keeps equal values from firing the delayMs observer.
        if (static_cast<float>(stepped) != bus_->delayMs.get()) {
            bus_->delayMs = static_cast<float>(stepped);
        }
    });
    column->addWidget(delaySlider_);

    PillButton::Style muteStyle;
    muteStyle.font = Theme::font(9, Theme::Weight::bold);
    muteStyle.paddingY = 6;
    muteStyle.radius = 4;
    muteStyle.stretches = true;
    muteButton_ = new PillButton(QString(), QStringLiteral("MUTE"), muteStyle);
    connect(muteButton_, &QAbstractButton::clicked, this, [this] {
        bus_->isMuted = !bus_->isMuted.get();
        engine_.updateBusMute(bus_);
    });
    column->addWidget(muteButton_);

    column->addStretch(1);

    fader_ = new VerticalFader(180, -60.0f, 6.0f, 0.0f, 36);
    // The fader edits faderLevel and displays the bus's meter and peak levels through read
    // bindings.
    fader_->setBinding(bindField(b, b->faderLevel));
    fader_->setMeterBindings(bindField(b, b->meterLevel), bindField(b, b->peakLevel));
    fader_->setAccessibleName(QStringLiteral("Bus %1 fader").arg(b->id));
    column->addWidget(fader_, 0, Qt::AlignHCenter);

    // The bus's fader level and delay reach its graph whenever they change, whoever changes
    // them; a muted bus stays silent while its fader moves.
    subscriptions_.push_back(
        b->faderLevel.observeDidSet([this](const float&) { engine_.updateBusFader(bus_); }));
    // A delay change both reaches the engine and updates the readout and slider.
    subscriptions_.push_back(b->delayMs.observeDidSet([this](const float&) {
        engine_.updateBusDelay(bus_);
        refreshDelay();
    }));
    subscriptions_.push_back(b->isMuted.observeDidSet([this](const bool&) { refreshMute(); }));
    subscriptions_.push_back(
        b->outputDevice.observeDidSet([this](const auto&) { refreshDevice(); }));
    // Initial pass from the bus's current values, since the subscriptions only cover later
    // changes.
    refreshDevice();
    refreshDelay();
    refreshMute();
}

OutputBusStrip::~OutputBusStrip() {
    subscriptions_.clear();
    if (popover_) {
        delete popover_;
    }
}

void OutputBusStrip::refreshDevice() {
    const auto device = bus_->outputDevice.get();
    PillButton::Style style = deviceButton_->style();
    // Without a device the button reads "No Device" in red.
    style.color = device ? Theme::textSecondary() : Theme::red();
    deviceButton_->setStyle(style);
    deviceButton_->setLabel(device ? QString::fromStdString(device->name)
                                   : QStringLiteral("No Device"));
}

void OutputBusStrip::refreshDelay() {
    const float delay = bus_->delayMs.get();
    PillButton::Style style = delayValue_->style();
    // A non-zero delay shows in cyan, zero in the muted text colour.
    style.color = delay > 0 ? Theme::cyan() : Theme::textMuted();
    delayValue_->setStyle(style);
    delayValue_->setLabel(QString::asprintf("%.0f ms", static_cast<double>(delay)));
    // Blocking signals keeps this update out of the step handler, so a typed 12.5 ms moves the
    // slider to 13 without snapping the bus's delay to 10.
    const QSignalBlocker quiet(delaySlider_);
    delaySlider_->setValue(static_cast<int>(std::lround(delay)));
}

void OutputBusStrip::refreshMute() {
    const bool muted = bus_->isMuted.get();
    PillButton::Style style = muteButton_->style();
    // Muted is black text on red; unmuted is muted text on the surface colour.
    style.color = muted ? QColor(Qt::black) : Theme::textMuted();
    style.fill = muted ? Theme::red() : Theme::surface();
    muteButton_->setStyle(style);
    muteButton_->setAccessibleDescription(muted ? QStringLiteral("on") : QStringLiteral("off"));
}

void OutputBusStrip::beginDelayEditing() {
    // The field starts with the rounded current delay, fully selected so typing replaces it.
    delayField_->setText(QString::asprintf("%.0f", static_cast<double>(bus_->delayMs.get())));
    isEditingDelay_ = true;
    delayValue_->hide();
    delayField_->show();
    delayField_->setFocus(Qt::OtherFocusReason);
    delayField_->selectAll();
}

void OutputBusStrip::submitDelay() {
    if (!isEditingDelay_) {
        return;
    }
    // Invalid text leaves the delay unchanged, but editing still ends.
    if (const auto delay = parseDelayText(delayField_->text())) {
        bus_->delayMs = *delay;
        engine_.updateBusDelay(bus_);
    }
    endDelayEditing();
}

void OutputBusStrip::endDelayEditing() {
    // The flag makes repeat calls harmless, e.g. the focus-out that follows hiding the field after
    // a submit.
    if (!isEditingDelay_) {
        return;
    }
    isEditingDelay_ = false;
    delayField_->hide();
    delayValue_->show();
}

QString OutputBusStrip::delayText() const {
    return delayField_->text();
}

bool OutputBusStrip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == delayField_) {
        // Escape is consumed so it goes no further; focus-out is only observed and still passed
        // on.
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            endDelayEditing();
            return true;
        }
        if (event->type() == QEvent::FocusOut) {
            // Leaving the field discards what was typed.
            endDelayEditing();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void OutputBusStrip::openDevicePicker() {
    // A second click on the device button closes the open popover instead of opening another.
    if (popover_) {
        popover_->close();
        return;
    }
    popover_ = new OutputDevicePopover(engine_, bus_, this);
    // Placed 2 points below the device button, mapped from strip coordinates to the screen.
    popover_->move(mapToGlobal(QPoint(0, deviceButton_->geometry().bottom() + 2)));
    popover_->show();
}

bool OutputBusStrip::showDevicePicker() const {
    return popover_ && popover_->isVisible();
}

void OutputBusStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by 1 so the 2-point border stays inside the widget.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(QPen(Theme::withOpacity(Theme::busColor(bus_->id), 0.5), 2));
    p.setBrush(Theme::channelStrip());
    p.drawRoundedRect(box, 8, 8);
}

}  // namespace qv
