#include "core/config_io.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/file_lock.hpp"
#include "platform/spawn.hpp"
#include "pm/json.hpp"
#include "runtime/blocking_check.hpp"
#include "support/nonregular_files.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_env.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace pm::core::utils;
namespace fs = std::filesystem;

namespace {

class FileIoTest : public pm::test::TempHomeTest {
protected:
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path path = home.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

// The reader stops one byte past the limit, so a caller can tell "exactly the limit" from "over it",
// across the 64 KiB pieces it reads in.
TEST_F(FileIoTest, ReadUpToStopsOneBytePastTheLimit) {
    const std::string content(200 * 1024 + 7, 'x');
    const fs::path path = write("big.bin", content);
    struct Case {
        std::uint64_t limit;
        std::size_t expected;
    };
    const Case cases[] = {
        {0, 1},
        {10, 11},
        {65535, 65536},
        {65536, 65537},
        {content.size() - 1, content.size()},
        {content.size(), content.size()},
        {content.size() + 100, content.size()},
        {std::numeric_limits<std::uint64_t>::max(), content.size()},
    };
    for (const auto& c : cases) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto read = read_up_to(fd, c.limit);
        ::close(fd);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->size(), c.expected) << "limit " << c.limit;
        EXPECT_EQ(*read, content.substr(0, c.expected)) << "limit " << c.limit;
    }
}

// The length only sizes the buffer: a file that grew or shrank since its fstat, and a pipe, which
// has none, are read to their end.
TEST_F(FileIoTest, ReadToEndReadsWhatIsThereWhateverTheLengthSaid) {
    const std::string first(100 * 1024 + 3, 'a');
    const fs::path path = write("changing.bin", first);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct stat before {};
    ASSERT_EQ(::fstat(fd.get(), &before), 0);
    const std::string grown = first + std::string(70 * 1024, 'b');
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(70 * 1024, 'b');
    EXPECT_EQ(read_to_end(fd.get(), before).value(), grown);
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(read_to_end(fd.get()).value(), grown);

    fs::resize_file(path, 10);
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(read_to_end(fd.get(), before).value(), first.substr(0, 10));

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd out(ends[0]);
    ASSERT_TRUE(write_all(ends[1], "piped"));
    ::close(ends[1]);
    EXPECT_EQ(read_to_end(out.get()).value(), "piped");
}

TEST_F(FileIoTest, WholeFileReadsTellMissingFromUnreadable) {
    const fs::path file = write("note.txt", "hello\n");
    auto present = read_file_if_present(file);
    ASSERT_TRUE(present) << present.error();
    ASSERT_TRUE(present->has_value());
    EXPECT_EQ(**present, "hello\n");

    auto missing = read_file_if_present(home.path() / "absent.txt");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->has_value());

    auto folder = read_file_if_present(home.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Not a regular file");
    auto unreadable = write("locked.txt", "x");
    fs::permissions(unreadable, fs::perms::none);
    if (::access(unreadable.c_str(), R_OK) != 0) {  // root reads it anyway
        auto denied = read_file_if_present(unreadable);
        ASSERT_FALSE(denied);
        EXPECT_NE(denied.error().find("(os error "), std::string::npos) << denied.error();
    }

    EXPECT_EQ(read_whole_file(file), "hello\n");
    EXPECT_FALSE(read_whole_file(home.path() / "absent.txt"));
    EXPECT_FALSE(read_whole_file(home.path()));
}

// Nothing that is no regular file opens, and nothing waits: a FIFO with neither end open (for
// reading and for writing), a socket, a device behind a link and a folder are refused at once,
// whatever the flags, and O_TRUNC never reaches them.
TEST_F(FileIoTest, OnlyRegularFilesOpenAndNoneWaits) {
    const int flag_sets[] = {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_APPEND};
    for (const auto& special : pm::test::make_nonregular_files(home.path() / "special")) {
        for (int flags : flag_sets) {
            SCOPED_TRACE(special.kind + " flags " + std::to_string(flags));
            auto fd = open_regular_file(special.path, flags);
            ASSERT_FALSE(fd);
            EXPECT_TRUE(fd.error().not_regular()) << fd.error().text();
            EXPECT_EQ(fd.error().text(), "Not a regular file");
        }
        auto whole = read_file_if_present(special.path);
        ASSERT_FALSE(whole) << special.kind;
        EXPECT_EQ(whole.error(), "Not a regular file") << special.kind;
    }
}

