// Stand-ins for a plugin channel's bridge: an adapter that keeps the settings the creation gives
// it and answers verification as told, a process that records its kill, and their launcher.
#pragma once
#include "im/bot/bridge_start.hpp"
#include "pm/json.hpp"
#include "sidecar/spawn.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::im::bot::testing {

// The settings side of a bridge adapter, with the defaults of a bridge that declares nothing;
// the bridge calls themselves are not used here.
class SettingsOnlyBridge final : public ConfigurableBridgeAdapter {
public:
    // `verified` is the answer to each verification: by default a success with an empty string, or
    // an error when the test wants the connection check to fail.
    explicit SettingsOnlyBridge(std::uint16_t port, Result<std::string> verified = std::string())
        : port_(port), verified_(std::move(verified)) {}
    const std::string& bot_id() const override { return id_; }
    bool can_edit() const override { return edit_; }
    std::size_t text_chunk_limit() const override { return limit_; }
    awaitable<Result<std::string>> verify_connection() override { co_return verified_; }
    awaitable<void> listen_loop(ShutdownReceiver) override { co_return; }
    awaitable<Result<void>> send_message(std::string, std::string) override { co_return ok(); }
    awaitable<Result<std::optional<std::string>>> send_message_returning_id(std::string, std::string) override {
        // This is a success that carries no message id, which differs from a failed send.
        co_return std::nullopt;
    }
    awaitable<Result<void>> edit_message(std::string, std::string, std::string) override { co_return ok(); }
    awaitable<Result<void>> delete_message(std::string, std::string) override { co_return ok(); }
    awaitable<Result<std::optional<std::string>>> send_media(std::string, std::string, std::string, std::string,
                                                             std::optional<std::string>,
                                                             std::optional<std::string>) override {
        co_return std::nullopt;
    }
    awaitable<Result<Json>> post_reply_operation(std::string, std::string, Json) override { co_return Json(); }

    const std::string& plugin_id() const override { return plugin_; }
    std::uint16_t port() const override { return port_; }
    // Nothing is fetched, so `commands_` and `groups_` stay empty and the limit and edit flag keep
    // their initial values.
    awaitable<void> sync_capabilities() override { co_return; }
    std::vector<PluginCommand> plugin_commands() const override { return commands_; }
    std::vector<std::string> tool_groups() const override { return groups_; }
    // Replaces the whole list instead of adding to it, so `enabled_tool_groups` shows exactly what
    // the last call passed.
    void set_enabled_tool_groups(std::vector<std::string> groups) override { enabled_ = std::move(groups); }
    std::vector<std::string> enabled_tool_groups() const override { return enabled_; }
    std::optional<PluginCommandMatch> match_command(std::string_view) const override { return std::nullopt; }
    awaitable<Result<std::string>> execute_command(PluginCommandMatch, std::string, std::string) override {
        co_return Unexpected(std::string("not a command bridge"));
    }

private:
    std::string id_ = "p1", plugin_ = "wx";
    std::uint16_t port_;
    // An editable bridge with a limit of 4096 is also what bridge_start_test.cpp expects of the
    // program's adapter when its capabilities cannot be fetched; keep the two in step.
    bool edit_ = true;
    std::size_t limit_ = 4096;
    std::vector<PluginCommand> commands_;
    std::vector<std::string> groups_, enabled_;
    Result<std::string> verified_;
};

// The counter is shared with the launcher, so a test can still read the kills after the process
// object has been destroyed.
struct RecordingBridgeProcess final : BridgeProcess {
    // `kill_error` is read at each kill (the launcher's, which outlives its processes).
    RecordingBridgeProcess(std::shared_ptr<std::atomic<int>> kills, const std::optional<std::string>* kill_error)
        : kills_(std::move(kills)), kill_error_(kill_error) {}
    pid_t pid() const override { return 4242; }
    Result<void> kill_sync() override {
        // Counted before the error is looked at, so a kill that is told to fail counts as well.
        ++*kills_;
        // The first dereference reaches the launcher's optional, the second its text. An empty
        // optional means that the kill succeeds.
        if (*kill_error_) return error(**kill_error_);
        return ok();
    }
    std::shared_ptr<std::atomic<int>> kills_;
    const std::optional<std::string>* kill_error_;
};

// Each spawn is recorded, then fails or succeeds by its port. With `lost_ports` holding the first
// port tried, a caller that retries on another leaves two entries in `requests` and gets a process
// from the second.
class RecordingBridgeLauncher final : public BridgeLauncher {
public:
    awaitable<Result<std::unique_ptr<BridgeProcess>>> spawn(BridgeSpawnRequest request,
                                                            sidecar::LifecycleSpawnPermit&) override {
        // The port and the retry pointer are taken out first because the request is moved into
        // `requests` on the way and must not be read afterwards.
        const auto port = request.port;
        auto* retry = request.port_retry;
        requests.push_back(std::move(request));
        // As the bridge process start tells a child that exited because its port was taken.
        if (std::find(lost_ports.begin(), lost_ports.end(), port) != lost_ports.end()) {
            // The retry object is optional. When present it is told before the error is returned,
            // so the caller can already consult it when it sees the failure.
            if (retry) retry->child_exited();
            co_return Unexpected("Bridge process exited during health check on port " + std::to_string(port) +
                                 ", which another process holds");
        }
        // The process gets the address of `kill_error`, so the launcher must neither move nor go
        // away while one of its processes can still be killed.
        co_return std::make_unique<RecordingBridgeProcess>(kills, &kill_error);
    }
    std::shared_ptr<ConfigurableBridgeAdapter> make_adapter(std::string plugin_id, std::uint16_t port) override {
        adapter_plugin_ids.push_back(std::move(plugin_id));
        // `verified` is copied into the adapter here. Setting it later affects only adapters made
        // afterwards, unlike `kill_error`, which also reaches processes already spawned.
        return std::make_shared<SettingsOnlyBridge>(port, verified);
    }

    Result<std::string> verified = std::string();
    std::optional<std::string> kill_error;
    std::shared_ptr<std::atomic<int>> kills = std::make_shared<std::atomic<int>>(0);
    std::vector<BridgeSpawnRequest> requests;
    // Ports on which the bridge's child exits, another process holding them.
    std::vector<std::uint16_t> lost_ports;
    std::vector<std::string> adapter_plugin_ids;
};

} // namespace pm::im::bot::testing
