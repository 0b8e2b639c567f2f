/*
 * Wraps one sound-server connection: create() builds the threaded loop and the context without
 * touching the server, start() connects and runs the event thread, and connect() blocks until
 * start()'s handler reports. The state and server-info callbacks run on the event thread and
 * settle the start through finishStart, which hands the result over once and cancels the connect
 * timer; after that, failures go to the failure handler instead. failed_, readyHandler_ and the
 * timer pointers are shared between callers holding Lock and the event thread, and waitFor sleeps
 * on the loop's condition until signal() wakes it. The free functions at the end read a client's
 * application properties to tell which program it belongs to.
 */
#include "Audio/Platform/Pulse/PulseContext.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "Audio/Platform/CaptureService.h"

namespace qv {

namespace {

// Counted across all threads, but the depth is per thread, so a WaitsAllowed scope excuses waits
// only on the thread that opened it; nested scopes stack.
std::atomic<int> blockingWaitCount{0};
thread_local int waitsAllowedDepth = 0;

// A negative timeout is clamped to zero so the event fires at once instead of wrapping the
// unsigned microsecond sum; 250 ms gives now plus 250000 µs.
pa_usec_t fromNow(std::chrono::milliseconds timeout) {
    const auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 0);
    return pa_rtclock_now() + static_cast<pa_usec_t>(ms) * PA_USEC_PER_MSEC;
}

}  // namespace

std::unique_ptr<PulseContext> PulseContext::create(const std::string& role, std::string* error) {
    auto fail = [&](const std::string& reason) -> std::unique_ptr<PulseContext> {
        if (error) {
            *error = reason;
        }
        return nullptr;
    };
    std::unique_ptr<PulseContext> c(new PulseContext);
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) {
        return fail("cannot create the sound server event loop");
    }
    // The context takes its own copy of these properties, which is why the list can be freed right
    // after; the application ID set here is what isOwnApplication later matches.
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Quorvanta");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, kOwnBundleIdentifier);
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "audio-card");
    pa_proplist_sets(properties, "quorvanta.role", role.c_str());
    c->context_ = pa_context_new_with_proplist(c->api(), "Quorvanta", properties);
    pa_proplist_free(properties);
    if (!c->context_) {
        return fail("cannot create a sound server connection");
    }
    // Set before start() so the state changes made during pa_context_connect already reach
    // onState.
    pa_context_set_state_callback(c->context_, &PulseContext::onState, c.get());
    return c;
}

bool PulseContext::start(std::chrono::milliseconds timeout, ReadyHandler done) {
    // The socket connects without blocking; the handshake goes on on the event thread. A
    // connection refused at once fails inside the call: that is this call's answer, not the
    // handler's.
    isBeginning_ = true;
    // pa_context_connect may call onState within the call; while isBeginning_ is set, onState only
    // latches a bad state into failed_, so a refusal at once makes began false here.
    const bool began =
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 && !failed_;
    isBeginning_ = false;
    if (!began) {
        failed_ = true;
        return false;
    }
    // Stored before the timer and the thread exist, because the timer and both callbacks test
    // readyHandler_ to see whether the start is still pending.
    readyHandler_ = std::move(done);
    connectTimer_ = pa_context_rttime_new(
        context_, fromNow(timeout),
        [](pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
            // Frees its own event and clears the pointer so finishStart and the destructor do not
            // free it again; a start that already ended has no handler and is left alone.
            auto* self = static_cast<PulseContext*>(data);
            api->time_free(event);
            self->connectTimer_ = nullptr;
            if (self->readyHandler_) {
                self->failed_ = true;
                self->finishStart(false, kNoAnswer);
            }
        },
        this);
    // No event thread means no callback will ever run, so the handler is dropped and this call
    // reports the failure.
    if (pa_threaded_mainloop_start(loop_) < 0) {
        readyHandler_ = nullptr;
        failed_ = true;
        return false;
    }
    return true;
}

