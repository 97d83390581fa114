/*
 * Tests the gates that keep file access inside a workspace and away from system folders and
 * credential stores. One gate judges a relative path without requiring the item to exist, another
 * resolves an existing item through its links, and the escape table runs against both and then
 * through the save and rename commands. Further cases cover the workspace root, item names, reads
 * and writes that refuse links, and atomic writes. SetUp builds the folders and links that the
 * table rows name, so the two must change together.
 */
#include "workspace_files/path_safety.hpp"
#include "core/utils/file_io.hpp"

#include "command_call.hpp"
#include "platform/trash.hpp"
#include "support/recording_opener.hpp"
#include "workspace_fixture.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_files/protected_paths.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;
using test::call_command;
using test::error_of;

class PathSafety : public test::WorkspaceTest {
protected:
    void SetUp() override {
        WorkspaceTest::SetUp();
        write(ws / "a" / "f.txt", "inside");
        write(outside / "secret.txt", "secret");
        write(home.path() / ".ssh" / "id_rsa", "key");
        write(home.path() / ".pelloMarix" / "skills" / "s" / "SKILL.md", "skill");
        fs::create_symlink(outside, ws / "out_link");
        fs::create_symlink(ws / "a", ws / "in_link");
        fs::create_symlink(home.path() / ".ssh", ws / "keys_link");
        fs::create_symlink(home.path() / ".pelloMarix" / "skills", ws / "skills_link");
        fs::create_symlink("/etc", ws / "etc_link");
    }
};

// Every way out of a workspace that a name can try, with the text each gate answers.
struct Escape {
    std::string_view relative;
    std::string_view lexical;   // resolve_inside_workspace; empty: accepted
    std::string_view existing;  // resolve_existing_inside_workspace; empty: accepted
};
// Climbing out is refused even if the path comes back: a/../../ws/a/f.txt goes to depth 1, 0 and
// -1, and fails although it ends at a file inside. The lexical gate accepts a link to a plain
// outside folder, which the existing gate refuses, but both refuse links to credentials or system
// folders. The skills folder of the home is accepted although it lies outside the workspace.
constexpr Escape kEscapes[] = {
    {"..", "Path escapes workspace root", "Path escapes workspace root"},
    {"../outside/secret.txt", "Path escapes workspace root", "Path escapes workspace root"},
    {"a/../..", "Path escapes workspace root", "Path escapes workspace root"},
    {"a/../../ws/a/f.txt", "Path escapes workspace root", "Path escapes workspace root"},
    {"/etc/passwd", "Path must be relative to workspace root", "Path must be relative to workspace root"},
    {"//etc", "Path must be relative to workspace root", "Path must be relative to workspace root"},
    {"out_link/secret.txt", "", "Path escapes workspace root via symlink"},
    {"out_link", "", "Path escapes workspace root via symlink"},
    {"keys_link/id_rsa", "Access denied: protected credential path", "Access denied: protected credential path"},
    {"etc_link/passwd", "Access denied: protected system directory", "Access denied: protected system directory"},
    {"in_link/f.txt", "", ""},
    {"skills_link/s/SKILL.md", "", ""},
    {"a/./f.txt", "", ""},
    {"A/f.txt", "", "File not found"},                         // case variant: another name here
    {"\xEF\xBC\x8E\xEF\xBC\x8E/secret.txt", "", "File not found"},  // full-width dots are a plain name
    {"..\xE2\x88\x95outside", "", "File not found"},           // a division slash is no separator
    {"a\\..\\..\\outside", "", "File not found"},               // a backslash is no separator here
    {"missing/deeper", "", "File not found"},
};

TEST_F(PathSafety, EscapeTable) {
    for (const auto& c : kEscapes) {
        SCOPED_TRACE(c.relative);
        auto lexical = resolve_inside_workspace(ws, c.relative, home.path());
        if (c.lexical.empty()) EXPECT_TRUE(lexical) << lexical.error();
        else EXPECT_EQ(lexical ? "<accepted>" : lexical.error(), c.lexical);
        auto existing = resolve_existing_inside_workspace(ws, c.relative, home.path());
        if (c.existing.empty()) {
            ASSERT_TRUE(existing) << existing.error();
            // Accepted rows must name a regular file; a row that names a folder would fail here.
            EXPECT_TRUE(fs::is_regular_file(*existing));
        } else {
            EXPECT_EQ(existing ? "<accepted>" : existing.error(), c.existing);
        }
    }
}

