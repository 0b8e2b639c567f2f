#pragma once

// Records what a real-time section (RealtimeScope: a render or I/O cycle) must never do: allocate,
// free, lock, make a blocking system call or write a log line. Include it in exactly one file of
// a test program (instead of RealtimeAllocations.h and RealtimeLocks.h, which it includes): it
// replaces, in the program, operator new and delete, the C allocator (malloc, calloc, realloc,
// the aligned forms, free), the pthread locks and waits, the blocking system calls (sleeps,
// reads and writes, polls, sockets, opening and syncing files, futex through syscall()) and the
// C library's writes to a stream. Each counts when the calling thread is inside a real-time
// section and then does what the C library does. Log lines are counted through a Log sink
// (RealtimeLogWatch), since the log may be captured rather than written.
//
// Calls the C library makes inside itself are not seen, only those our code (and the C++
// library) makes. Under a sanitizer, which owns the C allocator, only operator new and delete
// count allocations.

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "Foundation/Log.h"
#include "Foundation/RealtimeScope.h"
#include "tests/Support/RealtimeAllocations.h"
#include "tests/Support/RealtimeLocks.h"

namespace qv::testing {

struct RealtimeViolations {
    enum Kind { allocation, release, lock, blockingCall, logWrite, kindCount };

    static inline std::atomic<long> counts[kindCount] = {};
    // The first call of each kind seen, by name.
    static inline std::atomic<const char*> first[kindCount] = {};

    static void note(Kind kind, const char* call) {
        if (!RealtimeScope::isActive()) {
            return;
        }
        counts[kind].fetch_add(1, std::memory_order_relaxed);
        const char* none = nullptr;
        first[kind].compare_exchange_strong(none, call, std::memory_order_relaxed);
    }

    static void reset() {
        for (int k = 0; k < kindCount; ++k) {
            counts[k] = 0;
            first[k] = nullptr;
        }
        RealtimeAllocations::reset();
        RealtimeLocks::reset();
    }

    // Everything counted, operator new and delete and pthread_mutex_lock included.
    static long total() {
        long sum =
            RealtimeAllocations::allocations + RealtimeAllocations::releases + RealtimeLocks::locks;
        for (int k = 0; k < kindCount; ++k) {
            sum += counts[k];
        }
        return sum;
    }

    static std::string describe() {
        static const char* const names[kindCount] = {"allocations", "releases", "locks",
                                                     "blocking calls", "log writes"};
        std::string text = "operator new " + std::to_string(RealtimeAllocations::allocations) +
                           ", operator delete " + std::to_string(RealtimeAllocations::releases) +
                           ", pthread_mutex_lock " + std::to_string(RealtimeLocks::locks);
        for (int k = 0; k < kindCount; ++k) {
            text += std::string(", ") + names[k] + " " + std::to_string(counts[k].load());
            if (const char* call = first[k].load()) {
                text += std::string(" (first: ") + call + ")";
            }
        }
        return text;
    }
};

// Counts the log lines written inside a real-time section while it exists; lines go on to the
// sink that was there before (or to stdout and stderr).
class RealtimeLogWatch {
  public:
    RealtimeLogWatch() {
        previous_ = Log::setSink([this](Log::Channel channel, std::string_view text) {
            RealtimeViolations::note(RealtimeViolations::logWrite, "Log");
            if (previous_) {
                previous_(channel, text);
            } else if (channel == Log::Channel::standard) {
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fputc('\n', stdout);
            }
        });
    }
    ~RealtimeLogWatch() { Log::setSink(std::move(previous_)); }
    RealtimeLogWatch(const RealtimeLogWatch&) = delete;
    RealtimeLogWatch& operator=(const RealtimeLogWatch&) = delete;

  private:
    Log::Sink previous_;
};

namespace detail {

// The C library's function of that name, looked up once (never through a function-local
// static, whose guard may lock).
template <typename Function>
Function next(std::atomic<Function>& cache, const char* name) {
    Function f = cache.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
        cache.store(f, std::memory_order_release);
    }
    return f;
}

}  // namespace detail
}  // namespace qv::testing

