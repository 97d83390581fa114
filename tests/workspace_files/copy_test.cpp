/*
 * Exercises copying into a workspace from absolute paths, copying within it by relative ones, and
 * choosing a free name such as report_1.pdf. A copy call returns the items copied next to a list
 * of errors per source, and fails as a whole just for a bad request, such as an empty source list.
 * The ProtectedIdentities object is handed to the copies and previews because a file with several
 * hard links could be a protected file of the home under another name. Two tests look at what
 * gathering that set costs and at what happens past its limit.
 */
#include "workspace_files/copy.hpp"

#include "command_call.hpp"
#include "platform/trash.hpp"
#include "support/nonregular_files.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_files/read_preview.hpp"
#include "workspace_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

class Copy : public test::WorkspaceTest {
protected:
    std::string root() const { return ws.string(); }
    // `count` empty files in `folder`, made without streams: the fixtures below are large.
    static void many_files(const fs::path& folder, int count) {
        fs::create_directories(folder);
        for (int i = 0; i < count; ++i) {
            // Each file is closed before the next is opened, so a large count doesn't use up the
            // descriptors.
            const int fd = ::open((folder / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            // A failed assertion leaves this helper but not the test that called it, which goes on
            // with fewer files.
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    // A pnpm-like tree of `count` files under ws/<name>, each a hard link into a store outside.
    void linked_tree(const std::string& name, int count) {
        for (int i = 0; i < count; ++i) {
            const fs::path stored = outside / ("store-" + name) / std::to_string(i % 40) / ("f" + std::to_string(i) + ".txt");
            write(stored, "file " + std::to_string(i));
            fs::create_directories(ws / name / ("pkg" + std::to_string(i % 40)));
            // The second name raises the link count to 2, which is what brings the protected set
            // into play. Hard links need both folders on one file system.
            fs::create_hard_link(stored, ws / name / ("pkg" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".txt"));
        }
    }
};

TEST_F(Copy, FreeNames) {
    struct Case {
        std::string_view name;
        std::string_view expected;
    };
    // The number goes before the last dot, so archive.tar.gz becomes archive.tar_1.gz. A leading
    // dot doesn't start an extension, so .env becomes .env_1, and a trailing dot stays last, as in
    // "name_1.".
    constexpr Case kCases[] = {
        {"report.pdf", "report_1.pdf"}, {"archive.tar.gz", "archive.tar_1.gz"}, {".env", ".env_1"},
        {"Makefile", "Makefile_1"},     {"name.", "name_1."},
    };
    for (auto [name, expected] : kCases) {
        SCOPED_TRACE(name);
        // A free name comes back unchanged; the write below then takes it and forces the suffix.
        EXPECT_EQ(unique_target_name(ws, std::string(name), true)->name, std::string(name));
        write(ws / name, "x");
        auto chosen = unique_target_name(ws, std::string(name), true);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->name, expected);
        EXPECT_TRUE(chosen->renamed);
    }
    write(ws / "report_1.pdf", "x");
    // report.pdf and report_1.pdf are both taken by now, so counting goes on to 2.
    EXPECT_EQ(unique_target_name(ws, "report.pdf", true)->name, "report_2.pdf");
    // With renaming switched off, a taken name is an error.
    EXPECT_EQ(unique_target_name(ws, "report.pdf", false).error(), "File report.pdf already exists");
    fs::create_symlink(ws / "gone", ws / "dangling");
    // The link points to nothing, yet it occupies the name, so the test for a free name must look
    // at the link itself.
    EXPECT_EQ(unique_target_name(ws, "dangling", true)->name, "dangling_1");
}

// A home whose protected folders hold more files than the old limit of the set: a linked tree
// (every file with two names) copies whole, and one set gathered for it serves every later door.
TEST_F(Copy, ALinkedTreeCopiesWholeBesideALargeMailFolder) {
    many_files(home.path() / "Library/Mail/V10", 51'000);
    linked_tree("tree", 2'000);
    // Program time the test moves itself, and a time of day an hour ahead: the folders it just
    // made count as settled, as a real home's are.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    // The lambda holds its own share of now, so moving *now in the test moves the clock that kept
    // reads.
    ProtectedIdentities kept(home.path(), {.clock = [now] { return *now; },
                                           .wall_clock = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); }});
    auto copied = workspace_copy_paths(root(), {(ws / "tree").string()}, "copy", std::nullopt, kept);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_TRUE(copied->errors.empty()) << copied->errors.front();
    // The list has one entry per source and not per file, so the files are counted on disk below.
    ASSERT_EQ(copied->copied_files.size(), 1u);
    std::size_t files = 0;
    // Adds 1 for a file and 0 for a pkg folder, which keeps the folders out of the sum.
    for (const auto& e : fs::recursive_directory_iterator(ws / "copy/tree")) files += e.is_regular_file();
    EXPECT_EQ(files, 2'000u);
    // Gathered once, for the first linked file of the copy; ten previews of linked files walk nothing again.
    const auto gathered = kept.gatherings();
    // The bound comes from the table of protected entries, not from the number of files copied.
    EXPECT_LE(gathered, protected_home_entries().size());
    for (int i = 0; i < 10; ++i) {
        *now += std::chrono::seconds(1);  // each looks at what the set came from
        // i stays below 40, so folder and file numbers agree: round 7 reads tree/pkg7/f7.txt.
        auto preview = workspace_read_preview(root(), "tree/pkg" + std::to_string(i) + "/f" + std::to_string(i) + ".txt", kept);
        ASSERT_TRUE(preview) << preview.error();
    }
    EXPECT_EQ(kept.gatherings(), gathered);
}

// Past the set's limit a linked file is refused (fail closed): each refused file of a copied folder
// is named in the errors, and a source none of whose files was copied is not among the copied.
TEST_F(Copy, PastTheLimitEachRefusedFileIsNamed) {
    // 200 protected files against a limit of 100 identities: the set can't be completed.
    many_files(home.path() / ".kube/cache", 200);
    linked_tree("tree", 5);
    // This file has a single name, so it needs no comparison with the set and is copied in spite
    // of the limit.
    write(ws / "plain/a.txt", "a");
    ProtectedIdentities small(home.path(), ProtectedLimits{.identities = 100});
    auto copied = workspace_copy_paths(root(), {(ws / "tree").string(), (ws / "plain").string()}, "copy", std::nullopt, small);
    ASSERT_TRUE(copied) << copied.error();
    // success stays true although one source failed altogether, so a caller has to look at errors
    // as well.
    EXPECT_TRUE(copied->success);
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        const auto file = ws / "tree" / ("pkg" + std::to_string(i)) / ("f" + std::to_string(i) + ".txt");
        expected.push_back((ws / "tree").string() + ": " + file.string() + ": Access denied: protected credential path");
    }
    auto errors = copied->errors;
    // A directory walk has no fixed order, so the errors are sorted. expected is in order already,
    // as the single digits 0 to 4 sort alike as text.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, expected);
    ASSERT_EQ(copied->copied_files.size(), 1u);
    EXPECT_EQ(copied->copied_files[0].source_path, (ws / "plain").string());
    EXPECT_EQ(read(ws / "copy/plain/a.txt"), "a");
}

TEST_F(Copy, FromOutside) {
    write(outside / "report.pdf", "pdf");
    write(outside / "tree" / "a.txt", "a");
    write(outside / "tree" / "sub" / "b.txt", "b");
    fs::create_symlink(home.path() / ".bashrc", outside / "tree" / "link");
    fs::create_symlink(outside / "report.pdf", outside / "top_link");
    write(ws / "in" / "report.pdf", "old");
    ::chmod((outside / "tree" / "a.txt").c_str(), 0750);

    // The first two sources are copied; the other four give one error apiece, in the order in
    // which they are listed.
    const std::vector<std::string> sources = {(outside / "report.pdf").string(), (outside / "tree").string(),
                                              (outside / "top_link").string(), (outside / "none").string(),
                                              "relative.txt", "/etc/hosts"};
    auto result = workspace_copy_paths(root(), sources, "in", std::nullopt, kept);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->copied_files.size(), 2u);
    // in/report.pdf was written above, so the copy gets the suffix. tree has no rival and keeps
    // its name.
    EXPECT_EQ(result->copied_files[0].target_path, "in/report_1.pdf");
    EXPECT_TRUE(result->copied_files[0].renamed);
    EXPECT_EQ(result->copied_files[1].target_path, "in/tree");
    EXPECT_FALSE(result->copied_files[1].renamed);
    EXPECT_EQ(read(ws / "in" / "tree" / "sub" / "b.txt"), "b");
    // A link inside a copied folder is left out without an error, whereas top_link, being a source
    // itself, is reported.
    EXPECT_FALSE(exists_no_follow(ws / "in" / "tree" / "link"));
    // The mode given to the source by chmod is carried over to the copy.
    EXPECT_EQ(fs::status(ws / "in" / "tree" / "a.txt").permissions() & fs::perms::all, fs::perms(0750));
    ASSERT_EQ(result->errors.size(), 4u);
    EXPECT_EQ(result->errors[0], sources[2] + ": Unsupported file type for " + sources[2]);
    EXPECT_EQ(result->errors[1], sources[3] + ": stat failed: No such file or directory (os error 2)");
    EXPECT_EQ(result->errors[2], "relative.txt: Path must be absolute");
    EXPECT_EQ(result->errors[3], "/etc/hosts: Access denied: protected system directory");

    // false forbids renaming. The call above passed std::nullopt and did rename, so renaming is
    // the default.
    auto no_rename = workspace_copy_paths(root(), {sources[0]}, "in", false, kept);
    ASSERT_TRUE(no_rename);
    EXPECT_EQ(no_rename->errors, std::vector<std::string>{sources[0] + ": File report.pdf already exists"});

    // Neither new nor new/deep exists yet; the copy creates both.
    auto created = workspace_copy_paths(root(), {sources[0]}, "new/deep", std::nullopt, kept);
    ASSERT_TRUE(created);
    EXPECT_EQ(read(ws / "new" / "deep" / "report.pdf"), "pdf");
    EXPECT_EQ(workspace_copy_paths(root(), {}, "in", std::nullopt, kept).error(), "sourcePaths is required");
}

TEST_F(Copy, FromOutsideRefusesAFolderThatHoldsTheTarget) {
    // The workspace itself lies inside the copied folder.
    auto result = workspace_copy_paths(root(), {home.path().string()}, "in", std::nullopt, kept);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->copied_files.empty());
    EXPECT_EQ(result->errors, std::vector<std::string>{home.path().string() + ": Cannot copy folder into itself"});
    EXPECT_FALSE(fs::exists(ws / "in" / home.path().filename()));
}

TEST_F(Copy, Internal) {
    write(ws / "notes.md", "n");
    write(ws / "src" / "lib" / "x.c", "x");
    fs::create_symlink(ws / "src", ws / "src_link");
    // The target src/lib lies inside src. src_link resolves to that same folder, so it is refused
    // too: the containment test works on resolved paths.
    auto result = workspace_copy_internal(root(), {" notes.md ", "src", "src_link", "missing"}, " src/lib ", kept);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->copied_files.size(), 1u);
    // The source is reported without the blanks it was sent with.
    EXPECT_EQ(result->copied_files[0].source_path, "notes.md");
    EXPECT_EQ(result->copied_files[0].target_path, "src/lib/notes.md");
    EXPECT_EQ(result->errors, (std::vector<std::string>{"src: Cannot copy folder into itself",
                                                        "src_link: Cannot copy folder into itself",
                                                        "missing: File not found"}));
    auto duplicate = workspace_copy_internal(root(), {"notes.md"}, "", kept);
    ASSERT_TRUE(duplicate);
    // An empty target is the workspace root, where notes.md already lies, so the copy beside it
    // gets a number.
    EXPECT_EQ(duplicate->copied_files.at(0).target_path, "notes_1.md");
    // A link is copied as what it points to, under that item's name.
    fs::create_directories(ws / "dest");
    auto through_link = workspace_copy_internal(root(), {"src_link"}, "dest", kept);
    ASSERT_TRUE(through_link);
    EXPECT_EQ(through_link->copied_files.at(0).target_path, "dest/src");
    EXPECT_EQ(read(ws / "dest" / "src" / "lib" / "x.c"), "x");
    // notes.md exists but is a file, and that fails the whole call, not just one source.
    EXPECT_EQ(workspace_copy_internal(root(), {"notes.md"}, "notes.md", kept).error(), "Target must be an existing directory");
}

