// Captures that feed channels: microphones on two paths, applications and system audio, and
// the capture permission.

#include "Audio/SourceCapture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Audio/CaptureConversion.h"
#include "Audio/EngineDiagnostics.h"
#include "Foundation/Log.h"

namespace qv {
namespace {

// Rejects formats with no rate or no channels. startMicrophoneCapture treats such a format as not
// yet known and prepares the graph before asking again.
bool isValid(const AudioFormat& format) {
    return format.sampleRate > 0 && format.channelCount > 0;
}

}  // namespace

// Receives one channel's captured sample buffers on the capture thread and hands them on at
// 48 kHz stereo, through buffers made beforehand. The stream stops before the handler goes
// away.
struct SourceCapture::CaptureOutputHandler {
    // The session number is taken once, here, and passed with every delivery this handler makes.
    // The two chunk-sized buffers are allocated now, so handle() allocates only when it must make
    // a converter.
    CaptureOutputHandler(std::shared_ptr<ChannelFeed> channelFeed)
        : feed(std::move(channelFeed)),
          session(feed->beginSession()),
          left(CaptureConversion::kChunk),
          right(CaptureConversion::kChunk) {}

    // Holding the feed keeps it alive for as long as the stream can call this handler.
    std::shared_ptr<ChannelFeed> feed;
    std::uint64_t session;
    std::vector<float> left;
    std::vector<float> right;
    // Made on the first buffer that is not at 48 kHz (the stream is asked for 48 kHz, so
    // normally never), then reused while the rate stays.
    std::unique_ptr<CaptureConversion> conversion;

