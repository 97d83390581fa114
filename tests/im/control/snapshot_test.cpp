#include "im/control/snapshot.hpp"

#include "pm/json.hpp"
#include "control_fixture.hpp"
#include "support/blocking.hpp"

#include <gtest/gtest.h>

namespace pm::im {
namespace {

std::optional<JsonValue> value(const char* text) {
    if (!text) return std::nullopt;
    return JsonValue(Json::parse(text));
}
std::optional<std::string> text(const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; }

struct SnapshotCase {
    const char* name;
    const char* runtime;
    const char* runtime_config;  // JSON or null
    const char* provider_env;    // JSON or null
    const char* caller_provider;
    const char* model;
    const char* expected_json;  // the whole to_json()
};

constexpr SnapshotCase kSnapshotCases[] = {
    {"builtin, env provider wins", "builtin", nullptr, R"({"providerId":"p","k":1})", "c", "m",
     R"({"runtime":"builtin","model":"m","permissionMode":"auto","providerId":"p",
         "providerRoute":{"kind":"provider","providerId":"p","model":"m"}})"},
    {"builtin, caller provider", "builtin", R"({"source":"system-cli"})", R"({"k":1})", "c", "m",
     R"({"runtime":"builtin","runtimeSource":"system-cli","model":"m","permissionMode":"auto","providerId":"c",
         "providerRoute":{"kind":"provider","providerId":"c","model":"m"}})"},
    {"builtin subscription", "builtin", nullptr, nullptr, nullptr, "m",
     R"({"runtime":"builtin","model":"m","permissionMode":"auto","providerId":"anthropic-sub",
         "providerRoute":{"kind":"subscription","providerId":"anthropic-sub","model":"m"}})"},
    {"builtin, env without id, no caller", "builtin", nullptr, R"({"k":1})", nullptr, "m",
     R"({"runtime":"builtin","model":"m","permissionMode":"auto","providerEnvJson":"{\"k\":1}"})"},
    {"builtin, nothing known", "builtin", nullptr, nullptr, nullptr, nullptr,
     R"({"runtime":"builtin","permissionMode":"auto"})"},
    {"builtin, empty model keeps the env text", "builtin", nullptr, R"({"providerId":"p"})", nullptr, "",
     R"({"runtime":"builtin","model":"","permissionMode":"auto","providerId":"p","providerEnvJson":"{\"providerId\":\"p\"}"})"},
    {"managed provider on builtin", "builtin", R"({"source":"managed-provider"})", R"({"providerId":"p"})", "c", "m",
     R"({"runtime":"builtin","runtimeSource":"managed-provider","model":"m","permissionMode":"auto","providerId":"codex-sub",
         "providerRoute":{"kind":"provider","providerId":"codex-sub","model":"m"},
         "providerExecutionIdentity":{"kind":"runtime-backed-provider","providerId":"codex-sub","runtime":"codex",
                                      "runtimeSource":"managed-provider","model":"m"}})"},
    {"managed codex", "codex", R"({"source":"managed-provider"})", nullptr, nullptr, "gpt",
     R"({"runtime":"codex","runtimeSource":"managed-provider","model":"gpt","permissionMode":"auto","providerId":"codex-sub",
         "providerExecutionIdentity":{"kind":"runtime-backed-provider","providerId":"codex-sub","runtime":"codex",
                                      "runtimeSource":"managed-provider","model":"gpt"}})"},
    {"managed codex without model", "codex", R"({"source":"managed-provider"})", nullptr, nullptr, nullptr,
     R"({"runtime":"codex","runtimeSource":"managed-provider","permissionMode":"auto","providerId":"codex-sub"})"},
    {"system cli codex", "codex", R"({"source":"system-cli"})", R"({"providerId":"p"})", "c", "m",
     R"({"runtime":"codex","runtimeSource":"system-cli","model":"m","permissionMode":"auto"})"},
    {"letter case is another runtime", "Builtin", nullptr, R"({"providerId":"p"})", "c", "m",
     R"({"runtime":"Builtin","model":"m","permissionMode":"auto"})"},
    {"surrounding space is another runtime", " builtin", R"({"source":"other"})", nullptr, nullptr, "m",
     R"({"runtime":" builtin","model":"m","permissionMode":"auto"})"},
};

TEST(OwnedSessionSnapshotTest, RulesCombineAsTabled) {
    for (const auto& c : kSnapshotCases) {
        SCOPED_TRACE(c.name);
        auto snapshot = build_snapshot_from_values(text(c.caller_provider), c.runtime, value(c.runtime_config), text(c.model),
                                                   std::nullopt, value(c.provider_env), "auto");
        EXPECT_EQ(snapshot.to_json(), Json::parse(c.expected_json));
    }
}

TEST(OwnedSessionSnapshotTest, RecordKeepsTheEnvironmentBesideARoute) {
    auto snapshot = build_snapshot_from_values(std::nullopt, "builtin", std::nullopt, text("m"), std::nullopt,
                                               value(R"({"providerId":"p"})"), "plan");
    EXPECT_TRUE(snapshot.provider_route);
    EXPECT_EQ(snapshot.provider_env_json, std::optional<std::string>(R"({"providerId":"p"})"));
    EXPECT_FALSE(snapshot.to_json().contains("providerEnvJson"));
}

TEST(OwnedSessionSnapshotTest, EnabledMcpIdsAndSources) {
    struct McpCase {
        const char* text;
        std::optional<std::vector<std::string>> ids;
    };
    const McpCase cases[] = {
        {nullptr, std::nullopt},
        {"{broken", std::nullopt},
        {R"({"id":"a"})", std::nullopt},
        {"3", std::nullopt},
        {"[]", std::vector<std::string>{}},
        {R"([{"name":"x"},{"id":3},"s"])", std::vector<std::string>{}},
        {R"([{"id":"a"},{"id":"b","enabled":false},{"id":"c","enabled":"false"},{"id":"a","enabled":true}])",
         std::vector<std::string>{"a", "c", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        EXPECT_EQ(enabled_mcp_ids_from_servers_json(text(c.text)), c.ids);
    }
    EXPECT_EQ(runtime_source_from_config(value(R"({"source":"system-cli"})")), text("system-cli"));
    EXPECT_FALSE(runtime_source_from_config(value(R"({"source":"System-cli"})")));
    EXPECT_FALSE(runtime_source_from_config(value(R"({"source":1})")));
    EXPECT_FALSE(runtime_source_from_config(value(R"(["managed-provider"])")));
    EXPECT_FALSE(provider_route_json(text(""), text("m")));
    EXPECT_FALSE(managed_codex_identity_json(text("")));
}

TEST(OwnedSessionSnapshotTest, ReadsTheChannelsCells) {
    ChannelLiveCells cells{make_cell<std::string>("builtin"),
                           make_cell<std::optional<JsonValue>>(std::nullopt),
                           make_cell<std::optional<std::string>>(std::string("m")),
                           make_cell<std::optional<std::string>>(std::string(R"([{"id":"fs"}])")),
                           make_cell<std::optional<JsonValue>>(std::nullopt),
                           make_cell<std::string>("acceptEdits")};
    auto snapshot = ::pm::test::run_sync(build_snapshot_from_channel_state(std::string("caller"), cells));
    EXPECT_EQ(snapshot.to_json(), Json::parse(R"({"runtime":"builtin","model":"m","permissionMode":"acceptEdits",
        "mcpEnabledServers":["fs"],"providerId":"caller","providerRoute":{"kind":"provider","providerId":"caller","model":"m"}})"));
}

} // namespace
} // namespace pm::im
