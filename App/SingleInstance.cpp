/*
 * Keeps one mixer per user by taking an exclusive flock on a lock file in a per-user folder, then
 * serving a local socket next to it. `claim` must succeed before `listen`, which reuses the socket
 * path that `claim` stored. Each connection may send one newline-ended line; the handler's answer
 * goes back as one line, and the server then disconnects, while a timer aborts clients that stay
 * silent. `send` is the client side: it connects to the same path, writes a line and waits for one
 * answer line. Every `error` pointer is written without a null check, so callers must pass one.
 */
#include "App/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QVariant>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qv {
namespace {

// A command is one short line; anything longer is refused.
constexpr qsizetype kMaxLineBytes = 4096;
// A client that says nothing for this long is sent away, ms.
constexpr int kIdleClientMs = 5000;

// A folder that only this user may enter.
bool isPrivateFolder(const std::string& path) {
    // lstat does not follow links, so a symbolic link placed at the path is not a directory here;
    // mode & 077 rejects any group or other permission bit.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

SingleInstance::SingleInstance() = default;

// The server is closed before the lock is released, so its socket file is gone before another
// process can take the lock and create its own.
SingleInstance::~SingleInstance() {
    if (server_) {
        server_->close();  // removes the socket file
        server_.reset();
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_);  // and with it the lock
    }
}

std::optional<std::string> SingleInstance::runtimeFolder(std::string* error) {
    // `XDG_RUNTIME_DIR` is used only when it is set, non-empty and an existing directory; only the
    // fallback folder is checked for privacy.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::error_code ec;
        if (std::filesystem::is_directory(runtime, ec)) {
            return std::string(runtime);
        }
    }
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) {
        // When the system's temporary folder cannot be determined, /tmp is used.
        temp = "/tmp";
    }
    // For user id 1000 this gives "/tmp/quorvanta-1000".
    const std::string folder = (temp / ("quorvanta-" + std::to_string(::getuid()))).string();
    // EEXIST is accepted so a later run reuses the folder; whether it is really ours is checked
    // next.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + folder + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Another user may have made the folder first: then it is not ours to use.
    if (!isPrivateFolder(folder)) {
        *error = folder + " is not a private folder of this user";
        return std::nullopt;
    }
    return folder;
}

std::optional<std::string> SingleInstance::socketPath(std::string* error) {
    auto folder = runtimeFolder(error);
    if (!folder) {
        return std::nullopt;
    }
    return *folder + "/quorvanta.sock";
}

SingleInstance::Claim SingleInstance::claim(std::string* error) {
    auto folder = runtimeFolder(error);
    if (!folder) {
        return Claim::failed;
    }
    const std::string lockPath = *folder + "/quorvanta.lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        *error = "cannot open " + lockPath + ": " + std::strerror(errno);
        return Claim::failed;
    }
    // LOCK_NB returns at once instead of waiting. EWOULDBLOCK means another process holds the
    // lock; errno is saved first because close may change it.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(lockFd_);
        lockFd_ = -1;
        if (code == EWOULDBLOCK) {
            return Claim::alreadyRunning;
        }
        *error = "cannot lock " + lockPath + ": " + std::strerror(code);
        return Claim::failed;
    }
    // Set only on a successful claim; `listen` depends on it.
    socketPath_ = *folder + "/quorvanta.sock";
    return Claim::claimed;
}

bool SingleInstance::listen(Handler handler, std::string* error) {
    if (lockFd_ < 0) {
        *error = "the instance lock is not held";
        return false;
    }
    // We hold the lock: a socket file there is left over from a mixer that ended abruptly.
    QLocalServer::removeServer(QString::fromStdString(socketPath_));
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(QString::fromStdString(socketPath_))) {
        *error = "cannot listen on " + socketPath_ + ": " + server_->errorString().toStdString();
        server_.reset();
        return false;
    }
    // The connection's context is `server_`, so this handler goes away with the server; each
    // signal drains every pending client.
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this, handler] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            // The timer is parented to the client, so deleteLater on disconnect frees both.
            auto* idle = new QTimer(client);
            idle->setSingleShot(true);
            QObject::connect(idle, &QTimer::timeout, client, &QLocalSocket::abort);
            idle->start(kIdleClientMs);
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(client, &QLocalSocket::readyRead, client, [client, handler, idle] {
                // Only the first line of a connection is answered; anything after it is read and
                // discarded so it does not pile up.
                if (idle->property("answered").toBool()) {
                    client->readAll();
                    return;
                }
                // Partial data is kept in the client's "pending" property across readyRead calls
                // until a newline arrives.
                QByteArray pending = client->property("pending").toByteArray() + client->readAll();
                const qsizetype end = pending.indexOf('\n');
                std::string answer;
                // A newline at offset 4096 is still accepted. Once 4097 bytes have arrived with no
                // newline, or when the newline comes later than that, the command is refused.
                if (end < 0 && pending.size() <= kMaxLineBytes) {
                    client->setProperty("pending", pending);
                    return;
                }
                if (end < 0 || end > kMaxLineBytes) {
                    answer = "the command is longer than 4096 bytes";
                } else {
                    answer = handler(pending.left(end).toStdString());
                }
                idle->stop();
                idle->setProperty("answered", true);
                client->write(QByteArray::fromStdString(answer) + "\n");
                // The socket writes any pending answer before it closes.
                client->disconnectFromServer();
            });
        }
    });
    return true;
}

std::optional<std::string> SingleInstance::send(const std::string& line, std::string* error,
                                                int timeoutMs) {
    auto path = socketPath(error);
    if (!path) {
        return std::nullopt;
    }
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(*path));
    if (!socket.waitForConnected(timeoutMs)) {
        const auto code = socket.error();
        // ConnectionRefused also covers a socket file that is left behind with no listener.
        if (code == QLocalSocket::ServerNotFoundError ||
            code == QLocalSocket::ConnectionRefusedError) {
            *error = "no Quorvanta is running";
        } else {
            *error = "cannot reach the running Quorvanta: " + socket.errorString().toStdString();
        }
        return std::nullopt;
    }
    socket.write(QByteArray::fromStdString(line) + "\n");
    socket.flush();
    QByteArray answer;
    // Each wait may take up to `timeoutMs`, so an answer that trickles in can take longer in
    // total.
    while (!answer.contains('\n')) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(timeoutMs)) {
            answer += socket.readAll();
            break;
        }
        answer += socket.readAll();
    }
    const qsizetype end = answer.indexOf('\n');
    if (end < 0) {
        *error = "the running Quorvanta did not answer";
        return std::nullopt;
    }
    return answer.left(end).toStdString();
}

}  // namespace qv
