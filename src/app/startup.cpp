#include "app/startup.hpp"

#include "app/im_wiring.hpp"
#include "app/instance_lock.hpp"
#include "app/main_window.hpp"
#include "bridges/attachment_protocol.hpp"
#include "bridges/browser.hpp"
#include "bridges/litellm_cache.hpp"
#include "bridges/spill_inventory.hpp"
#include "core/utils/file_io.hpp"
#include "sidecar/cleanup.hpp"
#include "sidecar/forwarder.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/monitor.hpp"
#include "sidecar/recovery.hpp"
#include "sidecar/startup_barrier.hpp"
#include "tasks/scheduler_controller.hpp"
#include "commands/resource_sync.hpp"
#include "cron_task/init_recovery.hpp"
#include "cron_task/memory_auto_update.hpp"
#include "sidecar/spawn.hpp"
#include "search/search_engine.hpp"
#include "space/agents/connector.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/global_shortcut.hpp"
#include "desktop/macos_fixes.hpp"
#include "desktop/tray.hpp"
#include "desktop/updater.hpp"
#include "desktop/wake_lock.hpp"
#include "floating_ball/floating_ball.hpp"
#include "core/app_handle.hpp"
#include "core/config_io.hpp"
#include "core/crash_artifact_retention.hpp"
#include "core/logger.hpp"
#include "core/session_metadata.hpp"
#include "core/utils/bom.hpp"
#include "management_api/server.hpp"
#include "session_goal/init.hpp"
#include "grok_auth/manager.hpp"
#include "im/control/for_app.hpp"
#include "ipc/shell_commands.hpp"
#include "net/http_client.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"
#include "tasks/task.hpp"

#include <iterator>

