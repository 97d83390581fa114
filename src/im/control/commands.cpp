/*
 * Binds the front end's IM channel commands to the functions that carry them out. Each
 * registration names the command, declares how its arguments are decoded and supplies a coroutine
 * that forwards them, then turns the result into JSON. The handlers hold no state beyond their own
 * copy of the background context, whose agents, bots and services they share. Errors from the
 * functions that return a Result pass through to the caller.
 */
#include "im/control/commands.hpp"

#include "im/control/channel_lifecycle.hpp"
#include "im/control/group_admission.hpp"
#include "im/control/handover.hpp"
#include "im/control/reload.hpp"
#include "im/control/status.hpp"
#include "im/model/running.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"

namespace pm::im {

using runtime::awaitable;

// Every handler captures the context by value, because it runs long after this function and its
// parameter are gone.
void register_im_control_commands(ipc::Registry& r, ImBackground ctx) {
    // The stored records are read again by the start; the front end's copies only have to parse.
    // Built directly: these records have readers of their own, no nlohmann from_json.
    ipc::RecordArg<AgentConfig> agent_record{"agentConfig", [](const Json& j) { return read_agent_config(j, "agentConfig"); }};
    ipc::RecordArg<ChannelConfig> channel_record{"channelConfig",
                                                 [](const Json& j) { return read_channel_config(j, "channelConfig"); }};
    r.async("cmd_start_agent_channel",
            ipc::args(ipc::str("agentId"), ipc::str("channelId"), ipc::str("workspacePath"), agent_record, channel_record),
            [ctx](std::string agent_id, std::string channel_id, std::string workspace, AgentConfig,
                  ChannelConfig) -> awaitable<Result<OrderedJson>> {
                // The two decoded records are unnamed parameters: a malformed one is refused
                // during decoding, but their contents do not reach the start.
                auto status = PM_CO_TRY(co_await start_agent_channel(ctx, std::move(agent_id), std::move(channel_id),
                                                                     std::move(workspace)));
                co_return channel_status_json(status);
            });
    r.async("cmd_stop_agent_channel", ipc::args(ipc::str("agentId"), ipc::str("channelId")),
            [ctx](std::string agent_id, std::string channel_id) -> awaitable<Result<void>> {
                // The flag telling whether a channel was running is dropped, so stopping one that
                // was not running also succeeds.
                PM_CO_TRY_VOID(co_await stop_agent_channel_runtime(ctx, std::move(agent_id), std::move(channel_id)));
                co_return Result<void>{};
            });
    r.async("cmd_agent_channel_status", ipc::args(ipc::str("agentId"), ipc::str("channelId")),
            [ctx](std::string agent_id, std::string channel_id) -> awaitable<Result<OrderedJson>> {
                auto row = co_await agent_channel_status(ctx.agents, ctx.dirs, std::move(agent_id), std::move(channel_id));
                // A channel without a status row gives JSON null and not an error, so the caller
                // must be ready for null.
                co_return row ? channel_status_json(*row) : OrderedJson(nullptr);
            });
    r.async("cmd_agent_status", ipc::args(ipc::str("agentId")), [ctx](std::string agent_id) -> awaitable<Result<OrderedJson>> {
        co_return agent_status_json(co_await agent_status(ctx.agents, ctx.dirs, std::move(agent_id)));
    });
    r.async("cmd_all_agents_status", ipc::args(), [ctx]() -> awaitable<Result<OrderedJson>> {
        co_return agent_status_map_json(co_await all_agents_status(ctx.agents, ctx.dirs));
    });
    r.async("cmd_update_agent_config",
            ipc::args(ipc::str("agentId"),
                      ipc::RecordArg<AgentConfigPatch>{"patch",
                                                       [](const Json& j) { return read_agent_config_patch(j, "patch"); }}),
            [ctx](std::string agent_id, AgentConfigPatch patch) -> awaitable<Result<void>> {
                // The patch reaches the reload already decoded, so its errors come from applying
                // it and not from its shape.
                co_return co_await reload_agent_config_from_disk(ctx, std::move(agent_id), std::move(patch));
            });
    r.async("cmd_handover_session_to_channel",
            ipc::args(ipc::str("sessionId"), ipc::str("agentId"), ipc::str("channelId"), ipc::str("workspacePath"),
                      ipc::opt_str("sessionKey")),
            [ctx](std::string session_id, std::string agent_id, std::string channel_id, std::string workspace,
                  std::optional<std::string> session_key) -> awaitable<Result<OrderedJson>> {
                auto result = PM_CO_TRY(co_await handover_session_to_channel(ctx, std::move(session_id), std::move(agent_id),
                                                                             std::move(channel_id), std::move(workspace),
                                                                             std::move(session_key)));
                co_return handover_result_json(result);
            });
    r.async("cmd_session_new_with_surface_migration", ipc::args(ipc::str("oldSessionId"), ipc::str("sessionKey")),
            [ctx](std::string old_session_id, std::string session_key) -> awaitable<Result<OrderedJson>> {
                // The id comes back as plain text and is wrapped in an object, so the reply reads
                // {"newSessionId": "..."}.
                auto id = PM_CO_TRY(co_await session_new_with_surface_migration(ctx, std::move(old_session_id),
                                                                                std::move(session_key)));
                OrderedJson reply = OrderedJson::object();
                reply["newSessionId"] = id;
                co_return reply;
            });
    // The three group commands take the same arguments and differ only in the decision, so one
    // loop registers them. Another decision needs only a new row here.
    const std::pair<const char*, GroupDecision> decisions[] = {
        {"cmd_approve_group", GroupDecision::Approve},
        {"cmd_reject_group", GroupDecision::Reject},
        {"cmd_remove_group", GroupDecision::Remove},
    };
    for (const auto& [name, decision] : decisions) {
        r.async(name, ipc::args(ipc::str("botId"), ipc::str("groupId")),
                [ctx, decision](std::string bot_id, std::string group_id) -> awaitable<Result<void>> {
                    // The decision was copied into the handler, since the table above is local and
                    // ends with the registration.
                    co_return co_await decide_group(ctx, decision, std::move(bot_id), std::move(group_id));
                });
    }
    r.async("cmd_im_conversations", ipc::args(ipc::str("botId")), [ctx](std::string bot_id) -> awaitable<Result<OrderedJson>> {
        // Starts as an empty array, so a bot without conversations gives [] and not null.
        OrderedJson rows = OrderedJson::array();
        for (const auto& row : co_await im_conversations(ctx.bots, std::move(bot_id))) rows.push_back(im_conversation_json(row));
        co_return rows;
    });
}

} // namespace pm::im
