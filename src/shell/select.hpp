// shell/select.hpp: which window shell this run uses. The desktop shell when it is built in and a
// display is present, the headless one otherwise; PELLOMARIX_SHELL=headless|gtk forces either.
#pragma once
#include "pm/result.hpp"
#include "shell/shell.hpp"
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pm::shell {

enum class ShellKind { Headless, Gtk };

// Pure choice: `forced` is PELLOMARIX_SHELL (none or empty: choose), `display` whether DISPLAY or
// WAYLAND_DISPLAY is set, `gtk_built` whether the desktop shell is compiled in. Forcing "gtk"
// where it is not built, or an unknown word, is an error.
Result<ShellKind> choose_shell_kind(const std::optional<std::string>& forced, bool display, bool gtk_built);

struct ShellSettings {
    std::filesystem::path data_dir;  // the data folder: where headless-shell.json goes
    bool print_address = true;       // the headless shell prints its address on standard output
    bool handle_signals = true;      // SIGHUP, SIGINT and SIGTERM become exit requests
    std::shared_ptr<UpdateService> updater;  // the updater facility; none: a recording one
    // Starts the desktop shell where the program has one (the GTK shell); none: headless only.
    std::function<Result<std::unique_ptr<Shell>>(const ShellSettings&)> start_desktop;
    // What the program was started with: PELLOMARIX_SHELL ("headless" or "gtk"; none or empty:
    // chosen by the display), whether a display is named (DISPLAY or WAYLAND_DISPLAY), DISPLAY
    // itself and PELLOMARIX_DEVTOOLS.
    std::optional<std::string> forced;
    bool display = false;
    std::string display_name;
    bool devtools = false;
};

// Chooses and starts the shell. A desktop shell chosen (not forced) for a display it cannot open
// gives way to the headless one.
Result<std::unique_ptr<Shell>> select_shell(const ShellSettings& settings);

} // namespace pm::shell
