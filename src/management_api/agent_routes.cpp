// The agent routes that act on running channels: a reload after the caller saved an agent's
// settings, and stopping one channel or all of an agent's channels. The work is channel
// control's; these bodies check the shared state they need, in a fixed order, and shape replies.
#include "core/logger.hpp"
#include "im/control/for_management_api.hpp"
#include "management_api/envelope.hpp"
#include "management_api/routes.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"

namespace pm::management_api {

using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

struct AgentReloadConfigRequest {
    std::string agent_id;
    im::AgentConfigPatch patch;
};

struct AgentStopChannelRequest {
    std::string agent_id;
    std::string channel_id;
};

Result<AgentReloadConfigRequest> agent_reload_config_request(const Json& value) {
    JsonFields r(value, "");
    AgentReloadConfigRequest out;
    out.agent_id = PM_TRY(r.string("agentId"));
    const Json* patch = PM_TRY(r.object("patch"));
    out.patch = PM_TRY(im::read_agent_config_patch(*patch, "patch"));
    return out;
}

Result<AgentStopChannelRequest> agent_stop_channel_request(const Json& value) {
    JsonFields r(value, "");
    AgentStopChannelRequest out;
    out.agent_id = PM_TRY(r.string("agentId"));
    out.channel_id = PM_TRY(r.string("channelId"));
    return out;
}

Result<std::string> agent_id_request(const Json& value) { return JsonFields(value, "").string("agentId"); }

// The IM state the routes hand to channel control, or the reply naming the first piece missing.
// The application handle is asked for only where a route needs it.
Result<im::ImBackground, Json> agent_route_background(RouteContext& ctx, bool needs_app) {
    im::ImBackground bg;
    bg.agents = ctx.state.agent_state();
    if (!bg.agents) return tl::unexpected(plain_failure("Agent state unavailable"));
    bg.sidecars = ctx.state.sidecar_state();
    if (!bg.sidecars) return tl::unexpected(plain_failure("Sidecar manager unavailable"));
    bg.app = ctx.services.app_handle ? ctx.services.app_handle() : nullptr;
    if (needs_app && !bg.app) return tl::unexpected(plain_failure("App not initialized"));
    bg.bots = ctx.state.im_bots_state();
    bg.dirs = ctx.services.dirs;
    // Without a home the routes keep the channels' files in the local data folder, not in ".".
    bg.dirs.data = ctx.services.dirs.data_or_local();
    bg.services = ctx.services.im_runtime;
    return bg;
}

} // namespace

awaitable<net::HttpResponse> agent_reload_config_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<AgentReloadConfigRequest>(request, agent_reload_config_request);
    if (!in) co_return in.error();
    auto bg = agent_route_background(ctx, true);
    if (!bg) co_return json_reply(bg.error());
    auto reloaded = co_await im::reload_agent_config_from_disk(*bg, in->agent_id, std::move(in->patch));
    Json reply{{"ok", reloaded.has_value()}, {"agentId", in->agent_id}};
    if (!reloaded) reply["error"] = reloaded.error();
    co_return json_reply(reply);
}

awaitable<net::HttpResponse> agent_stop_channel_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<AgentStopChannelRequest>(request, agent_stop_channel_request);
    if (!in) co_return in.error();
    auto bg = agent_route_background(ctx, true);
    if (!bg) co_return json_reply(bg.error());
    auto stopped = co_await im::stop_agent_channel_runtime(*bg, in->agent_id, in->channel_id);
    Json reply{{"ok", stopped.has_value()}, {"agentId", in->agent_id}, {"channelId", in->channel_id}};
    if (stopped)
        reply["stopped"] = *stopped;
    else
        reply["error"] = stopped.error();
    co_return json_reply(reply);
}

awaitable<net::HttpResponse> agent_stop_channels_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto agent_id = read_body<std::string>(request, agent_id_request);
    if (!agent_id) co_return agent_id.error();
    auto bg = agent_route_background(ctx, false);
    if (!bg) co_return json_reply(bg.error());
    auto stopped = co_await im::stop_agent_channels_runtime(*bg, *agent_id);
    if (!stopped) co_return json_reply(Json{{"ok", false}, {"agentId", *agent_id}, {"error", stopped.error()}});
    unified_log(LogLevel::Info, "[management] stopped " + std::to_string(*stopped) + " channel(s) for agent " + *agent_id);
    co_return json_reply(Json{{"ok", true}, {"agentId", *agent_id}, {"stoppedChannels", *stopped}});
}

} // namespace pm::management_api
