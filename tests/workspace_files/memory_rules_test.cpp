/*
 * Tests making the memory rule files under .claude/rules and the UPDATE_MEMORY.md file in the
 * workspace root. Files are made only where they are missing, and text that is already there is
 * kept. Other cases cover links and folders in the way, a hard link to a protected key, and
 * several first calls at once.
 */
#include "workspace_files/memory_rules.hpp"

#include "command_call.hpp"
#include "platform/trash.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_files/protected_paths.hpp"
#include "workspace_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

class MemoryRules : public test::WorkspaceTest {
protected:
    fs::path rules() const { return ws / ".claude" / "rules"; }
};

TEST_F(MemoryRules, FreshWorkspaceThenUnchanged) {
    auto first = ensure_memory_rule_substrate(ws, home.path());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->soul.filename, "02-SOUL.md");
    EXPECT_EQ(first->user.relative_path, ".claude/rules/03-USER.md");
    EXPECT_TRUE(first->memory.created);
    // Exact byte counts of the built-in texts, so a change to a text must change its number here.
    // The size of 02-SOUL.md is checked again after the concurrent calls.
    EXPECT_EQ(fs::file_size(rules() / "02-SOUL.md"), 945u);
    EXPECT_EQ(fs::file_size(rules() / "03-USER.md"), 598u);
    EXPECT_EQ(fs::file_size(rules() / "04-MEMORY.md"), 1523u);
    EXPECT_TRUE(read(rules() / "04-MEMORY.md").starts_with("---\nsummary: \"Curated long-term memory\"\n"));
    // An edit must survive the second call, which then reports created as false for all three.
    write(rules() / "03-USER.md", "edited");
    auto second = ensure_memory_rule_substrate(ws, home.path());
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->soul.created || second->user.created || second->memory.created);
    EXPECT_EQ(read(rules() / "03-USER.md"), "edited");
}

TEST_F(MemoryRules, OlderNamesLinksAndDirectories) {
    // The older name SOUL.md stands in for 02-SOUL.md, so no second file is made and the result
    // names the old one.
    write(rules() / "SOUL.md", "old");
    fs::create_directories(rules() / "03-USER.md");
    auto result = ensure_memory_rule_substrate(ws, home.path());
    EXPECT_EQ(result.error(), "03-USER.md is a directory");
    EXPECT_FALSE(fs::exists(rules() / "02-SOUL.md"));
    // The folder in place of 03-USER.md stops the call before the memory file is written, so a
    // refusal leaves no partial set behind.
    EXPECT_FALSE(fs::exists(rules() / "04-MEMORY.md"));
    fs::remove(rules() / "03-USER.md");
    result = ensure_memory_rule_substrate(ws, home.path());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->soul.filename, "SOUL.md");
    EXPECT_FALSE(result->soul.created);

    fs::remove_all(ws / ".claude");
    fs::create_symlink(outside, ws / ".claude");
    EXPECT_EQ(ensure_memory_rule_substrate(ws, home.path()).error(), ".claude is a symlink; refusing to write through it");
    EXPECT_TRUE(fs::is_empty(outside));
    fs::remove(ws / ".claude");
    write(ws / ".claude", "file");
    EXPECT_EQ(ensure_memory_rule_substrate(ws, home.path()).error(), ".claude exists but is not a directory");
}