TEST_F(PathSafety, EscapeTableThroughCommands) {
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
    register_workspace_file_commands(registry, services);
    // The rows share one workspace, and each accepted save replaces the file's text with x, so
    // later rows can rely on names but not on contents.
    for (const auto& c : kEscapes) {
        SCOPED_TRACE(c.relative);
        // Save resolves an existing item; an accepted one is saved in place.
        auto saved = call_command(registry, "cmd_workspace_save_file",
                                  {{"workspace", ws.string()}, {"path", c.relative}, {"content", "x"}});
        if (c.existing.empty()) EXPECT_EQ(saved.kind, ipc::Reply::Kind::Ok) << error_of(saved);
        else EXPECT_EQ(error_of(saved), c.existing);
        // Rename resolves lexically.
        if (!c.lexical.empty()) {
            // Sent only for rows the lexical gate refuses. An accepted rename would move a link or
            // file that later rows still need.
            auto renamed = call_command(registry, "cmd_workspace_rename",
                                        {{"workspace", ws.string()}, {"oldPath", c.relative}, {"newName", "n"}});
            EXPECT_EQ(error_of(renamed), c.lexical);
        }
    }
    // An error text alone doesn't prove that nothing was written, so the files behind the links
    // are compared too.
    EXPECT_EQ(read(outside / "secret.txt"), "secret");
    EXPECT_EQ(read(home.path() / ".ssh" / "id_rsa"), "key");
}

TEST_F(PathSafety, LexicalJoinShapes) {
    // Paths that come back to depth 0 give the root itself; only climbing above it is refused.
    EXPECT_EQ(resolve_inside_workspace(ws, "", home.path()).value(), ws);
    EXPECT_EQ(resolve_inside_workspace(ws, ".", home.path()).value(), ws);
    EXPECT_EQ(resolve_inside_workspace(ws, "a/..", home.path()).value(), ws);
    // x/y doesn't exist, which this gate allows, and the trailing slash is dropped.
    EXPECT_EQ(resolve_inside_workspace(ws, "x/y/", home.path()).value(), ws / "x" / "y");
    // The existing gate returns the real path, with in_link replaced by the folder it leads to.
    EXPECT_EQ(resolve_existing_inside_workspace(ws, "in_link/f.txt", home.path()).value(), ws / "a" / "f.txt");
}

TEST_F(PathSafety, WorkspaceRoot) {
    EXPECT_EQ(validate_workspace_root(ws.string(), home.path()).value(), ws);
    EXPECT_EQ(validate_workspace_root((ws / "in_link").string(), home.path()).value(), ws / "a");
    EXPECT_EQ(validate_workspace_root("relative", home.path()).error(), "Path must be absolute");
    EXPECT_EQ(validate_workspace_root("/etc", home.path()).error(), "Access denied: protected system directory");
    // The link itself lies in the workspace, so the refusal depends on judging the resolved
    // target.
    EXPECT_EQ(validate_workspace_root((ws / "etc_link").string(), home.path()).error(), "Access denied: protected system directory");
    EXPECT_EQ(validate_workspace_root((ws / "keys_link").string(), home.path()).error(), "Access denied: protected credential path");
    // The credential stores are those of the home handed in: none known, none protected; another
    // home's are not this one's.
    EXPECT_EQ(validate_workspace_root((ws / "keys_link").string(), fs::path()).value(), fs::canonical(ws / "keys_link"));
    EXPECT_EQ(validate_workspace_root((ws / "keys_link").string(), ws).value(), fs::canonical(ws / "keys_link"));
    // The trailing slash shows that the error quotes the text as sent, not a normalised path.
    const std::string missing = (ws / "nope").string() + "/";
    EXPECT_EQ(validate_workspace_root(missing, home.path()).error(), "Workspace path is not a directory or does not exist: " + missing);
    EXPECT_EQ(validate_workspace_root((ws / "a" / "f.txt").string(), home.path()).error(),
              "Workspace path is not a directory or does not exist: " + (ws / "a" / "f.txt").string());
}

