// The creation's capability step on the program's own bridge adapter, against a bridge whose
// GET /capabilities answers as told.
#include "im/bot/plugin_bridge_launcher.hpp"
#include "net/http_server.hpp"
#include "pm/json.hpp"
#include "support/blocking.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace pm::im::bot {
namespace {

class BridgeCapabilitiesTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The pointer is null when a test never served or has already reset its server, as the
        // looping tests do after each case.
        if (server) server->stop_blocking();
    }
    // A bridge whose GET /capabilities answers `status` and `body`.
    std::uint16_t serve(int status, std::string body) {
        server = std::make_unique<net::HttpServer>();
        // Status and body are captured by value because the route answers requests after `serve`
        // has returned.
        server->route("GET", "/capabilities", [status, body](net::HttpRequest&) -> runtime::awaitable<net::HttpResponse> {
            co_return net::HttpResponse::json(status, body);
        });
        auto port = server->start();
        EXPECT_TRUE(port);
        // A failed start is recorded by the expectation above, and the test goes on with port 0
        // instead of reading an absent value.
        return port.value_or(0);
    }
    // The program's adapter of plugin "wx"; no bridge was spawned for the port, so it logs as "wx".
    std::shared_ptr<ConfigurableBridgeAdapter> adapter_on(std::uint16_t port) {
        return plugin_bridge_launcher(nullptr)->make_adapter("wx", port);
    }
    void apply(ConfigurableBridgeAdapter& adapter, std::optional<std::vector<std::string>> enabled) {
        runtime::block_on(apply_bridge_capabilities(adapter, enabled));
    }
    // An empty list is folded into nullopt, so a case expecting nullopt says only that no group is
    // enabled, not whether the setter was called.
    static std::optional<std::vector<std::string>> enabled_set(const ConfigurableBridgeAdapter& adapter) {
        auto enabled = adapter.enabled_tool_groups();
        return enabled.empty() ? std::nullopt : std::optional(enabled);
    }

    pm::test::LogCapture logs;
    std::unique_ptr<net::HttpServer> server;
};

TEST_F(BridgeCapabilitiesTest, DeclaredCapabilitiesConfigureTheAdapter) {
    auto bridge = adapter_on(serve(200, R"({"textChunkLimit":2000,"capabilities":{"edit":false},)"
                                        R"("commands":[{"name":"bind","description":"Bind"}],"toolGroups":["a","b"]})"));
    auto& adapter = *bridge;
    // The channel has enabled "a" and the bridge declares "a" and "b". Only "b" is new, so the
    // enabled list becomes a, b and the log speaks of 1 merged group.
    apply(adapter, std::vector<std::string>{"a"});
    EXPECT_EQ(adapter.text_chunk_limit(), 2000u);
    EXPECT_FALSE(adapter.can_edit());
    EXPECT_EQ(adapter.plugin_commands(), (std::vector<PluginCommand>{{"bind", "Bind"}}));
    EXPECT_EQ(adapter.tool_groups(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(adapter.enabled_tool_groups(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(logs.count("[im] Auto-merged 1 new tool group(s) from plugin into enabled list"), 1u);
    EXPECT_TRUE(logs.has("[bridge:wx] commands: [\"bind\"]"));
    EXPECT_TRUE(logs.has("[bridge:wx] textChunkLimit = 2000"));
}

TEST_F(BridgeCapabilitiesTest, EnabledToolGroupsMergeOnlyWhenConfigured) {
    struct Case {
        std::string body;
        std::optional<std::vector<std::string>> configured;
        std::optional<std::vector<std::string>> enabled;
        std::size_t merge_lines;
    };
    // With "a" both configured and declared there is nothing to merge and no log line. Neither an
    // absent nor an empty configured list is filled from the bridge. In the last case "x" is kept
    // although the bridge does not declare it, "b" and "c" follow it, and the two together make a
    // single log line.
    const Case cases[] = {
        {R"({"toolGroups":["a"]})", std::vector<std::string>{"a"}, std::vector<std::string>{"a"}, 0},
        {R"({"toolGroups":["a","b"]})", std::nullopt, std::nullopt, 0},
        {R"({"toolGroups":["a","b"]})", std::vector<std::string>{}, std::nullopt, 0},
        {R"({"toolGroups":["b","c"]})", std::vector<std::string>{"x"}, std::vector<std::string>{"x", "b", "c"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A capture for each case keeps the merge line of one case out of the count of the next.
        pm::test::LogCapture local;
        auto adapter = adapter_on(serve(200, c.body));
        apply(*adapter, c.configured);
        EXPECT_EQ(enabled_set(*adapter), c.enabled);
        EXPECT_EQ(local.count("Auto-merged"), c.merge_lines);
        // The server is stopped before it is destroyed, and the reset leaves TearDown nothing to
        // stop a second time.
        server->stop_blocking();
        server.reset();
    }
}

TEST_F(BridgeCapabilitiesTest, AnUnavailableOrUnreadableAnswerKeepsTheDefaults) {
    // The two ways to fail are kept apart: a 500 whose body is valid JSON, and a 200 whose body is
    // not. Each must leave the limit and the edit flag alone and log one line, hence the count of
    // 2 below.
    for (auto [status, body] : std::vector<std::pair<int, std::string>>{{500, "{}"}, {200, "not json"}}) {
        auto adapter = adapter_on(serve(status, body));
        apply(*adapter, std::nullopt);
        EXPECT_EQ(adapter->text_chunk_limit(), 4096u);
        EXPECT_TRUE(adapter->can_edit());
        server->stop_blocking();
        server.reset();
    }
    EXPECT_EQ(logs.count("[bridge:wx] Could not fetch capabilities, using defaults"), 2u);
}

} // namespace
} // namespace pm::im::bot
