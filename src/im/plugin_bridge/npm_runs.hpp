// im/plugin_bridge/npm_runs.hpp: the npm runs of a plugin installation: the package install with
// the user's npm, else the shipped one, and the repair pass of the shipped npm over the whole
// plugin directory. Every install run skips package scripts: a plugin's dependencies never run
// code on this machine while they are installed.
#pragma once
#include "core/system_binary.hpp"
#include "net/proxy_rules.hpp"
#include "platform/spawn.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm::im::plugin_bridge {

struct BundledNodeNpm {
    std::filesystem::path node;     // <resources>/nodejs/bin/node
    std::filesystem::path npm_cli;  // <resources>/nodejs/lib/node_modules/npm/bin/npm-cli.js
};

// The shipped Node.js and npm, when both exist in the resource folder. Logs what it found.
std::optional<BundledNodeNpm> find_bundled_node_npm(const Result<std::filesystem::path>& resources);

// Where the runs find their tools; tests replace them to play a missing or failing npm.
struct NpmTools {
    std::function<std::optional<std::filesystem::path>()> find_system_npm;
    std::function<std::optional<BundledNodeNpm>()> find_bundled;
    // The data folder whose config.json names the runs' proxy; none when no home is known.
    std::optional<std::filesystem::path> data_dir;
    // The proxy variables and the PATH the program was started with, which the runs inherit.
    net::ProxyVariables proxy_variables;
    std::optional<std::string> path;
};
// The system's npm as `programs` finds it, and the one shipped in `resources`.
NpmTools default_npm_tools(Result<std::filesystem::path> resources, core::system_binary::ProgramSearch programs,
                           std::optional<std::filesystem::path> data_dir, net::ProxyVariables proxy_variables,
                           std::optional<std::string> path);

enum class NpmStageOutcome { Installed, NotInstalled };

// Installs `install_spec` into `plugin_dir`; the raw spec only names it in log lines. The one
// error is a shipped npm script path that is not UTF-8.
runtime::awaitable<Result<NpmStageOutcome>> run_npm_install_stage(const NpmTools& tools, std::string raw_spec,
                                                                  std::string install_spec,
                                                                  std::filesystem::path plugin_dir);

// Completes the directory's dependency tree with the shipped npm. Outcome only logged.
runtime::awaitable<void> run_dependency_repair(const NpmTools& tools, std::filesystem::path plugin_dir);

// The exact argument lists of the two install runs and the repair (after the executable).
std::vector<std::string> system_npm_install_args(const std::string& install_spec);
std::vector<std::string> bundled_npm_install_args(const std::string& npm_cli, const std::string& install_spec);
std::vector<std::string> dependency_repair_args(const std::string& npm_cli);

// One child run to its end, in our process group: standard input closed, both outputs captured
// whole.
struct CapturedRun {
    int wait_status = 0;
    std::string out;
    std::string err;
    bool success() const;
    std::string status_text() const;  // "1", "signal 9"
};
Result<CapturedRun> run_captured_blocking(const std::vector<std::string>& argv, const platform::EnvironmentChanges& env,
                                          const std::optional<std::filesystem::path>& cwd);

} // namespace pm::im::plugin_bridge
