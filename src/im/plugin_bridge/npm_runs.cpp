/*
 * Runs npm for a plugin installation as child processes whose output is captured for the log. The
 * install stage first tries an npm found on the system and, when that is missing or fails, the
 * node and npm-cli.js shipped with the resources; the separate repair uses the shipped pair alone.
 * Each install or repair run gets an environment built for it, with proxy settings applied last,
 * and works in the plugin directory. Spawning, reading and waiting block the calling thread, so
 * the coroutines hand them to runtime::blocking.
 */
#include "im/plugin_bridge/npm_runs.hpp"

#include "bridges/proxy_config.hpp"
#include "core/logger.hpp"
#include "core/system_binary.hpp"
#include "core/utils/unicode_text.hpp"
#include "im/plugin_bridge/plugin_dir.hpp"
#include "pm/strings.hpp"
#include "sidecar/spawn.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pm::im::plugin_bridge {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;

namespace {

// Turns off Node's loading of ES modules through require(). It travels in NODE_OPTIONS rather than
// on the command line, so node processes started by npm inherit it too.
constexpr std::string_view kNpmNodeOptions = "--no-experimental-require-module";

std::string run_output_text(std::string_view bytes) {
    return std::string(core::text::trim(core::text::to_valid_utf8(bytes)));
}

std::string node_dir_text(const fs::path& node) {
    if (!node.has_parent_path()) return {};
    return core::text::to_valid_utf8(node.parent_path().string());
}

// The shipped npm install: the shipped node first on PATH, even when PATH was unset.
platform::EnvironmentChanges bundled_install_env(const fs::path& node, const NpmTools& tools) {
    platform::EnvironmentChanges env;
    const auto& own = tools.path;
    std::string own_text = own && core::text::is_valid_utf8(*own) ? *own : std::string();
    env.set("PATH", node_dir_text(node) + ":" + own_text);
    env.set("NODE_OPTIONS", kNpmNodeOptions);
    bridges::apply_to_subprocess(tools.data_dir, tools.proxy_variables, env);
    return env;
}

// The repair: PATH only touched when both the node folder and our PATH exist.
platform::EnvironmentChanges repair_env(const fs::path& node, const NpmTools& tools) {
    platform::EnvironmentChanges env;
    env.set("NODE_OPTIONS", kNpmNodeOptions);
    const auto& own = tools.path;
    if (node.has_parent_path() && own) env.set("PATH", node.parent_path().string() + ":" + *own);
    bridges::apply_to_subprocess(tools.data_dir, tools.proxy_variables, env);
    return env;
}

// PATH is not changed here, unlike in the two functions above: this npm was found on the system
// and is not tied to the shipped node.
platform::EnvironmentChanges system_install_env(const NpmTools& tools) {
    platform::EnvironmentChanges env;
    env.set("NODE_OPTIONS", kNpmNodeOptions);
    bridges::apply_to_subprocess(tools.data_dir, tools.proxy_variables, env);
    return env;
}

// Used for a log line alone, so a failed spawn becomes text instead of an error, and the exit
// status is not looked at.
std::string probe_version(const std::vector<std::string>& argv) {
    auto run = run_captured_blocking(argv, {}, std::nullopt);
    if (!run) return "error: " + run.error();
    return run_output_text(run->out);
}

} // namespace

// A child ended by a signal has no exit code, so WIFEXITED has to hold before WEXITSTATUS means
// anything.
bool CapturedRun::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

// The wait status is an encoded value, not the exit code: a child that calls exit(1) gives "1",
// and one killed by SIGKILL gives "signal 9".
std::string CapturedRun::status_text() const {
    if (WIFEXITED(wait_status)) return std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
    return "status " + std::to_string(wait_status);
}

