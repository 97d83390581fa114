#include "im/model/projection.hpp"
#include "im/model/config_store.hpp"
#include "im/model/start_config.hpp"

#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace pm::im {
namespace {

AgentConfig proj_agent(const char* json) {
    auto a = read_agent_config(Json::parse(json), "a");
    EXPECT_TRUE(a) << a.error();
    return a ? *a : AgentConfig{};
}

TEST(ChannelProjectionTest, RuntimeAndPermissionModeFollowTheLayers) {
    struct Row {
        const char* agent_extra;     // merged into the agent object
        const char* overrides;       // the channel's "overrides", or nullptr
        const char* runtime;         // expected projected runtime ("" none)
        const char* runtime_config;  // expected config dump ("" none)
        const char* mode;
    };
    const Row rows[] = {
        {R"("providerId":"codex-sub","model":"m1")", nullptr, "codex", R"({"model":"m1","source":"managed-provider"})", "no-restrictions"},
        {R"("providerId":"codex-sub")", nullptr, "codex", R"({"source":"managed-provider"})", "no-restrictions"},
        {R"("providerId":"codex-sub")", R"({"permissionMode":"plan"})", "codex", R"({"source":"managed-provider"})", "suggest"},
        {R"("providerId":"codex-sub")", R"({"permissionMode":" fullAgency "})", "codex", R"({"source":"managed-provider"})", "no-restrictions"},
        {R"("providerId":"codex-sub")", R"({"permissionMode":"full-auto"})", "codex", R"({"source":"managed-provider"})", "auto-edit"},
        {R"("providerId":"codex-sub")", R"({"permissionMode":"   "})", "codex", R"({"source":"managed-provider"})", "auto-edit"},
        {R"("providerId":"codex-sub","runtime":"codex","runtimeConfig":{"x":1})", R"({"permissionMode":"fullAgency"})", "codex", R"({"x":1})", "full-auto"},
        {R"("providerId":"other","runtime":"claude-code","runtimeConfig":{"source":"managed-provider","model":"m","reasoningEffort":"h","keep":2})",
         nullptr, "claude-code", R"({"keep":2})", "bypassPermissions"},
        {R"("providerId":"other","runtime":"gemini","runtimeConfig":{"source":"managed-provider","model":"m"})", nullptr, "gemini", "", "yolo"},
        {R"("providerId":"codex-sub","runtime":"Codex")", nullptr, "codex", R"({"source":"managed-provider"})", "no-restrictions"},
        {R"("runtime":"Codex")", nullptr, "Codex", "", "fullAgency"},
        {"", R"({"runtime":"gemini"})", "gemini", "", "yolo"},
        {"", R"({"runtime":"gemini","permissionMode":"bypassPermissions"})", "gemini", "", "autoEdit"},
        {"", R"({"permissionMode":"custom"})", "", "", "custom"},
        {"", R"({"permissionMode":"manual"})", "", "", "auto"},
        {R"("permissionMode":"manual")", nullptr, "", "", "fullAgency"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.agent_extra) + " / " + (row.overrides ? row.overrides : "-"));
        std::string agent_json = R"({"id":"a","name":"Agent","enabled":true)" +
                                 std::string(*row.agent_extra ? "," : "") + row.agent_extra + "}";
        AgentConfig agent = proj_agent(agent_json.c_str());
        ChannelConfig channel;
        channel.id = "c";
        channel.enabled = true;
        if (row.overrides) channel.overrides = *read_channel_overrides(Json::parse(row.overrides), "o");
        ImConfig c = to_im_config(channel, agent);
        EXPECT_EQ(c.runtime.value_or(""), row.runtime);
        EXPECT_EQ(c.runtime_config ? c.runtime_config->get().dump() : "", row.runtime_config);
        EXPECT_EQ(c.permission_mode, row.mode);
    }
}

