/*
 * Builds one input channel's strip as a fixed-width column of controls, each bound to a field of
 * the shared InputChannel, so a control writes the channel and the channel's observers change the
 * view. Subscriptions held in `subscriptions_` keep the visibility of gain and pan, the fader's
 * enabled state, the gain label, the accessible name and the source description in step with the
 * channel and the engine's device and app lists. Changes to the source are coalesced into a single
 * refresh on the next turn of the event loop. `sourceName` and `sourceIcon` derive the source
 * button's text and symbol from the channel and the mixer's lists. One source picker at most is
 * tracked through a QPointer, and the remove button asks the engine to drop the channel before
 * emitting `removed`.
 */
#include "Views/InputChannelStrip.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "Audio/MultiOutputEngine.h"
#include "Views/Components/BusButtons.h"
#include "Views/Components/Divider.h"
#include "Views/Components/EnableToggle.h"
#include "Views/Components/MuteSoloButtons.h"
#include "Views/Components/Painting.h"
#include "Views/Components/PanKnob.h"
#include "Views/Components/PillButton.h"
#include "Views/Components/RotaryKnob.h"
#include "Views/Components/VerticalFader.h"
#include "Views/DeviceIcons.h"
#include "Views/EQSection.h"
#include "Views/SourcePickerView.h"
#include "Views/Theme.h"

namespace qv {
namespace {

// Returns the entry whose deviceID matches the channel's source device, or nullptr when the
// channel has no device or it is not listed. The pointer points into `devices`, so callers hold
// the list in a local for as long as they use the result.
const AudioInputDevice* listedDevice(const InputChannel& channel, const MixerState& mixer,
                                     const std::vector<AudioInputDevice>& devices) {
    (void)mixer;
    if (!channel.sourceDeviceID) {
        return nullptr;
    }
    for (const auto& device : devices) {
        if (device.deviceID == *channel.sourceDeviceID) {
            return &device;
        }
    }
    return nullptr;
}

// A section's header: its name at the left, its on/off switch at the right.
QHBoxLayout* sectionHeader(const QString& title, EnableToggle* toggle) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(themedLabel(title, Theme::font(8, Theme::Weight::bold), Theme::textMuted()));
    row->addStretch(1);
    row->addWidget(toggle);
    return row;
}

// Signed whole decibels: 12.4 gives "+12", −3.6 gives "-4" and 0 gives "+0".
QString gainLabel(float gain) {
    return QString::asprintf("%+.0f", static_cast<double>(gain));
}

}  // namespace

QString sourceName(const InputChannel& channel, const MixerState& mixer) {
    switch (channel.sourceType) {
        case InputSourceType::none:
            return QStringLiteral("No Source");
        case InputSourceType::microphone: {
            const auto devices = mixer.availableInputDevices.get();
            const AudioInputDevice* device = listedDevice(channel, mixer, devices);
            return device ? QString::fromStdString(device->name) : QStringLiteral("Audio In");
        }
        case InputSourceType::systemAudio:
            return QStringLiteral("System");
        case InputSourceType::appAudio:
            // The first capturable app with the same bundle identifier gives the name; with no
            // identifier or no match the text falls back to "App".
            if (channel.sourceAppBundleId) {
                for (const auto& app : mixer.capturableApps.get()) {
                    if (app.bundleIdentifier == *channel.sourceAppBundleId) {
                        return QString::fromStdString(app.applicationName);
                    }
                }
            }
            return QStringLiteral("App");
    }
    // Reached only for a source type outside the cases above.
    return QStringLiteral("No Source");
}

QString sourceIcon(const InputChannel& channel, const MixerState& mixer) {
    switch (channel.sourceType) {
        case InputSourceType::none:
            return QStringLiteral("questionmark.circle");
        case InputSourceType::microphone: {
            const auto devices = mixer.availableInputDevices.get();
            const AudioInputDevice* device = listedDevice(channel, mixer, devices);
            return device ? deviceIcon(device->transportType) : QStringLiteral("mic.fill");
        }
        case InputSourceType::systemAudio:
            return QStringLiteral("speaker.wave.3.fill");
        case InputSourceType::appAudio:
            return QStringLiteral("app.fill");
    }
    return QStringLiteral("questionmark.circle");
}