namespace pm::app {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;

namespace {

#ifdef NDEBUG
constexpr const char* kProfile = "release";
#else
constexpr const char* kProfile = "debug";
#endif

std::vector<shell::MenuItem> application_menu() {
    using shell::MenuItem;
    auto predefined = [](std::string id) { return MenuItem{MenuItem::Kind::Predefined, std::move(id), {}, {}, true, {}}; };
    MenuItem separator{MenuItem::Kind::Separator, {}, {}, {}, true, {}};
    MenuItem close_tab{MenuItem::Kind::Normal, "cmd-w-close", "Close Tab", "CmdOrCtrl+W", true, {}};
    MenuItem app{MenuItem::Kind::Submenu, {}, std::string(kProductName), {}, true,
                 {predefined("about"), separator, predefined("services"), separator, predefined("hide"),
                  predefined("hide-others"), predefined("show-all"), separator, predefined("quit")}};
    MenuItem edit{MenuItem::Kind::Submenu, {}, "Edit", {}, true,
                  {predefined("undo"), predefined("redo"), separator, predefined("cut"), predefined("copy"),
                   predefined("paste")}};
    MenuItem window{MenuItem::Kind::Submenu, "window-menu", "Window", {}, true,
                    {close_tab, predefined("minimize"), predefined("maximize"), separator, predefined("fullscreen")}};
    return {app, edit, window};
}

// The management API first; the scheduled tasks, then the session goals, start once it is bound.
// The scheduler gets its application handle, so its events reach the front end.
runtime::awaitable<void> automation_control_plane(std::shared_ptr<tasks::TaskSchedulerController> scheduler,
                                                  std::shared_ptr<cron_task::CronTaskManager> cron,
                                                  commands::ResourceSyncLocks* sync_locks,
                                                  Result<std::filesystem::path> resources,
                                                  std::shared_ptr<workspace_files::ProtectedIdentities> protect,
                                                  std::shared_ptr<core::AppHandle> app,
                                                  std::shared_ptr<management_api::ManagementServer> management,
                                                  std::shared_ptr<session_goal::SessionGoalManager> goals) {
    if (scheduler) scheduler->initialize(app);
    cron_task::CronStartup startup;
    if (cron)
        startup.reconcile_memory_jobs = [services = cron->services()]() -> runtime::awaitable<Result<void>> {
            co_return co_await cron_task::reconcile_memory_auto_update_tasks_from_disk(services);
        };
    startup.manager = std::move(cron);
    startup.app = std::move(app);
    if (sync_locks)
        startup.sync_system_skills = [sync_locks, resources, protect]() -> runtime::awaitable<Result<void>> {
            PM_CO_TRY_VOID(co_await commands::sync_system_skills_for_startup(*sync_locks, resources, protect));
            co_return ok();
        };
    // Scheduled tasks start only once agents can reach the management API.
    auto goal_app = startup.app;
    if (management)
        co_await management_api::run(
            management,
            [startup = std::move(startup), goals = std::move(goals), goal_app]() mutable -> runtime::awaitable<void> {
                co_await cron_task::initialize_cron_manager(std::move(startup));
                if (goals) co_await session_goal::initialize_session_goal_manager(goals, goal_app);
            });
}

// Off the main thread: a first start creates the index and syncs it to disk, which the window and
// the first commands need not wait for. The search commands wait for `creating` instead.
runtime::awaitable<void> create_search_engine(std::shared_ptr<search::SearchEngineSlot> slot,
                                              runtime::AsyncRwLock::WriteGuard creating, fs::path data_dir,
                                              fs::path home, Result<fs::path> resources,
                                              std::shared_ptr<workspace_files::ProtectedIdentities> protect) {
    auto engine = co_await runtime::blocking([&]() -> Result<std::shared_ptr<search::SearchEngine>> {
        if (!resources) return error(resources.error());
        return search::SearchEngine::create(data_dir, *resources / "search" / "segmenter.dat", home, std::move(protect));
    });
    if (!engine) {
        unified_log(LogLevel::Error, "[App] Failed to create SearchEngine: " + engine.error());
        co_return;
    }
    (*engine)->start_background_indexing();
    slot->set(*engine);
    creating.unlock();
    unified_log(LogLevel::Info, "[App] SearchEngine initialized");
}

std::string frontend_host(const shell::Frontend& frontend) { return parse_url(frontend.frontend_origin()).host; }

// Whether a line of tasks.jsonl is a JSON object whose "status" is "running" and whose
// "executionMode" is "scheduled" or "recurring". A line as the store writes it is read directly,
// any other through the JSON reader: a store of many tasks would otherwise hold up the start.
bool runs_on_a_schedule(std::string_view line) {
    if (is_valid_utf8(line)) {
        if (auto task = tasks::read_task_line(line, tasks::TaskLineRuntimeConfig::refuse)) {
            return task->status == tasks::TaskStatus::running &&
                   (task->execution_mode == tasks::TaskExecutionMode::scheduled ||
                    task->execution_mode == tasks::TaskExecutionMode::recurring);
        }
    }
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) return false;
    const Json& task = *parsed;
    auto status = task.find("status");
    auto mode = task.find("executionMode");
    if (status == task.end() || mode == task.end() || !status->is_string() || !mode->is_string()) return false;
    return *status == "running" && (*mode == "scheduled" || *mode == "recurring");
}

} // namespace

std::string boot_line(const std::optional<fs::path>& data_dir) {
    std::string provider = "?";
    std::size_t mcp = 0, agents = 0, channels = 0, scheduled = 0;
    bool proxy = false;
    if (data_dir) {
        if (auto parsed = core::read_config_file(core::config_json_path(*data_dir))) {
            const Json& config = *parsed;
            provider = "none";
            if (config.is_object()) {
                if (auto it = config.find("defaultProviderId"); it != config.end() && it->is_string())
                    provider = it->get<std::string>();
                if (auto it = config.find("mcpEnabledServers"); it != config.end() && it->is_array())
                    mcp = it->size();
                if (auto it = config.find("agents"); it != config.end() && it->is_array()) {
                    agents = it->size();
                    for (const auto& agent : *it)
                        if (agent.is_object())
                            if (auto ch = agent.find("channels"); ch != agent.end() && ch->is_array())
                                channels += ch->size();
                }
                if (auto it = config.find("proxySettings"); it != config.end() && it->is_object())
                    if (auto en = it->find("enabled"); en != it->end() && en->is_boolean()) proxy = en->get<bool>();
            }
        }
        if (auto text = core::utils::read_whole_file(*data_dir / "tasks.jsonl")) {
            for (std::string_view rest = core::utils::strip_bom(*text); !rest.empty();) {
                const auto end = rest.find('\n');
                std::string_view line = rest.substr(0, end);
                rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (runs_on_a_schedule(line)) ++scheduled;
            }
        }
    }
    return "[boot] v=" + std::string(kVersion) + " build=" + kProfile + " os=" + std::string(ipc::build_platform()) +
           " provider=" + provider + " mcp=" + std::to_string(mcp) + " agents=" + std::to_string(agents) +
           " channels=" + std::to_string(channels) + " scheduled_tasks=" + std::to_string(scheduled) +
           " proxy=" + (proxy ? "true" : "false") + " dir=" + (data_dir ? data_dir->string() : std::string("?"));
}

