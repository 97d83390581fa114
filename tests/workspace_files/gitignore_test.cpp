/*
 * Tests adding one pattern to a workspace's .gitignore through the registered command, so replies
 * are compared as the JSON or error text a caller gets. The table covers the resulting text, and
 * the other cases cover refusals, links and the .gitignore.lock folder that guards the change. The
 * scaled clock of the fixture keeps the wait for a held lock short.
 */
#include "workspace_files/gitignore.hpp"

#include "command_call.hpp"
#include "core/utils/file_lock.hpp"
#include "platform/trash.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_fixture.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

class Gitignore : public test::WorkspaceTest {
protected:
    pm::test::ScopedRuntime runtime_{0.01};  // the 5 s lock wait passes in 50 ms
    void SetUp() override {
        WorkspaceTest::SetUp();
        register_workspace_file_commands(registry, services);
    }
    ipc::Reply add(const std::string& pattern) {
        return test::call_command(registry, "cmd_workspace_add_gitignore", {{"workspace", ws.string()}, {"pattern", pattern}});
    }
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    // Declared after opener and trash: members are built in declaration order, and this
    // initialiser uses both.
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
};

struct Case {
    std::optional<std::string_view> before;  // nothing: no .gitignore
    std::string_view pattern;
    std::string_view after;
    std::string_view reply;
};
// Both sides are trimmed for the comparison, which also drops a carriage return, but a new pattern
// is written as given, so " dist " keeps its spaces. A text that doesn't end in a newline gets one
// first. An empty file counts as such a text, so it becomes a newline, then dist and another
// newline.
const Case kCases[] = {
    {std::nullopt, "dist", "dist\n", R"({"success":true,"added":true,"reason":"created new .gitignore"})"},
    {"node_modules", "dist", "node_modules\ndist\n", R"({"success":true,"added":true,"reason":"appended"})"},
    {"node_modules\n", "dist", "node_modules\ndist\n", R"({"success":true,"added":true,"reason":"appended"})"},
    {"", "dist", "\ndist\n", R"({"success":true,"added":true,"reason":"appended"})"},
    {"a\n  dist  \nb", "dist", "a\n  dist  \nb", R"({"success":true,"added":false,"reason":"pattern already exists"})"},
    {"dist\r\n", "dist", "dist\r\n", R"({"success":true,"added":false,"reason":"pattern already exists"})"},
    {"dist\n", "  dist ", "dist\n", R"({"success":true,"added":false,"reason":"pattern already exists"})"},
    {"a\n", " dist ", "a\n dist \n", R"({"success":true,"added":true,"reason":"appended"})"},
};

TEST_F(Gitignore, AppendsOnlyWhatIsMissing) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.before.value_or("<none>")) + " + " + std::string(c.pattern));
        // Clears what the previous row left, so a row without a before text starts with no file.
        fs::remove(ws / ".gitignore");
        if (c.before) write(ws / ".gitignore", *c.before);
        EXPECT_EQ(test::ok_dump(add(std::string(c.pattern))), c.reply);
        EXPECT_EQ(read(ws / ".gitignore"), c.after);
        // The lock must be gone whether or not a line was added.
        EXPECT_FALSE(exists_no_follow(ws / ".gitignore.lock"));
    }
}

TEST_F(Gitignore, RefusalsAndIoErrors) {
    EXPECT_EQ(test::error_of(add(" \t ")), "pattern is required");
    EXPECT_FALSE(exists_no_follow(ws / ".gitignore.lock"));
    EXPECT_EQ(test::error_of(test::call_command(registry, "cmd_workspace_add_gitignore",
                                                {{"workspace", "/etc"}, {"pattern", "x"}})),
              "Access denied: protected system directory");
    // The byte 0xE9 followed by a newline is not valid UTF-8, so the existing text can't be read.
    write(ws / ".gitignore", "caf\xE9\n");
    EXPECT_EQ(test::error_of(add("dist")),
              "Failed to lock .gitignore: [file-lock] I/O error: stream did not contain valid UTF-8");
    // A link out of the workspace is not written through.
    fs::remove(ws / ".gitignore");
    write(outside / "profile", "export X=1\n");
    fs::create_symlink(outside / "profile", ws / ".gitignore");
    EXPECT_EQ(test::error_of(add("dist")),
              "Failed to lock .gitignore: [file-lock] I/O error: Path escapes workspace root via symlink");
    EXPECT_EQ(read(outside / "profile"), "export X=1\n");
    fs::remove(ws / ".gitignore");
    // This target doesn't exist, so following the link would create a file outside the workspace.
    // The refusal can't depend on the target being there.
    fs::create_symlink(outside / "created-by-us", ws / ".gitignore");
    EXPECT_EQ(test::error_of(add("dist")),
              "Failed to lock .gitignore: [file-lock] I/O error: Path escapes workspace root via symlink");
    EXPECT_FALSE(exists_no_follow(outside / "created-by-us"));
    // A link that stays inside is followed.
    fs::remove(ws / ".gitignore");
    write(ws / "shared.ignore", "a\n");
    fs::create_symlink(ws / "shared.ignore", ws / ".gitignore");
    EXPECT_EQ(test::ok_dump(add("dist")), R"({"success":true,"added":true,"reason":"appended"})");
    EXPECT_EQ(read(ws / "shared.ignore"), "a\ndist\n");
}

TEST_F(Gitignore, LockHeldAndLockLeftBehind) {
    const fs::path lock = ws / ".gitignore.lock";
    fs::create_directories(lock);
    // The lock is a folder whose owner file holds a tag, a process id and a time in milliseconds.
    // With this test's own id and the current time the holder counts as alive, so the call waits
    // and then gives up.
    write(lock / "owner", "node:" + std::to_string(::getpid()) + ":" + std::to_string(std::time(nullptr) * 1000) + "\n");
    EXPECT_EQ(test::error_of(add("dist")),
              "Failed to lock .gitignore: [file-lock] File busy: could not acquire lock " + lock.string() +
                  " within 5000ms; retry");
    EXPECT_FALSE(exists_no_follow(ws / ".gitignore"));

    // A holder that died long ago: its lock is broken and the pattern goes in.
    pid_t child = ::fork();
    // The child ends at once and is then waited for, so its id no longer belongs to a process.
    // _exit skips the exit handlers and buffers copied from the test program.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    write(lock / "owner", "node:" + std::to_string(child) + ":1000\n");
    // The folder's own time goes back two minutes. This comes after the owner file is written,
    // because a change inside the folder can renew it.
    struct timespec old[2] = {{std::time(nullptr) - 120, 0}, {std::time(nullptr) - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
    // The reply says created and not appended because the refused call above wrote no file.
    EXPECT_EQ(test::ok_dump(add("dist")), R"({"success":true,"added":true,"reason":"created new .gitignore"})");
    EXPECT_FALSE(exists_no_follow(lock));
}

} // namespace
} // namespace pm::workspace_files