InputChannelStrip::InputChannelStrip(MultiOutputEngine& engine,
                                     std::shared_ptr<InputChannel> channel, QWidget* parent)
    : QWidget(parent), engine_(engine), channel_(std::move(channel)) {
    // The fixed width combined with a Fixed horizontal policy means a row of strips never
    // stretches them; only the height follows the layout.
    setFixedWidth(kWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    setAccessibleName(QString::fromStdString(channel_->name.get()));
    const std::shared_ptr<InputChannel>& c = channel_;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8 + 12);
    column->setSpacing(8);

    // Source header.
    PillButton::Style sourceStyle;
    sourceStyle.font = Theme::font(9);
    sourceStyle.iconPoints = 10;
    sourceStyle.paddingX = 4;
    sourceStyle.paddingY = 4;
    sourceStyle.radius = 4;
    sourceStyle.stretches = true;
    sourceButton_ = new PillButton(QString(), QString(), sourceStyle);
    sourceButton_->setAccessibleDescription(QStringLiteral("Choose the source"));
    connect(sourceButton_, &QAbstractButton::clicked, this, &InputChannelStrip::openSourcePicker);
    errorLabel_ = themedLabel(QString(), Theme::font(7), Theme::red());
    errorLabel_->setWordWrap(true);
    // Limits the error text to two line-heights of the 7-point font, rounded up, so a long message
    // cannot push the controls further down.
    errorLabel_->setMaximumHeight(
        static_cast<int>(std::ceil(QFontMetricsF(Theme::font(7)).height() * 2)));
    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    header->addWidget(sourceButton_);
    header->addWidget(errorLabel_);
    column->addLayout(header);
    column->addWidget(new Divider(Qt::Horizontal));

    // Gain.
    gainToggle_ = new EnableToggle;
    gainToggle_->setBinding(bindField(c, c->gainEnabled));
    gainToggle_->setAccessibleName(QStringLiteral("Gain on"));
    // The knob's range is −20 to +40; its first label comes from the current gain, and the
    // subscription on `inputGain` relabels it afterwards.
    gainKnob_ = new RotaryKnob(gainLabel(c->inputGain.get()), Theme::orange(), -20.0f, 40.0f, 36);
    gainKnob_->setBinding(bindField(c, c->inputGain));
    gainKnob_->setAccessibleName(QStringLiteral("Gain"));
    column->addLayout(sectionHeader(QStringLiteral("GAIN"), gainToggle_));
    column->addWidget(gainKnob_, 0, Qt::AlignHCenter);
    column->addWidget(new Divider(Qt::Horizontal));

    // Equaliser.
    eq_ = EQSection::forChannel(engine_, c);
    column->addWidget(eq_);
    column->addWidget(new Divider(Qt::Horizontal));

    // Pan.
    panToggle_ = new EnableToggle;
    panToggle_->setBinding(bindField(c, c->panEnabled));
    panToggle_->setAccessibleName(QStringLiteral("Pan on"));
    panKnob_ = new PanKnob;
    panKnob_->setBinding(bindField(c, c->pan));
    column->addLayout(sectionHeader(QStringLiteral("PAN"), panToggle_));
    column->addWidget(panKnob_, 0, Qt::AlignHCenter);

    busButtons_ = new BusButtons(engine_);
    busButtons_->setBinding(bindField(c, c->busAssignments));
    column->addWidget(busButtons_, 0, Qt::AlignHCenter);

    muteSolo_ = new MuteSoloButtons;
    muteSolo_->setBindings(bindField(c, c->isMuted), bindField(c, c->isSolo));
    column->addWidget(muteSolo_, 0, Qt::AlignHCenter);

    column->addStretch(1);

    // Fader, always shown; inert while switched off.
    faderToggle_ = new EnableToggle;
    faderToggle_->setBinding(bindField(c, c->faderEnabled));
    faderToggle_->setAccessibleName(QStringLiteral("Fader on"));
    fader_ = new VerticalFader(180, -60.0f, 6.0f, 0.0f, 36);
    fader_->setBinding(bindField(c, c->faderLevel));
    fader_->setMeterBindings(bindField(c, c->meterLevel), bindField(c, c->peakLevel));
    // Starts in step with `faderEnabled`; the subscription registered below keeps it that way.
    fader_->setEnabled(c->faderEnabled.get());
    column->addLayout(sectionHeader(QStringLiteral("FADER"), faderToggle_));
    column->addWidget(fader_, 0, Qt::AlignHCenter);

    PillButton::Style removeStyle;
    removeStyle.color = Theme::withOpacity(Theme::red(), 0.6);
    removeStyle.iconPoints = 16;
    removeStyle.paddingX = 2;
    removeStyle.paddingY = 2;
    removeButton_ = new PillButton(QStringLiteral("xmark.circle.fill"), QString(), removeStyle);
    removeButton_->setAccessibleName(QStringLiteral("Remove Channel"));
    column->addWidget(removeButton_, 0, Qt::AlignHCenter);
    connect(removeButton_, &QAbstractButton::clicked, this, [this] {
        // The strip goes when the window follows the shorter list; keep the channel until then.
        auto keep = channel_;
        engine_.removeInputChannel(keep);
        emit removed();
    });

    // Solo changes reach the engine's solo state, whoever makes them here.
    connect(muteSolo_, &MuteSoloButtons::soloToggled, this, [this] { engine_.updateSoloState(); });

    // Visibility is applied once now because the observers registered next react only to later
    // changes.
    showGain(c->gainEnabled.get());
    subscriptions_.push_back(
        c->gainEnabled.observeDidSet([this](const bool& on) { showGain(on); }));
    subscriptions_.push_back(c->inputGain.observeDidSet(
        [this](const float& gain) { gainKnob_->setLabel(gainLabel(gain)); }));
    subscriptions_.push_back(
        c->panEnabled.observeDidSet([this](const bool& on) { panKnob_->setVisible(on); }));
    panKnob_->setVisible(c->panEnabled.get());
    subscriptions_.push_back(
        c->faderEnabled.observeDidSet([this](const bool& on) { fader_->setEnabled(on); }));
    subscriptions_.push_back(c->name.observeDidSet(
        [this](const std::string& name) { setAccessibleName(QString::fromStdString(name)); }));
    // The source's description follows the channel's problem text and the engine's lists. A
    // source's kind is set together with its problem text, sometimes just after it: the
    // description is read once both are in place.
    subscriptions_.push_back(
        c->sourceError.observeDidSet([this](const auto&) { scheduleSourceRefresh(); }));
    // Device and app list changes matter here because the button shows a listed device's name and
    // transport symbol or a capturable app's name.
    subscriptions_.push_back(engine_.availableInputDevices.observeDidSet(
        [this](const auto&) { scheduleSourceRefresh(); }));
    subscriptions_.push_back(
        engine_.capturableApps.observeDidSet([this](const auto&) { scheduleSourceRefresh(); }));
    // The first description is built synchronously so the button has its text and symbol before
    // the strip is first shown.
    refreshSource();
}

