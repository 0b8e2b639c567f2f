/*
 * Simulates audio hardware in memory: virtual devices with rates, channel counts and drifting
 * clocks, streams that render into or capture from them, property listeners, and switches that
 * make chosen calls fail. The main thread edits the device and stream tables under a mutex and,
 * after each edit, publishes an immutable snapshot for the driver. The driver calls
 * scheduleCycles, nextCycleTime and runCycle with times it supplies, and each of these works from
 * the latest snapshot without locking. runCycle first fills due input buffers and hands them to
 * capture callbacks. It then mixes the render callbacks of each due output device and appends that
 * mix to the device's recording. Listener blocks run later on the main queue, and configuration
 * callbacks run after the mutex is released.
 */
#include "Audio/Platform/Virtual/VirtualAudioHardware.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "Audio/Platform/Virtual/WavFile.h"
#include "Foundation/RealtimeScope.h"
#include "Foundation/SpscQueue.h"

namespace qv {
namespace {

// Device ids count up from this value and are never reused, because nextDeviceID only grows.
constexpr DeviceID kFirstDeviceID = 100;

// The first frame at or after time `t`; a hair of slack absorbs rounding of boundary times
// taken from another device's grid.
std::int64_t frameAtOrAfter(Seconds t, double rate) {
    // Example: at t = 1.0 s and 48000 Hz, if t × rate comes out as 48000.0000001, ceil alone gives
    // 48001. Subtracting 1e-6 first gives 48000.
    return static_cast<std::int64_t>(std::ceil(t * rate - 1e-6));
}

bool isLate(Seconds boundary, Seconds now, Seconds maxLate) {
    // A boundary is late when it lies more than maxLate before now. For example, boundary 0.90,
    // now 1.00 and maxLate 0.05 gives 0.90 < 0.95, so it is late. The extra 1e-9 stops a boundary
    // that is exactly maxLate behind from counting as late through rounding.
    return boundary < now - maxLate - 1e-9;
}

}  // namespace

// How the driver and the main thread share the devices
// ---------------------------------------------------
// The main thread keeps the device and stream tables under `mutex`, which the driver never
// takes. After every change the driver must see (devices, rates, the period, streams starting
// or stopping, recordings), the main thread builds an immutable Snapshot of what a cycle needs
// and publishes it through one atomic pointer. Each driver call takes a pending snapshot with an
// atomic exchange; the one it replaces goes back through a wait-free queue and is freed on the
// main thread at the next change. What the driver writes (grids, scratch planes, recordings)
// lives in objects the snapshots share, so it survives the swaps; a grid that must start again
// (new rate, stream started) is replaced by a fresh one in the next snapshot, and
// restartCycles() is one atomic counter. Stopping a stream is the handshake in StreamLink.
struct VirtualAudioHardware::Core : std::enable_shared_from_this<Core> {
    // Planar samples: `channels` planes of `frames` floats, one after another. Written only
    // by the driver once published.
    struct Planes {
        // Example: 2 channels × 128 frames make 256 zeroed floats, and planes[1] points at sample
        // 128. The pointers stay valid because `samples` is only ever filled, never resized.
        Planes(int channelCount, int frameCount)
            : samples(static_cast<std::size_t>(channelCount) * frameCount, 0.0f),
              planes(static_cast<std::size_t>(channelCount)) {
            for (std::size_t c = 0; c < planes.size(); ++c) {
                planes[c] = samples.data() + c * static_cast<std::size_t>(frameCount);
            }
        }
        std::vector<float> samples;
        std::vector<float*> planes;
    };

    // A grid of period boundaries, driver-owned once published. `frame` is the first frame of
    // the next output period, or of the next input buffer.
    struct Grid {
        // A fresh Grid is unscheduled, so the next scheduleCycles places its first boundary at
        // that call's `now`.
        bool isScheduled = false;
        std::uint64_t restart = 0;  // the restart request it was scheduled under
        std::int64_t frame = 0;
    };

    // What an output device plays from enableRecording() on, preallocated. The driver fills
    // frames in order and publishes their count; the main thread reads only what is counted.
    struct Recording {
        // Every channel is allocated at full length up front, so the driver only writes into
        // storage that already exists.
        Recording(int channels, std::size_t frames)
            : channels(static_cast<std::size_t>(channels), std::vector<float>(frames, 0.0f)) {}
        std::vector<std::vector<float>> channels;
        // This counts the frames written, the same for every channel. The driver stores it with
        // release after writing the samples, and readers load it with acquire.
        std::atomic<std::size_t> frames{0};

        // Main thread: a copy, silence past what was recorded.
        std::vector<std::vector<float>> take() const {
            // The acquire load pairs with the driver's release store, so every sample below
            // `recorded` is visible here. The rest of each copy stays zero.
            const std::size_t recorded = frames.load(std::memory_order_acquire);
            std::vector<std::vector<float>> copy;
            copy.reserve(channels.size());
            for (const auto& channel : channels) {
                auto& out = copy.emplace_back(channel.size(), 0.0f);
                std::copy_n(channel.begin(), recorded, out.begin());
            }
            return copy;
        }
    };

    // What a stream shares with the driver. The driver calls a stream only between enter() and
    // leave(), and only while `run` holds the serial of the start its snapshot was built for;
    // halt() clears `run` and then waits while the driver is inside, so after it returns the
    // callbacks have finished and are not called again (seq_cst on both sides: either the
    // driver sees the cleared serial, or halt() sees it inside).
    struct StreamLink {
        OutputRenderCallback render;
        InputCaptureCallback capture;
        SignalSource source;
        // Holds the serial of the current start. start() sets it after publishing, and halt()
        // resets it to 0.
        std::atomic<std::uint64_t> run{0};  // 0 while stopped
        std::atomic<bool> isInside{false};

        // Driver.
        bool enter(std::uint64_t serial) {
            isInside.store(true, std::memory_order_seq_cst);
            return run.load(std::memory_order_seq_cst) == serial;
        }
        // leave() uses release, so once halt() reads false, everything the callbacks wrote is
        // visible to the main thread.
        void leave() { isInside.store(false, std::memory_order_release); }
        // Checks the serial without marking the stream as inside. It is used for scheduling
        // decisions that call no callbacks.
        bool runs(std::uint64_t serial) const {
            return run.load(std::memory_order_acquire) == serial;
        }
        // Main thread. Waits only while the driver is inside this stream's callbacks.
        void halt() {
            run.store(0, std::memory_order_seq_cst);
            while (isInside.load(std::memory_order_seq_cst)) {
                // Spins with yield, so the main thread blocks for at most the rest of one
                // callback.
                std::this_thread::yield();
            }
        }
    };

