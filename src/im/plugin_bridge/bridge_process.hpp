// im/plugin_bridge/bridge_process.hpp: one plugin channel's bridge: a Node.js child that loads the
// plugin and serves loopback HTTP on a port of the caller's. The start finds Node.js and the
// script, scopes the plugin's OpenClaw state to the channel, refreshes a stale SDK shim under the
// plugin's install lock, spawns the child as the leader of its own process group, re-logs its
// output and waits for its health route. The handle kills the whole group.
#pragma once
#include "core/logger.hpp"
#include "im/model/types.hpp"
#include "im/plugin_bridge/plugin_dir.hpp"
#include "net/proxy_rules.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/spawn.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pm::core {
class ChildTree;
}
namespace pm::sidecar {
class LifecycleSpawnPermit;
}

namespace pm::im::plugin_bridge {

inline constexpr std::string_view kBridgeScriptName = "plugin-bridge-dist.mjs";
inline constexpr std::string_view kBridgeNeverHealthy = "Bridge process did not become healthy within 15s";

// The channel's OpenClaw state, all inside its own state directory; the bridge and the plugin
// own what is in there.
struct OpenClawStatePaths {
    std::filesystem::path state_dir;        // OPENCLAW_STATE_DIR
    std::filesystem::path credentials_dir;  // OPENCLAW_OAUTH_DIR
    std::filesystem::path config_file;      // OPENCLAW_CONFIG_PATH
};
OpenClawStatePaths openclaw_bridge_state_env(const std::filesystem::path& state_dir);

// The path's bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string path_env_value(const std::filesystem::path& path);
// "file://" + the path as is (no percent-encoding).
std::string path_to_file_url(const std::filesystem::path& path);

// The script in the Resources folder, else the source tree's; logs which (or that none was found).
std::optional<std::filesystem::path> find_bridge_script(const Result<std::filesystem::path>& resources);
// The TypeScript loader handed to `--import`, when one ships; logs nothing.
std::optional<std::filesystem::path> find_tsx_runtime_loader(const Result<std::filesystem::path>& resources);

struct BridgeSpawnParams {
    // The Resources folder Node.js, the bridge script and the SDK shim come from.
    Result<std::filesystem::path> resources = sidecar::resource_dir();
    // Where node is looked for when the Resources folder has none.
    core::system_binary::ProgramSearch programs;
    // The data folder whose config.json names the bridge's proxy; none when no home is known.
    std::optional<std::filesystem::path> data_dir;
    // The proxy variables the program was started with, which the bridge inherits.
    net::ProxyVariables proxy_variables;
    std::filesystem::path plugin_dir;
    std::string bot_id;
    std::filesystem::path state_dir;
    std::optional<JsonValue> plugin_config;  // the channel's plugin settings; none: "{}"
    std::uint16_t port = 0;
    std::uint16_t management_port = 0;       // 0 when the management API publishes none
    // Told when the child exits while another process holds its port, so the caller can start
    // again on another one; the caller's, outliving the start.
    sidecar::PortRetry* port_retry = nullptr;
};

// A running bridge. Dropping it without kill_sync terminates its group (SIGTERM, then SIGKILL).
class BridgeProcess {
public:
    BridgeProcess(core::ChildTree tree, std::uint16_t port);
    BridgeProcess(BridgeProcess&&) noexcept;
    BridgeProcess& operator=(BridgeProcess&&) noexcept;
    ~BridgeProcess();

    std::uint16_t port() const { return port_; }
    pid_t pid() const;

    // SIGKILL to the whole group, then reaps the leader. Blocking. Once it has succeeded, later
    // calls succeed at once: the group id may belong to someone else by then.
    Result<void> kill_sync();

    struct State;
    // For the exit's list of running bridges.
    std::weak_ptr<State> watch() const { return state_; }

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

// The bridges still running, so an orderly exit can kill and reap them before it settles the
// remaining process terminations.
class LiveBridges {
public:
    void add(const std::weak_ptr<BridgeProcess::State>& bridge);
    // kill_sync on every bridge still alive. Blocking.
    void kill_all_blocking();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<BridgeProcess::State>> bridges_;
};

// Starts a bridge and waits until /health answers 2xx from the bridge's own listener (30
// attempts, 500 ms before each). A bridge that exits while another process holds its port ends
// the wait at once.
// `permit` is the caller's spawn permit, held for the whole start. On failure nothing runs.
runtime::awaitable<Result<BridgeProcess>> spawn_plugin_bridge(PluginInstallLocks& locks, LiveBridges* live,
                                                              const sidecar::LifecycleSpawnPermit& permit,
                                                              BridgeSpawnParams params);

// Standard-output lines of a bridge that are not logged: its transport's heartbeat chatter.
bool bridge_stdout_dropped(std::string_view line);

} // namespace pm::im::plugin_bridge