std::unique_ptr<PulseContext> PulseContext::connect(const std::string& role,
                                                    std::chrono::milliseconds timeout,
                                                    std::string* error) {
    auto c = create(role, error);
    if (!c) {
        return nullptr;
    }
    struct Outcome {
        bool isDone = false;
        bool isReady = false;
        int error = 0;
    };
    // Shared with the handler's copy, so the outcome lives as long as either side holds it.
    auto outcome = std::make_shared<Outcome>();
    PulseContext* raw = c.get();
    if (!c->start(timeout, [outcome, raw](bool isReady, int error) {
            *outcome = {true, isReady, error};
            raw->signal();
        })) {
        if (error) {
            *error = c->lastError();
        }
        return nullptr;
    }
    {
        // The handler writes the outcome under the same loop lock, and waitFor needs the lock held
        // to sleep on the loop's condition; a 2 s timeout waits at most 3 s.
        Lock lock(*c);
        // The connection's own timer ends the wait; ours only guards against a lost wake-up.
        c->waitFor([&] { return outcome->isDone; }, timeout + std::chrono::seconds(1));
    }
    if (!outcome->isReady) {
        if (error) {
            *error = describe(outcome->isDone ? outcome->error : kNoAnswer);
        }
        return nullptr;
    }
    return c;
}

void PulseContext::stopEvents() {
    // isStopped_ makes a second call, such as the destructor's after an owner's, do nothing.
    if (loop_ && !isStopped_) {
        pa_threaded_mainloop_stop(loop_);
        isStopped_ = true;
    }
}

PulseContext::~PulseContext() {
    stopEvents();
    if (loop_) {
        if (connectTimer_) {
            api()->time_free(connectTimer_);
        }
        if (deadline_) {
            api()->time_free(deadline_);
        }
    }
    if (context_) {
        // The callback is cleared before disconnecting, so the state change this causes never
        // reaches onState for an object being destroyed.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_) {
        pa_threaded_mainloop_free(loop_);
    }
}

PulseContext::Lock::Lock(const PulseContext& c)
    : loop_(c.loop_), locked_(pa_threaded_mainloop_in_thread(c.loop_) == 0) {
    if (locked_) {
        pa_threaded_mainloop_lock(loop_);
    }
}

PulseContext::Lock::~Lock() {
    if (locked_) {
        pa_threaded_mainloop_unlock(loop_);
    }
}

void PulseContext::setFailureHandler(std::function<void()> handler) {
    Lock lock(*this);
    failureHandler_ = std::move(handler);
}

bool PulseContext::isReady() const {
    // failed_ is checked first, so a start the connect timer gave up on reads as not ready even if
    // the server later reached READY.
    return !failed_ && context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void PulseContext::finishStart(bool isReady, int error) {
    if (connectTimer_) {
        api()->time_free(connectTimer_);
        connectTimer_ = nullptr;
    }
    // Moved out and cleared before the call, so the outcome is handed over once and anything the
    // handler does sees the start as over.
    auto done = std::move(readyHandler_);
    readyHandler_ = nullptr;
    if (done) {
        done(isReady, error);
    }
}

void PulseContext::onState(pa_context* context, void* self) {
    auto* c = static_cast<PulseContext*>(self);
    const auto state = pa_context_get_state(context);
    if (c->isBeginning_) {
        // The || keeps a failure seen earlier in the same call from being overwritten by a later
        // good state.
        c->failed_ = c->failed_ || !PA_CONTEXT_IS_GOOD(state);
        return;
    }
    switch (state) {
        case PA_CONTEXT_READY:
            // The start ends once the server said what it is; should it not answer that, at
            // once.
            if (pa_operation* o =
                    pa_context_get_server_info(context, &PulseContext::onServerInfo, c)) {
                pa_operation_unref(o);
            } else if (c->readyHandler_) {
                c->finishStart(true, 0);
            }
            c->signal();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            // Only the first failure acts: a pending start hears the server's error code, a
            // connection that got ready calls its failure handler.
            if (!c->failed_) {
                c->failed_ = true;
                if (c->readyHandler_) {
                    c->finishStart(false, pa_context_errno(c->context_));
                } else if (c->failureHandler_) {
                    c->failureHandler_();
                }
            }
            c->signal();
            break;
        default:
            break;
    }
}

void PulseContext::onServerInfo(pa_context*, const pa_server_info* info, void* self) {
    auto* c = static_cast<PulseContext*>(self);
    if (info && info->server_name) {
        // A substring test on the server's self-reported name; a missing info or name leaves the
        // flag false.
        c->isPipeWire_.store(std::string(info->server_name).find("PipeWire") != std::string::npos,
                             std::memory_order_relaxed);
    }
    // If the connect timer already failed the start, the handler is gone and no late ready is
    // reported.
    if (c->readyHandler_ && !c->failed_) {
        c->finishStart(true, 0);
    }
    c->signal();
}

void PulseContext::setDeadline(std::chrono::milliseconds timeout, std::function<void()> expired) {
    // Replacing a deadline drops the old handler without running it.
    clearDeadline();
    deadlineHandler_ = std::move(expired);
    deadline_ = pa_context_rttime_new(
        context_, fromNow(timeout),
        [](pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
            auto* self = static_cast<PulseContext*>(data);
            api->time_free(event);
            self->deadline_ = nullptr;
            // Moved out before running, so the handler may set a new deadline without destroying
            // itself mid-call.
            auto handler = std::move(self->deadlineHandler_);
            self->deadlineHandler_ = nullptr;
            if (handler) {
                handler();
            }
        },
        this);
}

void PulseContext::clearDeadline() {
    if (deadline_) {
        api()->time_free(deadline_);
        deadline_ = nullptr;
    }
    deadlineHandler_ = nullptr;
}

bool PulseContext::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // Waits on the loop thread or inside a WaitsAllowed scope are not counted.
    if (waitsAllowedDepth == 0 && pa_threaded_mainloop_in_thread(loop_) == 0) {
        blockingWaitCount.fetch_add(1, std::memory_order_relaxed);
    }
    struct Deadline {
        PulseContext* self;
        bool passed = false;
    } deadline{this};
    // The timer points at a stack object, so it is freed before returning and can never fire
    // afterwards; if it cannot be made, only done() or a failure ends the wait.
    pa_time_event* timer = pa_context_rttime_new(
        context_, fromNow(timeout),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            auto* d = static_cast<Deadline*>(data);
            d->passed = true;
            d->self->signal();
        },
        &deadline);
    // pa_threaded_mainloop_wait releases the lock while asleep and any signal wakes it, so all
    // three conditions are rechecked on each wake.
    while (!done() && !failed_ && !deadline.passed) {
        pa_threaded_mainloop_wait(loop_);
    }
    if (timer) {
        api()->time_free(timer);
    }
    return done();
}