    // The table one cycle works from. Immutable once published.
    struct Snapshot {
        struct Input {  // a running input or signal stream with a rate, in stream id order
            std::shared_ptr<StreamLink> link;
            // The start serial this entry was built for. If the link's serial differs, the stream
            // has stopped or restarted since, and the driver skips this entry.
            std::uint64_t run = 0;
            double rate = 0;
            // `rate` is what the signal and callbacks are rendered at. `clock` converts the grid's
            // frame count to virtual time. For a signal stream the two are equal.
            double clock = 0;  // frames per second of virtual time
            int channels = 0;
            int frames = 0;  // per buffer
            Signal signal;   // the device's, for a device stream
            std::shared_ptr<Grid> grid;
            std::shared_ptr<Planes> buffer;
        };
        struct Render {  // a running output stream
            std::shared_ptr<StreamLink> link;
            std::uint64_t run = 0;
            int channels = 0;
            std::shared_ptr<Planes> buffer;
        };
        struct Output {  // an output device, in id order
            double rate = 0;
            double clock = 0;  // frames per second of virtual time
            std::shared_ptr<Grid> grid;
            std::shared_ptr<Planes> mix;
            std::shared_ptr<Recording> recording;
            std::size_t firstRender = 0;  // its streams in `renders`, in stream id order
            std::size_t renderCount = 0;
        };
        // Every output renders this many frames per cycle. Each mix and output buffer in the
        // snapshot was sized for it.
        int periodFrames = 0;
        std::vector<Input> inputs;
        std::vector<Output> outputs;
        std::vector<Render> renders;
    };

    // Main side, under `mutex`.
    struct Device {
        DeviceID id = kNoDevice;
        VirtualDeviceSpec spec;
        double rate = 0;
        // Set only through setRunningSomewhere. isRunningSomewhere also counts running input
        // streams on the device.
        bool isRunningSomewhere = false;
        std::shared_ptr<Grid> grid;  // output
        std::shared_ptr<Planes> mix;
        std::shared_ptr<Recording> recording;

        int outputChannels() const {
            return spec.output ? static_cast<int>(spec.output->channels) : 0;
        }
        // Its frames per second of virtual time: the rate, off by the clock's error.
        double clock() const { return rate * (1.0 + spec.clockPpm * 1e-6); }
    };

    struct StreamState {
        DeviceID device = kNoDevice;
        bool isOutput = false;
        bool hasOwnSignal = false;  // a signal stream: its own rate and source, no device
        double ownRate = 0;
        int channels = 0;
        // Output streams are resized along with periodFrames. Input and signal streams keep the
        // buffer size they were opened with.
        int frames = 0;  // per buffer (input) or per period (output)
        std::function<void()> onChange;
        std::shared_ptr<StreamLink> link;
        bool isRunning = false;
        // Set by removeDevice. Once set, start() refuses the stream even though its entry remains.
        bool isDeviceGone = false;
        std::uint64_t run = 0;       // serial of the current start
        std::shared_ptr<Grid> grid;  // input
        std::shared_ptr<Planes> buffer;
    };

    // Device-list listeners match any device-list change. Property listeners match only their
    // device and property.
    struct Listener {
        bool isDeviceList = false;
        DeviceID device = kNoDevice;
        DeviceProperty property = DeviceProperty::alive;
        std::function<void()> block;
    };