TEST(ItemNames, Validation) {
    struct Case {
        std::string_view name;
        std::string_view expected;
    };
    // Only the part before the first dot is matched against the reserved names, without regard to
    // case: lpt3.log.gz gives lpt3 and is refused, while COM10, CON1 and COM0 pass. Some literals
    // are split because a hex escape takes in all hex digits that follow, so a b right after \x7f
    // would become part of the number.
    constexpr Case kCases[] = {
        {"", "Name cannot be empty"},
        {" \t ", "Name cannot be empty"},
        {" a", "Name cannot start or end with whitespace"},
        {"a\xE3\x80\x80", "Name cannot start or end with whitespace"},  // ideographic space
        {"a..b", "Name cannot contain path separators or '..'"},
        {"...x", "Name cannot contain path separators or '..'"},
        {"a/b", "Name cannot contain path separators or '..'"},
        {"a\\b", "Name cannot contain path separators or '..'"},
        {"a:b", "Name contains invalid characters"},
        {"a\"b", "Name contains invalid characters"},
        {"a\tb", "Name contains control characters"},
        {"a\x7f" "b", "Name contains control characters"},
        {".", "Name cannot be only dots"},
        {"CON.txt", "'CON.txt' is a reserved Windows filename"},
        {"lpt3.log.gz", "'lpt3.log.gz' is a reserved Windows filename"},
        {"COM10", ""},
        {"CON1", ""},
        {"COM0", ""},
        {"\xC3\xA1" "bc", ""},
        {".env", ""},
        {"a\xC2\x85" "b", ""},  // other Unicode controls pass
    };
    for (auto [name, expected] : kCases) {
        SCOPED_TRACE(name);
        auto result = validate_item_name(name);
        if (expected.empty()) EXPECT_TRUE(result) << result.error();
        else EXPECT_EQ(result ? "<accepted>" : result.error(), expected);
    }
    // Windows drops trailing spaces and dots from a name, so these two still mean the device.
    EXPECT_TRUE(is_windows_reserved_name("nul "));
    EXPECT_TRUE(is_windows_reserved_name("Aux."));
    EXPECT_FALSE(is_windows_reserved_name(". "));
}

TEST(ItemNames, Sanitize) {
    EXPECT_EQ(sanitize_filename("   "), "untitled");
    EXPECT_EQ(sanitize_filename(" a/b:c "), "a_b_c");
    // The eight characters between x and y, the last one a control character, give eight
    // underscores.
    EXPECT_EQ(sanitize_filename("x*?<>|\"\\\x01y.png"), "x________y.png");
    EXPECT_EQ(sanitize_filename("\xE5\x9B\xBE.png"), "\xE5\x9B\xBE.png");
    // The length is given because the literal would otherwise end at the NUL. A C string would
    // likewise be cut there and name a different item, a instead of the full three bytes.
    EXPECT_EQ(component_cstring(std::string_view("a\0b", 3)).error(), "Path contains a NUL byte");
}

TEST_F(PathSafety, NoFollowRead) {
    // 16 is the limit passed below, so one file sits exactly on it and the other is one byte past
    // it.
    write(ws / "limit.bin", std::string(16, 'x'));
    write(ws / "over.bin", std::string(17, 'x'));
    auto read_ok = read_workspace_file_no_follow(ws, "limit.bin", 16, kept);
    ASSERT_TRUE(read_ok) << read_ok.error();
    EXPECT_EQ(read_ok->bytes.size(), 16u);
    EXPECT_EQ(read_workspace_file_no_follow(ws, "over.bin", 16, kept).error(), "Attachment exceeds 16 bytes");
    // A link as the final name is refused outright, whereas a link among the folders is followed
    // when it stays inside, as in_link shows further down.
    EXPECT_EQ(read_workspace_file_no_follow(ws, "out_link", 16, kept).error(), "Attachment path must not be a symlink");
    EXPECT_EQ(read_workspace_file_no_follow(ws, "a", 16, kept).error(), "Attachment path must be a regular file");
    EXPECT_EQ(read_workspace_file_no_follow(ws, (outside / "secret.txt").string(), 16, kept).error(),
              "Attachment path escapes the current workspace");
    // A link inside the workspace is resolved first; the open then walks the real folders.
    EXPECT_EQ(read_workspace_file_no_follow(ws, "in_link/f.txt", 16, kept).value().path, ws / "a" / "f.txt");
    EXPECT_TRUE(read_workspace_file_no_follow(ws, "../ws/a/f.txt", 16, kept).error().starts_with("Path escapes"));
    // A protected file under another name is refused by the check handed in.
    write(home.path() / ".ssh" / "id_ed25519", "key");
    // A hard link has no target path to judge and its own path looks ordinary, so the check must
    // recognise the file itself.
    fs::create_hard_link(home.path() / ".ssh" / "id_ed25519", ws / "key.txt");
    EXPECT_EQ(read_workspace_file_no_follow(ws, "key.txt", 16, kept).error(),
              "Access denied: protected credential path");
}

