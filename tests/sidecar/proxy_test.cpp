#include "sidecar/proxy.hpp"

#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/health.hpp"
#include "support/temp_home.hpp"
#include "sidecar/support/standin.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

namespace pm::sidecar {
namespace {

using namespace std::chrono_literals;

TEST(ProxyPayload, FromTheStoredSettings) {
    EXPECT_EQ(build_proxy_payload({}).dump(), R"({"enabled":false,"scope":{"mode":"all"}})");
    EXPECT_EQ(build_proxy_payload([] { return std::optional<ProxyPayloadSettings>(); }).dump(),
              R"({"enabled":false,"scope":{"mode":"all"}})");

    EXPECT_EQ(build_proxy_payload([] {
                  ProxyPayloadSettings s;
                  s.enabled = true;
                  s.url_buildable = true;
                  return std::optional<ProxyPayloadSettings>(s);
              }).dump(),
              R"({"enabled":true,"host":"127.0.0.1","port":7890,"protocol":"http","scope":{"mode":"all"}})");

    auto payload = build_proxy_payload([] {
        ProxyPayloadSettings s;
        s.enabled = true;
        s.url_buildable = false;
        s.host = "proxy.local";
        s.port = 3128;
        s.protocol = "socks5";
        s.normalized_scope_json = R"({"mode":"custom","generalRequests":true,"providerIds":["a"]})";
        return std::optional<ProxyPayloadSettings>(s);
    });
    EXPECT_EQ(payload["enabled"], false);
    EXPECT_EQ(payload["host"], "proxy.local");
    EXPECT_EQ(payload["scope"]["providerIds"][0], "a");
}

TEST(ProxyPropagation, PostsToLiveSidecarsAndReportsTheOthers) {
    test::TempHome home;
    test::StandinEnv standin(home.path());
    test::LogCapture log;
    const auto port = test::free_test_port();
    auto child = test::start_standin_directly(port);
    ASSERT_TRUE(child);
    {
        test::ScopedRuntime scaled(0.05);
        ASSERT_TRUE(wait_for_health(port, child->pid()));
    }
    const auto nothing = test::free_test_port();
    net::LoopbackClient client;
    bool live = false, dead = true;
    runtime::block_on([](const net::LoopbackClient& c, std::uint16_t p, std::uint16_t q, bool& a,
                         bool& b) -> runtime::awaitable<void> {
        auto payload = build_proxy_payload({});
        a = co_await post_proxy(c, p, payload);
        b = co_await post_proxy(c, q, payload);
    }(client, port, nothing, live, dead));
    EXPECT_TRUE(live);
    EXPECT_FALSE(dead);
    EXPECT_TRUE(log.has("[proxy-propagate] Updated sidecar on port " + std::to_string(port)));
    EXPECT_TRUE(log.has("[proxy-propagate] Port " + std::to_string(nothing) + " unreachable: "));
    bool seen = false;
    for (auto& e : standin.entries_of("request"))
        if (e["path"] == "/api/proxy/set") seen = e["body"] == R"({"enabled":false,"scope":{"mode":"all"}})";
    EXPECT_TRUE(seen);
}

} // namespace
} // namespace pm::sidecar
