/*
 * Covers reading and writing CLAUDE.md at the top of a workspace, first by direct calls and then
 * through the registered commands. Written text is compared with what a read returns and with the
 * bytes on disk, so line ends and a byte order mark have to survive the round trip. The size limit
 * is tried from both sides, and links are tried with a target inside and outside the workspace.
 */
#include "workspace_files/claude_md.hpp"

#include "command_call.hpp"
#include "platform/trash.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_fixture.hpp"

#include <gtest/gtest.h>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

class ClaudeMd : public test::WorkspaceTest {};

TEST_F(ClaudeMd, ReadWriteAndLimits) {
    auto missing = workspace_read_claude_md(ws.string(), kept);
    ASSERT_TRUE(missing) << missing.error();
    // A missing file isn't an error: exists is false and path still tells where the file would be.
    EXPECT_FALSE(missing->exists);
    EXPECT_EQ(missing->path, (ws / "CLAUDE.md").string());
    const std::string text = "\xEF\xBB\xBF# Rules\r\nline\r\n";
    ASSERT_TRUE(workspace_write_claude_md(ws.string(), text, home.path()));
    EXPECT_EQ(workspace_read_claude_md(ws.string(), kept)->content, text);
    // A bad workspace and a text one byte over the limit arrive together and the size error wins,
    // so the size is tested first.
    EXPECT_EQ(workspace_write_claude_md("/nowhere", std::string(kClaudeMdLimit + 1, 'x'), home.path()).error(), "Content too large");
    EXPECT_EQ(read(ws / "CLAUDE.md"), text);
    write(ws / "CLAUDE.md", std::string(kClaudeMdLimit, 'x'));
    EXPECT_TRUE(workspace_read_claude_md(ws.string(), kept));
    write(ws / "CLAUDE.md", std::string(kClaudeMdLimit + 1, 'x'));
    EXPECT_EQ(workspace_read_claude_md(ws.string(), kept).error(), "CLAUDE.md too large to read");
    write(ws / "CLAUDE.md", "caf\xE9 au lait");
    // E9 opens a three-byte sequence, but a blank follows it, so the sequence breaks after 1 byte
    // at index 3, behind c, a and f.
    EXPECT_EQ(workspace_read_claude_md(ws.string(), kept).error(),
              "CLAUDE.md is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3");
}

TEST_F(ClaudeMd, Links) {
    write(outside / "theirs.md", "outside");
    fs::create_symlink(outside / "theirs.md", ws / "CLAUDE.md");
    EXPECT_EQ(workspace_read_claude_md(ws.string(), kept).error(), "Path escapes workspace root via symlink");
    EXPECT_EQ(workspace_write_claude_md(ws.string(), "new", home.path()).error(), "Path escapes workspace root via symlink");
    EXPECT_EQ(read(outside / "theirs.md"), "outside");
    fs::remove(ws / "CLAUDE.md");
    write(ws / "docs" / "main.md", "inside");
    fs::create_symlink(ws / "docs" / "main.md", ws / "CLAUDE.md");
    EXPECT_EQ(workspace_read_claude_md(ws.string(), kept)->content, "inside");
    ASSERT_TRUE(workspace_write_claude_md(ws.string(), "replaced", home.path()));
    // The write puts a regular file in the place of the link instead of writing through it, so
    // docs/main.md keeps its text.
    EXPECT_FALSE(fs::is_symlink(ws / "CLAUDE.md"));
    EXPECT_EQ(read(ws / "CLAUDE.md"), "replaced");
    EXPECT_EQ(read(ws / "docs" / "main.md"), "inside");
}

TEST_F(ClaudeMd, ThroughCommands) {
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
    register_workspace_file_commands(registry, services);
    EXPECT_EQ(test::ok_dump(test::call_command(registry, "cmd_workspace_write_claude_md",
                                               {{"workspace", ws.string()}, {"content", "hi"}})),
              "null");
    EXPECT_EQ(test::ok_dump(test::call_command(registry, "cmd_workspace_read_claude_md", {{"workspace", ws.string()}})),
              R"({"exists":true,"path":")" + (ws / "CLAUDE.md").string() + R"(","content":"hi"})");
}

} // namespace
} // namespace pm::workspace_files
