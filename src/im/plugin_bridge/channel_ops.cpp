/*
 * Sends commands to a bridge over loopback HTTP and replaces running channel instances. The three
 * gateway calls differ in route, timeout and body and share one POST helper, while the port they
 * need comes from a lookup in the agent map. A restart holds the channel's lifecycle lock from
 * start to end but takes the agents mutex only for short map accesses, so it looks the agent up
 * again after each slow step. Restarting by plugin runs that same restart for one channel after
 * another.
 */
#include "im/plugin_bridge/channel_ops.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "im/model/start_config.hpp"
#include "net/http_types.hpp"
#include "net/loopback_client.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "sidecar/shutdown.hpp"

namespace pm::im::plugin_bridge {

using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

// The label opens each error text, so a failed call reads like "QR login start request failed:
// ...".
struct GatewayRoute {
    std::string_view path;
    std::string_view label;  // "Restart gateway", "QR login start", ...
    std::chrono::milliseconds timeout;
};

constexpr GatewayRoute kRestartGateway{"/restart-gateway", "Restart gateway", std::chrono::seconds(15)};
constexpr GatewayRoute kQrLoginStart{"/qr-login-start", "QR login start", std::chrono::seconds(30)};
constexpr GatewayRoute kQrLoginWait{"/qr-login-wait", "QR login wait", std::chrono::seconds(45)};

// The route is held by reference while the coroutine is suspended, so it has to outlive the call;
// the constants above do. Transport, parse and status failures each get their own wording.
awaitable<Result<Json>> gateway_post(std::uint16_t port, const GatewayRoute& route, Json body) {
    net::LoopbackClient client;
    const std::string label(route.label);
    auto reply = co_await client.request(port, "POST", std::string(route.path), {{"Content-Type", "application/json"}},
                                         dump_compact(body), route.timeout);
    if (!reply) co_return Unexpected(label + " request failed: " + reply.error());
    // The body is read as JSON before the status is looked at, as the bridge's replies always are.
    auto parsed = parse_json(reply->body);
    if (!parsed) co_return Unexpected(label + " parse failed: " + parsed.error());
    // Anything outside 200 to 299 fails, redirects included, and the reply's JSON goes into the
    // error text.
    if (reply->status < 200 || reply->status > 299)
        co_return Unexpected(label + " failed (" + net::status_with_reason(reply->status) + "): " + dump_compact(*parsed));
    co_return std::move(*parsed);
}

// Without an account the key is left out, not sent as null, so the body is {}.
Json account_body(const std::optional<std::string>& account_id) {
    Json body = Json::object();
    if (account_id) body["accountId"] = *account_id;
    return body;
}

} // namespace

awaitable<Result<std::uint16_t>> get_bridge_port(AgentState& agents, std::string agent_id, std::string channel_id) {
    ChannelViewPtr channel;
    {
        auto guard = co_await agents.mutex.lock();
        auto agent = agents.agents.find(agent_id);
        if (agent == agents.agents.end()) co_return Unexpected("Agent '" + agent_id + "' not found");
        auto it = agent->second.channels.find(channel_id);
        // An entry whose bot pointer is empty is reported just like a missing channel.
        if (it == agent->second.channels.end() || !it->second.bot)
            co_return Unexpected("Channel '" + channel_id + "' not found on agent '" + agent_id + "'");
        channel = it->second.bot;
        // The bridge's own lock is taken while the map is still held, in that order.
        auto port = co_await channel->bridge_port();
        if (!port) co_return Unexpected(std::string("Channel has no Bridge process (not an OpenClaw plugin)"));
        co_return *port;
    }
}

awaitable<Result<Json>> restart_gateway(std::uint16_t port, std::optional<std::string> account_id) {
    co_return co_await gateway_post(port, kRestartGateway, account_body(account_id));
}

awaitable<Result<Json>> qr_login_start(std::uint16_t port, std::optional<std::string> account_id) {
    co_return co_await gateway_post(port, kQrLoginStart, account_body(account_id));
}

awaitable<Result<Json>> qr_login_wait(std::uint16_t port, std::optional<std::string> account_id,
                                      std::optional<std::string> session_key) {
    Json body = account_body(account_id);
    if (session_key) body["sessionKey"] = *session_key;
    // The bridge is told to wait 40 s while the HTTP request allows 45 s, which leaves 5 s for its
    // own answer to arrive before the client gives up.
    body["timeoutMs"] = 40000;
    co_return co_await gateway_post(port, kQrLoginWait, std::move(body));
}

// ---- Restarts ----

namespace {

// Shuts a freshly built instance down again: success with false, or the shutdown's error.
awaitable<Result<bool>> discard_instance(BotRuntime& bots, ChannelViewPtr instance, SidecarsPtr sidecars,
                                         std::string channel_id) {
    // channel_id is used twice in this call, so it is copied into the instance and not moved.
    auto stopped = co_await bots.shutdown_bot_instance(ChannelInstance{std::move(instance), channel_id}, sidecars, channel_id);
    if (!stopped) co_return Unexpected(stopped.error());
    co_return false;
}

} // namespace

