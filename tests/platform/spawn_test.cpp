#include "platform/spawn.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pm::platform {
namespace {

// The child's standard output and its exit code.
struct Ran {
    std::string out;
    int code = -1;
};

Ran run(SpawnRequest request) {
    request.out = Stream::Pipe;
    auto child = spawn_child(request);
    if (!child) return {"spawn failed: " + child.error().text(), -1};
    Ran ran;
    char buf[256];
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
        const pid_t group_id = ::getpgid(child->pid);
        ::close(child->in);
        ASSERT_TRUE(wait_for_child(child->pid));
        EXPECT_EQ(group_id, group == ProcessGroup::Own ? child->pid : ::getpgrp());
    }
}

TEST(SpawnChild, KeepsOnlyTheStandardStreamsAndDefaultSignalsUnlessItStandsIn) {
    // Asio opens its sockets without close-on-exec: a descriptor like this one.
    const int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 10);
    ASSERT_GE(leaked, 10);
    // SIGTERM blocked on this thread, as a thread that waits for signals would have it.
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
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
        EXPECT_EQ(ran.out == "SigBlk:\t0000000000000000\n", !stands_in) << ran.out;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(leaked);
}

TEST(SpawnChild, EnvironmentIsOursWithTheChanges) {
    struct Case {
        const char* name;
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
    EXPECT_EQ(failed.error().code, ENOENT);
    EXPECT_EQ(failed.error().text_with_code(), "No such file or directory (os error 2)");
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
    request.permit = &held;
    EXPECT_EQ(run(request).code, 3);
}

} // namespace
} // namespace pm::platform
