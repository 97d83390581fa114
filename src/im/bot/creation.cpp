#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "im/bot/lifecycle.hpp"
#include "im/bot/tasks.hpp"
#include "im/dingtalk/adapter.hpp"
#include "im/feishu/adapter.hpp"
#include "im/telegram/adapter.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "pm/strings.hpp"


namespace pm::im::bot {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;

namespace {

std::string quoted_or_none(const std::optional<std::string>& path) {
    if (!path) return "None";
    return "Some(\"" + *path + "\")";
}

fs::path resolve_workspace(const core::AppDirs& dirs, const std::optional<std::string>& configured) {
    if (configured && !configured->empty()) return fs::path(*configured);
    if (!dirs.home) return fs::path(".");
    fs::path fallback = dirs.data / "projects" / "dorv";
    std::error_code ec;
    if (fs::exists(fallback, ec)) return fallback;
    return *dirs.home;
}

std::string new_bind_code() { return "BIND_" + uuid_v4().substr(0, 8); }

// The adapter of a Telegram, Feishu or DingTalk channel; OpenClaw channels go through the bridge.
Result<AnyAdapter> platform_adapter(const BotEnvironment& env, const BotContext& ctx, const ImConfig& config) {
    const auto& q = ctx.queues;
    if (!env.http) return Unexpected(std::string("Failed to create HTTP client"));
    auto dedup_path = [&]() -> Result<fs::path> {
        const fs::path data = env.dirs.data_or_local();
        return ctx.agent_id ? agent_channel_dedup_path(data, *ctx.agent_id, ctx.bot_id) : bot_dedup_path(data, ctx.bot_id);
    };
    switch (ctx.platform.kind) {
    case ImPlatform::Kind::Telegram: {
        PlatformQueues queues{ctx.inbox, ctx.settings.allowed_users, q.approvals, q.group_events};
        auto base = service_base(env.telegram_api_base, telegram::kDefaultApiBase);
        return AnyAdapter(std::static_pointer_cast<TelegramAdapter>(
            std::make_shared<telegram::TelegramAdapter>(config, std::move(queues), env.http, env.dirs.home_data(),
                                                        std::move(base))));
    }
    case ImPlatform::Kind::Dingtalk: {
        auto path = PM_TRY(dedup_path());
        PlatformQueues queues{ctx.inbox, ctx.settings.allowed_users, q.approvals, q.group_events};
        auto base = service_base(env.dingtalk_api_base, dingtalk::kDefaultApiBase);
        return AnyAdapter(std::static_pointer_cast<DingtalkAdapter>(
            std::make_shared<dingtalk::DingtalkAdapter>(config, std::move(queues), path, env.http,
                                                        env.dirs.home_data(), std::move(base))));
    }
    case ImPlatform::Kind::Feishu: {
        auto path = PM_TRY(dedup_path());
        feishu::FeishuAdapterOptions options;
        options.inbox = ctx.inbox;
        options.approval_tx = q.approvals;
        options.question_tx = q.questions;
        options.group_event_tx = q.group_events;
        options.allowed_users = ctx.settings.allowed_users;
        options.dedup_path = path;
        options.host = env.feishu_host;
        options.client = env.http;
        options.data_dir = env.dirs.home_data();
        return AnyAdapter(std::static_pointer_cast<FeishuAdapter>(feishu::FeishuAdapter::create(config, std::move(options))));
    }
    case ImPlatform::Kind::OpenClaw: break;
    }
    return Unexpected(std::string("unreachable"));
}

struct BridgeStart {
    AnyAdapter adapter;
    std::unique_ptr<BridgeProcess> process;
    BridgeLink link;
};

awaitable<Result<BridgeStart>> start_bridge_once(const BotEnvironment& env, const BotContext& ctx, const ImConfig& config,
                                                 const fs::path& data_dir, sidecar::LifecycleSpawnPermit& permit,
                                                 sidecar::PortRetry& retry) {
    const std::uint16_t port = PM_CO_TRY(ctx.sidecars->allocate_port());
    retry.starting_on(port);
    std::uint16_t management_port = 0;
    if (const auto& published = ctx.sidecars->neighbours().management_port) management_port = published().value_or(0);
    const std::string folder_id = config.openclaw_plugin_id.value_or(ctx.platform.plugin_id);
    BridgeSpawnRequest request;
    request.plugin_dir = (env.dirs.data_or_local() / "openclaw-plugins" / folder_id).string();
    request.state_dir = data_dir / "openclaw-state";
    request.bot_id = ctx.bot_id;
    request.plugin_config = config.openclaw_plugin_config;
    request.port = port;
    request.management_port = management_port;
    request.port_retry = &retry;
    PM_CO_TRY(auto process, co_await env.bridge_launcher->spawn(std::move(request), permit));
    // Filed under the folder the bridge runs from: that is what removal and restarts name.
    co_await env.bridge_senders->register_bridge_sender(
        ctx.bot_id, plugin_bridge::BridgeSenderEntry{folder_id, ctx.inbox, process->pid()});
    auto adapter = env.bridge_launcher->make_adapter(ctx.platform.plugin_id, port);
    if (!adapter) {
        auto* child = process.get();
        (void)co_await runtime::blocking([child] { return child->kill_sync(); });
        co_await env.bridge_senders->unregister_bridge_sender(ctx.bot_id);
        co_return Unexpected(std::string(kBridgeScriptNotFound));
    }
    co_await apply_bridge_capabilities(*adapter, config.openclaw_enabled_tool_groups);
    co_return BridgeStart{AnyAdapter(std::static_pointer_cast<BridgeAdapter>(adapter)), std::move(process),
                          BridgeLink{ctx.platform.plugin_id, port}};
}

awaitable<Result<BridgeStart>> start_bridge(const BotEnvironment& env, const BotContext& ctx, const ImConfig& config,
                                            const fs::path& data_dir, sidecar::LifecycleSpawnPermit& permit) {
    sidecar::PortRetry retry("[bridge] Bridge of " + ctx.bot_id,
                             [sidecars = ctx.sidecars] { sidecars->step_past_lost_port(); });
    for (;;) {
        auto started = co_await start_bridge_once(env, ctx, config, data_dir, permit, retry);
        if (started || !retry.again()) co_return started;
    }
}

void emit_status(const BotContext& ctx, std::string_view event) {
    if (!ctx.app) return;
    OrderedJson payload = OrderedJson::object();
    payload["event"] = std::string(event);
    (void)ctx.app->emit_all(std::string(ctx.status_event()), payload);
}

} // namespace

awaitable<Result<CreatedInstance>> create_bot_instance_with_pending_cron_events(
    BotEnvironmentPtr env, std::shared_ptr<core::AppHandle> app, std::string bot_id, ImConfig config,
    std::optional<std::string> agent_id, sidecar::SharedSidecarState sidecars, sidecar::LifecycleSpawnPermit& permit,
    std::shared_ptr<PendingCronEvents> pending) {
    // An unsafe plugin id would name a folder outside the plugins' one: refused before anything starts.
    if (config.platform.kind == ImPlatform::Kind::OpenClaw) {
        for (const auto* id : {&config.platform.plugin_id, config.openclaw_plugin_id ? &*config.openclaw_plugin_id : nullptr})
            if (id)
                if (auto checked = check_plugin_id(*id); !checked) co_return Unexpected(checked.error());
    }
    // Older files move into the channel's folder before its workspace is resolved.
    unified_log(LogLevel::Info, "[im] Starting IM Bot " + bot_id + " (configured workspace: " +
                                    quoted_or_none(config.default_workspace_path) + ")");
    const fs::path im_data = env->dirs.data_or_local();
    const fs::path workspace = co_await runtime::blocking([&] {
        migrate_legacy_files(im_data, bot_id, *env->orphan_sweep);
        if (agent_id) migrate_bot_data_to_agent(im_data, bot_id, *agent_id);
        return resolve_workspace(env->dirs, config.default_workspace_path);
    });
    unified_log(LogLevel::Info, "[im] Resolved workspace: " + workspace.string());

    // The channel's own folder: its health record, its undelivered messages and a router.
    auto data_dir =
        PM_CO_TRY(agent_id ? agent_channel_data_dir(im_data, *agent_id, bot_id) : bot_data_dir(im_data, bot_id));
    const fs::path dir = data_dir;
    auto health = co_await runtime::blocking([&] { return std::make_shared<HealthManager>(dir / "state.json"); });
    co_await health->set_status(ImStatus::Connecting);
    auto buffer = co_await runtime::blocking([&] { return MessageBuffer::load_from_disk(dir / "buffer.json"); });
    // The record may predate the buffer's last change (a crash between two health writes).
    co_await health->set_buffered_messages(buffer.size());
    SessionRouter router = agent_id ? SessionRouter(workspace, *agent_id) : SessionRouter(workspace);

    // The chat sessions remembered in state.json come back, under their lifecycle locks.
    {
        auto sessions = (co_await health->get_state()).active_sessions;
        std::vector<std::string> ids;
        for (const auto& s : sessions) ids.push_back(s.session_id);
        auto held = co_await sidecar::acquire_session_lifecycle(sidecars, std::move(ids));
        co_await router.restore_sessions(std::move(sessions), sidecars->neighbours());
    }

    // Everything the channel's tasks share, with a fresh binding code.
    auto ctx = std::make_shared<BotContext>();
    ctx->app = app;
    ctx->sidecars = sidecars;
    ctx->bot_id = bot_id;
    ctx->agent_id = agent_id;
    ctx->platform = config.platform;
    ctx->configured_provider_id = config.provider_id;
    ctx->configured_name = config.name;
    ctx->workspace = workspace;
    ctx->bind_code = new_bind_code();
    ctx->settings = BotSettings::from_config(config);
    ctx->health = health;
    ctx->router = std::make_shared<SharedSessionRouter>(std::move(router));
    ctx->inbox = std::make_shared<ChannelInbox>(std::move(buffer), ctx->queues.inbound, agent_id);
    ctx->pending_cron_events = pending ? std::move(pending) : std::make_shared<PendingCronEvents>();
    ctx->heartbeat_wake = std::make_shared<runtime::Channel<HeartbeatWake>>(kHeartbeatWakeCapacity);

    // A plugin channel speaks through its own bridge process; the others through their platform.
    std::unique_ptr<BridgeProcess> bridge_process;
    if (config.platform.kind == ImPlatform::Kind::OpenClaw) {
        PM_CO_TRY(auto started, co_await start_bridge(*env, *ctx, config, data_dir, permit));
        ctx->adapter = std::make_shared<AnyAdapter>(std::move(started.adapter));
        ctx->bridge = started.link;
        bridge_process = std::move(started.process);
    } else {
        // The adapters read their proxy settings and dedup caches from disk.
        auto make_adapter = [&] { return platform_adapter(*env, *ctx, config); };
        PM_CO_TRY(auto adapter, co_await runtime::blocking(make_adapter));
        ctx->adapter = std::make_shared<AnyAdapter>(std::move(adapter));
    }

    // A channel whose credentials the platform refuses stops here, recorded as an error.
    auto verified = co_await ctx->adapter->verify_connection();
    if (!verified) {
        std::string text = "Bot connection verification failed: " + verified.error();
        unified_log(LogLevel::Error, "[im] " + text);
        if (bridge_process) {
            auto* child = bridge_process.get();
            if (auto killed = co_await runtime::blocking([child] { return child->kill_sync(); }); killed) {
                co_await env->bridge_senders->unregister_bridge_sender(bot_id);
            } else {
                unified_log(LogLevel::Error, "[im] Failed to terminate Plugin Bridge after verification error: " +
                                                 killed.error());
            }
            bridge_process.reset();
        }
        co_await health->set_bot_username(std::nullopt);
        co_await health->set_status(ImStatus::Error);
        co_await health->set_error(text);
        (void)co_await health->persist();
        co_return Unexpected(std::move(text));
    }

    // Online; Telegram also gets the bot's command menu.
    std::optional<std::string> username;
    if (std::string name = *verified; !name.empty()) username = name.starts_with('@') ? name.substr(1) : name;
    unified_log(LogLevel::Info, "[im] Bot verified: " + username.value_or("<no display name>"));
    co_await health->set_bot_username(username);
    co_await health->set_status(ImStatus::Online);
    co_await health->set_error(std::nullopt);
    emit_status(*ctx, "online");
    if (ctx->adapter->telegram()) {
        if (auto menu = co_await ctx->adapter->register_commands(); !menu)
            unified_log(LogLevel::Warn, "[im] Failed to register bot commands: " + menu.error());
    }

    auto instance = std::make_shared<ImBotInstance>(ctx, config);
    if (bridge_process) {
        instance->bridge_process = std::make_shared<SharedBridgeProcess>(std::move(bridge_process));
        instance->bridge_senders = env->bridge_senders;
    }

    // The channel's tasks: health persistence, listening, approvals, questions, sidecar stops,
    // the message loop and the idle collector.
    instance->persist_handle = health->start_persist_loop(health, ctx->shutdown.child());
    // What the last run held goes first, ahead of anything the platform brings now (and a message
    // it brings again is known).
    (void)co_await ctx->inbox->requeue_all();
    instance->listen_handle = runtime::spawn(run_listen_task(ctx->adapter, ctx->shutdown.child()), "im-listen");
    runtime::spawn(run_listen_watcher(bot_id, instance->listen_handle, health, ctx->shutdown), "im-listen-watcher");
    instance->approval_handle = runtime::spawn(run_approval_task(ctx), "im-approvals");
    instance->question_handle = runtime::spawn(run_question_task(ctx), "im-questions");
    {
        auto notices = sidecars->subscribe_removal_notices(sidecar::BrokenLock::TakenOver);
        instance->sidecar_stop_handle = runtime::spawn(
            run_sidecar_stop_subscriber(std::move(*notices), ctx->shutdown, ctx->consumers, sidecars), "im-sidecar-stop");
    }
    instance->main_loop_handle = runtime::spawn(run_main_loop(ctx, env->control), "im-main-loop");
    runtime::spawn(run_idle_collector(ctx), "im-idle-collector");

    // The status the start answers with (a Telegram binding is a link, others show the code).
    instance->started_at = runtime::now();
    ImBotStatus status;
    status.status = ImStatus::Online;
    status.bot_username = (co_await health->get_state()).bot_username;
    status.buffered_messages = ctx->inbox->size();
    if (config.platform.kind == ImPlatform::Kind::Telegram) {
        if (status.bot_username) status.bind_url = "https://t.me/" + *status.bot_username + "?start=" + ctx->bind_code;
    } else {
        status.bind_code = ctx->bind_code;
    }

    // One heartbeat per channel.
    HeartbeatConfig heartbeat = config.heartbeat_config.value_or(HeartbeatConfig{});
    auto runner = std::make_shared<HeartbeatRunner>(
        status.bot_username.value_or(bot_id), config.platform.kind == ImPlatform::Kind::Feishu ? "native-card" : "none",
        heartbeat, ctx->settings.heartbeat_cells(), ctx->pending_cron_events, ctx->work_gate, ctx->heartbeat_wake);
    instance->heartbeat_runner = runner;
    instance->heartbeat_config = runner->config();
    HeartbeatChannel channel{ctx->router, *ctx->adapter, health, ctx->session_turn_locks, agent_id.value_or(bot_id),
                             sidecars};
    instance->heartbeat_handle = runtime::spawn(
        HeartbeatRunner::run_loop(runner, ctx->shutdown.child(), ctx->heartbeat_wake, std::move(channel)), "im-heartbeat");

    // Scheduled results waiting from before the start wake the heartbeat at once.
    {
        auto lock = co_await ctx->pending_cron_events->mutex.lock();
        if (!ctx->pending_cron_events->events.empty())
            (void)ctx->heartbeat_wake->try_send(wake_for_pending_cron_event(ctx->pending_cron_events->events.front()));
    }
    unified_log(LogLevel::Info, "[im] Heartbeat runner spawned for bot " + bot_id);
    co_return CreatedInstance{std::move(instance), std::move(status)};
}

} // namespace pm::im::bot