TEST(ChannelProjectionTest, RecordFieldsAndIdentity) {
    AgentConfig agent = proj_agent(R"({"id":"a","name":"Agent","enabled":false,"model":"agent-model","providerId":"p",)"
                                   R"("heartbeat":{"intervalMinutes":5},"mcpServersJson":"[]"})");
    agent.workspace_path = "/ws";
    auto channel = *read_channel_config(
        Json::parse(R"({"id":"c","type":"openclaw:lark","name":"Own","enabled":true,"model":"chan","overrides":{"model":""},)"
                    R"("openclawPluginId":"lark","allowedUsers":["u"]})"),
        "c");
    ImConfig c = to_im_config(channel, agent);
    EXPECT_EQ(c.name, "Agent");
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(c.model, "");
    EXPECT_EQ(c.provider_id, "p");
    EXPECT_EQ(c.bot_token, "");
    EXPECT_EQ(c.default_workspace_path, "/ws");
    EXPECT_EQ(c.heartbeat_config->interval_minutes, 5u);
    EXPECT_TRUE(c.group_tools_deny.empty());
    EXPECT_EQ(c.allowed_users, std::vector<std::string>{"u"});

    EXPECT_EQ(ImRuntimeIdentity::from_runtime_config(std::nullopt, JsonValue(Json{{"source", "managed-provider"}})),
              (ImRuntimeIdentity{"builtin", std::nullopt}));
    EXPECT_EQ(ImRuntimeIdentity::from_runtime_config("codex", JsonValue(Json{{"source", "managed-provider"}})),
              (ImRuntimeIdentity{"codex", "managed-provider"}));
    EXPECT_EQ(ImRuntimeIdentity::from_runtime_config("codex", std::nullopt), (ImRuntimeIdentity{"codex", "system-cli"}));
    EXPECT_EQ(managed_permission_for_display("suggest"), "plan");
    EXPECT_EQ(managed_permission_for_display("no-restrictions"), "fullAgency");
    EXPECT_EQ(managed_permission_for_display("auto-edit"), "auto");
    EXPECT_EQ(host_interaction_to_json({"native-card"}).dump(), R"({"askUserQuestion":"native-card"})");
}

class StartConfigTest : public pm::test::TempHomeTest {
protected:
    void write(const char* name, const std::string& text) {
        std::filesystem::create_directories(home.data_dir());
        std::ofstream(home.data_dir() / name) << text;
    }
};

TEST_F(StartConfigTest, OnlyEnabledUnarchivedStartableChannelsStartWithHeartbeatsOff) {
    write("config.json",
          R"({"agents":[)"
          R"({"id":"on","name":"N","enabled":true,"workspacePath":"/ws/on","heartbeat":{"enabled":true,"intervalMinutes":7},"channels":[)"
          R"({"id":"tg","type":"telegram","enabled":true,"botToken":"t"},{"id":"off","type":"telegram","enabled":false,"botToken":"t"},)"
          R"({"id":"empty","type":"telegram","enabled":true,"botToken":""},{"id":"fs","type":"feishu","enabled":true,"feishuAppId":"i"},)"
          R"({"id":"dt","type":"dingtalk","enabled":true,"dingtalkClientId":"i","dingtalkClientSecret":""},)"
          R"({"id":"oc","type":"openclaw:x","enabled":true},{"id":"ok","type":"openclaw:x","enabled":true,"openclawPluginId":"x"}]},)"
          R"({"id":"dis","name":"N","enabled":false,"workspacePath":"/ws/dis","channels":[{"id":"d1","type":"telegram","enabled":true,"botToken":"t"}]},)"
          R"({"id":"arch","name":"N","enabled":true,"workspacePath":"/ws/arch/","channels":[{"id":"a1","type":"telegram","enabled":true,"botToken":"t"}]}],)"
          R"("imBotConfigs":[{"id":"b","botToken":"t","allowedUsers":[],"permissionMode":"p","enabled":false},)"
          R"({"id":"b","botToken":"t2","allowedUsers":[],"permissionMode":"p","enabled":true}]})");
    write("projects.json", R"([{"agentId":"someone","path":"/ws/arch","archivedAt":"2026-01-01"},{"agentId":"on","archivedAt":""}])");
    const auto dir = home.data_dir();
    auto start = current_agent_channel_start_config(dir, "on", "tg");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->agent.workspace_path, "/ws/on");
    EXPECT_EQ(start->bot.heartbeat_config, ([] {
                  HeartbeatConfig off;
                  off.enabled = false;
                  return off;
              }()));
    EXPECT_TRUE(current_agent_channel_start_config(dir, "on", "ok"));
    for (auto [agent, channel] : {std::pair{"on", "off"}, {"on", "empty"}, {"on", "fs"}, {"on", "dt"}, {"on", "oc"},
                                  {"dis", "d1"}, {"arch", "a1"}, {"on", "d1"}})
        EXPECT_FALSE(current_agent_channel_start_config(dir, agent, channel)) << agent << "/" << channel;

    auto bot = current_legacy_bot_config(dir, "b");
    ASSERT_TRUE(bot);
    EXPECT_EQ(bot->bot_token, "t2");

    auto agents = read_agent_configs_from_disk(dir);
    auto archived = read_archived_agent_workspaces_from_disk(dir);
    auto missing = find_missing_startable_agent_channels(agents, {{"on", "tg"}}, {}, archived);
    EXPECT_EQ(missing, (std::vector<AgentChannelKey>{{"on", "ok"}}));
    EXPECT_TRUE(find_missing_startable_agent_channels(agents, {}, {{"on", "tg"}, {"on", "ok"}}, archived).empty());
    EXPECT_TRUE(should_report_missing_configured_channel(agents[2], agents[2].channels[0]));
}

} // namespace
} // namespace pm::im
