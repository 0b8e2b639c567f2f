#pragma once

#include <QObject>

#include <functional>
#include <string>

namespace qv {

// Follows the system's sleep and wake through logind: its PrepareForSleep(true) signal comes
// before the machine sleeps, PrepareForSleep(false) after it woke. Only the signal of the
// bus name's owner (logind) counts. Without a system bus the program runs on and says so once.
// Main thread.
class SleepWatcher final : public QObject {
    Q_OBJECT

  public:
    SleepWatcher(std::function<void()> willSleep, std::function<void()> didWake,
                 QObject* parent = nullptr);

    // Connects to the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the system's own). False (and
    // the log line) when there is none.
    bool start();

  private slots:
    void prepareForSleep(bool isGoingToSleep);

  private:
    std::function<void()> willSleep_;
    std::function<void()> didWake_;
};

}  // namespace qv
