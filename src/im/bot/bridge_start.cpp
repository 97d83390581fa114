#include "im/bot/bridge_start.hpp"

#include "core/logger.hpp"
#include "sidecar/shutdown.hpp"

#include <algorithm>

namespace pm::im::bot {

using core::LogLevel;
using core::unified_log;

namespace {

class UnavailableBridgeLauncher final : public BridgeLauncher {
public:
    awaitable<Result<std::unique_ptr<BridgeProcess>>> spawn(BridgeSpawnRequest, sidecar::LifecycleSpawnPermit&) override {
        co_return error(std::string(kBridgeScriptNotFound));
    }
    std::shared_ptr<ConfigurableBridgeAdapter> make_adapter(std::string, std::uint16_t) override { return nullptr; }
};

} // namespace

std::shared_ptr<BridgeLauncher> unavailable_bridge_launcher() { return std::make_shared<UnavailableBridgeLauncher>(); }

Result<void> check_plugin_id(std::string_view plugin_id) {
    bool bad = plugin_id.empty() || plugin_id.front() == '.' || plugin_id.find('/') != std::string_view::npos ||
               plugin_id.find('\\') != std::string_view::npos || plugin_id.find("..") != std::string_view::npos;
    if (bad) return error("Invalid plugin ID: '" + std::string(plugin_id) + "'");
    return ok();
}

awaitable<void> apply_bridge_capabilities(ConfigurableBridgeAdapter& adapter,
                                          const std::optional<std::vector<std::string>>& configured_enabled) {
    co_await adapter.sync_capabilities();
    if (!configured_enabled || configured_enabled->empty()) co_return;
    std::vector<std::string> enabled = *configured_enabled;
    std::size_t added = 0;
    for (const auto& group : adapter.tool_groups()) {
        if (std::find(enabled.begin(), enabled.end(), group) == enabled.end()) {
            enabled.push_back(group);
            ++added;
        }
    }
    if (added > 0)
        unified_log(LogLevel::Info,
                    "[im] Auto-merged " + std::to_string(added) + " new tool group(s) from plugin into enabled list");
    adapter.set_enabled_tool_groups(std::move(enabled));
}

} // namespace pm::im::bot