TEST_F(PathSafety, NoFollowWrite) {
    ::umask(022);
    // The umask is fixed first so that the folder modes don't depend on the environment the tests
    // run in. Both missing folders are made on the way to the file.
    auto written = write_workspace_file_no_follow(ws, "new/dir/f.txt", "hello", home.path());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, ws / "new" / "dir" / "f.txt");
    EXPECT_EQ(read(*written), "hello");
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(ws / "new"), fs::perms(0755));
    EXPECT_EQ(mode(ws / "new" / "dir"), fs::perms(0755));
    EXPECT_EQ(mode(*written), fs::perms(0600));

    // A write refuses a link among the folders, even though the lexical gate accepts
    // out_link/secret.txt in the table.
    auto through_link = write_workspace_file_no_follow(ws, "out_link/f.txt", "x", home.path());
    ASSERT_FALSE(through_link);
    EXPECT_TRUE(through_link.error().starts_with("Destination path contains a symlink or non-directory: ")) << through_link.error();
    EXPECT_FALSE(fs::exists(outside / "f.txt"));
    fs::create_directories(ws / "d" / "f.txt");
    EXPECT_EQ(write_workspace_file_no_follow(ws, "d/f.txt", "x", home.path()).error(), "Destination must not be a symlink or directory");
    // The target exists here, so a write that followed the link would replace the secret; the last
    // check rules that out.
    fs::create_symlink(outside / "secret.txt", ws / "leaf_link");
    EXPECT_EQ(write_workspace_file_no_follow(ws, "leaf_link", "x", home.path()).error(), "Destination must not be a symlink or directory");
    EXPECT_EQ(read(outside / "secret.txt"), "secret");
}

TEST_F(PathSafety, ConcurrentNoFollowWritesBothSucceed) {
    std::vector<std::thread> writers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        // Each writer repeats its own letter, so a file mixed from two writers would hold two
        // letters. i is copied because the loop changes it while the threads run.
        writers.emplace_back([&, i] {
            if (write_workspace_file_no_follow(ws, "same.txt", std::string(1000, static_cast<char>('a' + i)), home.path())) ++ok;
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(ok.load(), 8);
    auto text = read(ws / "same.txt");
    // Checked first because text[0] below needs a non-empty text. When no character differs from
    // the first, the file is the whole text of one writer.
    ASSERT_EQ(text.size(), 1000u);
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
    for (const auto& e : fs::directory_iterator(ws)) EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
}

TEST_F(PathSafety, AtomicWriteWithExpectedContent) {
    const fs::path f = ws / "a" / "f.txt";
    // The third argument is the text the file is expected to hold, and the write goes ahead only
    // if it still does.
    ASSERT_TRUE(atomic_write_file_inner(f, "second", std::string("inside")));
    EXPECT_EQ(read(f), "second");
    EXPECT_EQ(atomic_write_file_inner(f, "third", std::string("inside")).error(), "File changed externally");
    // "secon" is only the start of "second": the whole text must match, not a prefix.
    EXPECT_EQ(atomic_write_file_inner(f, "third", std::string("secon")).error(), "File changed externally");
    EXPECT_EQ(read(f), "second");
    // An expected empty text doesn't stand for a missing file. Without an expectation, as in the
    // next call, the file is created.
    EXPECT_EQ(atomic_write_file_inner(ws / "a" / "none.txt", "x", std::string("")).error(), "File not found");
    ASSERT_TRUE(atomic_write_file_inner(ws / "a" / "created.txt", "new"));
    // The full list shows that neither the writes nor the refusals left a temporary file. It is
    // sorted because directory iteration has no set order.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(ws / "a")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"created.txt", "f.txt"}));
}

TEST_F(PathSafety, AtomicWriteNeverFollowsAPlantedTemporaryName) {
    // Links under the temporary names this process picks first lead outside.
    const fs::path f = ws / "a" / "f.txt";
    // The names are built from the prefix, the process id, a dot and a counter, so they must
    // change along with the code that picks them. The targets don't exist, so a write through the
    // first link would create planted0 outside.
    for (int n = 0; n < 500; ++n) {
        const auto name = core::utils::temporary_name_prefix(f) + std::to_string(::getpid()) + "." + std::to_string(n);
        fs::create_symlink(outside / ("planted" + std::to_string(n)), ws / "a" / name);
    }
    ASSERT_TRUE(atomic_write_file_inner(f, "safe"));
    EXPECT_EQ(read(f), "safe");
    for (const auto& e : fs::directory_iterator(outside)) EXPECT_EQ(e.path().filename(), "secret.txt");
}

TEST_F(PathSafety, KilledSaveLeavesOldOrNewFileWhole) {
    const fs::path f = ws / "big.txt";
    // Two texts of 1048576 bytes that differ at each position, so a mixture or a shortened file
    // equals neither.
    const std::string a(1 << 20, 'a');
    const std::string b(1 << 20, 'b');
    write(f, a);
    for (int round = 0; round < 5; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it can't run on into the rest of the test
            // program. It saves b first, then a, and so on.
            for (int i = 0;; ++i) (void)atomic_write_file_inner(f, i % 2 ? a : b);
        }
        // The rounds wait 20, 27, 34, 41 and 48 ms, so the kill can fall at different points of a
        // save. SIGKILL can't be caught, so the child gets no chance to clean up.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Read only after the child has been waited for, so no save is still running.
        const std::string now = read(f);
        EXPECT_TRUE(now == a || now == b) << "size " << now.size();
    }
}

} // namespace
} // namespace pm::workspace_files
