/*
 * Feeds chat messages to the bot's processing loop through a harness with recording adapters, then
 * reads the outcome from started turns, queued decisions, sent texts and the log. One table test
 * hands single messages straight to the handler to pin which rule wins, while the other fixture
 * tests start the real loop, push messages into its inbound queue and stop it. Those cover albums,
 * crash recovery, shutdown, failing turns and bursts. Time runs on a scaled clock, so waits
 * measured in runtime time pass faster than real time. The last test calls the album merge
 * directly, without a loop.
 */
#include "im/bot/main_loop.hpp"

#include "loop_harness.hpp"
#include "pm/strings.hpp"
#include "support/blocking.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

namespace pm::im::bot {
namespace {

using loop_test::chat_message;
using loop_test::LoopHarness;

const ImPlatform kTelegram = ImPlatform::telegram();
const ImPlatform kFeishu{ImPlatform::Kind::Feishu, {}};
const ImPlatform kPlugin = ImPlatform::openclaw("demo");
constexpr auto kPrivate = ImSourceType::Private;
constexpr auto kGroup = ImSourceType::Group;

// The scale of 0.02 turns a 500 ms runtime wait into 10 ms of real time. Tests that need more
// slack put a second ScopedRuntime with a larger scale on top of this one.
class MainLoopTest : public ::testing::Test {
protected:
    pm::test::ScopedRuntime runtime_{0.02};
    pm::test::TempHome home;
};

// What the channel did with one message, as one line: the turn it started, the decision or answer
// it queued, what it said, whether it held the message back or ran a plugin command.
struct Setup {
    // Sender ids stored as the allowed users. An empty list means nobody is bound, which for a
    // plugin private chat admits every sender, so the stranger cases list "owner" to get a block.
    std::vector<std::string> allowed;
    bool group_approved = false;
    // Lets an approved group answer without a mention. With this and the mention both off, a plain
    // "hi" in an approved group is held back.
    bool activation_always = false;
    bool mention = false;
    std::optional<std::string> approval_requester;  // a pending approval in the chat
    bool pending_question = false;
    // Closes the work gate after the other settings are in place and before the message is
    // handled.
    bool gate_closed = false;
    bool sent_again = false;  // a copy of a message that waits in the inbox
};

struct OrderCase {
    std::string_view name;
    ImPlatform platform;
    ImSourceType source;
    std::string sender;
    std::string text;
    Setup setup;
    // The outcomes joined by commas in the order the test collects them: turn, approve, answer,
    // reply, held, plugin, blocked. If none was seen the text is "silent".
    std::string expected;
};

// Without a line break, find returns npos and substr then keeps the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
// A reply that starts with this is cut down to it, so the error detail behind it does not have to
// appear in the table.
constexpr std::string_view kCommandFailed = "❌ 命令执行失败";

// A case gets its own adapters, harness and log capture, so its outcomes cannot leak into the next
// one. The message goes through handle() without the loop running, which makes most results
// readable right after the call; the plugin command is the exception and has to be awaited.
TEST_F(MainLoopTest, DecidesEachMessageInTheFixedOrder) {
    const std::string code(LoopHarness::kBindCode);
    const OrderCase cases[] = {
        {"bind with a wrong code", kTelegram, kPrivate, "u1", "/start BIND_nope", {}, "reply:❌ 绑定码无效或已过期，请在Pellomarix设置中重新获取二维码。"},
        {"bind through the start link", kTelegram, kPrivate, "u1", "/start " + code, {}, "reply:✅ 绑定成功！你好 Ann，现在可以直接和我聊天了。"},
        {"a bare code is chat on Telegram", kTelegram, kPrivate, "u1", code, {}, "turn"},
        {"a bare code binds on Feishu", kFeishu, kPrivate, "u1", code, {}, "reply:✅ 绑定成功！你好 Ann，现在可以直接和我聊天了。"},
        {"a bound user's stale code is ignored", kTelegram, kPrivate, "u1", "/start BIND_old", {.allowed = {"u1"}}, "silent"},
        {"help with blanks around it", kTelegram, kPrivate, "u1", "  /help  ", {}, "reply:📖 可用命令"},
        {"commands are case-sensitive", kTelegram, kPrivate, "u1", "/Help", {}, "turn"},
        {"help in a group", kTelegram, kGroup, "u9", "/help", {}, "reply:📖 可用命令"},
        {"start", kTelegram, kPrivate, "u1", "/start", {}, "reply:👋 你好！我是 Pellomarix Bot。"},
        {"status in a group is silent", kTelegram, kGroup, "u1", "/status", {.allowed = {"u1"}}, "silent"},
        {"model in a group is silent", kTelegram, kGroup, "u1", "/model x", {.allowed = {"u1"}}, "silent"},
        {"new in a group from a stranger is silent", kTelegram, kGroup, "u9", "/new", {.group_approved = true}, "silent"},
        {"status in private", kTelegram, kPrivate, "u1", "/status", {}, "reply:📊 Session 状态"},
        {"mode in private", kTelegram, kPrivate, "u1", "/mode", {}, "reply:🔐 当前权限模式"},
        {"letters after /model are its argument", kTelegram, kPrivate, "u1", "/modelgpt", {}, "reply:✅ 模型已切换为: gpt"},
        {"an approval word without an open approval is chat", kTelegram, kPrivate, "u1", "允许", {}, "turn"},
        {"an approval word decides the chat's approval", kTelegram, kPrivate, "u1", "允许", {.approval_requester = "u1"}, "approve:allow_once"},
        {"a group stranger's approval word goes on as chat", kTelegram, kGroup, "u9", "拒绝",
         {.group_approved = true, .activation_always = true, .approval_requester = "u1"}, "turn"},
        {"an allowed user decides a group approval", kTelegram, kGroup, "u3", "拒绝", {.allowed = {"u3"}, .approval_requester = "u1"}, "approve:deny"},
        {"the requester decides in a group", kTelegram, kGroup, "u1", "始终允许", {.group_approved = true, .approval_requester = "u1"}, "approve:always_allow"},
        {"a text answers the open question", kFeishu, kPrivate, "u1", "2", {.pending_question = true}, "answer"},
        {"an unapproved group is held back", kTelegram, kGroup, "u9", "hi", {}, "held"},
        {"an approved group without a mention is held back", kTelegram, kGroup, "u9", "hi", {.group_approved = true}, "held"},
        {"an approved group's mention is routed", kTelegram, kGroup, "u9", "hi", {.group_approved = true, .mention = true}, "turn"},
        {"an approved group always answering", kTelegram, kGroup, "u9", "hi", {.group_approved = true, .activation_always = true}, "turn"},
        {"an allowed user's mention in an unapproved group", kTelegram, kGroup, "u3", "hi", {.allowed = {"u3"}, .mention = true}, "turn"},
        {"a plugin private chat admits all while nobody is bound", kPlugin, kPrivate, "u9", "hi", {}, "turn"},
        {"a plugin stranger is blocked", kPlugin, kPrivate, "u9", "hi", {.allowed = {"owner"}}, "blocked"},
        {"a plugin stranger's command is blocked before it runs", kPlugin, kPrivate, "u9", "/mode full", {.allowed = {"owner"}}, "blocked"},
        {"a plugin stranger's new conversation is blocked", kPlugin, kPrivate, "u9", "/new", {.allowed = {"owner"}}, "blocked"},
        {"a plugin stranger may still bind", kPlugin, kPrivate, "u9", code, {.allowed = {"owner"}}, "reply:✅ 绑定成功！你好 Ann，现在可以直接和我聊天了。"},
        {"a plugin command in private", kPlugin, kPrivate, "u1", "/echo hi", {}, "reply:❌ 命令执行失败,plugin"},
        {"a plugin command passes mention mode", kPlugin, kGroup, "u9", "/echo hi", {.group_approved = true}, "reply:❌ 命令执行失败,plugin"},
        {"a closed gate refuses the message", kTelegram, kPrivate, "u1", "hi", {.gate_closed = true}, "reply:网络设置正在应用，请稍后重新发送。"},
        {"a closed gate leaves a waiting message's copy waiting", kTelegram, kPrivate, "u1", "hi",
         {.gate_closed = true, .sent_again = true}, "silent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        pm::test::LogCapture logs;
        auto telegram = std::make_shared<loop_test::RecordingTelegram>();
        auto feishu = std::make_shared<loop_test::RecordingFeishu>();
        auto bridge = std::make_shared<loop_test::CommandBridge>();
        // Has to point at the log of the adapter the harness really uses, because the sent texts
        // are read through it later. Telegram is the default and the two lines for the other
        // platforms redirect it.
        im::test::CallLog* log = &telegram->log;
        std::optional<AnyAdapter> adapter;
        if (c.platform.kind == ImPlatform::Kind::Telegram) adapter.emplace(AnyAdapter::Telegram(telegram));
        if (c.platform.kind == ImPlatform::Kind::Feishu) adapter.emplace(AnyAdapter::Feishu(feishu)), log = &feishu->log;
        if (c.platform.kind == ImPlatform::Kind::OpenClaw) adapter.emplace(AnyAdapter::Bridge(bridge)), log = &bridge->log;
        LoopHarness h(home.path(), *adapter, c.platform);
        // The group id has to equal the "g1" of the permission stored below, or an approved group
        // would be looked up under another id and count as unapproved.
        const std::string chat = c.source == kGroup ? "g1" : "p1";
        // The coroutine lambda takes parameters instead of captures, so what it uses lives in its
        // own frame or in the loop body. The two references stay valid because block_on returns
        // only when the setup is finished.
        runtime::block_on([](LoopHarness& h, const OrderCase& c, std::string chat) -> runtime::awaitable<void> {
            co_await h.ctx->settings.allowed_users->set(c.setup.allowed);
            co_await h.ctx->settings.group_activation_always->set(c.setup.activation_always);
            if (c.setup.group_approved) {
                GroupPermission p;
                p.group_id = "g1";
                p.group_name = "Team";
                p.platform = c.platform;
                p.status = GroupPermissionStatus::Approved;
                co_await h.ctx->settings.group_permissions->set({p});
            }
            if (c.setup.approval_requester) {
                // The guard holds the map's mutex until the end of this block, so the entry is
                // written under the lock.
                auto guard = co_await h.ctx->pending_approvals->mutex.lock();
                h.ctx->pending_approvals->map["rid-1"] = PendingApproval{chat, "", runtime::now(), 4000, c.setup.approval_requester};
            }
            if (c.setup.pending_question) {
                AskUserQuestionItem q;
                q.question = "Pick";
                // Three options make the case's text "2" a valid option number, so it is taken as
                // an answer and does not go on as chat.
                q.options = {{"A", "", {}}, {"B", "", {}}, {"C", "", {}}};
                auto guard = co_await h.ctx->pending_questions->mutex.lock();
                h.ctx->pending_questions->map["qid-1"] = PendingQuestion{chat, "", {q}, "u1", runtime::now(), 4000, false, false};
            }
        }(h, c, chat));
        if (c.setup.gate_closed) h.ctx->work_gate->try_close();
        auto message = chat_message(c.platform, c.source, chat, c.sender, c.text);
        message.is_mention = c.setup.mention;
        // The original is put into the inbox first, under the session key the router gives it. The
        // same message is then flagged as a copy and handled with the same request id, so the
        // handler can find the one that waits.
        if (c.setup.sent_again) {
            message.request_id = "rid-waiting";
            h.ctx->inbox->defer(message, h.ctx->router->router.session_key(message));
            message.sent_again = true;
        }
        h.handle(message);
        // The plugin command runs on a task of its own; its answer (the bridge here runs none) is awaited.
        if (c.expected.ends_with("plugin")) LoopHarness::wait_until([&] { return !loop_test::sent_texts(log->lines()).empty(); });

        // Outcomes are gathered from every place a message can leave a trace, not just from the
        // expected one. A message that both started a turn and sent a reply would read
        // "turn,reply:..." and fail the comparison.
        std::vector<std::string> seen;
        if (!h.turns().empty()) seen.push_back("turn");
        // try_recv does not wait, so a case without a decision goes straight on. It also takes the
        // entry out of the queue.
        if (auto decision = h.ctx->queues.approvals->try_recv()) seen.push_back("approve:" + decision->decision);
        if (h.ctx->queues.questions->try_recv()) seen.push_back("answer");
        for (const auto& text : loop_test::sent_texts(log->lines()))
            seen.push_back("reply:" + (text.starts_with(kCommandFailed) ? std::string(kCommandFailed) : first_line(text)));
        // A held-back message shows up as a chat key in the group history, since a later turn in
        // that group may need it as context.
        if (h.ctx->group_history->history.key_count() > 0) seen.push_back("held");
        // The log line proves that the text was recognised as a plugin command. With the failed
        // reply in front, "/echo hi" gives "reply:❌ 命令执行失败,plugin".
        if (logs.has("[im] Plugin command /echo from " + c.sender)) seen.push_back("plugin");
        if (logs.has("[im] Bridge private message from " + c.sender + " blocked")) seen.push_back("blocked");
        EXPECT_EQ(seen.empty() ? "silent" : join(seen, ","), c.expected);
        // A stranger's blocked command changed nothing.
        if (c.expected == "blocked") EXPECT_EQ(pm::test::run_sync(h.ctx->settings.permission_mode->get()), "");
        // Exactly one means the copy neither pushed the waiting original out nor was added beside
        // it.
        if (c.setup.sent_again) EXPECT_EQ(h.ctx->inbox->waiting(), 1u);
    }
}

} // namespace
} // namespace pm::im::bot

namespace pm::im::bot {
namespace {

// The file name is what the album tests use to tell parts apart and to check their order after the
// join.
ImAttachment photo(std::string name) {
    ImAttachment a;
    a.file_name = std::move(name);
    a.mime_type = "image/jpeg";
    a.media_type = MediaType::Image;
    a.data = "jpeg";
    return a;
}

// Three parts that share a media group id have to give one turn, ordered by message id and not by
// arrival. The turn may start only after the settle window has passed.
TEST_F(MainLoopTest, AnAlbumBecomesOneMessageOnceItHasSettled) {
    // The settle window counts from the first part; at the suite's scale it is 10 ms of real
    // time, which a loaded machine spends between two turns of the loop.
    pm::test::ScopedRuntime scaled(0.5);
    auto telegram = std::make_shared<loop_test::RecordingTelegram>();
    LoopHarness h(home.path(), AnyAdapter(AnyAdapter::Telegram(telegram)), kTelegram);
    // Out of order, the caption on the second part, and "/new" as an album part is no command.
    // All parts wait in the queue before the loop starts.
    std::vector<ImMessage> parts;
    // Arrival order is 12, 11, 13. Sorted by id the joined message starts with 11, whose text is
    // empty, so the caption of 12 is the first text found and "/new" from 13 is dropped.
    for (auto [id, text] : {std::pair{"12", ""}, std::pair{"11", ""}, std::pair{"13", "/new"}}) {
        auto part = chat_message(kTelegram, kPrivate, "p1", "u1", text);
        part.message_id = id;
        part.media_group_id = "album-1";
        part.attachments = {photo(std::string("photo-") + id)};
        if (std::string_view(id) == "12") part.text = "caption";
        parts.push_back(std::move(part));
    }
    h.queue_all(std::move(parts));
    // Taken before the loop starts, so it lies before the moment the loop sees the first part. The
    // measured span therefore covers the whole settle window and cannot come out shorter than it.
    const auto first_seen = runtime::now();
    h.start();
    ASSERT_TRUE(LoopHarness::wait_until([&] { return !h.turns().empty(); }));
    const auto handled_after = runtime::now() - first_seen;
    h.stop();
    const auto turns = h.turns();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].message_id, "11");
    EXPECT_EQ(turns[0].text, "caption");
    // The group id is cleared in the join, so the result no longer looks like a part of an album.
    EXPECT_FALSE(turns[0].media_group_id.has_value());
    ASSERT_EQ(turns[0].attachments.size(), 3u);
    EXPECT_EQ(turns[0].attachments[0].file_name, "photo-11");
    EXPECT_EQ(turns[0].attachments[2].file_name, "photo-13");
    // Both readings come from the runtime clock, so 500 ms here is runtime time; at the scale of
    // 0.5 that is 250 ms of real time.
    EXPECT_GE(handled_after, std::chrono::milliseconds(500));
    // An empty list of sent texts shows that "/new" was not run as a command, which would have
    // sent a reply.
    EXPECT_TRUE(loop_test::sent_texts(telegram->log.lines()).empty());
}

// An album whose parts a run held but never joined comes back from the files after a crash, album
// id and bytes included, and is joined as it would have been; the joined message keeps every
// part's stored file.
TEST_F(MainLoopTest, AnAlbumHeldAcrossACrashStillBecomesOneMessage) {
    pm::test::ScopedRuntime scaled(0.5);
    const auto stored = home.path() / "im_bots" / "bot1" / "buffer.json";
    {
        // This inbox plays the run that crashed. It records the parts to the file and is dropped
        // at the end of the block, and nothing reads its channel, so the parts are never joined
        // here.
        auto before = std::make_shared<ChannelInbox>(MessageBuffer::load_from_disk(stored),
                                                     std::make_shared<runtime::Channel<ImMessage>>(8), std::nullopt);
        for (const char* id : {"21", "22"}) {
            auto part = chat_message(kTelegram, kPrivate, "p1", "u1", std::string_view(id) == "22" ? "caption" : "");
            part.message_id = id;
            part.media_group_id = "album-2";
            part.attachments = {photo(std::string("photo-") + id)};
            // Different bytes per part let the checks below see that the content came back from
            // disk and was matched to the right part.
            part.attachments[0].data = std::string("jpeg ") + id;
            ASSERT_EQ(pm::test::run_sync(before->record(part)), ChannelInbox::Intake::Recorded);
        }
    }
    auto telegram = std::make_shared<loop_test::RecordingTelegram>();
    LoopHarness h(home.path(), AnyAdapter(AnyAdapter::Telegram(telegram)), kTelegram);
    // Replaces the harness's inbox with one read from the same file and tied to the queue the loop
    // serves. This and the requeue have to happen before start(), so that the loop finds both
    // parts waiting.
    h.ctx->inbox = std::make_shared<ChannelInbox>(MessageBuffer::load_from_disk(stored), h.ctx->queues.inbound, std::nullopt);
    EXPECT_EQ(pm::test::run_sync(h.ctx->inbox->requeue_all()), 2u);
    h.start();
    ASSERT_TRUE(LoopHarness::wait_until([&] { return !h.turns().empty(); }));
    h.stop();
    const auto turns = h.turns();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].text, "caption");
    ASSERT_EQ(turns[0].attachments.size(), 2u);
    EXPECT_EQ(turns[0].attachments[0].data, "jpeg 21");
    EXPECT_EQ(turns[0].attachments[1].data, "jpeg 22");
    // Waits until the journal is on disk. Reading the file earlier could still show the two
    // separate parts.
    pm::test::run_sync(h.ctx->inbox->journal_written());
    const auto held = MessageBuffer::read_from_disk(stored).snapshot().messages;
    // The two records have been replaced by a single one that refers to both stored files, so
    // another restart would bring back the joined message.
    ASSERT_EQ(held.size(), 1u);
    ASSERT_EQ(held[0].attachments.size(), 2u);
    for (const auto& a : held[0].attachments)
        EXPECT_TRUE(std::filesystem::exists(MessageBuffer::files_path(stored) / a.stored_name)) << a.stored_name;
}