    // Capture thread.
    void handle(const CaptureSampleBuffer& sample) {
        // Drops the whole buffer when its rate, channel count, frame count or data is unusable.
        if (!(sample.sampleRate > 0) || sample.channelCount == 0) {
            return;
        }
        const std::int64_t frames = sample.frameCount;
        if (frames < 1 || !sample.data || sample.byteLength == 0) {
            return;
        }
        const InputChannel& c = feed->channel();
        // Rates within 1 Hz of 48 kHz pass unchanged; any other rate, 44100 for example, goes
        // through the converter.
        const bool resamples = std::fabs(sample.sampleRate - 48000.0) > 1.0;
        // A converter for the new rate replaces the old one. If none can be made, this buffer is
        // dropped and the next buffer tries again.
        if (resamples && (!conversion || conversion->rate() != sample.sampleRate)) {
            std::shared_ptr<SampleRateConverter> converter =
                SampleRateConverter::create(AudioFormat::standard(sample.sampleRate, 2),
                                            AudioFormat::standard(48000.0, 2), nullptr);
            if (!converter) {
                return;
            }
            conversion = std::make_unique<CaptureConversion>(sample.sampleRate, 2, converter);
        }
        const std::uint32_t channels = sample.channelCount;
        // A mono buffer reads channel 0 for both sides; a buffer with more channels contributes
        // only its first two.
        const std::uint32_t second = channels > 1 ? 1 : 0;
        const std::size_t available = sample.byteLength / sizeof(float);
        // Planar buffers lie channel after channel, each byteLength / channels bytes long.
        const std::size_t planeLength = available / channels;
        // Reads one sample from either layout and returns silence for any index past the buffer's
        // bytes, so a frameCount larger than the data never reads outside it. With 2 planar
        // channels in 1024 floats, planeLength is 512, and frame 10 of channel 1 sits at index
        // 522.
        auto at = [&](std::int64_t frame, std::uint32_t channel) -> float {
            const std::size_t index = sample.isInterleaved
                                          ? static_cast<std::size_t>(frame) * channels + channel
                                          : static_cast<std::size_t>(channel) * planeLength +
                                                static_cast<std::size_t>(frame);
            const bool inside = sample.isInterleaved
                                    ? index < available
                                    : static_cast<std::size_t>(frame) < planeLength;
            return inside ? sample.data[index] : 0.0f;
        };
        auto deliver = [this](const float* l, const float* r, std::int64_t n) {
            feed->deliver(session, l, r, n);
        };
        // Copies at most kChunk frames at a time into the fixed buffers, so a buffer of any length
        // is handled in pieces of that size.
        for (std::int64_t done = 0; done < frames;) {
            const std::int64_t n = std::min<std::int64_t>(frames - done, CaptureConversion::kChunk);
            for (std::int64_t i = 0; i < n; ++i) {
                left[static_cast<std::size_t>(i)] = at(done + i, 0);
                right[static_cast<std::size_t>(i)] = at(done + i, second);
            }
            // When resampling, the converter receives both planes and passes its output to
            // deliver; otherwise the 48 kHz frames go straight to the feed.
            if (resamples) {
                const float* planes[2] = {left.data(), right.data()};
                conversion->process(planes, n, deliver);
            } else {
                deliver(left.data(), right.data(), n);
            }
            // The meter reads the left plane at the input rate and rests while the channel is
            // muted, while the audio keeps flowing.
            if (!c.isMuted.get()) {
                feed->state().updateChannelMeterDirect(c.id, left.data(), n);
            }
            done += n;
        }
    }
};

SourceCapture::SourceCapture(MixerState& state, AudioHardware& hardware, CaptureService& capture,
                             MainQueue& queue, ChannelRouting& routing,
                             std::shared_ptr<EngineAudioState> audio)
    : state_(state),
      hardware_(hardware),
      capture_(capture),
      tasks_(queue),
      routing_(routing),
      audio_(std::move(audio)) {}

SourceCapture::~SourceCapture() {
    // Captures call into the channels' feeds: they stop before anything else goes.
    for (auto& [id, graph] : inputEngines_) {
        // The tap is removed before the graph stops, the same order stopInputCapture uses.
        graph->inputNode().removeTap(0);
        graph->stop();
    }
    // Each stream is asked to stop, with a completion that ignores the result.
    for (auto& [id, stream] : scStreams_) {
        stream->stopCapture([](std::optional<std::string>) {});
    }
}

// Posts the change to the main queue instead of setting it here. The channel is held weakly, so a
// channel freed before the task runs is skipped.
void SourceCapture::setSourceErrorLater(const std::shared_ptr<InputChannel>& channel,
                                        std::optional<std::string> error) {
    std::weak_ptr<InputChannel> weakChannel = channel;
    tasks_.queue().post([weakChannel, error = std::move(error)] {
        if (auto c = weakChannel.lock()) {
            c->sourceError = error;
        }
    });
}

// MARK: - Microphones

void SourceCapture::startMicrophoneCapture(const std::shared_ptr<InputChannel>& channel,
                                           DeviceID deviceID) {
    // The graph is stored in inputEngines_ only after a successful start, so every early return
    // below just drops it.
    auto graph = std::make_shared<AudioGraph>(hardware_);
    InputNode& input = graph->inputNode();
    if (!input.isAvailable()) {
        Log::line("❌ No AudioUnit on InputNode");
        setSourceErrorLater(channel, std::string("No audio unit"));
        return;
    }
    if (AudioResult bound = input.setCurrentDevice(deviceID); !bound.ok()) {
        Log::line("⚠️ Could not set input device: OSStatus " + std::to_string(bound.code()));
        setSourceErrorLater(channel, std::string("Device busy"));
        return;
    }
    AudioFormat hardwareFormat = input.inputFormat(0);
    Log::line("📊 Mic hardware format: " + doubleDescription(hardwareFormat.sampleRate) + "Hz, " +
              std::to_string(hardwareFormat.channelCount) + "ch");
    // An invalid format gets one more chance: the graph is prepared and the format read again
    // before the attempt is abandoned.
    if (!isValid(hardwareFormat)) {
        graph->prepare();
        hardwareFormat = input.inputFormat(0);
    }
    if (!isValid(hardwareFormat)) {
        Log::line("❌ Could not get valid format for mic");
        setSourceErrorLater(channel, std::string("Invalid format"));
        return;
    }
    // Clears any earlier error once a usable format is known, even though starting can still fail
    // below.
    setSourceErrorLater(channel, std::nullopt);

    const double hardwareRate = hardwareFormat.sampleRate;
    // Only a stereo device within 1 Hz of 48 kHz skips conversion; a mono device at 48 kHz still
    // takes the converting path.
    const bool needsResampling =
        !(std::fabs(hardwareRate - 48000.0) <= 1.0 && hardwareFormat.channelCount == 2);
    const bool lowLatency = !needsResampling;
    const std::uint32_t frames = state_.bufferSize.get();

    std::string line;
    for (int i = 0; i < 51; ++i) {
        line += "═";
    }
    Log::line(line);
    Log::line("📊 AUDIO PATH ANALYSIS:");
    Log::line(formatString("   Input:    %.0fHz, %uch", hardwareRate, hardwareFormat.channelCount));
    Log::line("   Internal: 48000Hz, 2ch");
    Log::line(formatString("   Buffer:   %u samples (%.1fms)", frames,
                           static_cast<double>(frames) / 48000.0 * 1000.0));
    Log::line(std::string("   Convert:  ") +
              (lowLatency ? "NO - DIRECT" : "YES - resampling needed"));
    Log::line(std::string("   Path:     ") + (lowLatency
                                                  ? "🚀 LOW-LATENCY (Ring Buffer → SourceNode)"
                                                  : "📦 Standard (Tap → PlayerNode)"));
    Log::line(line);

    std::shared_ptr<CaptureConversion> conversion;
    if (lowLatency) {
        // The direct path leaves conversion null, so the tap delivers the device's planes
        // unchanged.
        routing_.enterLowLatencyPath(channel);
    } else {
        const AudioFormat from = AudioFormat::standard(hardwareRate, hardwareFormat.channelCount);
        // The converter keeps the device's channels; a mono device is spread afterwards.
        const AudioFormat to = AudioFormat::standard(48000.0, hardwareFormat.channelCount);
        std::string error;
        std::shared_ptr<SampleRateConverter> converter =
            SampleRateConverter::create(from, to, &error);
        // Kept per channel so describe() can report it; stopInputCapture removes it.
        converters_[channel->id] = converter;
        Log::line("🔄 Created persistent sample rate converter: " + doubleDescription(hardwareRate) +
                  "Hz → 48000.0Hz");
        conversion = std::make_shared<CaptureConversion>(hardwareRate, hardwareFormat.channelCount,
                                                         converter);
    }

    // Capture thread. The feed stays alive with the tap; every capture stops before the
    // channels' records go away. A muted channel keeps delivering, so that its mute fades out
    // on the buses; only its meter rests.
    auto feed = routing_.feed(channel);
    input.installTap(
        0, frames, hardwareFormat,
        [feed, session = feed->beginSession(), conversion](const AudioPCMBuffer& buffer, double) {
            const AudioFormat& format = buffer.format();
            // The tap expects planar float buffers. It skips interleaved ones, ones with no
            // channels, and ones whose channel count no longer matches the converter.
            if (format.interleaved || format.channelCount == 0 ||
                (conversion && format.channelCount != conversion->channels())) {
                return;
            }
            const std::uint32_t length = buffer.frameLength();
            const float* const* planes = buffer.floatChannelData();
            if (!conversion) {
                // Without conversion, a mono buffer sends its one plane as both left and right.
                feed->deliver(session, planes[0], format.channelCount > 1 ? planes[1] : planes[0],
                              length);
            } else {
                conversion->process(planes, length,
                                    [&](const float* l, const float* r, std::int64_t n) {
                                        feed->deliver(session, l, r, n);
                                    });
            }
            const InputChannel& c = feed->channel();
            if (!c.isMuted.get()) {
                feed->state().updateChannelMeterDirect(c.id, planes[0], length);
            }
        });
    graph->prepare();
    // Used by both the immediate and the later failure path. It sets the channel's error, removes
    // the tap, and schedules a retry only when the result is streamNotStarted.
    auto failed = [this, channel, deviceID](AudioGraph& capture, const AudioResult& result) {
        Log::line("❌ Mic error: " + result.description());
        setSourceErrorLater(channel, std::string("Start failed"));
        capture.inputNode().removeTap(0);
        if (!result.ok() && result.error() == AudioError::streamNotStarted) {
            retryMicrophone(channel, deviceID);
        }
    };
    // The handler lives in the graph, so it holds the graph only weakly.
    graph->setStartFailureHandler(tasks_.guard<AudioResult>(
        [this, failed, channel, weak = std::weak_ptr(graph)](AudioResult result) {
            // A capture that could not open after all is dropped, unless it was replaced already.
            auto it = inputEngines_.find(channel->id);
            // Acts only if the graph still exists and is still the one registered for the channel;
            // a capture replaced or stopped in the meantime is left alone.
            if (auto capture = weak.lock();
                capture && it != inputEngines_.end() && it->second == capture) {
                failed(*capture, result);
                inputEngines_.erase(it);
            }
        }));
    // A start that fails at once is handled here, and the graph is never registered for the
    // channel.
    if (AudioResult started = graph->start(); !started.ok()) {
        failed(*graph, started);
        return;
    }
    inputEngines_[channel->id] = graph;
    Log::line("✅ Mic engine started: " + doubleDescription(hardwareRate) + "Hz (" +
              (lowLatency ? "Low-Latency" : "Standard") + ")");
}

void SourceCapture::retryMicrophone(const std::shared_ptr<InputChannel>& channel, DeviceID device) {
    Retry& retry = micRetries_[channel->id];
    // The delay doubles from 1 s up to a cap of 30 s, so successive failures wait 1, 2, 4, 8, 16,
    // 30, 30 seconds while the entry remains.
    retry.delay = retry.delay == 0 ? 1.0 : std::min<Seconds>(retry.delay * 2, 30.0);
    Log::line("🔁 Mic tries again in " + std::to_string(static_cast<int>(retry.delay)) + " s");
    // Only one retry per channel is pending at a time; scheduling a new one cancels the older one.
    retry.task.cancel();
    std::weak_ptr<InputChannel> weakChannel = channel;
    retry.task = tasks_.postAfter(retry.delay, [this, weakChannel, device] {
        auto channel = weakChannel.lock();
        if (!channel) {
            return;
        }
        // A channel that chose another source, or whose capture runs again, needs no retry.
        if (channel->sourceType != InputSourceType::microphone ||
            channel->sourceDeviceID != device || inputEngines_.count(channel->id) > 0) {
            // Erasing the entry also resets the backoff, so the next failure starts again at 1 s.
            micRetries_.erase(channel->id);
            return;
        }
        startMicrophoneCapture(channel, device);
    });
}

// MARK: - Applications and system audio

void SourceCapture::startAppCapture(const std::shared_ptr<InputChannel>& channel,
                                    std::optional<std::string> bundleId, Completion done) {
    // Every exit path below calls this, so the caller's completion runs whether or not capture
    // started.
    auto finish = [done] {
        if (done) {
            done();
        }
    };
    // This flag is the one checkScreenCapturePermission sets; without it, no content is requested.
    if (!state_.hasScreenCapturePermission.get()) {
        Log::line("❌ No screen capture permission");
        finish();
        return;
    }
    capture_.getShareableContent(tasks_.guard<std::optional<ShareableContent>, std::string>(
        [this, channel, bundleId, finish](std::optional<ShareableContent> content,
                                          std::string error) {
            if (!content) {
                Log::line("❌ Screen capture error: " + error);
                finish();
                return;
            }
            if (content->displays.empty()) {
                Log::line("❌ No display found");
                finish();
                return;
            }
            CaptureConfiguration configuration;
            configuration.bufferFrames = state_.bufferSize.get();
            CaptureFilter filter;
            // Capture is tied to the first display in the content.
            filter.display = content->displays.front();
            const RunningApplication* app = nullptr;
            if (bundleId) {
                for (const auto& candidate : content->applications) {
                    if (candidate.bundleIdentifier == *bundleId) {
                        app = &candidate;
                        break;
                    }
                }
            }
            // An id that matches no running application, or no id at all, falls back to all system
            // audio except this program's own.
            if (app) {
                filter.includedApplication = app->bundleIdentifier;
                Log::line("🔊 Capturing app: " + app->applicationName);
            } else {
                filter.excludedApplications = {kOwnBundleIdentifier};
                Log::line("🔊 Capturing system audio");
            }
            std::string streamError;
            auto stream = capture_.makeStream(filter, configuration, &streamError);
            if (!stream) {
                Log::line("❌ Screen capture error: " + streamError);
                finish();
                return;
            }
            auto handler = std::make_shared<CaptureOutputHandler>(routing_.feed(channel));
            // Registered before the stream starts. The start completion uses this entry to see
            // that the channel still wants this capture, and stopInputCapture cancels the capture
            // by erasing it.
            scOutputHandlers_[channel->id] = handler;
            if (!stream->addAudioOutput(
                    [handler](const CaptureSampleBuffer& sample) { handler->handle(sample); },
                    &streamError)) {
                Log::line("❌ Screen capture error: " + streamError);
                finish();
                return;
            }
            // Should this part be gone when the start completes, the stream is dropped with the
            // completion, which stops it.
            stream->startCapture(tasks_.guard<std::optional<std::string>>(
                [this, channel, stream, handler, finish](std::optional<std::string> startError) {
                    if (startError) {
                        Log::line("❌ Screen capture error: " + *startError);
                        finish();
                        return;
                    }
                    auto current = scOutputHandlers_.find(channel->id);
                    if (current == scOutputHandlers_.end() || current->second != handler) {
                        // The channel's source changed while this stream started: it must not play.
                        stream->stopCapture([stream](std::optional<std::string>) {});
                        finish();
                        return;
                    }
                    // Only a started stream is stored; describe() reports a handler that has no
                    // stream yet as still starting.
                    scStreams_[channel->id] = stream;
                    Log::line("✅ Screen capture started");
                    finish();
                }));
        }));
}

void SourceCapture::stopInputCapture(const std::shared_ptr<InputChannel>& channel) {
    // Cancels a pending retry first, so it cannot restart the microphone after this stop.
    if (auto it = micRetries_.find(channel->id); it != micRetries_.end()) {
        it->second.task.cancel();
        micRetries_.erase(it);
    }
    // A capture whose start is still pending is dropped too, so it cannot start later.
    scOutputHandlers_.erase(channel->id);
    if (auto it = scStreams_.find(channel->id); it != scStreams_.end()) {
        auto stream = it->second;
        scStreams_.erase(it);
        stream->stopCapture([stream](std::optional<std::string>) {});
    }
    if (auto it = inputEngines_.find(channel->id); it != inputEngines_.end()) {
        // The tap is removed before the graph stops, as in the destructor.
        it->second->inputNode().removeTap(0);
        it->second->stop();
        inputEngines_.erase(it);
    }
    // Routing is told only after every capture has stopped, and the channel's own fields are reset
    // last.
    routing_.sourceStopped(*channel);
    routing_.leaveLowLatencyPath(*channel);
    converters_.erase(channel->id);
    channel->sourceError = std::nullopt;
    channel->sourceType = InputSourceType::none;
    Log::line("🛑 Stopped input capture for " + channel->name.get());
}

void SourceCapture::checkScreenCapturePermission(Completion done) {
    capture_.getShareableContent(tasks_.guard<std::optional<ShareableContent>, std::string>(
        [this, done](std::optional<ShareableContent> content, std::string error) {
            if (content) {
                // A delivered list counts as permission granted; a failure clears the flag and
                // logs the error.
                state_.hasScreenCapturePermission = true;
                std::vector<RunningApplication> apps;
                for (const auto& app : content->applications) {
                    // Skips applications that lack a name or an id. For a repeated id, only the
                    // first entry is kept; the check scans the list built so far.
                    if (app.applicationName.empty() || app.bundleIdentifier.empty()) {
                        continue;
                    }
                    bool seen = std::any_of(apps.begin(), apps.end(), [&](const auto& a) {
                        return a.bundleIdentifier == app.bundleIdentifier;
                    });
                    if (!seen) {
                        apps.push_back(app);
                    }
                }
                // Stable, so applications with the same name keep the order they had in the
                // content.
                std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) {
                    return a.applicationName < b.applicationName;
                });
                const auto count = apps.size();
                // Each application's name with its id, which presets and commands name it by;
                // told again only when the list changed.
                std::string listing;
                for (const auto& app : apps) {
                    listing += (listing.empty() ? "" : ", ") + app.applicationName + " (" +
                               app.bundleIdentifier + ")";
                }
                state_.capturableApps = std::move(apps);
                Log::line("✅ Screen capture permission granted, " + std::to_string(count) +
                          " apps");
                // lastAppListing_ is updated even when the listing is empty, so a list that
                // empties and then refills is logged again.
                if (!listing.empty() && listing != lastAppListing_) {
                    Log::line("🔊 Capturable apps: " + listing);
                }
                lastAppListing_ = listing;
            } else {
                state_.hasScreenCapturePermission = false;
                Log::line("❌ No screen capture permission: " + error);
            }
            if (done) {
                done();
            }
        }));
}

void SourceCapture::describe(EngineDiagnostics& diagnostics) const {
    for (auto& channel : diagnostics.channels) {
        const Uuid& id = channel.channelId;
        // Each flag reflects whether the channel has an entry in the matching map; a capture still
        // starting has a handler but no stream.
        channel.isCapturingMicrophone = inputEngines_.count(id) > 0;
        channel.hasConverter = converters_.count(id) > 0;
        channel.hasAppCapture = scStreams_.count(id) > 0;
        channel.isAppCaptureStarting = scOutputHandlers_.count(id) > 0 && !channel.hasAppCapture;
    }
}

}  // namespace qv
