// The desktop program, `pellomarix-gtk`: the same program with the GTK shell, which `pellomarix`
// becomes when that shell is chosen. A display it cannot open gives way to the headless shell here.
#include "app/app.hpp"
#include "app/cli.hpp"
#include "shell/gtk/gtk_shell.hpp"

#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The one read of the environment: everything below is handed its part.
    const auto environment = pm::app::Environment::of_process();
    if (pm::app::is_cli_mode(args)) return pm::app::run_cli(environment, args);
    return pm::app::run(environment, [](const pm::shell::ShellSettings& s) -> pm::Result<std::unique_ptr<pm::shell::Shell>> {
        auto gtk = PM_TRY(pm::shell::GtkShell::start({s.data_dir, s.handle_signals, s.updater, s.display_name, s.devtools}));
        return std::unique_ptr<pm::shell::Shell>(std::move(gtk));
    });
}
