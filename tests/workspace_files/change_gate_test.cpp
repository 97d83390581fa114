// Commands that change a workspace resolve the folder they change through links: a link to a
// folder outside never lets them act there, a link to an allowed target does, and a link itself
// is changed as a link. Texts with a NUL never reach the system cut short.
#include "command_call.hpp"
#include "platform/trash.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_files/delete.hpp"
#include "workspace_files/files_b64.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/user_attachments.hpp"
#include "workspace_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Single-item commands return this as the whole error, while batch commands carry it inside a
// larger reply, so tests compare it either exactly or by search.
constexpr std::string_view kViaSymlink = "Path escapes workspace root via symlink";

// The workspace holds three links that differ only in their target: out leads to an existing
// folder outside, skills to an allowed folder under home, and dangling to an outside path that
// does not exist.
class ChangeGate : public test::WorkspaceTest {
protected:
    void SetUp() override {
        WorkspaceTest::SetUp();
        allowed = home.path() / ".pelloMarix" / "skills";
        fs::create_directories(allowed);
        fs::create_symlink(outside, ws / "out");
        fs::create_symlink(allowed, ws / "skills");
        // Creating a symlink does not need its target. This covers the case where the destination
        // cannot be found on disk, yet creating it would still land outside.
        fs::create_symlink(outside / "gone", ws / "dangling");
        write(home.path() / "src.txt", "source");
        register_workspace_file_commands(registry, services);
    }
    // Every entry below `dir`, with its content for files.
    static std::set<std::string> listing(const fs::path& dir) {
        std::set<std::string> out;
        // The iterator does not descend into linked folders, so a link is listed as one entry. A
        // file g.txt holding "outside" becomes "g.txt=outside", so comparing two listings reveals
        // added, removed and rewritten files.
        for (const auto& e : fs::recursive_directory_iterator(dir))
            out.insert(fs::relative(e.path(), dir).string() + (e.is_regular_file() ? "=" + read(e.path()) : ""));
        return out;
    }
    // Adds the workspace argument to its own copy of args. Commands that take no workspace are
    // called through test::call_command instead.
    ipc::Reply call(const std::string& command, Json args) {
        args["workspace"] = ws.string();
        return test::call_command(registry, command, std::move(args));
    }
    // Batch commands can answer Ok and still list failed items under "errors", so a refusal may
    // sit in either kind of reply. Flattening both to text lets one search cover them.
    static std::string text_of(const ipc::Reply& reply) {
        return reply.kind == ipc::Reply::Kind::Ok ? test::ok_dump(reply) : test::error_of(reply);
    }

    fs::path allowed;
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / ".local" / "share" / "Trash"};
    // Must stay below opener and trash, from which it is initialized.
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
};

