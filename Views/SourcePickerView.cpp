/*
 * Builds the modal sheet that picks an input channel's source, plus the painted header and row
 * widgets it is filled with. The constructor lays out a title bar with "Done" above a scroll area,
 * subscribes to three engine lists, and calls rebuild. rebuild runs again whenever those lists
 * change. Each rebuild throws away the previous content widget and creates a fresh one. Its rows
 * carry closures that call the engine with the shared channel and then accept the dialog. The
 * read-only accessors look only inside the current content widget.
 */
#include "Views/SourcePickerView.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

#include "Audio/MultiOutputEngine.h"
#include "Views/Components/Divider.h"
#include "Views/Components/Painting.h"
#include "Views/DeviceIcons.h"
#include "Views/Icon.h"
#include "Views/Theme.h"

namespace qv {
namespace {

QFont headerFont() {
    return Theme::font(11, Theme::Weight::bold);
}
QFont rowFont() {
    return Theme::font(12);
}
QFont detailFont() {
    return Theme::font(10);
}

void fillWith(QWidget* widget, const QColor& colour) {
    // Without auto-fill, the palette's Window colour would not be painted behind the widget's
    // children.
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
}

}  // namespace

SectionHeader::SectionHeader(QString title, QString icon, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), icon_(std::move(icon)) {
    setAccessibleName(title_);
}

QSize SectionHeader::sizeHint() const {
    const QFontMetricsF metrics(headerFont());
    // The width is the 11-wide symbol, a 6 gap, and the title. A title 80 wide gives 97.
    return QSize(static_cast<int>(std::ceil(11 + 6 + metrics.horizontalAdvance(title_))),
                 static_cast<int>(std::ceil(metrics.height())));
}

void SectionHeader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    Icon(icon_.toStdString()).paint(p, QRectF(0, (height() - 11) / 2.0, 11, 11), Theme::cyan());
    p.setFont(headerFont());
    p.setPen(Theme::cyan());
    // The text starts at 17, which is the symbol width plus the gap counted in sizeHint.
    p.drawText(QRectF(17, 0, width() - 17, height()), Qt::AlignLeft | Qt::AlignVCenter, title_);
}

SourceRow::SourceRow(QString icon, QString name, bool isSelected, std::function<void()> action,
                     QWidget* parent)
    : QAbstractButton(parent),
      icon_(std::move(icon)),
      name_(std::move(name)),
      isSelected_(isSelected) {
    setText(name_);
    setAccessibleName(name_);
    setCheckable(false);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The action is moved into the slot, so the row keeps the only copy it holds.
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

QSize SourceRow::sizeHint() const {
    double textHeight = QFontMetricsF(rowFont()).height();
    if (!detail().isEmpty()) {
        textHeight += QFontMetricsF(detailFont()).height();
    }
    // The layout is a 12 left margin, the 24 symbol column, an 8 gap, the name, and 40 of room at
    // the right. A name 100 wide gives a width of 184.
    const double width = 12 + 24 + 8 + QFontMetricsF(rowFont()).horizontalAdvance(name_) + 40;
    // The extra 16 is the 8 top and bottom inset that paintEvent applies to the text box.
    return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(textHeight + 16)));
}

void SourceRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, width(), height());
    if (isSelected_) {
        painting::fillRoundedRect(p, box, 6, Theme::withOpacity(Theme::cyan(), 0.10));
    }
    const QColor symbolColour = isSelected_ ? Theme::cyan() : Theme::textSecondary();
    const QColor nameColour = isSelected_ ? Theme::textPrimary() : Theme::textSecondary();
    const double symbol = 16;
    // The 16 symbol is centred in the 24 column, so it starts at x = 12 + 4 = 16.
    Icon(icon_.toStdString())
        .paint(p, QRectF(12 + (24 - symbol) / 2, (height() - symbol) / 2, symbol, symbol),
               symbolColour);
    const double textLeft = 12 + 24 + 8;
    // A selected row keeps 36 free at the right: a 12 margin, the 16 check mark and an 8 gap. Any
    // other row keeps only the 12 margin.
    const double checkRoom = isSelected_ ? 12 + 16 + 8 : 12;
    const QRectF textBox(textLeft, 8, width() - textLeft - checkRoom, height() - 16);
    const QFontMetricsF nameMetrics(rowFont());
    p.setFont(rowFont());
    p.setPen(nameColour);
    const QString detailText = detail();
    if (detailText.isEmpty()) {
        p.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter,
                   nameMetrics.elidedText(name_, Qt::ElideRight, textBox.width()));
    } else {
        // The name takes one line at the top of the text box. The detail fills what is left below
        // it and is not elided.
        const QRectF nameBox(textBox.left(), textBox.top(), textBox.width(), nameMetrics.height());
        p.drawText(nameBox, Qt::AlignLeft | Qt::AlignVCenter,
                   nameMetrics.elidedText(name_, Qt::ElideRight, textBox.width()));
        p.setFont(detailFont());
        p.setPen(Theme::textMuted());
        p.drawText(QRectF(textBox.left(), nameBox.bottom(), textBox.width(),
                          textBox.bottom() - nameBox.bottom()),
                   Qt::AlignLeft | Qt::AlignVCenter, detailText);
    }
    if (isSelected_) {
        Icon("checkmark.circle.fill")
            .paint(p, QRectF(width() - 12 - symbol, (height() - symbol) / 2, symbol, symbol),
                   Theme::cyan());
    }
    if (hasFocus()) {
        // The ring is inset by 1 so its stroke stays inside the widget's bounds.
        painting::drawFocusRing(p, box.adjusted(1, 1, -1, -1), 6);
    }
}

