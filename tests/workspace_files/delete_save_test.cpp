/*
 * Exercises deleting and saving in a workspace, and the refusal to delete, rename or move a folder
 * that holds protected entries. A delete goes one of three ways: a link is just removed, permanent
 * erases the item, and otherwise it lands in the trash folder that the fixture places under the
 * test's home. A save replaces an existing file and can first compare its text with an expected
 * one. The tests look at the disk afterwards, because a refusal has to leave the files in place.
 */
#include "workspace_files/delete.hpp"
#include "workspace_files/save_file.hpp"

#include "command_call.hpp"
#include "platform/trash.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

class DeleteSave : public test::WorkspaceTest {
protected:
    std::string root() const { return ws.string(); }
    fs::path trash_files() const { return home.path() / ".local" / "share" / "Trash" / "files"; }
    // This path has to agree with trash_files(), or the tests would look for trashed items in the
    // wrong folder.
    platform::FreedesktopTrash trash{home.path() / ".local" / "share" / "Trash"};
};

TEST_F(DeleteSave, DeleteRefusesTheRootAndEscapes) {
    fs::create_directories(ws / "docs");
    // Three spellings of the root. docs/.. leads back to it, so the refusal can't rest on the text
    // of the path.
    for (auto path : {"", ".", "docs/.."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(workspace_delete(trash, root(), path, std::nullopt, home.path()).error(), "Refusing to delete workspace root");
    }
    EXPECT_EQ(workspace_delete(trash, root(), "../outside", true, home.path()).error(), "Path escapes workspace root");
    EXPECT_TRUE(fs::exists(outside));
    auto missing = workspace_delete(trash, root(), "none.txt", std::nullopt, home.path());
    ASSERT_TRUE(missing);
    // A missing item is a success with deleted set to false, so repeating a delete isn't an error.
    EXPECT_FALSE(missing->deleted);
    ::mkfifo((ws / "pipe").c_str(), 0600);
    // A FIFO is neither file, folder nor link, and is refused even for a permanent delete.
    EXPECT_EQ(workspace_delete(trash, root(), "pipe", true, home.path()).error(), "Unsupported file type");
}

TEST_F(DeleteSave, DeleteToTrashPermanentlyAndLinks) {
    write(outside / "kept" / "k.txt", "k");
    write(ws / "docs" / "a.txt", "a");
    fs::create_symlink(outside / "kept", ws / "docs" / "inner_link");
    fs::create_symlink(outside / "kept", ws / "link");

    // false asks for the trash, yet no trash folder appears: a link is removed directly, and what
    // it points to stays.
    auto link = workspace_delete(trash, root(), "link", false, home.path());
    ASSERT_TRUE(link) << link.error();
    EXPECT_TRUE(link->deleted);
    EXPECT_FALSE(exists_no_follow(ws / "link"));
    EXPECT_EQ(read(outside / "kept" / "k.txt"), "k");
    EXPECT_FALSE(fs::exists(trash_files()));

    auto trashed = workspace_delete(trash, root(), "docs", std::nullopt, home.path());
    ASSERT_TRUE(trashed) << trashed.error();
    EXPECT_FALSE(fs::exists(ws / "docs"));
    EXPECT_EQ(read(trash_files() / "docs" / "a.txt"), "a");
    auto info = read(trash_files().parent_path() / "info" / "docs.trashinfo");
    // The info file records where the item came from. The date differs from run to run, so just
    // the text before it is compared.
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + (ws / "docs").string() + "\nDeletionDate=")) << info;

    // The same name again gets its own slot in the trash.
    write(ws / "docs" / "b.txt", "b");
    ASSERT_TRUE(workspace_delete(trash, root(), "docs", std::nullopt, home.path()));
    // The first docs holds the plain name, and numbering starts at 2.
    EXPECT_EQ(read(trash_files() / "docs.2" / "b.txt"), "b");

    write(ws / "gone" / "x.txt", "x");
    fs::create_symlink(outside / "kept", ws / "gone" / "inner_link");
    // inner_link is removed as a link. Following it would have erased k.txt outside the workspace.
    ASSERT_TRUE(workspace_delete(trash, root(), "gone", true, home.path()));
    EXPECT_FALSE(exists_no_follow(ws / "gone"));
    EXPECT_EQ(read(outside / "kept" / "k.txt"), "k");
    EXPECT_FALSE(workspace_delete(trash, root(), "gone", true, home.path())->deleted);
}

TEST_F(DeleteSave, Save) {
    write(ws / "f.txt", "old");
    // The workspace is invalid in this call and the next, so the errors show that path and size
    // are tested before it.
    EXPECT_EQ(workspace_save_file("/nowhere", "   ", "x", std::nullopt, home.path()).error(), "path is required");
    EXPECT_EQ(workspace_save_file("/nowhere", "f.txt", std::string(kSaveSizeLimit + 1, 'x'), std::nullopt, home.path()).error(),
              "Content too large");
    // Exactly kSaveSizeLimit bytes are accepted; one more was refused above.
    ASSERT_TRUE(workspace_save_file(root(), " f.txt ", std::string(kSaveSizeLimit, 'x'), std::nullopt, home.path()));
    EXPECT_EQ(fs::file_size(ws / "f.txt"), kSaveSizeLimit);
    ASSERT_TRUE(workspace_save_file(root(), "f.txt", "v1", std::nullopt, home.path()));
    // The file holds v1 from the save before, which matches the expected text, so v2 is written.
    ASSERT_TRUE(workspace_save_file(root(), "f.txt", "v2", std::string("v1"), home.path()));
    write(ws / "f.txt", "theirs");
    // The disk now holds "theirs" and not v2, so the save stops and leaves the other text in
    // place.
    EXPECT_EQ(workspace_save_file(root(), "f.txt", "v3", std::string("v2"), home.path()).error(), "File changed externally");
    EXPECT_EQ(read(ws / "f.txt"), "theirs");
    // A save replaces a file that exists; it doesn't create one.
    EXPECT_EQ(workspace_save_file(root(), "missing.txt", "x", std::nullopt, home.path()).error(), "File not found");
    EXPECT_FALSE(fs::exists(ws / "missing.txt"));
    fs::create_directories(ws / "dir");
    EXPECT_EQ(workspace_save_file(root(), "dir", "x", std::nullopt, home.path()).error(), "Not a regular file");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(ws)) ++entries;
    EXPECT_EQ(entries, 2u);  // f.txt and dir: no temporary file left behind
}