// Defines `name` with the C library's signature: notes the call, then calls the original.
// Functions the C library declares as never throwing are defined with QV_REALTIME_NOTHROW.
#define QV_REALTIME_INTERPOSE_AS(kind, result, name, parameters, arguments, qualifier)       \
    extern "C" result name parameters qualifier {                                            \
        using Function = result(*) parameters;                                               \
        static std::atomic<Function> original{nullptr};                                      \
        qv::testing::RealtimeViolations::note(qv::testing::RealtimeViolations::kind, #name); \
        return qv::testing::detail::next(original, #name) arguments;                         \
    }
#define QV_REALTIME_INTERPOSE(kind, result, name, parameters, arguments) \
    QV_REALTIME_INTERPOSE_AS(kind, result, name, parameters, arguments, )
#define QV_REALTIME_NOTHROW(kind, result, name, parameters, arguments) \
    QV_REALTIME_INTERPOSE_AS(kind, result, name, parameters, arguments, noexcept)

// Locks and waits (pthread_mutex_lock is RealtimeLocks').
QV_REALTIME_NOTHROW(lock, int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
QV_REALTIME_NOTHROW(lock, int, pthread_mutex_timedlock,
                    (pthread_mutex_t * m, const struct timespec* t), (m, t))
QV_REALTIME_NOTHROW(lock, int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
QV_REALTIME_NOTHROW(lock, int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
QV_REALTIME_NOTHROW(lock, int, pthread_spin_lock, (pthread_spinlock_t * l), (l))
QV_REALTIME_INTERPOSE(lock, int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m),
                      (c, m))
QV_REALTIME_INTERPOSE(lock, int, pthread_cond_timedwait,
                      (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t), (c, m, t))
QV_REALTIME_INTERPOSE(lock, int, pthread_join, (pthread_t t, void** r), (t, r))
QV_REALTIME_INTERPOSE(lock, int, sem_wait, (sem_t * s), (s))
QV_REALTIME_INTERPOSE(lock, int, sem_timedwait, (sem_t * s, const struct timespec* t), (s, t))

// Blocking system calls.
QV_REALTIME_INTERPOSE(blockingCall, ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
QV_REALTIME_INTERPOSE(blockingCall, ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
QV_REALTIME_INTERPOSE(blockingCall, ssize_t, pread, (int fd, void* b, size_t n, off_t o),
                      (fd, b, n, o))
QV_REALTIME_INTERPOSE(blockingCall, ssize_t, pwrite, (int fd, const void* b, size_t n, off_t o),
                      (fd, b, n, o))
QV_REALTIME_INTERPOSE(blockingCall, int, nanosleep, (const struct timespec* r, struct timespec* m),
                      (r, m))
QV_REALTIME_INTERPOSE(blockingCall, int, clock_nanosleep,
                      (clockid_t c, int f, const struct timespec* r, struct timespec* m),
                      (c, f, r, m))
QV_REALTIME_INTERPOSE(blockingCall, int, usleep, (useconds_t u), (u))
QV_REALTIME_INTERPOSE(blockingCall, unsigned, sleep, (unsigned s), (s))
QV_REALTIME_INTERPOSE(blockingCall, int, poll, (struct pollfd * p, nfds_t n, int t), (p, n, t))
QV_REALTIME_INTERPOSE(blockingCall, int, select,
                      (int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t), (n, r, w, e, t))
QV_REALTIME_INTERPOSE(blockingCall, int, epoll_wait, (int e, struct epoll_event* v, int n, int t),
                      (e, v, n, t))
QV_REALTIME_INTERPOSE(blockingCall, int, fsync, (int fd), (fd))
QV_REALTIME_INTERPOSE(blockingCall, int, fdatasync, (int fd), (fd))
QV_REALTIME_INTERPOSE(blockingCall, int, connect, (int s, const struct sockaddr* a, socklen_t l),
                      (s, a, l))
QV_REALTIME_INTERPOSE(blockingCall, int, accept, (int s, struct sockaddr* a, socklen_t* l),
                      (s, a, l))
QV_REALTIME_INTERPOSE(blockingCall, ssize_t, recv, (int s, void* b, size_t n, int f), (s, b, n, f))
QV_REALTIME_INTERPOSE(blockingCall, ssize_t, send, (int s, const void* b, size_t n, int f),
                      (s, b, n, f))
QV_REALTIME_INTERPOSE(blockingCall, ssize_t, recvmsg, (int s, struct msghdr* m, int f), (s, m, f))
QV_REALTIME_INTERPOSE(blockingCall, ssize_t, sendmsg, (int s, const struct msghdr* m, int f),
                      (s, m, f))

// Writes to a C stream (the log's way to stdout).
QV_REALTIME_INTERPOSE(logWrite, size_t, fwrite, (const void* p, size_t s, size_t n, FILE* f),
                      (p, s, n, f))
QV_REALTIME_INTERPOSE(logWrite, int, fputs, (const char* s, FILE* f), (s, f))
QV_REALTIME_INTERPOSE(logWrite, int, puts, (const char* s), (s))
QV_REALTIME_INTERPOSE(logWrite, int, fputc, (int c, FILE* f), (c, f))
QV_REALTIME_INTERPOSE(logWrite, int, fflush, (FILE * f), (f))
QV_REALTIME_INTERPOSE(logWrite, int, vfprintf, (FILE * f, const char* s, va_list a), (f, s, a))
QV_REALTIME_INTERPOSE(logWrite, int, vprintf, (const char* s, va_list a), (s, a))

extern "C" int fprintf(FILE* f, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int n = vfprintf(f, format, arguments);
    va_end(arguments);
    return n;
}
extern "C" int printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int n = vprintf(format, arguments);
    va_end(arguments);
    return n;
}

// The futex, and any other system call made through syscall().
extern "C" long syscall(long number, ...) noexcept {
    va_list arguments;
    va_start(arguments, number);
    long a[6];
    for (long& x : a) {
        x = va_arg(arguments, long);
    }
    va_end(arguments);
    using Function = long (*)(long, ...);
    static std::atomic<Function> original{nullptr};
    qv::testing::RealtimeViolations::note(qv::testing::RealtimeViolations::blockingCall, "syscall");
    return qv::testing::detail::next(original, "syscall")(number, a[0], a[1], a[2], a[3], a[4],
                                                          a[5]);
}

#undef QV_REALTIME_INTERPOSE
#undef QV_REALTIME_NOTHROW
#undef QV_REALTIME_INTERPOSE_AS

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The C allocator, on glibc's own entry points (dlsym itself may allocate).
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) noexcept {
    qv::testing::RealtimeViolations::note(qv::testing::RealtimeViolations::allocation, "malloc");
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) noexcept {
    qv::testing::RealtimeViolations::note(qv::testing::RealtimeViolations::allocation, "calloc");
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) noexcept {
    qv::testing::RealtimeViolations::note(qv::testing::RealtimeViolations::allocation, "realloc");
    return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) noexcept {
    qv::testing::RealtimeViolations::note(qv::testing::RealtimeViolations::allocation, "memalign");
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) noexcept {
    qv::testing::RealtimeViolations::note(qv::testing::RealtimeViolations::allocation,
                                          "aligned_alloc");
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
    qv::testing::RealtimeViolations::note(qv::testing::RealtimeViolations::allocation,
                                          "posix_memalign");
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return 22;  // EINVAL
    }
    void* p = __libc_memalign(alignment, n);
    if (!p) {
        return 12;  // ENOMEM
    }
    *out = p;
    return 0;
}
void free(void* p) noexcept {
    if (p) {
        qv::testing::RealtimeViolations::note(qv::testing::RealtimeViolations::release, "free");
    }
    __libc_free(p);
}
}
#endif
