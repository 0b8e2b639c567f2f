#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <vector>

#include "Audio/MixerTypes.h"
#include "Foundation/Observable.h"
#include "Views/Binding.h"

namespace qv {

// One row of the layout list: the layout's name, and a checkmark on the selected one.
class EQTypeRow : public QAbstractButton {
    Q_OBJECT

  public:
    EQTypeRow(EQType type, bool isSelected, QWidget* parent = nullptr);
    EQType type() const { return type_; }
    bool isSelected() const { return isChecked(); }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override {}

  private:
    EQType type_;
};

// The list of equaliser layouts (90 wide): 2-Band, 3-Band and 11-Band with dividers between
// them. Shown as a popup under its dropdown, closing on a click elsewhere or Escape; it can
// also sit inside another widget. Arrow keys move between rows, Return or Space chooses.
class EQTypePopover : public QWidget {
    Q_OBJECT

  public:
    // `anchor` (may be null) is the button that opened it: a press on it closes the popup
    // without opening it again.
    EQTypePopover(EQType selected, QWidget* anchor, QWidget* parent = nullptr,
                  Qt::WindowFlags flags = Qt::Popup);

    const std::vector<EQTypeRow*>& rows() const { return rows_; }
    QSize sizeHint() const override;

    static constexpr int kWidth = 90;

  signals:
    void chosen(EQType type);
    void closed();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QPointer<QWidget> anchor_;
    std::vector<EQTypeRow*> rows_;
};

// The equaliser layout selector: the current layout's name and a chevron, in red on the
// surface colour. A click opens the layout list (a click while it is open closes it);
// choosing a row sets the bound layout, closes the list and then emits `changed` (also when
// the chosen layout is the current one). Main thread.
class EQTypeDropdown : public QAbstractButton {
    Q_OBJECT

  public:
    explicit EQTypeDropdown(QWidget* parent = nullptr);

    EQType selectedType() const { return selectedType_.get(); }
    void setBinding(Binding<EQType> selectedType);

    bool showPopover() const { return popover_ != nullptr && popover_->isVisible(); }
    EQTypePopover* popover() const { return popover_; }
    void setPopoverShown(bool shown);
    // Chooses `type` as a row of the list does.
    void choose(EQType type);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  signals:
    // Runs after a choice (the owner refreshes its equaliser).
    void changed();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override {}

  private:
    void subscribe();
    void updateAccessibleName();

    Binding<EQType> selectedType_;
    Subscription subscription_;
    QPointer<EQTypePopover> popover_;
};

// The bus strip's layout selector; identical to the channel's.
class BusEQTypeDropdown : public EQTypeDropdown {
    Q_OBJECT

  public:
    using EQTypeDropdown::EQTypeDropdown;
};

}  // namespace qv
