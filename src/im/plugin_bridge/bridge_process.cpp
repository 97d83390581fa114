#include "im/plugin_bridge/bridge_process.hpp"

#include "bridges/proxy_config.hpp"
#include "core/logger.hpp"
#include "core/process_cmd.hpp"
#include "core/utils/file_io.hpp"
#include "net/loopback_client.hpp"
#include "platform/process_info.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <algorithm>
#include <thread>
#include <unistd.h>

namespace pm::im::plugin_bridge {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

constexpr int kHealthAttempts = 30;
constexpr auto kHealthPause = std::chrono::milliseconds(500);
constexpr auto kHealthRequestTimeout = std::chrono::seconds(5);
// Under a shortened test clock the pause still leaves Node its real start-up time.
constexpr auto kHealthPauseFloor = std::chrono::milliseconds(200);

std::string os_text(int err) { return std::strerror(err); }

bool exists_plain(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The source tree's root, for the development fall-backs.
fs::path dev_source_root() {
#ifdef PM_DEV_SOURCE_ROOT
    return fs::path(PM_DEV_SOURCE_ROOT);
#else
    return fs::current_path();
#endif
}

bool shim_is_fresh(const fs::path& plugin_dir) {
    auto text = core::utils::read_whole_file(plugin_dir / "node_modules" / "openclaw" / "package.json");
    if (!text) return false;
    auto parsed = parse_json(*text).value_or(Json());
    if (!parsed.is_object()) return false;
    auto it = parsed.find("version");
    if (it == parsed.end() || !it->is_string()) return false;
    const auto& version = it->get_ref<const std::string&>();
    return version.starts_with(kSupportedSdkVersion) && version.find("-shim") != std::string::npos;
}

void start_bridge_readers(core::ChildTree& child, const std::string& bot_id) {
    child.read_stdout_lines([prefix = "[bridge-out][" + bot_id + "] "](std::string_view line) {
        if (bridge_stdout_dropped(line)) return;
        unified_log(LogLevel::Info, prefix + std::string(line));
    });
    child.read_stderr_lines([prefix = "[bridge-err][" + bot_id + "] "](std::string_view line) {
        unified_log(sidecar::stderr_line_level(line), prefix + std::string(line));
    });
}

// Without reaping it: a zombie leader keeps its group id ours until the kill below.
bool leader_exited(pid_t pid) {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 && info.si_pid == pid;
}

void reap_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

bool bridge_stdout_dropped(std::string_view line) {
    return line.find("Heartbeat sent") != std::string_view::npos || line.find("Heartbeat ACK") != std::string_view::npos ||
           line.find("Received op=11") != std::string_view::npos;
}

OpenClawStatePaths openclaw_bridge_state_env(const fs::path& state_dir) {
    return {state_dir, state_dir / "credentials", state_dir / "openclaw.json"};
}

std::string path_env_value(const fs::path& path) {
    const std::string& bytes = path.native();
    if (is_valid_utf8(bytes)) return bytes;
    // Replace each maximal invalid piece byte by byte with U+FFFD.
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len > 0 && i + len <= bytes.size() && is_valid_utf8(std::string_view(bytes).substr(i, len))) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string path_to_file_url(const fs::path& path) { return "file://" + path.string(); }

std::optional<fs::path> find_bridge_script(const Result<fs::path>& resources) {
    if (resources) {
        auto bundled = *resources / std::string(kBridgeScriptName);
        if (exists_plain(bundled)) {
            unified_log(LogLevel::Info, "[bridge] Using bundled bridge script: " + quoted_path(bundled));
            return bundled;
        }
    }
    auto dev = dev_source_root() / "resources" / std::string(kBridgeScriptName);
    if (exists_plain(dev)) {
        unified_log(LogLevel::Info, "[bridge] Using dev bridge script: " + quoted_path(dev));
        return dev;
    }
    unified_log(LogLevel::Error, "[bridge] Bridge script not found");
    return std::nullopt;
}

std::optional<fs::path> find_tsx_runtime_loader(const Result<fs::path>& resources) {
    if (resources) {
        auto bundled = *resources / "tsx-runtime" / "node_modules" / "tsx" / "dist" / "esm" / "index.mjs";
        if (exists_plain(bundled)) return bundled;
    }
    auto dev = dev_source_root() / "node_modules" / "tsx" / "dist" / "esm" / "index.mjs";
    if (exists_plain(dev)) return dev;
    return std::nullopt;
}

// ---- BridgeProcess ----

struct BridgeProcess::State {
    std::mutex mutex;
    core::ChildTree tree;
    bool reaped = false;
    explicit State(core::ChildTree t) : tree(std::move(t)) {}

    Result<void> kill_sync_locked() {
        if (reaped) return ok();
        const pid_t pid = tree.pid();
        if (pid <= 0) return ok();
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return error("failed to inspect Plugin Bridge process: " + os_text(errno));
        // A zombie leader keeps its group id ours until it is reaped below.
        auto signalled = tree.terminate_forced();
        if (signalled) {
            int status = 0;
            pid_t r;
            do {
                r = ::waitpid(pid, &status, 0);
            } while (r < 0 && errno == EINTR);
            if (r < 0) return error("failed to reap Plugin Bridge process: " + os_text(errno));
            reaped = true;
            tree.end_readers();
            return ok();
        }
        siginfo_t again{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &again, WEXITED | WNOHANG | WNOWAIT) != 0)
            return error("failed to terminate Plugin Bridge process: " + signalled.error() +
                         "; status check failed: " + os_text(errno));
        if (again.si_pid == pid) return ok();
        return error("failed to terminate Plugin Bridge process: " + signalled.error());
    }
};

BridgeProcess::BridgeProcess(core::ChildTree tree, std::uint16_t port)
    : state_(std::make_shared<State>(std::move(tree))), port_(port) {}
BridgeProcess::BridgeProcess(BridgeProcess&&) noexcept = default;
BridgeProcess& BridgeProcess::operator=(BridgeProcess&&) noexcept = default;
BridgeProcess::~BridgeProcess() = default;  // the tree's drop terminates a group not yet killed

pid_t BridgeProcess::pid() const { return state_ ? state_->tree.pid() : 0; }

Result<void> BridgeProcess::kill_sync() {
    if (!state_) return ok();
    std::lock_guard lock(state_->mutex);
    return state_->kill_sync_locked();
}

void LiveBridges::add(const std::weak_ptr<BridgeProcess::State>& bridge) {
    std::lock_guard lock(mutex_);
    std::erase_if(bridges_, [](const auto& weak) { return weak.expired(); });
    bridges_.push_back(bridge);
}

void LiveBridges::kill_all_blocking() {
    std::vector<std::shared_ptr<BridgeProcess::State>> alive;
    {
        std::lock_guard lock(mutex_);
        for (auto& weak : bridges_)
            if (auto strong = weak.lock()) alive.push_back(std::move(strong));
        bridges_.clear();
    }
    for (auto& bridge : alive) {
        std::lock_guard lock(bridge->mutex);
        if (auto killed = bridge->kill_sync_locked(); !killed)
            unified_log(LogLevel::Warn, "[bridge] Failed to kill Plugin Bridge at exit: " + killed.error());
    }
}

// ---- The start ----

awaitable<Result<BridgeProcess>> spawn_plugin_bridge(PluginInstallLocks& locks, LiveBridges* live,
                                                     const sidecar::LifecycleSpawnPermit& permit, BridgeSpawnParams params) {
    const auto resources = params.resources;
    auto node = co_await runtime::blocking(
        [&resources, &params] { return sidecar::find_node_executable_inner(resources, params.programs); });
    if (!node) co_return error("Node executable not found");
    auto script = co_await runtime::blocking([&resources] { return find_bridge_script(resources); });
    if (!script) co_return error("Plugin bridge script not found");

    const std::string config_text = params.plugin_config ? dump_compact(params.plugin_config->get()) : std::string("{}");

    const auto paths = openclaw_bridge_state_env(params.state_dir);
    auto made = co_await runtime::blocking([&paths]() -> Result<void> {
        if (auto state = core::utils::create_private_folders(paths.state_dir); !state)
            return error("Failed to create OpenClaw bridge state dir " + paths.state_dir.string() + ": " +
                         state.error().reason());
        if (auto credentials = core::utils::create_private_folders(paths.credentials_dir); !credentials)
            return error("Failed to create OpenClaw bridge credentials dir " + paths.credentials_dir.string() + ": " +
                         credentials.error().reason());
        return ok();
    });
    PM_CO_TRY_VOID(made);
    unified_log(LogLevel::Info, "[bridge] OpenClaw runtime state scoped to " + paths.state_dir.string());

    {
        auto lock = locks.plugin_install_lock(params.plugin_dir);
        auto guard = co_await lock->lock();
        auto fresh = [&params] { return shim_is_fresh(params.plugin_dir); };
        if (!co_await runtime::blocking(fresh)) {
            unified_log(LogLevel::Warn, "[bridge] Shim integrity/freshness check failed for " + params.plugin_dir.string() +
                                            ", re-installing");
            if (auto installed = co_await install_sdk_shim(resources, params.plugin_dir); !installed)
                unified_log(LogLevel::Error, "[bridge] SDK shim re-install FAILED for " + params.plugin_dir.string() + ": " +
                                                 installed.error() + " — bridge will fail to load openclaw plugins");
        }
    }

    unified_log(LogLevel::Info, "[bridge] Spawning bridge: node=" + quoted_path(*node) + " script=" + quoted_path(*script) +
                                    " plugin_dir=" + params.plugin_dir.string() + " port=" + std::to_string(params.port) +
                                    " appcore_port=" + std::to_string(params.management_port));

    core::ChildSpawnOptions options;
    options.argv.push_back(node->string());
    auto find_loader = [&resources] { return find_tsx_runtime_loader(resources); };
    if (auto loader = co_await runtime::blocking(find_loader)) {
        options.argv.push_back("--import");
        options.argv.push_back(path_to_file_url(*loader));
    } else {
        unified_log(LogLevel::Warn, "[bridge] tsx loader not found — `.ts`-shipped plugins will fail. Run `node "
                                    "scripts/setup-tsx-runtime.mjs <os> <cpu>` and rebuild.");
    }
    options.argv.push_back(path_env_value(*script));
    for (std::string arg : {std::string("--brantovo-sidecar"), std::string("--plugin-dir"), params.plugin_dir.string(),
                            std::string("--port"), std::to_string(params.port), std::string("--appcore-port"),
                            std::to_string(params.management_port), std::string("--bot-id"), params.bot_id})
        options.argv.push_back(std::move(arg));

    platform::EnvironmentChanges env;
    env.set("BRIDGE_PLUGIN_CONFIG", config_text);
    env.set("OPENCLAW_STATE_DIR", path_env_value(paths.state_dir));
    env.set("OPENCLAW_CONFIG_PATH", path_env_value(paths.config_file));
    env.set("OPENCLAW_OAUTH_DIR", path_env_value(paths.credentials_dir));

    auto plugin_dir_exists = [&params] {
        std::error_code ec;
        return fs::is_directory(params.plugin_dir, ec);
    };
    if (co_await runtime::blocking(plugin_dir_exists)) {
        options.working_dir = params.plugin_dir;
        unified_log(LogLevel::Info, "[bridge] Working directory set to plugin_dir: " + quoted_path(params.plugin_dir));
    } else if (script->has_parent_path()) {
        options.working_dir = script->parent_path();
        unified_log(LogLevel::Info,
                    "[bridge] Working directory fallback (plugin_dir missing): " + quoted_path(script->parent_path()));
    }
    auto apply_proxy = [&params, &env] { (void)bridges::apply_to_subprocess(params.data_dir, params.proxy_variables, env); };
    co_await runtime::blocking(apply_proxy);
    options.env = std::move(env);
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    options.permit = &permit;

    auto spawned = core::ChildTree::spawn(options);
    if (!spawned) co_return error("Failed to spawn bridge process: " + spawned.error());
    start_bridge_readers(*spawned, params.bot_id);

    net::LoopbackClient client;
    const pid_t pid = spawned->pid();
    bool port_lost = false;
    for (int attempt = 1; attempt <= kHealthAttempts; ++attempt) {
        co_await runtime::sleep_for_real(std::max<runtime::Duration>(runtime::scaled(kHealthPause), kHealthPauseFloor));
        // Gone while someone else holds its port: whatever answers there is not this bridge.
        if (leader_exited(pid) && !sidecar::is_port_available(params.port)) {
            port_lost = true;
            if (params.port_retry) params.port_retry->child_exited();
            break;
        }
        auto reply = co_await client.get(params.port, "/health", kHealthRequestTimeout);
        const bool healthy = reply && reply->status >= 200 && reply->status <= 299;
        // Whose listener answered is read from /proc, on the blocking pool.
        if (healthy && co_await runtime::blocking([&params, pid] {
                return platform::loopback_listener_held_by_tree(params.port, pid);
            })) {
            unified_log(LogLevel::Info, "[bridge] Health check passed after " + std::to_string(attempt) + " attempts");
            BridgeProcess process(std::move(*spawned), params.port);
            if (live) live->add(process.watch());
            co_return process;
        }
        if (attempt % 5 == 0)
            unified_log(LogLevel::Debug, "[bridge] Health check attempt " + std::to_string(attempt) + " failed, retrying...");
    }
    (void)spawned->terminate_forced();
    co_await runtime::blocking([pid, &spawned] {
        reap_blocking(pid);
        spawned->end_readers();
    });
    if (port_lost)
        co_return error("Bridge process exited during health check on port " + std::to_string(params.port) +
                        ", which another process holds");
    co_return error(std::string(kBridgeNeverHealthy));
}

} // namespace pm::im::plugin_bridge