TEST_F(MemoryRules, UpdateMemoryFile) {
    // A time of day an hour ahead: the folders the test makes count as settled, as a real home's are.
    ProtectedIdentities kept(home.path(),
                             {.wall_clock = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); }});
    auto created = ensure_update_memory_file_for_workspace(ws.string(), kept);
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(created->created);
    EXPECT_EQ(created->content.size(), 230u);
    EXPECT_EQ(read(ws / "UPDATE_MEMORY.md"), created->content);
    // The same call also lays down the rule files.
    EXPECT_TRUE(fs::exists(rules() / "04-MEMORY.md"));
    // An empty file is existing content too: it comes back as empty text, and the built-in text is
    // not written over it.
    write(ws / "UPDATE_MEMORY.md", "");
    auto empty = ensure_update_memory_file_for_workspace(ws.string(), kept);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->content, "");
    EXPECT_FALSE(empty->created);
    // The byte 0xFF never occurs in UTF-8, so reading the file as text must fail.
    write(ws / "UPDATE_MEMORY.md", "\xFF");
    EXPECT_TRUE(ensure_update_memory_file_for_workspace(ws.string(), kept).error().starts_with("read failed: "));
    fs::remove(ws / "UPDATE_MEMORY.md");
    // The target doesn't exist, so an existence check that follows links would take the file for
    // missing, and a plain write would create it outside.
    fs::create_symlink(outside / "x", ws / "UPDATE_MEMORY.md");
    EXPECT_EQ(ensure_update_memory_file_for_workspace(ws.string(), kept).error(),
              "UPDATE_MEMORY.md is a symlink; refusing to read it");
    EXPECT_FALSE(fs::exists(outside / "x"));
    // Another name of a key is refused as a link is, and its text is not handed out.
    fs::remove(ws / "UPDATE_MEMORY.md");
    write(home.path() / ".ssh" / "id_ed25519", "PRIVATE KEY");
    // A hard link has no link type to notice. The file can only be recognised by its identity,
    // which it shares with the key under .ssh.
    fs::create_hard_link(home.path() / ".ssh" / "id_ed25519", ws / "UPDATE_MEMORY.md");
    EXPECT_EQ(ensure_update_memory_file_for_workspace(ws.string(), kept).error(),
              "read failed: Access denied: protected credential path");
    // Judged by the set handed in, which keeps what it gathered: a second read walks nothing again.
    const auto walked = kept.gatherings();
    // Without this, the equality below would also hold for a set that never gathered anything.
    EXPECT_GT(walked, 0u);
    EXPECT_EQ(ensure_update_memory_file_for_workspace(ws.string(), kept).error(),
              "read failed: Access denied: protected credential path");
    EXPECT_EQ(kept.gatherings(), walked);
}

TEST_F(MemoryRules, ConcurrentFirstCallsWriteEachFileOnce) {
    // Sized before the threads start, so the references they hold stay valid, and each thread
    // writes only its own element. The joins come before the results are read.
    std::vector<Result<MemoryRuleSubstrateResult>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r, this] { r = ensure_memory_rule_substrate(ws, home.path()); });
    for (auto& t : threads) t.join();
    int soul_created = 0;
    for (auto& r : results) {
        // A folder made by another caller between the check and the creation may fail one call.
        if (r) soul_created += r->soul.created;
    }
    // At most one call may report the creation. The sum can also be 0, since a call that failed is
    // not counted.
    EXPECT_LE(soul_created, 1);
    // With all callers done, one more call must succeed and the file must have its exact size,
    // neither cut short nor written twice over.
    ASSERT_TRUE(ensure_memory_rule_substrate(ws, home.path()));
    EXPECT_EQ(fs::file_size(rules() / "02-SOUL.md"), 945u);
}

TEST_F(MemoryRules, ThroughCommands) {
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
    register_workspace_file_commands(registry, services);
    // The JSON keys are in camel case, so relative_path appears as relativePath.
    EXPECT_EQ(test::ok_dump(test::call_command(registry, "cmd_ensure_memory_rule_substrate", {{"workspacePath", ws.string()}})),
              R"({"soul":{"filename":"02-SOUL.md","relativePath":".claude/rules/02-SOUL.md","created":true},)"
              R"("user":{"filename":"03-USER.md","relativePath":".claude/rules/03-USER.md","created":true},)"
              R"("memory":{"filename":"04-MEMORY.md","relativePath":".claude/rules/04-MEMORY.md","created":true}})");
    EXPECT_EQ(test::error_of(test::call_command(registry, "cmd_ensure_update_memory_file", {{"workspacePath", "rel"}})),
              "Path must be absolute");
}

} // namespace
} // namespace pm::workspace_files