    explicit Core(MainQueue& q) : queue(q) {}
    // `pending` and `active` are owned raw pointers. Anything still in `retired` is freed by
    // collect().
    ~Core() {
        // No driver runs any more: it belongs to the hardware, which is gone.
        delete pending.exchange(nullptr);
        delete active;
        collect();
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    MainQueue& queue;
    mutable std::mutex mutex;     // main side only
    std::vector<Device> devices;  // in id order
    std::map<std::uint64_t, StreamState> streams;
    std::map<ListenerID, Listener> listeners;
    DeviceID nextDeviceID = kFirstDeviceID;
    std::uint64_t nextStreamID = 1;
    // Run serials start at 1 because 0 in StreamLink::run means stopped.
    std::uint64_t nextRun = 1;
    ListenerID nextListenerID = 1;
    // Frames per output period. setPeriodFrames keeps this at 1 or more.
    int periodFrames = 128;
    // When unset, makeRecording gives every device a recording with zero capacity.
    std::optional<Seconds> recordingSeconds;
    // These failure switches are checked by the matching calls, which then return the stored error
    // or no value. clearFailures() resets all of them.
    std::set<std::pair<DeviceID, DeviceProperty>> failedReads;
    bool failsDeviceListRead = false;
    std::map<DeviceID, AudioError> failedSetRate;
    std::map<DeviceID, AudioError> failedStart;
    std::map<DeviceID, AudioError> failedBind;
    std::map<DeviceID, AudioError> failedIOProcCreate;
    std::map<DeviceID, AudioError> failedIOProcStart;
    bool canCapture = true;

    // Snapshot hand-over.
    std::atomic<Snapshot*> pending{nullptr};
    // Holds snapshots the driver has replaced until the main thread frees them. The driver only
    // pushes and the main thread only pops.
    SpscQueue<Snapshot*, 64> retired;  // driver to main
    // restartCycles() increments this counter. Grids scheduled under an older count are treated as
    // unscheduled.
    std::atomic<std::uint64_t> restartRequests{0};
    // The time of the boundary being run, on the driver's clock.
    std::atomic<double> cycleTime{0.0};
    std::atomic<double> schedulingJitter{0.0};

    // Driver side.
    Snapshot* active = nullptr;
    // The restart count the driver's current call works under. It is refreshed by every take().
    std::uint64_t restartSeen = 0;

    // Driver: the snapshot to work from (null before the first publish). Never waits.
    const Snapshot* take() {
        // Exchanging to null takes ownership of the newest snapshot. The one it replaces goes to
        // `retired`, because the main thread frees it.
        if (Snapshot* fresh = pending.exchange(nullptr, std::memory_order_acq_rel)) {
            if (active && !retired.push(active)) {
                // Cannot happen (at most two snapshots retire between two of the main
                // thread's collections); leaking is the safe choice on this thread.
            }
            active = fresh;
        }
        // Loaded on every call, so a restartCycles() takes effect at the next driver call even
        // without a new snapshot.
        restartSeen = restartRequests.load(std::memory_order_acquire);
        return active;
    }
    // Driver.
    bool isScheduled(const Grid& grid) const {
        // Because the count must match, a single restartCycles() unschedules every grid at once.
        // The next scheduleCycles then places each grid again at its `now`.
        return grid.isScheduled && grid.restart == restartSeen;
    }
    void schedule(Grid& grid, Seconds now, double rate) const {
        // The grid's next boundary becomes the first frame at or after `now` on the given clock.
        grid.frame = frameAtOrAfter(now, rate);
        grid.isScheduled = true;
        grid.restart = restartSeen;
    }

    // Main, mutex held: frees the snapshots the driver let go of.
    void collect() {
        while (auto old = retired.pop()) {
            delete *old;
        }
    }

    // Main, mutex held: hands the driver the current tables.
    void publish() {
        // Collecting first drains the retired queue on every publish, so it never holds more than
        // the few snapshots replaced since the last change.
        collect();
        auto snapshot = std::make_unique<Snapshot>();
        snapshot->periodFrames = periodFrames;
        for (const auto& [id, s] : streams) {
            // Only running input and signal streams take part, in stream id order.
            if (s.isOutput || !s.isRunning) {
                continue;
            }
            Snapshot::Input input;
            if (s.hasOwnSignal) {
                input.rate = s.ownRate;
                input.clock = s.ownRate;
            } else if (const Device* d = find(s.device)) {
                input.rate = d->rate;
                input.clock = d->clock();
                input.signal = d->spec.input->signal;
            } else {
                continue;
            }
            input.link = s.link;
            input.run = s.run;
            input.channels = s.channels;
            input.frames = s.frames;
            input.grid = s.grid;
            input.buffer = s.buffer;
            snapshot->inputs.push_back(std::move(input));
        }
        // Every device with an output side is listed, even with no running streams. Its grid keeps
        // advancing, and its recording fills with the silent mix.
        for (const auto& d : devices) {
            if (!d.spec.output) {
                continue;
            }
            Snapshot::Output output;
            output.rate = d.rate;
            output.clock = d.clock();
            output.grid = d.grid;
            output.mix = d.mix;
            output.recording = d.recording;
            output.firstRender = snapshot->renders.size();
            // Render entries are appended device by device. Each output's streams therefore form
            // one contiguous range starting at firstRender.
            for (const auto& [id, s] : streams) {
                if (s.isOutput && s.isRunning && s.device == d.id) {
                    snapshot->renders.push_back({s.link, s.run, s.channels, s.buffer});
                }
            }
            output.renderCount = snapshot->renders.size() - output.firstRender;
            snapshot->outputs.push_back(std::move(output));
        }
        // Only the newest snapshot matters. A previous one still pending, not yet taken by the
        // driver, comes back from the exchange.
        if (Snapshot* unused = pending.exchange(snapshot.release(), std::memory_order_acq_rel)) {
            delete unused;  // the driver never saw it
        }
    }

    // A linear search by id. The returned pointer stays valid until the devices vector changes.
    Device* find(DeviceID id) {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [id](const Device& d) { return d.id == id; });
        return it == devices.end() ? nullptr : &*it;
    }

    std::shared_ptr<Recording> makeRecording(const Device& d) const {
        // Capacity is counted in the device's clock frames. For example, 2.0 s at a clock of
        // 48004.8 gives 96009.6, which rounds to 96010 frames.
        const auto frames =
            recordingSeconds ? static_cast<std::size_t>(std::llround(*recordingSeconds * d.clock()))
                             : 0;
        return std::make_shared<Recording>(d.outputChannels(), frames);
    }

    // Mutex held; the caller publishes.
    DeviceID insert(const VirtualDeviceSpec& spec) {
        // Rejects a spec with no direction, a direction with zero channels, or a uid already in
        // use.
        const bool hasZeroChannels = (spec.input && spec.input->channels == 0) ||
                                     (spec.output && spec.output->channels == 0);
        const bool isUIDTaken = std::any_of(devices.begin(), devices.end(), [&](const Device& d) {
            return d.spec.uid == spec.uid;
        });
        if ((!spec.input && !spec.output) || hasZeroChannels || isUIDTaken ||
            !(spec.sampleRate > 0)) {
            return kNoDevice;
        }
        Device d;
        d.id = nextDeviceID++;
        d.spec = spec;
        // With no ranges given, the only range is [rate, rate], so setNominalSampleRate accepts
        // only the starting rate.
        if (d.spec.availableRates.empty()) {
            d.spec.availableRates = {{spec.sampleRate, spec.sampleRate}};
        }
        d.rate = spec.sampleRate;
        d.grid = std::make_shared<Grid>();
        // The mix is sized to the current period. A device with no output side gets zero planes.
        d.mix = std::make_shared<Planes>(d.outputChannels(), periodFrames);
        d.recording = makeRecording(d);
        devices.push_back(std::move(d));
        return devices.back().id;
    }

    // Mutex held; the caller publishes.
    std::uint64_t addStream(StreamState s, OutputRenderCallback render,
                            InputCaptureCallback capture, SignalSource source) {
        // Each stream gets its own link, grid and buffer. Its id comes from nextStreamID, which
        // never repeats.
        s.link = std::make_shared<StreamLink>();
        s.link->render = std::move(render);
        s.link->capture = std::move(capture);
        s.link->source = std::move(source);
        s.grid = std::make_shared<Grid>();
        s.buffer = std::make_shared<Planes>(s.channels, s.frames);
        const std::uint64_t id = nextStreamID++;
        streams.emplace(id, std::move(s));
        return id;
    }

    // Mutex held: the stream's callbacks have finished and do not run again until it starts.
    static void halt(StreamState& s) {
        // Afterwards the callbacks are not running and will not be called for this start's serial.
        s.link->halt();
        s.isRunning = false;
    }