// Two turns are kept running while the loop is told to stop. The stop has to cancel the registered
// consumer at once but return only after both turns have ended.
TEST_F(MainLoopTest, ShutdownCancelsTheConsumersAndWaitsForEveryTurnInFlight) {
    pm::test::LogCapture logs;
    auto telegram = std::make_shared<loop_test::RecordingTelegram>();
    LoopHarness h(home.path(), AnyAdapter(AnyAdapter::Telegram(telegram)), kTelegram);
    h.hold_turns = true;
    runtime::CancellationToken consumer_cancel;
    // The token in the map and the local one share their state, so a cancel made by the loop can
    // be seen through the local variable.
    h.ctx->consumers->map["im:telegram:private:p1"].cancel = consumer_cancel;
    h.start();
    h.push(chat_message(kTelegram, kPrivate, "p1", "u1", "one"));
    h.push(chat_message(kTelegram, kPrivate, "p2", "u2", "two"));
    // Both turns have to be running before the stop, or the log line below would name a count
    // other than 2.
    ASSERT_TRUE(LoopHarness::wait_until([&] { return h.turns().size() == 2; }));

    std::atomic<bool> stopped{false};
    // stop() blocks until the turns end, and this test is what ends them, so the call needs a
    // thread of its own.
    std::thread stopper(pm::runtime::entering_this_runtime([&] {
        h.stop();
        stopped = true;
    }));
    ASSERT_TRUE(logs.wait_for("[im] Processing loop shutting down, waiting for 2 in-flight task(s)"));
    EXPECT_TRUE(LoopHarness::wait_until([&] { return consumer_cancel.is_cancelled(); }));
    // Gives a loop that returns too early 50 ms of real time to set the flag before it is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped.load()) << "the loop returned while turns were still running";
    // Has to come before the join: the stopper waits for the held turns, and they finish only once
    // this token is cancelled.
    h.release_turns.cancel();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    // The admission units of both turns were given back.
    EXPECT_EQ(h.ctx->work_gate->in_flight.load(), 0u);
}