DeviceSourceRow::DeviceSourceRow(QString icon, QString name, QString detail, bool isSelected,
                                 std::function<void()> action, QWidget* parent)
    : SourceRow(std::move(icon), std::move(name), isSelected, std::move(action), parent),
      detail_(std::move(detail)) {
    // The detail is exposed for accessibility because it is otherwise only painted.
    setAccessibleDescription(detail_);
}

SourcePickerView::SourcePickerView(MultiOutputEngine& engine, std::shared_ptr<InputChannel> channel,
                                   QWidget* parent)
    : QDialog(parent), engine_(engine), channel_(std::move(channel)) {
    setWindowTitle(QStringLiteral("Select Source"));
    // Window-modal blocks only the window that opened the sheet, not the whole application.
    setWindowModality(Qt::WindowModal);
    setMinimumSize(350, 400);
    fillWith(this, Theme::background());

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* titleBar = new QWidget;
    fillWith(titleBar, Theme::surface());
    auto* titleRow = new QHBoxLayout(titleBar);
    titleRow->setContentsMargins(16, 12, 16, 12);
    titleRow->addWidget(themedLabel(QStringLiteral("Select Source"),
                                    Theme::font(13, Theme::Weight::bold), Theme::textPrimary()));
    titleRow->addStretch(1);
    done_ = new QPushButton(QStringLiteral("Done"));
    // As the default button, "Done" also answers Return, which accepts the dialog.
    done_->setDefault(true);
    done_->setAutoDefault(true);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    titleRow->addWidget(done_);
    column->addWidget(titleBar);
    column->addWidget(new Divider(Qt::Horizontal));

    auto* scroll = new QScrollArea;
    // A resizable holder follows the viewport's width. Together with no horizontal scroll bar,
    // this makes long names elide instead of scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* holder = new QWidget;
    fillWith(holder, Theme::background());
    scrollLayout_ = new QVBoxLayout(holder);
    scrollLayout_->setContentsMargins(16, 16, 16, 16);
    scrollLayout_->setSpacing(0);
    scroll->setWidget(holder);
    fillWith(scroll->viewport(), Theme::background());
    column->addWidget(scroll, 1);

    // The lists are read from the engine whenever they change, so the sheet follows devices and
    // applications that come and go while it is open.
    auto follow = [this](auto& field) {
        subscriptions_.push_back(field.observeDidSet([this](const auto&) { rebuild(); }));
    };
    follow(engine_.availableInputDevices);
    follow(engine_.capturableApps);
    follow(engine_.hasScreenCapturePermission);
    // This first call fills the sheet. Later calls come from the subscriptions above.
    rebuild();
}

