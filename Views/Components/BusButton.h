#pragma once

#include <QAbstractButton>

namespace qv {

// One bus's assignment switch: the bus id in 20 × 20 (corner radius 3), filled in the bus
// colour with black text when active, else the surface colour with muted text, always outlined
// in the bus colour at half opacity. A click asks its owner to toggle (onToggle); the owner
// sets `isActive`. Main thread.
class BusButton : public QAbstractButton {
    Q_OBJECT

  public:
    explicit BusButton(int busId, QWidget* parent = nullptr);

    int busId() const { return busId_; }
    bool isActive() const { return isChecked(); }
    void setActive(bool active) { setChecked(active); }

    QSize sizeHint() const override { return QSize(20, 20); }

  signals:
    void onToggle(int busId);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;

  private:
    int busId_;
};

}  // namespace qv