TEST_F(ChangeGate, EveryChangingCommandRefusesAFolderThatLinksOut) {
    struct Case {
        std::string what;
        std::string command;
        // Builds the arguments around a link name relative to the workspace, so that each case can
        // run against all three links.
        std::function<Json(const std::string& link)> args;
    };
    // The cases with /new or /new/deeper put folders that do not exist yet below the link. The
    // link must be noticed although the full path cannot be resolved, and before any folder is
    // made. Leaving out "permanent" selects the trash.
    const std::vector<Case> cases = {
        {"new file", "cmd_workspace_new_file", [](auto l) { return Json{{"parentDir", l}, {"name", "n.txt"}}; }},
        {"new folder", "cmd_workspace_new_folder", [](auto l) { return Json{{"parentDir", l}, {"name", "n"}}; }},
        {"import", "cmd_workspace_import_files_b64",
         [](auto l) { return Json{{"targetDir", l}, {"files", {{{"name", "n.txt"}, {"content", "aGk="}}}}}; }},
        {"import into a folder still to be made", "cmd_workspace_import_files_b64",
         [](auto l) { return Json{{"targetDir", l + "/new/deeper"}, {"files", {{{"name", "n.txt"}, {"content", "aGk="}}}}}; }},
        {"copy in", "cmd_workspace_copy_paths",
         [this](auto l) { return Json{{"targetDir", l}, {"sourcePaths", {(home.path() / "src.txt").string()}}}; }},
        {"copy into a folder still to be made", "cmd_workspace_copy_paths",
         [this](auto l) { return Json{{"targetDir", l + "/new"}, {"sourcePaths", {(home.path() / "src.txt").string()}}}; }},
        {"rename", "cmd_workspace_rename", [](auto l) { return Json{{"oldPath", l + "/g.txt"}, {"newName", "h.txt"}}; }},
        {"move out of it", "cmd_workspace_move",
         [](auto l) { return Json{{"sourcePaths", {l + "/g.txt"}}, {"targetDir", ""}}; }},
        {"move into it", "cmd_workspace_move",
         [](auto l) { return Json{{"sourcePaths", {"local.txt"}}, {"targetDir", l}}; }},
        {"delete for good", "cmd_workspace_delete", [](auto l) { return Json{{"path", l + "/g.txt"}, {"permanent", true}}; }},
        {"delete to the trash", "cmd_workspace_delete", [](auto l) { return Json{{"path", l + "/g.txt"}}; }},
    };
    for (const auto& c : cases) {
        for (std::string link : {"out", "dangling", "skills"}) {
            SCOPED_TRACE(c.what + " through " + link);
            // Written anew in every round because the rounds through skills really do rename, move
            // or delete these files. Other results, such as n.txt in the allowed folder, stay in
            // place for the later cases.
            write(outside / "g.txt", "outside");
            write(allowed / "g.txt", "allowed");
            write(ws / "local.txt", "local");
            // Taken after the writes, so that g.txt and its content are part of the comparison.
            const auto before = listing(outside);
            const auto reply = call(c.command, c.args(link));
            const std::string answer = text_of(reply);
            if (link == "skills") {
                // An allowed link target is part of the workspace for every command.
                EXPECT_EQ(reply.kind, ipc::Reply::Kind::Ok) << answer;
                // An Ok reply is not proof enough, since a batch command may report failures
                // inside it. The pattern matches only a list that starts with a text; an empty
                // list prints as "errors":[] and passes.
                EXPECT_EQ(answer.find("\"errors\":[\""), std::string::npos) << answer;
                continue;
            }
            EXPECT_NE(answer.find(kViaSymlink), std::string::npos) << answer;
            // For dangling this also catches the target folder being created, because "gone" would
            // appear as a new entry.
            EXPECT_EQ(listing(outside), before);
            // Matters for the move into the link: a refused move must leave its source in place.
            EXPECT_TRUE(fs::exists(ws / "local.txt"));
        }
    }
}

// A link named as the last part of a path is the thing being changed, so its target is not
// consulted. Only links in the folders above it decide whether the path leaves the workspace.
TEST_F(ChangeGate, ALinkItselfIsRenamedMovedAndDeletedAsALink) {
    write(outside / "g.txt", "outside");
    write(allowed / "g.txt", "allowed");
    fs::create_directories(ws / "sub");
    const auto before = listing(outside);
    // The steps form a chain on one link, from out to out2 to sub/out2 and then deletion, so each
    // needs the one before it to have worked.
    EXPECT_EQ(text_of(call("cmd_workspace_rename", {{"oldPath", "out"}, {"newName", "out2"}})),
              R"({"success":true,"newPath":"out2"})");
    EXPECT_EQ(text_of(call("cmd_workspace_move", {{"sourcePaths", {"out2"}}, {"targetDir", "sub"}})),
              R"({"success":true,"movedFiles":[{"oldPath":"out2","newPath":"sub/out2"}],"errors":[]})");
    EXPECT_TRUE(fs::is_symlink(ws / "sub" / "out2"));
    EXPECT_EQ(text_of(call("cmd_workspace_delete", {{"path", "sub/out2"}, {"permanent", true}})),
              R"({"success":true,"deleted":true})");
    // Trashing the link to the allowed folder must take only the link; g.txt behind it is read
    // again below.
    EXPECT_EQ(text_of(call("cmd_workspace_delete", {{"path", "skills"}})), R"({"success":true,"deleted":true})");
    EXPECT_EQ(text_of(call("cmd_workspace_delete", {{"path", "dangling"}})), R"({"success":true,"deleted":true})");
    // Checked without following links: a link that was still there would be seen whatever its
    // target.
    EXPECT_FALSE(exists_no_follow(ws / "sub" / "out2"));
    EXPECT_FALSE(exists_no_follow(ws / "skills"));
    EXPECT_EQ(listing(outside), before);
    EXPECT_EQ(read(allowed / "g.txt"), "allowed");
    // A link below a real folder is no way out either.
    fs::create_symlink(outside, ws / "sub" / "deeper");
    // The same link is now an inner part of the path, with g.txt behind it, so the delete is
    // refused. A single delete returns the bare message, which allows an exact comparison.
    EXPECT_EQ(text_of(call("cmd_workspace_delete", {{"path", "sub/deeper/g.txt"}, {"permanent", true}})), kViaSymlink);
    EXPECT_EQ(listing(outside), before);
}

