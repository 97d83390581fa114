/*
 * Tests a sweep that deletes old, oversized and surplus crash logs from a folder and counts what
 * it did. The fixture plants files whose modification times are set back from a fixed `now` and
 * passes that same `now` to the sweep, so ages are exact. The last test instead starts the
 * background owner, which is not given that time, and reads the outcome from its log message.
 */
#include "core/crash_artifact_retention.hpp"

#include "core/logger.hpp"
#include "support/temp_home.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pm::core;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

class CrashRetentionTest : public pm::test::TempHomeTest {
protected:
    void SetUp() override { dir = home.data_dir() / "logs" / "crash"; fs::create_directories(dir); }

    // A file of `size` bytes (sparse, so large ones cost nothing) modified `age` before `now`.
    fs::path make(const std::string& name, std::uint64_t size, std::chrono::seconds age) {
        fs::path p = dir / name;
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
        timespec t[2];
        // A negative age gives a future time: -3600s lands one hour after `now`.
        t[0].tv_sec = t[1].tv_sec = Clock::to_time_t(now) - age.count();
        t[0].tv_nsec = t[1].tv_nsec = 0;
        EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
        return p;
    }
    CrashRetentionResult sweep() { return sweep_crash_artifacts(dir, CrashRetentionPolicy{}, now); }

    fs::path dir;
    // Cut to whole seconds because make() writes zero nanoseconds; a fraction here would make each
    // file slightly older than asked.
    Clock::time_point now = Clock::from_time_t(Clock::to_time_t(Clock::now()));
};

constexpr std::chrono::seconds kDay{86400};

} // namespace

TEST_F(CrashRetentionTest, MissingDirectoryYieldsZeros) {
    fs::remove_all(dir);
    EXPECT_EQ(sweep(), CrashRetentionResult{});
}

TEST_F(CrashRetentionTest, CountBudgetDeletesTheOldest) {
    // c100 is the oldest at 1000 s, c124 the youngest at 976 s. Twenty may stay, so c100 to c104
    // go and 20 files of 10 bytes leave 200.
    for (int i = 0; i < 25; ++i) make("c" + std::to_string(100 + i) + ".log", 10, std::chrono::seconds(1000 - i));
    auto r = sweep();
    EXPECT_EQ(r, (CrashRetentionResult{25, 0, 0, 5, 20, 200}));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(dir / ("c" + std::to_string(100 + i) + ".log")));
    EXPECT_TRUE(fs::exists(dir / "c105.log"));
}

TEST_F(CrashRetentionTest, OversizedAndAgedFiles) {
    make("big-new.log", 60 * MiB, 0s);
    // Both too large and too old, yet counted once: the two counters add up to the 3 files gone,
    // leaving 2 files of 5 bytes.
    make("big-old.log", 60 * MiB, 40 * kDay);
    make("old.log", 5, 31 * kDay);
    make("young.log", 5, 29 * kDay);
    make("future.log", 5, -3600s);
    auto r = sweep();
    EXPECT_EQ(r, (CrashRetentionResult{5, 1, 2, 0, 2, 10}));
    EXPECT_TRUE(fs::exists(dir / "young.log"));
    EXPECT_TRUE(fs::exists(dir / "future.log"));
}

TEST_F(CrashRetentionTest, SizeBudgetDeletesOldestUntilItFits) {
    // 300 MiB in total. Three deletions would still leave 210 MiB; the fourth brings it to 180
    // MiB, which fits.
    for (int i = 0; i < 10; ++i) make("f" + std::to_string(i) + ".log", 30 * MiB, std::chrono::seconds(100 - i));
    auto r = sweep();
    EXPECT_EQ(r, (CrashRetentionResult{10, 0, 0, 4, 6, 180 * MiB}));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(dir / ("f" + std::to_string(i) + ".log")));
}

TEST_F(CrashRetentionTest, EqualTimesGoInNameOrderAndOtherEntriesAreLeftAlone) {
    // 21 distinct names, one over the count limit: even i gives 10 to 30, odd i gives 49 down to
    // 31.
    for (int i = 0; i < 21; ++i) make("n" + std::to_string(i % 2 ? 50 - i : 10 + i) + ".log", 1, 10s);
    make("UPPER.LOG", 1, 400 * kDay);
    make("notes.txt", 1, 400 * kDay);
    fs::create_directories(dir / "sub.log");
    ::symlink((dir / "n10.log").c_str(), (dir / "link.log").c_str());
    auto r = sweep();
    EXPECT_EQ(r.scanned, 21u);
    EXPECT_EQ(r.budget_deleted, 1u);
    EXPECT_FALSE(fs::exists(dir / "n10.log"));  // the smallest name among equal times
    EXPECT_TRUE(fs::exists(dir / "UPPER.LOG"));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(dir / "sub.log"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.log"));
}

TEST_F(CrashRetentionTest, OwnerSweepsAtStartAndLogsWhatItDeleted) {
    std::mutex m;
    std::vector<std::string> seen;
    set_diagnostic_sink([&](LogLevel, std::string_view msg) {
        std::lock_guard lock(m);
        seen.emplace_back(msg);
    });
    make("old.log", 7, 40 * kDay);
    make("keep.log", 3, 1 * kDay);
    auto task = start_crash_artifact_retention_owner(home.dirs());
    bool logged = false;
    for (int i = 0; i < 1000 && !logged; ++i) {
        std::this_thread::sleep_for(2ms);
        std::lock_guard lock(m);
        logged = !seen.empty();
    }
    // The task must have ended before `seen` is read without the lock, and the sink must be
    // removed before the locals it refers to go away.
    task.abort();
    pm::runtime::block_on([&]() -> pm::runtime::awaitable<void> { co_await task.join(); }());
    set_diagnostic_sink(nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "[crash-retention] age_deleted=1 oversized_deleted=0 budget_deleted=0 remaining=1 bytes=3");
}
