#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "Audio/Platform/Virtual/WavFile.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The benchmarks' reference scene (bench/scenes): 8 stereo noise channels on 4 buses, every
// equaliser on with 11 bands, bus delays of 10 to 40 ms.
const fs::path kScene = fs::path(QUORVANTA_SOURCE_DIR) / "bench" / "scenes";

class ReferenceSceneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quorvanta-reference-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Renders the scene; the exit code, and stdout in `out`.
    int render(const std::string& seconds, const std::string& extra, std::string* out) {
        const std::string command =
            "env -u DISPLAY -u WAYLAND_DISPLAY " + std::string(QUORVANTA_BINARY) + " --devices " +
            (kScene / "reference-devices.json").string() + " --preset " +
            (kScene / "reference-preset.json").string() + " --power-mode alwaysOn --render " +
            seconds + " --out " + (dir / "out").string() + " " + extra + " >" +
            (dir / "stdout.txt").string() + " 2>&1 </dev/null";
        const int status = std::system(command.c_str());
        std::ifstream in(dir / "stdout.txt");
        *out = std::string(std::istreambuf_iterator<char>(in), {});
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir;
};

// The first second of every bus matches the rendering kept from before the render was
// optimised (bench/scenes/reference-1s) within 1e-6: speed work never changes what is heard.
TEST_F(ReferenceSceneTest, RenderStaysWithinAMillionthOfTheReferenceRendering) {
    std::string out;
    ASSERT_EQ(render("1", "", &out), 0) << out;
    for (int bus = 1; bus <= 4; ++bus) {
        const std::string name = "out" + std::to_string(bus) + ".wav";
        SCOPED_TRACE(name);
        std::string error;
        const auto got = readWav((dir / "out" / name).string(), &error);
        ASSERT_TRUE(got) << error;
        const auto want = readWav((kScene / "reference-1s" / name).string(), &error);
        ASSERT_TRUE(want) << error;
        ASSERT_EQ(got->channels.size(), want->channels.size());
        double worst = 0.0;
        double energy = 0.0;
        for (std::size_t c = 0; c < got->channels.size(); ++c) {
            ASSERT_EQ(got->channels[c].size(), 48000u);
            ASSERT_EQ(got->channels[c].size(), want->channels[c].size());
            for (std::size_t i = 0; i < got->channels[c].size(); ++i) {
                const double difference =
                    std::fabs(double(got->channels[c][i]) - want->channels[c][i]);
                worst = std::max(worst, std::isnan(difference) ? 1.0 : difference);
                energy += double(want->channels[c][i]) * want->channels[c][i];
            }
        }
        EXPECT_LE(worst, 1e-6);
        EXPECT_GT(energy, 100.0);  // the reference is the scene playing, not silence
        RecordProperty(name + "_worst", std::to_string(worst));
    }
}

// --stats prints the cycles' percentiles in µs and as a share of the period, and writes every
// cycle's time beside the recordings; without --render it is a usage error.
TEST_F(ReferenceSceneTest, StatsPrintTheCyclePercentiles) {
    std::string out;
    ASSERT_EQ(render("0.5", "--stats --buffer-size 256", &out), 0) << out;
    EXPECT_NE(out.find("Render cycles: 94, buffer 256 frames, period 5333.3 µs\n"),
              std::string::npos)
        << out;
    const std::regex figures(
        "Cycle time: p50 [0-9.]+ µs \\([0-9.]+ %\\), p99 [0-9.]+ µs \\([0-9.]+ %\\), "
        "p99\\.9 [0-9.]+ µs \\([0-9.]+ %\\), max [0-9.]+ µs \\([0-9.]+ %\\)\n");
    EXPECT_TRUE(std::regex_search(out, figures)) << out;
    // Every cycle's time, in order, for the plot.
    std::ifstream times(dir / "out" / "cycle-times.txt");
    int lines = 0;
    for (std::string line; std::getline(times, line); ++lines) {
        EXPECT_GT(std::stod(line), 0.0) << line;
    }
    EXPECT_EQ(lines, 94);

    const int status = std::system(
        (std::string(QUORVANTA_BINARY) + " --stats --headless >/dev/null 2>&1 </dev/null").c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
}

}  // namespace
}  // namespace qv
