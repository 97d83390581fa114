#include "sidecar/health.hpp"

#include "runtime/runtime.hpp"
#include "sidecar/spawn.hpp"
#include "support/temp_home.hpp"
#include "sidecar/support/standin.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pm::sidecar {
namespace {

using namespace std::chrono_literals;

class HealthTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime::start();
        runtime::set_time_scale(0.001);
    }
    void TearDown() override { runtime::set_time_scale(1.0); }

    // A stand-in with the given controls, already accepting connections.
    core::ChildTree start(std::uint16_t port) {
        auto child = test::start_standin_directly(port);
        EXPECT_TRUE(child) << child.error();
        runtime::set_time_scale(0.05);
        EXPECT_TRUE(wait_for_health(port));
        runtime::set_time_scale(0.001);
        return std::move(*child);
    }

    test::TempHome home;
    test::StandinEnv standin{home.path()};
    test::LogCapture log;
};

TEST_F(HealthTest, PortThatAcceptsPassesAtTheFirstAttempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto port = ntohs(addr.sin_port);
    EXPECT_TRUE(wait_for_health(port, [] { return false; }));
    EXPECT_TRUE(log.has("[sidecar] TCP health check passed after 1 attempts on port " + std::to_string(port)));
    ::close(fd);
}

TEST_F(HealthTest, NeverAcceptingPortAndLivenessEnds) {
    const auto port = test::free_test_port();
    int calls = 0;
    auto gone = wait_for_health(port, [&] {
        ++calls;
        return false;
    });
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Sidecar process exited during health check on port " + std::to_string(port) +
                                " (detected at attempt 20)");
    EXPECT_EQ(calls, 1);
    auto never = wait_for_health(port, [] { return true; });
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
        test::EnvOverrides env;
        env.set(std::string("PELLOMARIX_STANDIN_") + c.control, c.value);
        const auto port = test::free_test_port();
        auto child = start(port);
        auto ready = wait_for_readiness(port, 1);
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
    auto ready = wait_for_readiness(test::free_test_port(), 0);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), "sidecar /health/ready timed out after 0s");
}

TEST_F(HealthTest, HttpHealthCheck) {
    const auto nothing = test::free_test_port();
    EXPECT_FALSE(check_sidecar_http_health(nothing));
    EXPECT_EQ(log.containing("[sidecar] HTTP health check failed on port " + std::to_string(nothing) + ": ").size(), 1u);

    const auto port = test::free_test_port();
    auto healthy = start(port);
    EXPECT_TRUE(check_sidecar_http_health(port));

    test::EnvOverrides env;
    env.set("PELLOMARIX_STANDIN_HEALTH_STATUS", "500");
    const auto failing = test::free_test_port();
    auto sick = start(failing);
    EXPECT_FALSE(check_sidecar_http_health(failing));
    EXPECT_FALSE(log.has("HTTP health check failed on port " + std::to_string(failing)));
}

} // namespace
} // namespace pm::sidecar
