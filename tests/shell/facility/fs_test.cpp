/*
 * Runs the scoped file operations against a real directory tree built in a temporary home, and
 * checks both their results and what is left on disk. The fixture lays out an allowed data folder,
 * a denied folder within it, a folder outside it and links that lead out. Tests pass the fixture's
 * scope, or a narrower one of their own, to an operation and then look at the tree through the
 * standard library, so a wrong answer from the operation cannot hide its effect. Refusals come
 * back as failed results with an error text, not as exceptions.
 */
#include "shell/facility/fs.hpp"

#include "shell/folders.hpp"
#include "shell/path_scope.hpp"
#include "support/blocking.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace shell = pm::shell;
namespace facility = pm::shell::facility;

namespace {

// Reads through a plain stream, with no scope involved. A file that cannot be opened gives an
// empty string, so comparing with non-empty text also proves that the file is still there.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Builds a fresh tree for each test, so the tests may delete and rename freely. The scope is
// filled during SetUp and shared by the operations of one test.
class FileSystemOps : public pm::test::TempHomeTest {
protected:
    void SetUp() override {
        // Links in the temporary path are resolved first, so the path texts built from root name
        // the real location and match resolved paths.
        root = fs::canonical(home.path());
        data = root / ".pelloMarix";
        outside = root / "Documents";
        fs::create_directories(data / "notes");
        fs::create_directories(data / "credentials");
        fs::create_directories(outside);
        // These unnamed streams are closed at the end of their statement, so the contents are on
        // disk before a test reads them.
        std::ofstream(data / "config.json") << "{\"a\":1}";
        std::ofstream(data / "credentials/key.json") << "secret";
        std::ofstream(outside / "private.txt") << "private";
        // Both links sit inside the allowed folder but lead out of it. Their own path text matches
        // the allow pattern, so only following them shows that they must be refused.
        fs::create_symlink(outside / "private.txt", data / "link-out");
        fs::create_directory_symlink(outside, data / "dir-out");
        // The folder itself and what lies beneath it are named by separate patterns. The denied
        // folder also falls under the allowed one, so the tests hold only if a deny pattern wins
        // over an allow pattern.
        scope.allow_pattern(data.string());
        scope.allow_pattern(data.string() + "/**");
        scope.deny_pattern(data.string() + "/credentials");
        scope.deny_pattern(data.string() + "/credentials/**");
    }
    fs::path root, data, outside;
    shell::PathScope scope;
};

// Every operation that names a path refuses one outside the scope, one that leads out through a
// link and one with a NUL, and touches nothing.
TEST_F(FileSystemOps, EveryPathOperationRefusesOutsideLinksAndNul) {
    using Op = std::function<pm::Result<void>(const std::string&)>;
    // Gives operations with different result types one common shape: the value is thrown away, the
    // error text is kept for comparison.
    auto drop = [](auto result) -> pm::Result<void> {
        if (!result) return pm::error(result.error());
        return pm::ok();
    };
    // Serves as the permitted source when the destination is under test, so a refusal can come
    // only from the path being tried.
    const std::string inside = (data / "config.json").string();
    // Operations that take two paths appear twice, once for each side, with the other side
    // permitted. A check made on only one of them would fail here.
    const std::vector<std::pair<const char*, Op>> ops = {
        {"open", [&](const std::string& p) { return drop(facility::open_file(scope, p, {})); }},
        {"read_file", [&](const std::string& p) { return drop(facility::read_file(scope, p)); }},
        {"read_text_file_lines", [&](const std::string& p) { return drop(facility::read_text_file_lines(scope, p)); }},
        {"write_file", [&](const std::string& p) { return facility::write_file(scope, p, "x", {}); }},
        {"read_dir", [&](const std::string& p) { return drop(facility::read_dir(scope, p)); }},
        {"mkdir", [&](const std::string& p) { return facility::make_dir(scope, p, true, std::nullopt); }},
        {"copy_file from", [&](const std::string& p) { return facility::copy_file(scope, p, (data / "copy").string()); }},
        {"copy_file to", [&](const std::string& p) { return facility::copy_file(scope, inside, p); }},
        {"remove", [&](const std::string& p) { return facility::remove_path(scope, p, true); }},
        {"rename from", [&](const std::string& p) { return facility::rename_path(scope, p, (data / "moved").string()); }},
        {"rename to", [&](const std::string& p) { return facility::rename_path(scope, (data / "notes").string(), p); }},
        {"truncate", [&](const std::string& p) { return facility::truncate_file(scope, p, 0); }},
        {"stat", [&](const std::string& p) { return drop(facility::stat_path(scope, p, true)); }},
        {"lstat", [&](const std::string& p) { return drop(facility::stat_path(scope, p, false)); }},
        {"exists", [&](const std::string& p) { return drop(facility::path_exists(scope, p)); }},
        {"watch", [&](const std::string& p) {
             return drop(facility::PathWatch::start(scope, {p}, {}, [](auto, auto) {}));
         }},
    };
    struct Bad {
        std::string path;
        std::string error;
    };
    // The expected error quotes the path as it was asked for, not the place a link leads to. The
    // last entry has an explicit length of 2 to keep the NUL: the path is config.json, then NUL,
    // then x. Cut at the NUL it would name a permitted file, so it must be refused as a whole.
    const Bad bad[] = {
        {(outside / "private.txt").string(), "forbidden path: " + (outside / "private.txt").string()},
        {(data / "link-out").string(), "forbidden path: " + (data / "link-out").string()},
        {(data / "dir-out/private.txt").string(), "forbidden path: " + (data / "dir-out/private.txt").string()},
        {(data / "credentials/key.json").string(), "forbidden path: " + (data / "credentials/key.json").string()},
        {inside + std::string("\0x", 2), "path holds a NUL character"},
    };
    // Sixteen operations against five paths give 80 combinations; the trace names the one that
    // failed.
    for (const auto& [name, op] : ops) {
        for (const auto& b : bad) {
            SCOPED_TRACE(std::string(name) + " " + b.path);
            auto result = op(b.path);
            // Stops the test on an unexpected success, since the next line needs a result that
            // holds an error.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), b.error);
        }
    }
    // Checked once after the whole table, because the attempts include writing, truncating,
    // removing and renaming. Any one that got through would leave a trace here.
    EXPECT_EQ(slurp(outside / "private.txt"), "private");
    EXPECT_EQ(slurp(data / "credentials/key.json"), "secret");
    // Also shows that the path with the NUL was not shortened to this file and then overwritten,
    // truncated or removed.
    EXPECT_EQ(slurp(data / "config.json"), "{\"a\":1}");
    EXPECT_TRUE(fs::is_symlink(data / "link-out"));
    EXPECT_FALSE(fs::exists(data / "copy"));
    // This folder was the source of the refused renames, so it must still be in place.
    EXPECT_TRUE(fs::exists(data / "notes"));
}

TEST_F(FileSystemOps, AHandleReadsWritesSeeksAndTruncates) {
    // Reading is left at its default, which the reads further down rely on; a case that wants no
    // reading has to switch it off.
    facility::OpenOptions options;
    options.write = true;
    options.create = true;
    auto handle = facility::open_file(scope, (data / "notes/log.txt").string(), options);
    ASSERT_TRUE(handle) << handle.error();
    auto& h = **handle;
    EXPECT_EQ(h.write("hello world").value(), 11u);
    // Counted from the end: 11 bytes less 5 gives offset 6, where "world" starts. The result is
    // the new position from the start of the file.
    EXPECT_EQ(h.seek(-5, facility::SeekFrom::End).value(), 6u);
    EXPECT_EQ(h.read(100).value(), "world");
    EXPECT_EQ(h.read(100).value(), "");  // at the end
    EXPECT_EQ(h.seek(0, facility::SeekFrom::Start).value(), 0u);
    EXPECT_EQ(h.read(5).value(), "hello");
    // The position is 5 after the last read, and the file is cut to 4 bytes, leaving "hell".
    ASSERT_TRUE(h.truncate(4));
    auto info = h.stat();
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(info->is_file);
    EXPECT_EQ(info->size, 4u);
    EXPECT_TRUE(info->mtime_ms);
    // The handle is still open, so this also shows that its writes reach the file without a close.
    EXPECT_EQ(slurp(data / "notes/log.txt"), "hell");

    facility::OpenOptions exclusive = options;
    // With this set the open must fail because the file already exists, although create and write
    // are set too.
    exclusive.create_new = true;
    EXPECT_FALSE(facility::open_file(scope, (data / "notes/log.txt").string(), exclusive));
    facility::OpenOptions append;
    append.read = false;
    // Append is enough to allow writing without the write option. The text lands behind the
    // existing "hell", which gives "hello!".
    append.append = true;
    auto appender = facility::open_file(scope, (data / "notes/log.txt").string(), append);
    ASSERT_TRUE(appender);
    ASSERT_TRUE((*appender)->write("o!"));
    EXPECT_EQ(slurp(data / "notes/log.txt"), "hello!");
    facility::OpenOptions nothing;
    // With reading off and neither write nor append chosen, the handle could do nothing, so the
    // open is refused.
    nothing.read = false;
    EXPECT_FALSE(facility::open_file(scope, (data / "notes/log.txt").string(), nothing));
}

TEST_F(FileSystemOps, WholeFilesFoldersAndMetadata) {
    const auto notes = data / "notes";
    // Mixes a CRLF ending, an LF ending, an empty line and a last line without an ending, which
    // the line reader must tell apart further down.
    ASSERT_TRUE(facility::write_file(scope, (notes / "a.txt").string(), "one\r\ntwo\n\nthree", {}));
    facility::WriteOptions append;
    append.append = true;
    ASSERT_TRUE(facility::write_file(scope, (notes / "a.txt").string(), "!", append));
    EXPECT_EQ(facility::read_file(scope, (notes / "a.txt").string()).value(), "one\r\ntwo\n\nthree!");
    facility::WriteOptions must_exist;
    // With create off, a missing file is a failure rather than a new file.
    must_exist.create = false;
    EXPECT_FALSE(facility::write_file(scope, (notes / "none.txt").string(), "x", must_exist));

    auto lines = facility::read_text_file_lines(scope, (notes / "a.txt").string());
    ASSERT_TRUE(lines);
    // The reader keeps its place between calls. The first two lines come without their endings,
    // the CR included, and done stays false because more follows.
    auto first = (*lines)->next(2).value();
    EXPECT_EQ(first.lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(first.done);
    // Asking for more lines than are left gives the remaining two. The empty line counts as a
    // line, and a call after the end gives an empty list, not an error.
    auto rest = (*lines)->next(10).value();
    EXPECT_EQ(rest.lines, (std::vector<std::string>{"", "three!"}));
    EXPECT_TRUE(rest.done);
    EXPECT_TRUE((*lines)->next(10).value().lines.empty());

    ASSERT_TRUE(facility::make_dir(scope, (notes / "x/y/z").string(), true, std::nullopt));
    // The parent p is missing, and without the recursive flag it is not made.
    EXPECT_FALSE(facility::make_dir(scope, (notes / "p/q").string(), false, std::nullopt));
    ASSERT_TRUE(facility::copy_file(scope, (notes / "a.txt").string(), (notes / "x/b.txt").string()));
    ASSERT_TRUE(facility::rename_path(scope, (notes / "x/b.txt").string(), (notes / "x/y/c.txt").string()));
    // Only direct entries are listed. The copied file has moved down to x/y/c.txt, so y is the
    // single entry.
    auto listing = facility::read_dir(scope, (notes / "x").string());
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), 1u);
    EXPECT_EQ((*listing)[0].name, "y");
    EXPECT_TRUE((*listing)[0].is_directory);
    // Keeps the first 3 bytes of "one\r\ntwo...", so the line ending goes too.
    ASSERT_TRUE(facility::truncate_file(scope, (notes / "x/y/c.txt").string(), 3));
    EXPECT_EQ(slurp(notes / "x/y/c.txt"), "one");

