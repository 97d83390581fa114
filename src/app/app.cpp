#include "app/app.hpp"

#include "app/app_context.hpp"
#include "app/app_dirs.hpp"
#include "app/assets.hpp"
#include "app/capabilities.hpp"
#include "app/core_commands.hpp"
#include "app/crash_reporter.hpp"
#include "app/lifecycle.hpp"
#include "app/shared_state.hpp"
#include "bridges/attachment_protocol.hpp"
#include "bridges/browser.hpp"
#include "bridges/commands.hpp"
#include "commands/commands.hpp"
#include "net/http_client.hpp"
#include "platform/opener.hpp"
#include "sidecar/commands.hpp"
#include "sidecar/control_commands.hpp"
#include "sidecar/proxy.hpp"
#include "platform/trash.hpp"
#include "tasks/thought_commands.hpp"
#include "workspace_files/commands.hpp"
#include "app/startup.hpp"
#include "core/logger.hpp"
#include "ipc/registry.hpp"
#include "ipc/shell_commands.hpp"
#include "runtime/runtime.hpp"
#include "shell/select.hpp"

#include <cstdio>
#include <cstdlib>

namespace pm::app {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;

namespace {

fs::path home_or_dot() {
    const char* home = std::getenv("HOME");
    return home && *home ? fs::path(home) : fs::path(".");
}

void register_plugins(shell::Shell& shell, const AppContext& context, const fs::path& data_dir, bool& handed_over) {
    auto role = shell.register_single_instance(data_dir, [&shell](const shell::SecondInstance&) {
        shell.run_on_main_thread([&shell] {
            unified_log(LogLevel::Info, "[App] single-instance activation, showing main window");
            (void)shell.show_window("main");
            (void)shell.unminimize_window("main");
            (void)shell.focus_window("main");
        });
    });
    if (!role) unified_log(LogLevel::Warn, "[App] single-instance hand-off unavailable: " + role.error());
    handed_over = role && *role == shell::InstanceRole::HandedOver;
    using shell::PluginKind;
    for (auto kind : {PluginKind::FileSystem, PluginKind::Dialog, PluginKind::ShellOpen, PluginKind::Updater,
                      PluginKind::Process, PluginKind::Notification, PluginKind::Autostart,
                      PluginKind::GlobalShortcut, PluginKind::Panels})
        shell.register_plugin(kind);
    shell.updater().configure({context.config.updater_endpoints, context.config.updater_pubkey});
    shell.autostart().configure({{"--minimized"}});

    // The shell's own scope knows folders; the glob rules (every session.json under space/)
    // reach it as a deny rule.
    auto home = home_or_dot();
    auto& scope = shell.file_system();
    for (const auto& dir : application_folders(home)) scope.allow(dir, true);
    scope.allow(home / ".pelloMarix", true);
    scope.deny(home / ".pelloMarix" / "credentials", true);
    scope.deny(home / ".pelloMarix" / "codex" / "auth.json", false);
    scope.deny_if([denied = file_system_scope(home)](const fs::path& path) { return scope_denies(denied, path); });
}

} // namespace

int run() {
    install_crash_reporter();
    runtime::start();

    auto state = create_shared_state();
    auto data_dir = brantovo_data_dir();

    shell::ShellSettings settings;
    settings.data_dir = data_dir.value_or(fs::path("."));
    auto selected = shell::select_shell(settings);
    if (!selected) {
        std::fprintf(stderr, "pellomarix: cannot start the window shell: %s\n", selected.error().c_str());
        return 1;
    }
    std::unique_ptr<shell::Shell> shell = std::move(*selected);

    Lifecycle lifecycle{shell.get(), state};
    shell->set_menu_event_handler([&lifecycle](const std::string& id) { lifecycle.on_menu_event(id); });
    auto attachments = std::make_shared<bridges::attachment_protocol::Context>();
    attachments->session_port = bridges::session_port_lookup(state.sidecars);
    attachments->frontend_origins = {shell->frontend_origin()};
    (void)shell->register_uri_scheme(std::string(bridges::attachment_protocol::kScheme),
                                     [attachments](shell::SchemeRequest request, shell::SchemeResponder respond) {
                                         bridges::attachment_protocol::handle(attachments, std::move(request),
                                                                              std::move(respond));
                                     });

    auto context_result = generate_context_on_thread(embedded_assets(), home_or_dot());
    if (!context_result) {
        std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                     context_result.error().c_str());
        return 101;
    }
    auto context = std::make_shared<const AppContext>(std::move(*context_result));

