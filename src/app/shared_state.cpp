/*
 * Builds the whole application state in one pass, each part after the parts it is constructed
 * from. Where two parts need each other, the first is made incomplete and completed by a later
 * bind call: the memory batch runner gets the scheduler's core, the scheduler gets the task store
 * and the sidecar registry, the goal manager gets the registry, and the cron delivery gets the
 * cron manager. sidecar_neighbours_of turns the parts made so far into the callbacks the registry
 * asks, holding those that lead back to the registry weakly so that no ownership cycle keeps them
 * alive.
 */
#include "app/shared_state.hpp"

#include "im/control/for_app.hpp"

#include "app/app_context.hpp"
#include "app/im_wiring.hpp"
#include "app/instance_lock.hpp"
#include "bridges/browser.hpp"
#include "bridges/commands.hpp"
#include "bridges/proxy_config.hpp"
#include "bridges/proxy_spill.hpp"
#include "bridges/sse_proxy.hpp"
#include "core/logger.hpp"
#include "core/process_cleanup.hpp"
#include "core/runtime_launch_guard.hpp"
#include "core/session_metadata.hpp"
#include "cron_task/delivery.hpp"
#include "cron_task/manager.hpp"
#include "cron_task/memory_auto_update.hpp"
#include "cron_task/run_records.hpp"
#include "cron_task/schedule.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/notification.hpp"
#include "management_api/server.hpp"
#include "floating_ball/floating_ball.hpp"
#include "grok_auth/manager.hpp"
#include "grok_auth/sidecar_bearer.hpp"
#include "ipc/shell_commands.hpp"
#include "net/http_client.hpp"
#include "platform/screenshot.hpp"
#include "platform/wake_lock.hpp"
#include "shell/updater.hpp"
#include "sidecar/registry.hpp"
#include "sidecar/neighbours.hpp"
#include "sidecar/spawn.hpp"
#include "space/account/capability.hpp"
#include "tasks/scheduler_controller.hpp"
#include "tasks/task_store.hpp"
#include "tasks/thought_store.hpp"
#include "workspace_files/protected_paths.hpp"
#include "workspace_files/watcher.hpp"
#include "search/search_engine.hpp"
#include "session_goal/manager.hpp"

