/*
 * Turns the device layer's reads into the mixer's device records, with fallback strings where a
 * read fails, switches microphones to 48 kHz and watches the device list with a debounce. scan
 * walks all device ids for one direction, sums their stream channel counts and drops empty or
 * aggregate-named devices; the two getters map its results into output or input records.
 * Device-list changes post through tasks_ into one pending work item. cancelPendingRefresh and
 * refreshIfOwed share isRefreshOwed_, so a refresh cancelled while stopping can be scheduled again
 * later.
 */
#include "Audio/DeviceCatalog.h"

#include <cmath>

#include "Audio/EngineDiagnostics.h"
#include "Foundation/Log.h"

namespace qv {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// rfind starting at position 0 can match only at the front of text.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// One scanned device of either direction, before it becomes a record.
struct ScannedDevice {
    DeviceID id;
    std::string uid;
    std::string name;
    int channelCount;
    std::string transport;
    double rate;
};

std::vector<ScannedDevice> scan(const DeviceCatalog& catalog, const AudioHardware& hardware,
                                Direction direction) {
    std::vector<ScannedDevice> result;
    auto ids = hardware.deviceIDs();
    // A failed or empty device list gives an empty result.
    if (!ids || ids->empty()) {
        return result;
    }
    for (DeviceID id : *ids) {
        auto config = hardware.streamConfiguration(id, direction);
        if (!config || config->empty()) {
            continue;
        }
        int channels = 0;
        // The count is the sum over streams: two stereo streams give 4 channels.
        for (auto c : *config) {
            channels += static_cast<int>(c);
        }
        if (channels == 0) {
            continue;
        }
        std::string name = catalog.getDeviceName(id);
        std::string uid = catalog.getDeviceUID(id);
        // Matched by part of the name or by a uid prefix; such devices are skipped.
        if (contains(name, "CADefaultDeviceAggregate") ||
            startsWith(uid, "com.apple.audio.aggregate") ||
            startsWith(uid, "CADefaultDeviceAggregate")) {
            continue;
        }
        std::string transport = catalog.getDeviceTransportType(id);
        // A rate that cannot be read is recorded as 0.
        double rate = hardware.nominalSampleRate(id).value_or(0.0);
        result.push_back({id, uid, name, channels, transport, rate});
    }
    return result;
}

}  // namespace

DeviceCatalog::DeviceCatalog(AudioHardware& hardware, MainQueue& queue)
    : hardware_(hardware), tasks_(queue) {}

std::string DeviceCatalog::getDeviceUID(DeviceID device) const {
    return hardware_.deviceUID(device).value_or("");
}

std::string DeviceCatalog::getDeviceName(DeviceID device) const {
    auto name = hardware_.deviceName(device);
    if (!name || name->empty()) {
        return "Unknown Device";
    }
    return *name;
}

std::string DeviceCatalog::getDeviceTransportType(DeviceID device) const {
    auto transport = hardware_.transport(device);
    if (!transport) {
        return "Other";
    }
    // Both Bluetooth kinds share one label; the return after the switch covers any value not
    // listed.
    switch (*transport) {
        case Transport::builtIn:
            return "Built-in";
        case Transport::usb:
            return "USB";
        case Transport::bluetooth:
        case Transport::bluetoothLowEnergy:
            return "Bluetooth";
        case Transport::hdmi:
            return "HDMI";
        case Transport::displayPort:
            return "DisplayPort";
        case Transport::thunderbolt:
            return "Thunderbolt";
        case Transport::fireWire:
            return "FireWire";
        case Transport::virtualDevice:
            return "Virtual";
        case Transport::aggregate:
            return "Aggregate";
        case Transport::other:
            return "Other";
    }
    return "Other";
}

std::vector<AudioOutputDevice> DeviceCatalog::getOutputDevices() const {
    std::vector<AudioOutputDevice> devices;
    for (auto& d : scan(*this, hardware_, Direction::output)) {
        devices.push_back({d.id, d.uid, d.name, d.channelCount, d.transport, d.rate});
    }
    return devices;
}

std::vector<AudioInputDevice> DeviceCatalog::getInputDevices() const {
    std::vector<AudioInputDevice> devices;
    for (auto& d : scan(*this, hardware_, Direction::input)) {
        // Input records take the id after uid and name, unlike output records.
        devices.push_back({d.uid, d.name, d.id, d.channelCount, d.transport, d.rate});
    }
    return devices;
}

