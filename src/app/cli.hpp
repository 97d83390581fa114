// app/cli.hpp: the command-line mode of the executable. When any argument is one of the tool's
// command words, the process only launches the `brantovo` script with the bundled Node.js and
// exits with its status: no window, no lock, no log file.
#pragma once
#include "app/environment.hpp"
#include "core/app_dirs.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pm::app::cli {

// True when some argument equals one of the 23 command words (whole, case-sensitive).
bool is_cli_mode(const std::vector<std::string>& args);

// The Resources folder for an executable path: "<exe dir>/../Resources", or "<exe dir>/Resources"
// when the executable's folder has no parent. None when the path has no folder.
std::optional<std::filesystem::path> resources_dir_for(const std::filesystem::path& executable);

// The trimmed port text of the global sidecar's port file when it is a valid 16-bit number.
std::optional<std::string> read_port_text(const std::filesystem::path& port_file);

// Runs the tool of the data folder and returns the process exit code.
int run(const core::AppDirs& dirs, const std::vector<std::string>& args);

} // namespace pm::app::cli

namespace pm::app {
inline bool is_cli_mode(const std::vector<std::string>& args) { return cli::is_cli_mode(args); }
// The command-line mode's start, with the home of the environment read at start.
inline int run_cli(const Environment& environment, const std::vector<std::string>& args) {
    return cli::run(environment.dirs, args);
}
} // namespace pm::app