// Gives true only when the new instance was filed in the agent's map. False means there was
// nothing to restart, or the agent or slot changed while the new instance was being built. The
// lifecycle lock is taken before the agents mutex.
awaitable<Result<bool>> restart_agent_channel_instance(ChannelRestartDeps deps, AppHandlePtr app, AgentStatePtr agents,
                                                       SidecarsPtr sidecars, std::string agent_id, std::string channel_id) {
    auto lifecycle = deps.locks.agent_channel_lifecycle_lock(agent_id, channel_id);
    auto lifecycle_guard = co_await lifecycle->lock();

    // Read before the old instance is touched: with no start config the running channel stays as
    // it is. The closure may capture by reference because this frame stays suspended until it is
    // done.
    auto start = co_await runtime::blocking(
        [&] { return current_agent_channel_start_config(deps.data_dir, agent_id, channel_id); });
    if (!start) co_return false;
    ImConfig config = std::move(start->bot);
    start.reset();

    std::optional<ChannelInstance> old;
    {
        auto guard = co_await agents->mutex.lock();
        auto agent = agents->agents.find(agent_id);
        if (agent == agents->agents.end()) co_return false;
        auto it = agent->second.channels.find(channel_id);
        if (it == agent->second.channels.end()) co_return false;
        // Taken out of the map under the mutex but shut down after its release, so a slow shutdown
        // doesn't block other users of the map. From here the channel is missing from the map
        // until the new instance is filed.
        old = std::move(it->second);
        agent->second.channels.erase(it);
    }
    // Fetched before the old instance is moved away, then passed to the new one.
    std::shared_ptr<PendingCronEvents> pending = old->bot ? old->bot->pending_cron_events() : nullptr;

    // A failed shutdown is only logged; the restart goes on.
    if (auto stopped = co_await deps.bots.shutdown_bot_instance(std::move(*old), sidecars, channel_id); !stopped)
        unified_log(LogLevel::Warn,
                    "[agent] Failed to fully shutdown channel " + channel_id + " before restart: " + stopped.error());
    // Moving out of an optional leaves it engaged, so the reset is what drops the remains.
    old.reset();

    // An error here or in the creation below returns with the old channel already shut down and
    // unfiled.
    auto permit = PM_CO_TRY(sidecar::begin_spawn_permit(sidecars));
    PM_CO_TRY(auto created, co_await deps.bots.create_bot_instance(app, sidecars, permit, channel_id, std::move(config), agent_id,
                                                                   pending));
    ChannelViewPtr instance = std::move(created.instance);

    std::optional<AgentChannelLink> link;
    {
        auto guard = co_await agents->mutex.lock();
        auto agent = agents->agents.find(agent_id);
        // The mutex was free during the build, so the agent may be gone; the link then stays empty
        // and the new instance is discarded.
        if (agent != agents->agents.end()) link = agent->second.link_for(channel_id);
    }
    if (!link) {
        permit.release();
        co_return co_await discard_instance(deps.bots, std::move(instance), sidecars, channel_id);
    }
    // Set before filing, so nobody finds the instance in the map without its link.
    if (auto cell = instance->agent_link()) co_await cell->set(std::move(link));

    bool filed = false;
    {
        auto guard = co_await agents->mutex.lock();
        auto agent = agents->agents.find(agent_id);
        // Checked once more, since an instance filed in the meantime must not be replaced; in that
        // case the new one is discarded.
        if (agent != agents->agents.end() && !agent->second.channels.contains(channel_id)) {
            agent->second.channels.emplace(channel_id, ChannelInstance{instance, channel_id});
            filed = true;
        }
    }
    permit.release();
    if (filed) co_return true;
    co_return co_await discard_instance(deps.bots, std::move(instance), sidecars, channel_id);
}

awaitable<PluginRestartCounts> restart_channels_using_plugin(ChannelRestartDeps deps, BridgeSenders& senders,
                                                             AppHandlePtr app, AgentStatePtr agents, SidecarsPtr sidecars,
                                                             std::string plugin_id) {
    // Channels without an owner and restarts that give false count in neither field: of four bots
    // with one unowned, one false, one error and one success, the result is restarted 1, failed 1.
    PluginRestartCounts counts;
    auto bot_ids = co_await senders.get_bot_ids_using_plugin(plugin_id);
    if (bot_ids.empty()) co_return counts;
    unified_log(LogLevel::Info,
                "[agent] Restarting " + std::to_string(bot_ids.size()) + " channel(s) using plugin " + plugin_id);
    for (const auto& bot_id : bot_ids) {
        std::optional<std::string> owner;
        {
            auto guard = co_await agents->mutex.lock();
            for (const auto& [agent_id, agent] : agents->agents)
                if (agent.channels.contains(bot_id)) {
                    // Copied out of the map, because the name is used after the guard ends. The
                    // guard has to end first, as the restart locks the same mutex.
                    owner = agent_id;
                    break;
                }
        }
        if (!owner) {
            unified_log(LogLevel::Warn, "[agent] Bot " + bot_id + " not found in ManagedAgents, skipping restart");
            continue;
        }
        auto outcome = co_await restart_agent_channel_instance(deps, app, agents, sidecars, *owner, bot_id);
        if (!outcome) {
            unified_log(LogLevel::Warn, "[agent] Failed to restart channel " + bot_id + ": " + outcome.error());
            ++counts.failed;
        } else if (*outcome) {
            unified_log(LogLevel::Info, "[agent] Channel " + bot_id + " restarted successfully");
            ++counts.restarted;
        }
    }
    // Sent once after the whole batch, even when every restart failed, but not when no bot uses
    // the plugin.
    if (app) (void)app->emit_all("agent:status-changed", nlohmann::ordered_json(nullptr));
    co_return counts;
}

} // namespace pm::im::plugin_bridge