double DeviceCatalog::setDeviceTo48kHz(DeviceID device, bool* retuned) {
    *retuned = false;
    const double rate = hardware_.nominalSampleRate(device).value_or(0.0);
    const std::string name = getDeviceName(device);
    // Within 1 Hz counts as 48 kHz: a device at 47999.5 Hz is left alone and that rate is
    // returned.
    if (std::fabs(rate - 48000.0) < 1.0) {
        Log::line("✅ " + name + " already at 48kHz");
        return rate;
    }
    auto count = hardware_.availableSampleRateCount(device);
    if (!count || *count == 0) {
        Log::line("⚠️ Cannot query available rates for " + name);
        return rate;
    }
    auto ranges = hardware_.availableSampleRates(device);
    if (!ranges) {
        Log::line("⚠️ Cannot read available rates for " + name);
        return rate;
    }
    bool supported = false;
    for (const auto& range : *ranges) {
        // Inclusive bounds: a 44100–96000 range qualifies, a single 44100 rate does not.
        if (range.minimum <= 48000.0 && 48000.0 <= range.maximum) {
            supported = true;
            break;
        }
    }
    if (!supported) {
        Log::line("ℹ️ " + name +
                  " does not support 48kHz (current: " + doubleDescription(rate) + "Hz)");
        return rate;
    }
    // On failure the previous rate is returned and retuned stays false.
    if (AudioResult set = hardware_.setNominalSampleRate(device, 48000.0); !set.ok()) {
        Log::line("⚠️ Failed to set " + name +
                  " to 48kHz (error: " + std::to_string(set.code()) + ")");
        return rate;
    }
    Log::line("✅ Set " + name + " from " + doubleDescription(rate) + "Hz → 48kHz");
    *retuned = true;
    return 48000.0;
}

void DeviceCatalog::installDeviceListListener(std::function<void()> onChange) {
    // A second call returns here and keeps the first onChange.
    if (deviceListListenerInstalled_) {
        return;
    }
    onListChange_ = std::move(onChange);
    hardware_.addDeviceListListener(tasks_.guard([this] { debouncedDeviceListRefresh(); }));
    deviceListListenerInstalled_ = true;
    Log::line("👂 Device list listener installed (UI-only)");
}

// Each call cancels the waiting item and schedules another 0.3 s out, so changes 0.1 s apart give
// one refresh 0.3 s after the last.
void DeviceCatalog::debouncedDeviceListRefresh() {
    // A burst replaces its refresh: nothing is owed for the one replaced.
    if (deviceListDebounceWorkItem_) {
        deviceListDebounceWorkItem_->cancel();
    }
    deviceListDebounceWorkItem_ = tasks_.postAfter(0.3, [this] {
        // The handle is cleared before onChange runs, so describe no longer reports it pending;
        // the owed flag clears because this refresh pays it.
        deviceListDebounceWorkItem_.reset();
        isRefreshOwed_ = false;
        if (onListChange_) {
            onListChange_();
        }
        Log::line("🔄 Device list refreshed (UI)");
    });
}

void DeviceCatalog::cancelPendingRefresh() {
    // Only a live, uncancelled item makes a refresh owed; with nothing waiting, nothing is owed.
    if (deviceListDebounceWorkItem_ && !deviceListDebounceWorkItem_->isCancelled()) {
        deviceListDebounceWorkItem_->cancel();
        isRefreshOwed_ = true;
    }
}

bool DeviceCatalog::refreshIfOwed() {
    if (!isRefreshOwed_) {
        return false;
    }
    // Cleared before scheduling, so a second call returns false until another cancel.
    isRefreshOwed_ = false;
    debouncedDeviceListRefresh();
    return true;
}

void DeviceCatalog::describe(EngineDiagnostics& diagnostics) const {
    diagnostics.isDeviceListWatched = deviceListListenerInstalled_;
    // A handle kept after cancelling reads as not pending.
    diagnostics.isDeviceListRefreshPending =
        deviceListDebounceWorkItem_ && !deviceListDebounceWorkItem_->isCancelled();
}

}  // namespace qv