int PulseContext::blockingWaits() {
    return blockingWaitCount.load(std::memory_order_relaxed);
}

PulseContext::WaitsAllowed::WaitsAllowed() {
    ++waitsAllowedDepth;
}

PulseContext::WaitsAllowed::~WaitsAllowed() {
    --waitsAllowedDepth;
}

std::string PulseContext::lastError() const {
    if (!context_) {
        return "no connection";
    }
    return describe(pa_context_errno(context_));
}

std::string PulseContext::describe(int error) {
    // kNoAnswer is PA_ERR_TIMEOUT, so a server timeout code gets these words too.
    if (error == kNoAnswer) {
        return "the sound server did not answer";
    }
    const char* text = pa_strerror(error);
    return text ? text : "unknown error " + std::to_string(error);
}

std::string propertyText(const pa_proplist* properties, const char* key) {
    if (!properties) {
        return {};
    }
    const char* value = pa_proplist_gets(properties, key);
    return value ? value : "";
}

PulseApplicationIdentity applicationIdentity(const pa_proplist* properties) {
    PulseApplicationIdentity identity;
    const std::string binary = propertyText(properties, PA_PROP_APPLICATION_PROCESS_BINARY);
    identity.bundleIdentifier = propertyText(properties, PA_PROP_APPLICATION_ID);
    if (identity.bundleIdentifier.empty()) {
        identity.bundleIdentifier = binary;
    }
    identity.name = propertyText(properties, PA_PROP_APPLICATION_NAME);
    if (identity.name.empty()) {
        identity.name = binary;
    }
    const std::string pid = propertyText(properties, PA_PROP_APPLICATION_PROCESS_ID);
    // The whole text must be a decimal number from 1 to INT32_MAX: "123x" or "0" leaves processID
    // at 0.
    if (!pid.empty()) {
        char* end = nullptr;
        const long value = std::strtol(pid.c_str(), &end, 10);
        if (end && *end == '\0' && value > 0 && value <= INT32_MAX) {
            identity.processID = static_cast<std::int32_t>(value);
        }
    }
    return identity;
}

bool isOwnApplication(const pa_proplist* properties) {
    if (propertyText(properties, PA_PROP_APPLICATION_ID) == kOwnBundleIdentifier) {
        return true;
    }
    const auto identity = applicationIdentity(properties);
    // A process ID of 0 means unknown and never matches this process.
    return identity.processID != 0 && identity.processID == static_cast<std::int32_t>(::getpid());
}

}  // namespace qv
