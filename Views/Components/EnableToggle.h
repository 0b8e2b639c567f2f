#pragma once

#include <QAbstractButton>

#include "Foundation/Observable.h"
#include "Views/Binding.h"

namespace qv {

// The on/off switch of a strip section (gain, EQ, pan, fader): a 12 × 12 circle, green when on,
// outlined in the border colour. A click or Space inverts the bound flag. Main thread.
class EnableToggle : public QAbstractButton {
    Q_OBJECT

  public:
    explicit EnableToggle(QWidget* parent = nullptr);

    bool isOn() const { return binding_.get(); }
    void setOn(bool on) { binding_.set(on); }
    void setBinding(Binding<bool> binding);

    QSize sizeHint() const override { return QSize(12, 12); }

  signals:
    // The user inverted the flag; it now holds `on`.
    void toggledByUser(bool on);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;

  private:
    void subscribe();

    Binding<bool> binding_;
    Subscription subscription_;
};

}  // namespace qv
