#include "app/app.hpp"

#include "app/app_context.hpp"
#include "app/assets.hpp"
#include "app/capabilities.hpp"
#include "app/command_bindings.hpp"
#include "app/crash_reporter.hpp"
#include "app/instance_lock.hpp"
#include "app/lifecycle.hpp"
#include "app/shared_state.hpp"
#include "bridges/attachment_protocol.hpp"
#include "bridges/browser.hpp"
#include "bridges/commands.hpp"
#include "core/utils/file_io.hpp"
#include "net/http_client.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/notification.hpp"
#include "desktop/tray.hpp"
#include "im/control/for_app.hpp"
#include "managed_codex/login.hpp"
#include "floating_ball/floating_ball.hpp"
#include "management_api/server.hpp"
#include "space/agents/connector.hpp"
#include "sidecar/proxy.hpp"
#include "shell/facility/facilities.hpp"
#include "app/startup.hpp"
#include "app/im_wiring.hpp"
#include "core/logger.hpp"
#include "ipc/registry.hpp"
#include "platform/process_end.hpp"
#include "pm/strings.hpp"
#include "runtime/runtime.hpp"
#include "shell/select.hpp"
#include "shell/single_instance.hpp"
#include "shell/updater.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <linux/close_range.h>
#include <unistd.h>
#include <vector>

