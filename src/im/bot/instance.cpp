#include "im/bot/instance.hpp"

#include "core/logger.hpp"
#include "im/model/projection.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"

namespace pm::im::bot {

TurnSemaphore::TurnSemaphore(std::size_t permits) : tokens_(permits) {
    for (std::size_t i = 0; i < permits; ++i) tokens_.try_send(1);
}

awaitable<TurnSemaphore::Permit> TurnSemaphore::acquire() {
    // The token channel is never closed, so a receive ends with a token (or an abort).
    co_await tokens_.recv();
    co_return Permit(this);
}

std::optional<TurnSemaphore::Permit> TurnSemaphore::try_acquire() {
    if (!tokens_.try_recv()) return std::nullopt;
    return Permit(this);
}

bool OutageNotices::may_tell(const std::string& session_key) {
    const auto now = runtime::now();
    std::lock_guard lock(mutex_);
    auto [it, fresh] = told_at_.try_emplace(session_key, now);
    if (fresh) return true;
    if (now - it->second < kQuiet) return false;
    it->second = now;
    return true;
}

void OutageNotices::delivered(const std::string& session_key) {
    std::lock_guard lock(mutex_);
    told_at_.erase(session_key);
}

std::optional<std::string> StartHolds::keep_if_held(const std::string& session_key,
                                                    const std::function<void()>& keep) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(session_key);
    if (it == held_.end()) return std::nullopt;
    keep();
    return it->second;
}

void StartHolds::failed(const std::string& session_key, std::string error, std::optional<std::string> session_id) {
    std::lock_guard lock(mutex_);
    held_[session_key] = std::move(error);
    if (session_id) session_ids_[session_key] = std::move(*session_id);
}

void StartHolds::started(const std::string& session_key) {
    std::lock_guard lock(mutex_);
    held_.clear();
    session_ids_.erase(session_key);
}

std::optional<std::string> StartHolds::kept_session_id(const std::string& session_key) const {
    std::lock_guard lock(mutex_);
    auto it = session_ids_.find(session_key);
    if (it == session_ids_.end()) return std::nullopt;
    return it->second;
}

BotSettings BotSettings::from_config(const ImConfig& config) {
    BotSettings s;
    std::optional<JsonValue> env;
    if (config.provider_env_json) {
        if (auto parsed = parse_json(*config.provider_env_json)) env = JsonValue(*parsed);
    }
    s.permission_mode = make_cell(config.permission_mode);
    s.runtime = make_cell(normalize_runtime_type(config.runtime));
    s.runtime_config = make_cell(config.runtime_config);
    s.model = make_cell(config.model);
    s.provider_env = make_cell(std::move(env));
    s.mcp_servers_json = make_cell(config.mcp_servers_json);
    s.allowed_users = make_cell(config.allowed_users);
    s.group_permissions = make_cell(config.group_permissions);
    s.group_activation_always = make_cell(config.group_activation == std::optional<std::string>("always"));
    s.group_tools_deny = make_cell(config.group_tools_deny);
    return s;
}

HeartbeatAiCells BotSettings::heartbeat_cells() const {
    return HeartbeatAiCells{provider_env, model, mcp_servers_json, runtime, runtime_config};
}

std::string_view BotContext::status_event() const {
    return agent_id ? "agent:status-changed" : "im:status-changed";
}

ImBotInstance::ImBotInstance(BotContextPtr context, ImConfig config)
    : ChannelParts(context->health, context->router, context->consumers, context->pending_cron_events,
                   context->heartbeat_wake),
      context_(std::move(context)),
      config_(std::move(config)) {
    context_->work_gate = work_gate();
    context_->agent_link = agent_link();
    context_->pending_cron_events = pending_cron_events();
    set_identity(config_.platform, config_.name);
}

void ImBotInstance::signal_shutdown() {
    context_->shutdown.cancel();
    listen_handle.abort();
    if (heartbeat_handle) heartbeat_handle->abort();
    sidecar_stop_handle.abort();
}

runtime::awaitable<void> ImBotInstance::save_held_messages() {
    if (auto saved = co_await context_->inbox->close(); !saved)
        core::unified_log(core::LogLevel::Warn, "[im] Failed to persist buffer on shutdown: " + saved.error());
    co_await context_->adapter->flush_dedup_cache();
}

runtime::awaitable<std::optional<std::uint16_t>> ImBotInstance::bridge_port() {
    if (!bridge_process || !context_->bridge) co_return std::nullopt;
    auto guard = co_await bridge_process->mutex.lock();
    if (!bridge_process->process) co_return std::nullopt;
    co_return context_->bridge->port;
}

ImBotInstancePtr as_bot_instance(const ChannelViewPtr& view) {
    return std::dynamic_pointer_cast<ImBotInstance>(view);
}

} // namespace pm::im::bot
