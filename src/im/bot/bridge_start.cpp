#include "im/bot/bridge_start.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "sidecar/shutdown.hpp"

#include <algorithm>
#include <chrono>

namespace pm::im::bot {

using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;

namespace {

class UnavailableBridgeLauncher final : public BridgeLauncher {
public:
    awaitable<Result<std::unique_ptr<BridgeProcess>>> spawn(BridgeSpawnRequest, sidecar::LifecycleSpawnPermit&) override {
        co_return error(std::string(kBridgeScriptNotFound));
    }
    std::shared_ptr<ConfigurableBridgeAdapter> make_adapter(std::string, std::uint16_t) override { return nullptr; }
};

std::string names_debug(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
    return out + "]";
}

std::vector<std::string> string_items(const Json& array) {
    std::vector<std::string> out;
    for (const auto& item : array) {
        if (item.is_string()) out.push_back(item.get<std::string>());
        else if (item.is_object() && item.contains("name") && item["name"].is_string())
            out.push_back(item["name"].get<std::string>());
    }
    return out;
}

} // namespace

std::shared_ptr<BridgeLauncher> unavailable_bridge_launcher() { return std::make_shared<UnavailableBridgeLauncher>(); }

Result<void> check_plugin_id(std::string_view plugin_id) {
    bool bad = plugin_id.empty() || plugin_id.front() == '.' || plugin_id.find('/') != std::string_view::npos ||
               plugin_id.find('\\') != std::string_view::npos || plugin_id.find("..") != std::string_view::npos;
    if (bad) return error("Invalid plugin ID: '" + std::string(plugin_id) + "'");
    return ok();
}

awaitable<void> apply_bridge_capabilities(ConfigurableBridgeAdapter& adapter, const net::LoopbackClient& client,
                                          const std::optional<std::vector<std::string>>& configured_enabled) {
    const std::string tag = "[bridge:" + adapter.plugin_id() + "] ";
    auto reply = co_await client.get(adapter.port(), "/capabilities", 30s);
    if (!reply || reply->status < 200 || reply->status >= 300) {
        unified_log(LogLevel::Debug, tag + "Could not fetch capabilities, using defaults");
    } else if (auto parsed = parse_json(reply->body); parsed && parsed->is_object()) {
        const Json& caps = *parsed;
        if (auto it = caps.find("textChunkLimit"); it != caps.end() && it->is_number_unsigned()) {
            adapter.set_text_chunk_limit(it->get<std::size_t>());
            unified_log(LogLevel::Info, tag + "textChunkLimit = " + std::to_string(it->get<std::size_t>()));
        }
        if (auto it = caps.find("capabilities"); it != caps.end() && it->is_object()) {
            if (auto edit = it->find("edit"); edit != it->end() && edit->is_boolean() && !edit->get<bool>()) {
                adapter.set_can_edit(false);
                unified_log(LogLevel::Info, tag + "edit not supported — streaming will accumulate and send once");
            }
        }
        if (auto it = caps.find("commands"); it != caps.end() && it->is_array()) {
            std::vector<PluginCommand> commands;
            std::vector<std::string> names;
            for (const auto& item : *it) {
                if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
                PluginCommand c{item["name"].get<std::string>(), ""};
                if (item.contains("description") && item["description"].is_string())
                    c.description = item["description"].get<std::string>();
                names.push_back(c.name);
                commands.push_back(std::move(c));
            }
            adapter.set_plugin_commands(std::move(commands));
            if (!names.empty()) unified_log(LogLevel::Info, tag + "commands: " + names_debug(names));
        }
        if (auto it = caps.find("toolGroups"); it != caps.end() && it->is_array()) {
            auto groups = string_items(*it);
            adapter.set_tool_groups(groups);
            if (!groups.empty()) unified_log(LogLevel::Info, tag + "tool groups: " + names_debug(groups));
        }
    }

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
