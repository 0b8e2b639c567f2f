// --list-apps on the sound server: every client that plays, by its application id and name.

#include <gtest/gtest.h>

#include "tests/Support/PulseServer.h"

namespace qv {
namespace {

using namespace qv::testing;
using namespace std::chrono_literals;

TEST(ListAppsOnPulseTest, ThePlayingApplicationsAreListedByIdAndName) {
    PulseServer server({{"apps", "Apps"}});
    auto player = server.play(
        server.toneFile(440, -20), "apps",
        {"--property=application.id=org.example.Player", "--property=application.name=Player"});
    ASSERT_TRUE(pollUntil(10s, [&] {
        return !server.pactl({"list", "short", "sink-inputs"}).out.empty();
    }));
    auto listed = server.run({QUORVANTA_BINARY, "--list-apps"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("org.example.Player\tPlayer\n"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("quorvanta"), std::string::npos) << listed.out;  // never itself
}

}  // namespace
}  // namespace qv
