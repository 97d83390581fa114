/*
 * Tries creating, renaming and moving files and folders in a workspace, by direct calls and then
 * as commands. A success returns paths relative to the workspace, a failure an error text. Move
 * works differently from the others: it goes through a list of sources, puts those it can't move
 * into errors and carries on with the rest. A taken name stops a create or a rename, while a move
 * picks a numbered name.
 */
#include "workspace_files/crud.hpp"

#include "command_call.hpp"
#include "platform/trash.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_fixture.hpp"

#include <gtest/gtest.h>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

class Crud : public test::WorkspaceTest {
protected:
    std::string root() const { return ws.string(); }
};

TEST_F(Crud, CreateFilesAndFolders) {
    // An empty parent means the workspace root, and the blanks around the name are trimmed.
    auto file = workspace_new_file(root(), "", " notes.md ", home.path());
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->path, "notes.md");
    EXPECT_TRUE(fs::is_regular_file(ws / "notes.md"));
    EXPECT_EQ(fs::file_size(ws / "notes.md"), 0u);

    auto folder = workspace_new_folder(root(), " docs ", "sub", home.path());
    // A missing parent isn't created on the way; the same call succeeds once docs exists.
    EXPECT_EQ(folder.error(), "Parent directory does not exist");
    fs::create_directories(ws / "docs");
    folder = workspace_new_folder(root(), " docs ", "sub", home.path());
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->path, "docs/sub");

    EXPECT_EQ(workspace_new_file(root(), "", "notes.md", home.path()).error(), "File already exists");
    EXPECT_EQ(workspace_new_folder(root(), "docs", "sub", home.path()).error(), "Folder already exists");
    fs::create_symlink(ws / "gone", ws / "a.txt");
    // a.txt is a link to nothing, but it occupies the name. Ignoring it could create ws/gone
    // through the link.
    EXPECT_EQ(workspace_new_file(root(), "", "a.txt", home.path()).error(), "File already exists");
    // notes.md exists, but a file can't serve as the parent.
    EXPECT_EQ(workspace_new_file(root(), "notes.md", "x", home.path()).error(), "Parent directory does not exist");
    EXPECT_EQ(workspace_new_file(root(), "", "CON", home.path()).error(), "'CON' is a reserved Windows filename");
    EXPECT_EQ(workspace_new_folder(root(), "", "a/b", home.path()).error(), "Name cannot contain path separators or '..'");
    EXPECT_EQ(workspace_new_file(root(), "..", "x", home.path()).error(), "Path escapes workspace root");
    // The name is checked before the workspace.
    EXPECT_EQ(workspace_new_file("/nowhere", "", "", home.path()).error(), "Name cannot be empty");
}

TEST_F(Crud, Rename) {
    write(ws / "docs" / "a.txt", "a");
    auto renamed = workspace_rename(root(), "docs/a.txt", "b.txt", home.path());
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->new_path, "docs/b.txt");
    EXPECT_EQ(read(ws / "docs" / "b.txt"), "a");
    // Renaming an item to the name it already has is an error and not a silent success, because
    // the target is found to exist.
    EXPECT_EQ(workspace_rename(root(), "docs/b.txt", "b.txt", home.path()).error(), "Target name already exists");
    EXPECT_EQ(workspace_rename(root(), "docs/none.txt", "c.txt", home.path()).error(), "File or folder not found");
    // An empty path is the workspace root itself, whose new name would have to lie in the folder
    // above.
    EXPECT_EQ(workspace_rename(root(), "", "c", home.path()).error(), "Path escaped workspace");
    EXPECT_TRUE(fs::exists(ws));
    // A link is renamed, not its target.
    fs::create_symlink(outside, ws / "link");
    ASSERT_TRUE(workspace_rename(root(), "link", "link2", home.path()));
    EXPECT_TRUE(fs::is_symlink(ws / "link2"));
    EXPECT_TRUE(fs::is_directory(outside));
}