namespace pm::app {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;

namespace {

// The feed's base address and key, unless the environment points them elsewhere.
shell::UpdaterSettings update_settings(const AppContext& context, const Environment::Services& services) {
    shell::UpdaterSettings settings{context.config.updater_endpoints, context.config.updater_pubkey};
    if (services.update_url) settings.endpoints = {service_base(services.update_url, "") + "/update/{{target}}.json"};
    if (services.update_pubkey) settings.public_key = *services.update_pubkey;
    return settings;
}

// Every end after the pools started: their tasks and threads are still alive, so the process ends
// without running exit handlers and static destructors beneath them (OpenSSL's handler frees
// state that a worker inside a TLS handshake or teardown would still use).
[[noreturn]] void end_process(int code) {
    core::flush_logs();
    std::fflush(nullptr);
    platform::end_process_now(code);
}

// After an orderly exit that asked for a restart: the same executable with the same arguments.
// Every descriptor above the standard three is closed on exec, so none leaks into the new run.
void exec_self() {
    std::string cmdline = core::utils::read_whole_file("/proc/self/cmdline").value_or(std::string());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < cmdline.size();) {
        auto end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || args.empty()) return;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(exe.c_str(), argv.data());
    std::fprintf(stderr, "pellomarix: restart failed: %s\n", std::strerror(errno));
}

extern "C" void on_broken_pipe(int) {}

// A console that went away (a pipe closed, a terminal closed) fails every later write to standard
// output and error with EPIPE or EIO, which the program's console writes ignore; SIGPIPE would end
// the process in the middle of its exit instead. A handler that does nothing rather than SIG_IGN:
// an ignored signal stays ignored in every child the program starts, a handler goes at exec.
void ignore_broken_console() {
    struct sigaction action {};
    action.sa_handler = on_broken_pipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

void register_plugins(shell::Shell& shell, const AppContext& context, const Environment& environment,
                      const shell::WellKnownFolders& folders, Result<shell::SingleInstanceClaim> claim,
                      std::shared_ptr<desktop::DesktopState> desktop,
                      std::shared_ptr<workspace_files::ProtectedIdentities> protected_files) {
    if (claim) {
        // On the main thread; the later launch is told whether the window is in front now.
        shell.register_single_instance(std::move(claim->listener), [desktop](const shell::SecondInstance&) {
            unified_log(LogLevel::Info, "[App] single-instance activation, showing main window");
            bool shown = desktop::show_main_window_now(*desktop);
            desktop::on_window_activated_externally(*desktop);
            return shown ? shell::HandOverOutcome::WindowShown : shell::HandOverOutcome::NoWindow;
        });
    } else {
        unified_log(LogLevel::Warn, "[App] single-instance hand-off unavailable: " + claim.error());
    }
    using shell::PluginKind;
    for (auto kind : {PluginKind::FileSystem, PluginKind::Dialog, PluginKind::ShellOpen, PluginKind::Updater,
                      PluginKind::Process, PluginKind::Notification, PluginKind::Autostart,
                      PluginKind::GlobalShortcut, PluginKind::Panels})
        shell.register_plugin(kind);
    // The desktop's update checks and the pages' "plugin:updater" calls share this one feed updater.
    shell.updater().configure(update_settings(context, environment.services));
    shell.autostart().configure({{"--minimized"}});
    shell.facilities().set_identity({context.config.product_name, context.config.version, context.config.identifier});
    shell.facilities().set_folders(folders);

    // What pages may reach through the file system and the asset scheme; picked and dropped
    // paths join these at run time.
    apply_scope(context.capabilities.facility_scopes.at("fs"), shell.file_system());
    apply_scope(context.config.asset_scope, shell.asset_scope());
    guard_opened_secrets(shell.file_system(), shell.asset_scope(), std::move(protected_files));
}

} // namespace

int run(const Environment& environment, DesktopShellStart start_desktop) {
    const auto& dirs = environment.dirs;
    // A run that cannot keep its data would chat, schedule and sign in only to lose it all, and
    // without its lock two launches would share one folder: it stops before anything is written.
    if (auto writable = check_data_dir_writable(dirs); !writable) {
        std::fprintf(stderr, "pellomarix: %s\n", writable.error().c_str());
        return 1;
    }
    ignore_broken_console();
    // Lines logged before the log writer starts go to this run's logs folder.
    core::set_direct_log_dirs(dirs);
    // Debug lines reach the console of a release build only when developer output is asked for.
    if (environment.devtools) core::show_debug_on_console(true);
    install_crash_reporter(dirs);
    // A second launch hands over to the running instance before it opens a store, starts a shell
    // or logs a line: everything below would write into the running instance's data folder.
    auto claim = shell::claim_single_instance(shell::single_instance_socket_path(dirs.data), shell::current_launch());
    if (claim && claim->role == shell::InstanceRole::HandedOver) {
        // The running instance says where its page is: its address file may be missing (a full
        // disk) or older than what it serves now.
        if (claim->outcome == shell::HandOverOutcome::PageServed)
            std::printf("Pellomarix is already running; open %s\n", claim->page.c_str());
        else if (claim->outcome == shell::HandOverOutcome::WindowShown)
            std::printf("Pellomarix is already running; its window was brought to the front.\n");
        else if (claim->outcome == shell::HandOverOutcome::NoWindow)
            std::printf("Pellomarix is already running; its window could not be shown.\n");
        else
            std::printf("Pellomarix is already running.\n");
        std::fflush(nullptr);
        platform::end_process_now(0);
    }
    // The program's loops and pool. This thread becomes the shell's main thread; what it starts
    // (the shell's calls, set-up, the exit steps) runs on them. Never destroyed: the process ends
    // beneath its tasks (end_process). Tests shrink the program's long waits
    // (PELLOMARIX_TEST_TIME_SCALE): the runtime keeps the scale for all the work it runs.
    runtime::Runtime rt({.time_scale = environment.test.time_scale});
    runtime::EnterRuntime main_thread(rt);
    report_task_failures(rt);

    auto state = create_shared_state(environment, rt);

    shell::ShellSettings settings;
    settings.data_dir = state.dirs.data;
    settings.updater = state.desktop->updater;
    settings.start_desktop = std::move(start_desktop);
    settings.forced = environment.forced_shell;
    settings.display = environment.display;
    settings.display_name = environment.display_name;
    settings.devtools = environment.devtools;
    auto selected = shell::select_shell(settings);
    if (!selected) {
        std::fprintf(stderr, "pellomarix: cannot start the window shell: %s\n", selected.error().c_str());
        // The process ends beneath the claim: its socket goes first, or the next launch finds it.
        if (claim) claim->listener.reset();
        end_process(1);
    }
    std::unique_ptr<shell::Shell> shell = std::move(*selected);
    state.desktop->bind_shell(shell.get(), shell->app_handle());
    state.floating_ball->bind_shell(shell.get());

    Lifecycle lifecycle{shell.get(), state, std::make_shared<PageOwners>(state.sidecars, state.sse_proxy)};
    shell->set_menu_event_handler([&lifecycle](const std::string& id) { lifecycle.on_menu_event(id); });
    auto attachments = std::make_shared<bridges::attachment_protocol::Context>();
    attachments->session_port = bridges::session_port_lookup(state.sidecars);
    attachments->frontend_origins = {shell->frontend().frontend_origin()};
    attachments->root = bridges::attachment_protocol::attachment_root(state.dirs);
    (void)shell->frontend().register_uri_scheme(std::string(bridges::attachment_protocol::kScheme),
                                     [attachments](shell::SchemeRequest request, shell::SchemeResponder respond) {
                                         bridges::attachment_protocol::handle(attachments, std::move(request),
                                                                              std::move(respond));
                                     });

    const auto& xdg = environment.xdg;
    auto folders = shell::well_known_folders({state.dirs.home.value_or(fs::path(".")), xdg.config_home.value_or(""),
                                              xdg.data_home.value_or(""), xdg.cache_home.value_or(""),
                                              xdg.state_home.value_or("")},
                                             kIdentifier);
    auto context_result = generate_context_on_thread(embedded_assets(), folders);
    if (!context_result) {
        std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                     context_result.error().c_str());
        if (claim) claim->listener.reset();
        end_process(101);
    }
    auto context = std::make_shared<const AppContext>(std::move(*context_result));

