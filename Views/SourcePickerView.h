#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "Foundation/Observable.h"

class QPushButton;
class QVBoxLayout;

namespace qv {

class InputChannel;
class MultiOutputEngine;

// A section's title with its symbol, both in cyan.
class SectionHeader : public QWidget {
    Q_OBJECT

  public:
    SectionHeader(QString title, QString icon, QWidget* parent = nullptr);
    const QString& title() const { return title_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString title_;
    QString icon_;
};

// One choice of the picker: its symbol in a 24-wide column, its name and, when selected, a
// check mark; the selected row is highlighted in cyan. A click runs `action`.
class SourceRow : public QAbstractButton {
    Q_OBJECT

  public:
    SourceRow(QString icon, QString name, bool isSelected, std::function<void()> action,
              QWidget* parent = nullptr);

    const QString& iconName() const { return icon_; }
    const QString& name() const { return name_; }
    bool isSelected() const { return isSelected_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    virtual QString detail() const { return {}; }

  private:
    QString icon_;
    QString name_;
    bool isSelected_;
};

// A device's row: the name over its detail ("USB · 48kHz · 2ch").
class DeviceSourceRow : public SourceRow {
    Q_OBJECT

  public:
    DeviceSourceRow(QString icon, QString name, QString detail, bool isSelected,
                    std::function<void()> action, QWidget* parent = nullptr);
    QString detail() const override { return detail_; }

  private:
    QString detail_;
};

// The sheet that chooses a channel's source: "Select Source" with "Done", then the sections
// DESELECT ("No Source"), AUDIO INPUTS (one row per input device), SYSTEM AUDIO (only with
// capture permission) and APPLICATIONS (one row per capturable application), each section
// only when it has rows. It lists what the engine knows and follows it while open (a device
// plugged in appears). Choosing a row sets the channel's source through the engine and closes
// the sheet. Window-modal over the window that opened it. Main thread.
class SourcePickerView : public QDialog {
    Q_OBJECT

  public:
    SourcePickerView(MultiOutputEngine& engine, std::shared_ptr<InputChannel> channel,
                     QWidget* parent = nullptr);

    // The sections shown now, top to bottom, and every row in their order.
    std::vector<QString> sectionTitles() const;
    std::vector<SourceRow*> rows() const;
    SourceRow* row(const QString& name) const;
    QPushButton* doneButton() const { return done_; }

  private:
    void rebuild();

    MultiOutputEngine& engine_;
    std::shared_ptr<InputChannel> channel_;
    QPushButton* done_;
    QVBoxLayout* scrollLayout_;
    QPointer<QWidget> content_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace qv
