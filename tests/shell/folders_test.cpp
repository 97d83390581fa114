/*
 * Turns a hand-filled FolderEnvironment into a folder set, then a folder name with an optional
 * relative part into one path, and compares both with paths under a temporary home. The second
 * test writes user-dirs.dirs first, because its lines decide the user folders when
 * well_known_folders runs. That set then goes to resolve_directory, which answers with a path or
 * an error.
 */
#include "shell/folders.hpp"

#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace shell = pm::shell;

namespace {

constexpr std::string_view kId = "com.pellomarix.app";

class Folders : public pm::test::TempHomeTest {};

TEST_F(Folders, FollowTheBaseDirectoryVariablesAndIgnoreRelativeOnes) {
    const auto h = home.path();
    shell::FolderEnvironment env;
    env.home = h;
    auto defaults = shell::well_known_folders(env, kId);
    EXPECT_EQ(defaults.home, h);
    EXPECT_EQ(defaults.app_config, h / ".config" / kId);
    EXPECT_EQ(defaults.app_data, h / ".local/share" / kId);
    EXPECT_EQ(defaults.app_local_data, defaults.app_data);
    EXPECT_EQ(defaults.app_cache, h / ".cache" / kId);
    EXPECT_EQ(defaults.app_log, h / ".local/state" / kId / "logs");
    EXPECT_EQ(defaults.desktop, h / "Desktop");
    EXPECT_EQ(defaults.picture, h / "Pictures");

    // Two absolute values move their folders, while the relative cache and the empty state value
    // leave the defaults standing, so one call shows that each variable is judged separately.
    env.config_home = (h / "cfg").string();
    env.data_home = (h / "data").string();
    env.cache_home = "relative/cache";  // not absolute: ignored
    env.state_home = "";
    auto moved = shell::well_known_folders(env, kId);
    EXPECT_EQ(moved.app_config, h / "cfg" / kId);
    EXPECT_EQ(moved.app_data, h / "data" / kId);
    EXPECT_EQ(moved.app_cache, h / ".cache" / kId);
    EXPECT_EQ(moved.app_log, h / ".local/state" / kId / "logs");
    // Four entries in this order: the local data folder equals the data folder and is not listed
    // again.
    EXPECT_EQ(shell::application_folders(moved),
              (std::vector<fs::path>{moved.app_config, moved.app_data, moved.app_cache, moved.app_log}));
}

TEST_F(Folders, UserFoldersComeFromUserDirsInTheConfigHome) {
    const auto h = home.path();
    fs::create_directories(h / "cfg");
    // The unnamed stream closes at the end of this statement, so the file is complete before it is
    // read. The music line lacks its closing quote.
    std::ofstream(h / "cfg/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                               "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                               "XDG_DOCUMENTS_DIR=\"/data/docs\"\n"
                                               "  XDG_DOWNLOAD_DIR=\"$HOME/\"\n"
                                               "XDG_PICTURES_DIR=\"$HOMEX/nope\"\n"
                                               "XDG_MUSIC_DIR=\"$HOME/Musik\n";
    shell::FolderEnvironment env;
    env.home = h;
    env.config_home = (h / "cfg").string();
    auto f = shell::well_known_folders(env, kId);
    EXPECT_EQ(f.desktop, h / "Schreibtisch");
    EXPECT_EQ(f.document, fs::path("/data/docs"));
    EXPECT_EQ(f.download, h);                 // "$HOME/" names the home itself
    EXPECT_EQ(f.picture, h / "Pictures");     // an entry that does not read falls back

    struct Case {
        std::string_view name;
        std::optional<std::string_view> relative;
        std::string expected;  // empty: an error
    };
    // From the Schreibtisch folder, "../x/./y" steps up to the home and lands on x/y. Music has no
    // fallback, so its broken line gives an error. The explicit length 3 keeps the zero byte
    // inside the last row's string.
    const Case cases[] = {
        {"AppConfig", std::nullopt, (h / "cfg" / kId).string()},
        {"AppLog", "today/a.log", (f.app_log / "today/a.log").string()},
        {"appLog", std::nullopt, ""},  // the names are written as they are listed
        {"Desktop", "../x/./y", (h / "x/y").string()},
        {"Home", "", h.string()},
        {"Document", "/etc/passwd", ""},
        {"Music", std::nullopt, ""},
        {"AppData", std::string_view("a\0b", 3), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::string(c.relative.value_or("-")));
        auto resolved = shell::resolve_directory(f, c.name, c.relative);
        if (c.expected.empty()) {
            EXPECT_FALSE(resolved);
            continue;
        }
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(*resolved, c.expected);
    }
}

} // namespace