    // Mutex held. Posts every listener of (device, property); a listener removed before its
    // turn is skipped.
    void notify(DeviceID device, DeviceProperty property) {
        // Posts one task per matching listener. The matching is decided now, while the mutex is
        // held.
        post([&](const Listener& l) {
            return !l.isDeviceList && l.device == device && l.property == property;
        });
    }
    void notifyDeviceList() {
        post([](const Listener& l) { return l.isDeviceList; });
    }
    template <typename Matches>
    void post(Matches matches) {
        for (const auto& [id, listener] : listeners) {
            if (!matches(listener)) {
                continue;
            }
            // The task holds only a weak pointer and the listener id. If the hardware is destroyed
            // or the listener removed before the task runs, it does nothing.
            queue.post([weak = weak_from_this(), id = id] {
                auto core = weak.lock();
                if (!core) {
                    return;
                }
                std::function<void()> block;
                {
                    std::lock_guard lock(core->mutex);
                    auto it = core->listeners.find(id);
                    if (it == core->listeners.end()) {
                        return;
                    }
                    // The block is copied and then called after the lock is released. A block may
                    // call back into the hardware, which would lock the non-recursive mutex again.
                    block = it->second.block;
                }
                block();
            });
        }
    }

    using ChangeList = std::vector<std::pair<std::uint64_t, std::function<void()>>>;

    // Mutex held.
    ChangeList changeCallbacks(DeviceID device) const {
        // Each callback is paired with its stream id, so callChanges can skip streams closed by an
        // earlier callback.
        ChangeList list;
        for (const auto& [id, s] : streams) {
            if (s.device == device && s.onChange) {
                list.emplace_back(id, s.onChange);
            }
        }
        return list;
    }

    // Mutex not held: a callback may close streams, including the next one on the list.
    void callChanges(const ChangeList& list) {
        for (const auto& [id, onChange] : list) {
            bool isOpen;
            {
                std::lock_guard lock(mutex);
                // The check is repeated for each entry, because the previous callback may have
                // closed this stream.
                isOpen = streams.count(id) != 0;
            }
            if (isOpen) {
                onChange();
            }
        }
    }