TEST_F(Crud, MoveWithFreeNamesAndPerSourceErrors) {
    write(ws / "a.txt", "new");
    write(ws / ".env", "env");
    write(ws / "archive.tar.gz", "gz");
    // a.txt and its numbers 1 and 2 are taken, so the moved file gets 3. The number goes before
    // the last dot, and .env, having no extension, gets it at the end.
    for (auto name : {"a.txt", "a (1).txt", "a (2).txt", ".env", "archive.tar.gz"}) write(ws / "dest" / name, "old");
    auto moved = workspace_move(root(), {"a.txt", " .env ", "archive.tar.gz", "missing.txt", "../x"}, "dest", home.path());
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_EQ(moved->moved_files.size(), 3u);
    EXPECT_EQ(moved->moved_files[0].old_path, "a.txt");
    EXPECT_EQ(moved->moved_files[0].new_path, "dest/a (3).txt");
    EXPECT_EQ(moved->moved_files[1].new_path, "dest/.env (1)");
    EXPECT_EQ(moved->moved_files[2].new_path, "dest/archive.tar (1).gz");
    EXPECT_EQ(read(ws / "dest" / "a (3).txt"), "new");
    EXPECT_EQ(read(ws / "dest" / "a.txt"), "old");
    // The two bad sources don't undo the three moves, and their errors keep the order of the list.
    EXPECT_EQ(moved->errors,
              (std::vector<std::string>{"Not found: missing.txt", "Invalid source ../x: Path escapes workspace root"}));
}

TEST_F(Crud, MoveRefusals) {
    fs::create_directories(ws / "src" / "lib");
    write(ws / "src" / "f.txt", "f");
    // The empty source is the workspace root, which holds src/lib just as src does, so both are
    // refused for the same reason; the second message ends in an empty name.
    auto into_itself = workspace_move(root(), {"src", ""}, "src/lib", home.path());
    ASSERT_TRUE(into_itself);
    EXPECT_EQ(into_itself->errors,
              (std::vector<std::string>{"Cannot move folder into itself: src", "Cannot move folder into itself: "}));
    auto same_folder = workspace_move(root(), {"src/f.txt"}, "src", home.path());
    ASSERT_TRUE(same_folder);
    // The file is already in the target folder. That is neither a move nor an error; treating it
    // as a name clash would rename it to "f (1).txt".
    EXPECT_TRUE(same_folder->moved_files.empty());
    EXPECT_TRUE(same_folder->errors.empty());
    EXPECT_EQ(workspace_move(root(), {}, "src", home.path()).error(), "sourcePaths is required");
    EXPECT_EQ(workspace_move(root(), {"src"}, "src/f.txt", home.path()).error(), "Target must be an existing directory");
}

TEST_F(Crud, ThroughCommands) {
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
    register_workspace_file_commands(registry, services);
    using test::call_command;
    using test::ok_dump;
    // The four commands build on one another: folder d, then f.md in it, then its new name g.md,
    // then the move to the root. Their order matters.
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_workspace_new_folder",
                                   {{"workspace", root()}, {"parentDir", ""}, {"name", "d"}})),
              R"({"success":true,"path":"d"})");
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_workspace_new_file",
                                   {{"workspace", root()}, {"parentDir", "d"}, {"name", "f.md"}})),
              R"({"success":true,"path":"d/f.md"})");
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_workspace_rename",
                                   {{"workspace", root()}, {"oldPath", "d/f.md"}, {"newName", "g.md"}})),
              R"({"success":true,"newPath":"d/g.md"})");
    // One source of two fails, and success is still true; the failure shows in errors alone.
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_workspace_move",
                                   {{"workspace", root()}, {"sourcePaths", {"d/g.md", "nope"}}, {"targetDir", ""}})),
              R"({"success":true,"movedFiles":[{"oldPath":"d/g.md","newPath":"g.md"}],"errors":["Not found: nope"]})");
}

} // namespace
} // namespace pm::workspace_files
