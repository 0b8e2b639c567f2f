#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "Foundation/Log.h"
#include "Models/PresetManager.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A preset of `channels` channels; the larger one takes a while to write.
MixerPreset presetWith(int channels, float level) {
    MixerPreset p;
    p.id = Uuid::random();
    p.name = "target";
    for (int i = 0; i < channels; ++i) {
        InputChannelPreset c;
        c.id = Uuid::random();
        c.name = "Channel " + std::to_string(i + 1);
        c.faderLevel = level;
        c.eqType = "11-Band";
        c.eqBands = std::vector<float>(11, level);
        c.busAssignments = {1, 2};
        c.sourceType = "microphone";
        c.sourceDeviceUID = "line-" + std::to_string(i);
        p.inputChannels.push_back(c);
    }
    OutputBusPreset bus;
    bus.id = 1;
    bus.name = "Bus 1";
    bus.outputDeviceUID = "speakers";
    p.outputBuses.push_back(bus);
    return p;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process that saves presets over one file, one after the other, is killed (SIGKILL) at a
// random moment, 200 times. After every kill the file is there, decodes, and is byte for byte
// either of the two presets being saved; never a mix, a truncation or nothing. Kills that land
// inside a save's write leave its temporary file beside the target, which shows they did.
TEST(PresetSaveKill, AKilledSaveLeavesTheOldOrTheNewPresetNeverABrokenFile) {
    const fs::path dir =
        fs::temp_directory_path() / ("quorvanta-save-kill-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / "target.json";
    const MixerPreset small = presetWith(1, -3.0f);
    const MixerPreset large = presetWith(400, 2.5f);
    const std::string smallText = *encodePreset(small).text;
    const std::string largeText = *encodePreset(large).text;
    ASSERT_GT(largeText.size(), 200000u);

    MemorySettingsStore settings;
    NoFilePanels panels;
    LogCapture log;
    PresetManager manager(settings, panels, dir.string());
    ASSERT_TRUE(manager.savePreset(small, target.string()));

    // Kills land anywhere in the first two rounds of saves, however fast this build saves:
    // a round (the large preset, then the small) is timed here first.
    const auto begin = std::chrono::steady_clock::now();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(manager.savePreset(large, target.string()));
        ASSERT_TRUE(manager.savePreset(small, target.string()));
    }
    const auto round = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - begin) /
                       3;
    std::mt19937 random(18);
    std::uniform_int_distribution<std::int64_t> delayMicros(
        0, std::max<std::int64_t>(2 * round.count(), 1000));
    int sawSmall = 0;
    int sawLarge = 0;
    int interrupted = 0;
    for (int kill = 0; kill < 200; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // The writer: saves the two presets by turns until it is killed.
            ::close(ready[0]);
            Log::setSink([](Log::Channel, std::string_view) {});
            const char go = 1;
            [[maybe_unused]] auto n = ::write(ready[1], &go, 1);
            for (int i = 0;; ++i) {
                manager.savePreset(i % 2 == 0 ? large : small, target.string());
            }
        }
        ::close(ready[1]);
        char go = 0;
        ASSERT_EQ(::read(ready[0], &go, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        ASSERT_EQ(::kill(writer, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        ASSERT_TRUE(fs::exists(target));
        const std::string text = slurp(target);
        const auto decoded = decodePreset(text);
        ASSERT_TRUE(decoded.preset) << decoded.error;
        ASSERT_TRUE(text == smallText || text == largeText) << text.size() << " bytes";
        (text == smallText ? sawSmall : sawLarge) += 1;
        EXPECT_TRUE(manager.loadPreset(target.string()));

        // What a save in progress leaves behind.
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path() != target) {
                ++interrupted;
                fs::remove(entry.path());
            }
        }
    }
    fs::remove_all(dir);
    RecordProperty("old_or_small", sawSmall);
    RecordProperty("new_or_large", sawLarge);
    RecordProperty("killed_inside_a_save", interrupted);
    std::cout << "200 kills: the small preset " << sawSmall << " times, the large " << sawLarge
              << ", " << interrupted << " kills inside a save\n";
    EXPECT_GT(sawSmall, 0);
    EXPECT_GT(sawLarge, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer build spends nearly all of a round encoding, so few kills fall in a write.
    EXPECT_GT(interrupted, 0);
#endif
}

}  // namespace
}  // namespace qv
