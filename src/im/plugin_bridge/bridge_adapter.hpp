// im/plugin_bridge/bridge_adapter.hpp: the client side of a plugin bridge's loopback HTTP
// protocol, as the `Bridge` variant of the channel adapter: capabilities, readiness, the health
// watchdog, messages, media, the request-scoped reply dispatch and the plugin's slash commands.
#pragma once
#include "im/adapter/adapter.hpp"
#include "im/adapter/bridge_watchdog.hpp"
#include "net/loopback_client.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::im::plugin_bridge {

struct BridgeCommand {
    std::string name;
    std::string description;
    bool operator==(const BridgeCommand&) const = default;
};

// The answer of a bridge's POST /execute-command ("501 Not Implemented" style status text): its
// "result" (or "OK"), or the failure's text.
Result<std::string> read_execute_command_reply(int status, std::string_view status_text, std::string_view body);

// The watchdog's periods; tests shorten the cycle (the request limits stay real).
using im::BridgeWatchdogTiming;

class HttpBridgeAdapter final : public BridgeAdapter {
public:
    HttpBridgeAdapter(std::string bot_id, std::uint16_t port, BridgeWatchdogTiming timing = {});

    // "http://127.0.0.1:<port><path>".
    std::string url(std::string_view path) const;
    std::uint16_t port() const { return port_; }

    // Once, before the channel shares the adapter: reads GET /capabilities; any failure keeps the defaults.
    awaitable<void> sync_capabilities();
    // GET /identity; none on any failure (logged).
    awaitable<std::optional<std::string>> fetch_display_name();
    // "/name" or "/name args" for one of the plugin's commands: (name, trimmed args).
    std::optional<std::pair<std::string, std::string>> match_command(std::string_view text) const;
    void set_enabled_tool_groups(std::vector<std::string> groups);
    awaitable<Result<std::string>> execute_command(std::string name, std::string args, std::string sender_id,
                                                   std::string chat_id);

    const std::vector<BridgeCommand>& commands() const { return commands_; }
    const std::vector<std::string>& tool_groups() const { return tool_groups_; }
    const std::vector<std::string>& enabled_tool_groups() const { return enabled_tool_groups_; }
    bool supports_edit() const { return supports_edit_; }

    // BridgeAdapter
    const std::string& bot_id() const override { return bot_id_; }
    bool can_edit() const override { return supports_edit_; }
    std::size_t text_chunk_limit() const override { return text_chunk_limit_; }
    // Polls GET /status until ready (at most 30 times, 500 ms apart), then the display name
    // (empty when the bridge names none).
    awaitable<Result<std::string>> verify_connection() override;
    // The health watchdog (run_bridge_health_watchdog) on the bridge's port.
    awaitable<void> listen_loop(ShutdownReceiver shutdown) override;
    awaitable<Result<void>> send_message(std::string chat_id, std::string text) override;
    awaitable<Result<std::optional<std::string>>> send_message_returning_id(std::string chat_id,
                                                                            std::string text) override;
    awaitable<Result<void>> edit_message(std::string chat_id, std::string message_id, std::string text) override;
    awaitable<Result<void>> delete_message(std::string chat_id, std::string message_id) override;
    awaitable<Result<std::optional<std::string>>> send_media(std::string chat_id, std::string type, std::string data,
                                                             std::string file_name, std::optional<std::string> mime_type,
                                                             std::optional<std::string> caption) override;
    awaitable<Result<Json>> post_reply_operation(std::string path, std::string operation, Json body) override;

private:
    struct Reply {
        int status = 0;
        std::string status_text;  // "501 Not Implemented"
        std::string body;
        bool success() const { return status >= 200 && status <= 299; }
    };
    awaitable<Result<Reply>> post(std::string_view path, const Json& body, std::chrono::milliseconds timeout) const;
    awaitable<Result<Reply>> get(std::string_view path, std::chrono::milliseconds timeout) const;
    awaitable<Result<Reply>> exchange(std::string method, std::string_view path, std::string body,
                                      std::chrono::milliseconds timeout) const;

    std::string bot_id_;
    std::uint16_t port_;
    BridgeWatchdogTiming timing_;
    net::LoopbackClient client_;
    std::size_t text_chunk_limit_ = 4096;
    bool supports_edit_ = true;
    std::vector<BridgeCommand> commands_;
    std::vector<std::string> tool_groups_;
    std::vector<std::string> enabled_tool_groups_;
};

// ["a", "b"]: the list notation of the bridge's log lines.
std::string bridge_list_text(const std::vector<std::string>& items);

} // namespace pm::im::plugin_bridge