namespace pm::app {

namespace {

// What the supervisor asks of the subsystems built so far; the rest keep their defaults.
sidecar::SidecarNeighbours sidecar_neighbours_of(const SharedState& s) {
    // The callbacks capture copies and pointers, never `s` itself, which is a local of
    // create_shared_state. The members read here must already be set: a weak_ptr taken from an
    // empty shared_ptr stays empty even if the member is filled later.
    sidecar::SidecarNeighbours n;
    n.data_dir = s.dirs.home_data();
    n.app = s.app;
    n.apply_proxy_to_subprocess = [data_dir = s.dirs.home_data(), inherited = s.environment.proxy](sidecar::SidecarCommand& command) {
        (void)bridges::apply_to_subprocess(data_dir, inherited, command.env);
    };
    // The supervisor keeps a session that a stored task protects.
    // The supervisor's neighbours hold the store and the scheduler weakly: both hold the sidecar
    // registry, which holds these neighbours.
    n.task_protects_session = [store = std::weak_ptr<tasks::TaskStore>(s.tasks)](std::string session_id) {
        return tasks::stored_task_protects_session(store.lock(), std::move(session_id));
    };
    n.submit_session_completion = desktop::background_completion_submitter(s.desktop);
    // An execution in flight keeps its session's sidecar.
    n.task_running_in_session = tasks::running_in_session_neighbour(s.scheduler);
    // An unfinished goal keeps its session; weakly, as the manager holds the registry.
    n.goal_keeps_session = [goals = std::weak_ptr<session_goal::SessionGoalManager>(s.goals)](
                               std::string session_id) -> runtime::awaitable<Result<bool>> {
        // The locked pointer lives in the coroutine across the await, so the manager cannot be
        // destroyed while its answer is pending. Once the manager is gone, no goal keeps a
        // session.
        auto manager = goals.lock();
        if (!manager) co_return false;
        co_return co_await manager->goal_keeps_session(std::move(session_id));
    };
    // A session bound by a configured channel's or bot's saved state is never removed as unowned.
    n.configured_session_binding_exists = [dir = s.dirs.home_data()](std::string session_id) -> runtime::awaitable<bool> {
        // Without a home data folder there is no saved state to look into, so no binding is
        // reported.
        if (!dir) co_return false;
        co_return co_await im::check_configured_session_binding(*dir, std::move(session_id));
    };
    // Weakly, like the others: running channels hold routers that reach the registry.
    n.channel_routes_session = [agents = std::weak_ptr<AgentState>(s.agents), bots = std::weak_ptr<ImBotState>(s.im_bots)](
                                   std::string session_id) -> runtime::awaitable<bool> {
        co_return (co_await im::find_channel_for_session(std::move(session_id), agents.lock(), bots.lock())).has_value();
    };
    // Weakly: the server holds the registry once start-up hands it over.
    n.management_port = [management = std::weak_ptr<management_api::ManagementServer>(s.management)]()
        -> std::optional<std::uint16_t> {
        // Read at each call rather than captured, as this callback is made before start-up has
        // finished with the server. No value means that the server is gone or that it has no port
        // to give.
        auto server = management.lock();
        return server ? server->port() : std::nullopt;
    };
    return n;
}

// The test range of PELLOMARIX_TEST_SIDECAR_PORTS, or the program's own.
sidecar::SidecarPortRange sidecar_ports_of(const Environment::TestSwitches& test) {
    if (!test.sidecar_ports) return {};
    // A range the parser refuses costs only a warning; start-up goes on with the default range.
    if (auto range = sidecar::parse_sidecar_port_range(*test.sidecar_ports)) return *range;
    core::unified_log(core::LogLevel::Warn, "[sidecar] ignoring PELLOMARIX_TEST_SIDECAR_PORTS=" + *test.sidecar_ports +
                                                ": expected <first>-<last>");
    return {};
}

} // namespace

// Defaulted here and not in the header, which only forward-declares several member types: a
// unique_ptr such as `terminals` needs its type complete wherever it is destroyed or
// move-assigned.
SharedState::SharedState() = default;
SharedState::~SharedState() = default;
SharedState::SharedState(SharedState&&) noexcept = default;
SharedState& SharedState::operator=(SharedState&&) noexcept = default;

SharedState create_shared_state(Environment environment, runtime::RuntimeHandle runtime) {
    SharedState s;
    s.runtime = std::move(runtime);
    // The parameter is spent here; everything below reads s.environment, and `dirs` is copied out
    // of it before its first use.
    s.environment = std::move(environment);
    s.dirs = s.environment.dirs;
    s.protected_files = std::make_shared<workspace_files::ProtectedIdentities>(s.dirs.home_or_empty());
    // The slot is still empty. The subsystems below share the slot and not a handle, so the handle
    // that set-up stores later reaches all of them.
    s.app = std::make_shared<core::AppHandleSlot>();
    s.resources = sidecar::resource_dir();
    s.programs = core::system_binary::ProgramSearch(s.dirs.home, s.environment.path, s.environment.shell);
    // The registry, the terminals and the browser panes are all given this one gate, so closing it
    // once covers all three.
    s.spawn_gate = sidecar::SpawnGate::create();
    // The task store takes the sessions' lifecycle locks too; the registry comes later.
    auto session_locks = std::make_shared<core::KeyedLifecycleRegistry>();
    s.http = std::make_shared<net::CurlHttpClient>();
    // A CA of the user's (or a test's) trusted beside the system's by every outbound request.
    s.http->set_extra_ca_file(s.environment.extra_ca_file);
    s.http->set_proxy_variables(s.environment.proxy);
    s.desktop = std::make_shared<desktop::DesktopState>(s.dirs.home_data());
    s.desktop->system_locale = s.environment.system_locale;
    // Set before the goal manager is made, which copies this pointer and so shares the same wake
    // locks.
    s.desktop->wake_locks = std::make_shared<platform::SessionBusWakeLocks>(
        platform::SessionBusLocation{s.environment.session_bus_address, s.environment.xdg.runtime_dir});
    // A plain pointer without ownership: `s.http` has to outlive every use of the client through
    // the desktop state.
    s.desktop->http_client = s.http.get();
    s.desktop->current_version = std::string(kVersion);
    s.desktop->update_target = std::string(ipc::build_platform());
    // Dereferences the client pointer and reads the version set just above, so those assignments
    // must stay before it.
    s.desktop->updater = std::make_shared<shell::FeedUpdater>(*s.desktop->http_client, s.dirs.data / "updates",
                                                              s.desktop->current_version);
    s.thoughts = tasks::ThoughtStore::open(s.dirs.data / "thoughts");
    tasks::SchedulerNeighbours scheduler_neighbours;
    scheduler_neighbours.notifier = tasks::desktop_notifier(s.desktop);
    scheduler_neighbours.fire_times = cron_task::cron_fire_times();
    scheduler_neighbours.missed_interval = cron_task::missed_interval_policy();
    scheduler_neighbours.run_history = cron_task::run_history(s.dirs.data);
    // The running IM maps come first: scheduled results reach channels through them.
    s.im_bots = im::make_bot_state();
    s.agents = im::make_agent_state();
    // Made without the cron manager, which needs the scheduler and the task store, both of which
    // take this delivery. The bind call near the end closes the circle, so nothing may be
    // delivered through it before then.
    auto cron_delivery =
        std::make_shared<cron_task::CronResultDelivery>(cron_task::im_delivery_routes(s.agents, s.im_bots));
    scheduler_neighbours.bot_delivery = cron_delivery;
    // The runner is an argument of the scheduler and needs the scheduler's core in turn, so it is
    // bound right after the scheduler exists.
    auto memory_batches = std::make_shared<cron_task::MemoryAutoUpdateRunner>(s.dirs.data, s.protected_files);
    scheduler_neighbours.memory_batch = memory_batches;
    s.scheduler = std::make_shared<tasks::TaskSchedulerController>(std::move(scheduler_neighbours));
    memory_batches->bind(s.scheduler->core());
    tasks::TaskNeighbours task_neighbours;
    task_neighbours.app = s.app;
    // The same lock table goes to the sidecar registry below. With a table each, a lock the store
    // takes on a session would not hold off the registry.
    task_neighbours.session_locks = session_locks;
    task_neighbours.notifier = tasks::desktop_notifier(s.desktop);
    task_neighbours.scheduler = s.scheduler;
    task_neighbours.cron = cron_task::cron_validator();
    task_neighbours.bot_delivery = cron_delivery;
    s.tasks = tasks::TaskStore::open(s.dirs.data, s.dirs.home_data(), std::move(task_neighbours));
    s.cron = std::make_shared<cron_task::CronTaskManager>(
        cron_task::CronServices{s.dirs.data, s.tasks, s.thoughts, s.scheduler});
    s.im_runtime = std::make_shared<im::ImRuntimeServices>();
    s.im_runtime->in_active_hours = [](const im::ActiveHours& hours) { return im::is_in_active_hours(hours); };
    s.plugin_bridge = std::make_shared<im::plugin_bridge::PluginBridgeState>(
        im::plugin_bridge::plugins_root(s.dirs.data_or_local()), s.resources, s.programs, s.dirs.home_data(),
        s.environment.proxy, s.environment.path);
    // The channels' runtime: one lock table for the model's paths and the runtime's own.
    {
        auto env = std::make_shared<im::bot::BotEnvironment>();
        env->bridge_senders = s.plugin_bridge->senders;
        env->bridge_launcher = im::bot::plugin_bridge_launcher(s.plugin_bridge);
        env->dirs = s.dirs;
        env->http = s.http;
        const auto& services = s.environment.services;
        env->telegram_api_base = services.telegram_api_url.value_or("");
        env->dingtalk_api_base = services.dingtalk_api_url.value_or("");
        env->feishu_host = services.feishu_url.value_or("");
        env->locks = s.im_runtime->locks = std::make_shared<im::bot::LifecycleLockTable>();
        // The state and the bot runtime keep the same environment object, so what is set later
        // through `im_bot_env` reaches the runtime as well. The copy is taken before `env` is
        // moved away.
        s.im_bot_env = env;
        s.im_runtime->bots = im::bot::make_bot_runtime(std::move(env));
    }
    management_api::ManagementServices management;
    management.cron = s.cron;
    management.tasks = s.tasks;
    management.thoughts = s.thoughts;
    management.scheduler = s.scheduler;
    management.im_runtime = s.im_runtime;
    // Looks into the slot at each call, because no handle is stored yet when the server is made.
    management.app_handle = [app = s.app] { return app->get(); };
    management.dirs = s.dirs;
    management.protected_files = s.protected_files;
    session_goal::GoalNeighbours goal_neighbours;
    goal_neighbours.notifier = tasks::desktop_notifier(s.desktop);
    goal_neighbours.wake_locks = s.desktop->wake_locks;
    goal_neighbours.im = goal_im_channels(s.agents, s.im_bots, s.dirs.home_data());
    s.goals = session_goal::SessionGoalManager::create(s.dirs.data, std::move(goal_neighbours));
    management.goals = s.goals;
    const auto& services = s.environment.services;
    // The four settings are passed by position and are all text, so swapping two of them would
    // still compile: sign-in address, domain, client id, API address.
    s.grok = std::make_shared<grok_auth::GrokAuthService>(
        s.dirs.home_data(), s.http, s.app,
        grok_auth::grok_settings({services.grok_auth_url.value_or(""), services.grok_domain.value_or(""),
                                  services.grok_client_id.value_or(""), services.grok_api_url.value_or("")}));
    management.grok = grok_auth::grok_credential_source(s.grok);
    management.plugin_bridge = s.plugin_bridge;
    management.sdk_children = std::make_shared<core::SdkChildCircuit>();
    // The services are moved in here, so a service assigned to `management` after this line would
    // not reach the server.
    s.management = std::make_shared<management_api::ManagementServer>(std::move(management));
    // Must follow the task store, the scheduler, the goals, the IM maps and the management server,
    // since the neighbours take their pointers from `s` at this moment.
    s.sidecars = sidecar::create_sidecar_state(
        sidecar_neighbours_of(s),
        {sidecar_ports_of(s.environment.test), s.spawn_gate, s.resources, s.programs, session_locks,
         core::process_cleanup::test_kill_switch(s.environment.test.kill_table, s.environment.test.time_scale_set),
         platform::temporary_directory(s.environment.tmpdir), sidecar::is_port_available, sidecar::system_port_random});
    // From here on the scheduler can reach the store and the registry, which were both built with
    // a way to ask the scheduler.
    s.scheduler->bind(s.tasks, s.sidecars);
    s.goals->bind_sidecars(s.sidecars);
    cron_delivery->bind(s.cron);
    bridges::TerminalOptions terminal_options;
    terminal_options.app = s.app;
    terminal_options.spawn_gate = s.spawn_gate;
    // Needs the finished registry, which is why the terminals come after it.
    terminal_options.session_port = bridges::session_port_lookup(s.sidecars);
    // An unknown Resources folder does not stop start-up; the option then keeps its default.
    if (s.resources) terminal_options.resource_dir = *s.resources;
    terminal_options.data_dir = s.dirs.home_data();
    terminal_options.inherited = {s.environment.shell, s.environment.path, s.environment.lang, s.environment.proxy};
    s.terminals = std::make_unique<bridges::BridgeState>();
    s.terminals->terminals = bridges::TerminalManager::create(terminal_options);
    s.browsers = bridges::BrowserManager::create(s.app, s.spawn_gate);
    s.sse_proxy = std::make_shared<bridges::SseProxyState>();
    s.sse_proxy->app = s.app;
    s.sse_proxy->submit_session_completion = desktop::completion_submitter(s.desktop);
    s.spill = std::make_shared<bridges::ProxySpillManager>(s.dirs.data / "refs");
    // The bridge state is given the very objects the application state holds, so commands see the
    // same relays, spilled bodies and sidecars by either route.
    s.terminals->sse_proxy = s.sse_proxy;
    s.terminals->spill = s.spill;
    s.terminals->sidecars = s.sidecars;
    s.terminals->http = s.http;
    s.terminals->data_dir = s.dirs.home_data();
    s.workspace_watchers = std::make_shared<workspace_files::WorkspaceWatchers>();
    s.metadata_watcher = std::make_shared<core::session_metadata::SessionMetadataWatcher>();
    // Held through a pointer because std::atomic cannot be moved, and a plain member would take
    // away the state's move operations.
    s.cleanup_started = std::make_shared<std::atomic<bool>>(false);
    s.space_capability = space::capability_from_settings(services.space_base_url, services.space_client_id);
    s.search = std::make_shared<search::SearchEngineSlot>();
    const auto& env = s.environment;
    // Gets the same protected-file identities as the management server and the memory batch
    // runner, not a set of its own.
    s.floating_ball = std::make_shared<floating_ball::FloatingBall>(
        s.desktop, floating_ball::FbSettings{env.screen_capture_program, env.image_resize_program, s.dirs.home_or_empty(),
                                             platform::temporary_directory(env.tmpdir),
                                             floating_ball::pets::GalleryHosts::of(env.services.petdex_url,
                                                                                   env.services.petdex_asset_url),
                                             s.protected_files});
    // Returning may move `s`, but the objects behind its pointers stay where they are, so the weak
    // and plain pointers taken above remain valid. `services` and `env` refer into the local and
    // must not be kept past this line.
    return s;
}

} // namespace pm::app