// System calls read a path only up to its first NUL. A name like ".netrc", NUL, ".png" would look
// like an image to an extension check but open .netrc, and "..", NUL, "x" would name the folder
// above the workspace.
TEST_F(ChangeGate, ATextWithANulNeverActsOnWhatItsFrontNames) {
    write(home.path() / ".netrc", "machine example.org password secret");
    // Built by count, because a string made from the literal "\0" would be empty.
    const std::string nul(1, '\0');
    const std::string netrc = (home.path() / ".netrc").string() + nul + ".png";

    // The gate itself, as the management API and other subsystems meet it.
    auto deleted = workspace_delete(trash, ws.string(), ".." + nul + "x", true, home.path());
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), "Path contains a NUL byte");
    auto item = read_one_image_as_b64(netrc, kept);
    EXPECT_EQ(item.error, "Access denied: Path contains a NUL byte");
    EXPECT_TRUE(item.data.empty());
    auto prepared = prepare_user_image_attachments("s1", {netrc}, kept);
    // The call as a whole succeeds and the refusal is reported per file. No attachment folder may
    // be made for the session when its only file is refused.
    ASSERT_TRUE(prepared);
    ASSERT_EQ(prepared->errors.size(), 1u);
    EXPECT_EQ(prepared->errors[0].message, "Access denied: Path contains a NUL byte");
    EXPECT_FALSE(fs::exists(home.path() / ".pelloMarix" / "attachments" / "s1"));
    // The part before the NUL is a valid workspace root, so cutting the text short would have let
    // it pass.
    EXPECT_EQ(validate_workspace_root(ws.string() + nul + "/etc", home.path()).error(), "Path contains a NUL byte");
    EXPECT_EQ(resolve_inside_workspace(ws, "a" + nul + "b", home.path()).error(), "Path contains a NUL byte");

    // The IPC door refuses them before any command runs.
    EXPECT_EQ(test::error_of(call("cmd_workspace_delete", {{"path", ".." + nul + "x"}, {"permanent", true}})),
              "invalid args `path` for command `cmd_workspace_delete`: Path contains a NUL byte");
    // For a list argument the check looks at its elements, but the message names the argument as a
    // whole.
    EXPECT_EQ(test::error_of(test::call_command(registry, "cmd_workspace_read_files_b64", {{"paths", {netrc}}})),
              "invalid args `paths` for command `cmd_workspace_read_files_b64`: Path contains a NUL byte");
    EXPECT_EQ(test::error_of(test::call_command(registry, "cmd_prepare_user_image_attachments",
                                                {{"sessionId", "s1"}, {"paths", {netrc}}})),
              "invalid args `paths` for command `cmd_prepare_user_image_attachments`: Path contains a NUL byte");
    EXPECT_EQ(test::error_of(test::call_command(registry, "cmd_workspace_dir_tree", {{"workspace", ws.string() + nul + "/etc"}})),
              "invalid args `workspace` for command `cmd_workspace_dir_tree`: Path contains a NUL byte");
    // Last proof that no refused call acted on a shortened path: the workspace and .netrc are both
    // still there.
    EXPECT_TRUE(fs::is_directory(ws));
    EXPECT_TRUE(fs::exists(home.path() / ".netrc"));
    EXPECT_FALSE(fs::exists(home.path() / ".pelloMarix" / "attachments" / "s1"));
}

} // namespace
} // namespace pm::workspace_files
