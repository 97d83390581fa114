/*
 * Binds the front end's plugin commands to the coroutines that do the work, turning named
 * arguments into typed parameters and counts or results into JSON. Installing, removing and
 * listing plugins need the bridge state alone; the other commands also need the running agents and
 * the IM runtime, and are registered only when both are given. The gateway and QR handlers share
 * one path: agent and channel ids are resolved to a bridge port, and the request then goes to that
 * port.
 */
#include "im/model/running.hpp"
#include "im/plugin_bridge/catalogue.hpp"
#include "im/plugin_bridge/channel_ops.hpp"
#include "im/plugin_bridge/service.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"

namespace pm::im::plugin_bridge {

using runtime::awaitable;

void register_plugin_bridge_commands(ipc::Registry& r, PluginBridgePtr state, PluginChannelServices channels) {
    // Lambda captures live in the stored handler, not in the coroutine frame, so that handler has
    // to outlive each call still in progress.
    r.async("cmd_install_openclaw_plugin", ipc::args(ipc::str("npmSpec")),
            [state](std::string npm_spec) -> awaitable<Result<Json>> {
                co_return co_await install_openclaw_plugin(state, std::move(npm_spec));
            });
    r.async("cmd_uninstall_openclaw_plugin", ipc::args(ipc::str("pluginId")),
            [state](std::string plugin_id) -> awaitable<Result<void>> {
                co_return co_await uninstall_openclaw_plugin(state, std::move(plugin_id));
            });
    r.async("cmd_list_openclaw_plugins", ipc::args(), [state]() -> awaitable<Result<Json>> {
        co_return co_await list_openclaw_plugins(state->plugins_root);
    });
    if (!channels.agents || !channels.im_runtime) return;
    // Moved once into shared storage, so the four handlers below hold the same services instead of
    // a copy each.
    auto ch = std::make_shared<PluginChannelServices>(std::move(channels));
    r.async("cmd_plugin_restart_gateway",
            ipc::args(ipc::str("agentId"), ipc::str("channelId"), ipc::opt_str("accountId")),
            [ch](std::string agent_id, std::string channel_id, std::optional<std::string> account_id)
                -> awaitable<Result<Json>> {
                // A failed lookup ends the command here with its own error text, and no request is
                // sent.
                PM_CO_TRY(auto port, co_await get_bridge_port(*ch->agents, agent_id, channel_id));
                co_return co_await restart_gateway(port, std::move(account_id));
            });
    r.async("cmd_plugin_qr_login_start", ipc::args(ipc::str("agentId"), ipc::str("channelId")),
            [ch](std::string agent_id, std::string channel_id) -> awaitable<Result<Json>> {
                PM_CO_TRY(auto port, co_await get_bridge_port(*ch->agents, agent_id, channel_id));
                co_return co_await qr_login_start(port, std::nullopt);
            });
    r.async("cmd_plugin_qr_login_wait",
            ipc::args(ipc::str("agentId"), ipc::str("channelId"), ipc::opt_str("sessionKey")),
            [ch](std::string agent_id, std::string channel_id, std::optional<std::string> session_key)
                -> awaitable<Result<Json>> {
                PM_CO_TRY(auto port, co_await get_bridge_port(*ch->agents, agent_id, channel_id));
                co_return co_await qr_login_wait(port, std::nullopt, std::move(session_key));
            });
    r.async("cmd_restart_channels_using_plugin", ipc::args(ipc::str("pluginId")),
            [ch, state](std::string plugin_id) -> awaitable<Result<Json>> {
                ChannelRestartDeps deps{*ch->im_runtime->bots, *ch->im_runtime->locks, ch->data_dir};
                // The getter may be unset; a null handle is then passed on and the restart is
                // still requested.
                auto app = ch->app_handle ? ch->app_handle() : nullptr;
                auto counts = co_await restart_channels_using_plugin(deps, *state->senders, app, ch->agents, ch->sidecars,
                                                                     std::move(plugin_id));
                co_return Json{{"failed", counts.failed}, {"restarted", counts.restarted}};
            });
}

} // namespace pm::im::plugin_bridge
