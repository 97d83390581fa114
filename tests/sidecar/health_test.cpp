#include "sidecar/health.hpp"

#include "runtime/runtime.hpp"
#include "sidecar/spawn.hpp"
#include "support/blocking.hpp"
#include "support/temp_home.hpp"
#include "sidecar/support/standin.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pm::sidecar {
namespace {

using namespace std::chrono_literals;

class HealthTest : public ::testing::Test {
protected:
    test::ScopedRuntime runtime_{0.001};

    // A stand-in with the given controls, already accepting connections.
    core::ChildTree start(std::uint16_t port) {
        auto child = test::start_standin_directly(port);
        EXPECT_TRUE(child) << child.error();
        {
            test::ScopedRuntime scaled(0.05);
            EXPECT_TRUE(wait_for_health(port, child->pid()));
        }
        return std::move(*child);
    }

    test::TempHome home;
    test::StandinEnv standin{home.path()};
    test::LogCapture log;
};

// A listener of the test's own, on 127.0.0.1 at an OS-chosen port (or the given one).
struct PlainListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    explicit PlainListener(std::uint16_t wanted = 0) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(wanted);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::listen(fd, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~PlainListener() { ::close(fd); }
};

TEST_F(HealthTest, PortThatAcceptsPassesAtTheFirstAttempt) {
    // The listener is held by this process, which stands in for the child here.
    PlainListener listener;
    const auto port = listener.port;
    EXPECT_TRUE(wait_for_health(port, ::getpid(), [] { return false; }));
    EXPECT_TRUE(log.has("[sidecar] TCP health check passed after 1 attempts on port " + std::to_string(port)));
}

// Another program took the port first: our child cannot listen there, and whatever answers on the
// port is not ours, so no probe passes for it.
TEST_F(HealthTest, AListenerOutsideTheChildsTreeNeverPasses) {
    PlainListener stranger(test::free_test_port());
    auto child = test::start_standin_directly(stranger.port);
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = child->pid();
    // The child cannot listen and ends; waiting for that (without reaping it) first makes the
    // first attempt see it, however slowly Node starts on a busy machine.
    ASSERT_TRUE(test::eventually([pid] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }, std::chrono::seconds(60)));
    auto health = wait_for_health(stranger.port, pid, [pid] { return !child_has_exited(pid); });
    ASSERT_FALSE(health);
    EXPECT_EQ(health.error(), "Sidecar process exited during health check on port " + std::to_string(stranger.port) +
                                  " (detected at attempt 1)");
    EXPECT_FALSE(log.has("TCP health check passed"));

    // A real runtime answering on its port passes for its own process only.
    const auto port = test::free_test_port();
    auto theirs = start(port);
    const auto other = test::free_test_port();
    auto ours = start(other);
    EXPECT_TRUE(check_sidecar_http_health(port, theirs.pid()));
    EXPECT_FALSE(check_sidecar_http_health(port, ours.pid()));
    EXPECT_TRUE(log.has("[sidecar] HTTP health check failed on port " + std::to_string(port) + ": "));
    {
        test::ScopedRuntime scaled(0.05);   // room for the one answer that counts, even on a busy machine
        EXPECT_TRUE(wait_for_readiness(port, theirs.pid(), kReadinessLimitSecs));
    }
    auto ready = wait_for_readiness(port, ours.pid(), 1);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), "sidecar /health/ready timed out after 1s");
}

// The liveness test is asked after each failed attempt and through the pauses between them, so a
// child's exit ends the wait within one slice of a pause, at the attempt it was in.
TEST_F(HealthTest, NeverAcceptingPortAndLivenessEnds) {
    const auto port = test::free_test_port();
    struct Case {
        int alive_calls;        // answers true this many times, then false
        unsigned attempt;       // the attempt the wait ends in
    };
    // Attempt 1 asks once (its 50 ms pause is one slice), attempt 2 twice (after the attempt, then
    // between the two slices of its 100 ms pause), attempt 3 four times (200 ms: four slices).
    const Case cases[] = {{0, 1}, {1, 2}, {2, 2}, {3, 3}, {6, 3}, {7, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alive_calls);
        int calls = 0;
        auto gone = wait_for_health(port, ::getpid(), [&] { return calls++ < c.alive_calls; });
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error(), "Sidecar process exited during health check on port " + std::to_string(port) +
                                    " (detected at attempt " + std::to_string(c.attempt) + ")");
        EXPECT_EQ(calls, c.alive_calls + 1);
    }
    auto never = wait_for_health(port, ::getpid(), [] { return true; });
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), "Sidecar failed TCP health check after 600 attempts on port " + std::to_string(port));
}

TEST_F(HealthTest, ReadinessOutcomes) {
    struct Case {
        const char* control;
        const char* value;
        std::string expected_prefix;   // empty: success
    };
    const Case cases[] = {
        {"NO_READY_ROUTE", "1", ""},
        {"READY_DELAY_MS", "0", ""},
        {"READY_PHASE", "loading-skills", "sidecar /health/ready timed out after 1s (last phase: loading-skills)"},
        {"READY_FAIL", "1", "sidecar deferred init failed: {"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        test::ScopedEnv env;
        env.set(std::string("PELLOMARIX_STANDIN_") + c.control, c.value);
        const auto port = test::free_test_port();
        auto child = start(port);
        // 50 ms of real time: at the fixture's scale a busy machine could pass the limit before
        // the first request.
        auto ready = [&] {
            test::ScopedRuntime scaled(0.05);
            return wait_for_readiness(port, child.pid(), 1);
        }();
        if (c.expected_prefix.empty()) {
            EXPECT_TRUE(ready) << ready.error();
        } else {
            ASSERT_FALSE(ready);
            EXPECT_TRUE(ready.error().starts_with(c.expected_prefix)) << ready.error();
        }
    }
    // A failed deferred init ends the wait at its first answer.
    std::size_t ready_requests = 0;
    for (auto& e : standin.entries_of("request"))
        if (e["path"] == "/health/ready") ++ready_requests;
    EXPECT_GE(ready_requests, 4u);
}

TEST_F(HealthTest, ZeroLimitSendsNoRequest) {
    auto ready = wait_for_readiness(test::free_test_port(), ::getpid(), 0);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), "sidecar /health/ready timed out after 0s");
}

TEST_F(HealthTest, HttpHealthCheck) {
    const auto nothing = test::free_test_port();
    EXPECT_FALSE(check_sidecar_http_health(nothing, ::getpid()));
    EXPECT_EQ(log.containing("[sidecar] HTTP health check failed on port " + std::to_string(nothing) + ": ").size(), 1u);

    const auto port = test::free_test_port();
    auto healthy = start(port);
    EXPECT_TRUE(check_sidecar_http_health(port, healthy.pid()));

    test::ScopedEnv env;
    env.set("PELLOMARIX_STANDIN_HEALTH_STATUS", "500");
    const auto failing = test::free_test_port();
    auto sick = start(failing);
    EXPECT_FALSE(check_sidecar_http_health(failing, sick.pid()));
    EXPECT_FALSE(log.has("HTTP health check failed on port " + std::to_string(failing)));

    // A 204 carrying the Content-Length of the body it did not send is healthy.
    env.set("PELLOMARIX_STANDIN_HEALTH_STATUS", "204");
    const auto empty = test::free_test_port();
    auto terse = start(empty);
    EXPECT_TRUE(check_sidecar_http_health(empty, terse.pid()));
}

} // namespace
} // namespace pm::sidecar