    // This link stays within the scope, so unlike link-out it may be used. The last argument of
    // stat_path decides whether the target or the link itself is described.
    fs::create_symlink(notes / "a.txt", notes / "alias");
    EXPECT_TRUE(facility::stat_path(scope, (notes / "alias").string(), true)->is_file);
    EXPECT_TRUE(facility::stat_path(scope, (notes / "alias").string(), false)->is_symlink);
    EXPECT_TRUE(facility::path_exists(scope, (notes / "alias").string()).value());
    EXPECT_FALSE(facility::path_exists(scope, (notes / "gone").string()).value());
    // A link goes, not what it points at.
    ASSERT_TRUE(facility::remove_path(scope, (notes / "alias").string(), false));
    // symlink_status looks at the link itself, while a plain exists would follow it to its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(notes / "alias")));
    EXPECT_TRUE(fs::exists(notes / "a.txt"));
    EXPECT_FALSE(facility::remove_path(scope, (notes / "x").string(), false));  // not empty
    ASSERT_TRUE(facility::remove_path(scope, (notes / "x").string(), true));
    EXPECT_FALSE(fs::exists(notes / "x"));
}

// A folder that holds a denied file can be neither removed whole nor moved away from its deny
// pattern; making folders never creates one outside the scope.
TEST_F(FileSystemOps, WholeFolderChangesStopAtDeniedContent) {
    const auto denied = data / "credentials/key.json";
    // The error names the denied folder that was met, not the folder asked for, although that one
    // is allowed.
    EXPECT_EQ(facility::remove_path(scope, data.string(), true).error(), "forbidden path: " + (data / "credentials").string());
    EXPECT_EQ(slurp(denied), "secret");
    fs::create_directories(data / "box");
    fs::create_symlink(data / "credentials", data / "box/door");
    // The link inside is removed as a link; nothing behind it is touched.
    ASSERT_TRUE(facility::remove_path(scope, (data / "box").string(), true));
    EXPECT_EQ(slurp(denied), "secret");

    // The deny pattern covers what is in private, while notes/sub and notes/moved are both
    // allowed. Judged by those two paths alone the rename would pass, and the diary would end up
    // as notes/moved/private/diary.txt, where the deny pattern no longer matches.
    shell::PathScope narrow;
    narrow.allow_pattern((data / "notes/**").string());
    narrow.deny_pattern((data / "notes/sub/private/**").string());
    fs::create_directories(data / "notes/sub/private");
    std::ofstream(data / "notes/sub/private/diary.txt") << "d";
    EXPECT_FALSE(facility::rename_path(narrow, (data / "notes/sub").string(), (data / "notes/moved").string()));
    EXPECT_FALSE(facility::remove_path(narrow, (data / "notes/sub").string(), true));
    EXPECT_TRUE(fs::exists(data / "notes/sub/private/diary.txt"));

    // A recursive make is judged by the path asked for; the folders above it are made on the way.
    shell::PathScope entries;
    // Matches the entries of box but not box itself, which does not exist yet. Making box/open is
    // allowed and creates box on the way; other/open matches nothing, so not even its parent
    // appears.
    entries.allow_pattern((data / "notes/box/*").string());
    EXPECT_TRUE(facility::make_dir(entries, (data / "notes/box/open").string(), true, std::nullopt));
    EXPECT_TRUE(fs::is_directory(data / "notes/box/open"));
    EXPECT_FALSE(facility::make_dir(entries, (data / "notes/other/open").string(), true, std::nullopt));
    EXPECT_FALSE(fs::exists(data / "notes/other"));
}

