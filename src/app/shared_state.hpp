// app/shared_state.hpp: the application's state, made once by run() and handed to what uses it
// (a command-line run and a launch that hands over to the running instance make none). The
// members are not in the order they are made: create_shared_state says that order. The run owns
// the one state and hands it out by reference; a member is a shared_ptr where something that may
// outlive the state (a detached task, a command in flight, a neighbour's weak hold) keeps a copy.
#pragma once
#include "app/environment.hpp"
#include "core/app_dirs.hpp"
#include "core/system_binary.hpp"
#include "pm/fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "space/account/capability.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

namespace pm::management_api {
class ManagementServer;
}
namespace pm::core::session_metadata {
class SessionMetadataWatcher;
}
namespace pm::grok_auth {
class GrokAuthService;
}
namespace pm::session_goal {
class SessionGoalManager;
}
namespace pm::im::plugin_bridge {
struct PluginBridgeState;
}
namespace pm::im::bot {
struct BotEnvironment;
}

namespace pm::app {

using ImBotState = im::ImBotState;  // the running stand-alone IM bots
using AgentState = im::AgentState;  // the running agents

struct SharedState {
    SharedState();
    ~SharedState();
    SharedState(SharedState&&) noexcept;
    SharedState& operator=(SharedState&&) noexcept;
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    // The program's event loops and blocking pool, owned by run(): what starts work from a thread
    // of none of its loops (the shell's exit steps) is handed this.
    runtime::RuntimeHandle runtime;
    // The environment the program was started with, read once; `dirs` is its home's folders.
    Environment environment;
    // The home and the data folder, read from HOME once at start-up.
    core::AppDirs dirs;
    // The one check every door asks of a file it opened, with the identities of the home's
    // protected files it keeps for the whole run.
    std::shared_ptr<workspace_files::ProtectedIdentities> protected_files;
    // The installation's Resources folder (Node.js, the runtime's scripts, bundled skills and
    // templates), or why it is unknown.
    Result<std::filesystem::path> resources;
    // Where the tools the program starts (node, npm, agent runtimes) are looked for: the home's
    // tool folders and the login shell's PATH, asked once for the run.
    core::system_binary::ProgramSearch programs;
    // The window shell's application handle, stored by set-up: the events of every subsystem
    // go through it, and none goes before.
    std::shared_ptr<core::AppHandleSlot> app;
    // The one outbound HTTP client (run by the loop of each request); every request that leaves the
    // machine goes through it.
    std::shared_ptr<net::CurlHttpClient> http;
    std::shared_ptr<sidecar::SidecarRegistry> sidecars;  // every sidecar of this run
    // The gate every creation of a child process passes; closed by the update and exit shutdowns.
    std::shared_ptr<sidecar::SpawnGate> spawn_gate;
    std::shared_ptr<ImBotState> im_bots;
    std::shared_ptr<AgentState> agents;
    // The bot runtime, the channel lifecycle locks and the active-hours check the IM background
    // work calls; the IM runtime installs its own over the defaults.
    std::shared_ptr<im::ImRuntimeServices> im_runtime;
    // What the bot runtime starts channels with; the chat commands' writers are handed in once
    // the application handle exists, before any channel can start.
    std::shared_ptr<im::bot::BotEnvironment> im_bot_env;
    // OpenClaw plugins: install locks and the registry of running plugin channels.
    std::shared_ptr<im::plugin_bridge::PluginBridgeState> plugin_bridge;
    std::unique_ptr<bridges::BridgeState> terminals;  // the PTY terminals and the chat path the bridge commands share
    std::shared_ptr<bridges::BrowserManager> browsers;  // the browser panes
    std::shared_ptr<tasks::ThoughtStore> thoughts;  // <data dir>/thoughts
    std::shared_ptr<tasks::TaskStore> tasks;        // <data dir>/tasks.jsonl and tasks/
    // The task scheduler: made before the store and the sidecar registry, which both ask it.
    std::shared_ptr<tasks::TaskSchedulerController> scheduler;
    // Scheduled tasks as the cron view shows them, with the legacy cron rows.
    std::shared_ptr<cron_task::CronTaskManager> cron;
    std::shared_ptr<bridges::SseProxyState> sse_proxy;    // the chat event relays
    std::shared_ptr<bridges::ProxySpillManager> spill;    // large bodies, spilled to <data dir>/refs
    std::shared_ptr<desktop::DesktopState> desktop;  // tray, shortcut, notifications, forced wake lock, updates
    std::shared_ptr<workspace_files::WorkspaceWatchers> workspace_watchers;  // the open workspaces' file watchers
    // The sessions.json watcher's thread: set-up starts it, the exit stops it.
    std::shared_ptr<core::session_metadata::SessionMetadataWatcher> metadata_watcher;
    std::shared_ptr<std::atomic<bool>> cleanup_started;  // set by the first exit request
    // The sidecars' health monitors: set-up starts them, the exit ends them before its last line.
    std::vector<runtime::TaskHandle> sidecar_monitors;
    // Whether and where the Dazo Zerer service is used, read once from the environment.
    space::SpaceBuildCapability space_capability;
    // The search engine, once start-up created it; the commands hold the slot from the start.
    std::shared_ptr<search::SearchEngineSlot> search;
    // The management API: made before the sidecar registry, whose launcher passes on its port.
    std::shared_ptr<management_api::ManagementServer> management;
    // The floating ball's panels, switch and companion state for this run.
    std::shared_ptr<floating_ball::FloatingBall> floating_ball;
    // Session goals: the store is loaded when the state is made; the registry is bound after.
    std::shared_ptr<session_goal::SessionGoalManager> goals;
    // Grok sign-in: the manager is made at its first use.
    std::shared_ptr<grok_auth::GrokAuthService> grok;
};

// Makes every value before those built with it: the stores open before the sidecar registry,
// which is built with the task store's session check among its neighbours.
SharedState create_shared_state(Environment environment, runtime::RuntimeHandle runtime);

} // namespace pm::app