    register_plugins(*shell, *context, environment, folders, std::move(claim), state.desktop, state.protected_files);
    shell->webviews().set_web_content_terminated_handler([&shell](const std::string& label) {
        unified_log(LogLevel::Warn, "[WebView] content process terminated for '" + label +
                                        "'; reloading from authoritative session state");
        auto reloaded = shell->windows().has_window(label) ? shell->windows().reload_window(label) : shell->webviews().reload_webview(label);
        if (!reloaded)
            unified_log(LogLevel::Error, "[WebView] failed to reload '" + label +
                                             "' after content process termination: " + reloaded.error());
    });

    CommandBindings bound(state, *shell);
    ipc::Registry& registry = bound.registry;
    shell->frontend().set_authoriser([context](const shell::CallContext& call) { return authorise_call(context->capabilities, call); });
    shell->frontend().set_dispatcher([&registry, owners = lifecycle.page_owners](ipc::Call call) {
        owners->observe(call);
        return registry.invoke(std::move(call));
    });
    shell->frontend().set_document_end_handler([&lifecycle](const shell::DocumentEnd& end) { lifecycle.on_document_end(end); });
    std::string csp = context->config.csp;
    shell->frontend().set_asset_provider([context, csp](std::string_view path) -> std::optional<shell::Asset> {
        auto served = serve_asset(*context->assets, path, csp);
        if (!served) return std::nullopt;
        shell::Asset asset{std::move(served->bytes), std::move(served->content_type), {}};
        if (served->content_security_policy)
            asset.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
        return asset;
    });
    shell->windows().set_window_event_handler([&lifecycle](shell::WindowEvent& event) { lifecycle.on_window_event(event); });

    SetupContext setup_context{shell.get(), context.get(), state, &lifecycle, bound.space_connector,
                               &bound.command_state.sync_locks};
    shell->set_run_event_handler([&](shell::RunEvent& event) {
        if (event.kind == shell::RunEvent::Kind::Ready) {
            if (auto ready = setup(setup_context); !ready) {
                write_crash_report({"start-up failed: " + ready.error(), std::nullopt});
                platform::end_process_now(101);
            }
            return;
        }
        lifecycle.on_run_event(event);
    });

    int code = shell->run();
    // A background sign-in's child is ours like every other child: it ends with the program.
    bound.managed_codex->end_login_children();
    state.floating_ball->unbind_shell();
    state.desktop->unbind_shell();
    shell.reset();
    // The exit steps have run; every thread started for the program's work has been joined.
    log_threads_left_at_exit(rt);
    if (code == shell::kRestartExitCode) {
        core::flush_logs();
        std::fflush(nullptr);
        exec_self();
        end_process(1);
    }
    end_process(code);
}

} // namespace pm::app
