// im/plugin_bridge/service.hpp: the plugin bridge's state, made once at start and handed to its
// commands: the install locks of the plugin directories, the registry of running plugin
// channels, the running bridges and where npm is found.
#pragma once
#include "im/model/bot_runtime.hpp"
#include "im/model/channel_view.hpp"
#include "im/plugin_bridge/bridge_process.hpp"
#include "im/plugin_bridge/npm_runs.hpp"
#include "im/plugin_bridge/plugin_dir.hpp"
#include "im/plugin_bridge/senders.hpp"
#include "pm/json_fwd.hpp"

#include <functional>
#include <memory>
#include <string>

namespace pm::ipc {
class Registry;
}

namespace pm::im::plugin_bridge {

struct PluginBridgeState {
    // `plugins_root`: the folder the plugins are installed in (see plugins_root). `resources`: the
    // Resources folder the shipped npm, the bridges and the SDK shim come from. `programs` finds
    // the system's node and npm; `data_dir`'s config.json names the children's proxy (none: no
    // home is known). `proxy_variables` and `path` are the program's, which the children inherit.
    explicit PluginBridgeState(std::filesystem::path plugins_root,
                               Result<std::filesystem::path> resources = sidecar::resource_dir(),
                               core::system_binary::ProgramSearch programs = core::system_binary::ProgramSearch(),
                               std::optional<std::filesystem::path> data_dir = std::nullopt,
                               net::ProxyVariables proxy_variables = {}, std::optional<std::string> path = std::nullopt)
        : plugins_root(std::move(plugins_root)), resources(std::move(resources)), programs(std::move(programs)),
          data_dir(std::move(data_dir)), proxy_variables(std::move(proxy_variables)),
          npm_tools(default_npm_tools(this->resources, this->programs, this->data_dir, this->proxy_variables,
                                      std::move(path))) {}
    std::filesystem::path plugins_root;
    Result<std::filesystem::path> resources;
    core::system_binary::ProgramSearch programs;
    std::optional<std::filesystem::path> data_dir;
    net::ProxyVariables proxy_variables;
    std::shared_ptr<PluginInstallLocks> install_locks = std::make_shared<PluginInstallLocks>();
    std::shared_ptr<BridgeSenders> senders = std::make_shared<BridgeSenders>();
    NpmTools npm_tools;
    // The bridges started and not yet killed, for the orderly exit.
    std::shared_ptr<LiveBridges> live_bridges = std::make_shared<LiveBridges>();
};
using PluginBridgePtr = std::shared_ptr<PluginBridgeState>;

// Installs an npm package spec (a name, or a pasted install command) as a plugin: the install
// result, or the error text.
runtime::awaitable<Result<Json>> install_openclaw_plugin(PluginBridgePtr state, std::string npm_spec);

// Removes a plugin's directory unless a running channel uses it.
runtime::awaitable<Result<void>> uninstall_openclaw_plugin(PluginBridgePtr state, std::string plugin_id);

// Blocking parts of the installation, exposed for tests.
std::optional<std::string> check_plugin_compat_blocking(const std::filesystem::path& package_json);
Json read_plugin_manifest_blocking(const std::filesystem::path& plugin_dir, const std::string& sanitized_spec);
Result<void> ensure_package_json(const std::filesystem::path& plugin_dir, const std::string& plugin_id);

// The running IM state the channel commands (gateway, QR login, restarts) act on.
struct PluginChannelServices {
    AgentStatePtr agents;
    SidecarsPtr sidecars;
    std::shared_ptr<ImRuntimeServices> im_runtime;
    std::function<AppHandlePtr()> app_handle;
    std::filesystem::path data_dir;
};

void register_plugin_bridge_commands(ipc::Registry& r, PluginBridgePtr state, PluginChannelServices channels = {});

} // namespace pm::im::plugin_bridge