// Settings changed from the chat just before a stop still reach the file; a write that hangs
// holds the stop up only for the bounded wait.
TEST_F(MainLoopTest, ShutdownWaitsABoundedTimeForTheChatsConfigWrites) {
    pm::test::ScopedRuntime scaled(0.2);  // the 5 s wait lasts 1 s
    pm::test::LogCapture logs;
    // Shared between the test and the config writer. It is held by shared_ptr because a write left
    // behind at shutdown still uses it after stop() has returned.
    struct Writes {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        std::vector<std::string> modes;
    };
    for (const bool hangs : {false, true}) {
        SCOPED_TRACE(hangs ? "a write that hangs" : "two slow writes");
        auto writes = std::make_shared<Writes>();
        auto telegram = std::make_shared<loop_test::RecordingTelegram>();
        LoopHarness h(home.path(), AnyAdapter(AnyAdapter::Telegram(telegram)), kTelegram);
        h.services->control.persist_bot_config_patch = [writes, hangs](const std::string&,
                                                                       const BotConfigPatch& patch) -> Result<void> {
            std::unique_lock lock(writes->mutex);
            if (hangs) {
                // The wait gives up the mutex while it blocks, so written() can still read the
                // list during the hang.
                writes->opened.wait(lock, [&] { return writes->open; });
            } else {
                // Sleeps without the lock for the same reason. Two writes of 100 ms fit well
                // within the 1 s the bounded wait lasts here.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                lock.lock();
            }
            // A patch without a permission mode would be listed as "?" and fail the comparison
            // instead of passing unnoticed.
            writes->modes.push_back(patch.permission_mode.value_or("?"));
            return {};
        };
        h.start();
        h.push(chat_message(kTelegram, kPrivate, "p1", "u1", "/mode auto"));
        h.push(chat_message(kTelegram, kPrivate, "p1", "u1", "/mode plan"));
        // Stops right after the two pushes, without waiting for their effect. Finding "auto" and
        // "plan" afterwards shows that queued commands were still handled and their writes awaited
        // in order.
        h.stop();
        const auto written = [&] {
            std::lock_guard lock(writes->mutex);
            return writes->modes;
        };
        const std::string pending = "[im] Config writes still pending after 5s, leaving them behind at shutdown";
        if (!hangs) {
            EXPECT_EQ(written(), (std::vector<std::string>{"auto", "plan"}));
            EXPECT_FALSE(logs.has(pending));
            continue;
        }
        EXPECT_TRUE(written().empty());
        EXPECT_TRUE(logs.has(pending));
        {
            std::lock_guard lock(writes->mutex);
            // Set under the mutex so that the writer cannot check the flag, miss the change and
            // then sleep through the notification.
            writes->open = true;
        }
        writes->opened.notify_all();
        // Both writes still arrive, which shows that they were left to run and not dropped. The
        // flag stays open, so the second one passes its wait at once.
        EXPECT_TRUE(LoopHarness::wait_until([&] { return written().size() == 2; }));
    }
}

