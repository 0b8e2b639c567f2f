#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLocalServer;

namespace qv {

// One mixer per user session. The running mixer holds a lock file and listens on a local
// socket, both in the user's runtime folder ($XDG_RUNTIME_DIR, else a private folder in the
// temporary folder); a second start hands its request to the running one over that socket
// instead of starting another mixer. The same socket carries the commands of
// `quorvanta --send`: one line in, one line of answer back.
//
// The lock (flock on "quorvanta.lock") is what decides which process runs: the system drops it
// when its holder ends, however that happens, so the socket file a crashed mixer left behind
// never keeps a new one from starting. Main thread.
class SingleInstance {
  public:
    enum class Claim { claimed, alreadyRunning, failed };
    using Handler = std::function<std::string(const std::string& line)>;

    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The folder of the lock and socket; created (mode 0700) when it is the fallback. Nothing
    // and the reason when no private folder can be had.
    static std::optional<std::string> runtimeFolder(std::string* error);
    // The socket of the running mixer.
    static std::optional<std::string> socketPath(std::string* error);

    // Takes the lock of the session's mixer.
    Claim claim(std::string* error);
    // After a successful claim: answers every command line with `handler` (on the main
    // thread, on the Qt event loop). False and the reason when the socket cannot be opened.
    bool listen(Handler handler, std::string* error);

    // Hands one command line to the running mixer and returns its answer line. Nothing and the
    // reason when no mixer runs or it does not answer within `timeoutMs`.
    static std::optional<std::string> send(const std::string& line, std::string* error,
                                           int timeoutMs = 5000);

  private:
    int lockFd_ = -1;
    std::string socketPath_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace qv
