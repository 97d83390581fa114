// The program without GTK: CLI mode, the headless shell, or, when the GTK shell is chosen, the
// desktop program in its place (app/shell_program.hpp).
#include "app/app.hpp"
#include "app/cli.hpp"
#include "app/shell_program.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The one read of the environment: everything below is handed its part.
    const auto environment = pm::app::Environment::of_process();
    if (pm::app::is_cli_mode(args)) return pm::app::run_cli(environment, args);
    pm::app::become_desktop_program_if_chosen(argv, environment);
    return pm::app::run(environment);
}
