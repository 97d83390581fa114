// The small add-on facilities: global shortcuts, the notification permission, restarting, opening
// with the system's handler and start at login.
#include "shell/facility/facility.hpp"

#include "pm/json.hpp"

namespace pm::shell::facility {

namespace {

// Separates a missing "shortcut" key, which gets its own message, from a text that parse_shortcut
// refuses, whose error is passed on unchanged.
Result<Shortcut> shortcut_argument(const Request& r) {
    auto text = r.text("shortcut");
    if (!text) return error("missing required key shortcut");
    return parse_shortcut(*text);
}

} // namespace

// Each handler follows the same course: read and check the arguments, answer a failure before the
// shell is touched, then call the matching shell service and turn its result into an answer.
void register_desktop_addons(Registrar& r) {
    r.add("global-shortcut|register", PluginKind::GlobalShortcut, [](const Request& req) -> std::optional<Answer> {
        auto shortcut = shortcut_argument(req);
        if (!shortcut) return failure(shortcut.error());
        return from(req.shell.global_shortcuts().register_shortcut(*shortcut));
    });
    r.add("global-shortcut|unregister", PluginKind::GlobalShortcut, [](const Request& req) -> std::optional<Answer> {
        auto shortcut = shortcut_argument(req);
        if (!shortcut) return failure(shortcut.error());
        return from(req.shell.global_shortcuts().unregister_shortcut(*shortcut));
    });
    r.add("global-shortcut|is_registered", PluginKind::GlobalShortcut, [](const Request& req) -> std::optional<Answer> {
        auto shortcut = shortcut_argument(req);
        if (!shortcut) return failure(shortcut.error());
        // The answer is the boolean itself; an unregistered shortcut is an ordinary false, and
        // only an unusable argument is a failure.
        return value(req.shell.global_shortcuts().is_registered(*shortcut));
    });

    r.add("notification|is_permission_granted", PluginKind::Notification, [](const Request& req) -> std::optional<Answer> {
        return value(req.shell.notifications().permission_granted());
    });

    r.add("process|restart", PluginKind::Process, [](const Request& req) -> std::optional<Answer> {
        // Nothing is reported back from the restart itself: if the call returns, the page gets
        // null.
        req.shell.process().restart();
        return null_value();
    });

    r.add("shell|open", PluginKind::ShellOpen, [](const Request& req) -> std::optional<Answer> {
        auto target = req.text("path");
        if (!target) return missing("path");
        // The check comes before the opener because the target is text from the page and would
        // otherwise go straight to the system's handler. A refused target is named in the failure.
        if (!open_target_allowed(*target)) return failure("open target not allowed: " + *target);
        return from(req.shell.opener().open(*target));
    });

    r.add("autostart|enable", PluginKind::Autostart,
          [](const Request& req) -> std::optional<Answer> { return from(req.shell.autostart().enable()); });
    r.add("autostart|disable", PluginKind::Autostart,
          [](const Request& req) -> std::optional<Answer> { return from(req.shell.autostart().disable()); });
    r.add("autostart|is_enabled", PluginKind::Autostart, [](const Request& req) -> std::optional<Answer> {
        // Holds either the state or an error, so "disabled" (false) and "could not be determined"
        // (a failure) stay distinct for the caller.
        auto enabled = req.shell.autostart().is_enabled();
        return enabled ? value(*enabled) : failure(enabled.error());
    });
}

} // namespace pm::shell::facility
