#pragma once

#include <functional>
#include <string>

#include <QWidget>

#include "Foundation/SettingsStore.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace qv {

// The end-user agreement, shown before the tray icon and the automatic preset load at the
// first launch and whenever the agreement's version changes. "I Agree" is enabled once the
// end of the text has been in view; it stores the version and calls `onAccept`. "Decline"
// calls `onDecline` and stores nothing. Closing the window does neither. Main thread.
class EulaView final : public QWidget {
  public:
    // The agreement's current version; a different stored version asks again.
    static constexpr const char* kCurrentVersion = "2026-03-28";
    static constexpr const char* kAcceptedVersionKey = "kessra_eula_accepted_version";

    EulaView(SettingsStore& settings, std::function<void()> onAccept,
             std::function<void()> onDecline, QWidget* parent = nullptr);

    // Whether the stored version is exactly the current one.
    static bool isAccepted(const SettingsStore& settings);
    // The agreement itself: a title line, the date and version, numbered sections.
    static const std::string& agreementText();

    bool hasScrolledToBottom() const { return hasScrolledToBottom_; }
    // Shows the window in the middle of its screen, in front, with the keyboard focus.
    void showCentred();

  protected:
    void showEvent(QShowEvent* event) override;
    // Home and End move through the text, as in a document.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void checkScrolledToBottom();
    void markScrolledToBottom();

    SettingsStore& settings_;
    std::function<void()> onAccept_;
    std::function<void()> onDecline_;
    bool hasScrolledToBottom_ = false;
    QScrollArea* scrollArea_ = nullptr;
    QWidget* endMarker_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* agree_ = nullptr;
};

}  // namespace qv
