#include "im/plugin_bridge/catalogue.hpp"
#include "im/plugin_bridge/service.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"

namespace pm::im::plugin_bridge {

using runtime::awaitable;

void register_plugin_bridge_commands(ipc::Registry& r, PluginBridgePtr state) {
    r.async("cmd_install_openclaw_plugin", ipc::args(ipc::str("npmSpec")),
            [state](std::string npm_spec) -> awaitable<Result<Json>> {
                co_return co_await install_openclaw_plugin(state, std::move(npm_spec));
            });
    r.async("cmd_uninstall_openclaw_plugin", ipc::args(ipc::str("pluginId")),
            [state](std::string plugin_id) -> awaitable<Result<void>> {
                co_return co_await uninstall_openclaw_plugin(state, std::move(plugin_id));
            });
    r.async("cmd_list_openclaw_plugins", ipc::args(), []() -> awaitable<Result<Json>> {
        co_return co_await list_openclaw_plugins();
    });
}

} // namespace pm::im::plugin_bridge
