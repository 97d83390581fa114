// The read-only views of the running IM channels (the channel list for agents and the CLI, the
// per-agent runtime status) and the removal of an MCP server's references from the tasks. The
// views copy the running maps first (im takes their locks) and read health records afterwards.
#include "im/control/for_management_api.hpp"
#include "management_api/envelope.hpp"
#include "management_api/routes.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "tasks/task_store.hpp"

#include <algorithm>

namespace pm::management_api {

using runtime::awaitable;

namespace {

struct ListedChannel {
    std::string bot_id;
    std::string platform;
    std::string name;
    std::optional<std::string> agent_name;
    im::ChannelViewPtr channel;
};

struct SnapshotChannel {
    std::string channel_id;
    std::string channel_type;
    im::ChannelViewPtr channel;
};

struct AgentSnapshot {
    std::string agent_id;
    std::string agent_name;
    bool enabled = false;
    std::vector<SnapshotChannel> channels;
};


} // namespace

awaitable<net::HttpResponse> list_im_channels_handler(RouteContext& ctx, net::HttpRequest&) {
    std::vector<ListedChannel> listed;
    if (auto agents = ctx.state.agent_state()) {
        for (auto& agent : co_await im::running_agents(*agents)) {
            for (auto& [agent_id, channel_id, bot] : agent.channels) {
                if (!bot) continue;
                listed.push_back({channel_id, bot->platform().text(), bot->name().value_or(channel_id), agent.name, bot});
            }
        }
    }
    if (auto bots = ctx.state.im_bots_state()) {
        for (auto& [agent_id, bot_id, bot] : co_await im::running_bots(*bots)) {
            if (!bot) continue;
            // An agent channel of the same id hides the stand-alone bot.
            bool shown = std::any_of(listed.begin(), listed.end(), [&](const auto& row) { return row.bot_id == bot_id; });
            if (shown) continue;
            listed.push_back({bot_id, bot->platform().text(), bot->name().value_or(bot_id), std::nullopt, bot});
        }
    }
    Json rows = Json::array();
    for (auto& row : listed) {
        auto health = co_await row.channel->get_state();
        rows.push_back(Json{{"agentName", json_or_null(row.agent_name)},
                            {"botId", row.bot_id},
                            {"name", row.name},
                            {"platform", row.platform},
                            {"status", std::string(im::im_status_text(health.status))}});
    }
    co_return json_reply(Json{{"channels", std::move(rows)}, {"ok", true}});
}

awaitable<net::HttpResponse> agent_runtime_status_handler(RouteContext& ctx, net::HttpRequest&) {
    auto agents = ctx.state.agent_state();
    if (!agents) co_return json_reply(Json{{"agents", Json::object()}, {"ok", true}});
    std::vector<AgentSnapshot> snapshots;
    for (auto& agent : co_await im::running_agents(*agents)) {
        AgentSnapshot snap{agent.agent_id, agent.name, agent.enabled, {}};
        for (auto& [agent_id, channel_id, bot] : agent.channels) {
            if (!bot) continue;
            snap.channels.push_back({channel_id, bot->platform().text(), bot});
        }
        snapshots.push_back(std::move(snap));
    }
    Json out = Json::object();
    for (auto& snap : snapshots) {
        Json channels = Json::array();
        for (auto& channel : snap.channels) {
            auto health = co_await channel.channel->get_state();
            channels.push_back(Json{{"activeSessions", health.active_sessions.size()},
                                    {"channelId", channel.channel_id},
                                    {"channelType", channel.channel_type},
                                    {"errorMessage", json_or_null(health.error_message)},
                                    {"lastMessageAt", json_or_null(health.last_message_at)},
                                    {"restartCount", health.restart_count},
                                    {"status", std::string(im::im_status_text(health.status))},
                                    {"uptimeSeconds", health.uptime_seconds}});
        }
        out[snap.agent_id] = Json{{"agentId", snap.agent_id},
                                  {"agentName", snap.agent_name},
                                  {"channels", std::move(channels)},
                                  {"enabled", snap.enabled}};
    }
    co_return json_reply(Json{{"agents", std::move(out)}, {"ok", true}});
}

namespace {

struct RemoveMcpReferencesRequest {
    std::string server_id;
};

Result<RemoveMcpReferencesRequest> remove_mcp_references_request(const Json& value) {
    JsonFields r(value, "");
    RemoveMcpReferencesRequest out;
    out.server_id = PM_TRY(r.string("serverId"));
    return out;
}

} // namespace

awaitable<net::HttpResponse> remove_mcp_references_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<RemoveMcpReferencesRequest>(request, remove_mcp_references_request);
    if (!in) co_return in.error();
    if (trim_ascii(in->server_id).empty()) co_return json_reply(plain_failure("serverId is required"));
    if (!ctx.services.tasks) co_return json_reply(plain_failure("Task store is not initialized"));
    auto removed = co_await ctx.services.tasks->remove_mcp_server_references(in->server_id);
    if (!removed) co_return json_reply(plain_failure("Task cleanup failed: " + removed.error()));
    OrderedJson out;
    out["ok"] = true;
    out["taskUpdated"] = *removed;
    out["cronUpdated"] = 0;
    co_return ordered_reply(out);
}

} // namespace pm::management_api
