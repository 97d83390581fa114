#include "core/utils/file_lock.hpp"

#include "core/logger.hpp"
#include "support/temp_home.hpp"

#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pm::core;
using namespace pm::core::utils;

namespace {

// A `sh -c` child, killed and reaped when the test ends.
class ShellChild {
public:
    explicit ShellChild(const std::string& script) {
        const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
        if (posix_spawnp(&pid_, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    }
    ~ShellChild() { stop(); }
    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

pid_t dead_pid() {
    ShellChild child("exit 0");
    pid_t pid = child.pid();
    child.wait();
    return pid;
}

class FileLockTest : public pm::test::TempHomeTest {
protected:
    void SetUp() override {
        set_diagnostic_sink([this](LogLevel, std::string_view m) {
            std::lock_guard lock(mutex_);
            diag_.emplace_back(m);
        });
        lock_dir = home.path() / "data" / "store.json.lock";
    }
    void TearDown() override {
        set_diagnostic_sink(nullptr);
    }
    std::size_t diag_count(std::string_view prefix) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (auto& d : diag_) n += d.starts_with(prefix);
        return n;
    }
    void make_lock(const std::string& owner, std::chrono::seconds age) {
        fs::create_directories(lock_dir);
        std::ofstream(lock_dir / "owner") << owner;
        set_age(age);
    }
    void set_age(std::chrono::seconds age) {
        timespec t[2];
        t[0].tv_sec = t[1].tv_sec = std::time(nullptr) - age.count();
        t[0].tv_nsec = t[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, lock_dir.c_str(), t, 0), 0);
    }
    // The holder's whole record: its file exists a moment before the shell has written the line.
    bool wait_owner_written() {
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(lock_dir / "owner");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.ends_with('\n')) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::mutex mutex_;
    std::vector<std::string> diag_;
    fs::path lock_dir;
};

const FileLockOptions kQuick{300ms, 30000ms, 10ms};

} // namespace

// The lock, its record and a folder made for it are the owner's alone: 0700 and 0600.
TEST_F(FileLockTest, HoldsWritesOwnerAndReleases) {
    auto mode_of = [](const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    ASSERT_FALSE(fs::exists(lock_dir.parent_path()));
    std::string seen_owner;
    mode_t owner_mode = 0, lock_mode = 0;
    auto r = with_file_lock_blocking(lock_dir, kQuick, [&]() -> pm::Result<void> {
        std::ifstream in(lock_dir / "owner");
        std::getline(in, seen_owner);
        owner_mode = mode_of(lock_dir / "owner");
        lock_mode = mode_of(lock_dir);
        return pm::ok();
    });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(seen_owner, own_lock_owner_record());
    EXPECT_TRUE(seen_owner.starts_with("core:" + std::to_string(::getpid()) + ":"));
    EXPECT_EQ(owner_mode, 0600u);
    EXPECT_EQ(lock_mode, 0700u);
    EXPECT_EQ(mode_of(lock_dir.parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(lock_dir));

    // The work's error comes back as Io after the release.
    auto failed = with_file_lock_blocking(lock_dir, kQuick, [] { return pm::Result<void>(pm::error("disk full")); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "[file-lock] I/O error: disk full");
    EXPECT_FALSE(fs::exists(lock_dir));

    // Work that throws leaves through the release too, and the next taker gets the lock at once.
    EXPECT_THROW((void)with_file_lock_blocking(lock_dir, kQuick, []() -> pm::Result<void> { throw std::runtime_error("thrown"); }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(lock_dir));
    EXPECT_TRUE(with_file_lock_blocking(lock_dir, kQuick, [] { return pm::ok(); }));

    // A parent that cannot be created fails at once.
    std::ofstream(home.path() / "plain") << "x";
    auto io = with_file_lock_blocking(home.path() / "plain" / "x.lock", kQuick, [] { return pm::ok(); });
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().kind, FileLockError::Kind::Io);
}

TEST_F(FileLockTest, WaitsForAnotherProcessToRelease) {
    fs::create_directories(lock_dir.parent_path());
    std::string dir = lock_dir.string();
    // The holder lets go only once told to, 100 ms into the wait: a holder that is slow to start
    // cannot shorten the wait below what is checked.
    const fs::path release = lock_dir.parent_path() / "release";
    ShellChild holder("mkdir '" + dir + "' && echo node:$$ > '" + dir + "/owner' && while [ ! -e '" +
                      release.string() + "' ]; do sleep 0.01; done && rm -rf '" + dir + "'");
    ASSERT_TRUE(wait_owner_written());
    auto started = std::chrono::steady_clock::now();
    std::thread releaser([&] {
        std::this_thread::sleep_until(started + 100ms);
        std::ofstream(release).put('\n');
    });
    bool held_by_us = false;
    auto r = with_file_lock_blocking(lock_dir, FileLockOptions{5000ms, 30000ms, 10ms}, [&]() -> pm::Result<void> {
        std::ifstream in(lock_dir / "owner");
        std::string owner;
        std::getline(in, owner);
        held_by_us = owner == own_lock_owner_record();
        return pm::ok();
    });
    releaser.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(held_by_us);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_EQ(holder.wait(), 0);
}

TEST_F(FileLockTest, LiveHolderIsBusyAndDeadHolderIsBrokenAsStale) {
    fs::create_directories(lock_dir.parent_path());
    std::string dir = lock_dir.string();
    ShellChild holder("mkdir '" + dir + "' && echo node:$$ > '" + dir + "/owner' && exec sleep 30");
    ASSERT_TRUE(wait_owner_written());
    set_age(60s);

    auto busy = with_file_lock_blocking(lock_dir, kQuick, [] { return pm::ok(); });
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, FileLockError::Kind::Busy);
    EXPECT_EQ(busy.error().text(),
              "[file-lock] File busy: could not acquire lock " + dir + " within 300ms; retry");
    EXPECT_EQ(diag_count("[file-lock] Breaking stale lock"), 0u);

    holder.stop();  // dies holding the lock
    bool ran = false;
    auto r = with_file_lock_blocking(lock_dir, kQuick, [&] {
        ran = true;
        return pm::ok();
    });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(ran);
    EXPECT_EQ(diag_count("[file-lock] Breaking stale lock " + dir + " (age="), 1u);
    EXPECT_FALSE(fs::exists(lock_dir));
    for (auto& e : fs::directory_iterator(lock_dir.parent_path())) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(FileLockTest, StaleLockJudgement) {
    const std::string me = std::to_string(::getpid());
    const auto live_start = get_pid_start_time_ms(::getpid());
    ASSERT_TRUE(live_start);
    const std::string dead = std::to_string(dead_pid());
    struct Case {
        std::string owner;
        std::chrono::seconds age;
        bool broken;
    };
    const Case cases[] = {
        {"", 60s, true},                     // missing record: unrecognisable
        {"", 5s, false},                     // young locks are never broken
        {"node:" + dead, 60s, true},
        {"node:" + me, 60s, false},          // alive
        {"node:" + me + "\n", 60s, false},   // trimmed
        {"core:" + me + ":" + std::to_string(*live_start), 60s, false},
        {"core:" + me + ":" + std::to_string(*live_start + 2000), 60s, false},
        {"core:" + me + ":" + std::to_string(*live_start + 2001), 60s, true},  // pid reused
        {"core:" + me + ":" + std::to_string(*live_start - 2001), 60s, true},
        {"core:" + me + ":soon", 60s, false},  // unparsable start: judged alive
        {"core:" + dead + ":" + std::to_string(*live_start), 60s, true},
        {"node:abc", 60s, true},
        {"node:", 60s, true},
        {"node:0", 60s, true},                // would probe our own process group
        {"other:" + me, 60s, true},           // another kind
        {"cor:" + me, 60s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner + " age " + std::to_string(c.age.count()));
        make_lock(c.owner, c.age);
        EXPECT_EQ(try_break_stale_lock(lock_dir, 30000ms), c.broken);
        EXPECT_EQ(fs::exists(lock_dir), !c.broken);
        fs::remove_all(lock_dir);
    }
    // Messages name the owner, or "unknown" when the record is empty.
    EXPECT_EQ(diag_count("[file-lock] pid " + me + " reused (declaredStart="), 2u);
    make_lock("", 60s);
    EXPECT_TRUE(try_break_stale_lock(lock_dir, 30000ms));
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(diag_.back().ends_with("ms owner=unknown)")) << diag_.back();
}

TEST_F(FileLockTest, FutureOrMissingLocksAreNotBrokenByAge) {
    make_lock("", 0s);
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = std::time(nullptr) + 3600;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, lock_dir.c_str(), t, 0), 0);
    EXPECT_FALSE(try_break_stale_lock(lock_dir, 30000ms));
    fs::remove_all(lock_dir);
    EXPECT_TRUE(try_break_stale_lock(lock_dir, 30000ms));  // gone: try again at once
}

TEST_F(FileLockTest, BrokenAndRetakenLockIsLeftToItsNewHolder) {
    auto r = with_file_lock_blocking(lock_dir, kQuick, [&]() -> pm::Result<void> {
        // Someone judged us stale and took the lock over.
        fs::remove_all(lock_dir);
        fs::create_directories(lock_dir);
        std::ofstream(lock_dir / "owner") << "node:1:0\n";
        return pm::ok();
    });
    ASSERT_TRUE(r);
    EXPECT_TRUE(fs::exists(lock_dir / "owner"));
    EXPECT_EQ(diag_count("[file-lock] our lock at " + lock_dir.string() +
                         " was broken as stale; not deleting current holder's lock (owner=node:1:0)"),
              1u);
}

// A record that came to nothing (an empty owner file) in the folder this process made is still
// ours: the release removes it, or every other writer would wait for it until it is stale. An
// empty record in a folder someone else made after breaking ours is theirs (written a moment
// later) and stays.
TEST_F(FileLockTest, AnEmptyRecordIsReleasedOnlyInTheFolderThisProcessMade) {
    struct Case {
        const char* name;
        bool taken_over;
    };
    for (const auto& run : {Case{"our folder, record emptied", false}, Case{"taken over, record not yet written", true}}) {
        SCOPED_TRACE(run.name);
        auto r = with_file_lock_blocking(lock_dir, kQuick, [&]() -> pm::Result<void> {
            if (run.taken_over) {
                fs::rename(lock_dir, lock_dir.string() + ".stale-test");
                fs::remove_all(lock_dir.string() + ".stale-test");
                fs::create_directories(lock_dir);
            }
            std::ofstream(lock_dir / "owner", std::ios::trunc).flush();
            return pm::ok();
        });
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(fs::exists(lock_dir), run.taken_over);
        EXPECT_EQ(diag_count("[file-lock] our lock at " + lock_dir.string() + " was broken as stale"), run.taken_over ? 1u : 0u);
        fs::remove_all(lock_dir);
    }
}

TEST_F(FileLockTest, AsyncFormRunsOnTheBlockingPool) {
    FileLockResult<void> out = tl::unexpected(FileLockError::io("not run"));
    pm::runtime::block_on([&]() -> pm::runtime::awaitable<void> {
        out = co_await with_file_lock(lock_dir, kQuick, [] { return pm::ok(); });
    }());
    EXPECT_TRUE(out);
}

TEST(ProcessStartTime, ParsesTheProcessListing) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 10;
    tm.tm_min = 11;
    tm.tm_sec = 12;
    const auto expected = static_cast<std::uint64_t>(timegm(&tm)) * 1000;
    EXPECT_EQ(parse_lstart_ms("Thu Mar  7 10:11:12 2024\n"), expected);
    EXPECT_EQ(parse_lstart_ms("Thu Mar 7 10:11:12 2024 extra"), expected);
    EXPECT_EQ(parse_lstart_ms("Thu Jan  1 00:00:00 1970"), 0u);
    for (const char* bad : {"", "   ", "Thu Mar 7 10:11:12", "Do Mär 7 10:11:12 2024", "Thu mar 7 10:11:12 2024",
                            "Thu Mar 7 10:11 2024", "Thu Mar x 10:11:12 2024", "Thu Jan 1 00:00:00 1969"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_lstart_ms(bad));
    }

    auto mine = get_pid_start_time_ms(::getpid());
    ASSERT_TRUE(mine);
    EXPECT_FALSE(get_pid_start_time_ms(dead_pid()));

    // The own record states the start that ps gives for this process (read without running ps),
    // to the second.
    const std::string prefix = "core:" + std::to_string(::getpid()) + ":";
    ASSERT_TRUE(own_lock_owner_record().starts_with(prefix)) << own_lock_owner_record();
    auto recorded = std::stoull(own_lock_owner_record().substr(prefix.size()));
    EXPECT_LE(recorded > *mine ? recorded - *mine : *mine - recorded, 1000u) << recorded << " vs " << *mine;
}