// An exception thrown inside a turn must not end the loop: it is logged, and the next message from
// the same chat still gets its turn.
TEST_F(MainLoopTest, AFailedTurnIsLoggedAndTheLoopGoesOn) {
    pm::test::LogCapture logs;
    auto telegram = std::make_shared<loop_test::RecordingTelegram>();
    LoopHarness h(home.path(), AnyAdapter(AnyAdapter::Telegram(telegram)), kTelegram);
    int calls = 0;
    h.services->run_turn = [&calls](TurnStart) -> runtime::awaitable<void> {
        if (++calls == 1) throw std::runtime_error("sidecar exploded");
        co_return;
    };
    h.start();
    h.push(chat_message(kTelegram, kPrivate, "p1", "u1", "one"));
    // Waiting for the log line makes sure the loop has dealt with the failure before the second
    // message arrives.
    ASSERT_TRUE(logs.wait_for("[im] Message task panicked: sidecar exploded"));
    h.push(chat_message(kTelegram, kPrivate, "p1", "u1", "two"));
    ASSERT_TRUE(LoopHarness::wait_until([&] { return calls == 2; }));
    h.stop();
    // The turn that threw has given its admission unit back just like the one that ended normally.
    EXPECT_EQ(h.ctx->work_gate->in_flight.load(), 0u);
}

