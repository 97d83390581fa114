#include "shell/shell.hpp"

#include <memory>

namespace pm::shell {

std::string_view plugin_name(PluginKind kind) {
    switch (kind) {
    case PluginKind::SingleInstance: return "single-instance";
    case PluginKind::FileSystem: return "fs";
    case PluginKind::Dialog: return "dialog";
    case PluginKind::ShellOpen: return "shell";
    case PluginKind::Updater: return "updater";
    case PluginKind::Process: return "process";
    case PluginKind::Notification: return "notification";
    case PluginKind::Autostart: return "autostart";
    case PluginKind::GlobalShortcut: return "global-shortcut";
    case PluginKind::Panels: return "panels";
    }
    return "unknown";
}

Result<void> Frontend::register_uri_scheme_sync(const std::string& scheme, SyncSchemeHandler handler) {
    auto shared = std::make_shared<SyncSchemeHandler>(std::move(handler));
    return register_uri_scheme(scheme, [shared](SchemeRequest request, SchemeResponder respond) {
        respond((*shared)(request));
    });
}

Result<void> Shell::post_to_main_thread(std::function<void()> fn) {
    run_on_main_thread(std::move(fn));
    return ok();
}

} // namespace pm::shell
