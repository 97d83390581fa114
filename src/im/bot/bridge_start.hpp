// im/bot/bridge_start.hpp: what an OpenClaw channel's creation needs of the plugin bridge: a
// launcher that starts the bridge process for the channel and builds the adapter that talks to
// it, and the adapter's settings read from the bridge's capabilities.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/bot/instance.hpp"
#include "im/model/types.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::sidecar {
class LifecycleSpawnPermit;
class PortRetry;
}

namespace pm::im::bot {

inline constexpr std::string_view kBridgeScriptNotFound = "Plugin bridge script not found";

// A command a plugin declares ("/<name> <args>").
struct PluginCommand {
    std::string name;
    std::string description;
    bool operator==(const PluginCommand&) const = default;
};
struct PluginCommandMatch {
    std::string name;
    std::string args;
    bool operator==(const PluginCommandMatch&) const = default;
};

// The bridge adapter with the settings the creation gives it from the plugin's capabilities.
class ConfigurableBridgeAdapter : public BridgeAdapter {
public:
    virtual const std::string& plugin_id() const = 0;
    virtual std::uint16_t port() const = 0;
    // Once, before the channel shares the adapter: the text chunk limit, edit support, the
    // plugin's commands and tool groups from the bridge's GET /capabilities (defaults kept when
    // it cannot be read).
    virtual awaitable<void> sync_capabilities() = 0;
    virtual std::vector<PluginCommand> plugin_commands() const = 0;
    // Offered and enabled alike.
    virtual std::vector<std::string> tool_groups() const = 0;
    virtual void set_enabled_tool_groups(std::vector<std::string> groups) = 0;
    virtual std::vector<std::string> enabled_tool_groups() const = 0;
    // A slash followed by one of the declared command names.
    virtual std::optional<PluginCommandMatch> match_command(std::string_view text) const = 0;
    // Runs one of the plugin's commands on the bridge: its result text, or the failure's.
    virtual awaitable<Result<std::string>> execute_command(PluginCommandMatch command, std::string user_id,
                                                           std::string chat_id) = 0;
};

struct BridgeSpawnRequest {
    std::string plugin_dir;  // invalid UTF-8 replaced
    std::filesystem::path state_dir;
    std::string bot_id;
    std::optional<JsonValue> plugin_config;
    std::uint16_t port = 0;
    std::uint16_t management_port = 0;  // 0 while the management API has published none
    // Told when the bridge exits while another process holds its port; the creation's.
    sidecar::PortRetry* port_retry = nullptr;
};

class BridgeLauncher {
public:
    virtual ~BridgeLauncher() = default;
    // Starts the bridge in its own process group and waits for its health check.
    virtual awaitable<Result<std::unique_ptr<BridgeProcess>>> spawn(BridgeSpawnRequest request,
                                                                    sidecar::LifecycleSpawnPermit& permit) = 0;
    virtual std::shared_ptr<ConfigurableBridgeAdapter> make_adapter(std::string plugin_id, std::uint16_t port) = 0;
};
// Until the bridge process can be started: every spawn fails with kBridgeScriptNotFound.
std::shared_ptr<BridgeLauncher> unavailable_bridge_launcher();

// "Invalid plugin ID: '<id>'" for an id that is empty, holds "/", "\" or "..", or begins with ".".
Result<void> check_plugin_id(std::string_view plugin_id);

// Syncs the adapter's capabilities from the bridge, then merges the channel's enabled tool
// groups with the plugin's.
awaitable<void> apply_bridge_capabilities(ConfigurableBridgeAdapter& adapter,
                                          const std::optional<std::vector<std::string>>& configured_enabled);

} // namespace pm::im::bot
