/*
 * Builds a Qt dialog about the loopback device that the ECO power mode listens on. It shows
 * whether the device exists, offers a button that asks the injected create callback to make it,
 * and shows read-only configuration lines for PulseAudio, PipeWire and pactl. The constructor asks
 * isPresent once to set the status text and the button. createNow hands create_ a completion
 * callback that shows outcomeText. A shared flag that the destructor clears stops a late
 * completion from touching the dialog after it is gone.
 */
#include "App/DriverSetup.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {
namespace {

// The line is read-only, so it can be selected and copied but not edited. Moving the cursor to 0
// keeps the start of a long line visible. The object name lets the widget be found by name.
QLineEdit* configLine(const std::string& text, const char* name, QWidget* parent) {
    auto* line = new QLineEdit(QString::fromStdString(text), parent);
    line->setObjectName(QString::fromLatin1(name));
    line->setReadOnly(true);
    line->setCursorPosition(0);
    line->setMinimumWidth(520);
    return line;
}

// Text can be selected with the mouse but not edited.
QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

DriverSetupDialog::DriverSetupDialog(Create create, std::function<bool()> isPresent,
                                     QWidget* parent)
    : QDialog(parent), create_(std::move(create)), isPresent_(std::move(isPresent)) {
    setWindowTitle(QStringLiteral("Quorvanta System — Audio Device"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(10);

    auto* title = new QLabel(QStringLiteral("Quorvanta System"), this);
    QFont bold = title->font();
    bold.setPixelSize(16);
    bold.setBold(true);
    title->setFont(bold);
    stack->addWidget(title);
    stack->addWidget(wrapped(
        QStringLiteral("In the ECO power mode the mixer stops after a minute of silence and "
                       "listens on a loopback device named “Quorvanta System” for audio that "
                       "should wake it. On Linux that device is a null sink of your sound "
                       "server: what plays into it is heard on its monitor. No driver needs to "
                       "be installed."),
        this));

    status_ = wrapped(QString(), this);
    status_->setObjectName(QStringLiteral("status"));
    stack->addWidget(status_);
    createButton_ = new QPushButton(QStringLiteral("Create Device Now"), this);
    createButton_->setObjectName(QStringLiteral("createButton"));
    auto* createRow = new QHBoxLayout;
    createRow->addWidget(createButton_);
    createRow->addStretch(1);
    stack->addLayout(createRow);

    stack->addSpacing(6);
    stack->addWidget(wrapped(
        QStringLiteral("A device created here lasts until the sound server restarts. To keep it, "
                       "add this line to ~/.config/pulse/default.pa (PulseAudio, after its "
                       "“.include /etc/pulse/default.pa” line):"),
        this));
    stack->addWidget(
        configLine(PulseLoopbackDevice::pulseAudioConfigLine(), "pulseAudioLine", this));
    stack->addWidget(wrapped(QStringLiteral("or, with PipeWire, save this line as "
                                            "~/.config/pipewire/pipewire.conf.d/"
                                            "quorvanta-system.conf:"),
                             this));
    stack->addWidget(configLine(PulseLoopbackDevice::pipeWireConfigLine(), "pipeWireLine", this));
    stack->addWidget(wrapped(QStringLiteral("To create it once from a terminal:"), this));
    stack->addWidget(configLine(PulseLoopbackDevice::pactlLine(), "pactlLine", this));

    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    auto* closeRow = new QHBoxLayout;
    closeRow->addStretch(1);
    closeRow->addWidget(close);
    stack->addLayout(closeRow);

    // An empty isPresent_ counts as "not there", which leaves the button enabled. The status is
    // worked out only here and later changed only by createNow.
    const bool present = isPresent_ && isPresent_();
    status_->setText(present ? QStringLiteral("“Quorvanta System” is there: the ECO mode listens "
                                              "on it.")
                             : QStringLiteral("“Quorvanta System” is not there yet."));
    createButton_->setEnabled(!present);
    // Passing this as the context drops the connection when the dialog is destroyed.
    QObject::connect(createButton_, &QPushButton::clicked, this, [this] { createNow(); });
    QObject::connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // Close is the default button, so Enter closes the dialog.
    close->setDefault(true);
    close->setFocus();
}

// A completion that arrives after this point finds the flag false, or its weak pointer expired,
// and returns without touching the destroyed widgets.
DriverSetupDialog::~DriverSetupDialog() {
    *alive_ = false;
}

// Only noServer and failed include the detail text. failed, and any kind not listed, reach the
// final return after the switch.
QString DriverSetupDialog::outcomeText(const LoopbackOutcome& outcome) {
    const QString detail = QString::fromStdString(outcome.detail);
    switch (outcome.kind) {
        case LoopbackOutcome::Kind::created:
            return QStringLiteral(
                "“Quorvanta System” was created on the sound server. The mixer "
                "finds it by itself.");
        case LoopbackOutcome::Kind::alreadyPresent:
            return QStringLiteral("“Quorvanta System” is already there.");
        case LoopbackOutcome::Kind::noServer:
            return QStringLiteral(
                       "No sound server answers, so the device cannot be created now "
                       "(%1). Start PulseAudio or PipeWire, or use the lines below.")
                .arg(detail);
        case LoopbackOutcome::Kind::failed:
            break;
    }
    return QStringLiteral("The sound server did not create the device: %1").arg(detail);
}

// Without a create callback, clicking the button does nothing.
void DriverSetupDialog::createNow() {
    if (!create_) {
        return;
    }
    // The button is disabled before the request, so further clicks cannot start a second one while
    // this one is pending.
    createButton_->setEnabled(false);
    status_->setText(QStringLiteral("Creating “Quorvanta System”…"));
    std::weak_ptr<bool> alive = alive_;
    // The completion holds only a weak copy of the flag, so it does not keep the dialog's state
    // alive.
    create_([this, alive](LoopbackOutcome outcome) {
        if (auto a = alive.lock(); !a || !*a) {
            return;
        }
        status_->setText(outcomeText(outcome));
        const bool done = outcome.kind == LoopbackOutcome::Kind::created ||
                          outcome.kind == LoopbackOutcome::Kind::alreadyPresent;
        // The button comes back only after an outcome other than created or alreadyPresent, so the
        // user can try again after a failure.
        createButton_->setEnabled(!done);
    });
}

}  // namespace qv