void SourcePickerView::rebuild() {
    // rebuild can run inside a row's own click, when the engine call changes a list. Deleting
    // right away would destroy the widget still emitting that click, so deletion is deferred.
    // Hiding drops the old content from view and from the layout now. The QPointer becomes null
    // once it is deleted.
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget;
    auto* sections = new QVBoxLayout(content_);
    sections->setContentsMargins(0, 0, 0, 0);
    sections->setSpacing(16);
    // This requires channel_ to be non-null.
    const InputChannel& channel = *channel_;

    auto addSection = [&](const QString& title, const QString& icon) {
        auto* section = new QVBoxLayout;
        section->setSpacing(4);
        section->addWidget(new SectionHeader(title, icon));
        sections->addLayout(section);
        return section;
    };
    // Each choice calls the engine, then closes the sheet; the row may be gone by then (the
    // lists can change in the call), so nothing of it is touched afterwards.
    auto choose = [this](std::function<void(MultiOutputEngine&, std::shared_ptr<InputChannel>)> f) {
        return [this, f = std::move(f)] {
            f(engine_, channel_);
            accept();
        };
    };

    // DESELECT is always present. The other sections are added only when their list is non-empty
    // or permission is granted.
    addSection(QStringLiteral("DESELECT"), QStringLiteral("xmark.circle"))
        ->addWidget(new SourceRow(QStringLiteral("nosign"), QStringLiteral("No Source"),
                                  channel.sourceType == InputSourceType::none,
                                  choose([](MultiOutputEngine& e, std::shared_ptr<InputChannel> c) {
                                      e.clearInputSource(c);
                                  })));

    // The list is a local copy, and each row's closure captures its own device by value. A later
    // change to the engine's list therefore cannot alter what an existing row picks.
    const auto devices = engine_.availableInputDevices.get();
    if (!devices.empty()) {
        auto* section = addSection(QStringLiteral("AUDIO INPUTS"), QStringLiteral("mic.fill"));
        for (const AudioInputDevice& device : devices) {
            // A device is marked only when the source is a microphone and the IDs match. With any
            // other source type, no device row is selected, even if a stale ID matches.
            const bool selected = channel.sourceType == InputSourceType::microphone &&
                                  channel.sourceDeviceID == device.deviceID;
            section->addWidget(new DeviceSourceRow(
                deviceIcon(device.transportType), QString::fromStdString(device.name),
                deviceDetail(device.transportType, device.sampleRate, device.channelCount),
                selected, choose([device](MultiOutputEngine& e, std::shared_ptr<InputChannel> c) {
                    e.setInputSource(c, device);
                })));
        }
    }

    if (engine_.hasScreenCapturePermission.get()) {
        addSection(QStringLiteral("SYSTEM AUDIO"), QStringLiteral("speaker.wave.3.fill"))
            ->addWidget(new SourceRow(
                QStringLiteral("speaker.wave.3.fill"), QStringLiteral("All System Audio"),
                channel.sourceType == InputSourceType::systemAudio,
                choose([](MultiOutputEngine& e, std::shared_ptr<InputChannel> c) {
                    e.setInputSourceSystemAudio(c);
                })));
    }

    const auto apps = engine_.capturableApps.get();
    if (!apps.empty()) {
        auto* section =
            addSection(QStringLiteral("APPLICATIONS"), QStringLiteral("app.badge.fill"));
        for (const RunningApplication& app : apps) {
            // Applications are matched by bundle identifier, not by the shown name.
            const bool selected = channel.sourceType == InputSourceType::appAudio &&
                                  channel.sourceAppBundleId == app.bundleIdentifier;
            section->addWidget(new SourceRow(
                QStringLiteral("app.fill"), QString::fromStdString(app.applicationName), selected,
                choose([app](MultiOutputEngine& e, std::shared_ptr<InputChannel> c) {
                    e.setInputSource(c, app);
                })));
        }
    }
    // The stretch keeps the sections at the top when they are shorter than the viewport.
    sections->addStretch(1);
    // Appended after the hidden old content. It is the only visible child until the old one is
    // deleted.
    scrollLayout_->addWidget(content_);
}

std::vector<QString> SourcePickerView::sectionTitles() const {
    std::vector<QString> titles;
    if (content_) {
        // Searching only the current content_ keeps headers from replaced content, still alive
        // until its deferred deletion, out of the result.
        for (auto* header : content_->findChildren<SectionHeader*>()) {
            titles.push_back(header->title());
        }
    }
    return titles;
}

std::vector<SourceRow*> SourcePickerView::rows() const {
    std::vector<SourceRow*> list;
    if (content_) {
        // DeviceSourceRow derives from SourceRow, so device rows are included here too.
        for (auto* row : content_->findChildren<SourceRow*>()) {
            list.push_back(row);
        }
    }
    return list;
}

SourceRow* SourcePickerView::row(const QString& name) const {
    for (SourceRow* r : rows()) {
        // When names repeat, for example two applications with the same name, the first match in
        // rows() is returned. The result is nullptr when none match.
        if (r->name() == name) {
            return r;
        }
    }
    return nullptr;
}

}  // namespace qv
