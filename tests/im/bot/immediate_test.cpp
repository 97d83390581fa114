/*
 * Checks how a reply made without running a turn gets back to the user. A message tied to a bridge
 * request settles that request through a dispatch operation, while other messages are answered
 * with an ordinary chat send. The fixture wraps three recording clients in AnyAdapter, and the
 * tests read the clients' logs to see which path was taken. Plugin commands are the exception to
 * the recording: they go over HTTP to a real port, so that a connection failure is genuine.
 */
#include "im/bot/immediate.hpp"

#include "im/adapter/recording_clients.hpp"
#include "im/plugin_bridge/bridge_adapter.hpp"
#include "pm/json.hpp"
#include "support/blocking.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace pm::im::bot {
namespace {

using pm::test::run_sync;

// Builds a message from a plugin channel. The scoped argument sets the delivery flag, which counts
// together with a non-empty request id.
ImMessage bridge_message(std::string request_id, bool scoped) {
    ImMessage m;
    m.chat_id = "c1";
    m.sender_id = "u1";
    m.request_id = std::move(request_id);
    m.delivery_protocol = scoped;
    m.platform = ImPlatform::openclaw("wx");
    return m;
}

// A bridge adapter as the bot runtime holds it, recording like the others.
class BridgeOnPort : public test::RecordingBridgeOf<ConfigurableBridgeAdapter> {
public:
    // Stays 0 until a test assigns a port, which must happen before a command is run.
    std::uint16_t bridge_port = 0;
    std::string plugin = "wx";
    const std::string& plugin_id() const override { return plugin; }
    std::uint16_t port() const override { return bridge_port; }
    awaitable<void> sync_capabilities() override { co_return; }
    std::vector<PluginCommand> plugin_commands() const override { return {}; }
    std::vector<std::string> tool_groups() const override { return {}; }
    void set_enabled_tool_groups(std::vector<std::string>) override {}
    std::vector<std::string> enabled_tool_groups() const override { return {}; }
    std::optional<PluginCommandMatch> match_command(std::string_view) const override { return std::nullopt; }
    awaitable<Result<std::string>> execute_command(PluginCommandMatch command, std::string user_id,
                                                   std::string chat_id) override {
        // The command itself is not recorded: it goes through the HTTP adapter to bridge_port, and
        // that adapter's error is returned unchanged.
        plugin_bridge::HttpBridgeAdapter http(bot_id(), bridge_port);
        co_return co_await http.execute_command(command.name, command.args, user_id, chat_id);
    }
};

class ImmediateReplyTest : public ::testing::Test {
protected:
    std::shared_ptr<BridgeOnPort> bridge = std::make_shared<BridgeOnPort>();
    std::shared_ptr<test::RecordingTelegram> telegram = std::make_shared<test::RecordingTelegram>();
    std::shared_ptr<test::RecordingFeishu> feishu = std::make_shared<test::RecordingFeishu>();
    // Each wrapper shares its client with the fixture, so the test can read the log of what was
    // sent through the wrapper. The clients must be declared before the wrappers, because members
    // are initialised in declaration order.
    AnyAdapter on_bridge{AnyAdapter::Bridge(bridge)};
    AnyAdapter on_telegram{AnyAdapter::Telegram(telegram)};
    AnyAdapter on_feishu{AnyAdapter::Feishu(feishu)};
};

TEST_F(ImmediateReplyTest, ARequestScopedMessageSettlesTheDispatchElseTheChatGetsAMessage) {
    const auto scoped = bridge_message("r1", true);
    EXPECT_TRUE(is_request_scoped(scoped));
    // Neither half is enough alone: an id without the flag and the flag without an id both count
    // as plain messages.
    EXPECT_FALSE(is_request_scoped(bridge_message("r1", false)));
    EXPECT_FALSE(is_request_scoped(bridge_message("", true)));

    ASSERT_TRUE(run_sync(send_immediate_reply(on_bridge, scoped, "help text")));
    ASSERT_TRUE(run_sync(abort_immediate_reply(on_bridge, scoped, "admission_closed", "busy")));
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's own frame and do not depend on the temporary lambda. The co_return gives
    // run_sync a value, as the awaited call yields none.
    run_sync([](AnyAdapter a, ImMessage m) -> runtime::awaitable<bool> {
        co_await complete_immediate_without_reply(a, m);
        co_return true;
    }(on_bridge, scoped));
    // All three outcomes name request r1: a reply completes it with one payload, an abort carries
    // the reason and an error text, and a silent completion sends an empty payload list so that
    // the request is still settled.
    EXPECT_EQ(bridge->log.take(),
              (std::vector<std::string>{
                  R"(op /complete-dispatch {"finalPayloads":[{"text":"help text"}],"requestId":"r1"})",
                  R"(op /abort-dispatch {"reason":"admission_closed","requestId":"r1","terminalPayload":{"isError":true,"text":"busy"}})",
                  R"(op /complete-dispatch {"finalPayloads":[],"requestId":"r1"})"}));

    // A request id without the delivery flag: plain messages, and nothing for a silent completion.
    const auto plain = bridge_message("r2", false);
    ASSERT_TRUE(run_sync(send_immediate_reply(on_bridge, plain, "help text")));
    ASSERT_TRUE(run_sync(abort_immediate_reply(on_bridge, plain, "admission_closed", "busy")));
    run_sync([](AnyAdapter a, ImMessage m) -> runtime::awaitable<bool> {
        co_await complete_immediate_without_reply(a, m);
        co_return true;
    }(on_bridge, plain));
    // Three calls leave two lines. The abort's reason is dropped and its text goes out as a normal
    // message.
    EXPECT_EQ(bridge->log.take(), (std::vector<std::string>{"send c1 help text", "send c1 busy"}));

    auto on_chat = plain;
    on_chat.platform = ImPlatform::telegram();
    ASSERT_TRUE(run_sync(send_immediate_reply(on_telegram, on_chat, "help text")));
    EXPECT_EQ(telegram->log.take(), (std::vector<std::string>{"send c1 help text"}));
    run_sync([](AnyAdapter a, ImMessage m) -> runtime::awaitable<bool> {
        co_await complete_immediate_without_reply(a, m);
        co_return true;
    }(on_feishu, on_chat));
    EXPECT_TRUE(feishu->log.lines().empty());
}

TEST_F(ImmediateReplyTest, FailuresReachTheCallerAndASilentCompletionLogsItsOwn) {
    const auto scoped = bridge_message("r3", true);
    // Request-scoped on an adapter without reply dispatch.
    auto refused = run_sync(send_immediate_reply(on_telegram, scoped, "x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kReplyDispatchUnsupported);

    // The failure is armed for the next complete-dispatch. The silent completion returns nothing
    // to its caller, so the log line is where the failure can be seen.
    bridge->log.fail_next("complete-dispatch", "boom");
    pm::test::LogCapture logs;
    run_sync([](AnyAdapter a, ImMessage m) -> runtime::awaitable<bool> {
        co_await complete_immediate_without_reply(a, m);
        co_return true;
    }(on_bridge, scoped));
    EXPECT_TRUE(logs.has("[im] Could not settle no-reply OpenClaw admission requestId=r3: Bridge complete-dispatch failed: boom"));
}

TEST_F(ImmediateReplyTest, APluginCommandThatCannotReachItsBridgeIsAnsweredWithTheFailure) {
    // Nothing listens on this port, so the HTTP call fails without a bridge process.
    bridge->bridge_port = pm::test::closed_port();
    run_sync([](AnyAdapter a, ImMessage m) -> runtime::awaitable<bool> {
        co_await run_plugin_command(a, m, PluginCommandMatch{"login", "now"});
        co_return true;
    }(on_bridge, bridge_message("r4", true)));
    const auto lines = bridge->log.take();
    // A failed command still settles request r4, with a single operation whose payload tells the
    // user what went wrong.
    ASSERT_EQ(lines.size(), 1u);
    // The comparison stops at the fixed prefix because the rest is the connection error's own
    // text.
    EXPECT_TRUE(lines[0].starts_with(R"(op /complete-dispatch {"finalPayloads":[{"text":"❌ 命令执行失败: Bridge execute-command failed: )"))
        << lines[0];

    // Not a plugin channel: no reply at all.
    run_sync([](AnyAdapter a, ImMessage m) -> runtime::awaitable<bool> {
        co_await run_plugin_command(a, m, PluginCommandMatch{"login", ""});
        co_return true;
    }(on_telegram, bridge_message("r5", false)));
    EXPECT_TRUE(telegram->log.lines().empty());
}

} // namespace
} // namespace pm::im::bot
