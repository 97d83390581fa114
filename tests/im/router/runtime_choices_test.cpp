/*
 * Tests the names, addresses, model lists and permission modes offered for a runtime, the editing
 * of its configuration, and the call that posts a changed configuration to the sidecars of bound
 * sessions. The first three tests compare plain input and output, mostly from small case tables.
 * The last one starts two loopback HTTP servers, puts their ports into a router's sessions and
 * reads the outcome from the request bodies and the log.
 */
#include "im/router/runtime_choices.hpp"

#include "net/http_server.hpp"
#include "pm/json.hpp"
#include "support/blocking.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <mutex>

namespace pm::im {
namespace {

TEST(RuntimeChoicesTest, NamesAndModelListAddresses) {
    // The type is matched with its case, so "Codex" falls back to the built-in name instead of
    // giving "Codex".
    for (auto [type, name] : {std::pair{"claude-code", "Claude Code CLI"}, std::pair{"gemini", "Gemini CLI"},
                              std::pair{"codex", "Codex"}, std::pair{"builtin", "Pellomarix内置 SDK"},
                              std::pair{"Codex", "Pellomarix内置 SDK"}}) {
        EXPECT_EQ(runtime_display_name(type), name) << type;
    }
    struct Case {
        const char* type;
        std::optional<std::string> source;
        const char* url;
    };
    // The source is part of the address for codex alone: left out, it becomes system-cli, while
    // claude-code drops the one it is given.
    const Case cases[] = {
        {"codex", std::nullopt, "http://127.0.0.1:4100/api/runtime/models?type=codex&source=system-cli"},
        {"codex", "managed-provider", "http://127.0.0.1:4100/api/runtime/models?type=codex&source=managed-provider"},
        {"claude-code", "managed-provider", "http://127.0.0.1:4100/api/runtime/models?type=claude-code"},
        {"builtin", std::nullopt, "http://127.0.0.1:4100/api/runtime/models?type=builtin"},
    };
    for (const auto& c : cases) EXPECT_EQ(runtime_models_url(4100, c.type, c.source), c.url);
}

TEST(RuntimeChoicesTest, OfferedModelsAndPermissionModes) {
    const auto claude = fallback_runtime_models("claude-code");
    ASSERT_EQ(claude.size(), 4u);
    EXPECT_EQ(claude[0], (RuntimeModelChoice{"", "默认", true}));
    EXPECT_EQ(claude[3], (RuntimeModelChoice{"haiku", "Haiku", false}));
    // A type without a fixed list gives an empty one, not an error.
    for (const char* other : {"codex", "gemini", "builtin"}) EXPECT_TRUE(fallback_runtime_models(other).empty());

    // Five entries, two kept: an entry must be an object with a string "value". For m2 the number
    // 7 is no name, so the value serves as the name, and "yes" is not the boolean true, so it is
    // not the default.
    const auto reply = Json::parse(R"({"models": [
        {"value": "m1", "displayName": "Model One", "isDefault": true},
        {"value": "m2", "displayName": 7, "isDefault": "yes"},
        {"displayName": "no value"}, {"value": 3}, "m4"]})");
    EXPECT_EQ(runtime_models_from_reply(reply),
              (std::vector<RuntimeModelChoice>{{"m1", "Model One", true}, {"m2", "m2", false}}));
    // An object in place of the array counts as no models.
    EXPECT_TRUE(runtime_models_from_reply(Json::parse(R"({"models": {}})")).empty());

    const auto ids = [](std::string_view type) {
        std::vector<std::string> out;
        for (auto& c : runtime_permission_choices(type)) out.push_back(c.id);
        return out;
    };
    // The vectors are compared element by element, so the order is fixed too; the index 1 used for
    // gemini below relies on that.
    EXPECT_EQ(ids("claude-code"),
              (std::vector<std::string>{"manual", "auto", "plan", "acceptEdits", "bypassPermissions", "dontAsk"}));
    EXPECT_EQ(ids("codex"), (std::vector<std::string>{"suggest", "auto-edit", "full-auto", "no-restrictions"}));
    EXPECT_EQ(ids("gemini"), (std::vector<std::string>{"default", "autoEdit", "yolo", "plan"}));
    EXPECT_EQ(runtime_permission_choices("gemini")[1].description, "自动接受文件编辑,其他需确认");
    EXPECT_TRUE(ids("builtin").empty());
}