// Messages and turn ends that arrive while the loop waits, in bursts from another thread, are
// each taken in their order, none lost: every queue the loop serves wakes it.
TEST_F(MainLoopTest, WhatArrivesWhileTheLoopWaitsIsAllTakenInItsOrder) {
    pm::test::LogCapture logs;
    auto telegram = std::make_shared<loop_test::RecordingTelegram>();
    LoopHarness h(home.path(), AnyAdapter(AnyAdapter::Telegram(telegram)), kTelegram);
    std::vector<std::string> started;
    std::mutex started_mutex;
    // Each turn fails, so its end shows in the log once the loop has taken it.
    h.services->run_turn = [&](TurnStart start) -> runtime::awaitable<void> {
        {
            std::lock_guard lock(started_mutex);
            started.push_back(start.message.message_id);
        }
        // The co_return behind this throw is not reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the call itself instead of surfacing when the turn
        // is awaited.
        throw std::runtime_error("turn " + start.message.message_id + " ended");
        co_return;
    };
    h.start();
    constexpr int kMessages = 30;
    // The sender retries while the bounded queue is full, so a burst is slowed down and not lost.
    // At messages 0, 7, 14, 21 and 28 it lets the queue drain, which sends the loop back to
    // waiting.
    std::thread sender([&] {
        for (int i = 0; i < kMessages; ++i) {
            // Messages rotate over three chats, so number 4 goes to "p1". The expected order is
            // therefore that of arrival across chats, not just within one.
            auto m = chat_message(kTelegram, kPrivate, "p" + std::to_string(i % 3), "u1", "m" + std::to_string(i));
            m.message_id = std::to_string(i);
            while (h.ctx->queues.inbound->try_send(m) == runtime::TrySend::Full) std::this_thread::yield();
            // Now and then the loop catches up and waits again.
            if (i % 7 == 0) LoopHarness::wait_until([&] { return h.ctx->queues.inbound->size() == 0; });
        }
    });
    sender.join();
    for (int i = 0; i < kMessages; ++i)
        ASSERT_TRUE(logs.wait_for("[im] Message task panicked: turn " + std::to_string(i) + " ended"));
    h.stop();
    {
        std::lock_guard lock(started_mutex);
        // The exact count rules out both a lost message and one started twice.
        ASSERT_EQ(started.size(), static_cast<std::size_t>(kMessages));
        for (int i = 0; i < kMessages; ++i) EXPECT_EQ(started[i], std::to_string(i));
    }
    // All ends were logged before the stop, so a count of 0 shows that finished turns are taken
    // off the in-flight list while the loop runs.
    EXPECT_TRUE(logs.has("[im] Processing loop shutting down, waiting for 0 in-flight task(s)"));
    EXPECT_EQ(h.ctx->work_gate->in_flight.load(), 0u);
}

// The parts come in reverse: id "1" stands second but is the first by id, so it supplies the id
// and sender. Its text is empty, so the caption of "2" is used, and the attachments follow the
// sorted order "a", "b".
TEST(MergeMediaGroup, KeepsTheFirstPartsFieldsAndTheFirstTextFound) {
    std::vector<ImMessage> parts(2);
    parts[0].message_id = "2";
    parts[0].text = "later caption";
    parts[0].attachments = {photo("b")};
    parts[1].message_id = "1";
    parts[1].sender_id = "first";
    parts[1].media_group_id = "g";
    parts[1].attachments = {photo("a")};
    auto merged = merge_media_group(parts);
    EXPECT_EQ(merged.message_id, "1");
    EXPECT_EQ(merged.sender_id, "first");
    EXPECT_EQ(merged.text, "later caption");
    ASSERT_EQ(merged.attachments.size(), 2u);
    EXPECT_EQ(merged.attachments[0].file_name, "a");
    EXPECT_FALSE(merged.media_group_id);
}

} // namespace
} // namespace pm::im::bot
