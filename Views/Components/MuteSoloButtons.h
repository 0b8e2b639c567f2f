#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

#include "Foundation/Observable.h"
#include "Views/Binding.h"

namespace qv {

// A small lettered switch (24 × 20, corner radius 3): when on, `onColor` with black text, else
// the surface colour with muted text. A click or Space inverts the bound flag.
class LetterToggle : public QAbstractButton {
    Q_OBJECT

  public:
    LetterToggle(const QString& letter, QColor onColor, QWidget* parent = nullptr);

    bool isOn() const { return binding_.get(); }
    void setBinding(Binding<bool> binding);

    QSize sizeHint() const override { return QSize(24, 20); }

  signals:
    void toggledByUser(bool on);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;

  private:
    void subscribe();

    QColor onColor_;
    Binding<bool> binding_;
    Subscription subscription_;
};

// Mute ("M", red) and solo ("S", yellow) side by side, 4 apart. Main thread.
class MuteSoloButtons : public QWidget {
    Q_OBJECT

  public:
    explicit MuteSoloButtons(QWidget* parent = nullptr);

    bool isMuted() const { return mute_->isOn(); }
    bool isSolo() const { return solo_->isOn(); }
    void setBindings(Binding<bool> isMuted, Binding<bool> isSolo);
    LetterToggle* muteButton() const { return mute_; }
    LetterToggle* soloButton() const { return solo_; }

    QSize sizeHint() const override { return QSize(24 + 4 + 24, 20); }

  signals:
    void muteToggled(bool isMuted);
    // The strip calls the engine's solo update after this.
    void soloToggled(bool isSolo);

  private:
    LetterToggle* mute_;
    LetterToggle* solo_;
};

}  // namespace qv
