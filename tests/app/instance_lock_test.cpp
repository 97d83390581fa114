/*
 * Checks the single-instance lock and the clean-exit record, with real processes playing the
 * earlier instance. The lock file holds a process id, and acquiring it gives one of three results:
 * no earlier lock, a leftover one, or a running instance that was replaced. The tests write the
 * lock file by hand, start children whose ids go into it, and then look at both the result and the
 * files. Since the children belong to this process, they have to be waited for here.
 */
#include "app/instance_lock.hpp"
#include "core/logger.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace pm;
using app::LockAcquireResult;

namespace {

// A missing file reads as an empty string, so a comparison with expected text fails without an
// exception.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Puts the program's path in front as argv[0]. The pointers refer to the strings in args, so args
// must not change once the loop has run, and the list must end with a null pointer.
pid_t spawn(const fs::path& program, std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

// With WNOHANG the call returns 0 only while the child is still running. If the child has ended,
// this call collects it, and a later wait would no longer find it.
bool alive(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

class AppLock : public test::TempHomeTest {
protected:
    fs::path lock() const { return home.data_dir() / "app.lock"; }
    fs::path last_exit() const { return home.data_dir() / "last-exit.json"; }
    std::string own() const { return std::to_string(::getpid()); }
};

TEST_F(AppLock, FreshLaunchCreatesTheDirectoryAndWritesThePid) {
    EXPECT_EQ(app::acquire_lock(home.dirs()), LockAcquireResult::FreshLaunch);
    EXPECT_EQ(read(lock()), own());
}

// A data folder an older version left open to other users is narrowed to its owner once, with a
// line saying so; the lock file is the owner's alone.
TEST_F(AppLock, ADataFolderOpenToOthersIsNarrowedToItsOwner) {
    fs::create_directories(home.data_dir());
    // Sets the mode outright, because the mode of a newly created folder depends on the process's
    // umask.
    fs::permissions(home.data_dir(), fs::perms(0755), fs::perm_options::replace);
    test::LogCapture log;
    EXPECT_EQ(app::acquire_lock(home.dirs()), LockAcquireResult::FreshLaunch);
    EXPECT_EQ(fs::status(home.data_dir()).permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_EQ(fs::status(lock()).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(log.count("was open to other users (mode 0755); narrowed to its owner (0700)"), 1u) << log.all();
    // The lock has to go first: a file holding this process's own id would count as a crash, not a
    // fresh launch. The second round then finds the folder already at 0700 and logs nothing more.
    app::release_lock(home.dirs());
    EXPECT_EQ(app::acquire_lock(home.dirs()), LockAcquireResult::FreshLaunch);
    EXPECT_EQ(log.count("narrowed to its owner"), 1u);
}

TEST_F(AppLock, StaleContentIsCrashRecovery) {
    // The child is waited for at once, so its id no longer names any process; an uncollected child
    // would still be listed.
    pid_t dead = spawn("/bin/true", {});
    int status = 0;
    ::waitpid(dead, &status, 0);
    // A dead id with blanks around it, text that is no number, an empty file and this process's
    // own id all mean that a lock was left without a living owner. Ids are reused, so a new
    // process can find its own number in an old file.
    for (std::string text : {"  " + std::to_string(dead) + "\n", std::string("abc"), std::string(""), own()}) {
        SCOPED_TRACE(text);
        write(lock(), text);
        EXPECT_EQ(app::acquire_lock(home.dirs()), LockAcquireResult::CrashRecovery);
        EXPECT_EQ(read(lock()), own());
    }
}

// A live id is not proof of an earlier instance, since the system may have given the number to
// another program. The lock is taken over, but the process must survive.
TEST_F(AppLock, LiveProcessOfAnotherProgramIsNotKilled) {
    pid_t other = spawn("/bin/sleep", {"30"});
    write(lock(), std::to_string(other));
    EXPECT_EQ(app::acquire_lock(home.dirs()), LockAcquireResult::CrashRecovery);
    EXPECT_TRUE(alive(other));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST_F(AppLock, HungEarlierInstanceIsKilledAndReplaced) {
    // The copy behaves like sleep but carries the program's name, which is what sets it apart from
    // the plain sleep in the test above.
    auto stub = home.path() / "pellomarix-hung";
    fs::copy_file("/bin/sleep", stub);
    pid_t earlier = spawn(stub, {"30"});
    // The probe reads /proc/<pid>/exe, which names the stub only once exec has happened.
    auto exe_name = [&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(earlier) + "/exe", ec).filename();
    };
    // Waits at most 200 times 5 ms, about one second, before the id goes into the lock file.
    // Acquiring too early could see the wrong program name and spare the process.
    for (int i = 0; i < 200 && exe_name() != stub.filename(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    write(lock(), std::to_string(earlier));
    EXPECT_EQ(app::acquire_lock(home.dirs()), LockAcquireResult::ReplacedRunning);
    int status = 0;
    // The killed child remains as an entry until this wait, which also tells which signal ended
    // it.
    ASSERT_EQ(::waitpid(earlier, &status, 0), earlier);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(read(lock()), own());
}

TEST_F(AppLock, ExitRecordOfThePreviousRunIsRemovedOnceTheLockIsHeld) {
    write(last_exit(), R"({"clean":true})");
    // Starts as false, so a true afterwards can only come from acquire_lock.
    bool previous_clean = false;
    app::acquire_lock(home.dirs(), &previous_clean);
    EXPECT_TRUE(previous_clean);
    // If the record stayed, a crash in this run would look like a clean exit at the next launch.
    EXPECT_FALSE(fs::exists(last_exit()));
}

TEST_F(AppLock, OrderlyExitWritesTheRecordAndReleasesOnlyItsOwnLock) {
    app::acquire_lock(home.dirs());
    app::record_clean_exit(home.dirs(), false);
    EXPECT_EQ(read(last_exit()), R"({"clean":true})");
    // No temporary sibling may remain once the record is in place.
    EXPECT_FALSE(fs::exists(last_exit().string() + ".tmp"));
    app::release_lock(home.dirs());
    EXPECT_FALSE(fs::exists(lock()));

    write(lock(), "999999");  // a newer instance took over
    // Release compares the stored id with its own and leaves the file alone when they differ;
    // otherwise it would take away the other instance's lock.
    app::release_lock(home.dirs());
    EXPECT_EQ(read(lock()), "999999");

    // The record written earlier in this test is still there, so this call has to delete it, not
    // merely skip writing.
    app::record_clean_exit(home.dirs(), true);  // a restart for an update leaves no record
    EXPECT_FALSE(fs::exists(last_exit()));
    app::record_clean_exit(home.dirs(), true);  // and a missing one is fine
}

TEST_F(AppLock, AWritableDataFolderIsCreatedAndLeftEmptyByItsCheck) {
    ASSERT_FALSE(fs::exists(home.data_dir()));
    auto writable = app::check_data_dir_writable(home.dirs());
    ASSERT_TRUE(writable) << writable.error();
    ASSERT_TRUE(fs::is_directory(home.data_dir()));
    EXPECT_TRUE(fs::is_empty(home.data_dir()));
    // A probe a killed check left behind is no obstacle.
    std::ofstream(home.data_dir() / (".write-check-" + own())) << "left";
    // The leftover has the very name this process's check uses, and it must be gone afterwards as
    // well.
    EXPECT_TRUE(app::check_data_dir_writable(home.dirs()));
    EXPECT_TRUE(fs::is_empty(home.data_dir()));
}

TEST(AppLockNoHome, NothingIsWritten) {
    // Default directories have no home. The lock and record paths are then empty, and acquiring
    // still reports a fresh launch so that start-up can go on.
    const core::AppDirs homeless;
    EXPECT_EQ(app::acquire_lock(homeless), LockAcquireResult::FreshLaunch);
    EXPECT_EQ(app::lock_file_path(homeless), std::nullopt);
    EXPECT_EQ(app::last_exit_path(homeless), std::nullopt);
    app::record_clean_exit(homeless, false);
    app::release_lock(homeless);
    // The data folder's stand-in, the current directory, is not written either.
    EXPECT_FALSE(fs::exists("app.lock"));
    EXPECT_FALSE(fs::exists("last-exit.json"));
}

} // namespace
