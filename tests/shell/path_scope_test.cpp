/*
 * Builds scopes from patterns and handed-over paths and checks which paths they let through. The
 * first test asks a scope directly, with a table of path texts. The others work on a real folder
 * tree with links and go through check_scoped_path, which gives back the resolved path and the
 * entry, or an error text. Their fixture lays out an allowed data folder, with one denied folder
 * in it, beside an outside folder that no pattern covers. The last two tests build scopes of their
 * own over the same tree.
 */
#include "shell/path_scope.hpp"

#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace shell = pm::shell;

namespace {

TEST(PathScope, AllowsPatternsAndHandedOverPathsByComponentAndDenyWins) {
    shell::PathScope scope;
    scope.allow_pattern("/home/u/.pelloMarix");
    scope.allow_pattern("/home/u/.pelloMarix/**");
    // Deny wins over the wider allow above, and it covers the folder itself as well as its
    // contents: both credentials and credentials/x are refused below.
    scope.deny_pattern("/home/u/.pelloMarix/credentials/**");
    // The three reaches differ in depth. Exact takes the path alone, so picked.txt/inner is
    // refused; Entries adds direct children, so Pictures/a.png passes and Pictures/2024/a.png does
    // not; Subtree takes everything below. The slash after Music must make no difference.
    scope.allow("/home/u/picked.txt", shell::ScopeReach::Exact);
    scope.allow("/home/u/Pictures", shell::ScopeReach::Entries);
    scope.allow("/home/u/Music/", shell::ScopeReach::Subtree);
    struct Case {
        const char* path;
        bool allowed;
    };
    // Matching goes by whole components, so .pelloMarixEvil and PicturesX are refused although
    // their text begins like an allowed path. The path with .. starts inside the allowed folder
    // but leads to .ssh, and a relative path is refused outright.
    const Case cases[] = {
        {"/home/u/.pelloMarix", true},
        {"/home/u/.pelloMarix/", true},
        {"/home/u/.pelloMarix/a/b.json", true},
        {"/home/u/.pelloMarixEvil/a", false},
        {"/home/u/.pelloMarix/../.ssh/id_rsa", false},
        {"/home/u/.pelloMarix/credentials/x", false},
        {"/home/u/.pelloMarix/credentials", false},
        {"/home/u/picked.txt", true},
        {"/home/u/picked.txt/inner", false},
        {"/home/u/Pictures", true},
        {"/home/u/Pictures/a.png", true},
        {"/home/u/Pictures/2024/a.png", false},
        {"/home/u/PicturesX/a.png", false},
        {"/home/u/Music", true},
        {"/home/u/Music/a/b/c.mp3", true},
        {"relative/path", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(scope.is_allowed(c.path), c.allowed);
    }
}

class ScopedPaths : public pm::test::TempHomeTest {
protected:
    void SetUp() override {
        // The expected results are built from root and compared with resolved paths, so root
        // itself must be free of links; a temporary folder reached through one would make them
        // differ.
        root = fs::canonical(home.path());
        data = root / "data";
        fs::create_directories(data / "inner");
        fs::create_directories(root / "outside");
        std::ofstream(data / "a.txt") << "a";
        std::ofstream(root / "outside/secret.txt") << "s";
        scope.allow_pattern(data.string());
        scope.allow_pattern(data.string() + "/**");
        // The denied folder is not created here; the test that needs it on disk makes it.
        scope.deny_pattern(data.string() + "/inner/denied/**");
    }
    fs::path root, data;
    shell::PathScope scope;
};

TEST_F(ScopedPaths, LinksAreFollowedBeforeTheCheckAndTheEntryIsCheckedToo) {
    fs::create_symlink(root / "outside/secret.txt", data / "to-secret");
    fs::create_directory_symlink(root / "outside", data / "to-outside");
    fs::create_symlink(data / "a.txt", data / "to-a");
    // The target is allowed, but the link itself lies outside the scope. Checking the target alone
    // would let this through, so the entry has to be allowed as well.
    fs::create_symlink(data / "a.txt", root / "outside/into-data");
    fs::create_directories(data / "inner/denied");
    struct Case {
        fs::path path;
        const char* resolved;  // relative to root; null: refused
    };
    const Case cases[] = {
        {data / "a.txt", "data/a.txt"},
        {data / "new.txt", "data/new.txt"},                 // not there yet: checked as named
        {data / "inner/../a.txt", "data/a.txt"},
        {data / "to-a", "data/a.txt"},
        {data / "to-secret", nullptr},
        {data / "to-outside/secret.txt", nullptr},
        {data / "to-outside/new.txt", nullptr},              // a new file through a linked folder
        {root / "outside/into-data", nullptr},               // a link outside into the scope
        {data / "../outside/secret.txt", nullptr},
        {data / "inner/denied", nullptr},
        {data / "inner/denied/x", nullptr},
        {fs::path("data/a.txt"), nullptr},                   // relative
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto checked = shell::check_scoped_path(scope, c.path.string());
        if (!c.resolved) {
            ASSERT_FALSE(checked);
            // The error repeats the path as it was asked for, not the place its links led to.
            EXPECT_EQ(checked.error(), "forbidden path: " + c.path.string());
            continue;
        }
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(checked->resolved, root / c.resolved);
    }
    // For data/to-a the two results differ: resolved is data/a.txt, while entry stays the link, so
    // removing the entry takes away the link and not its target.
    auto link = shell::check_scoped_path(scope, (data / "to-a").string());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->entry, data / "to-a");  // what lstat and remove act on
}

TEST_F(ScopedPaths, ANulIsRefusedWhereverItIs) {
    // The lengths are given because a string built from a plain literal would end at the NUL. It
    // stands near the end, at the start and in the middle. System calls read a path only up to its
    // first NUL, so the first one would be checked under one name and opened as data/a.txt.
    for (std::string path : {(data / "a.txt").string() + std::string("\0x", 2), std::string("\0", 1) + data.string(),
                             data.string() + std::string("/\0/a.txt", 8)}) {
        auto checked = shell::check_scoped_path(scope, path);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "path holds a NUL character");
    }
}

