#pragma once

#include <QWidget>

#include <set>
#include <vector>

#include "Audio/MixerState.h"
#include "Foundation/Observable.h"
#include "Views/Binding.h"
#include "Views/Components/BusButton.h"

namespace qv {

// The caption "BUS" over one BusButton per bus of the mixer (3 apart, in list order); a button
// is active while the bound assignments hold its bus, and a click adds or removes that bus.
// Follows the mixer's bus list. Main thread; `mixer` outlives the widget.
class BusButtons : public QWidget {
    Q_OBJECT

  public:
    explicit BusButtons(MixerState& mixer, QWidget* parent = nullptr);

    std::set<int> assignments() const { return assignments_.get(); }
    void setBinding(Binding<std::set<int>> assignments);
    const std::vector<BusButton*>& buttons() const { return buttons_; }

    QSize sizeHint() const override;
    // Without gaps: the row narrows to fit a strip.
    QSize minimumSizeHint() const override;

  signals:
    // The user changed the assignments; they now hold `assignments`.
    void assignmentsEdited(const std::set<int>& assignments);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void rebuild(const std::vector<std::shared_ptr<OutputBus>>& busses);
    void layoutButtons();
    void refreshStates();
    void toggle(int busId);
    double captionHeight() const;

    MixerState& mixer_;
    Binding<std::set<int>> assignments_;
    Subscription assignmentsSubscription_;
    Subscription bussesSubscription_;
    std::vector<BusButton*> buttons_;
};

}  // namespace qv
