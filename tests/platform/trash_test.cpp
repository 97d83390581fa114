/*
 * Moves real files into a trash folder below a temporary home and reads back both halves of each
 * entry: the item under `files` and its description under `info`. The first test also covers a
 * name that is already taken and a move that fails; the second covers how the folder is derived
 * from the home and the data home.
 */
#include "platform/trash.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace pm::platform {
namespace {
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the comparison fails instead of
// throwing.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FreedesktopTrash, MovesItemsWithInfoFilesAndUniqueNames) {
    pm::test::TempHome home;
    const fs::path trash_dir = home.path() / ".local" / "share" / "Trash";
    FreedesktopTrash trash(trash_dir);
    // The space and the percent sign must be escaped in the info file, as %20 and %25, but stay as
    // they are in the stored name.
    const fs::path item = home.path() / "my file%.txt";
    std::ofstream(item) << "one";
    ASSERT_TRUE(trash.move_to_trash(item));
    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(read(trash_dir / "files" / "my file%.txt"), "one");
    auto info = read(trash_dir / "info" / "my file%.txt.trashinfo");
    const std::string escaped = home.path().string() + "/my%20file%25.txt";
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + escaped + "\nDeletionDate=")) << info;
    // The time of deletion varies, so only the total length is compared: any stamp of the same 19
    // characters fits.
    EXPECT_EQ(info.size(), std::string("[Trash Info]\nPath=" + escaped + "\nDeletionDate=2026-01-01T00:00:00\n").size());

    // The same path is trashed again while its name is taken. The ".2" goes after the whole name,
    // extension included, and the info file follows it.
    std::ofstream(item) << "two";
    ASSERT_TRUE(trash.move_to_trash(item));
    EXPECT_EQ(read(trash_dir / "files" / "my file%.txt.2"), "two");
    EXPECT_TRUE(fs::exists(trash_dir / "info" / "my file%.txt.2.trashinfo"));

    auto missing = trash.move_to_trash(home.path() / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // The reserved info file goes again when the move fails.
    EXPECT_FALSE(fs::exists(trash_dir / "info" / "none.trashinfo"));
}

TEST(FreedesktopTrash, LocationFollowsTheHomeAndDataHome) {
    pm::test::TempHome home;
    EXPECT_EQ(FreedesktopTrash::of_home(home.path()).trash_dir(), home.path() / ".local" / "share" / "Trash");
    // The trash needs the home itself: the data folder's stand-in "." would put it in the
    // current directory.
    std::ofstream(home.path() / "item") << "x";
    auto homeless = FreedesktopTrash::of_home(std::nullopt).move_to_trash(home.path() / "item");
    ASSERT_FALSE(homeless);
    EXPECT_EQ(homeless.error(), "no home directory for the trash");
    EXPECT_TRUE(fs::exists(home.path() / "item"));
    // An absolute data home wins over the home; a relative one is ignored.
    EXPECT_EQ(FreedesktopTrash::of_home(std::nullopt, (home.path() / "data").string()).trash_dir(), home.path() / "data" / "Trash");
    EXPECT_EQ(FreedesktopTrash::of_home(home.path(), "relative/data").trash_dir(), home.path() / ".local" / "share" / "Trash");
}

} // namespace
} // namespace pm::platform
