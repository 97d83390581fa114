// One channel's processing loop over recording platform clients, for the loop, command and group
// tests: the test builds the context, pushes messages and events, stops the loop and reads what
// the channel said, which turns it started and what it wrote.
#pragma once
#include "im/adapter/recording_clients.hpp"
#include "im/bot/bridge_start.hpp"
#include "im/bot/instance.hpp"
#include "im/bot/main_loop.hpp"
#include "pm/json.hpp"
#include "sidecar/manager.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace pm::im::bot::loop_test {

using im::test::RecordingFeishu;
using im::test::RecordingTelegram;

// A plugin bridge that declared one command, "/echo", on a port nothing answers.
class CommandBridge : public im::test::RecordingBridgeOf<ConfigurableBridgeAdapter> {
public:
    std::string plugin = "demo";
    const std::string& plugin_id() const override { return plugin; }
    std::uint16_t port() const override { return 0; }
    awaitable<void> sync_capabilities() override { co_return; }
    std::vector<PluginCommand> plugin_commands() const override { return {{"echo", "Echo back"}}; }
    std::vector<std::string> tool_groups() const override { return {}; }
    void set_enabled_tool_groups(std::vector<std::string>) override {}
    std::vector<std::string> enabled_tool_groups() const override { return {}; }
    std::optional<PluginCommandMatch> match_command(std::string_view text) const override {
        if (text == "/echo") return PluginCommandMatch{"echo", ""};
        if (text.starts_with("/echo ")) return PluginCommandMatch{"echo", std::string(text.substr(6))};
        return std::nullopt;
    }
    awaitable<Result<std::string>> execute_command(PluginCommandMatch, std::string, std::string) override {
        co_return Unexpected(std::string("Bridge execute-command failed: connection refused"));
    }
};

inline ImMessage chat_message(ImPlatform platform, ImSourceType source, std::string chat, std::string sender,
                              std::string text) {
    ImMessage m;
    m.platform = std::move(platform);
    m.source_type = source;
    m.chat_id = std::move(chat);
    m.sender_id = std::move(sender);
    m.sender_name = "Ann";
    m.text = std::move(text);
    m.message_id = "1";
    return m;
}

// The keys a chat command's patch sets, as config.json would get them.
inline Json patch_keys(const BotConfigPatch& patch) {
    Json keys = Json::object();
    const auto text = [&](const char* key, const std::optional<std::string>& value) {
        if (value) keys[key] = *value;
    };
    text("model", patch.model);
    text("providerId", patch.provider_id);
    text("providerEnvJson", patch.provider_env_json);
    text("permissionMode", patch.permission_mode);
    if (patch.allowed_users) keys["allowedUsers"] = *patch.allowed_users;
    if (patch.group_permissions) {
        keys["groupPermissions"] = Json::array();
        for (const auto& group : *patch.group_permissions) keys["groupPermissions"].push_back(group_permission_to_json(group));
    }
    return keys;
}

class LoopHarness {
public:
    static constexpr std::string_view kBindCode = "BIND_abcd1234";

    LoopHarness(const std::filesystem::path& home, AnyAdapter adapter, ImPlatform platform)
        : ctx(std::make_shared<BotContext>()), services(std::make_shared<LoopServices>()) {
        ctx->app = events;
        ctx->sidecars = sidecar::create_sidecar_state({}, {.ports = pm::test::sidecar_ports()});
        ctx->bot_id = "bot1";
        ctx->platform = platform;
        ctx->bind_code = std::string(kBindCode);
        ctx->adapter = std::make_shared<AnyAdapter>(std::move(adapter));
        ctx->health = std::make_shared<HealthManager>(home / "im_bots" / "bot1" / "state.json");
        ctx->router = std::make_shared<SharedSessionRouter>(SessionRouter{home / "ws"});
        ctx->inbox = std::make_shared<ChannelInbox>(ctx->queues.inbound);
        ctx->work_gate = std::make_shared<ChannelModelWorkGate>();
        ctx->agent_link = make_cell<std::optional<AgentChannelLink>>();
        services->run_turn = [this](TurnStart start) -> runtime::awaitable<void> {
            {
                std::lock_guard lock(mutex_);
                turns_.push_back(start.message);
            }
            if (hold_turns) co_await release_turns.cancelled();
        };
        // A write may still run on the blocking pool after the loop (and this harness) ended: it
        // records into state it shares.
        services->control.persist_bot_config_patch = [written = written_](const std::string& bot_id,
                                                                          const BotConfigPatch& patch) -> Result<void> {
            std::lock_guard lock(written->mutex);
            written->patches.push_back(bot_id + " " + patch_keys(patch).dump());
            return {};
        };
        services->control.read_available_providers = [this]() -> std::optional<std::string> {
            std::lock_guard lock(mutex_);
            return providers;
        };
    }
    ~LoopHarness() {
        release_turns.cancel();
        stop();
    }

