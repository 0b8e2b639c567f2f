/*
 * Reads and writes preset files, either at a given path or through the save and open panels.
 * quickSave uses the remembered path while it is still a regular file and otherwise falls back to
 * the save panel. Every path, dialog or direct, ends in savePreset or loadPreset. Each of these
 * clears lastFailure_, records a failure through fail, and on success names the preset after the
 * file's stem and stores its absolute path under lastPresetPath. writeWhole writes to a temporary
 * file and renames it over the target, so the old file stays until the new one is complete.
 */
#include "Models/PresetManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Foundation/Log.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The settings key that both savePreset and loadPreset write, and that quickSave reads.
const char* const kLastPresetPathKey = "lastPresetPath";

// Returns the file name without folder or extension, for example "/p/My Mix.json" gives "My Mix".
std::string baseName(const std::string& path) {
    return fs::path(path).stem().string();
}

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so an interrupted save never destroys the file that was there.
bool writeWhole(const std::string& path, const std::string& bytes, std::string* error) {
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The temporary name sits in the target's own folder, hidden by a leading dot, so the rename
    // stays on one filesystem; "a/b.json" becomes "a/.b.json.XXXXXX", and mkstemp fills in the
    // X's.
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    // Reads errno when it is called, which is why each error path saves errno before close or
    // unlink and restores it afterwards.
    auto failure = [&](const std::string& what) {
        *error = what + ": " + std::strerror(errno);
        return false;
    };
    if (fd < 0) {
        return failure("cannot create a file in " + folder.string());
    }
    std::size_t written = 0;
    // A write may take only part of the bytes, so the loop continues from `written`; a write
    // interrupted by a signal is tried again.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int saved = errno;
            ::close(fd);
            ::unlink(pattern.c_str());
            errno = saved;
            return failure("cannot write " + path);
        }
        written += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0644);
    // The data reaches the disk before the rename, so the name never points at a half-written
    // file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int saved = errno;
        ::unlink(pattern.c_str());
        errno = saved;
        return failure("cannot write " + path);
    }
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(pattern.c_str());
        errno = saved;
        return failure("cannot replace " + path);
    }
    return true;
}

}  // namespace

PresetManager::PresetManager(SettingsStore& settings, FilePanels& panels, std::string presetsFolder)
    : settings_(settings), panels_(panels), presetsFolder_(std::move(presetsFolder)) {}

void PresetManager::fail(const std::string& reason) {
    lastFailure_ = reason;
    Log::line("❌ " + reason);
}

void PresetManager::quickSave(const MixerPreset& preset) {
    auto last = settings_.stringValue(kLastPresetPathKey);
    std::error_code ec;
    // A filesystem error counts as "no file", which sends the save to the panel.
    if (last && fs::is_regular_file(*last, ec)) {
        savePreset(preset, *last);
    } else {
        savePresetWithDialog(preset);
    }
}

void PresetManager::savePresetWithDialog(const MixerPreset& preset) {
    // Cleared first, so a cancelled panel leaves no failure behind.
    lastFailure_.clear();
    SavePanelRequest request;
    request.title = "Save Mixer Preset";
    request.nameFieldLabel = "Preset Name:";
    request.initialName = preset.name.empty() ? "MyPreset" : preset.name;
    std::error_code ec;
    fs::create_directories(presetsFolder_, ec);  // the panel can still choose another folder
    request.directory = presetsFolder_;
    // The preset is captured by value because the panel may complete after the caller's object is
    // gone.
    panels_.showSavePanel(request, [this, preset](std::optional<std::string> path) {
        if (path) {
            savePreset(preset, *path);
        }
    });
}

void PresetManager::loadPresetWithDialog(
    std::function<void(std::optional<MixerPreset>)> completion) {
    lastFailure_.clear();
    OpenPanelRequest request;
    request.title = "Load Mixer Preset";
    std::error_code ec;
    if (fs::is_directory(presetsFolder_, ec)) {
        request.directory = presetsFolder_;
    }
    panels_.showOpenPanel(request, [this, completion](std::optional<std::string> path) {
        // Cancelling gives nothing and leaves lastFailure empty, while an unreadable file also
        // gives nothing but sets it.
        completion(path ? loadPreset(*path) : std::nullopt);
    });
}

bool PresetManager::savePreset(MixerPreset preset, const std::string& path) {
    lastFailure_.clear();
    const std::string name = baseName(path);
    preset.name = name;
    auto encoded = encodePreset(preset);
    // An encoding failure reports encoded.error; a write failure replaces it with the text from
    // writeWhole.
    std::string error = encoded.error;
    if (!encoded.text || !writeWhole(path, *encoded.text, &error)) {
        fail("Could not save preset: " + error);
        return false;
    }
    currentPresetName = name;
    // Stored as an absolute path, so a relative `path` still resolves after the working folder
    // changes.
    settings_.setValue(kLastPresetPathKey, SettingValue{fs::absolute(path).string()});
    Log::line("✅ Preset saved: " + path);
    return true;
}

std::optional<MixerPreset> PresetManager::loadPreset(const std::string& path) {
    lastFailure_.clear();
    std::error_code ec;
    std::ifstream in(path, std::ios::binary);
    // Both the regular-file check and the open must succeed, so a folder or a missing file fails
    // here.
    if (!fs::is_regular_file(path, ec) || !in) {
        fail("Could not read preset file: " + path);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();  // an empty file gives an empty text, which the decoder refuses
    auto decoded = decodePreset(text.str());
    if (!decoded.preset) {
        fail("Could not decode preset: " + decoded.error);
        return std::nullopt;
    }
    MixerPreset preset = std::move(*decoded.preset);
    // The file name, not the name stored inside the preset, becomes the preset's name.
    preset.name = baseName(path);
    currentPresetName = preset.name;
    settings_.setValue(kLastPresetPathKey, SettingValue{fs::absolute(path).string()});
    Log::line("✅ Preset loaded: " + preset.name);
    return preset;
}

}  // namespace qv
