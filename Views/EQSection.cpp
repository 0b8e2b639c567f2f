/*
 * Builds the equaliser section for a channel or a bus and keeps its editor in step with the
 * owner's layout and on/off settings. The two factories differ only in the target, the knob size,
 * the dropdown class and a factory for the bars editor. The private constructor builds the header,
 * binds the dropdown and the toggle to their settings fields, and observes both fields. Any change
 * to either field calls rebuildEditor. It discards the shown editor and builds the knobs or bars
 * for the current layout, or nothing while the EQ is off. Edits from the dropdown, the toggle and
 * the knobs each call the target's refresh.
 */
#include "Views/EQSection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Views/Components/EnableToggle.h"
#include "Views/Components/RotaryKnob.h"
#include "Views/EQ11BandView.h"
#include "Views/EQTypeDropdown.h"
#include "Views/Theme.h"

namespace qv {

EQSection* EQSection::forChannel(MultiOutputEngine& engine,
                                 const std::shared_ptr<InputChannel>& channel, QWidget* parent) {
    // The lambda captures the engine by reference and the channel by shared pointer, so the engine
    // must outlive the section. The bars editor is made only when an 11-band layout is shown.
    return new EQSection(
        EQTarget::channel(engine, channel), kChannelKnobSize, new EQTypeDropdown,
        [&engine, channel](QWidget* p) { return new EQ11BandView(channel, engine, p); }, parent);
}

EQSection* EQSection::forBus(MultiOutputEngine& engine, const std::shared_ptr<OutputBus>& bus,
                             QWidget* parent) {
    return new EQSection(
        EQTarget::bus(engine, bus), kBusKnobSize, new BusEQTypeDropdown,
        [&engine, bus](QWidget* p) { return new BusEQ11BandView(bus, engine, p); }, parent);
}

EQSection::EQSection(EQTarget target, double knobSize, EQTypeDropdown* dropdown, BandsFactory bands,
                     QWidget* parent)
    : QWidget(parent),
      target_(std::move(target)),
      knobSize_(knobSize),
      makeBands_(std::move(bands)),
      dropdown_(dropdown),
      toggle_(new EnableToggle) {
    // A reference into the shared settings that target_ holds, so it stays valid while the section
    // exists.
    EQSettings& settings = *target_.settings;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    auto* title = new QLabel(QStringLiteral("EQ"));
    title->setFont(Theme::font(9, Theme::Weight::bold));
    QPalette palette = title->palette();
    palette.setColor(QPalette::WindowText, Theme::textMuted());
    title->setPalette(palette);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(dropdown_);
    header->addWidget(toggle_);
    column->addLayout(header);

    editorLayout_ = new QVBoxLayout;
    editorLayout_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(editorLayout_);

    std::shared_ptr<EQSettings> owner = target_.settings;
    dropdown_->setBinding(bindField(owner, settings.eqType));
    dropdown_->setAccessibleDescription(QStringLiteral("Equaliser layout"));
    // choose writes the bound layout before emitting changed, so this refresh reads the new
    // layout.
    connect(dropdown_, &EQTypeDropdown::changed, this, [this] { target_.refresh(); });

    toggle_->setBinding(bindField(owner, settings.eqEnabled));
    toggle_->setAccessibleName(QStringLiteral("EQ on"));
    connect(toggle_, &EnableToggle::toggledByUser, this, [this] { target_.refresh(); });

    // Both observers rebuild the editor whether the field was set from this section or from
    // elsewhere.
    typeSubscription_ = settings.eqType.observeDidSet([this](const EQType&) { rebuildEditor(); });
    enabledSubscription_ =
        settings.eqEnabled.observeDidSet([this](const bool&) { rebuildEditor(); });
    // Builds the editor for the settings as they are now, because the observers run only when a
    // field is later set.
    rebuildEditor();
}

RotaryKnob* EQSection::addKnob(const QString& label, const QString& name, const QColor& color,
                               Published<float>& field) {
    // The knob is parented to the current editor, so the next rebuild deletes it with the editor.
    // addKnob may run only after rebuildEditor has created editor_.
    auto* knob = new RotaryKnob(label, color, -kKnobRange, kKnobRange, knobSize_, editor_);
    knob->setBinding(bindField(target_.settings, field));
    knob->setAccessibleName(name);
    // A drag refreshes on every change, so the sound follows the knob.
    connect(knob, &RotaryKnob::valueEdited, this, [this] { target_.refresh(); });
    editor_->layout()->addWidget(knob);
    editor_->layout()->setAlignment(knob, Qt::AlignHCenter);
    knobs_.push_back(knob);
    return knob;
}

void EQSection::rebuildEditor() {
    // Hidden at once so it leaves the screen now; deleteLater destroys it, and its knobs or bars
    // with it, once control returns to the event loop. editor_ is a QPointer, so it reads null if
    // the widget is already gone.
    if (editor_) {
        editor_->hide();
        editor_->deleteLater();
    }
    // Cleared before a new editor exists, so knobs() and bandsEditor() never point into the widget
    // that awaits deletion.
    editor_ = nullptr;
    knobs_.clear();
    bands_ = nullptr;
    EQSettings& settings = *target_.settings;
    // With the EQ off no editor is built. updateGeometry lets the parent layout shrink the section
    // to its header.
    if (!settings.eqEnabled.get()) {
        updateGeometry();
        return;
    }
    editor_ = new QWidget(this);
    auto* layout = new QVBoxLayout(editor_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // Each layout binds only its own gain fields, so switching leaves the other gains untouched.
    // For example, going from 3-band to 2-band drops the MID knob but keeps eqMidGain.
    switch (settings.eqType.get()) {
        case EQType::bands2:
            addKnob(QStringLiteral("HI"), QStringLiteral("EQ high"), Theme::cyan(),
                    settings.eqHighGain);
            addKnob(QStringLiteral("LOW"), QStringLiteral("EQ low"), Theme::green(),
                    settings.eqLowGain);
            break;
        case EQType::bands3:
            addKnob(QStringLiteral("HI"), QStringLiteral("EQ high"), Theme::cyan(),
                    settings.eqHighGain);
            addKnob(QStringLiteral("MID"), QStringLiteral("EQ mid"), Theme::orange(),
                    settings.eqMidGain);
            addKnob(QStringLiteral("LOW"), QStringLiteral("EQ low"), Theme::green(),
                    settings.eqLowGain);
            break;
        case EQType::bands11:
            // The factory returns the channel or bus bars editor, parented to editor_, so it is
            // deleted along with it.
            bands_ = makeBands_(editor_);
            layout->addWidget(bands_);
            break;
    }
    // editorLayout_ sits below the header in the column, so the editor always appears under it.
    editorLayout_->addWidget(editor_);
    editor_->show();
    updateGeometry();
}

}  // namespace qv
