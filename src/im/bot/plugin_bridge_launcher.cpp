#include "im/bot/plugin_bridge_launcher.hpp"

#include "im/plugin_bridge/bridge_adapter.hpp"
#include "im/plugin_bridge/service.hpp"
#include "pm/json.hpp"

#include <map>
#include <mutex>

namespace pm::im::bot {

namespace {

class LaunchedBridge final : public BridgeProcess {
public:
    explicit LaunchedBridge(plugin_bridge::BridgeProcess process) : process_(std::move(process)) {}
    pid_t pid() const override { return process_.pid(); }
    Result<void> kill_sync() override { return process_.kill_sync(); }

private:
    plugin_bridge::BridgeProcess process_;
};

// The creation's adapter interface over the bridge's HTTP client.
class LaunchedAdapter final : public ConfigurableBridgeAdapter {
public:
    LaunchedAdapter(std::string plugin_id, std::string bot_id, std::uint16_t port)
        : plugin_id_(std::move(plugin_id)), http_(std::move(bot_id), port) {}

    const std::string& plugin_id() const override { return plugin_id_; }
    std::uint16_t port() const override { return http_.port(); }
    awaitable<void> sync_capabilities() override { return http_.sync_capabilities(); }
    std::vector<PluginCommand> plugin_commands() const override {
        std::vector<PluginCommand> out;
        for (const auto& c : http_.commands()) out.push_back({c.name, c.description});
        return out;
    }
    std::vector<std::string> tool_groups() const override { return http_.tool_groups(); }
    void set_enabled_tool_groups(std::vector<std::string> groups) override { http_.set_enabled_tool_groups(std::move(groups)); }
    std::vector<std::string> enabled_tool_groups() const override { return http_.enabled_tool_groups(); }
    std::optional<PluginCommandMatch> match_command(std::string_view text) const override {
        auto matched = http_.match_command(text);
        if (!matched) return std::nullopt;
        return PluginCommandMatch{std::move(matched->first), std::move(matched->second)};
    }
    awaitable<Result<std::string>> execute_command(PluginCommandMatch command, std::string user_id,
                                                   std::string chat_id) override {
        return http_.execute_command(std::move(command.name), std::move(command.args), std::move(user_id),
                                     std::move(chat_id));
    }

    const std::string& bot_id() const override { return http_.bot_id(); }
    bool can_edit() const override { return http_.can_edit(); }
    std::size_t text_chunk_limit() const override { return http_.text_chunk_limit(); }
    awaitable<Result<std::string>> verify_connection() override { return http_.verify_connection(); }
    awaitable<void> listen_loop(ShutdownReceiver shutdown) override { return http_.listen_loop(std::move(shutdown)); }
    awaitable<Result<void>> send_message(std::string chat_id, std::string text) override {
        return http_.send_message(std::move(chat_id), std::move(text));
    }
    awaitable<Result<std::optional<std::string>>> send_message_returning_id(std::string chat_id, std::string text) override {
        return http_.send_message_returning_id(std::move(chat_id), std::move(text));
    }
    awaitable<Result<void>> edit_message(std::string chat_id, std::string message_id, std::string text) override {
        return http_.edit_message(std::move(chat_id), std::move(message_id), std::move(text));
    }
    awaitable<Result<void>> delete_message(std::string chat_id, std::string message_id) override {
        return http_.delete_message(std::move(chat_id), std::move(message_id));
    }
    awaitable<Result<std::optional<std::string>>> send_media(std::string chat_id, std::string type, std::string data,
                                                             std::string file_name, std::optional<std::string> mime_type,
                                                             std::optional<std::string> caption) override {
        return http_.send_media(std::move(chat_id), std::move(type), std::move(data), std::move(file_name),
                                std::move(mime_type), std::move(caption));
    }
    awaitable<Result<Json>> post_reply_operation(std::string path, std::string operation, Json body) override {
        return http_.post_reply_operation(std::move(path), std::move(operation), std::move(body));
    }

private:
    std::string plugin_id_;
    plugin_bridge::HttpBridgeAdapter http_;
};

class ProgramBridgeLauncher final : public BridgeLauncher {
public:
    explicit ProgramBridgeLauncher(std::shared_ptr<plugin_bridge::PluginBridgeState> state) : state_(std::move(state)) {}

    awaitable<Result<std::unique_ptr<BridgeProcess>>> spawn(BridgeSpawnRequest request,
                                                            sidecar::LifecycleSpawnPermit& permit) override {
        plugin_bridge::BridgeSpawnParams params;
        params.resources = state_->resources;
        params.programs = state_->programs;
        params.data_dir = state_->data_dir;
        params.proxy_variables = state_->proxy_variables;
        params.plugin_dir = request.plugin_dir;
        params.bot_id = request.bot_id;
        params.state_dir = request.state_dir;
        params.plugin_config = request.plugin_config;
        params.port = request.port;
        params.management_port = request.management_port;
        params.port_retry = request.port_retry;
        {
            std::lock_guard lock(mutex_);
            bot_by_port_[request.port] = request.bot_id;
        }
        PM_CO_TRY(auto started, co_await plugin_bridge::spawn_plugin_bridge(*state_->install_locks, state_->live_bridges.get(),
                                                                            permit, std::move(params)));
        co_return std::unique_ptr<BridgeProcess>(std::make_unique<LaunchedBridge>(std::move(started)));
    }

    std::shared_ptr<ConfigurableBridgeAdapter> make_adapter(std::string plugin_id, std::uint16_t port) override {
        std::string bot_id = plugin_id;
        {
            std::lock_guard lock(mutex_);
            if (auto it = bot_by_port_.find(port); it != bot_by_port_.end()) bot_id = it->second;
        }
        return std::make_shared<LaunchedAdapter>(std::move(plugin_id), std::move(bot_id), port);
    }

private:
    std::shared_ptr<plugin_bridge::PluginBridgeState> state_;
    std::mutex mutex_;
    std::map<std::uint16_t, std::string> bot_by_port_;  // which channel asked for a port last
};

} // namespace

std::shared_ptr<BridgeLauncher> plugin_bridge_launcher(std::shared_ptr<plugin_bridge::PluginBridgeState> state) {
    return std::make_shared<ProgramBridgeLauncher>(std::move(state));
}

} // namespace pm::im::bot
