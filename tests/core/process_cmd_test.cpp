#include "core/process_cmd.hpp"
#include "platform/process_info.hpp"
#include "runtime/runtime.hpp"
#include "support/scoped_runtime.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace pm::core;
using namespace std::chrono_literals;

namespace {

// Group terminations wait 500 ms / 5 s of program time; the tests run them fast.
class ProcessCmd : public ::testing::Test {
protected:
    pm::test::ScopedRuntime runtime_{0.001};
    void SetUp() override {
        // Terminations that earlier tests of this process left running are not this test's.
        settle_pending_tree_terminations();
    }
    void TearDown() override { settle_pending_tree_terminations(); }
};

ChildTree spawn_sh(const std::string& script) {
    ChildSpawnOptions options;
    options.argv = {"sh", "-c", script};
    options.pipe_stdout = true;
    auto child = ChildTree::spawn(options);
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
}

// Reads the first line the child prints (a pid it reports).
pid_t read_pid_line(ChildTree& child) {
    std::string line;
    char c;
    while (read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    return static_cast<pid_t>(std::stol(line));
}

bool alive(pid_t pid) { return !pm::platform::refresh_existing({pid}).empty(); }

// A reaped child can no longer be waited for.
bool reaped(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST_F(ProcessCmd, LeaderIgnoringTermAndItsGrandchildAreKilled) {
    auto child = spawn_sh("trap '' TERM; sleep 1000 & echo $!; wait");
    pid_t grandchild = read_pid_line(child);
    ASSERT_TRUE(alive(grandchild));
    ASSERT_TRUE(child.terminate_graceful());
    EXPECT_TRUE(child.group_terminated());
    settle_pending_tree_terminations();
    EXPECT_TRUE(reaped(child.pid()));
    for (int i = 0; i < 200 && alive(grandchild); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(alive(grandchild));
}

TEST_F(ProcessCmd, MemberIgnoringTermDiesAfterLeaderExits) {
    // The leader dies on SIGTERM; its child ignores it and gets the group SIGKILL.
    auto child = spawn_sh("(trap '' TERM; exec sleep 1000) & echo $!; wait");
    pid_t grandchild = read_pid_line(child);
    // Once the subshell has exec'd sleep, its trap is in place.
    for (int i = 0; i < 400; ++i) {
        auto info = pm::platform::read_process(grandchild);
        if (info && info->name == "sleep") break;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(child.terminate_graceful());
    settle_pending_tree_terminations();
    EXPECT_TRUE(reaped(child.pid()));
    for (int i = 0; i < 200 && alive(grandchild); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(alive(grandchild));
}

TEST_F(ProcessCmd, GoneGroupSucceedsAndSettles) {
    auto child = spawn_sh("exit 0");
    int status;
    ASSERT_EQ(waitpid(child.pid(), &status, 0), child.pid());
    ASSERT_TRUE(terminate_unix_group(child.pid(), false));
    EXPECT_LE(settle_pending_tree_terminations(), 1u);
    EXPECT_EQ(settle_pending_tree_terminations(), 0u);
    EXPECT_TRUE(terminate_unix_group(child.pid(), true));
}

TEST_F(ProcessCmd, SecondGracefulTerminationDoesNothing) {
    auto child = spawn_sh("exec sleep 1000");
    ASSERT_TRUE(child.terminate_graceful());
    settle_pending_tree_terminations();
    ASSERT_TRUE(child.terminate_graceful());
    EXPECT_EQ(settle_pending_tree_terminations(), 0u);
}

TEST_F(ProcessCmd, ForcedTerminationStartsNoWorkerAndDoesNotReap) {
    auto child = spawn_sh("exec sleep 1000");
    ASSERT_TRUE(child.terminate_forced());
    EXPECT_TRUE(child.group_terminated());
    EXPECT_EQ(settle_pending_tree_terminations(), 0u);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid(), &status, 0), child.pid());
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(ProcessCmd, DropTerminatesTheTree) {
    pid_t pid = 0;
    {
        auto child = spawn_sh("exec sleep 1000");
        pid = child.pid();
    }
    settle_pending_tree_terminations();
    EXPECT_TRUE(reaped(pid));
}

TEST_F(ProcessCmd, SettleWaitsForEveryWorker) {
    settle_pending_tree_terminations();  // none pending: returns at once
    pm::test::ScopedRuntime scaled(0.05);   // 5 s of program time = 250 ms real
    auto a = spawn_sh("trap '' TERM; echo 1; while :; do sleep 1; done");
    auto b = spawn_sh("exec sleep 1000");
    read_pid_line(a);  // the trap is set
    ASSERT_TRUE(a.terminate_graceful());
    ASSERT_TRUE(b.terminate_graceful());
    auto start = std::chrono::steady_clock::now();
    EXPECT_GE(settle_pending_tree_terminations(), 1u);  // the slow one at least
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);  // waited for it
    EXPECT_EQ(settle_pending_tree_terminations(), 0u);
    EXPECT_TRUE(reaped(a.pid()));
    EXPECT_TRUE(reaped(b.pid()));
}

TEST_F(ProcessCmd, AToolRunsWhereToldAndItsWaitEndsWhatItLeftInItsGroup) {
    ChildSpawnOptions options;
    // stdin reads /dev/null (the read ends at once); stderr would be ours without null_unpiped.
    options.argv = {"sh", "-c", "pwd; sleep 1000 & echo $!; read line; echo oops >&2; exit 3"};
    options.pipe_stdout = true;
    options.null_unpiped = true;
    options.working_dir = "/";
    auto child = ChildTree::spawn(options);
    ASSERT_TRUE(child) << child.error();
    std::string where;
    char c;
    while (read(child->stdout_fd(), &c, 1) == 1 && c != '\n') where += c;
    EXPECT_EQ(where, "/");
    pid_t left_behind = read_pid_line(*child);
    pid_t leader = child->pid();
    auto status = child->wait_then_end_group(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_TRUE(reaped(leader));
    for (int i = 0; i < 200 && alive(left_behind); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(alive(left_behind));
    EXPECT_FALSE(child->wait_then_end_group(10s));  // spent

    // Past its limit the whole group is killed and there is no status.
    auto hung = spawn_sh("exec sleep 1000");
    pid_t hung_pid = hung.pid();
    EXPECT_FALSE(hung.wait_then_end_group(50ms, 5ms));
    EXPECT_TRUE(reaped(hung_pid));
}

// A child starts with our standard descriptors and none of the others: a socket of ours without
// close-on-exec (as Asio opens them) is not the child's to keep open.
TEST_F(ProcessCmd, AChildGetsOnlyTheStandardDescriptors) {
    const int ours = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ours, 0);
    const int high = ::fcntl(ours, F_DUPFD, 60);
    ASSERT_GE(high, 60);
    auto child = spawn_sh("for fd in 0 1 2 " + std::to_string(high) +
                          "; do test -e /proc/$$/fd/$fd && echo \"open $fd\"; done; echo done");
    ::close(high);
    ::close(ours);
    std::string out;
    char c;
    while (read(child.stdout_fd(), &c, 1) == 1) out += c;
    EXPECT_EQ(out, "open 0\nopen 1\nopen 2\ndone\n");
    EXPECT_TRUE(child.wait_then_end_group(10s));
}

// What the tree's readers hand on, collected under a lock. The readers hold it through their
// handler: once they are joined, the test's is the only reference left.
struct ReadLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

LineHandler collect_into(const std::shared_ptr<ReadLines>& read) {
    return [read](std::string_view line) {
        std::lock_guard lock(read->mutex);
        read->lines.emplace_back(line);
    };
}

// A dropped tree's readers take every line to the pipe's end, with a line's "\r" cut, one that is
// not UTF-8 skipped and the last one given without its line feed, and the settle joins them.
TEST_F(ProcessCmd, ADroppedTreesReadersReadToTheEndAndAreJoinedBySettle) {
    auto read = std::make_shared<ReadLines>();
    {
        auto child = spawn_sh(R"(printf 'one\r\ntwo\n\377\nlast'; exec sleep 1000)");
        child.read_stdout_lines(collect_into(read));
        EXPECT_EQ(child.stdout_fd(), -1);   // the reader's now
        for (int i = 0; i < 2000 && read->taken().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    }
    settle_pending_tree_terminations();
    EXPECT_EQ(read->taken(), (std::vector<std::string>{"one", "two", "last"}));
    EXPECT_EQ(read.use_count(), 1);
}

// A process that left the child's group keeps the pipe open for ever: the worker still ends the
// readers a moment after the group is gone, so the exit's settle returns, with what was read.
TEST_F(ProcessCmd, APipeHeldOutsideTheGroupDoesNotHoldTheSettle) {
    auto read = std::make_shared<ReadLines>();
    pid_t outside = -1;
    {
        auto child = spawn_sh("setsid sleep 1000 & echo $!; echo ready; exec sleep 1000");
        child.read_stdout_lines(collect_into(read));
        for (int i = 0; i < 2000 && read->taken().size() < 2; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(read->taken().empty());
        outside = static_cast<pid_t>(std::stol(read->taken()[0]));
        // "ready" may come before the background process has left the group: the group's end
        // would take it too.
        for (int i = 0; i < 2000 && ::getpgid(outside) == child.pid(); ++i) std::this_thread::sleep_for(5ms);
    }
    settle_pending_tree_terminations();
    auto lines = read->taken();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "ready");
    EXPECT_EQ(read.use_count(), 1);
    EXPECT_TRUE(alive(outside));
    ::kill(outside, SIGKILL);
}

// Whoever reaps the child ends the readers, which take what the pipe still holds.
TEST_F(ProcessCmd, EndingTheReadersOfAReapedChildTakesWhatThePipeHolds) {
    auto read = std::make_shared<ReadLines>();
    auto child = spawn_sh("echo before; exit 0");
    child.read_stdout_lines(collect_into(read));
    int status = 0;
    ASSERT_EQ(waitpid(child.pid(), &status, 0), child.pid());
    child.end_readers();
    EXPECT_EQ(read->taken(), std::vector<std::string>{"before"});
    EXPECT_EQ(read.use_count(), 1);
}

TEST(ProcessCmdGuards, RefusesGroupsThatAddressEveryProcess) {
    EXPECT_FALSE(terminate_unix_group(1, false));
    EXPECT_FALSE(terminate_unix_group(0, true));
    EXPECT_FALSE(terminate_unix_group(-5, true));
}

} // namespace