// A page makes its own data folder on a fresh home, where ~/.local/share is not there yet; a
// folder outside the application's stays refused, and nothing of it is made.
TEST_F(FileSystemOps, ARecursiveMakeOfTheApplicationsFolderMakesTheFoldersAboveIt) {
    shell::FolderEnvironment env;
    env.home = root;
    const auto folders = shell::well_known_folders(env, "com.example.app");
    // Guards the premise: if .local were there already, the make below would prove nothing about
    // creating missing parents.
    ASSERT_FALSE(fs::exists(root / ".local"));
    shell::PathScope app_scope;
    for (const auto& dir : shell::application_folders(folders)) {
        app_scope.allow_pattern(dir.string());
        app_scope.allow_pattern(dir.string() + "/**");
    }
    ASSERT_TRUE(facility::make_dir(app_scope, folders.app_data.string(), true, std::nullopt));
    EXPECT_TRUE(fs::is_directory(folders.app_data));
    EXPECT_EQ(folders.app_data, root / ".local/share/com.example.app");
    auto refused = facility::make_dir(app_scope, (root / "Documents/x").string(), true, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "forbidden path: " + (root / "Documents/x").string());
    EXPECT_FALSE(fs::exists(root / "Documents/x"));
    // Two levels are missing here. Looking for the topmost one afterwards shows that the refusal
    // came before any folder was made.
    EXPECT_FALSE(facility::make_dir(app_scope, (root / "Pictures/a/b").string(), true, std::nullopt));
    EXPECT_FALSE(fs::exists(root / "Pictures"));
}