    bool handed_over = false;
    register_plugins(*shell, *context, settings.data_dir, handed_over);
    if (handed_over) {
        // The running instance has the work. Nothing of this launch ran, so nothing is torn down:
        // dropping the sidecar registry would log a stop and remove the other instance's port file.
        std::printf("Pellomarix is already running; its window was brought to the front.\n");
        core::flush_logs();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    shell->set_web_content_terminated_handler([&shell](const std::string& label) {
        unified_log(LogLevel::Warn, "[WebView] content process terminated for '" + label +
                                        "'; reloading from authoritative session state");
        auto reloaded = shell->has_window(label) ? shell->reload_window(label) : shell->reload_webview(label);
        if (!reloaded)
            unified_log(LogLevel::Error, "[WebView] failed to reload '" + label +
                                             "' after content process termination: " + reloaded.error());
    });

    // Declared before the registry: command bodies hold references to them.
    platform::XdgOpener opener;
    platform::FreedesktopTrash trash;
    workspace_files::WorkspaceFileServices workspace_services{opener, trash, state.sidecars, state.workspace_watchers,
                                                              shell->app_handle()};
    commands::CommandState command_state;
    commands::CommandServices command_services{*state.http, opener, command_state};
    ipc::Registry registry;
    ipc::register_shell_commands(registry);
    bind_core_commands(registry);
    tasks::register_thought_commands(registry, state.thoughts);
    workspace_files::register_workspace_file_commands(registry, workspace_services);
    commands::register_workspace_commands(registry, command_services);
    sidecar::register_sidecar_commands(registry, state.sidecars);
    sidecar::register_sidecar_control_commands(registry, state.sidecars);
    bridges::register_bridge_commands(registry, *state.terminals);
    bridges::register_browser_commands(registry, state.browsers, *shell);
    bridges::register_proxy_propagation_command(registry, state.sidecars, sidecar::no_general_proxy_owners());
    shell->set_authoriser([context](const shell::CallContext& call) { return authorise_call(context->capabilities, call); });
    shell->set_dispatcher([&registry](ipc::Call call) { return registry.invoke(std::move(call)); });
    std::string csp = context->config.csp;
    shell->set_asset_provider([context, csp](std::string_view path) -> std::optional<shell::Asset> {
        auto served = serve_asset(*context->assets, path, csp);
        if (!served) return std::nullopt;
        shell::Asset asset{std::move(served->bytes), std::move(served->content_type), {}};
        if (served->content_security_policy)
            asset.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
        return asset;
    });
    shell->set_window_event_handler([&lifecycle](shell::WindowEvent& event) { lifecycle.on_window_event(event); });

    SetupContext setup_context{shell.get(), context.get(), state, &lifecycle};
    shell->set_run_event_handler([&](shell::RunEvent& event) {
        if (event.kind == shell::RunEvent::Kind::Ready) {
            if (auto ready = setup(setup_context); !ready) {
                write_crash_report({"start-up failed: " + ready.error(), std::nullopt});
                std::_Exit(101);
            }
            return;
        }
        lifecycle.on_run_event(event);
    });

    int code = shell->run();
    shell.reset();
    // The exit steps have run. Tasks and threads of the pools are still alive, so the process ends
    // here rather than run static destructors beneath them.
    core::flush_logs();
    std::fflush(nullptr);
    std::_Exit(code);
}

} // namespace pm::app