    void start() { loop_ = runtime::spawn(run_processing_loop(ctx, services), "test-processing-loop"); }
    // Queues the message and waits until the loop has taken it off the queue.
    void push(ImMessage message) {
        runtime::block_on([](auto queue, ImMessage m) -> runtime::awaitable<void> { co_await queue->send(std::move(m)); }(
            ctx->queues.inbound, std::move(message)));
        wait_until([&] { return ctx->queues.inbound->size() == 0; });
    }
    // Queues the messages without waiting for the loop (call before start, within the capacity).
    void queue_all(std::vector<ImMessage> messages) {
        for (auto& m : messages) ASSERT_EQ(ctx->queues.inbound->try_send(std::move(m)), runtime::TrySend::Sent);
    }
    void push_event(GroupEvent event) {
        runtime::block_on([](auto queue, GroupEvent e) -> runtime::awaitable<void> { co_await queue->send(std::move(e)); }(
            ctx->queues.group_events, std::move(event)));
        wait_until([&] { return ctx->queues.group_events->size() == 0; });
    }
    // Signals shutdown and waits for the loop to return (it finishes what it took first).
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        ctx->shutdown.cancel();
        runtime::block_on([](runtime::TaskHandle h) -> runtime::awaitable<void> { co_await h.join(); }(loop_));
        while (ctx->queues.inbound->try_recv()) {
        }
    }
    // Handles one message on a loop of its own: started, fed, stopped.
    void handle(ImMessage message) {
        start();
        push(std::move(message));
        stop();
    }

    std::vector<ImMessage> turns() const {
        std::lock_guard lock(mutex_);
        return turns_;
    }
    std::vector<std::string> patches() const {
        std::lock_guard lock(written_->mutex);
        return written_->patches;
    }
    // Waits (real time) until the blocking-pool writes have reached the seam.
    std::vector<std::string> wait_for_patches(std::size_t count) {
        wait_until([&] { return patches().size() >= count; });
        return patches();
    }

    template <class F>
    static bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::shared_ptr<pm::test::RecordingAppHandle> events = std::make_shared<pm::test::RecordingAppHandle>();
    BotContextPtr ctx;
    std::shared_ptr<LoopServices> services;
    std::optional<std::string> providers;
    bool hold_turns = false;
    runtime::CancellationToken release_turns;

private:
    mutable std::mutex mutex_;
    std::vector<ImMessage> turns_;
    struct Written {
        std::mutex mutex;
        std::vector<std::string> patches;
    };
    std::shared_ptr<Written> written_ = std::make_shared<Written>();
    runtime::TaskHandle loop_;
    bool stopped_ = false;
};

// The texts a recording client sent ("send <chat> <text>" or Feishu's "text <chat> <text>").
inline std::vector<std::string> sent_texts(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& line : log) {
        if (!line.starts_with("send ") && !line.starts_with("text ")) continue;
        auto rest = line.substr(line.find(' ') + 1);
        out.push_back(rest.substr(rest.find(' ') + 1));
    }
    return out;
}

} // namespace pm::im::bot::loop_test