TEST_F(FileSystemOps, AWatchReportsChangesOfItsPathsOnly) {
    const auto notes = data / "notes";
    std::ofstream(notes / "watched.txt") << "a";
    std::ofstream(notes / "other.txt") << "a";
    std::mutex mutex;
    std::vector<facility::PathChange> seen;
    // Both watches feed this one sink, possibly from another thread, so the list is touched only
    // under the mutex.
    auto sink = [&](std::vector<facility::PathChange> changes, std::vector<std::string>) {
        std::lock_guard lock(mutex);
        seen.insert(seen.end(), changes.begin(), changes.end());
    };
    facility::WatchOptions options;
    options.delay = 20ms;
    auto file_watch = facility::PathWatch::start(scope, {(notes / "watched.txt").string()}, options, sink);
    ASSERT_TRUE(file_watch) << file_watch.error();
    // Set after the first watch has started: the file watch runs without recursion, and the tree
    // watch needs it to see notes/deep/made.txt.
    options.recursive = true;
    auto tree_watch = facility::PathWatch::start(scope, {data.string()}, options, sink);
    ASSERT_TRUE(tree_watch) << tree_watch.error();

    std::ofstream(notes / "watched.txt", std::ios::app) << "b";
    std::ofstream(data / "credentials/new.json") << "{}";  // beneath a watched folder but denied
    fs::create_directories(notes / "deep");
    std::ofstream(notes / "deep/made.txt") << "c";
    // Takes the mutex itself, so it must not be called by code that already holds it.
    auto has = [&](const fs::path& p, facility::ChangeKind kind) {
        std::lock_guard lock(mutex);
        for (const auto& c : seen)
            if (c.path == p.string() && c.kind == kind) return true;
        return false;
    };
    // Waits for the last change made. The check after it does not wait, and relies on the earlier
    // append having been reported by then.
    EXPECT_TRUE(pm::test::eventually([&] { return has(notes / "deep/made.txt", facility::ChangeKind::Create); }));
    EXPECT_TRUE(has(notes / "watched.txt", facility::ChangeKind::Modify));
    (*tree_watch)->stop();
    (*file_watch)->stop();
    // Taken only after both watches are stopped. If it were held during a stop, a sink call
    // waiting for the mutex could block a stop that waits for that call.
    std::lock_guard lock(mutex);
    for (const auto& c : seen) EXPECT_EQ(c.path.find("credentials"), std::string::npos) << c.path;
    // Adds 1 for each matching change. Only a lower bound is checked, since the file lies under
    // both watches and one append may be reported more than once.
    std::size_t watched = 0;
    for (const auto& c : seen) watched += c.path == (notes / "watched.txt").string();
    EXPECT_GE(watched, 1u);
}

} // namespace
