/*
 * Tests parseCommandLine on argument lists that leave out the program name. An accepted list fills
 * options, and each flag's value lands in its own field. A refused list leaves options empty and
 * sets error to one exact message. The refusals cover unknown options, missing values, values that
 * look like flags, bad power modes and buffer sizes, and the rules tying --render, --out and
 * --devices together.
 */
#include <gtest/gtest.h>

#include "App/CommandLine.h"

namespace qv {
namespace {

TEST(CommandLine, AcceptsTheDocumentedOptions) {
    // Every general option in one call; the text 512 must come back as the unsigned number 512.
    auto r =
        parseCommandLine({"--headless", "--devices", "d.json", "--power-mode", "ecoSleep",
                          "--preset", "p.json", "--save-preset", "s.json", "--buffer-size", "512"});
    ASSERT_TRUE(r.options) << r.error;
    EXPECT_TRUE(r.options->headless);
    EXPECT_EQ(r.options->devicesFile, "d.json");
    EXPECT_EQ(r.options->powerMode, PowerMode::ecoSleep);
    EXPECT_EQ(r.options->presetFile, "p.json");
    EXPECT_EQ(r.options->savePresetFile, "s.json");
    EXPECT_EQ(r.options->bufferSize, 512u);

    auto gallery = parseCommandLine({"--screenshot-controls", "controls.png"});
    ASSERT_TRUE(gallery.options) << gallery.error;
    EXPECT_EQ(gallery.options->screenshotControlsFile, "controls.png");

    // --render takes fractional seconds and is accepted only together with both --devices and
    // --out.
    auto render = parseCommandLine({"--devices", "d.json", "--render", "2.5", "--out", "o"});
    ASSERT_TRUE(render.options) << render.error;
    EXPECT_EQ(render.options->renderSeconds, 2.5);
    EXPECT_EQ(render.options->outDir, "o");
}

TEST(CommandLine, RefusesUsageErrorsWithAReason) {
    // A value that starts with -- counts as missing, so --devices --headless gets the same message
    // as --devices alone. -1 is taken as a value and refused for not being positive.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--devices"}, "--devices needs a file or folder"},
        {{"--devices", "--headless"}, "--devices needs a file or folder"},
        {{"--power-mode", "turbo"}, "unknown power mode 'turbo' (use alwaysOn, eco or ecoSleep)"},
        {{"--devices", "d", "--render", "abc", "--out", "o"},
         "--render needs a positive number of seconds, not 'abc'"},
        {{"--devices", "d", "--render", "-1", "--out", "o"},
         "--render needs a positive number of seconds, not '-1'"},
        {{"--devices", "d", "--render", "2"}, "--render needs --out DIR"},
        {{"--render", "2", "--out", "o"}, "--render needs --devices FILE"},
        {{"--out", "o"}, "--out is only used with --render"},
        {{"--screenshot-controls"}, "--screenshot-controls needs a FILE to write the PNG to"},
        {{"--screenshot-controls", "--headless"},
         "--screenshot-controls needs a FILE to write the PNG to"},
        {{"--buffer-size", "100"}, "unknown buffer size '100' (use 128, 256, 512, 1024 or 2048)"},
        {{"--buffer-size"}, "--buffer-size needs one of 128, 256, 512, 1024, 2048"},
    };
    // Each message is compared in full, so any change in wording breaks this test.
    for (const auto& [args, message] : cases) {
        auto r = parseCommandLine(args);
        EXPECT_FALSE(r.options) << message;
        EXPECT_EQ(r.error, message);
    }
}

}  // namespace
}  // namespace qv
