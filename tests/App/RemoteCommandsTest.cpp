/*
 * Tests the remote command text parser and the handler that applies parsed commands to a running
 * engine. parseRemoteCommand returns a variant holding either a RemoteCommand or the reason it was
 * refused, and the parser tests check both arms with exact text. remoteCommandText turns a command
 * back into text, and the round-trip test checks that this text parses to the same fields, with a
 * preset's relative file resolved against a given folder. The handler tests build an engine on
 * virtual devices with two named input channels. They send text through handle, then drain the
 * queue so deferred effects land before engine state is checked.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "App/RemoteCommands.h"
#include "Models/PresetManager.h"
#include "tests/Audio/EngineFixture.h"

namespace qv {
namespace {

using Verb = RemoteCommand::Verb;
using Switch = RemoteCommand::Switch;

// Each case fills only the fields its verb uses. The defaults (bus 0, no channel, 0 dB, on, no
// file) are what the parser must leave in the rest, because every field except value is compared.
TEST(RemoteCommandParser, ReadsEveryCommand) {
    struct Case {
        std::string text;
        Verb verb;
        int busId = 0;
        std::string channel = {};
        float db = 0;
        Switch value = Switch::on;
        std::string file = {};
    };
    // Surrounding spaces are dropped and "+6" is accepted, as are both ends of the -60 to +6
    // range. An unquoted channel name takes every word but the last, so "Guest Mic 2 0" gives the
    // name "Guest Mic 2" at 0 dB. An unquoted preset path takes the whole rest. A quoted name
    // keeps runs of spaces and backslash-escaped quotes.
    const Case cases[] = {
        {"show", Verb::show},
        {"  fader bus 2 -6.5 ", Verb::busFader, 2, "", -6.5f},
        {"fader bus 1 +6", Verb::busFader, 1, "", 6.0f},
        {"fader bus 1 -60", Verb::busFader, 1, "", -60.0f},
        {"mute bus 3 toggle", Verb::busMute, 3, "", 0, Switch::toggle},
        {"mute bus 1 off", Verb::busMute, 1, "", 0, Switch::off},
        {"fader channel Mic -3", Verb::channelFader, 0, "Mic", -3.0f},
        {"fader channel Guest Mic 2 0", Verb::channelFader, 0, "Guest Mic 2", 0.0f},
        {R"(mute channel "Desk  \"Mic\"" on)", Verb::channelMute, 0, "Desk  \"Mic\"", 0},
        {"solo channel Music toggle", Verb::channelSolo, 0, "Music", 0, Switch::toggle},
        {"preset /home/me/Show Night.json", Verb::preset, 0, "", 0, Switch::on,
         "/home/me/Show Night.json"},
        {R"(preset "a  b.json")", Verb::preset, 0, "", 0, Switch::on, "a  b.json"},
    };
    for (const auto& c : cases) {
        auto parsed = parseRemoteCommand(c.text);
        // On refusal the variant holds the reason, which is printed so a failing case shows why it
        // was refused.
        ASSERT_TRUE(std::holds_alternative<RemoteCommand>(parsed))
            << c.text << ": " << std::get<std::string>(parsed);
        const auto& command = std::get<RemoteCommand>(parsed);
        EXPECT_EQ(command.verb, c.verb) << c.text;
        EXPECT_EQ(command.busId, c.busId) << c.text;
        EXPECT_EQ(command.channelName, c.channel) << c.text;
        EXPECT_EQ(command.levelDb, c.db) << c.text;
        // value is compared only for the three verbs that take on, off or toggle.
        if (c.verb == Verb::busMute || c.verb == Verb::channelMute || c.verb == Verb::channelSolo) {
            EXPECT_EQ(command.value, c.value) << c.text;
        }
        EXPECT_EQ(command.file, c.file) << c.text;
    }
    // Power mode is checked on its own because Case has no mode field.
    auto mode = parseRemoteCommand("power-mode ecoSleep");
    ASSERT_TRUE(std::holds_alternative<RemoteCommand>(mode));
    EXPECT_EQ(std::get<RemoteCommand>(mode).mode, PowerMode::ecoSleep);
}

// Each reason is the exact text given back to the sender. nan, inf, the overflowing 1e999 and a
// unit suffix are all refused as levels, so a level must parse whole and be finite. -60.5 is
// refused just past the low end of the range. Bus numbers start at 1.
TEST(RemoteCommandParser, RefusesWithAReason) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty command (use show, fader, mute, solo, preset or power-mode)"},
        {"explode",
         "unknown command 'explode' (use show, fader, mute, solo, preset or power-mode)"},
        {"show now", "show takes nothing more"},
        {"fader bus 1 abc", "'abc' is not a level in dB"},
        {"fader bus 1 nan", "'nan' is not a level in dB"},
        {"fader bus 1 inf", "'inf' is not a level in dB"},
        {"fader bus 1 -6dB", "'-6dB' is not a level in dB"},
        {"fader bus 1 1e999", "'1e999' is not a level in dB"},
        {"fader bus 1 7", "7 dB is outside the fader's range of -60 to +6 dB"},
        {"fader bus 1 -60.5", "-60.5 dB is outside the fader's range of -60 to +6 dB"},
        {"fader bus one -6", "'one' is not a bus number"},
        {"fader bus 0 -6", "'0' is not a bus number"},
        {"fader bus -1 -6", "'-1' is not a bus number"},
        {"fader bus 1", "fader needs 'bus N DB' or 'channel NAME DB'"},
        {"fader bus 1 2 3", "fader needs 'bus N DB' or 'channel NAME DB'"},
        {"fader master -6", "fader needs 'bus N DB' or 'channel NAME DB'"},
        {"fader channel -6", "fader needs 'bus N DB' or 'channel NAME DB'"},
        {"mute bus 1 maybe", "'maybe' is not on, off or toggle"},
        {"mute bus 1", "mute needs 'bus N on|off|toggle' or 'channel NAME on|off|toggle'"},
        {"solo bus 1 on", "solo needs 'channel NAME on|off|toggle'"},
        {"mute channel \"Mic on", "a quote is not closed"},
        {"preset", "preset needs a FILE"},
        {"power-mode turbo", "unknown power mode 'turbo' (use alwaysOn, eco or ecoSleep)"},
        {"power-mode", "power-mode needs one of alwaysOn, eco, ecoSleep"},
    };
    // Every case must yield the string arm, with exactly the expected text.
    for (const auto& [text, reason] : cases) {
        auto parsed = parseRemoteCommand(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << text;
        EXPECT_EQ(std::get<std::string>(parsed), reason) << text;
    }
}

// Text to command, command back to text, text to command again: the two commands must agree on
// verb, channel name, level and switch value.
TEST(RemoteCommandParser, TheTextSentOnReadsBackTheSameWithAnAbsoluteFile) {
    for (const std::string text :
         {"fader bus 2 -6.5", "mute channel \"A \\\"B\\\"\" toggle", "solo channel X off",
          "power-mode alwaysOn", "show", "fader channel Guest Mic 3"}) {
        auto first = std::get<RemoteCommand>(parseRemoteCommand(text));
        // "/x" is the base folder for relative preset files; none of these commands carries a
        // file.
        auto again = std::get<RemoteCommand>(parseRemoteCommand(remoteCommandText(first, "/x")));
        EXPECT_EQ(again.verb, first.verb) << text;
        EXPECT_EQ(again.channelName, first.channelName) << text;
        EXPECT_EQ(again.levelDb, first.levelDb) << text;
        EXPECT_EQ(again.value, first.value) << text;
    }
    // The relative path is joined to /home/me and normalised, so "shows/.." drops out. The result
    // is quoted because the name holds a space.
    auto preset = std::get<RemoteCommand>(parseRemoteCommand("preset shows/../Night Show.json"));
    EXPECT_EQ(remoteCommandText(preset, "/home/me"), "preset \"/home/me/Night Show.json\"");
    // An absolute path ignores the base folder but is still quoted.
    auto absolute = std::get<RemoteCommand>(parseRemoteCommand("preset /p.json"));
    EXPECT_EQ(remoteCommandText(absolute, "/home/me"), "preset \"/p.json\"");
}

// Commands against an engine on virtual devices, as the running mixer applies them.
class RemoteCommandHandlerTest : public testing::EngineTest {
  protected:
    // Only Music has its fader enabled; Voice's stays off, and the refusal test relies on that.
    // The queue is drained so both channels exist before the handler is built. The callback counts
    // show commands.
    void SetUp() override {
        start();
        music = engine->addInputChannel();
        music->name = "Music";
        music->faderEnabled = true;
        voice = engine->addInputChannel();
        voice->name = "Voice";
        queue.runUntilIdle();
        handler = std::make_unique<RemoteCommandHandler>(*engine, presets, [this] { ++shown; });
    }
    // The handler is dropped before the base teardown, since it was built on *engine.
    void TearDown() override {
        handler.reset();
        EngineTest::TearDown();
    }

    // handle answers "ok" or a reason. Draining the queue afterwards makes the command's deferred
    // effects visible to the checks.
    std::string run(const std::string& text) {
        auto answer = handler->handle(text);
        queue.runUntilIdle();
        return answer;
    }

    NoFilePanels panels;
    PresetManager presets{settings, panels, ""};
    int shown = 0;
    std::unique_ptr<RemoteCommandHandler> handler;
    std::shared_ptr<InputChannel> music;
    std::shared_ptr<InputChannel> voice;
};

// busState reads the bus graph's linear volume. -12 dB gives 10^(-12/20) ≈ 0.251. Muting forces 0,
// and a fader move while muted keeps it at 0. Unmuting applies the latest fader: -6 dB ≈ 0.501.
TEST_F(RemoteCommandHandlerTest, BusCommandsReachTheBusGraphLikeTheWindowsControls) {
    ASSERT_GT(busState(1).mixerVolume, 0.99f);
    EXPECT_EQ(run("fader bus 1 -12"), "ok");
    EXPECT_EQ(engine->bus(1)->faderLevel(), -12.0f);
    EXPECT_NEAR(busState(1).mixerVolume, std::pow(10.0f, -12.0f / 20.0f), 1e-4);

    EXPECT_EQ(run("mute bus 1 toggle"), "ok");
    EXPECT_TRUE(engine->bus(1)->isMuted());
    EXPECT_EQ(busState(1).mixerVolume, 0.0f);
    EXPECT_EQ(run("mute bus 1 on"), "ok");  // stays on
    EXPECT_TRUE(engine->bus(1)->isMuted());
    EXPECT_EQ(run("fader bus 1 -6"), "ok");  // a muted bus stays silent
    EXPECT_EQ(busState(1).mixerVolume, 0.0f);
    EXPECT_EQ(run("mute bus 1 off"), "ok");
    EXPECT_NEAR(busState(1).mixerVolume, std::pow(10.0f, -6.0f / 20.0f), 1e-4);
}

// Soloing a channel by name also sets the engine-wide solo state, and toggling it off clears that
// state.
TEST_F(RemoteCommandHandlerTest, ChannelCommandsFindTheChannelByName) {
    EXPECT_EQ(run("fader channel Music -20"), "ok");
    EXPECT_EQ(music->faderLevel(), -20.0f);
    EXPECT_EQ(run("mute channel Voice toggle"), "ok");
    EXPECT_TRUE(voice->isMuted());
    EXPECT_FALSE(music->isMuted());
    EXPECT_EQ(run("solo channel Music on"), "ok");
    EXPECT_TRUE(music->isSolo());
    EXPECT_TRUE(engine->hasSoloActive());  // the engine's solo state follows, as from the strip
    EXPECT_EQ(run("solo channel Music toggle"), "ok");
    EXPECT_FALSE(engine->hasSoloActive());
}

// A second bus is added so the list of buses in the answer has two entries. Voice's fader is set
// directly to -3 to show that a refusal leaves it alone. "music" fails against "Music", so names
// match case-sensitively.
TEST_F(RemoteCommandHandlerTest, RefusedCommandsChangeNothing) {
    engine->addOutputBus();
    queue.runUntilIdle();
    voice->faderLevel = -3.0f;
    const std::pair<std::string, std::string> cases[] = {
        {"fader bus 9 -6", "no bus 9 (the buses are 1, 2)"},
        {"mute bus 3 on", "no bus 3 (the buses are 1, 2)"},
        {"fader channel Drums -6", "no channel named 'Drums' (the channels are 'Music', 'Voice')"},
        {"solo channel music on", "no channel named 'music' (the channels are 'Music', 'Voice')"},
        {"fader channel Voice -10",
         "the fader of channel 'Voice' is switched off; switch it on in the window first"},
        {"fader bus 1 abc", "'abc' is not a level in dB"},
        {"fader bus 1 99", "99 dB is outside the fader's range of -60 to +6 dB"},
        {"preset /no/such/preset.json", "Could not read preset file: /no/such/preset.json"},
        {"launch rockets",
         "unknown command 'launch' (use show, fader, mute, solo, preset or "
         "power-mode)"},
    };
    for (const auto& [text, reason] : cases) {
        EXPECT_EQ(run(text), reason) << text;
    }
    // After every refusal, neither bus has moved from 0 dB or been muted.
    for (int id : {1, 2}) {
        EXPECT_EQ(engine->bus(id)->faderLevel(), 0.0f);
        EXPECT_FALSE(engine->bus(id)->isMuted());
    }
    EXPECT_EQ(voice->faderLevel(), -3.0f);
    EXPECT_FALSE(music->isSolo() || voice->isSolo() || music->isMuted());
    EXPECT_EQ(engine->inputChannels().size(), 2u);

    // With a duplicated name the handler refuses rather than picking one, and neither channel is
    // muted.
    voice->name = "Music";  // two channels of one name: which one is meant is not clear
    EXPECT_EQ(run("mute channel Music on"),
              "2 channels are named 'Music'; rename one in the window");
    EXPECT_FALSE(music->isMuted() || voice->isMuted());
}

// show only fires the callback. The preset is saved from the engine at 0 dB, then bus 1 is moved
// to -30. Loading brings bus 1 back to 0, records lastPresetPath, and logs the name taken from the
// file name.
TEST_F(RemoteCommandHandlerTest, ShowPresetAndPowerMode) {
    EXPECT_EQ(run("show"), "ok");
    EXPECT_EQ(shown, 1);

    EXPECT_EQ(run("power-mode alwaysOn"), "ok");
    EXPECT_EQ(engine->powerMode(), PowerMode::alwaysOn);

    const auto dir =
        std::filesystem::temp_directory_path() / ("quorvanta-remote-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "Night Show.json";
    ASSERT_TRUE(presets.savePreset(engine->createPreset("x"), file.string()));
    engine->bus(1)->faderLevel = -30.0f;  // the preset holds 0 dB
    EXPECT_EQ(run("preset \"" + file.string() + "\""), "ok");
    EXPECT_EQ(engine->bus(1)->faderLevel(), 0.0f);
    EXPECT_EQ(settings.stringValue("lastPresetPath"), file.string());  // as the LOAD button
    EXPECT_TRUE(log.contains("✅ Preset loaded: Night Show"));

    std::ofstream(dir / "broken.json") << "{ \"name\" : ";
    const auto answer = run("preset " + (dir / "broken.json").string());
    // rfind with position 0 is a prefix check: the decode error's detail after the prefix is not
    // fixed.
    EXPECT_EQ(answer.rfind("Could not decode preset: ", 0), 0u) << answer;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv
