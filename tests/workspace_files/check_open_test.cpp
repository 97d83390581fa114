/*
 * Tries the path checks and the open and reveal commands on a real workspace on disk. The fixture
 * lays out one folder, one link that stays inside the workspace and one that leaves it; the tests
 * then call the check functions directly or send commands through a registry. A check reports a
 * bad path as missing in its results, while an open turns the same kind of path into an error
 * text. The command test ends in a recording opener, so the resolved targets can be compared
 * afterwards.
 */
#include "workspace_files/check_paths.hpp"
#include "workspace_files/system_open.hpp"

#include "command_call.hpp"
#include "platform/trash.hpp"
#include "runtime/runtime.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_fixture.hpp"

#include <atomic>
#include <gtest/gtest.h>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

class CheckAndOpen : public test::WorkspaceTest {
protected:
    // An override replaces the base SetUp, so that one is called by hand before the fixture writes
    // into ws.
    void SetUp() override {
        WorkspaceTest::SetUp();
        write(ws / "docs" / "a.txt", "a");
        // docs_link resolves to a folder inside the workspace and out_link to one outside it, so
        // the pair separates links that may be followed from links that escape.
        fs::create_symlink(ws / "docs", ws / "docs_link");
        fs::create_symlink(outside, ws / "out_link");
    }
    std::string root() const { return ws.string(); }
    // The temporary directory of a program started without TMPDIR.
    const fs::path tmp = "/tmp";
};

TEST_F(CheckAndOpen, WorkspaceChecks) {
    auto response = workspace_check_paths(root(), {"docs", " docs/a.txt ", "missing", "docs_link", "out_link", "../outside", ""}, home.path());
    ASSERT_TRUE(response) << response.error();
    auto& r = response->results;
    // The seven inputs differ, so seven entries mean that none was dropped. The count comes before
    // the lookups because operator[] on a standard map adds an absent key.
    ASSERT_EQ(r.size(), 7u);
    EXPECT_TRUE(r["docs"].exists);
    EXPECT_EQ(r["docs"].type, "dir");
    // Results are keyed by the path exactly as it was sent: this one is looked up with its blanks,
    // although the file is found without them.
    EXPECT_TRUE(r[" docs/a.txt "].exists);
    EXPECT_EQ(r[" docs/a.txt "].type, "file");
    EXPECT_FALSE(r["missing"].exists);
    // A path that isn't found still carries the type "file", so the type means something just when
    // exists is true.
    EXPECT_EQ(r["missing"].type, "file");
    EXPECT_EQ(r["docs_link"].type, "dir");
    EXPECT_FALSE(r["out_link"].exists);
    EXPECT_FALSE(r["../outside"].exists);
    EXPECT_FALSE(r[""].exists);

    std::vector<std::string> many(201, "docs");
    // 201 is one above the limit. The workspace is invalid here as well, so getting the count
    // error shows that the count is tested before the workspace.
    EXPECT_EQ(workspace_check_paths("not a workspace", many, home.path()).error(), "Too many paths (max 200).");
    EXPECT_EQ(check_local_paths(many, std::nullopt, home.path(), tmp).error(), "Too many paths (max 200).");
    many.pop_back();
    // 200 paths are accepted, and being the same text they collapse into a single entry.
    EXPECT_EQ(workspace_check_paths(root(), many, home.path())->results.size(), 1u);
    EXPECT_TRUE(workspace_check_paths(root(), {}, home.path())->results.empty());
}

TEST_F(CheckAndOpen, LocalChecks) {
    auto response = check_local_paths({(ws / "docs").string(), "relative", "/etc/hosts", (ws / "none").string()},
                                      std::nullopt, home.path(), tmp);
    ASSERT_TRUE(response);
    auto& r = response->results;
    EXPECT_EQ(r[(ws / "docs").string()].type, "dir");
    EXPECT_FALSE(r["relative"].exists);
    // Reported as missing even where the file exists, matching the refusal that an open gives for
    // it.
    EXPECT_FALSE(r["/etc/hosts"].exists);
    EXPECT_FALSE(r[(ws / "none").string()].exists);
    // An invalid workspace makes every path answer "missing" rather than failing the call.
    auto bad_workspace = check_local_paths({(ws / "docs").string()}, std::string("/nowhere"), home.path(), tmp);
    ASSERT_TRUE(bad_workspace);
    EXPECT_FALSE(bad_workspace->results.begin()->second.exists);
}

TEST_F(CheckAndOpen, ExternalOpenPathRules) {
    EXPECT_EQ(validate_external_open_path("relative", std::nullopt, home.path(), tmp).error(), "Path must be absolute");
    EXPECT_EQ(validate_external_open_path((ws / "none").string(), std::nullopt, home.path(), tmp).error(), "File or folder not found");
    EXPECT_EQ(validate_external_open_path("/etc/hosts", std::nullopt, home.path(), tmp).error(), "Path not allowed");
    // Handing in a valid workspace doesn't widen the rules to system folders.
    EXPECT_EQ(validate_external_open_path("/usr/bin", std::string((ws).string()), home.path(), tmp).error(), "Path not allowed");
    // A workspace of blanks counts as none given, and the path returned is the resolved one:
    // docs_link/a.txt comes back as docs/a.txt.
    EXPECT_EQ(validate_external_open_path((ws / "docs_link" / "a.txt").string(), std::string("  "), home.path(), tmp).value(),
              ws / "docs" / "a.txt");
    // With / as the workspace, any absolute path would lie inside it, so the root itself is
    // refused although docs alone would pass.
    EXPECT_EQ(validate_external_open_path((ws / "docs").string(), std::string("/"), home.path(), tmp).error(),
              "Workspace root must not be a filesystem root");
    EXPECT_TRUE(canonical_starts_with_canonical_blacklist("/usr/lib"));
    // The match is by whole path components: /usr/lib lies under a blocked folder, while /usrx/lib
    // just shares its first letters.
    EXPECT_FALSE(canonical_starts_with_canonical_blacklist("/usrx/lib"));
    EXPECT_EQ(validate_external_open_path((ws / "docs").string(), std::nullopt, fs::path(), tmp).error(), "Cannot resolve home directory");
}

TEST_F(CheckAndOpen, TheTemporaryFolderIsTheOneHandedIn) {
    // With the workspace as the home, "outside" is only the temporary folder handed in.
    write(outside / "t.txt", "t");
    EXPECT_EQ(validate_external_open_path((outside / "t.txt").string(), std::nullopt, ws, outside).value(), outside / "t.txt");
    // /tmp is refused because another folder was handed in, so there is no fallback to a fixed
    // location.
    EXPECT_EQ(validate_external_open_path("/tmp", std::nullopt, ws, outside).error(), "Path not allowed");
}

// Counts the requests made on an event loop's thread: the path checks before them and the start of
// the handler block, so none may come from there.
class LoopCountingOpener final : public pm::test::RecordingOpener {
public:
    // Counts first and then hands over to the base, so a request that the base fails is counted
    // too.
    Result<void> open_path(const fs::path& path) override {
        count();
        return RecordingOpener::open_path(path);
    }
    Result<void> reveal(const fs::path& path) override {
        count();
        return RecordingOpener::reveal(path);
    }
    int on_a_loop() const { return on_a_loop_; }

private:
    void count() {
        if (runtime::current_loop()) ++on_a_loop_;
    }
    // Atomic because a request may arrive on another thread than the test's, which reads the
    // total.
    std::atomic<int> on_a_loop_ = 0;
};

TEST_F(CheckAndOpen, OpenCommandsReachTheOpener) {
    ipc::Registry registry;
    LoopCountingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    // Locals are destroyed in reverse order, so opener and trash outlive the services built on
    // them.
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
    register_workspace_file_commands(registry, services);
    using test::call_command;
    using test::error_of;
    using test::ok_dump;
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_workspace_open_in_finder", {{"workspace", root()}, {"path", " docs/a.txt "}})),
              R"({"success":true})");
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_workspace_open_with_default", {{"workspace", root()}, {"path", "docs_link"}})),
              R"({"success":true})");
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_open_path_with_default", {{"fullPath", (ws / "docs/a.txt").string()}})),
              R"({"success":true})");
    EXPECT_EQ(error_of(call_command(registry, "cmd_open_path_external", {{"fullPath", "   "}})), "fullPath is required");
    EXPECT_EQ(error_of(call_command(registry, "cmd_workspace_open_in_finder", {{"workspace", root()}, {"path", "out_link"}})),
              "Path escapes workspace root via symlink");
    // From here on the opener fails. Its text is passed on behind a prefix that depends on the
    // command: "open -R failed" for a reveal, "open failed" for an open.
    opener.fail_with("No such file or directory (os error 2)");
    EXPECT_EQ(error_of(call_command(registry, "cmd_open_path_external", {{"fullPath", (ws / "docs").string()}})),
              "open -R failed: No such file or directory (os error 2)");
    EXPECT_EQ(error_of(call_command(registry, "cmd_workspace_open_with_default", {{"workspace", root()}, {"path", "docs"}})),
              "open failed: No such file or directory (os error 2)");
    auto requests = opener.requests();
    // Three opens succeeded. The two that failed and the two refused paths left no record.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].action, "reveal");
    EXPECT_EQ(requests[0].target, (ws / "docs" / "a.txt").string());
    EXPECT_EQ(requests[1].action, "path");
    // docs_link was resolved before the opener saw it.
    EXPECT_EQ(requests[1].target, (ws / "docs").string());
    EXPECT_EQ(requests[2].target, (ws / "docs" / "a.txt").string());
    // This covers the two failing requests as well, since count() runs before the base call.
    EXPECT_EQ(opener.on_a_loop(), 0);

    EXPECT_EQ(ok_dump(call_command(registry, "cmd_workspace_check_paths", {{"workspace", root()}, {"paths", {"docs", "x"}}})),
              R"({"results":{"docs":{"exists":true,"type":"dir"},"x":{"exists":false,"type":"file"}}})");
    // The workspace argument is left out, which the command takes as no workspace.
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_check_local_paths", {{"paths", {(ws / "docs").string()}}})),
              R"({"results":{")" + (ws / "docs").string() + R"(":{"exists":true,"type":"dir"}}})");
}

} // namespace
} // namespace pm::workspace_files