TEST_F(DeleteSave, ThroughCommands) {
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
    register_workspace_file_commands(registry, services);
    using test::call_command;
    using test::error_of;
    using test::ok_dump;
    write(ws / "f.txt", "old");
    // A JSON null for expectedContent counts as not given, so the text is saved without a
    // comparison.
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_workspace_save_file",
                                   {{"workspace", root()}, {"path", "f.txt"}, {"content", "new"}, {"expectedContent", nullptr}})),
              "null");
    // The save above left "new" in the file, so "old" no longer matches.
    EXPECT_EQ(error_of(call_command(registry, "cmd_workspace_save_file",
                                    {{"workspace", root()}, {"path", "f.txt"}, {"content", "x"}, {"expectedContent", "old"}})),
              "File changed externally");
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_workspace_delete", {{"workspace", root()}, {"path", "f.txt"}, {"permanent", true}})),
              R"({"success":true,"deleted":true})");
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_workspace_delete", {{"workspace", root()}, {"path", "f.txt"}})),
              R"({"success":true,"deleted":false})");
}

// A folder that holds a protected entry (present or not) is neither deleted, nor trashed, nor
// moved, nor renamed: the data folder from a workspace at the home, the home from one at its parent.
TEST_F(DeleteSave, AFolderHoldingAProtectedEntryStaysWhereItIs) {
    // h plays the home and parent the folder around it. The trash keeps its place under the outer
    // home, outside both workspaces.
    const fs::path parent = home.path() / "p";
    const fs::path h = parent / "u";
    write(h / ".pelloMarix/config.json", "{}");
    write(h / ".pelloMarix/credentials/grok.json", "secret");
    write(h / ".config/other/settings", "s");
    write(h / "Library/Preferences/p.plist", "p");
    write(h / ".ssh/id_rsa", "key");
    fs::create_directories(h / "dest");
    fs::create_directories(parent / "dest");
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    WorkspaceFileServices services{opener, trash, {}, {}, {}, h};
    register_workspace_file_commands(registry, services);
    const std::string credential = "Access denied: protected credential path";
    const std::string system = "Access denied: protected system directory";
    struct Case {
        fs::path workspace;
        std::string path;
        std::string expected;
        fs::path kept;  // a file below it that must survive
    };
    // .config is refused although it holds just an ordinary settings file here, because a
    // protected entry may lie below it. Library is refused with the system text, the other four
    // with the credential text.
    const Case cases[] = {
        {h, ".pelloMarix", credential, h / ".pelloMarix/credentials/grok.json"},
        {h, ".config", credential, h / ".config/other/settings"},
        {h, "Library", system, h / "Library/Preferences/p.plist"},
        {parent, "u", credential, h / ".ssh/id_rsa"},
        {h, ".ssh", credential, h / ".ssh/id_rsa"},
    };
    using test::call_command;
    using test::error_of;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workspace.string() + " " + c.path);
        const std::string ws_text = c.workspace.string();
        EXPECT_EQ(error_of(call_command(registry, "cmd_workspace_delete",
                                        {{"workspace", ws_text}, {"path", c.path}, {"permanent", true}})),
                  c.expected);
        EXPECT_EQ(error_of(call_command(registry, "cmd_workspace_delete", {{"workspace", ws_text}, {"path", c.path}})),
                  c.expected);
        EXPECT_EQ(error_of(call_command(registry, "cmd_workspace_rename",
                                        {{"workspace", ws_text}, {"oldPath", c.path}, {"newName", "renamed"}})),
                  c.expected);
        auto moved = call_command(registry, "cmd_workspace_move",
                                  {{"workspace", ws_text}, {"sourcePaths", {c.path}}, {"targetDir", "dest"}});
        // A move reports refusals inside a successful reply. The assertion stops the test before
        // moved.value is read from a reply of another kind.
        ASSERT_EQ(moved.kind, ipc::Reply::Kind::Ok) << error_of(moved);
        EXPECT_EQ((*moved.value)["movedFiles"].dump(), "[]");
        EXPECT_EQ((*moved.value)["errors"].dump(), nlohmann::json::array({"Invalid source " + c.path + ": " + c.expected}).dump());
        EXPECT_TRUE(fs::exists(c.kept));
        EXPECT_FALSE(exists_no_follow(c.workspace / "renamed"));
        // An empty dest shows that nothing was moved in part before the refusal.
        EXPECT_TRUE(fs::is_empty(c.workspace / "dest"));
    }
    // The trash folder may be absent or empty. exists comes first because is_empty throws for a
    // path that isn't there.
    EXPECT_FALSE(fs::exists(trash_files()) && !fs::is_empty(trash_files()));
}

} // namespace
} // namespace pm::workspace_files
