// im/bot/plugin_bridge_launcher.hpp: the bridge launcher of a running program: the plugin
// bridge's own process start and its HTTP adapter behind the creation's launcher interface.
#pragma once
#include "im/bot/bridge_start.hpp"

#include <memory>

namespace pm::im::plugin_bridge {
struct PluginBridgeState;
}

namespace pm::im::bot {

std::shared_ptr<BridgeLauncher> plugin_bridge_launcher(std::shared_ptr<plugin_bridge::PluginBridgeState> state);

} // namespace pm::im::bot