TEST(RuntimeChoicesTest, ConfigurationStringMembers) {
    const auto cfg = [](const char* text) { return std::optional<JsonValue>(JsonValue(Json::parse(text))); };
    struct Read {
        std::optional<JsonValue> config;
        std::optional<std::string> model;
    };
    // An empty string, a number and a configuration that is not an object all read like a missing
    // member.
    const Read reads[] = {
        {cfg(R"({"model": "opus"})"), "opus"},
        {cfg(R"({"model": ""})"), std::nullopt},
        {cfg(R"({"model": 5})"), std::nullopt},
        {cfg(R"(["model"])"), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& r : reads) EXPECT_EQ(runtime_config_string(r.config, "model"), r.model);

    struct Change {
        std::optional<JsonValue> config;
        std::optional<std::string> text;
        const char* result;
    };
    // An absent or empty text leaves no "model" member, and other members survive. A configuration
    // that is not an object is replaced, so [1, 2] with "opus" becomes an object holding the model
    // alone.
    const Change changes[] = {
        {std::nullopt, "", "{}"},
        {std::nullopt, "opus", R"({"model":"opus"})"},
        {cfg(R"({"model": "opus", "source": "x"})"), std::nullopt, R"({"source":"x"})"},
        {cfg(R"({"model": "opus", "source": "x"})"), "haiku", R"({"model":"haiku","source":"x"})"},
        {cfg(R"([1, 2])"), "opus", R"({"model":"opus"})"},
        {cfg(R"("text")"), std::nullopt, "{}"},
    };
    for (const auto& c : changes)
        EXPECT_EQ(runtime_config_with_string(c.config, "model", c.text).get().dump(), c.result);
}

TEST(RuntimeChoicesTest, SyncPostsToEveryBoundSidecarAndLogsEachOutcome) {
    ::pm::test::TempHome home;
    std::mutex mutex;
    std::vector<std::string> bodies;
    const auto serve = [&](int status) {
        auto server = std::make_unique<net::HttpServer>();
        // status is captured by value because serve has returned, and its parameter is gone, by
        // the time a request arrives. mutex and bodies are declared before the servers and so
        // outlive them.
        server->route("POST", "/api/runtime/config", [&, status](net::HttpRequest& r) -> runtime::awaitable<net::HttpResponse> {
            // Both servers push into bodies, possibly at the same moment.
            std::lock_guard lock(mutex);
            bodies.push_back(r.body);
            co_return net::HttpResponse::json(status, "{}");
        });
        server->start().value();
        return server;
    };
    auto good = serve(200);
    auto refusing = serve(500);
    // A port with no listener, for a post that fails before there is an HTTP status.
    const auto closed = pm::test::closed_port();

    auto router = std::make_shared<SharedSessionRouter>(SessionRouter(home.path()));
    {
        pm::test::LogCapture logs;
        // With no session in the router there is nothing to post to, and the call stays quiet.
        runtime::block_on(sync_runtime_config_to_sidecars("codex", JsonValue(Json::object()), router));
        EXPECT_TRUE(logs.lines().empty()) << logs.all();
    }
    int chat = 0;
    // One chat for each outcome: accepted, refused with 500, and not reachable.
    for (auto port : {good->port(), refusing->port(), closed}) {
        PeerSession p;
        p.session_key = "im:telegram:private:" + std::to_string(++chat);
        p.session_id = "s" + std::to_string(chat);
        p.source_id = std::to_string(chat);
        p.sidecar_port = port;
        router->router.insert_peer_session(p);
    }
    pm::test::LogCapture logs;
    runtime::block_on(sync_runtime_config_to_sidecars("codex", JsonValue(Json{{"model", "o3"}}), router));
    // Two bodies, not three: the refusing server did receive its post and the closed port could
    // not. Both texts are equal, so the order of arrival does not matter.
    EXPECT_EQ(bodies, (std::vector<std::string>(2, R"({"runtime":"codex","runtimeConfig":{"model":"o3"}})")));
    EXPECT_TRUE(logs.has("[im] Synced runtime config for codex to port " + std::to_string(good->port()))) << logs.all();
    EXPECT_TRUE(logs.has("[im] Failed to sync runtime config to port " + std::to_string(refusing->port()) + ": HTTP 500"));
    // There is no status to report here; the transport's own error text follows the colon and is
    // left out of the comparison.
    EXPECT_TRUE(logs.has("[im] Failed to sync runtime config to port " + std::to_string(closed) + ": "));
    good->stop_blocking();
    refusing->stop_blocking();
}

} // namespace
} // namespace pm::im
