/*
 * Builds the command registry in a single constructor. The initializer list makes the services
 * that handlers work through, the body completes the command state from the shared state, and then
 * each subsystem adds its own rows. Objects made on the way, such as the cloud client and the
 * proxy propagation record, are shared between several registrations, so each must be created
 * before the first call that takes it. The last steps hand the chat commands to the IM bots and
 * add the sign-in rows when their parts exist.
 */
#include "app/command_bindings.hpp"

#include "app/im_wiring.hpp"
#include "app/shared_state.hpp"
#include "bridges/commands.hpp"
#include "core/commands.hpp"
#include "cron_task/commands.hpp"
#include "desktop/commands.hpp"
#include "floating_ball/floating_ball.hpp"
#include "grok_auth/commands.hpp"
#include "im/control/for_app.hpp"
#include "ipc/shell_commands.hpp"
#include "managed_codex/commands.hpp"
#include "managed_codex/login.hpp"
#include "management_api/server.hpp"
#include "platform/screenshot.hpp"
#include "search/commands.hpp"
#include "session_goal/commands.hpp"
#include "shell/shell.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/control_commands.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/commands.hpp"
#include "space/agents/commands.hpp"
#include "space/agents/connector.hpp"
#include "space/cli/commands.hpp"
#include "tasks/task_commands.hpp"
#include "tasks/thought_commands.hpp"

namespace pm::app {

// Members are initialised in the order the header declares them, not the order written here:
// opener and trash exist before workspace_services takes them, and command_state exists, still
// unfilled, before command_services takes it. Moving members in the header changes that order. The
// shared state must already hold http, terminals and management, which are dereferenced without a
// test.
CommandBindings::CommandBindings(SharedState& state, shell::Shell& shell)
    : trash(platform::FreedesktopTrash::of_home(state.dirs.home, state.environment.xdg.data_home)),
      workspace_services{opener, trash, state.sidecars, state.workspace_watchers, shell.app_handle(),
                         state.dirs.home_or_empty(), platform::temporary_directory(state.environment.tmpdir),
                         state.protected_files},
      command_services{*state.http, opener, command_state} {
    // Filled ahead of the first registration, so no row is bound while these fields are still at
    // their defaults.
    command_state.resources = state.resources;
    command_state.detection.spawn_gate = state.spawn_gate;
    command_state.detection.programs = state.programs;
    command_state.detection.data_dir = state.dirs.home_data();
    command_state.detection.proxy_variables = state.environment.proxy;
    command_state.dirs = state.dirs;
    command_state.protected_files = state.protected_files;
    command_state.wecom_origin = commands::wecom_origin(state.environment.services.wecom_origin);
    command_state.connectivity_check_url = commands::connectivity_check_url(state.environment.services.connectivity_check_url);
    ipc::register_shell_commands(registry);
    core::register_core_commands(registry, state.dirs, state.environment.host_names);
    tasks::register_thought_commands(registry, state.thoughts);
    // The task commands get the address of the opener member, so this object has to stay where it
    // was built while handlers can run. The deleted copy constructor also suppresses an implicit
    // move.
    tasks::register_task_commands(registry, {state.tasks, state.thoughts, state.scheduler, state.sidecars, &opener});
    cron_task::register_cron_commands(registry, state.cron);
    session_goal::register_session_goal_commands(registry, {state.goals, state.tasks, state.sidecars, state.scheduler});
    search::register_search_commands(registry, state.search, state.tasks, state.thoughts, state.dirs.home_or_empty());
    workspace_files::register_workspace_file_commands(registry, workspace_services);
    commands::register_workspace_commands(registry, command_services);
    sidecar::register_sidecar_commands(registry, state.sidecars);
    sidecar::register_sidecar_control_commands(registry, state.sidecars);
    bridges::register_bridge_commands(registry, *state.terminals);
    bridges::register_browser_commands(registry, state.browsers, shell.windows(), shell.webviews());
    // One propagation object serves both the command and the generation check given to the IM
    // owners, so the check sees the same state the command works on.
    auto proxy_propagation = std::make_shared<sidecar::ProxyPropagation>();
    bridges::register_proxy_propagation_command(
        registry, state.sidecars, proxy_propagation,
        im::im_general_proxy_owners(im_background(state, shell.app_handle()),
                                    im::proxy_generation_current(proxy_propagation)),
        state.dirs.home_data());
    desktop::register_desktop_commands(registry, state.desktop);
    floating_ball::register_floating_ball_commands(registry, state.floating_ball, state.http);
    // A single const client is shared by the account, CLI and agent commands and by the management
    // API.
    auto space_cloud = std::make_shared<const space::SpaceCloud>(
        state.space_capability, state.dirs, *state.http, opener,
        [dirs = state.dirs, names = state.environment.host_names] {
            // The identity is looked up at each call, from copies of the folders and host names
            // that the callback owns.
            return core::device_identity::current_device_identity(dirs, names);
        },
        state.environment.system_locale, state.protected_files);
    space::register_space_account_commands(registry, space_cloud);
    space::register_space_cli_commands(registry, space_cloud, state.sidecars);
    state.management->set_space_cloud(space_cloud);
    space_connector = std::make_shared<space::SpaceConnector>(space_cloud, space::inbox_delivery(state.sidecars));
    space::register_space_agent_commands(registry, space_connector);
    const auto& services = state.environment.services;
    // The member has the same name as its namespace. A name before :: is looked up among
    // namespaces and types only, so the qualified names here still reach the namespace.
    managed_codex = std::make_shared<managed_codex::ManagedCodexService>(
        state.dirs.home_data(),
        managed_codex::download_settings(services.codex_download_url, services.codex_pubkey, state.environment.extra_ca_file),
        *state.http, state.spawn_gate, state.environment.proxy);
    managed_codex::register_managed_codex_commands(registry, managed_codex);
    im::plugin_bridge::register_plugin_bridge_commands(
        registry, state.plugin_bridge,
        im::plugin_bridge::PluginChannelServices{state.agents, state.sidecars, state.im_runtime,
                                                 [app = shell.app_handle()] { return app; }, state.dirs.data});
    im::register_im_control_commands(registry, im_background(state, shell.app_handle()));
    // Without an IM bot environment there is nowhere to put the chat command seams, and the step
    // is skipped.
    if (state.im_bot_env) state.im_bot_env->control = im_chat_command_seams(im_background(state, shell.app_handle()));
    // When state.grok is null, its commands are not registered here at all.
    if (state.grok) grok_auth::register_grok_auth_commands(registry, state.grok, state.sidecars);
}

} // namespace pm::app