TEST_F(FileIoTest, ARegularFileOpensAsAskedAndBlocksAsUsual) {
    const fs::path file = write("a.txt", "hello");
    auto truncated = open_regular_file(file, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(truncated) << truncated.error().text();
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(::fcntl(truncated->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(truncated->get(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(write_all(truncated->get(), "new"));

    auto created = open_regular_file(home.path() / "b.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(fs::status(home.path() / "b.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto again = open_regular_file(home.path() / "b.txt", O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, EEXIST);

    fs::create_symlink(file, home.path() / "link.txt");
    auto followed = open_regular_file(home.path() / "link.txt", O_RDONLY);
    ASSERT_TRUE(followed);
    EXPECT_EQ(read_up_to(followed->get()).value(), "new");
    auto refused = open_regular_file(home.path() / "link.txt", O_RDONLY | O_NOFOLLOW);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ELOOP);
    auto missing = open_regular_file(home.path() / "none.txt", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), os_error_text(ENOENT));
}

} // namespace

// A rename that fails leaves no temporary behind and hands back its own error: the removal of
// the temporary must not overwrite it.
TEST_F(FileIoTest, RenameOrRemoveKeepsTheRenameErrorAndDropsTheTemporary) {
    const fs::path target = write("target.txt", "old");
    const fs::path temp = write("target.txt.tmp", "new");
    EXPECT_FALSE(rename_or_remove(temp, target));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(read_whole_file(target), "new");

    const fs::path folder = home.path() / "busy";
    fs::create_directories(folder / "inside");
    const fs::path second = write("busy.tmp", "bytes");
    const std::error_code failed = rename_or_remove(second, folder);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed.value(), EISDIR);
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::exists(folder / "inside"));
}

// A copy kept aside is never replaced by the next one: the move fails with EEXIST and leaves both
// where they were, whatever is at the target (a link to a file outside included).
TEST_F(FileIoTest, MoveWithoutReplacingLeavesWhatIsThereAlone) {
    const fs::path kept = write("store.corrupt-1.json", "kept");
    const fs::path outside = write("victim.txt", "the user's own");
    const fs::path link = home.path() / "store.corrupt-2.json";
    fs::create_symlink(outside, link);
    for (const fs::path& taken : {kept, link}) {
        const fs::path store = write("store.json", "damaged");
        const std::error_code refused = move_without_replacing(store, taken);
        EXPECT_EQ(refused, std::errc::file_exists) << taken;
        EXPECT_EQ(read_whole_file(store), "damaged");
    }
    EXPECT_EQ(read_whole_file(kept), "kept");
    EXPECT_EQ(read_whole_file(outside), "the user's own");
    EXPECT_TRUE(fs::is_symlink(link));

    const fs::path free = home.path() / "store.corrupt-3.json";
    EXPECT_FALSE(move_without_replacing(home.path() / "store.json", free));
    EXPECT_FALSE(fs::exists(home.path() / "store.json"));
    EXPECT_EQ(read_whole_file(free), "damaged");
    EXPECT_EQ(move_without_replacing(home.path() / "none.json", home.path() / "none-2.json"),
              std::errc::no_such_file_or_directory);
}

// Whatever lies at the target is replaced, never written through: a link's file outside stays as
// it was, a FIFO is never waited on, a folder fails the rename; a file in the way of the
// temporary's name is passed over. No temporary is left either way.
TEST_F(FileIoTest, ReplaceFileNeverWritesThroughWhatLiesAtTheTarget) {
    const fs::path outside = write("victim.txt", "the user's own");
    struct Case {
        std::string_view kind;  // what is planted at the target
        bool replaced;
    };
    const Case cases[] = {{"symlink", true}, {"fifo", true}, {"socket", true}, {"folder", false}, {"regular", true}};
    for (const auto& c : cases) {
        const fs::path dir = home.path() / ("case-" + std::string(c.kind));
        fs::create_directories(dir);
        const fs::path target = dir / "store.json";
        if (c.kind == "symlink") fs::create_symlink(outside, target);
        else if (c.kind == "regular") std::ofstream(target) << "old";
        else pm::test::make_special_file(c.kind, target);
        // One of our own names already taken, as a crashed process with our pid would leave it.
        std::ofstream(dir / (temporary_name_prefix(target) + std::to_string(::getpid()) + ".0")) << "left";

        const std::string_view pieces[] = {"one ", "", "two"};
        auto replaced = replace_file(target, pieces);
        EXPECT_EQ(bool(replaced), c.replaced) << c.kind;
        if (c.replaced) {
            EXPECT_EQ(read_whole_file(target), "one two") << c.kind;
            struct stat st {};
            ASSERT_EQ(::lstat(target.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.kind;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.kind;
        } else {
            EXPECT_EQ(replaced.error().step, WriteFailure::Step::rename);
            EXPECT_EQ(replaced.error().what(), "cannot rename the temporary file over the target: " + os_error_text(EISDIR));
        }
        EXPECT_EQ(read_whole_file(outside), "the user's own") << c.kind;
        int temporaries = 0;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().starts_with(temporary_name_prefix(target))) ++temporaries;
        EXPECT_EQ(temporaries, 1) << c.kind << ": only the name planted before";
    }
}

// Pieces are written whole and in order, past the count one writev takes; a user's file keeps
// its mode, a new one gets the umask's.
TEST_F(FileIoTest, ReplaceFileGathersPiecesAndKeepsAUsersMode) {
    std::vector<std::string> lines;
    std::vector<std::string_view> pieces;
    std::string expected;
    for (int i = 0; i < 5000; ++i) lines.push_back("line " + std::to_string(i) + "\n");
    for (const auto& line : lines) {
        pieces.push_back(line);
        expected += line;
    }
    const fs::path store = home.path() / "lines.txt";
    ASSERT_TRUE(replace_file(store, pieces));
    EXPECT_EQ(read_whole_file(store), expected);

    // A check before the rename that says no leaves the file as it was, and no temporary.
    const fs::path checked = write("checked.txt", "before");
    ReplaceOptions refuse;
    refuse.before_rename = [] { return pm::Result<void>(pm::error(std::string("File changed externally"))); };
    auto refused = replace_file(checked, "after", refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, WriteFailure::Step::refused);
    EXPECT_EQ(refused.error().text(), "File changed externally");
    EXPECT_EQ(read_whole_file(checked), "before");
    for (const auto& entry : fs::directory_iterator(home.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(temporary_name_prefix(checked))) << entry.path();

    // A name at the file system's limit still has room for its temporary's.
    const fs::path longest = home.path() / (std::string(251, 'n') + ".pdf");
    ASSERT_TRUE(replace_file(longest, "pdf", {.keep_existing_mode = true}));
    EXPECT_EQ(read_whole_file(longest), "pdf");

    const fs::path mine = write("notes.md", "old");
    fs::permissions(mine, static_cast<fs::perms>(0640));
    ASSERT_TRUE(replace_file(mine, "new", {.keep_existing_mode = true}));
    EXPECT_EQ(fs::status(mine).permissions(), static_cast<fs::perms>(0640));
    const mode_t umask_was = ::umask(022);
    const fs::path fresh = home.path() / "fresh.md";
    ASSERT_TRUE(replace_file(fresh, "new", {.keep_existing_mode = true}));
    ::umask(umask_was);
    EXPECT_EQ(fs::status(fresh).permissions(), static_cast<fs::perms>(0644));
}

// Leftovers go when old enough, or at once for a caller holding the writers' lock; a folder of
// that name stays, and so do other names.
TEST_F(FileIoTest, LeftoverTemporariesGoButFoldersStay) {
    const fs::path target = home.path() / "tasks.jsonl";
    const fs::path fixed = home.path() / "tasks.jsonl.tmp";
    const fs::path unique = home.path() / "tasks.jsonl.tmp.123.4";
    const fs::path folder = home.path() / "tasks.jsonl.tmp.9.9";
    const fs::path other = home.path() / "tasks.jsonl.tmpx";
    pm::test::make_special_file("fifo", fixed);
    std::ofstream(unique) << "x";
    fs::create_directories(folder / "inside");
    std::ofstream(other) << "y";
    remove_leftover_temporaries(target, std::chrono::minutes(5));
    EXPECT_TRUE(fs::exists(fs::symlink_status(fixed))) << "too new to be a leftover";
    remove_leftover_temporaries(target, std::chrono::seconds(0));
    EXPECT_FALSE(fs::exists(fs::symlink_status(fixed)));
    EXPECT_FALSE(fs::exists(unique));
    EXPECT_TRUE(fs::exists(folder / "inside"));
    EXPECT_TRUE(fs::exists(other));
}

// Journals open for appending only as regular files of their own: never through a link, never
// waiting on a FIFO; a new one is 0600.
TEST_F(FileIoTest, TheAppendOpenerTakesOnlyARegularFileOfItsOwn) {
    const fs::path outside = write("victim.txt", "keep");
    const fs::path link = home.path() / "journal.link";
    fs::create_symlink(outside, link);
    auto through_link = open_for_append(link);
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().code, ELOOP);
    for (const auto& special : pm::test::make_nonregular_files(home.path() / "special")) {
        auto opened = open_for_append(special.path);
        EXPECT_FALSE(opened) << special.kind;
    }
    const fs::path journal = home.path() / "buffer.journal";
    {
        auto fd = open_for_append(journal);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(write_all(fd->get(), "a\n"));
    }
    auto again = open_for_append(journal);
    ASSERT_TRUE(again);
    ASSERT_TRUE(write_all(again->get(), "b\n"));
    EXPECT_EQ(read_whole_file(journal), "a\nb\n");
    EXPECT_EQ(fs::status(journal).permissions(), static_cast<fs::perms>(0600));
    EXPECT_EQ(read_whole_file(outside), "keep");

    const fs::path nested = home.path() / "data" / "sessions" / "index";
    ASSERT_TRUE(create_private_folders(nested));
    EXPECT_EQ(fs::status(home.path() / "data").permissions(), static_cast<fs::perms>(0700));
    EXPECT_EQ(fs::status(nested).permissions(), static_cast<fs::perms>(0700));
}

// In debug and sanitized builds each file helper refuses an event loop thread, naming itself: on a
// loop it would stall every task there. (Through runtime::blocking they run all through the suite.)
TEST(FileHelpers, RefuseAnEventLoopThread) {
    if (pm::runtime::blocking_check() != pm::runtime::BlockingCheck::Abort) GTEST_SKIP() << "the checks do not abort in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");   // the child needs the runtime's threads
    const pm::test::UnsymbolizedDeathTests unsymbolized;
    // Below a file: should a helper go on after all, it can make nothing there.
    const fs::path nowhere = "/proc/self/status/none";
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"core::utils::read_file_if_present", [&] { (void)read_file_if_present(nowhere); }},
        {"core::utils::read_whole_file", [&] { (void)read_whole_file(nowhere); }},
        {"core::utils::open_regular_file", [&] { (void)open_regular_file(nowhere, O_RDONLY); }},
        {"core::utils::open_regular_file_at", [&] { (void)open_regular_file_at(AT_FDCWD, nowhere.c_str(), O_RDONLY); }},
        {"core::utils::rename_or_remove", [&] { (void)rename_or_remove(nowhere, nowhere); }},
        {"core::utils::move_without_replacing", [&] { (void)move_without_replacing(nowhere, nowhere); }},
        {"core::utils::replace_file", [&] { (void)replace_file(nowhere, "x"); }},
        {"core::utils::remove_leftover_temporaries", [&] { remove_leftover_temporaries(nowhere, {}); }},
        {"core::utils::open_for_append", [&] { (void)open_for_append(nowhere); }},
        {"core::utils::flush_folder", [&] { (void)flush_folder(nowhere); }},
        {"core::utils::create_private_folders", [&] { (void)create_private_folders(nowhere); }},
        {"core::utils::with_file_lock_blocking", [&] { (void)with_file_lock_blocking(nowhere, {}, [] { return pm::ok(); }); }},
        {"core::read_config_json", [&] { (void)pm::core::read_config_json(nowhere); }},
        {"core::with_config_lock", [&] { (void)pm::core::with_config_lock(nowhere, false, [](nlohmann::json&) { return pm::ok(); }); }},
        {"platform::wait_for_child", [] { (void)pm::platform::wait_for_child(::getpid()); }},
    };
    for (const auto& [name, call] : calls) {
        auto on_a_loop = [](const std::function<void()>& c) -> pm::runtime::awaitable<void> {
            c();
            co_return;
        };
        EXPECT_DEATH(pm::runtime::block_on(on_a_loop(call)),
                     std::string(name) + " blocks the event loop thread pm-loop-[0-9]+: run it through runtime::blocking")
            << name;
    }
}