// Returns an error when the program could not be started or waited for. A program that ran and
// failed is still a result, so callers have to test success() as well.
Result<CapturedRun> run_captured_blocking(const std::vector<std::string>& argv, const platform::EnvironmentChanges& env,
                                          const std::optional<fs::path>& cwd) {
    if (argv.empty()) return error("no program to run");
    platform::SpawnRequest request;
    request.argv = argv;
    // Ordinary children of the installation, stopped with the program as it is.
    request.group = platform::ProcessGroup::Ours;
    // With no input to read, npm cannot stop to wait for an answer from a terminal.
    request.in = platform::Stream::Null;
    request.out = platform::Stream::Pipe;
    request.err = platform::Stream::Pipe;
    request.working_dir = cwd;
    request.env = env;
    auto child = platform::spawn_child(request);
    if (!child) return error(child.error().text());
    const pid_t pid = child->pid;
    CapturedRun run;
    // Both pipes are watched together. Reading one to its end before the other could hang: the
    // child would block on the full second pipe and never close the first.
    pollfd fds[2] = {{child->out, POLLIN, 0}, {child->err, POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    char buffer[16384];
    while (open > 0) {
        // There is no timeout, so this waits as long as the child keeps a pipe open. A signal that
        // interrupts the call just repeats it.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up without data is reported as
            // POLLHUP, and the read then returns 0 and closes the pipe below.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            auto n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips entries with a negative descriptor, so the finished pipe drops out
                // while the other is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Finds something to close only when poll failed and ended the loop early. This comes before
    // the wait, so a child still writing gets a broken pipe instead of blocking on a full one.
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // Collects the child's exit status, without which it would remain as a zombie process. If the
    // wait itself fails, the captured output is dropped with the error.
    while (::waitpid(pid, &run.wait_status, 0) < 0) {
        if (errno != EINTR) return error(std::strerror(errno));
    }
    return run;
}

// --ignore-scripts keeps npm from running the package's lifecycle scripts, and --omit=peer leaves
// peer dependencies such as "openclaw" off the disk. The two argument lists below use the same
// flags, so the repair does not bring back what the installation left out.
std::vector<std::string> system_npm_install_args(const std::string& install_spec) {
    return {"install", install_spec, "--ignore-scripts", "--omit=peer"};
}

std::vector<std::string> bundled_npm_install_args(const std::string& npm_cli, const std::string& install_spec) {
    return {npm_cli, "install", install_spec, "--ignore-scripts", "--omit=peer"};
}

// No package is named, so npm installs what the package.json in the working directory lists.
std::vector<std::string> dependency_repair_args(const std::string& npm_cli) {
    return {npm_cli, "install", "--ignore-scripts", "--omit=peer"};
}

std::optional<BundledNodeNpm> find_bundled_node_npm(const Result<fs::path>& resources) {
    if (!resources) return std::nullopt;
    BundledNodeNpm found{*resources / "nodejs" / "bin" / "node",
                         *resources / "nodejs" / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js"};
    // The pair is usable only as a whole, so one missing file counts as no shipped npm at all.
    if (!path_exists_following(found.node) || !path_exists_following(found.npm_cli)) return std::nullopt;
    unified_log(LogLevel::Info, "[bridge] Bundled Node.js found: node=" + quoted_path(found.node) +
                                    ", npm-cli=" + quoted_path(found.npm_cli));
    return found;
}

NpmTools default_npm_tools(Result<fs::path> resources, core::system_binary::ProgramSearch programs,
                           std::optional<fs::path> data_dir, net::ProxyVariables proxy_variables,
                           std::optional<std::string> path) {
    // Both searches are stored as callables that own their inputs and run at each call, and a
    // caller can fill NpmTools with others.
    return {[programs = std::move(programs)] { return programs.find("npm"); },
            [resources = std::move(resources)] { return find_bundled_node_npm(resources); }, std::move(data_dir),
            std::move(proxy_variables), std::move(path)};
}

// tools is held by reference across several suspensions, so the caller has to keep it alive until
// the stage ends; install_openclaw_plugin does so through its own state pointer.
runtime::awaitable<Result<NpmStageOutcome>> run_npm_install_stage(const NpmTools& tools, std::string raw_spec,
                                                                  std::string install_spec, fs::path plugin_dir) {
    auto npm = co_await runtime::blocking([&tools] { return tools.find_system_npm(); });
    if (!npm) {
        unified_log(LogLevel::Info, "[bridge] System npm not found in PATH, skipping");
    } else {
        unified_log(LogLevel::Info, "[bridge] Using system npm: " + quoted_path(*npm));
        std::vector<std::string> argv{npm->string()};
        for (auto& a : system_npm_install_args(install_spec)) argv.push_back(std::move(a));
        auto run = co_await runtime::blocking(
            [&] { return run_captured_blocking(argv, system_install_env(tools), plugin_dir); });
        // A failed spawn and a failed install are both logged and fall through to the shipped npm;
        // success is the one way out of this branch.
        if (!run) {
            unified_log(LogLevel::Error, "[bridge] System npm spawn failed: " + run.error());
        } else if (!run->success()) {
            unified_log(LogLevel::Error,
                        "[bridge] System npm install " + raw_spec + " failed: " + run_output_text(run->err));
        } else {
            unified_log(LogLevel::Info, "[bridge] System npm install " + raw_spec + " succeeded");
            co_return NpmStageOutcome::Installed;
        }
    }

    auto bundled = co_await runtime::blocking([&tools] { return tools.find_bundled(); });
    if (!bundled) {
        unified_log(LogLevel::Warn, "[bridge] Bundled Node.js/npm not found, skipping bundled npm install");
        co_return NpmStageOutcome::NotInstalled;
    }
    auto versions = co_await runtime::blocking([&] {
        return std::pair{probe_version({bundled->node.string(), "--version"}),
                         probe_version({bundled->node.string(), bundled->npm_cli.string(), "--version"})};
    });
    unified_log(LogLevel::Info, "[bridge] Bundled npm install: node=" + versions.first + ", npm=" + versions.second +
                                    ", cli=" + quoted_path(bundled->npm_cli));
    // An error here, unlike NotInstalled, reaches the user with its own text instead of the
    // general advice to install Node.js.
    if (!core::text::is_valid_utf8(bundled->npm_cli.string()))
        co_return error("npm-cli.js path contains invalid UTF-8: " + quoted_path(bundled->npm_cli));

    // node is the program and npm-cli.js its first argument, so the run does not depend on an npm
    // launcher script or on which node is on PATH.
    std::vector<std::string> argv{bundled->node.string()};
    for (auto& a : bundled_npm_install_args(bundled->npm_cli.string(), install_spec)) argv.push_back(std::move(a));
    auto run = co_await runtime::blocking(
        [&] { return run_captured_blocking(argv, bundled_install_env(bundled->node, tools), plugin_dir); });
    if (!run) {
        unified_log(LogLevel::Error, "[bridge] Bundled npm install " + raw_spec + " \xE2\x80\x94 process spawn failed: " +
                                         run.error());
        co_return NpmStageOutcome::NotInstalled;
    }
    if (!run->success()) {
        unified_log(LogLevel::Error, "[bridge] Bundled npm install " + raw_spec + " failed (exit " +
                                         run->status_text() + "): " + run_output_text(run->err));
        co_return NpmStageOutcome::NotInstalled;
    }
    unified_log(LogLevel::Info, "[bridge] Bundled npm install " + raw_spec + " succeeded");
    co_return NpmStageOutcome::Installed;
}

// Makes a second npm pass over the project after the installation. It returns nothing: a missing
// shipped npm, a failed spawn or a failed run ends in a log line, and the installation continues.
runtime::awaitable<void> run_dependency_repair(const NpmTools& tools, fs::path plugin_dir) {
    auto bundled = co_await runtime::blocking([&tools] { return tools.find_bundled(); });
    if (!bundled) {
        unified_log(LogLevel::Warn, "[bridge] Skipping dependency repair: bundled npm unavailable");
        co_return;
    }
    auto cli = bundled->npm_cli.string();
    std::vector<std::string> argv{bundled->node.string()};
    for (auto& a : dependency_repair_args(core::text::is_valid_utf8(cli) ? cli : std::string())) argv.push_back(std::move(a));
    auto run = co_await runtime::blocking(
        [&] { return run_captured_blocking(argv, repair_env(bundled->node, tools), plugin_dir); });
    if (!run) {
        unified_log(LogLevel::Warn, "[bridge] Dependency repair: spawn failed");
    } else if (!run->success()) {
        unified_log(LogLevel::Warn, "[bridge] Dependency repair failed (exit " + run->status_text() +
                                        "): " + run_output_text(run->err));
    } else {
        unified_log(LogLevel::Info, "[bridge] Dependency repair succeeded");
    }
}

} // namespace pm::im::plugin_bridge