    template <typename T, typename Get>
    std::optional<T> read(DeviceID id, DeviceProperty property, Get get) {
        std::lock_guard lock(mutex);
        const Device* d = find(id);
        // A switched-on failure makes the read return no value, the same as for an unknown device.
        if (!d || failedReads.count({id, property})) {
            return std::nullopt;
        }
        return get(*d);
    }
};

class VirtualAudioHardware::Stream final : public AudioStream {
  public:
    Stream(std::shared_ptr<Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
    ~Stream() override {
        std::lock_guard lock(core_->mutex);
        auto it = core_->streams.find(id_);
        // The stream's entry exists until this destructor erases it, so the find always succeeds.
        auto& s = it->second;
        const bool wasRunning = s.isRunning;
        Core::halt(s);
        // The driver does not touch the callbacks again; what they hold goes now, as the
        // snapshots that still name the stream may live a little longer.
        s.link->render = nullptr;
        s.link->capture = nullptr;
        s.link->source = nullptr;
        core_->streams.erase(it);
        // Publishes only if the stream was running, because stopped streams appear in no snapshot.
        if (wasRunning) {
            core_->publish();
        }
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    AudioResult start() override {
        std::lock_guard lock(core_->mutex);
        auto& s = core_->streams.at(id_);
        if (s.isDeviceGone) {
            return AudioError::deviceNotFound;
        }
        // Failures are looked up by device. A signal stream's device is kNoDevice, so it matches
        // only a failure set for kNoDevice.
        if (auto it = core_->failedStart.find(s.device); it != core_->failedStart.end()) {
            return it->second;
        }
        if (!s.isRunning) {
            s.isRunning = true;
            // A new serial per start means that entries in older snapshots, which carry the
            // previous serial, can no longer enter the callbacks.
            s.run = core_->nextRun++;
            // A fresh grid makes the stream resume at the next scheduleCycles's `now`, not at the
            // frame where it stopped.
            s.grid = std::make_shared<Core::Grid>();
            core_->publish();
            // The serial is stored after publishing. Until then, the driver's enter() and runs()
            // see a different serial and skip the stream.
            s.link->run.store(s.run, std::memory_order_seq_cst);
            if (!s.isOutput && s.device != kNoDevice) {
                // Only input streams on a device change runningSomewhere. Output and signal
                // streams post nothing.
                core_->notify(s.device, DeviceProperty::runningSomewhere);
            }
        }
        return {};
    }
    void stop() override {
        std::lock_guard lock(core_->mutex);
        auto& s = core_->streams.at(id_);
        const bool wasRunning = s.isRunning;
        // The notification only queues tasks. They run after the lock is released, by which time
        // isRunning is already false.
        if (s.isRunning && !s.isOutput && s.device != kNoDevice) {
            core_->notify(s.device, DeviceProperty::runningSomewhere);
        }
        Core::halt(s);
        if (wasRunning) {
            core_->publish();
        }
    }
    bool isRunning() const override {
        std::lock_guard lock(core_->mutex);
        return core_->streams.at(id_).isRunning;
    }

  private:
    std::shared_ptr<Core> core_;
    std::uint64_t id_;
};

VirtualAudioHardware::VirtualAudioHardware(MainQueue& queue, const VirtualSetup& setup)
    : core_(std::make_shared<Core>(queue)) {
    std::lock_guard lock(core_->mutex);
    for (const auto& spec : setup.devices) {
        core_->insert(spec);
    }
    core_->publish();
}

VirtualAudioHardware::~VirtualAudioHardware() = default;

std::optional<std::vector<DeviceID>> VirtualAudioHardware::deviceIDs() const {
    std::lock_guard lock(core_->mutex);
    if (core_->failsDeviceListRead) {
        return std::nullopt;
    }
    std::vector<DeviceID> ids;
    for (const auto& d : core_->devices) {
        ids.push_back(d.id);
    }
    return ids;
}

std::optional<std::vector<std::uint32_t>> VirtualAudioHardware::streamConfiguration(
    DeviceID device, Direction direction) const {
    using List = std::vector<std::uint32_t>;
    // The configuration is a single entry holding the channel count, or an empty list if the
    // device lacks that direction.
    return core_->read<List>(device, DeviceProperty::streamConfiguration, [&](const auto& d) {
        if (direction == Direction::input) {
            return d.spec.input ? List{d.spec.input->channels} : List{};
        }
        return d.spec.output ? List{d.spec.output->channels} : List{};
    });
}

std::optional<std::string> VirtualAudioHardware::deviceUID(DeviceID device) const {
    return core_->read<std::string>(device, DeviceProperty::uid,
                                    [](const auto& d) { return d.spec.uid; });
}

std::optional<std::string> VirtualAudioHardware::deviceName(DeviceID device) const {
    return core_->read<std::string>(device, DeviceProperty::name,
                                    [](const auto& d) { return d.spec.name; });
}

std::optional<Transport> VirtualAudioHardware::transport(DeviceID device) const {
    return core_->read<Transport>(device, DeviceProperty::transport,
                                  [](const auto& d) { return d.spec.transport; });
}

std::optional<double> VirtualAudioHardware::nominalSampleRate(DeviceID device) const {
    return core_->read<double>(device, DeviceProperty::nominalSampleRate,
                               [](const auto& d) { return d.rate; });
}

std::optional<std::size_t> VirtualAudioHardware::availableSampleRateCount(DeviceID device) const {
    return core_->read<std::size_t>(device, DeviceProperty::availableRateCount,
                                    [](const auto& d) { return d.spec.availableRates.size(); });
}

std::optional<std::vector<RateRange>> VirtualAudioHardware::availableSampleRates(
    DeviceID device) const {
    return core_->read<std::vector<RateRange>>(device, DeviceProperty::availableRates,
                                               [](const auto& d) { return d.spec.availableRates; });
}

AudioResult VirtualAudioHardware::setNominalSampleRate(DeviceID device, double rate) {
    Core::ChangeList changes;
    {
        std::lock_guard lock(core_->mutex);
        auto* d = core_->find(device);
        if (!d) {
            return AudioError::deviceNotFound;
        }
        if (auto it = core_->failedSetRate.find(device); it != core_->failedSetRate.end()) {
            return it->second;
        }
        const auto& ranges = d->spec.availableRates;
        // A rate is accepted if it lies within any range, bounds included.
        if (std::none_of(ranges.begin(), ranges.end(), [rate](const RateRange& r) {
                return rate >= r.minimum && rate <= r.maximum;
            })) {
            return AudioError::unsupportedRate;
        }
        // An unchanged rate returns before publishing or notifying anything.
        if (rate == d->rate) {
            return AudioResult{};
        }
        // The device's grids start again at the new rate.
        d->rate = rate;
        // The device's grid and all its streams' grids are replaced with unscheduled ones. They
        // are placed again on the new clock at the next scheduleCycles.
        d->grid = std::make_shared<Core::Grid>();
        for (auto& [id, s] : core_->streams) {
            if (s.device == device) {
                s.grid = std::make_shared<Core::Grid>();
            }
        }
        core_->publish();
        // Callbacks are collected under the lock and called after it is released, because they may
        // close streams.
        changes = core_->changeCallbacks(device);
        core_->notify(device, DeviceProperty::nominalSampleRate);
    }
    core_->callChanges(changes);
    return AudioResult{};
}

std::optional<bool> VirtualAudioHardware::isAlive(DeviceID device) const {
    // Reads true for any device in the table. A removed device reads as no value.
    return core_->read<bool>(device, DeviceProperty::alive, [](const auto&) { return true; });
}

std::optional<bool> VirtualAudioHardware::isRunningSomewhere(DeviceID device) const {
    return core_->read<bool>(device, DeviceProperty::runningSomewhere, [&](const auto& d) {
        // Reads true if the flag is set or any input stream on the device is running.
        if (d.isRunningSomewhere) {
            return true;
        }
        return std::any_of(core_->streams.begin(), core_->streams.end(), [&](const auto& entry) {
            const auto& stream = entry.second;
            return !stream.isOutput && stream.isRunning && stream.device == device;
        });
    });
}

AudioHardware::ListenerID VirtualAudioHardware::addDeviceListListener(std::function<void()> block) {
    std::lock_guard lock(core_->mutex);
    if (!block) {
        // 0 means no listener was added. Real ids start at 1.
        return 0;
    }
    const ListenerID id = core_->nextListenerID++;
    core_->listeners.emplace(id, Core::Listener{true, kNoDevice, {}, std::move(block)});
    return id;
}

AudioHardware::ListenerID VirtualAudioHardware::addPropertyListener(DeviceID device,
                                                                    DeviceProperty property,
                                                                    std::function<void()> block) {
    std::lock_guard lock(core_->mutex);
    if (!core_->find(device) || !block) {
        return 0;
    }
    const ListenerID id = core_->nextListenerID++;
    core_->listeners.emplace(id, Core::Listener{false, device, property, std::move(block)});
    return id;
}

void VirtualAudioHardware::removeListener(ListenerID id) {
    std::lock_guard lock(core_->mutex);
    core_->listeners.erase(id);
}

std::unique_ptr<AudioStream> VirtualAudioHardware::openOutputStream(DeviceID device,
                                                                    OutputRenderCallback render,
                                                                    StreamEvents events,
                                                                    AudioError* error) {
    std::lock_guard lock(core_->mutex);
    const auto* d = core_->find(device);
    const AudioResult result = !d                ? AudioResult(AudioError::deviceNotFound)
                               : !d->spec.output ? AudioResult(AudioError::wrongDirection)
                                                 : AudioResult{};
    if (!result.ok()) {
        if (error) {
            *error = result.error();
        }
        return nullptr;
    }
    Core::StreamState s;
    s.device = device;
    s.isOutput = true;
    s.channels = d->outputChannels();
    // An output stream renders one period per cycle, so its buffer matches the device's mix.
    s.frames = core_->periodFrames;
    s.onChange = std::move(events.onConfigurationChange);
    const std::uint64_t id = core_->addStream(std::move(s), std::move(render), {}, {});
    return std::make_unique<Stream>(core_, id);
}

std::unique_ptr<AudioStream> VirtualAudioHardware::openInputStream(DeviceID device,
                                                                   std::uint32_t framesPerBuffer,
                                                                   InputCaptureCallback capture,
                                                                   StreamEvents events,
                                                                   AudioError* error) {
    std::lock_guard lock(core_->mutex);
    const auto* d = core_->find(device);
    const AudioResult result = !d ? AudioResult(AudioError::deviceNotFound)
                               : !d->spec.input || framesPerBuffer == 0
                                   ? AudioResult(AudioError::wrongDirection)
                                   : AudioResult{};
    if (!result.ok()) {
        if (error) {
            *error = result.error();
        }
        return nullptr;
    }
    Core::StreamState s;
    s.device = device;
    s.channels = static_cast<int>(d->spec.input->channels);
    s.frames = static_cast<int>(framesPerBuffer);
    s.onChange = std::move(events.onConfigurationChange);
    const std::uint64_t id = core_->addStream(std::move(s), {}, std::move(capture), {});
    return std::make_unique<Stream>(core_, id);
}

std::unique_ptr<AudioStream> VirtualAudioHardware::openSignalStream(double rate, int channels,
                                                                    int framesPerBuffer,
                                                                    SignalSource source,
                                                                    InputCaptureCallback capture) {
    // Arguments are checked before locking. A signal stream has no device, so it gets no
    // configuration callback.
    if (!(rate > 0) || channels < 1 || framesPerBuffer < 1 || !source) {
        return nullptr;
    }
    std::lock_guard lock(core_->mutex);
    Core::StreamState s;
    s.hasOwnSignal = true;
    s.ownRate = rate;
    s.channels = channels;
    s.frames = framesPerBuffer;
    const std::uint64_t id =
        core_->addStream(std::move(s), {}, std::move(capture), std::move(source));
    return std::make_unique<Stream>(core_, id);
}

DeviceID VirtualAudioHardware::addDevice(const VirtualDeviceSpec& spec) {
    std::lock_guard lock(core_->mutex);
    const DeviceID id = core_->insert(spec);
    // Publishing and device-list notifications happen only when the device was actually added.
    if (id != kNoDevice) {
        core_->publish();
        core_->notifyDeviceList();
    }
    return id;
}

bool VirtualAudioHardware::removeDevice(DeviceID device) {
    Core::ChangeList changes;
    {
        std::lock_guard lock(core_->mutex);
        auto* d = core_->find(device);
        if (!d) {
            return false;
        }
        for (auto& [id, s] : core_->streams) {
            if (s.device == device) {
                // Streams are halted before the device is erased, so the driver no longer calls
                // them. isDeviceGone makes any later start() fail.
                s.isDeviceGone = true;
                Core::halt(s);
            }
        }
        changes = core_->changeCallbacks(device);
        // The device's index is computed from its pointer into the vector's storage.
        core_->devices.erase(core_->devices.begin() + (d - core_->devices.data()));
        core_->publish();
        core_->notifyDeviceList();
        // Listeners on the removed device stay registered and are posted this alive change.
        core_->notify(device, DeviceProperty::alive);
    }
    core_->callChanges(changes);
    return true;
}

bool VirtualAudioHardware::breakStreams(DeviceID device) {
    Core::ChangeList changes;
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->find(device)) {
            return false;
        }
        for (auto& [id, s] : core_->streams) {
            if (s.device == device) {
                // Streams are halted without being marked as gone, so start() can run them again.
                Core::halt(s);
            }
        }
        core_->publish();
        changes = core_->changeCallbacks(device);
    }
    core_->callChanges(changes);
    return true;
}

std::optional<DeviceID> VirtualAudioHardware::deviceForUID(const std::string& uid) const {
    std::lock_guard lock(core_->mutex);
    for (const auto& d : core_->devices) {
        if (d.spec.uid == uid) {
            return d.id;
        }
    }
    return std::nullopt;
}

void VirtualAudioHardware::setRunningSomewhere(DeviceID device, bool isRunning) {
    std::lock_guard lock(core_->mutex);
    if (auto* d = core_->find(device)) {
        d->isRunningSomewhere = isRunning;
        // Notifies even when the value has not changed.
        core_->notify(device, DeviceProperty::runningSomewhere);
    }
}

void VirtualAudioHardware::failRead(DeviceID device, DeviceProperty property) {
    std::lock_guard lock(core_->mutex);
    core_->failedReads.insert({device, property});
}

void VirtualAudioHardware::failDeviceListRead() {
    std::lock_guard lock(core_->mutex);
    core_->failsDeviceListRead = true;
}

void VirtualAudioHardware::failSetRate(DeviceID device, AudioError status) {
    std::lock_guard lock(core_->mutex);
    core_->failedSetRate[device] = status;
}

void VirtualAudioHardware::failStreamStart(DeviceID device, AudioError status) {
    std::lock_guard lock(core_->mutex);
    core_->failedStart[device] = status;
}

// An I/O procedure: an input stream of the device whose buffers are handed over interleaved.
struct VirtualAudioHardware::IOProcEntry {
    DeviceID device = kNoDevice;
    // Frames × channels floats, reused for every buffer handed to the procedure.
    std::vector<float> interleaved;
    std::unique_ptr<AudioStream> stream;
};

std::optional<AudioHardware::IOProcID> VirtualAudioHardware::createIOProc(
    DeviceID device, IOProc proc, AudioError* error, std::function<void(AudioResult)>) {
    {
        // This scope ends before streamConfiguration and periodFrames run, because both lock the
        // mutex themselves.
        std::lock_guard lock(core_->mutex);
        if (auto it = core_->failedIOProcCreate.find(device);
            it != core_->failedIOProcCreate.end()) {
            if (error) {
                *error = it->second;
            }
            return std::nullopt;
        }
    }
    auto config = streamConfiguration(device, Direction::input);
    const int frames = periodFrames();
    if (!config || config->empty() || !proc) {
        if (error) {
            *error = AudioError::deviceNotFound;
        }
        return std::nullopt;
    }
    auto entry = std::make_unique<IOProcEntry>();
    entry->device = device;
    std::uint32_t channels = 0;
    for (auto c : *config) {
        channels += c;
    }
    // The scratch buffer is allocated once here. Example: 2 channels × 128 frames gives 256
    // floats.
    entry->interleaved.assign(static_cast<std::size_t>(channels) * frames, 0.0f);
    float* scratch = entry->interleaved.data();
    entry->stream = openInputStream(
        device, static_cast<std::uint32_t>(frames),
        [proc = std::move(proc), scratch](const float* const* planes, int count, int n, double) {
            for (int f = 0; f < n; ++f) {
                for (int c = 0; c < count; ++c) {
                    // Interleaves the planes frame by frame. With 2 channels and 3 frames the
                    // order is L0 R0 L1 R1 L2 R2.
                    scratch[f * count + c] = planes[c][f];
                }
            }
            // The size is passed in bytes: 3 frames × 2 channels × 4 bytes = 24.
            proc(scratch, static_cast<std::size_t>(n) * count * sizeof(float));
        },
        {}, error);
    if (!entry->stream) {
        return std::nullopt;
    }
    const IOProcID id = nextIOProcID_++;
    ioProcs_[id] = std::move(entry);
    return id;
}

AudioResult VirtualAudioHardware::startIOProc(DeviceID device, IOProcID id) {
    auto it = ioProcs_.find(id);
    // The id must have been created for this same device.
    if (it == ioProcs_.end() || it->second->device != device) {
        return AudioError::deviceNotFound;
    }
    {
        std::lock_guard lock(core_->mutex);
        if (auto failed = core_->failedIOProcStart.find(device);
            failed != core_->failedIOProcStart.end()) {
            return failed->second;
        }
    }
    return it->second->stream->start();
}

void VirtualAudioHardware::stopIOProc(DeviceID, IOProcID id) {
    if (auto it = ioProcs_.find(id); it != ioProcs_.end()) {
        it->second->stream->stop();
    }
}

void VirtualAudioHardware::destroyIOProc(DeviceID, IOProcID id) {
    // Erasing the entry destroys its stream, whose destructor halts the stream and removes it from
    // the tables.
    ioProcs_.erase(id);
}

void VirtualAudioHardware::failIOProcCreate(DeviceID device, AudioError status) {
    std::lock_guard lock(core_->mutex);
    core_->failedIOProcCreate[device] = status;
}

void VirtualAudioHardware::failIOProcStart(DeviceID device, AudioError status) {
    std::lock_guard lock(core_->mutex);
    core_->failedIOProcStart[device] = status;
}

std::size_t VirtualAudioHardware::ioProcCount() const {
    return ioProcs_.size();
}

double VirtualAudioHardware::schedulingJitter() const {
    return core_->schedulingJitter.load(std::memory_order_relaxed);
}

void VirtualAudioHardware::setSchedulingJitter(double seconds) {
    core_->schedulingJitter.store(seconds, std::memory_order_relaxed);
}

double VirtualAudioHardware::audioClockNow() const {
    return core_->cycleTime.load(std::memory_order_relaxed);
}

bool VirtualAudioHardware::canCapture() const {
    std::lock_guard lock(core_->mutex);
    return core_->canCapture;
}

AudioResult VirtualAudioHardware::bindResult(DeviceID device, Direction direction) const {
    {
        std::lock_guard lock(core_->mutex);
        if (auto it = core_->failedBind.find(device); it != core_->failedBind.end()) {
            return it->second;
        }
    }
    return AudioHardware::bindResult(device, direction);
}

void VirtualAudioHardware::setCaptureAvailable(bool isAvailable) {
    std::lock_guard lock(core_->mutex);
    core_->canCapture = isAvailable;
}

void VirtualAudioHardware::failBind(DeviceID device, AudioError status) {
    std::lock_guard lock(core_->mutex);
    core_->failedBind[device] = status;
}

void VirtualAudioHardware::clearFailures() {
    std::lock_guard lock(core_->mutex);
    core_->failedReads.clear();
    core_->failedSetRate.clear();
    core_->failedStart.clear();
    core_->failedBind.clear();
    core_->failedIOProcCreate.clear();
    core_->failedIOProcStart.clear();
    core_->canCapture = true;
    core_->failsDeviceListRead = false;
}

int VirtualAudioHardware::periodFrames() const {
    std::lock_guard lock(core_->mutex);
    return core_->periodFrames;
}

void VirtualAudioHardware::setPeriodFrames(int frames) {
    std::lock_guard lock(core_->mutex);
    // Values below 1 are raised to 1.
    core_->periodFrames = std::max(frames, 1);
    for (auto& d : core_->devices) {
        // Each device's mix and each output stream's buffer are reallocated at the new size. Older
        // snapshots keep the old planes alive until they are freed.
        d.mix = std::make_shared<Core::Planes>(d.outputChannels(), core_->periodFrames);
    }
    for (auto& [id, s] : core_->streams) {
        if (s.isOutput) {
            s.frames = core_->periodFrames;
            s.buffer = std::make_shared<Core::Planes>(s.channels, s.frames);
        }
    }
    core_->publish();
}

void VirtualAudioHardware::enableRecording(Seconds seconds) {
    std::lock_guard lock(core_->mutex);
    // Negative durations are clamped to zero capacity.
    core_->recordingSeconds = std::max(seconds, 0.0);
    for (auto& d : core_->devices) {
        // Every device gets a fresh, empty recording. The old ones stay with older snapshots until
        // those are freed.
        d.recording = core_->makeRecording(d);
    }
    core_->publish();
}

std::vector<std::vector<float>> VirtualAudioHardware::recording(DeviceID device) const {
    std::lock_guard lock(core_->mutex);
    const auto* d = core_->find(device);
    return d ? d->recording->take() : std::vector<std::vector<float>>{};
}

std::size_t VirtualAudioHardware::recordedFrames(DeviceID device) const {
    std::lock_guard lock(core_->mutex);
    const auto* d = core_->find(device);
    return d ? d->recording->frames.load(std::memory_order_acquire) : 0;
}

bool VirtualAudioHardware::writeRecordings(const std::string& dir, std::string* error) const {
    struct Take {
        std::string uid;
        double rate;
        std::shared_ptr<Core::Recording> recording;  // complete: the driver writes no more
        std::vector<std::vector<float>> channels;    // else what was recorded so far
    };
    std::vector<Take> takes;
    {
        std::lock_guard lock(core_->mutex);
        for (const auto& d : core_->devices) {
            if (!d.spec.output) {
                continue;
            }
            const auto& r = *d.recording;
            // A recording with no channels has capacity 0.
            const std::size_t capacity = r.channels.empty() ? 0 : r.channels.front().size();
            // A full recording is shared without copying, because the driver writes no more to it.
            // A partial one is copied under the lock.
            if (r.frames.load(std::memory_order_acquire) == capacity) {
                takes.push_back({d.spec.uid, d.rate, d.recording, {}});
            } else {
                takes.push_back({d.spec.uid, d.rate, nullptr, r.take()});
            }
        }
    }
    for (const auto& take : takes) {
        // One file per output device, named after its uid in `dir`. The files are written after
        // the lock is released.
        const auto path = std::filesystem::path(dir) / (take.uid + ".wav");
        const auto& channels = take.recording ? take.recording->channels : take.channels;
        // The first failed write stops the loop and returns false. Files already written remain.
        if (!writeWavFloat32(path.string(), take.rate, channels, error)) {
            return false;
        }
    }
    return true;
}

void VirtualAudioHardware::scheduleCycles(Seconds now, Seconds maxLate) {
    RealtimeScope realtime;
    const Core::Snapshot* snapshot = core_->take();
    if (!snapshot) {
        return;
    }
    for (const auto& output : snapshot->outputs) {
        Core::Grid& grid = *output.grid;
        // An output's boundary is the start of its next period. It is rescheduled if it is
        // unscheduled or has fallen too far behind.
        if (!core_->isScheduled(grid) ||
            isLate(static_cast<double>(grid.frame) / output.clock, now, maxLate)) {
            core_->schedule(grid, now, output.clock);
        }
    }
    for (const auto& input : snapshot->inputs) {
        // Streams stopped or restarted since the snapshot was built are not scheduled.
        if (!input.link->runs(input.run)) {
            continue;
        }
        Core::Grid& grid = *input.grid;
        // An input's boundary is the end of its next buffer, when that buffer is complete.
        const Seconds boundary = static_cast<double>(grid.frame + input.frames) / input.clock;
        if (!core_->isScheduled(grid) || isLate(boundary, now, maxLate)) {
            core_->schedule(grid, now, input.clock);
        }
    }
}

void VirtualAudioHardware::restartCycles() {
    core_->restartRequests.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<Seconds> VirtualAudioHardware::nextCycleTime() const {
    RealtimeScope realtime;
    const Core::Snapshot* snapshot = core_->take();
    std::optional<Seconds> next;
    if (!snapshot) {
        return next;
    }
    const auto consider = [&](Seconds t) {
        // Keeps the earliest boundary among the scheduled grids. The result is no value if no grid
        // is scheduled.
        if (!next || t < *next) {
            next = t;
        }
    };
    for (const auto& output : snapshot->outputs) {
        if (core_->isScheduled(*output.grid)) {
            consider(static_cast<double>(output.grid->frame) / output.clock);
        }
    }
    for (const auto& input : snapshot->inputs) {
        if (input.link->runs(input.run) && core_->isScheduled(*input.grid)) {
            consider(static_cast<double>(input.grid->frame + input.frames) / input.clock);
        }
    }
    return next;
}

void VirtualAudioHardware::runCycle(Seconds time) {
    RealtimeScope realtime;
    // Stored before any callback runs, so audioClockNow() inside a callback reads this cycle's
    // time.
    core_->cycleTime.store(time, std::memory_order_relaxed);
    const Core::Snapshot* snapshot = core_->take();
    if (!snapshot) {
        return;
    }
    // Inputs first: what was captured up to this instant is there before outputs render.
    for (const auto& input : snapshot->inputs) {
        Core::Grid& grid = *input.grid;
        // An input is due once the end of its next buffer is at or before `time`. Example: frame
        // 47872 + 128 on a 48000 Hz clock is due at 1.0 s.
        if (!core_->isScheduled(grid) ||
            static_cast<double>(grid.frame + input.frames) / input.clock > time) {
            continue;
        }
        Core::StreamLink& link = *input.link;
        if (link.enter(input.run)) {
            float* const* planes = input.buffer->planes.data();
            for (int c = 0; c < input.channels; ++c) {
                // A signal stream uses its own source. A device stream renders the device's
                // signal.
                if (link.source) {
                    link.source(c, grid.frame, input.frames, input.rate, planes[c]);
                } else {
                    input.signal.render(c, grid.frame, input.frames, input.rate, planes[c]);
                }
            }
            if (link.capture) {
                link.capture(planes, input.channels, input.frames, input.rate);
            }
            // The grid advances only when the callbacks actually ran.
            grid.frame += input.frames;
        }
        // Called on both paths, because enter() marked the stream as inside even when the serial
        // did not match.
        link.leave();
    }
    const int frames = snapshot->periodFrames;
    for (const auto& output : snapshot->outputs) {
        Core::Grid& grid = *output.grid;
        // An output is due once the start of its next period is at or before `time`.
        if (!core_->isScheduled(grid) || static_cast<double>(grid.frame) / output.clock > time) {
            continue;
        }
        auto& mix = output.mix->samples;
        std::fill(mix.begin(), mix.end(), 0.0f);
        for (std::size_t i = 0; i < output.renderCount; ++i) {
            const auto& render = snapshot->renders[output.firstRender + i];
            Core::StreamLink& link = *render.link;
            auto& buffer = render.buffer->samples;
            if (link.enter(render.run)) {
                // The buffer is zeroed first, so a stream that writes nothing contributes silence.
                std::fill(buffer.begin(), buffer.end(), 0.0f);
                if (link.render) {
                    link.render(render.buffer->planes.data(), render.channels, frames, output.rate);
                }
                // leave() comes before the sum, because summing reads only the driver's own
                // buffer, not the stream's callbacks.
                link.leave();
                // The stream buffer and the mix have the same planar layout: the device's output
                // channels × periodFrames.
                for (std::size_t k = 0; k < mix.size(); ++k) {
                    mix[k] += buffer[k];
                }
            } else {
                link.leave();
            }
        }
        Core::Recording& recording = *output.recording;
        const std::size_t capacity =
            recording.channels.empty() ? 0 : recording.channels.front().size();
        const std::size_t recorded = recording.frames.load(std::memory_order_relaxed);
        // Copies only what fits. Example: capacity 1000, 950 already recorded and a 128-frame
        // period gives 50 frames, and a full recording gets 0.
        const std::size_t count =
            std::min<std::size_t>(static_cast<std::size_t>(frames), capacity - recorded);
        for (std::size_t c = 0; c < recording.channels.size(); ++c) {
            // Plane c of the mix starts c periods into the samples.
            const float* source = mix.data() + c * static_cast<std::size_t>(frames);
            std::copy_n(source, count, recording.channels[c].begin() + recorded);
        }
        recording.frames.store(recorded + count, std::memory_order_release);
        // The grid advances by one period whether or not any frames were recorded.
        grid.frame += frames;
    }
}

}  // namespace qv