InputChannelStrip::~InputChannelStrip() {
    // Subscriptions go first so no observer capturing `this` can fire while the strip is being
    // torn down.
    subscriptions_.clear();
    if (picker_) {
        // The picker's parent is the window, not this strip, so it has to be deleted here; the
        // QPointer is null if the dialog has already closed and deleted itself.
        delete picker_;
    }
}

void InputChannelStrip::showGain(bool enabled) {
    gainKnob_->setVisible(enabled);
}

// Several notifications in one turn, such as a problem text followed by a new source kind, produce
// one refresh once control returns to the event loop. Using `this` as the timer's context drops
// the call if the strip is destroyed first.
void InputChannelStrip::scheduleSourceRefresh() {
    if (sourceRefreshPending_) {
        return;
    }
    sourceRefreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        sourceRefreshPending_ = false;
        refreshSource();
    });
}

void InputChannelStrip::refreshSource() {
    const auto& error = channel_->sourceError.get();
    // Starts from the current style so font, padding and stretching set in the constructor are
    // kept; only colour and fill change with the error.
    PillButton::Style style = sourceButton_->style();
    if (error) {
        style.color = Theme::red();
        style.fill = Theme::withOpacity(Theme::red(), 0.15);
    } else {
        style.color = Theme::textSecondary();
        style.fill = Theme::surface();
    }
    sourceButton_->setStyle(style);
    sourceButton_->setIconName(sourceIcon(*channel_, engine_));
    sourceButton_->setLabel(sourceName(*channel_, engine_));
    errorLabel_->setText(error ? QString::fromStdString(*error) : QString());
    // Hidden when there is no problem, so the empty label takes no room under the button.
    errorLabel_->setVisible(error.has_value());
}

void InputChannelStrip::openSourcePicker() {
    // A second request raises the open picker instead of stacking another one.
    if (picker_) {
        picker_->raise();
        return;
    }
    picker_ = new SourcePickerView(engine_, channel_, window());
    picker_->setAttribute(Qt::WA_DeleteOnClose);
    // Refreshes when the dialog finishes so the button shows the chosen source even when no
    // observed field has changed.
    connect(picker_, &QDialog::finished, this, [this] { refreshSource(); });
    picker_->open();
}

bool InputChannelStrip::showSourcePicker() const {
    return picker_ && picker_->isVisible();
}

void InputChannelStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the 1-pixel border on pixel centres and wholly inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(Theme::border(), 1));
    p.setBrush(Theme::channelStrip());
    p.drawRoundedRect(box, 8, 8);
}

}  // namespace qv