TEST_F(ScopedPaths, APatternUnderALinkedHomeMatchesTheResolvedPaths) {
    // The link points back at its own parent, so home-link/data is data under a second name.
    fs::create_directory_symlink(root, root / "home-link");
    // Checked paths are resolved to root/data before matching, so a pattern kept only as written,
    // with home-link in it, would match neither of the two allowed paths below.
    shell::PathScope linked({(root / "home-link/data/**").string()}, {});
    EXPECT_TRUE(shell::check_scoped_path(linked, (data / "a.txt").string()));
    EXPECT_TRUE(shell::check_scoped_path(linked, (root / "home-link/data/a.txt").string()));
    EXPECT_FALSE(shell::check_scoped_path(linked, (root / "outside/secret.txt").string()));
}

TEST_F(ScopedPaths, HandedOverPathsJoinBothScopesAsTheyWereGiven) {
    fs::create_directories(root / "picked/sub");
    fs::create_directories(root / "dropped/sub");
    std::ofstream(root / "file.png") << "p";
    shell::PathScope files, assets;
    // The same call can give the two scopes different reach: a picked folder opens only its direct
    // entries in files but its whole subtree in assets, while a dropped folder is open to any
    // depth in files.
    shell::allow_handed_over(files, assets, root / "picked", shell::HandedPath::PickedFolder);
    shell::allow_handed_over(files, assets, root / "dropped", shell::HandedPath::Dropped);
    shell::allow_handed_over(files, assets, root / "file.png", shell::HandedPath::Dropped);
    auto in = [](const shell::PathScope& s, const fs::path& p) { return shell::check_scoped_path(s, p.string()).has_value(); };
    EXPECT_TRUE(in(files, root / "picked/a.txt"));
    EXPECT_FALSE(in(files, root / "picked/sub/a.txt"));  // a folder picked without recursion
    EXPECT_TRUE(in(assets, root / "picked/sub/a.txt"));  // the asset scheme takes it whole
    EXPECT_TRUE(in(files, root / "dropped/sub/deep/a.txt"));
    EXPECT_TRUE(in(assets, root / "file.png"));
    // A dropped file is allowed by itself only; nothing is reachable beneath it.
    EXPECT_FALSE(in(files, root / "file.png/x"));
    EXPECT_FALSE(in(files, root / "elsewhere.txt"));
}

} // namespace
