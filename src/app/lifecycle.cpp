#include "app/lifecycle.hpp"

#include "management_api/server.hpp"

#include "app/instance_lock.hpp"
#include "core/logger.hpp"
#include "bridges/browser.hpp"
#include "bridges/commands.hpp"
#include "bridges/sse_proxy.hpp"
#include "core/process_cmd.hpp"
#include "core/session_metadata.hpp"
#include "desktop/tray.hpp"
#include "floating_ball/floating_ball.hpp"
#include "im/control/for_app.hpp"
#include "sidecar/registry.hpp"
#include "sidecar/shutdown.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"
#include "runtime/runtime.hpp"
#include "search/search_engine.hpp"
#include "sidecar/background.hpp"
#include "workspace_files/watcher.hpp"

namespace pm::app {

using core::LogLevel;
using core::unified_log;

namespace {

const char* flag(bool v) { return v ? "true" : "false"; }

// Raises each running channel's shutdown signal and empties the map; nobody waits for the
// channels here. It gives the channels, whose held messages are saved once the sidecars are
// gone; their tasks keep what they hold.
template <class State>
std::vector<im::ChannelViewPtr> signal_all_shutdown(const runtime::RuntimeHandle& runtime, State& state,
                                                    runtime::awaitable<std::vector<im::ChannelViewPtr>> (*signal)(State&)) {
    std::vector<im::ChannelViewPtr> channels;
    runtime.block_on([](decltype(signal) signal_each, State& s,
                        std::vector<im::ChannelViewPtr>& out) -> runtime::awaitable<void> {
        out = co_await signal_each(s);
    }(signal, state, channels));
    return channels;
}

runtime::awaitable<void> save_held_messages(std::vector<im::ChannelViewPtr> channels) {
    for (auto& channel : channels) co_await channel->save_held_messages();
}

} // namespace

std::string exit_reason(std::optional<int> code) {
    return code && *code == shell::kRestartExitCode ? "app-restart" : "app-exit";
}

void Lifecycle::on_run_event(shell::RunEvent& event) {
    switch (event.kind) {
    case shell::RunEvent::Kind::ExitRequested: run_exit_cleanup(event.exit_code); break;
    case shell::RunEvent::Kind::Reopen:
        unified_log(LogLevel::Info, "[App] Dock icon clicked (Reopen), showing main window");
        if (state.desktop) desktop::show_main_window(*state.desktop);
        break;
    default: break;
    }
}

void Lifecycle::run_exit_cleanup(std::optional<int> code) {
    if (state.cleanup_started->exchange(true)) return;
    auto reason = exit_reason(code);
    unified_log(LogLevel::Info, "[App] app_lifecycle event=exit_requested code=" + debug_optional(code) +
                                    " reason=" + reason + " app_cleanup=begin");
    bool creation_gate_ok = true, sidecars_ok = true;
    if (auto gate = state.spawn_gate->begin_app_exit_shutdown(); !gate) {
        creation_gate_ok = false;
        unified_log(LogLevel::Error, "[App] app_lifecycle cleanup=creation_gate status=error reason=" + reason +
                                         " error=" + gate.error());
    }
    record_clean_exit(state.dirs, reason == "app-restart");
    // The health monitors would restart what the exit stops below, and log after its last line.
    state.runtime.block_on([](std::vector<runtime::TaskHandle> monitors) -> runtime::awaitable<void> {
        for (auto& monitor : monitors) monitor.abort();
        for (auto& monitor : monitors) co_await monitor.join();
    }(std::move(state.sidecar_monitors)));
    auto channels = signal_all_shutdown(state.runtime, *state.agents, &im::signal_agents_shutdown);
    for (auto& bot : signal_all_shutdown(state.runtime, *state.im_bots, &im::signal_bots_shutdown)) channels.push_back(std::move(bot));
    // A closed page's releases under way end before the sidecars are stopped beneath them.
    if (page_owners) state.runtime.block_on(page_owners->stop());
    // The relays go before their sidecars, or each would report the stream we cut ourselves as
    // a lost transport and wait for a sidecar that is not coming back.
    if (state.sse_proxy) state.runtime.block_on(bridges::stop_all_sse_proxies(state.sse_proxy));
    // The background-completion polls would only find their owners gone below.
    if (state.sidecars) state.runtime.block_on(sidecar::stop_background_polls(*state.sidecars));
    if (auto stopped = sidecar::stop_all_sidecars(*state.sidecars, reason); !stopped) {
        sidecars_ok = false;
        unified_log(LogLevel::Error, "[App] app_lifecycle cleanup=sidecars status=error reason=" + reason +
                                         " error=" + stopped.error());
    }
    state.runtime.block_on(save_held_messages(std::move(channels)));
    // Plugin bridges whose channel did not stop in time are killed by group and reaped here, so
    // none outlives the program.
    if (state.plugin_bridge) state.plugin_bridge->live_bridges->kill_all_blocking();
    core::settle_pending_tree_terminations();
    (void)bridges::close_all_terminals(*state.terminals);
    // The threads that follow files end with the program, each joined.
    if (state.metadata_watcher) state.metadata_watcher->stop();
    if (state.workspace_watchers) workspace_files::workspace_watch_stop_all(*state.workspace_watchers);
    if (state.search) state.search->stop_background();
    if (shell && state.browsers) state.runtime.block_on(bridges::close_all_browsers(*state.browsers, shell->webviews()));
    if (state.management) state.management->withdraw_published_file();
    // The floating ball's hover poller waits for the main thread, which runs these steps: it ends
    // here, so that its last line comes before the summary.
    if (state.floating_ball) state.runtime.block_on(state.floating_ball->stop_hover_poller());
    release_lock(state.dirs);
    unified_log(LogLevel::Info, "[App] app_lifecycle event=cleanup_complete reason=" + reason +
                                    " creation_gate_ok=" + flag(creation_gate_ok) + " sidecars_ok=" + flag(sidecars_ok));
}

void log_threads_left_at_exit(const runtime::RuntimeHandle& runtime) {
    const auto left = runtime.own_threads_running();
    if (left.empty()) return;
    std::vector<std::string> names;
    for (const auto& thread : left) names.push_back(thread.name + " [" + std::to_string(thread.tid) + "]");
    unified_log(LogLevel::Warn,
                "[App] threads still running at exit: " + std::to_string(left.size()) + " (" + join(names, ", ") + ")");
}

void Lifecycle::on_window_event(shell::WindowEvent& event) {
    using Kind = shell::WindowEvent::Kind;
    switch (event.kind) {
    case Kind::CloseRequested:
        unified_log(LogLevel::Info, "[App] Window close requested, emitting event to frontend");
        if (shell) (void)shell->page_events().emit_all("window:close-requested", Json(nullptr));
        event.prevent_close = true;
        break;
    case Kind::Destroyed:
        unified_log(LogLevel::Info, "[App] window_lifecycle event=destroyed label=" + event.label + " app_cleanup=false");
        break;
    case Kind::Focused: {
        if (event.label != "main" && event.label.rfind("fb-", 0) != 0) break;
        bool visible = false;
        if (shell)
            if (auto st = shell->windows().window_state(event.label)) visible = st->visible;
        unified_log(LogLevel::Info, "[App] WindowEvent::Focused label=" + event.label + " focused=" +
                                        flag(event.focused) + " visible=" + flag(visible));
        if (event.label == "fb-companion" && shell)
            (void)shell->page_events().emit_all("fb:native-focus", Json{{"focused", event.focused}, {"visible", visible}});
        break;
    }
    default: break;
    }
}

void Lifecycle::on_document_end(const shell::DocumentEnd& end) {
    if (!page_owners || state.cleanup_started->load()) return;
    auto owners = page_owners->document_ended(end.document);
    unified_log(LogLevel::Info, "[App] window_lifecycle event=document-ended label=" + end.window_label +
                                    " document=" + std::to_string(end.document) + " owners=" + std::to_string(owners));
}

void Lifecycle::on_menu_event(const std::string& item_id) {
    if (item_id != "cmd-w-close" || !shell) return;
    if (auto sent = shell->page_events().emit_all("window:cmd-w", Json(nullptr)); !sent)
        unified_log(LogLevel::Warn, "[App] Cmd+W emit failed: " + sent.error());
}

void Lifecycle::on_confirm_exit(const shell::PageEvent&) {
    unified_log(LogLevel::Info, "[App] Frontend confirmed exit, delegating to run-loop cleanup");
    if (shell) shell->request_exit(0);
}

} // namespace pm::app
