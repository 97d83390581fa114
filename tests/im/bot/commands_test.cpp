/*
 * Drives the chat commands, group events and binding of a channel from incoming message to stored
 * setting. Most tests build a LoopHarness around a recording adapter, prepare its context, start
 * the loop, push messages or events and stop it. They then compare what was sent, what the
 * settings hold and which configuration patches were written. State that the loop should find,
 * such as sessions, queued events or a replaced callback, is put in place before the start. A few
 * tests call the parsing and help functions directly, without a loop.
 */
#include "im/bot/commands.hpp"
#include "im/bot/groups.hpp"
#include "im/bot/provider_commands.hpp"

#include "loop_harness.hpp"
#include "net/http_server.hpp"
#include "net/loopback_client.hpp"
#include "pm/json_read.hpp"
#include "support/blocking.hpp"

#include <gtest/gtest.h>
#include <mutex>

namespace pm::im::bot {
namespace {

using pm::test::run_sync;
using loop_test::chat_message;
using loop_test::LoopHarness;

class ChatCommandsTest : public ::testing::Test {
protected:

    pm::test::TempHome home;
};

// Each entry serves a case. The first is hidden from the list and takes no number, so
// "anthropic-sub" is 1, "p1" is 2 and "p2" is 3. The subscription has a model entry without a
// "model" value, which is shown but cannot be picked. "p1" has no primary model, so switching to
// it leaves the chosen model alone, while "p2" brings "m2" along.
const char* kProviders = R"([
  {"id": "codex-sub", "name": "Legacy"},
  {"id": "anthropic-sub", "name": "Subscription", "models": [{"model": "claude-sonnet", "modelName": "Sonnet"}, {"modelName": "broken"}]},
  {"id": "p1", "name": "Plain", "baseUrl": "https://p1.example", "apiKey": "k1"},
  {"id": "p2", "name": "Second", "baseUrl": "https://p2.example", "apiKey": "k2", "primaryModel": "m2",
   "models": [{"model": "m2"}, {"model": "m3", "modelName": "Three"}]}
])";

// The texts are sent in order to one chat, and the settings are compared after the last. An unset
// `model` means that none was chosen.
struct CommandCase {
    std::string_view name;
    std::string runtime;  // the channel's runtime kind
    std::vector<std::string> texts;
    std::string reply;  // the last answer, whole
    std::string permission_mode;
    std::optional<std::string> model;
    // Each patch is the bot id, a space and the JSON written, in the order of writing. A command
    // that is refused or only displays something adds none.
    std::vector<std::string> patches;
};

