#include "net/tcp_probe.hpp"

#include "net/http_server.hpp"
#include "support/full_backlog_listener.hpp"

#include <gtest/gtest.h>

namespace pm::net {
namespace {

using namespace std::chrono_literals;

tl::expected<void, TcpProbeError> probe(std::string host, std::uint16_t port, std::chrono::milliseconds deadline) {
    std::optional<tl::expected<void, TcpProbeError>> out;
    runtime::block_on([&]() -> runtime::awaitable<void> { out = co_await probe_tcp_connect(host, port, deadline); }());
    return *out;
}

TEST(TcpProbe, ConnectsRefusesAndTimesOut) {
    HttpServer server;
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(probe("127.0.0.1", server.port(), 1500ms));
    EXPECT_TRUE(probe("localhost", server.port(), 1500ms));
    auto port = server.port();
    server.stop_blocking();

    auto refused = probe("127.0.0.1", port, 1500ms);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().timed_out);
    EXPECT_EQ(refused.error().message, "Connection refused (os error 111)");

    pm::test::FullBacklogListener stuck;
    auto started = std::chrono::steady_clock::now();
    auto hung = probe("127.0.0.1", stuck.port(), 300ms);
    ASSERT_FALSE(hung);
    EXPECT_TRUE(hung.error().timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    auto unknown = probe("no-such-host.invalid", 80, 1500ms);
    ASSERT_FALSE(unknown);
    EXPECT_FALSE(unknown.error().message.empty());
}

} // namespace
} // namespace pm::net
