#include "commands/file_commands.hpp"

#include "commands/commands_fixture.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/protected_paths.hpp"

#include <sys/stat.h>

namespace pm::commands {
namespace {

using namespace test;

class FileCommands : public pm::test::TempHomeTest {
protected:
    workspace_files::ProtectedIdentities kept{home.path()};
};

TEST_F(FileCommands, ReadWriteDeleteAndBase64) {
    auto note = (home.path() / "new" / "dir" / "note.md").string();
    EXPECT_EQ(read_workspace_file(note, kept).value(), std::nullopt);
    ASSERT_TRUE(write_workspace_file(note, "hello", kept));
    EXPECT_EQ(read_workspace_file(note, kept).value(), std::optional<std::string>("hello"));
    ASSERT_TRUE(write_workspace_file(note, "hi", kept));   // truncates
    EXPECT_EQ(read(note), "hi");
    EXPECT_EQ(read_file_base64(note, kept).value(), "aGk=");

    auto empty = (home.path() / "empty").string();
    write(empty, "");
    EXPECT_EQ(read_file_base64(empty, kept).value(), "");
    auto binary = (home.path() / "bin").string();
    write(binary, std::string("\xff\xfe\x00", 3));
    EXPECT_EQ(read_workspace_file(binary, kept).error().rfind("Failed to read " + binary + ": ", 0), 0u);
    EXPECT_EQ(read_file_base64(binary, kept).value(), "//4A");

    EXPECT_EQ(delete_workspace_file(note, home.path()).value(), true);
    EXPECT_EQ(delete_workspace_file(note, home.path()).value(), false);
    EXPECT_EQ(read_file_base64(note, kept).error(), "Failed to read " + note + ": No such file or directory (os error 2)");
    auto folder = (home.path() / "new").string();
    EXPECT_EQ(delete_workspace_file(folder, home.path()).error().rfind("Failed to delete " + folder + ": ", 0), 0u);
}

TEST_F(FileCommands, CheckedPathsAreRefused) {
    fs::create_directories(home.path() / ".ssh");
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"relative/file.txt", "Path must be absolute"},
        {"/etc/hosts", "Access denied: protected system directory"},
        {(home.path() / ".ssh" / "id_rsa").string(), "Access denied: protected credential path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(read_workspace_file(c.path, kept).error(), c.expected);
        EXPECT_EQ(write_workspace_file(c.path, "x", kept).error(), c.expected);
        EXPECT_EQ(delete_workspace_file(c.path, home.path()).error(), c.expected);
        EXPECT_EQ(read_file_base64(c.path, kept).error(), c.expected);
    }
    EXPECT_FALSE(fs::exists(home.path() / ".ssh" / "id_rsa"));
}

// A hard link to a key is the key under another name: a write through it would empty and
// rewrite it, so it is refused before a byte of it changes.
TEST_F(FileCommands, AWriteThroughAHardLinkToAKeyLeavesTheKey) {
    fs::create_directories(home.path() / ".ssh");
    write((home.path() / ".ssh" / "authorized_keys").string(), "ssh-ed25519 AAAA user\n");
    const auto link = home.path() / "notes.txt";
    fs::create_hard_link(home.path() / ".ssh" / "authorized_keys", link);
    EXPECT_EQ(write_workspace_file(link.string(), "ssh-ed25519 BBBB intruder\n", kept).error(),
              "Access denied: protected credential path");
    EXPECT_EQ(read((home.path() / ".ssh" / "authorized_keys").string()), "ssh-ed25519 AAAA user\n");
}

TEST_F(FileCommands, OpenFileResolvesLinksAndNeedsAFile) {
    pm::test::RecordingOpener opener;
    write(home.path() / "doc.txt", "d");
    fs::create_symlink(home.path() / "doc.txt", home.path() / "link.txt");
    ASSERT_TRUE(open_file(opener, (home.path() / "link.txt").string()));
    ASSERT_EQ(opener.requests().size(), 1u);
    EXPECT_EQ(opener.requests()[0].target, fs::canonical(home.path() / "doc.txt").string());

    auto real_home = fs::canonical(home.path()).string();
    EXPECT_EQ(open_file(opener, home.path().string()).error(), "Not a file: " + real_home);
    auto missing = (home.path() / "missing").string();
    EXPECT_EQ(open_file(opener, missing).error(), "Invalid path '" + missing + "': No such file or directory (os error 2)");
    opener.fail_with("no handler");
    EXPECT_EQ(open_file(opener, (home.path() / "doc.txt").string()).error(),
              "Failed to open " + fs::canonical(home.path() / "doc.txt").string() + ": no handler");
}

} // namespace
} // namespace pm::commands
