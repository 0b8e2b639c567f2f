// The real program on a private PulseAudio server: null sinks stand in for output devices, paplay
// for the applications being captured and parec listens to what the buses play.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/Support/MachineStalls.h"
#include "tests/Support/PulseServer.h"
#include "tests/Support/SanitizerBuild.h"

namespace qv::testing {
namespace {

// paplay is pacat under another name and sets no application.id, so the mixer knows it by its
// binary's name.
constexpr const char* kPlayerBundleId = "pacat";
// A second application, known by the id it sets.
constexpr const char* kOtherBundleId = "org.example.Other";

constexpr double kToneLevelDb = -6;
constexpr double kLevelTolerance = 0.5;

// The level of `frequency` over the whole of x, in dBFS.
double levelDb(const std::vector<float>& x, double frequency) {
    return toDb(toneAmplitude(x, frequency, 48000, 0, x.size()));
}

// Middle value of a measurement taken on each 10 ms block of [from, to): a short break in the
// audio moves it little, a wrong gain moves it all.
template <typename Measure>
double medianOverBlocks(std::size_t from, std::size_t to, Measure measure) {
    constexpr std::size_t kBlock = 480;
    std::vector<double> values;
    for (std::size_t b = from; b + kBlock <= to; b += kBlock) {
        values.push_back(measure(b, b + kBlock));
    }
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The 1 kHz tone's level in dBFS, block by block.
double toneLevelDb(const std::vector<float>& x, std::size_t from, std::size_t to) {
    return medianOverBlocks(from, to, [&](std::size_t b, std::size_t e) {
        return toDb(toneAmplitude(x, 1000, 48000, b, e));
    });
}

// How much louder the whole signal is than its 1 kHz tone, in dB, block by block: 0 when
// nothing else plays.
double excessOverToneDb(const std::vector<float>& x) {
    return medianOverBlocks(0, x.size(), [&](std::size_t b, std::size_t e) {
        return toDb(rms(x, b, e) * std::sqrt(2.0)) - toDb(toneAmplitude(x, 1000, 48000, b, e));
    });
}

// A device line of --list-devices without its numeric id.
using DeviceLine = std::tuple<std::string, std::string, std::string, std::string, std::string,
                              std::string>;  // direction, uid, name, transport, rate, channels

// The output and input lines of a listing; checks that every id is a number and that ids do not
// repeat within a direction.
std::vector<DeviceLine> deviceLines(const std::string& listing) {
    std::vector<DeviceLine> lines;
    std::map<std::string, std::vector<std::string>> ids;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t')) {
            fields.push_back(field);
        }
        if (fields.empty() || (fields[0] != "output" && fields[0] != "input")) {
            continue;
        }
        EXPECT_EQ(fields.size(), 7u) << line;
        if (fields.size() != 7) {
            continue;
        }
        EXPECT_FALSE(fields[1].empty()) << line;
        EXPECT_TRUE(std::all_of(fields[1].begin(), fields[1].end(), [](unsigned char c) {
            return std::isdigit(c) != 0;
        })) << line;
        auto& seen = ids[fields[0]];
        EXPECT_EQ(std::count(seen.begin(), seen.end(), fields[1]), 0) << line;
        seen.push_back(fields[1]);
        lines.emplace_back(fields[0], fields[2], fields[3], fields[4], fields[5], fields[6]);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A preset file of buses (id, the sink it plays on, fader dB) and channels (name, buses, and
// an application's id or a microphone's uid), everything else flat and unmuted.
struct PresetBus {
    int id;
    std::string device;
    double faderDb = 0;
};
struct PresetChannel {
    std::string name;
    std::vector<int> buses;
    std::string appBundleId = {};  // or
    std::string microphoneUID = {};
};
void writePreset(const fs::path& path, const std::vector<PresetBus>& buses,
                 const std::vector<PresetChannel>& channels) {
    auto eq = [](nlohmann::json item) {
        item.update({{"eqType", "3-Band"},
                     {"eqLowGain", 0},
                     {"eqMidGain", 0},
                     {"eqHighGain", 0},
                     {"eqEnabled", false},
                     {"isMuted", false}});
        return item;
    };
    nlohmann::json preset{{"createdAt", "2025-03-01T18:04:05Z"},
                          {"id", "6F1C3A52-8E7D-4B0A-9C11-2D3E4F5A6B7C"},
                          {"name", path.stem().string()},
                          {"outputBuses", nlohmann::json::array()},
                          {"inputChannels", nlohmann::json::array()}};
    for (const auto& bus : buses) {
        preset["outputBuses"].push_back(eq({{"id", bus.id},
                                            {"name", "Bus " + std::to_string(bus.id)},
                                            {"faderLevel", bus.faderDb},
                                            {"delayMs", 0},
                                            {"outputDeviceUID", bus.device}}));
    }
    int n = 0;
    for (const auto& channel : channels) {
        auto item = eq({{"id", std::to_string(++n) + "1111111-2222-3333-4444-555555555555"},
                        {"name", channel.name},
                        {"inputGain", 0},
                        {"faderLevel", 0},
                        {"faderEnabled", true},
                        {"pan", 0},
                        {"isSolo", false},
                        {"busAssignments", channel.buses}});
        if (!channel.microphoneUID.empty()) {
            item.update({{"sourceType", "microphone"}, {"sourceDeviceUID", channel.microphoneUID}});
        } else {
            item.update({{"sourceType", "appAudio"}, {"sourceAppBundleId", channel.appBundleId}});
        }
        preset["inputChannels"].push_back(item);
    }
    std::ofstream(path) << preset.dump(2);
}

TEST(ProgramOnPulseListTest, NullSinksAreOutputsAndTheirMonitorsAreInputs) {
    PulseServer server({{"busA", "Bus A"}, {"busB", "Bus B"}});
    const auto late = server.loadNullSink({"late", "Late Sink", 44100});
    ASSERT_TRUE(late);

    auto first = server.run({QUORVANTA_BINARY, "--list-devices"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out.find("No sound server reachable"), std::string::npos) << first.out;
    std::vector<DeviceLine> expected{
        {"input", "busA.monitor", "Monitor of Bus A", "Virtual", "48000 Hz", "2 ch"},
        {"input", "busB.monitor", "Monitor of Bus B", "Virtual", "48000 Hz", "2 ch"},
        {"input", "late.monitor", "Monitor of Late Sink", "Virtual", "44100 Hz", "2 ch"},
        {"output", "busA", "Bus A", "Virtual", "48000 Hz", "2 ch"},
        {"output", "busB", "Bus B", "Virtual", "48000 Hz", "2 ch"},
        {"output", "late", "Late Sink", "Virtual", "44100 Hz", "2 ch"},
    };
    EXPECT_EQ(deviceLines(first.out), expected) << first.out;

    // A sink that goes away is no longer listed.
    ASSERT_TRUE(server.unloadModule(*late));
    auto second = server.run({QUORVANTA_BINARY, "--list-devices"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    std::erase_if(expected, [](const DeviceLine& d) { return std::get<1>(d).starts_with("late"); });
    EXPECT_EQ(deviceLines(second.out), expected) << second.out;
}

TEST(ProgramOnPulseListTest, WithoutAServerTheBuiltInDevicesAreListed) {
    std::string pattern = (fs::temp_directory_path() / "quorvanta-noserver-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const fs::path dir = pattern;
    Environment env{{"PULSE_SERVER", "unix:/nonexistent/socket"},
                    {"XDG_RUNTIME_DIR", dir.string()},
                    {"HOME", dir.string()},
                    {"XDG_CONFIG_HOME", dir.string()}};
    auto child =
        ChildProcess::start({QUORVANTA_BINARY, "--list-devices"}, env, dir / "out", dir / "err");
    const auto code = child.wait(30s);
    const std::string out = readText(dir / "out");
    const std::string err = readText(dir / "err");
    fs::remove_all(dir);

    ASSERT_EQ(code, 0) << err;
    EXPECT_NE(out.find("⚠️ No sound server reachable - using built-in virtual devices\n"),
              std::string::npos)
        << out;
    const auto lines = deviceLines(out);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const DeviceLine& d) {
        return std::get<0>(d) == "output";
    })) << out;
}

// A preset names an application that starts only later: the mixer captures it within a second
// of its start.
TEST(ProgramOnPulseLaterTest, APresetsApplicationIsCapturedWithinASecondOfItsStart) {
    PulseServer server({{"apps", "Apps"}, {"busA", "Bus A"}});
    const auto preset = server.folder() / "preset.json";
    writePreset(preset, {{1, "busA"}}, {{"Later", {1}, "org.example.Later"}});
    auto mixer = server.start(
        {QUORVANTA_BINARY, "--headless", "--power-mode", "alwaysOn", "--preset", preset.string()},
        "quorvanta");
    const auto out = server.folder() / "quorvanta.out";
    ASSERT_TRUE(waitForText(out, "✅ Bus 1 → Bus A\n", 20s)) << readText(out);
    ASSERT_TRUE(pollUntil(5s, [&] { return server.hasSource("busA.monitor"); }));
    // The application's own sink is recorded too: its first sound there is the reference.
    auto bus = server.record("busA.monitor");
    auto own = server.record("apps.monitor");
    ASSERT_TRUE(pollUntil(10s, [&] { return bus.frames() > 48000 && own.frames() > 48000; }));
    std::this_thread::sleep_for(1s);  // the preset's sources have been restored by now

    // Both recordings' positions at one moment, seconds.
    const double busAt = static_cast<double>(bus.frames()) / Recorder::kRate;
    const double ownAt = static_cast<double>(own.frames()) / Recorder::kRate;
    auto player = server.play(server.toneFile(1000, -6, 30), "apps",
                              {"--property=application.id=org.example.Later"});
    const auto played = awaitSteadyTone(own, 1000, 15s, 0.5, 0);
    const auto heard = awaitSteadyTone(bus, 1000, 15s, 0.5, 0);
    ASSERT_TRUE(played) << "the player did not play";
    ASSERT_TRUE(heard) << readText(out);
    const double delay = (heard->seconds - busAt) - (played->seconds - ownAt);
    EXPECT_LT(delay, 1.0) << readText(out);
    RecordProperty("seconds_from_first_sound_to_bus", std::to_string(delay));
    std::cout << "first sound on the bus " << delay << " s after it played\n";
    mixer.stop(SIGTERM);
}

// PipeWire without its session manager takes streams but never runs them: the mixer says so in
// plain words and tries again until the session manager is there; then the bus plays, and so do
// the microphone and the application its preset names.
TEST(ProgramOnPipeWireTest, WithoutASessionManagerTheMixerSaysWhyAndPlaysOnceOneRuns) {
    if (!onPipeWire()) {
        GTEST_SKIP() << "only PipeWire has a session manager to miss";
    }
    PulseServer server({{"apps", "Apps"}, {"room", "Room"}, {"busA", "Bus A"}});
    server.stopSessionManager();
    // The microphone is the monitor of "room", where a 440 Hz tone plays; the application is
    // the 1 kHz player in "apps".
    auto player = server.play(server.toneFile(1000, -12, 120), "apps");
    auto room = server.play(server.toneFile(440, -12, 120), "room",
                            {"--property=application.id=org.example.Room"});
    const auto preset = server.folder() / "preset.json";
    writePreset(preset, {{1, "busA"}},
                {{"Player", {1}, kPlayerBundleId}, {"Mic", {1}, "", "room.monitor"}});
    auto mixer = server.start(
        {QUORVANTA_BINARY, "--headless", "--power-mode", "alwaysOn", "--preset", preset.string()},
        "quorvanta");
    const auto out = server.folder() / "quorvanta.out";
    ASSERT_TRUE(waitForText(out,
                            "⚠️ Bus 1 engine failed to start: the sound server accepted the "
                            "stream but never started it; is a session manager such as "
                            "wireplumber running? — continuing\n",
                            20s))
        << readText(out);
    ASSERT_TRUE(waitForText(out, "🔁 Bus 1 tries again in 1 s\n", 5s)) << readText(out);
    // The server may run a record stream without links, or hold it like the bus's; when it
    // holds it, the microphone says why and tries again like the bus.
    if (waitForText(out,
                    "❌ Mic error: the sound server accepted the stream but never "
                    "started it; is a session manager such as wireplumber running?\n",
                    10s)) {
        ASSERT_TRUE(waitForText(out, "🔁 Mic tries again in 1 s\n", 5s)) << readText(out);
    }

    server.startSessionManager();
    ASSERT_TRUE(waitForText(out, "✅ Bus 1 plays → Bus A\n", 40s)) << readText(out);
    ASSERT_TRUE(pollUntil(5s, [&] { return server.hasSource("busA.monitor"); }));
    auto bus = server.record("busA.monitor");
    const auto tone = awaitSteadyTone(bus, 1000, 40s);
    ASSERT_TRUE(tone) << "the application never reached the bus\n" << readText(out);
    const auto mic = awaitSteadyTone(bus, 440, 40s);
    ASSERT_TRUE(mic) << "the microphone never reached the bus\n" << readText(out);
    // Both at their levels, in blocks of 50 ms that hold whole periods of both tones; a machine
    // this busy may break the server's own graph up now and then, which the median leaves out.
    // The bus has only just started, so the hand-over may still be bringing its delay where it
    // keeps it, at up to 0.2 % faster or slower: 2 Hz at 1 kHz, which blocks of 100 ms would
    // already read 0.6 dB low (50 ms: 0.15 dB).
    constexpr std::size_t kBlock = 2400;
    for (const auto& plane : mic->channels) {
        for (const double frequency : {1000.0, 440.0}) {
            std::vector<double> levels;
            for (std::size_t b = 0; b + kBlock <= plane.size(); b += kBlock) {
                levels.push_back(toDb(toneAmplitude(plane, frequency, 48000, b, b + kBlock)));
            }
            std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
            EXPECT_NEAR(levels[levels.size() / 2], -12.0, kLevelTolerance) << frequency << " Hz";
        }
    }
    EXPECT_TRUE(mixer.running());
    mixer.stop(SIGTERM);
}

// The mixer's streams ask the server for latencies that follow its buffer size: on PipeWire
// each stream is a node of the server's graph, whose period is the shortest latency its nodes
// ask for, so no stream of the mixer may ask for less than the buffer the user chose.
TEST(ProgramOnPipeWireTest, NoStreamAsksTheGraphForAShorterPeriodThanTheBufferSize) {
    if (!onPipeWire()) {
        GTEST_SKIP() << "only PipeWire runs its clients' streams in one graph";
    }
    PulseServer server({{"apps", "Apps"}, {"room", "Room"}, {"busA", "Bus A"}, {"busB", "Bus B"}});
    auto player = server.play(server.toneFile(1000, -12, 120), "apps");
    const auto preset = server.folder() / "preset.json";
    writePreset(preset, {{1, "busA"}, {2, "busB"}},
                {{"Player", {1, 2}, kPlayerBundleId}, {"Mic", {1}, "", "room.monitor"}});
    for (const int bufferSize : {512, 2048}) {
        SCOPED_TRACE("buffer size " + std::to_string(bufferSize));
        auto mixer =
            server.start({QUORVANTA_BINARY, "--headless", "--power-mode", "alwaysOn",
                          "--buffer-size", std::to_string(bufferSize), "--preset", preset.string()},
                         "quorvanta-" + std::to_string(bufferSize));
        // The mixer's nodes and the latencies they ask for, in seconds: two bus outputs, the
        // microphone and the application's capture.
        std::vector<std::pair<std::string, double>> nodes;
        pollUntil(20s, [&] {
            nodes.clear();
            const auto dump = nlohmann::json::parse(server.run({"pw-dump"}).out, nullptr, false);
            if (!dump.is_array()) {
                return false;
            }
            for (const auto& object : dump) {
                const auto props = object.value("info", nlohmann::json::object())
                                       .value("props", nlohmann::json::object());
                const std::string latency = props.value("node.latency", "");
                const auto process = props.value("application.process.id", nlohmann::json());
                const std::string processId =
                    process.is_string() ? process.get<std::string>() : process.dump();
                if (processId != std::to_string(mixer.pid()) ||
                    latency.find('/') == std::string::npos) {
                    continue;
                }
                const double frames = std::stod(latency.substr(0, latency.find('/')));
                const double rate = std::stod(latency.substr(latency.find('/') + 1));
                nodes.emplace_back(props.value("media.class", ""), frames / rate);
            }
            return nodes.size() >= 4;
        });
        ASSERT_EQ(nodes.size(), 4u)
            << readText(server.folder() / ("quorvanta-" + std::to_string(bufferSize) + ".out"));
        for (const auto& [kind, seconds] : nodes) {
            EXPECT_GE(seconds * 48000, bufferSize - 0.5) << kind;
        }
        mixer.stop(SIGTERM);
    }
}

// Two applications play into the "apps" sink: a 1 kHz tone from paplay and a 440 Hz tone from
// one that calls itself org.example.Other. The mixer captures the first on one channel, which
// goes to bus 1 on "busA" (fader 0 dB) and bus 2 on "busB" (fader -6 dB).
class ProgramOnPulseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (runsAlone()) {
            exclusive.emplace();
        }
        // "apps" comes first, so it is the server's default sink. "apps" and "busA" are the
        // server's own devices, "busB" a sink loaded later, which the tests unplug.
        server.emplace(std::vector<NullSink>{
            {"apps", "Apps", 48000, false}, {"busA", "Bus A", 48000, false}, {"busB", "Bus B"}});
        startPlayers();
        const auto preset = server->folder() / "preset.json";
        writePreset(preset, {{1, "busA"}, {2, "busB", -6}}, {{"Player", {1, 2}, kPlayerBundleId}});
        mixer = server->start({QUORVANTA_BINARY, "--headless", "--power-mode", "alwaysOn",
                               "--preset", preset.string()},
                              "quorvanta");
        ASSERT_TRUE(waitForText(mixerOutput(), "✅ Screen capture started\n", 20s)) << mixerOutput();
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cout << "--- quorvanta stdout ---\n"
                      << readText(mixerOutput()) << "--- quorvanta stderr ---\n"
                      << readText(server->folder() / "quorvanta.err") << "--- server log ---\n"
                      << server->log() << "---\n";
        }
    }

    void startPlayers() {
        player = server->play(server->toneFile(1000, kToneLevelDb, 240), "apps");
        other = server->play(server->toneFile(440, kToneLevelDb, 240), "apps",
                             {std::string("--property=application.id=") + kOtherBundleId});
    }

    // The mixer's resident memory, KiB.
    long residentKiB() const {
        std::ifstream status("/proc/" + std::to_string(mixer.pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::stol(line.substr(6));
            }
        }
        return -1;
    }
    std::size_t count(const std::string& text) const {
        const std::string all = mixerText();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    fs::path mixerOutput() const { return server->folder() / "quorvanta.out"; }
    std::string mixerText() const { return readText(mixerOutput()); }

    // Checks that a bus plays the captured tone at `expectedDb` on both channels, steadily and
    // with nothing else in it.
    static void expectTone(const ToneSection& section, double expectedDb, const char* what) {
        SCOPED_TRACE(what);
        for (const auto& plane : section.channels) {
            const std::size_t half = plane.size() / 2;
            const double level = toneLevelDb(plane, 0, plane.size());
            EXPECT_NEAR(level, expectedDb, kLevelTolerance);
            // The tone itself; right after a restart or a replug the hand-over may still be
            // bringing its delay where it keeps it, at up to 0.2 % faster or slower.
            EXPECT_NEAR(medianOverBlocks(0, plane.size(),
                                         [&](std::size_t b, std::size_t e) {
                                             return frequency(plane, 48000, b, e);
                                         }),
                        1000.0, 1000.0 * 0.002 + 0.5);
            // Nothing but the tone: no other application, no copy of the bus' own output.
            EXPECT_NEAR(excessOverToneDb(plane), 0.0, 0.2);
            EXPECT_LT(levelDb(plane, 440), -50.0);
            // Steady: the second half is as loud as the first.
            EXPECT_NEAR(toneLevelDb(plane, half, plane.size()), toneLevelDb(plane, 0, half), 0.2);
        }
    }

    // Records busA and busB until both carry the tone steadily and checks their levels.
    void expectBothBusesPlay(std::chrono::milliseconds timeout) {
        auto a = server->record("busA.monitor");
        auto b = server->record("busB.monitor");
        auto onA = awaitSteadyTone(a, 1000, timeout);
        auto onB = awaitSteadyTone(b, 1000, timeout);
        ASSERT_TRUE(onA) << "no steady tone on busA";
        ASSERT_TRUE(onB) << "no steady tone on busB";
        expectTone(*onA, kToneLevelDb, "bus 1 on busA, fader 0 dB");
        expectTone(*onB, kToneLevelDb - 6, "bus 2 on busB, fader -6 dB");
    }

    // The sink each sink input plays into, by sink name, with the input's application name.
    std::vector<std::pair<std::string, std::string>> sinkInputs() const {
        const auto sinks =
            nlohmann::json::parse(server->pactl({"-f", "json", "list", "sinks"}).out);
        std::map<int, std::string> sinkNames;
        for (const auto& s : sinks) {
            sinkNames[s["index"].get<int>()] = s["name"].get<std::string>();
        }
        std::vector<std::pair<std::string, std::string>> inputs;
        const auto list =
            nlohmann::json::parse(server->pactl({"-f", "json", "list", "sink-inputs"}).out);
        for (const auto& input : list) {
            inputs.emplace_back(sinkNames[input["sink"].get<int>()],
                                input["properties"].value("application.name", ""));
        }
        std::sort(inputs.begin(), inputs.end());
        return inputs;
    }

    void expectMixerStopsCleanly() {
        EXPECT_TRUE(mixer.running()) << "the mixer exited early";
        EXPECT_EQ(mixer.stop(SIGTERM, 20s), 0);
    }

    // Long runs that judge the audio sample by sample run one at a time, so that two of them
    // (and their servers, players and recorders) do not starve each other's threads.
    virtual bool runsAlone() const { return false; }

    std::optional<ExclusiveRun> exclusive;  // first, so it is let go last
    std::optional<PulseServer> server;
    ChildProcess player;
    ChildProcess other;
    ChildProcess mixer;
};

class LongProgramOnPulseTest : public ProgramOnPulseTest {
  protected:
    bool runsAlone() const override { return true; }
};

TEST_F(ProgramOnPulseTest, CapturedApplicationPlaysOnEveryAssignedBusAtItsFaderLevel) {
    expectBothBusesPlay(15s);

    // The mixer plays into busA and busB only: the sink the applications play into carries just
    // their two tones at the level they play them.
    auto apps = server->record("apps.monitor");
    auto onApps = awaitSteadyTone(apps, 1000, 15s);
    ASSERT_TRUE(onApps);
    for (const auto& plane : onApps->channels) {
        EXPECT_NEAR(levelDb(plane, 1000), kToneLevelDb, kLevelTolerance);
        EXPECT_NEAR(levelDb(plane, 440), kToneLevelDb, kLevelTolerance);
    }
    const auto inputs = sinkInputs();
    EXPECT_EQ(std::count(inputs.begin(), inputs.end(),
                         std::pair<std::string, std::string>("apps", "paplay")),
              2);
    for (const auto& [sink, application] : inputs) {
        if (application != "paplay") {
            EXPECT_TRUE(sink == "busA" || sink == "busB") << application << " plays into " << sink;
        }
    }
    for (const char* bus : {"busA", "busB"}) {
        EXPECT_TRUE(std::any_of(inputs.begin(), inputs.end(),
                                [&](const auto& input) { return input.first == bus; }))
            << "nothing plays into " << bus;
    }
    // The mixer tells what its buses went through: the server's latency for each, and each
    // hand-over of the player.
    const auto stats = server->run({QUORVANTA_BINARY, "--send", "stats"});
    EXPECT_EQ(stats.exitCode, 0) << stats.err;
    for (const char* part :
         {"bus 1 (Bus A): ", "bus 2 (Bus B): ", "; Player → bus 1: ", "; Player → bus 2: "}) {
        EXPECT_NE(stats.out.find(part), std::string::npos) << part << " in " << stats.out;
    }
    EXPECT_EQ(stats.out.find("latency ? ms"), std::string::npos) << stats.out;
    expectMixerStopsCleanly();
}

TEST_F(ProgramOnPulseTest, ABusWhoseSinkIsUnloadedIsLostAndTheOtherKeepsPlaying) {
    expectBothBusesPlay(15s);
    const auto module = server->moduleOfSink("busB");
    ASSERT_TRUE(module);
    ASSERT_TRUE(server->unloadModule(*module));

    for (const char* line :
         {"⚠️ Bus 2 engine config changed\n", "🔧 Recovering Bus 2 (Bus B)...\n",
          "⚠️ Bus 2 device lost: Bus B\n"}) {
        EXPECT_TRUE(waitForText(mixerOutput(), line, 15s)) << line;
    }
    EXPECT_EQ(mixerText().find("Bus 1 device lost"), std::string::npos);

    auto a = server->record("busA.monitor");
    auto onA = awaitSteadyTone(a, 1000, 15s);
    ASSERT_TRUE(onA) << "busA went quiet after busB was unloaded";
    expectTone(*onA, kToneLevelDb, "bus 1 on busA after bus 2 was lost");
    expectMixerStopsCleanly();
}

TEST_F(ProgramOnPulseTest, BothBusesPlayAgainAfterTheServerIsKilledAndRestarted) {
    expectBothBusesPlay(15s);

    server->kill();
    player.stop(SIGKILL);
    other.stop(SIGKILL);
    server->restart();
    startPlayers();

    // The mixer reconnects and captures the application again on its own.
    expectBothBusesPlay(20s);
    expectMixerStopsCleanly();
}

// What a listener hears: every sample is where the two before it put a 1 kHz sine. A click, a
// gap, a dropped or a repeated sample leaves a residual far above what the tone's own slow
// frequency corrections leave.
// Where the sine breaks, seconds into x, from `from` to `to` (frames): each place where a
// sample leaves the sine the samples before it make, one time for each break however long.
std::vector<double> discontinuities(const std::vector<float>& x, std::size_t from, std::size_t to) {
    const double twoCos = 2 * std::cos(2 * M_PI * 1000.0 / 48000.0);
    std::vector<double> found;
    double last = -1;
    for (std::size_t i = std::max<std::size_t>(from, 2); i < std::min(to, x.size()); ++i) {
        if (std::fabs(x[i] - twoCos * x[i - 1] + x[i - 2]) > 0.002) {
            const double at = static_cast<double>(i) / 48000.0;
            if (last < 0 || at - last > 0.1) {
                found.push_back(at);
            }
            last = at;
        }
    }
    return found;
}

TEST_F(LongProgramOnPulseTest, AMinuteOfAnApplicationOnTwoBusesHasNoDiscontinuity) {
    expectBothBusesPlay(15s);
    MachineStalls machine;
    auto a = server->record("busA.monitor");
    auto b = server->record("busB.monitor");
    pollUntil(90s, [&] { return a.frames() > 62 * 48000 && b.frames() > 62 * 48000; });
    const std::pair<Recorder*, double> buses[] = {{&a, kToneLevelDb}, {&b, kToneLevelDb - 6}};
    for (const auto& [recorder, levelDb] : buses) {
        // The recording's end is now: a stall of the machine lands on it this long before.
        const auto end = MachineStalls::Clock::now();
        const auto planes = recorder->samples();
        ASSERT_GT(planes[0].size(), 61u * 48000);
        const double length = static_cast<double>(planes[0].size()) / 48000.0;
        for (const auto& plane : planes) {
            // From the first second on (the recording starts while the mixer already plays) to
            // shortly before its end (the last frames may not be written whole yet).
            const std::size_t from = 48000;
            const std::size_t to = plane.size() - 4800;
            EXPECT_NEAR(toneLevelDb(plane, from, to), levelDb, kLevelTolerance);
            for (const double at : discontinuities(plane, from, to)) {
                // A break just after a stall of the whole machine is the machine's: every
                // program on it stood still, the server included.
                if (machine.explains(at, length, end)) {
                    std::cout << "a break at " << at << " s after a stall of the machine\n";
                } else if (kSanitizerBuild) {
                    std::cout << "a break at " << at << " s in a sanitizer build\n";
                } else {
                    ADD_FAILURE() << "a break at " << at << " s, with no stall of the machine";
                }
            }
        }
    }
    expectMixerStopsCleanly();
}

// Replugs and server crashes, one after another, while the application plays: after each, both
// buses carry it again at their levels, the mixer is the same process throughout, and its memory
// stays where it was.
TEST_F(LongProgramOnPulseTest, ThirtyReplugsAndThreeServerRestartsLeaveBothBusesPlaying) {
    expectBothBusesPlay(15s);
    const long before = residentKiB();
    ASSERT_GT(before, 0);
    const pid_t pid = mixer.pid();
    for (int replug = 1; replug <= 30; ++replug) {
        SCOPED_TRACE("replug " + std::to_string(replug));
        const auto module = server->moduleOfSink("busB");
        ASSERT_TRUE(module);
        ASSERT_TRUE(server->unloadModule(*module));
        ASSERT_TRUE(pollUntil(15s, [&] {
            return count("⚠️ Bus 2 device lost: Bus B\n") >= static_cast<std::size_t>(replug);
        }));
        ASSERT_TRUE(server->loadNullSink({"busB", "Bus B"}));
        ASSERT_TRUE(pollUntil(15s, [&] {
            return count("🔄 Bus 2 device returned: Bus B\n") >= static_cast<std::size_t>(replug);
        })) << "bus 2 did not come back";
    }
    expectBothBusesPlay(20s);
    for (int restart = 1; restart <= 3; ++restart) {
        SCOPED_TRACE("server restart " + std::to_string(restart));
        server->kill();
        player.stop(SIGKILL);
        other.stop(SIGKILL);
        server->restart();
        startPlayers();
        expectBothBusesPlay(30s);
        ASSERT_TRUE(mixer.running());
    }
    EXPECT_EQ(mixer.pid(), pid);
    const long after = residentKiB();
    RecordProperty("resident_kib_before", std::to_string(before));
    RecordProperty("resident_kib_after", std::to_string(after));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory aside and add their own; what the program itself keeps
    // is only told by a plain build.
    std::cout << "resident " << before << " KiB → " << after << " KiB (sanitizer build)\n";
#else
    EXPECT_LT(after - before, 2048) << before << " KiB → " << after << " KiB";
#endif
    expectMixerStopsCleanly();
}

}  // namespace
}  // namespace qv::testing
