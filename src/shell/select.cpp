/*
 * Decides between the desktop and headless shells and starts the one chosen. select_shell passes
 * the settings to choose_shell_kind, which depends on nothing but its arguments, then starts that
 * kind, falling back to headless when an unforced desktop start fails.
 */
#include "shell/select.hpp"

#include "shell/headless/headless_shell.hpp"

#include <cstdio>
#include <cstdlib>

namespace pm::shell {

Result<ShellKind> choose_shell_kind(const std::optional<std::string>& forced, bool display, bool gtk_built) {
    if (forced && !forced->empty()) {
        if (*forced == "headless") return ShellKind::Headless;
        if (*forced == "gtk") {
            if (!gtk_built) return error("PELLOMARIX_SHELL=gtk, but this build has no GTK shell");
            return ShellKind::Gtk;
        }
        return error("PELLOMARIX_SHELL must be headless or gtk, not " + *forced);
    }
    return gtk_built && display ? ShellKind::Gtk : ShellKind::Headless;
}

Result<std::unique_ptr<Shell>> select_shell(const ShellSettings& settings) {
    const auto& forced = settings.forced;
    // Whether start_desktop is set stands for gtk_built, so Gtk comes back only when the call
    // below has a function to run.
    auto kind = PM_TRY(choose_shell_kind(forced, settings.display, settings.start_desktop != nullptr));
    if (kind == ShellKind::Gtk) {
        auto desktop = settings.start_desktop(settings);
        // Chosen for a display that cannot be opened: the page in a browser still works.
        if (desktop || (forced && !forced->empty())) return desktop;
        // Only an unforced choice gets here; a forced gtk has already returned its error to the
        // caller.
        std::fprintf(stderr, "pellomarix: %s; starting the headless shell instead\n", desktop.error().c_str());
    }
    HeadlessSettings headless;
    headless.data_dir = settings.data_dir;
    headless.print_address = settings.print_address;
    headless.handle_signals = settings.handle_signals;
    headless.updater = settings.updater;
    auto shell = PM_TRY(HeadlessShell::start(std::move(headless)));
    return std::unique_ptr<Shell>(std::move(shell));
}

} // namespace pm::shell
