/*
 * Tests the autostart entry inside a temporary config folder. Each test gets a fresh temporary
 * directory, and XDG_CONFIG_HOME points inside it, so entryPath, isEnabled and setEnabled act
 * there and never on the user's own settings. The tests cover writing, replacing and removing the
 * entry, quoting program paths for the Exec line, and a folder that cannot be written. SetUp must
 * succeed before a test body runs. One test makes part of the folder read-only, so TearDown
 * restores rights before it removes anything.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "App/Autostart.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the trailing XXXXXX in place, so the pattern string becomes the new
        // folder's path. A null result means no folder was made, and the test stops.
        std::string pattern = (fs::temp_directory_path() / "qva-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        // The owner gets full rights on the top folder first, so remove_all can delete everything
        // inside it.
        fs::permissions(dir, fs::perms::owner_all);
        fs::remove_all(dir);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        // Reads the whole file. A missing file gives an empty string, because the failed stream
        // starts at its end.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
};

TEST_F(AutostartTest, WritesAndRemovesTheEntry) {
    // entryPath must name exactly the autostart folder inside the redirected config folder.
    const fs::path entry = dir / "config" / "autostart" / "quorvanta.desktop";
    EXPECT_EQ(Autostart::entryPath(), entry.string());
    EXPECT_FALSE(Autostart::isEnabled());

    std::string error;
    ASSERT_TRUE(Autostart::setEnabled(true, "/opt/quorvanta/bin/quorvanta", &error)) << error;
    EXPECT_TRUE(Autostart::isEnabled());
    const std::string text = read(entry);
    // rfind starting at position 0 can only match a prefix, so this checks that the file opens
    // with the group header.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nExec=/opt/quorvanta/bin/quorvanta\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_EQ(fs::directory_iterator(entry.parent_path())->path(), entry);  // no leftovers
    // The validator runs only where it is installed, so the test also passes without it.
    if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
        EXPECT_EQ(std::system(("desktop-file-validate " + entry.string()).c_str()), 0);
    }

    // Writing it again replaces it; switching it off removes it, twice is fine.
    ASSERT_TRUE(Autostart::setEnabled(true, "/usr/bin/quorvanta", &error)) << error;
    EXPECT_NE(read(entry).find("\nExec=/usr/bin/quorvanta\n"), std::string::npos);
    ASSERT_TRUE(Autostart::setEnabled(false, "", &error)) << error;
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(Autostart::isEnabled());
    EXPECT_TRUE(Autostart::setEnabled(false, "", &error)) << error;

    // An entry the user switched off in the desktop's settings counts as off.
    fs::create_directories(entry.parent_path());
    // isEnabled must read the file's contents and not just check that it exists, because this
    // entry is present but hidden.
    std::ofstream(entry) << Autostart::entryText("/usr/bin/quorvanta") << "Hidden=true\n";
    EXPECT_FALSE(Autostart::isEnabled());
}

TEST_F(AutostartTest, ProgramPathsAreQuotedForTheExecLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/quorvanta", "/usr/bin/quorvanta"},
        {"/home/me/My Apps/quorvanta", R"("/home/me/My Apps/quorvanta")"},
        {"/home/me/$HOME/q", R"("/home/me/\\$HOME/q")"},
        {"/home/me/100%/q", "/home/me/100%%/q"},
        {"/a\"b/q", R"("/a\\"b/q")"},
    };
    // Each pair is a program path and its expected Exec argument. A space or a quote forces double
    // quotes, a dollar sign is escaped inside them, and a percent sign is doubled without quoting.
    for (const auto& [path, exec] : cases) {
        EXPECT_EQ(Autostart::execArgument(path), exec) << path;
    }
}

TEST_F(AutostartTest, AFolderThatCannotBeWrittenChangesNothing) {
    // Root ignores mode bits, so a plain file is put where the config folder belongs, and creating
    // the folder fails instead.
    if (::geteuid() == 0) {
        // root writes anywhere; a file where the folder should be stops it just the same.
        std::ofstream(dir / "config") << "not a folder";
    } else {
        fs::create_directories(dir / "config");
        // The owner can read and enter but not write, so the autostart folder cannot be created
        // inside.
        fs::permissions(dir / "config", fs::perms::owner_read | fs::perms::owner_exec);
    }
    std::string error;
    EXPECT_FALSE(Autostart::setEnabled(true, "/usr/bin/quorvanta", &error));
    EXPECT_NE(error.find("cannot"), std::string::npos) << error;
    EXPECT_FALSE(Autostart::isEnabled());
    // Restored here because TearDown only loosens the top folder.
    fs::permissions(dir / "config", fs::perms::owner_all);
}

}  // namespace
}  // namespace qv