// One private chat's commands against a channel with the provider list above and no model yet.
TEST_F(ChatCommandsTest, AnswerAndChangeTheChannelsSettings) {
    // Numbers count from 1 in the displayed list. "/provider +3" is therefore "p2", whose id,
    // environment and primary model go into one patch. Zero differs between the commands:
    // "/provider 0" picks the first entry, whereas "/model 0" is refused. "/model -1" is no number
    // at all and is stored as a model id. `providerEnvJson` holds JSON as a string, hence the
    // escaped quotes, and is empty for the subscription.
    const CommandCase cases[] = {
        {"mode argument in capitals", "builtin", {"/mode FULL"}, "✅ 权限模式已切换\n\n🚀 全自主模式 — 所有操作自动执行", "fullAgency", {},
         {R"(bot1 {"permissionMode":"fullAgency"})"}},
        {"mode fullagency", "builtin", {"/mode fullagency"}, "✅ 权限模式已切换\n\n🚀 全自主模式 — 所有操作自动执行", "fullAgency", {},
         {R"(bot1 {"permissionMode":"fullAgency"})"}},
        {"mode display after a switch", "builtin", {"/mode plan", "/mode"},
         "🔐 当前权限模式\n\n🛡 计划模式 (plan) — AI 执行操作前需要审批\n\n可选模式：\n• plan — 计划模式（最安全）\n• auto — 自动模式（推荐）\n• full — "
         "全自主模式\n\n用法: /mode <模式>",
         "plan", {}, {R"(bot1 {"permissionMode":"plan"})"}},
        {"an unknown mode", "builtin", {"/mode turbo"}, "❌ 无效模式，可选: plan / auto / full", "", {}, {}},
        {"two quick changes are written in order", "builtin", {"/mode auto", "/mode plan"},
         "✅ 权限模式已切换\n\n🛡 计划模式 — AI 执行操作前需要审批", "plan", {},
         {R"(bot1 {"permissionMode":"auto"})", R"(bot1 {"permissionMode":"plan"})"}},
        {"gemini lists its own modes", "gemini", {"/mode"},
         "🔐 当前 Runtime：Gemini CLI\n当前权限模式: \n\n可选模式：\n• default — Default（每次工具调用都需要确认）\n• autoEdit — Auto "
         "Edit（自动接受文件编辑,其他需确认）\n• yolo — YOLO（跳过所有工具确认）\n• plan — Plan（规划模式,只读不执行）\n\n用法: /mode <模式>",
         "", {}, {}},
        {"gemini takes its mode case-blind", "gemini", {"/mode YOLO"}, "✅ Gemini CLI 权限模式已切换为: yolo\n\n跳过所有工具确认", "yolo", {},
         {R"(bot1 {"permissionMode":"yolo"})"}},
        {"provider list hides the legacy entry", "builtin", {"/provider"},
         "📡 当前供应商: Anthropic (订阅) [默认]\n\n可用供应商:\n1. Subscription (anthropic-sub)\n2. Plain (p1)\n3. Second (p2)\n\n用法: "
         "/provider <序号或ID>",
         "", {}, {}},
        {"provider 0 is the first", "builtin", {"/provider 0"}, "✅ 已切换供应商: Subscription\n模型: ", "", {},
         {R"(bot1 {"providerEnvJson":"","providerId":""})"}},
        {"provider +3 with its primary model", "builtin", {"/provider +3"}, "✅ 已切换供应商: Second\n模型: m2", "", "m2",
         {R"(bot1 {"model":"m2","providerEnvJson":"{\"apiKey\":\"k2\",\"apiProtocol\":null,\"authType\":null,\"baseUrl\":\"https://p2.example\"}","providerId":"p2"})"}},
        {"provider without a primary model keeps the model", "builtin", {"/model keep", "/provider p1"},
         "✅ 已切换供应商: Plain\n模型: ", "", "keep",
         {R"(bot1 {"model":"keep"})",
          R"(bot1 {"providerEnvJson":"{\"apiKey\":\"k1\",\"apiProtocol\":null,\"authType\":null,\"baseUrl\":\"https://p1.example\"}","providerId":"p1"})"}},
        {"the current provider is named", "builtin", {"/provider p1", "/provider"},
         "📡 当前供应商: Plain\n\n可用供应商:\n1. Subscription (anthropic-sub)\n2. Plain (p1)\n3. Second (p2)\n\n用法: /provider <序号或ID>", "", {},
         {R"(bot1 {"providerEnvJson":"{\"apiKey\":\"k1\",\"apiProtocol\":null,\"authType\":null,\"baseUrl\":\"https://p1.example\"}","providerId":"p1"})"}},
        {"an unknown provider", "builtin", {"/provider nope"}, "❌ 未找到该供应商，请使用 /provider 查看可用列表", "", {}, {}},
        {"provider on gemini only explains", "gemini", {"/provider p1"},
         "❌ 当前 Runtime 是 Gemini CLI，不能通过 /provider 切换Pellomarix供应商。\n供应商/账号由 Gemini CLI 管理。如需切换模型，请使用 /model。", "",
         {}, {}},
        {"model list of the subscription provider", "builtin", {"/model"},
         "📊 当前模型: (默认)\n\n可用模型:\n1. Sonnet (claude-sonnet)\n2. broken (?)\n\n用法: /model <序号或模型ID>", "", {}, {}},
        {"model 0 is no index", "builtin", {"/model 0"}, "❌ 无效的序号，请使用 /model 查看可用列表", "", {}, {}},
        {"model index of an entry without a model", "builtin", {"/model 2"}, "❌ 无效的序号，请使用 /model 查看可用列表", "", {}, {}},
        {"model by index", "builtin", {"/model 1"}, "✅ 模型已切换为: claude-sonnet", "", "claude-sonnet", {R"(bot1 {"model":"claude-sonnet"})"}},
        {"model by name", "builtin", {"/model -1"}, "✅ 模型已切换为: -1", "", "-1", {R"(bot1 {"model":"-1"})"}},
        {"model list of a provider without models", "builtin", {"/provider p1", "/model"},
         "📊 当前模型: (默认)\n\n提示: 可直接输入模型 ID 切换\n用法: /model <模型ID>", "", {},
         {R"(bot1 {"providerEnvJson":"{\"apiKey\":\"k1\",\"apiProtocol\":null,\"authType\":null,\"baseUrl\":\"https://p1.example\"}","providerId":"p1"})"}},
        {"claude-code lists its fallback models", "claude-code", {"/model"},
         "📊 当前 Runtime：Claude Code CLI\n当前模型: (默认)\n\n可用模型:\n1. 默认 (default) [默认]\n2. Sonnet (sonnet)\n3. Opus (opus)\n4. "
         "Haiku (haiku)\n\n用法: /model <序号或模型ID>",
         "", {}, {}},
        {"claude-code model by index", "claude-code", {"/model 3", "/model"},
         "📊 当前 Runtime：Claude Code CLI\n当前模型: opus\n\n可用模型:\n1. 默认 (default) [默认]\n2. Sonnet (sonnet)\n3. Opus (opus)\n4. "
         "Haiku (haiku)\n\n用法: /model <序号或模型ID>",
         "", {}, {}},
        {"claude-code index beyond the list", "claude-code", {"/model 5"}, "❌ 无效的序号，请使用 /model 查看可用列表", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // Adapter and harness are new for each case, so neither replies nor settings carry over
        // from the one before.
        auto telegram = std::make_shared<loop_test::RecordingTelegram>();
        LoopHarness h(home.path(), AnyAdapter(AnyAdapter::Telegram(telegram)), ImPlatform::telegram());
        h.providers = kProviders;
        // The runtime kind is set before the loop starts, so the first command already sees it.
        // The value is passed as a parameter, which the coroutine keeps in its own frame.
        run_sync([](LoopHarness& h, std::string runtime) -> runtime::awaitable<bool> {
            co_await h.ctx->settings.runtime->set(runtime);
            co_return true;
        }(h, c.runtime));
        h.start();
        for (const auto& text : c.texts) h.push(chat_message(ImPlatform::telegram(), ImSourceType::Private, "p1", "u1", text));
        // The loop is stopped before the log is read, so the number of replies is final.
        h.stop();
        const auto replies = loop_test::sent_texts(telegram->log.lines());
        // One answer is expected for each text. The assertion also protects the `back()` below
        // from an empty list.
        ASSERT_EQ(replies.size(), c.texts.size());
        EXPECT_EQ(replies.back(), c.reply);
        EXPECT_EQ(run_sync(h.ctx->settings.permission_mode->get()), c.permission_mode);
        EXPECT_EQ(run_sync(h.ctx->settings.model->get()), c.model);
        // Waits for as many patches as the case names, then compares text and order. For two quick
        // mode changes this shows that the later one was also written last.
        EXPECT_EQ(h.wait_for_patches(c.patches.size()), c.patches);
    }
}

// A runtime's model list as its sidecar answers it; an answer that is no JSON, or one nested past
// the parser's limit, is reported in the parser's words.
TEST_F(ChatCommandsTest, RuntimeModelListsAreReadFromTheSidecarsAnswer) {
    // The test sets `answer` between requests while the server's handler reads it, so both sides
    // take this mutex.
    std::mutex mutex;
    net::HttpResponse answer;
    net::HttpServer server;
    server.route("GET", "/api/runtime/models", [&](net::HttpRequest&) -> runtime::awaitable<net::HttpResponse> {
        net::HttpResponse copy;
        {
            // The lock covers only the copy and is released before the coroutine returns.
            std::lock_guard lock(mutex);
            copy = answer;
        }
        co_return copy;
    });
    const auto port = server.start().value();
    // The arrays alone nest exactly to the limit. The object wrapped around them in the last case
    // adds one level, so 512 becomes 513 and the parser refuses it.
    const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    struct Case {
        int status;
        std::string body;
        std::string result;  // the first model's value, or the start of the error
    };
    // The third body breaks at its second character: the brace is column 1 and the "o" after it,
    // where a quoted key should begin, is column 2.
    const Case cases[] = {
        {200, R"({"models": [{"value": "m1", "displayName": "One", "isDefault": true}]})", "m1"},
        {500, "{}", "查询 Runtime 模型失败: HTTP 500"},
        {200, "{oops", "解析 Runtime 模型失败: invalid JSON at line 1, column 2: "},
        {200, R"({"models": )" + deep + "}", "解析 Runtime 模型失败: invalid JSON: nested deeper than 512 levels"},
    };
    const net::LoopbackClient client;
    for (const auto& c : cases) {
        // The trace is cut to 40 characters because the deep body runs to more than a thousand
        // brackets.
        SCOPED_TRACE(c.body.substr(0, 40));
        {
            std::lock_guard lock(mutex);
            answer = net::HttpResponse::json(c.status, c.body);
        }
        auto listed = run_sync(query_runtime_models_from_sidecar(client, port, "codex", std::nullopt));
        // A case does not say whether it should succeed, yet a wrong outcome still fails: an
        // unexpected list has no model named like the error text, and an unexpected error does not
        // start with "m1".
        if (listed) {
            ASSERT_FALSE(listed->empty());
            EXPECT_EQ(listed->front().value, c.result);
        } else {
            EXPECT_TRUE(listed.error().starts_with(c.result)) << listed.error();
        }
    }
    server.stop_blocking();
}

TEST_F(ChatCommandsTest, TheHelpListsAPluginsCommandsOnlyWhenItDeclaredSome) {
    EXPECT_EQ(help_text({}).find("📦 插件命令"), std::string::npos);
    // A command declared with an empty description gets a placeholder text in the help, so its
    // line is not left blank after the dash.
    const auto with = help_text({{"echo", ""}});
    EXPECT_NE(with.find("\n\n📦 插件命令\n/echo — 无描述\n"), std::string::npos) << with;
    EXPECT_TRUE(with.ends_with("回复「允许」「始终允许」或「拒绝」。"));
}

// A channel's loop runs a moment before its agent link is filed: an outside runtime's model
// chosen then is still stored for the agent the channel belongs to.
TEST_F(ChatCommandsTest, AnAgentChannelStoresARuntimeModelBeforeItsLinkIsFiled) {
    auto telegram = std::make_shared<loop_test::RecordingTelegram>();
    LoopHarness h(home.path(), AnyAdapter(AnyAdapter::Telegram(telegram)), ImPlatform::telegram());
    // The context knows its agent but no link is filed in this test, so the agent id can only come
    // from here.
    h.ctx->agent_id = "a1";
    struct Stored {
        std::mutex mutex;
        std::vector<std::string> writes;
    };
    auto stored = std::make_shared<Stored>();
    // The callback shares ownership of the store and locks it, so it may run on another thread or
    // outlive this scope.
    h.services->control.persist_agent_runtime_config = [stored](const std::string& agent, const Json& config) -> Result<void> {
        std::lock_guard lock(stored->mutex);
        stored->writes.push_back(agent + " " + config.dump());
        return {};
    };
    run_sync([](LoopHarness& h) -> runtime::awaitable<bool> {
        co_await h.ctx->settings.runtime->set(std::string("claude-code"));
        co_return true;
    }(h));
    // The message is handled directly, without starting the loop. Index 3 is "opus", as in the
    // fallback list the table above expects: default, sonnet, opus, haiku.
    h.handle(chat_message(ImPlatform::telegram(), ImSourceType::Private, "p1", "u1", "/model 3"));
    EXPECT_EQ(loop_test::sent_texts(telegram->log.lines()), (std::vector<std::string>{"✅ Claude Code CLI 模型已切换为: opus"}));
    std::lock_guard lock(stored->mutex);
    // Exactly one write, addressed to the agent "a1" and not to the bot.
    EXPECT_EQ(stored->writes, (std::vector<std::string>{R"(a1 {"model":"opus"})"}));
}

TEST_F(ChatCommandsTest, StatusNamesTheChatsSessionOrSaysThereIsNone) {
    auto telegram = std::make_shared<loop_test::RecordingTelegram>();
    LoopHarness h(home.path(), AnyAdapter(AnyAdapter::Telegram(telegram)), ImPlatform::telegram());
    PeerSession peer;
    // The key is made of platform, chat type and chat id, and must match what the loop derives
    // from the pushed message; otherwise the status would report no session.
    peer.session_key = "im:telegram:private:p1";
    peer.session_id = "s-1";
    peer.workspace = home.path() / "ws";
    peer.message_count = 3;
    h.ctx->router->router.insert_peer_session(peer);
    h.start();
    h.push(chat_message(ImPlatform::telegram(), ImSourceType::Private, "p1", "u1", "/status"));
    // The same sender writes from a second chat. The session belongs to the chat, so this one has
    // none and the answer gives just the key it would use.
    h.push(chat_message(ImPlatform::telegram(), ImSourceType::Private, "p2", "u1", "/status"));
    h.stop();
    const auto replies = loop_test::sent_texts(telegram->log.lines());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], "📊 Session 状态\n\n工作区: " + (home.path() / "ws").string() + "\n消息数: 3\n会话: im:telegram:private:p1");
    EXPECT_EQ(replies[1], "📊 Session 状态\n\n当前无活跃 Session\n会话键: im:telegram:private:p2");
}

TEST_F(ChatCommandsTest, NewGivesTheChatAFreshSessionAndDropsItsHeldMessages) {
    auto telegram = std::make_shared<loop_test::RecordingTelegram>();
    LoopHarness h(home.path(), AnyAdapter(AnyAdapter::Telegram(telegram)), ImPlatform::telegram());
    const std::string key = "im:telegram:private:p1";
    PeerSession peer;
    peer.session_key = key;
    peer.session_id = "old-session";
    peer.workspace = home.path() / "ws";
    h.ctx->router->router.insert_peer_session(peer);
    // Held under the same key as the session, so that the reset has something to drop.
    h.ctx->group_history->history.push(key, group_history_entry_now("x", "held"));
    h.start();
    h.push(chat_message(ImPlatform::telegram(), ImSourceType::Private, "p1", "u1", "/new"));
    h.stop();

    // The new id is generated, so it is read back from the router. The reply shows only its first
    // 8 characters.
    const std::string fresh = h.ctx->router->router.get_peer_session(key)->session_id;
    EXPECT_NE(fresh, "old-session");
    EXPECT_EQ(loop_test::sent_texts(telegram->log.lines()), std::vector<std::string>{"✅ 已创建新对话 (" + fresh.substr(0, 8) + ")"});
    // The key itself is gone, not merely left with an empty list.
    EXPECT_EQ(h.ctx->group_history->history.key_count(), 0u);
    const auto state = run_sync(h.ctx->health->get_state());
    // The health state must name the new session, and the old one must not remain beside it.
    ASSERT_EQ(state.active_sessions.size(), 1u);
    EXPECT_EQ(state.active_sessions[0].session_id, fresh);
    // The processing mark is set and cleared around the reset.
    const auto lines = telegram->log.lines();
    // Two reaction lines and the reply. With the marks at 0 and 1, the mark is already cleared
    // when the answer goes out.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "react p1 1 [⚡]");
    EXPECT_EQ(lines[1], "react p1 1 []");
}

TEST(ProviderCommandParts, IndexArgumentsAndSubscriptionIds) {
    struct Case {
        std::string_view argument;
        std::optional<std::uint64_t> index;
    };
    // One leading plus is accepted and leading zeros are harmless, so "007" is 7. A minus, a
    // second plus, a trailing letter or no digits at all give no index. The largest 64-bit value
    // still parses, and one more is rejected instead of wrapping round to 0.
    const Case cases[] = {{"0", 0},   {"+2", 2},    {"007", 7},  {"-1", {}}, {"+", {}}, {"", {}}, {"1a", {}},
                          {"++1", {}}, {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", {}}};
    for (auto [argument, index] : cases) {
        SCOPED_TRACE(std::string(argument));
        EXPECT_EQ(parse_index_argument(argument), index);
    }
    EXPECT_TRUE(is_subscription_provider("sub"));
    EXPECT_TRUE(is_subscription_provider("anthropic-sub"));
    // Shorter than the suffix being looked for, so the check must cope with a name that cannot
    // hold it.
    EXPECT_FALSE(is_subscription_provider("su"));
    // Valid JSON that is not an array counts as an empty list, just like no text at all.
    EXPECT_TRUE(parse_provider_list(std::string("{\"id\":1}")).empty());
    EXPECT_TRUE(parse_provider_list(std::nullopt).empty());
}

// ---- Group events and binding ----

TEST_F(ChatCommandsTest, GroupEventsRecordAskRemoveAndMigrate) {
    auto telegram = std::make_shared<loop_test::RecordingTelegram>();
    LoopHarness h(home.path(), AnyAdapter(AnyAdapter::Telegram(telegram)), ImPlatform::telegram());
    GroupPermission old;
    old.group_id = "old-id";
    // The stored name equals the id of the third event below, while the stored id differs. That
    // match is what lets the event take over this record instead of adding a new one.
    old.group_name = "g-new-id";
    old.status = GroupPermissionStatus::Approved;
    // The approved group and the held message are in place before the loop starts. The history is
    // filled under its mutex.
    run_sync([](LoopHarness& h, GroupPermission p) -> runtime::awaitable<bool> {
        co_await h.ctx->settings.group_permissions->set({p});
        auto guard = co_await h.ctx->group_history->mutex.lock();
        h.ctx->group_history->history.push("im:telegram:group:gone", group_history_entry_now("x", "held"));
        co_return true;
    }(h, old));
    h.start();
    h.push_event(GroupEvent::bot_added("g1", "Team", "Bob", ImPlatform::telegram()));
    h.push_event(GroupEvent::bot_added("g1", "Team", "Bob", ImPlatform::telegram()));  // known: nothing
    h.push_event(GroupEvent::bot_added("g-new-id", "Renamed", std::nullopt, ImPlatform::telegram()));  // migrates
    h.push_event(GroupEvent::bot_removed("gone", ImPlatform::telegram()));
    h.stop();

    const auto prompts = loop_test::sent_texts(telegram->log.lines());
    // Four events give one greeting: the repeated addition, the migration and the removal send
    // nothing to a chat.
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0], "👋 你好！我是 AI 助手。\n群聊授权申请已发送至管理员，授权后即可使用。\n已绑定的用户可直接 @我 提问。");
    EXPECT_TRUE(telegram->log.lines()[0].starts_with("send g1 "));
    const auto permissions = run_sync(h.ctx->settings.group_permissions->get());
    // The migrated record stays at index 0 and "g1" is appended after it. A third entry would mean
    // that the repeat or the migration had added a group.
    ASSERT_EQ(permissions.size(), 2u);
    EXPECT_EQ(permissions[0].group_id, "g-new-id");  // migrated in place, still approved
    EXPECT_EQ(permissions[0].status, GroupPermissionStatus::Approved);
    EXPECT_EQ(permissions[1].group_id, "g1");
    EXPECT_EQ(permissions[1].status, GroupPermissionStatus::Pending);
    EXPECT_EQ(permissions[1].added_by, std::optional<std::string>("Bob"));
    EXPECT_EQ(h.ctx->group_history->history.key_count(), 0u);

    const auto changes = h.events->events_named("im:group-permission-changed");
    // Only the first addition and the removal are announced. "gone" has no stored permission, and
    // its payload carries no group name.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].payload, Json({{"botId", "bot1"}, {"event", "added"}, {"groupName", "Team"}}));
    EXPECT_EQ(changes[1].payload, Json({{"botId", "bot1"}, {"event", "removed"}}));
    EXPECT_EQ(h.events->events_named("im:bot-config-changed").size(), 2u);
    // The added group's write and the removal's (of the unchanged list), in that order.
    const auto patches = h.wait_for_patches(2);
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_NE(patches[0].find("\"groupId\":\"g1\""), std::string::npos);
    EXPECT_NE(patches[1].find("\"groupId\":\"g1\""), std::string::npos);
}

// The platform reports a group once: events queued when the stop comes are handled (recorded,
// greeted, announced) before the loop leaves.
TEST_F(ChatCommandsTest, GroupEventsQueuedAtTheStopAreHandledBeforeTheLoopLeaves) {
    auto telegram = std::make_shared<loop_test::RecordingTelegram>();
    LoopHarness h(home.path(), AnyAdapter(AnyAdapter::Telegram(telegram)), ImPlatform::telegram());
    for (const char* id : {"g1", "g2"})
        ASSERT_EQ(h.ctx->queues.group_events->try_send(GroupEvent::bot_added(id, "Team", "Bob", ImPlatform::telegram())),
                  runtime::TrySend::Sent);
    h.ctx->shutdown.cancel();  // the loop's first look sees the stop
    h.start();
    h.stop();

    const auto permissions = run_sync(h.ctx->settings.group_permissions->get());
    ASSERT_EQ(permissions.size(), 2u);
    EXPECT_EQ(permissions[1].group_id, "g2");
    EXPECT_EQ(loop_test::sent_texts(telegram->log.lines()).size(), 2u);
    EXPECT_EQ(h.events->events_named("im:group-permission-changed").size(), 2u);
    // The stop waited for the writes: the second carries both groups.
    const auto patches = h.patches();
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_NE(patches[1].find("\"groupId\":\"g1\""), std::string::npos);
    EXPECT_NE(patches[1].find("\"groupId\":\"g2\""), std::string::npos);
}

// A group event the last run held in its file but never handled (its platform confirmed, then the
// process died) is handled at the next start, and leaves the file only once its record is written.
TEST_F(ChatCommandsTest, AGroupEventHeldByTheLastRunIsHandledAndLeavesTheFileAfterItsRecord) {
    const auto file = home.path() / "im_bots" / "bot1" / "buffer.json";
    {
        // Plays the earlier run with a queue of its own. Only the file carries the event over to
        // the second inbox.
        auto last_run = std::make_shared<ChannelInbox>(MessageBuffer::load_from_disk(file),
                                                       std::make_shared<runtime::Channel<ImMessage>>(8), std::nullopt);
        auto event = GroupEvent::bot_added("-300", "Team", "Ann Lee", ImPlatform::telegram());
        ASSERT_TRUE(run_sync(last_run->record_group_event(event)));
    }  // killed: never closed
    auto telegram = std::make_shared<loop_test::RecordingTelegram>();
    LoopHarness h(home.path(), AnyAdapter(AnyAdapter::Telegram(telegram)), ImPlatform::telegram());
    // Loaded from the same file but feeding the harness's own inbound queue, and put in place
    // before the loop starts.
    h.ctx->inbox = std::make_shared<ChannelInbox>(MessageBuffer::load_from_disk(file), h.ctx->queues.inbound, std::nullopt);
    // The file holds a group event and no message, so nothing is requeued; the event has to reach
    // the loop by another way than the message queue.
    ASSERT_EQ(run_sync(h.ctx->inbox->requeue_all()), 0u);
    struct Seen {
        std::mutex mutex;
        std::vector<std::size_t> held_at_write;
        std::vector<std::string> groups;
    };
    auto seen = std::make_shared<Seen>();
    // Set before the start, this callback looks into the file at the moment the record is being
    // written and so catches the order of the two steps.
    h.services->control.persist_bot_config_patch = [seen, file](const std::string&, const BotConfigPatch& patch) -> Result<void> {
        std::lock_guard lock(seen->mutex);
        seen->held_at_write.push_back(MessageBuffer::read_from_disk(file).group_events().size());
        // A patch without group permissions contributes no ids.
        for (const auto& g : patch.group_permissions.value_or(std::vector<GroupPermission>{})) seen->groups.push_back(g.group_id);
        return {};
    };
    h.start();
    // The file has to become empty while the loop is still running, so the removal is not owed to
    // the stop.
    ASSERT_TRUE(LoopHarness::wait_until([&] { return MessageBuffer::read_from_disk(file).group_events().empty(); }));
    h.stop();

    std::lock_guard lock(seen->mutex);
    // One write took place, and the event was still in the file then. A 0 here would mean that a
    // crash during the write could lose the group.
    EXPECT_EQ(seen->held_at_write, std::vector<std::size_t>{1});
    EXPECT_EQ(seen->groups, std::vector<std::string>{"-300"});
    const auto prompts = loop_test::sent_texts(telegram->log.lines());
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_TRUE(telegram->log.lines()[0].starts_with("send -300 "));
    EXPECT_EQ(h.events->events_named("im:group-permission-changed").size(), 1u);
}

TEST_F(ChatCommandsTest, BindingAddsTheSenderOnceAndKeepsTheCode) {
    auto feishu = std::make_shared<loop_test::RecordingFeishu>();
    const ImPlatform platform{ImPlatform::Kind::Feishu, {}};
    LoopHarness h(home.path(), AnyAdapter(AnyAdapter::Feishu(feishu)), platform);
    h.start();
    auto nameless = chat_message(platform, ImSourceType::Private, "p1", "ou_7", std::string(LoopHarness::kBindCode));
    // Without a name the reply greets the sender by id, and the event carries a null username.
    nameless.sender_name.reset();
    h.push(nameless);
    h.push(nameless);  // bound already: no answer
    // The leading spaces check that a padded code is still recognised.
    auto other = chat_message(platform, ImSourceType::Private, "p2", "ou_8", "  " + std::string(LoopHarness::kBindCode));
    h.push(other);  // the code stays valid after use
    h.stop();

    const auto replies = loop_test::sent_texts(feishu->log.lines());
    // Three messages, two answers: the repeat from the sender who is already bound stays silent.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], "✅ 绑定成功！你好 ou_7，现在可以直接和我聊天了。");
    EXPECT_EQ(replies[1], "✅ 绑定成功！你好 Ann，现在可以直接和我聊天了。");
    EXPECT_EQ(run_sync(h.ctx->settings.allowed_users->get()), (std::vector<std::string>{"ou_7", "ou_8"}));
    const auto bound = h.events->events_named("im:user-bound");
    ASSERT_EQ(bound.size(), 2u);
    EXPECT_EQ(bound[0].payload, Json({{"botId", "bot1"}, {"userId", "ou_7"}, {"username", nullptr}}));
    EXPECT_EQ(bound[1].payload["username"], "Ann");
    // Each patch carries the whole list of allowed users and not only the new one, so the second
    // write keeps the first sender.
    EXPECT_EQ(h.wait_for_patches(2),
              (std::vector<std::string>{R"(bot1 {"allowedUsers":["ou_7"]})", R"(bot1 {"allowedUsers":["ou_7","ou_8"]})"}));
}

} // namespace
} // namespace pm::im::bot