Result<void> setup(SetupContext& ctx) {
    auto& shell = *ctx.shell;
    const auto& dirs = ctx.state.dirs;
    const auto data_dir = dirs.home_data();
    ctx.state.sidecars->startup_barrier()->arm();

    // Events and log lines need the shell's handle, so it is stored and the log forwarded first;
    // then crash-file retention.
    ctx.state.app->set(shell.app_handle());
    core::forward_logs_to(shell.app_handle());
    core::init_buffered_writer(dirs);
    core::start_crash_artifact_retention_owner(dirs);
    // The Grok sign-in's projection in config.json is brought in line with its credential.
    if (ctx.state.grok) runtime::spawn(grok_auth::reconcile_provider_projection(ctx.state.grok), "grok-reconcile");
    // The delivery connector, once per process and only when Dazo Zerer is available.
    if (ctx.space_connector && ctx.space_connector->start_space_connector())
        unified_log(LogLevel::Info, "[space] delivery connector started");

    // The main window, hidden until its surface is painted; the same window whenever it is opened
    // again after a close. The run id goes to its page.
    MainWindowSource main_window{core::config_json_path(data_dir), uuid_v4(),
                                 frontend_host(shell.frontend()),
                                 [opener = ctx.state.browsers->opener()](const std::string& url) {
                                     bridges::spawn_external_open(*opener, url);
                                 }};
    if (auto built = open_main_window(shell.windows(), main_window); !built) {
        unified_log(LogLevel::Error, "[App] Failed to build main window: " + built.error());
        return built;
    }
    ctx.state.desktop->set_main_window_opener(
        [main_window](shell::Shell& s) { return open_main_window(s.windows(), main_window); });
    // The window appears and takes the focus; only a window that cannot be shown stops the start.
    if (auto shown = shell.windows().show_window("main"); !shown) {
        unified_log(LogLevel::Error, "[main-window] Failed to reveal startup window: " + shown.error());
        return shown;
    }
    if (auto focused = shell.windows().focus_window("main"); !focused)
        unified_log(LogLevel::Warn, "[main-window] Failed to focus startup window: " + focused.error());
    desktop::install_arrow_key_filter();

    // Take over the data directory; a stale port file names a sidecar of an earlier run.
    auto lock = acquire_lock(dirs);
    sidecar::remove_global_port_file(dirs.home_data());
    auto stale_cleanup = [sidecars = ctx.state.sidecars](bool had_prior_lock) {
        return sidecar::cleanup_stale_sidecars(had_prior_lock, sidecars->kill_switch());
    };
    runtime::spawn(bridges::startup_spill_inventory(ctx.state.spill, ctx.state.sidecars->startup_barrier(),
                                                    lock != LockAcquireResult::FreshLaunch, std::move(stale_cleanup)),
                   "startup-spill-inventory");

    // One line that says what this run starts with.
    unified_log(LogLevel::Info, boot_line(data_dir));
    // Tray, then the desktop settings from disk, then what they switch on at start.
    auto& desk = *ctx.state.desktop;
    if (auto tray = desktop::setup_tray(desk); !tray)
        unified_log(LogLevel::Error, "[App] Failed to setup system tray: " + tray.error());
    desktop::init_from_disk(desk);
    desktop::setup_on_startup(desk);
    // The page's answer to the tray's exit confirmation ends the program in order.
    Lifecycle* lifecycle = ctx.lifecycle;
    shell.page_events().listen("tray:confirm-exit", [lifecycle](const shell::PageEvent& event) { lifecycle->on_confirm_exit(event); });
    // The application menu; a failure to build it stops the start.
    if (auto menu = shell.set_app_menu(application_menu()); !menu) {
        unified_log(LogLevel::Error, "[App] Failed to build application menu: " + menu.error());
        return menu;
    }
    // The management API answers from the sidecar, bot and agent registries.
    if (ctx.state.management) {
        ctx.state.management->set_sidecar_state(ctx.state.sidecars);
        ctx.state.management->set_im_bots_state(ctx.state.im_bots);
        ctx.state.management->set_agent_state(ctx.state.agents);
    }
    // The registry's terminal notices, subscribed before anything below can start a sidecar.
    auto terminal_notices = sidecar::subscribe_terminal_notices(*ctx.state.sidecars);
    // sessions.json changes reach the page as events.
    core::session_metadata::spawn_session_metadata_watcher(*ctx.state.metadata_watcher, dirs, shell.app_handle());
    // Background work: task scheduler, scheduled tasks, goals; the sidecars' terminal notices; the
    // search engine; IM auto-start and monitors; the floating ball; sidecar and wake-lock monitors.
    runtime::spawn(automation_control_plane(ctx.state.scheduler, ctx.state.cron, ctx.sync_locks, ctx.state.resources,
                                            ctx.state.protected_files,
                                            shell.app_handle(),
                                            ctx.state.management, ctx.state.goals),
                   "automation-control-plane");
    unified_log(LogLevel::Info, "[App] Automation control-plane initialization scheduled");
    if (terminal_notices) {
        runtime::spawn(sidecar::forward_terminal_events_to_renderer(shell.app_handle(), std::move(*terminal_notices),
                                                                    ctx.state.sidecars, ctx.state.cleanup_started),
                       "sidecar-terminal-forwarder");
        unified_log(LogLevel::Info, "[App] Sidecar terminal-event forwarder spawned");
    }
    // No home directory, no search engine.
    if (data_dir)
        if (auto creating = ctx.state.search->creating())
            runtime::spawn(create_search_engine(ctx.state.search, std::move(*creating), *data_dir,
                                                ctx.state.dirs.home_or_empty(), ctx.state.resources,
                                                ctx.state.protected_files),
                           "search-engine");
    im::schedule_auto_start(im_background(ctx.state, shell.app_handle()));
    im::schedule_agent_auto_start(im_background(ctx.state, shell.app_handle()));
    floating_ball::setup_on_startup(ctx.state.floating_ball);
    ctx.state.sidecar_monitors = {
        sidecar::start_global_sidecar_monitor(ctx.state.sidecars, ctx.state.cleanup_started),
        runtime::spawn(sidecar::monitor_session_sidecars(ctx.state.sidecars, ctx.state.cleanup_started),
                       "session-sidecar-monitor"),
        runtime::spawn(sidecar::monitor_turn_wake_lock(ctx.state.sidecars, ctx.state.cleanup_started, desk.wake_locks),
                       "turn-wake-lock-monitor")};
    unified_log(LogLevel::Info, "[App] Turn wake-lock monitor spawned");
    runtime::spawn(im::monitor_agent_channels(im_background(ctx.state, shell.app_handle()), ctx.state.cleanup_started),
                   "agent-channel-monitor");
    // Last, the update check and the model-price refresh.
    unified_log(LogLevel::Info, "[App] Setup complete, spawning background update check task...");
    runtime::spawn(desktop::background_update_task(ctx.state.desktop), "update-check");
    unified_log(LogLevel::Info, "[App] Background update task spawned successfully");
    (void)bridges::litellm_cache::start_periodic_refresh(
        ctx.state.http, bridges::account_data_dir(dirs),
        bridges::litellm_cache::table_url(ctx.state.environment.services.model_prices_url));
    return ok();
}

} // namespace pm::app
