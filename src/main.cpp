#include "app/app.hpp"
#include "app/cli.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (pm::app::is_cli_mode(args)) return pm::app::run_cli(args);
    return pm::app::run();
}
