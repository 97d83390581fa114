/*
 * Starts real children with spawn_child and lets them report on themselves: their open
 * descriptors, signal mask, environment, folder and exit code. Most tests build a request, often
 * with shell(), and pass it to run(), which collects the output and the exit code. Others call
 * spawn_child directly, where the pid or the error is what counts. The test of a child's lifetime
 * forks a process in between, so that a parent can be killed without ending the test program.
 */
#include "platform/spawn.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace pm::platform {
namespace {

// The child's standard output and its exit code.
struct Ran {
    std::string out;
    // Stays -1 when the spawn failed, or when the child did not exit normally, for instance
    // because a signal ended it.
    int code = -1;
};

// Takes the request by value, so forcing the output into a pipe leaves the caller's request as it
// was. A failed spawn comes back as text in `out`, where a failing comparison shows it.
Ran run(SpawnRequest request) {
    request.out = Stream::Pipe;
    auto child = spawn_child(request);
    if (!child) return {"spawn failed: " + child.error().text(), -1};
    Ran ran;
    char buf[256];
    // Reads until end of file before waiting for the child. The other way round, a child with more
    // output than the pipe holds would block on writing and never exit. An interrupted read is
    // tried again.
    for (ssize_t n; (n = ::read(child->out, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        ran.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(child->out);
    auto status = wait_for_child(child->pid);
    if (status && WIFEXITED(*status)) ran.code = WEXITSTATUS(*status);
    return ran;
}

SpawnRequest shell(std::string script) {
    SpawnRequest request;
    request.argv = {"/bin/sh", "-c", std::move(script)};
    return request;
}

TEST(SpawnChild, TheGroupIsTheCallersChoice) {
    for (auto group : {ProcessGroup::Own, ProcessGroup::Ours}) {
        SCOPED_TRACE(group == ProcessGroup::Own ? "own" : "ours");
        SpawnRequest request;
        request.argv = {"cat"};
        request.group = group;
        request.in = Stream::Pipe;  // cat waits on it, so the child is there to be looked at
        auto child = spawn_child(request);
        ASSERT_TRUE(child) << child.error().text();
        // Asked before the child is waited for, since a reaped pid has no group any more.
        const pid_t group_id = ::getpgid(child->pid);
        ::close(child->in);
        // Closing our end of the pipe gave cat its end of file, so it exits and this wait returns.
        ASSERT_TRUE(wait_for_child(child->pid));
        // The leader of a new group has its own pid as the group id.
        EXPECT_EQ(group_id, group == ProcessGroup::Own ? child->pid : ::getpgrp());
    }
}

TEST(SpawnChild, KeepsOnlyTheStandardStreamsAndDefaultSignalsUnlessItStandsIn) {
    // Asio opens its sockets without close-on-exec: a descriptor like this one.
    const int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 10);
    // F_DUPFD takes the lowest free number from 10 up and leaves close-on-exec off, so the
    // descriptor would survive exec unless spawn_child sees to it.
    ASSERT_GE(leaked, 10);
    // SIGTERM blocked on this thread, as a thread that waits for signals would have it.
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // A signal mask is inherited across fork and exec. The old one is kept in `before` and put
    // back at the end, so later tests on this thread do not run with SIGTERM blocked.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &before), 0);
    for (bool stands_in : {false, true}) {
        SCOPED_TRACE(stands_in ? "stands in" : "plain");
        auto descriptor = shell("test -e /proc/self/fd/" + std::to_string(leaked) + " && printf open || printf closed");
        descriptor.stands_in = stands_in;
        EXPECT_EQ(run(descriptor).out, stands_in ? "open" : "closed");
        SpawnRequest mask;
        mask.argv = {"grep", "SigBlk", "/proc/self/status"};
        mask.stands_in = stands_in;
        auto ran = run(mask);
        // A clear mask prints as sixteen zeros. SIGTERM is signal 15 and so bit 14, which would
        // show as 0000000000004000; only the child that stands in may keep it.
        EXPECT_EQ(ran.out == "SigBlk:\t0000000000000000\n", !stands_in) << ran.out;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(leaked);
}

TEST(SpawnChild, EnvironmentIsOursWithTheChanges) {
    struct Case {
        const char* name;
        // No value inherits everything, while an empty list inherits nothing. PM_SPAWN_NEW arrives
        // in each case, because the explicit changes do not depend on this list.
        std::optional<std::vector<std::string>> inherit_only;
        const char* expected;  // PM_SPAWN_NEW | HOME | whether PATH came through
    };
    const Case cases[] = {
        {"everything inherited", std::nullopt, "x|none|path"},
        {"only PATH", std::vector<std::string>{"PATH"}, "x|none|path"},
        {"nothing", std::vector<std::string>{}, "x|none|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The shell makes up a PATH of its own when it has none: look at what it was given.
        auto request = shell(R"(printf '%s|%s|' "${PM_SPAWN_NEW-none}" "${HOME-none}";)"
                             R"( tr '\0' '\n' < /proc/$$/environ | grep -q '^PATH=' && printf path)");
        request.env.set("PM_SPAWN_NEW", "x");
        // Removed even where everything is inherited, so the shell prints its "none" for an unset
        // HOME.
        request.env.remove("HOME");
        request.inherit_only = c.inherit_only;
        EXPECT_EQ(run(request).out, c.expected);
    }
    auto entries = child_environment({}, std::vector<std::string>{"HOME"});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], "HOME=" + std::string(std::getenv("HOME")));
}

TEST(SpawnChild, WorkingFolderAndFailures) {
    test::TempHome home;
    auto request = shell("pwd");
    request.working_dir = home.path();
    EXPECT_EQ(run(request).out, home.path().string() + "\n");

    SpawnRequest missing;
    missing.argv = {(home.path() / "no-such-program").string()};
    auto failed = spawn_child(missing);
    ASSERT_FALSE(failed);
    // The failed exec is reported by spawn_child itself with its errno, not as an exit code of a
    // child.
    EXPECT_EQ(failed.error().code, ENOENT);
    EXPECT_EQ(failed.error().text_with_code(), "No such file or directory (os error 2)");
}

// Whether `pid` has ended: gone, or a zombie its new parent has not collected yet.
bool ended(pid_t pid) {
    // Signal 0 only asks whether the pid can be signalled; nothing is sent.
    if (::kill(pid, 0) != 0) return true;
    std::string stat;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        char buf[512];
        stat.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
    }
    // The name in parentheses may itself contain spaces or parentheses, so the last ')' counts. In
    // "42 (sleep) Z 1" it is at index 9, and the state letter two further, at 11.
    auto close = stat.rfind(')');
    // No ')' means that the entry could not be read, which counts as ended.
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// A child ends with the process that started it, also when that process is killed outright, and
// not with the thread that asked for it (that thread ends here long before the process does).
TEST(SpawnChild, AChildEndsWithTheProcessNotWithTheThreadThatStartedIt) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        pid_t started = -1;
        // Joined before the pid is reported, so the starting thread is already gone when the test
        // looks at the child.
        std::thread([&] {
            SpawnRequest request;
            request.argv = {"sleep", "100"};
            if (auto child = spawn_child(request)) started = child->pid;
        }).join();
        // A failed spawn sends -1, which the parent's check for a positive pid catches. The loop
        // then keeps this process out of the test framework until it is killed.
        [[maybe_unused]] auto n = ::write(report[1], &started, sizeof started);
        for (;;) ::pause();
    }
    ::close(report[1]);
    // With our write end closed, a middle process that dies early makes the read return 0 instead
    // of blocking for ever.
    pid_t child = -1;
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ended(child)) << "the child ended with the thread that started it";

    ::kill(middle, SIGKILL);
    ::waitpid(middle, nullptr, 0);
    bool gone = false;
    // The child is not ours to wait for, so it is polled: 250 rounds of 20 ms, about 5 seconds at
    // most.
    for (int i = 0; i < 250 && !(gone = ended(child)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(gone) << "the child outlived its killed parent";
    if (!gone) ::kill(child, SIGKILL);
}

struct FixedPermit final : SpawnPermit {
    bool value;
    explicit FixedPermit(bool v) : value(v) {}
    bool held() const override { return value; }
};

TEST(SpawnChild, APermitNoLongerHeldStartsNothing) {
    FixedPermit dropped(false), held(true);
    auto request = shell("exit 3");
    request.permit = &dropped;
    auto refused = spawn_child(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ECANCELED);
    // Exit code 3 cannot be mistaken for the -1 of a child that never ran.
    request.permit = &held;
    EXPECT_EQ(run(request).code, 3);
}

} // namespace
} // namespace pm::platform