// A folder that holds a FIFO or a socket fails whole, naming the entry that is no file to copy.
TEST_F(Copy, AFolderHoldingAFifoOrASocketNamesTheEntry) {
    for (std::string_view kind : {"fifo", "socket"}) {
        SCOPED_TRACE(kind);
        // The kind in the folder name keeps the second round apart from what the first one left
        // behind.
        const fs::path tree = outside / ("tree-" + std::string(kind));
        write(tree / "a.txt", "a");
        // Lies one folder down, so the copy has to descend to find it.
        const fs::path special = tree / "deep" / std::string(kind);
        pm::test::make_special_file(kind, special);
        const std::string reason = "copy: " + special.string() + ": Not a regular file";
        auto from_outside = workspace_copy_paths(root(), {tree.string()}, "in", std::nullopt, kept);
        ASSERT_TRUE(from_outside) << from_outside.error();
        EXPECT_EQ(from_outside->errors, std::vector<std::string>{tree.string() + ": " + reason});

        const fs::path inside = ws / ("tree-" + std::string(kind));
        write(inside / "a.txt", "a");
        pm::test::make_special_file(kind, inside / "deep" / std::string(kind));
        fs::create_directories(ws / "dest");
        auto internal = workspace_copy_internal(root(), {inside.filename().string()}, "dest", kept);
        ASSERT_TRUE(internal) << internal.error();
        // The front of the error repeats the source as sent, here a relative name, while the entry
        // behind "copy:" is given by its full path.
        EXPECT_EQ(internal->errors, std::vector<std::string>{inside.filename().string() + ": copy: " +
                                                             (inside / "deep" / std::string(kind)).string() +
                                                             ": Not a regular file"});
    }
}

TEST_F(Copy, ThroughCommands) {
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
    register_workspace_file_commands(registry, services);
    write(ws / "a.txt", "a");
    EXPECT_EQ(test::ok_dump(test::call_command(registry, "cmd_workspace_copy_internal",
                                               {{"workspace", root()}, {"sourcePaths", {"a.txt"}}, {"targetDir", ""}})),
              R"({"success":true,"copiedFiles":[{"sourcePath":"a.txt","targetPath":"a_1.txt","renamed":true}],"errors":[]})");
    // json::array() is spelled out because empty braces would not give an array.
    EXPECT_EQ(test::error_of(test::call_command(registry, "cmd_workspace_copy_paths",
                                                {{"workspace", root()}, {"sourcePaths", nlohmann::json::array()}, {"targetDir", ""}})),
              "sourcePaths is required");
}

} // namespace
} // namespace pm::workspace_files
