#include "Audio/Platform/Pulse/PulseLoopbackDevice.h"

#include <memory>

#include "Audio/Platform/Pulse/PulseContext.h"

namespace qv {
namespace {

// One request: its connection, and the answer until it is handed to the main queue.
struct Request {
    MainQueue* queue = nullptr;
    std::function<void(LoopbackOutcome)> done;
    std::unique_ptr<PulseContext> connection;
    bool isFinished = false;        // event thread
    bool isPresent = false;         // event thread: the sink list named the device
    std::shared_ptr<Request> self;  // keeps the request until its answer is delivered
};

// Event thread, or before the thread runs: hands the outcome to the main queue once; the
// connection is closed there, off its own thread.
void finish(Request* request, LoopbackOutcome outcome) {
    if (request->isFinished) {
        return;
    }
    request->isFinished = true;
    if (request->connection) {
        request->connection->clearDeadline();
    }
    auto keep = std::move(request->self);
    request->queue->post([keep, outcome] {
        if (keep->connection) {
            keep->connection->stopEvents();
            keep->connection.reset();
        }
        if (keep->done) {
            keep->done(outcome);
        }
    });
}

void onModuleLoaded(pa_context* context, std::uint32_t index, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    if (index == PA_INVALID_INDEX) {
        finish(request,
               {LoopbackOutcome::Kind::failed, PulseContext::describe(pa_context_errno(context))});
        return;
    }
    finish(request, {LoopbackOutcome::Kind::created, ""});
}

void onSink(pa_context* context, const pa_sink_info* sink, int eol, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    if (eol < 0) {
        finish(request,
               {LoopbackOutcome::Kind::failed, PulseContext::describe(pa_context_errno(context))});
        return;
    }
    if (!eol) {
        const std::string name = sink->name ? sink->name : "";
        const std::string description = sink->description ? sink->description : "";
        if (name == PulseLoopbackDevice::kSinkName ||
            description == PulseLoopbackDevice::kDescription) {
            request->isPresent = true;
        }
        return;
    }
    if (request->isPresent) {
        finish(request, {LoopbackOutcome::Kind::alreadyPresent, ""});
        return;
    }
    const std::string arguments = PulseLoopbackDevice::moduleArguments();
    if (pa_operation* op = pa_context_load_module(context, PulseLoopbackDevice::kModule,
                                                  arguments.c_str(), onModuleLoaded, request)) {
        pa_operation_unref(op);
    } else {
        finish(request,
               {LoopbackOutcome::Kind::failed, PulseContext::describe(pa_context_errno(context))});
    }
}

}  // namespace

// The server splits module arguments at blanks outside quotes: the whole property list goes in
// single quotes, the description with its blank in double quotes inside them.
std::string PulseLoopbackDevice::moduleArguments() {
    return std::string("sink_name=") + kSinkName + " sink_properties='device.description=\"" +
           kDescription + "\"'";
}

std::string PulseLoopbackDevice::pulseAudioConfigLine() {
    return std::string("load-module ") + kModule + " " + moduleArguments();
}

std::string PulseLoopbackDevice::pipeWireConfigLine() {
    return std::string(
               "context.objects = [ { factory = adapter args = { factory.name = "
               "support.null-audio-sink node.name = ") +
           kSinkName + " node.description = \"" + kDescription +
           "\" media.class = Audio/Sink audio.position = [ FL FR ] } } ]";
}

std::string PulseLoopbackDevice::pactlLine() {
    // The shell takes one level of quotes away; the server needs the level below.
    return std::string("pactl load-module ") + kModule + " sink_name=" + kSinkName +
           " \"sink_properties='device.description=\\\"" + kDescription + "\\\"'\"";
}

void PulseLoopbackDevice::create(MainQueue& queue, std::function<void(LoopbackOutcome)> done,
                                 std::chrono::milliseconds timeout) {
    auto request = std::make_shared<Request>();
    request->queue = &queue;
    request->done = std::move(done);
    request->self = request;
    std::string error;
    request->connection = PulseContext::create("loopback device", &error);
    if (!request->connection) {
        finish(request.get(), {LoopbackOutcome::Kind::noServer, error});
        return;
    }
    Request* raw = request.get();
    PulseContext* connection = raw->connection.get();
    const bool started = connection->start(timeout, [raw, connection, timeout](bool isReady,
                                                                               int code) {
        if (!isReady) {
            finish(raw, {LoopbackOutcome::Kind::noServer, PulseContext::describe(code)});
            return;
        }
        // A server that took the connection but then says nothing.
        connection->setDeadline(timeout, [raw] {
            finish(raw, {LoopbackOutcome::Kind::failed, "the sound server did not answer"});
        });
        if (pa_operation* op = pa_context_get_sink_info_list(connection->context(), onSink, raw)) {
            pa_operation_unref(op);
        } else {
            finish(raw, {LoopbackOutcome::Kind::failed,
                         PulseContext::describe(pa_context_errno(connection->context()))});
        }
    });
    if (!started) {
        finish(raw, {LoopbackOutcome::Kind::noServer, connection->lastError()});
    }
}

}  // namespace qv
