/*
 * LetterToggle is a lettered checkable button whose state lives in a Binding<bool>. The binding
 * drives the checked state and repainting, and a click writes the inverse back and emits
 * toggledByUser. MuteSoloButtons places a red M and a yellow S toggle in a row. It passes bindings
 * to them through setBindings and re-emits each toggle's user clicks as muteToggled or
 * soloToggled.
 */
#include "Views/Components/MuteSoloButtons.h"

#include <QHBoxLayout>
#include <QPainter>

#include "Views/Components/Painting.h"
#include "Views/Theme.h"

namespace qv {

LetterToggle::LetterToggle(const QString& letter, QColor onColor, QWidget* parent)
    : QAbstractButton(parent), onColor_(onColor), binding_(false) {
    setText(letter);
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    subscribe();
}

void LetterToggle::setBinding(Binding<bool> binding) {
    binding_ = std::move(binding);
    subscribe();
}

void LetterToggle::subscribe() {
    // Writes from elsewhere repaint the toggle and update its checked state; the current value is
    // applied directly.
    subscription_ = binding_.repaint(this, [this](const bool& on) { setChecked(on); });
    setChecked(binding_.get());
    // When the new binding holds the same value as the old one, setChecked changes nothing and
    // would not repaint, so update is called explicitly.
    update();
}

// Replaces the built-in flip: the binding is inverted first, and the checked state then follows
// it.
void LetterToggle::nextCheckState() {
    const bool on = !binding_.get();
    binding_.set(on);
    setChecked(on);
    emit toggledByUser(on);
}

void LetterToggle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Painting reads the binding, not isChecked.
    const bool on = isOn();
    const QRectF box(0, 0, 24, 20);
    painting::fillRoundedRect(p, box, 3, on ? onColor_ : Theme::surface());
    painting::drawCentredText(p, box, text(), Theme::font(10, Theme::Weight::bold),
                              on ? QColor(Qt::black) : Theme::textMuted());
    if (hasFocus()) {
        // Here the focus ring is drawn on the box itself rather than outside it.
        painting::drawFocusRing(p, box, 3);
    }
}

MuteSoloButtons::MuteSoloButtons(QWidget* parent)
    : QWidget(parent),
      mute_(new LetterToggle(QStringLiteral("M"), Theme::red(), this)),
      solo_(new LetterToggle(QStringLiteral("S"), Theme::yellow(), this)) {
    mute_->setAccessibleName(QStringLiteral("Mute"));
    solo_->setAccessibleName(QStringLiteral("Solo"));
    // No margins and a spacing of 4, which matches the 52 × 20 size hint.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(mute_);
    row->addWidget(solo_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Only user clicks are re-emitted; writes to the bindings from elsewhere emit nothing here.
    connect(mute_, &LetterToggle::toggledByUser, this, &MuteSoloButtons::muteToggled);
    connect(solo_, &LetterToggle::toggledByUser, this, &MuteSoloButtons::soloToggled);
}

void MuteSoloButtons::setBindings(Binding<bool> isMuted, Binding<bool> isSolo) {
    // Each toggle replaces its own binding and subscription and takes on the new value.
    mute_->setBinding(std::move(isMuted));
    solo_->setBinding(std::move(isSolo));
}

}  // namespace qv
