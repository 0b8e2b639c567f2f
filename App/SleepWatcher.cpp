/*
 * Turns logind's PrepareForSleep signal on the system bus into calls of the two callbacks given at
 * construction. Nothing arrives until `start` succeeds; when it returns false, the callbacks are
 * never called.
 */
#include "App/SleepWatcher.h"

#include <QDBusConnection>
#include <QDBusError>

#include "Foundation/Log.h"

namespace qv {

SleepWatcher::SleepWatcher(std::function<void()> willSleep, std::function<void()> didWake,
                           QObject* parent)
    : QObject(parent), willSleep_(std::move(willSleep)), didWake_(std::move(didWake)) {}

bool SleepWatcher::start() {
    QDBusConnection bus = QDBusConnection::systemBus();
    // The bus's last error is added to the log line only when it has a message.
    if (!bus.isConnected()) {
        const QString reason = bus.lastError().message();
        Log::line("⚠️ No system bus - sleep and wake are not followed" +
                  (reason.isEmpty() ? std::string() : " (" + reason.toStdString() + ")"));
        return false;
    }
    // Naming the service makes the bus deliver the signal only when logind itself sends it.
    const bool connected = bus.connect(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
        SLOT(prepareForSleep(bool)));
    // A failed connect is logged with the bus's reason and leaves the watcher inert.
    if (!connected) {
        Log::line("⚠️ Could not follow sleep and wake on the system bus: " +
                  bus.lastError().message().toStdString());
        return false;
    }
    Log::line("👂 Sleep and wake followed on the system bus");
    return true;
}

// The callbacks are called without a check, so both must be non-empty.
void SleepWatcher::prepareForSleep(bool isGoingToSleep) {
    if (isGoingToSleep) {
        willSleep_();
    } else {
        didWake_();
    }
}

}  // namespace qv
