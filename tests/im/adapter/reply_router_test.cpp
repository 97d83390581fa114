/*
 * Hand-built sidecar events go through ReplyRouter::dispatch, and the calls that come out at
 * recording platform clients are compared as ordered lines of text. A request must be registered
 * before its events count; the slot then supplies the chat, sender and group settings. Deltas
 * build up a block, block-end closes it, and an ending event yields a ReplyOutcome, while events
 * in mid-reply yield an empty optional. Approvals and questions go into maps that the router
 * shares with the fixture, so tests can inspect them directly. Reading the log with take() empties
 * it, so a comparison covers only the calls made since the previous take.
 */
#include "im/adapter/reply_router.hpp"

#include "recording_clients.hpp"
#include "sidecar/support/standin.hpp"
#include "support/blocking.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace pm::im {
namespace {

using pm::test::run_sync;
using Lines = std::vector<std::string>;

// Builds one event as dispatch receives it. An empty rid leaves the requestId key out altogether,
// which is how the gap test addresses several requests at once; data defaults to JSON null.
Json ev(std::string type, std::string rid, Json data = nullptr) {
    Json e{{"type", std::move(type)}, {"data", std::move(data)}};
    if (!rid.empty()) e["requestId"] = std::move(rid);
    return e;
}

// Members are built in the order they are declared: the scaled runtime first, then the two maps,
// then the router that takes them. Moving the router above the maps would hand it pointers that
// are not yet constructed.
class ReplyRouterTest : public ::testing::Test {
protected:
    pm::test::ScopedRuntime runtime_{0.01};  // throttles of 300/1000 ms pass in 3/10 ms

    // Blocks until dispatch has finished, so the client's log can be read straight after the call.
    // The port matters only to events that must later be answered at the sidecar, such as
    // approvals and questions.
    std::optional<ReplyOutcome> feed(const Json& e, const AnyAdapter& a, std::uint16_t port = 4000) {
        return run_sync(router.dispatch(e, a, port));
    }
    // Registers a slot with fixed values that reappear in expectations: message id "42" in the
    // reaction line and sender "u1" as the asker. A group context is passed only for groups, so
    // always has no effect in a private chat.
    void reg(const std::string& rid, std::string chat = "7", bool group = false, bool always = false,
             bool scoped = false) {
        router.register_slot(rid, std::move(chat), "42", group, std::string("u1"),
                             group ? std::optional<ReplyGroupContext>(ReplyGroupContext{always}) : std::nullopt, scoped);
    }

    PendingApprovals approvals = std::make_shared<SharedMap<PendingApproval>>();
    PendingQuestions questions = std::make_shared<SharedMap<PendingQuestion>>();
    ReplyRouter router{approvals, questions};
};

// Follows one private reply from placeholder to final message. The text grows from "Hi" (2
// characters, too short for a draft) to 22 characters, which are drafted, and then takes "!" and
// "?" in two further deltas.
TEST_F(ReplyRouterTest, TelegramDraftsStreamThrottleAndFinalize) {
    auto tg = std::make_shared<test::RecordingTelegram>();
    AnyAdapter a{AnyAdapter::Telegram(tg)};
    reg("r1");
    EXPECT_FALSE(feed(ev("activity", "r1"), a));
    EXPECT_FALSE(feed(ev("activity", "r1"), a));          // once
    EXPECT_FALSE(feed(ev("delta", "r1", "Hi"), a));       // no boundary yet
    EXPECT_FALSE(feed(ev("delta", "r1", " there, this is long"), a));  // 22 characters: first draft
    EXPECT_FALSE(feed(ev("delta", "r1", "!"), a));        // within the throttle (scaled 3 ms): maybe edited
    // Ten milliseconds outlast the scaled 3 ms throttle, so the next delta is certain to update
    // the draft, whatever happened to the "!" before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(feed(ev("delta", "r1", "?"), a));        // after it: edited
    EXPECT_FALSE(feed(ev("block-end", "r1"), a));
    auto out = feed(ev("complete", "r1"), a);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->silent);
    EXPECT_FALSE(feed(ev("complete", "r1"), a));          // done: ignored
    auto lines = tg->log.take();
    // The sure lines are the placeholder, the first draft, the "!?" draft, the sent message and
    // the cleared reaction, which makes five. The "!" may add a sixth, depending on timing, so the
    // size is only bounded from below.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "draft 7 <id> 思考中…");
    EXPECT_EQ(lines[1], "draft 7 <id> Hi there, this is long");
    // Counted from the end because the optional "!" draft shifts the later positions by one.
    EXPECT_EQ(lines[lines.size() - 3], "draft 7 <id> Hi there, this is long!?");
    // The draft preview is replaced by a real message; the "⚡" mark is cleared.
    EXPECT_EQ(lines[lines.size() - 2], "send 7 Hi there, this is long!?");
    EXPECT_EQ(lines.back(), "react 7 42 []");
}

// Runs a table of short event sequences on a client that can edit its messages, and checks both
// the exact calls and whether the ending counts as silent. An ending reuses the newest posted
// message where it can: the placeholder m1 is edited to "(No response)", and if that edit fails it
// is deleted and the text is sent anew.
TEST_F(ReplyRouterTest, EndingsOnEditingPlatforms) {
    auto br = std::make_shared<test::RecordingBridge>();
    AnyAdapter a{AnyAdapter::Bridge(br)};
    // In want, m1 and m2 are message ids in posting order. The padded row shows why a draft may
    // need removing: "NO_REPLY" has 8 characters and posts nothing, but 16 more spaces bring the
    // text to 24, so a draft is already out when block-end finds only the marker, and m1 is
    // deleted.
    struct Row {
        const char* name;
        std::vector<Json> events;
        bool group, fail_edit;
        Lines want;
        bool silent;
    } rows[] = {
        {"nothing at all", {ev("complete", "r")}, false, false, {"send 7 (No response)"}, false},
        {"placeholder only", {ev("activity", "r"), ev("complete", "r")}, false, false,
         {"send-id 7 思考中…", "edit 7 m1 (No response)"}, false},
        {"placeholder edit fails", {ev("activity", "r"), ev("complete", "r")}, false, true,
         {"send-id 7 思考中…", "edit 7 m1 (No response)", "delete 7 m1", "send 7 (No response)"}, false},
        {"unfinished block keeps the placeholder", {ev("activity", "r"), ev("delta", "r", "answer."), ev("complete", "r")},
         false, false, {"send-id 7 思考中…", "send-id 7 answer.", "edit 7 m2 answer."}, false},
        // A group is never shown a block that says NO_REPLY, wherever the word came from; a
        // private chat is.
        {"group NO_REPLY in the deltas",
         {ev("activity", "r"), ev("delta", "r", " NO_REPLY "), ev("block-end", "r"), ev("complete", "r")}, true, false,
         {"send-id 7 思考中…", "delete 7 m1"}, true},
        {"group NO_REPLY in the block's data only",
         {ev("activity", "r"), ev("block-end", "r", "<NO_REPLY>"), ev("complete", "r")}, true, false,
         {"send-id 7 思考中…", "delete 7 m1"}, true},
        {"group NO_REPLY padded past a draft's length",
         {ev("delta", "r", "NO_REPLY"), ev("delta", "r", std::string(16, ' ')), ev("block-end", "r"), ev("complete", "r")},
         true, false, {"send-id 7 NO_REPLY" + std::string(16, ' '), "delete 7 m1"}, true},
        {"private NO_REPLY", {ev("delta", "r", "NO_REPLY"), ev("block-end", "r"), ev("complete", "r")}, false, false,
         {"send 7 NO_REPLY"}, false},
        {"private NO_REPLY in the block's data", {ev("block-end", "r", "NO_REPLY"), ev("complete", "r")}, false, false,
         {"send 7 NO_REPLY"}, false},
        {"cancelled", {ev("cancelled", "r", "why")}, false, false, {"send 7 🛑 已取消"}, false},
        {"error text", {ev("error", "r", "bad")}, false, false, {"send 7 ⚠️ bad"}, false},
        {"error payload", {ev("error", "r", Json{{"finalPayloads", {{{"text", "p"}}}}})}, false, false, {"send 7 ⚠️ p"}, false},
        {"error empty", {ev("error", "r")}, false, false, {"send 7 ⚠️ Unknown error"}, false},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Restarts the ids so that the first message posted in a row is m1 again, whatever earlier
        // rows sent.
        br->next_id = 1;
        reg("r", "7", row.group);
        // Makes just the next edit fail. The attempt is still logged, so the expected lines hold
        // the failed edit as well as the delete and send that follow it.
        if (row.fail_edit) br->log.fail_next("edit", "no");
        std::optional<ReplyOutcome> out;
        // Only the last event's outcome is kept, so a row has to finish with complete, cancelled
        // or error or the assertion below fails.
        for (auto& e : row.events) out = feed(e, a);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->silent, row.silent);
        EXPECT_EQ(br->log.take(), row.want);
        // All rows use the id "r", and registering an id again keeps the first slot. Without this
        // removal the next row would run on a finished slot with the old group flag.
        router.unregister("r");
    }
    // Without the edit capability no draft is ever posted; the block goes out whole.
    br->edit = false;
    reg("r");
    feed(ev("delta", "r", "Long enough text to be a boundary."), a);
    // The block-end carries no data, so the message sent is the text gathered from the delta. No
    // complete event is needed for a finished block to go out.
    feed(ev("block-end", "r"), a);
    EXPECT_EQ(br->log.take(), (Lines{"send 7 Long enough text to be a boundary."}));
}

// Covers events that are not reply text: lost-event notices, approval prompts, questions on a
// platform without cards, and ids nobody registered.
TEST_F(ReplyRouterTest, GapsApprovalsQuestionsAndUnknownRequests) {
    auto tg = std::make_shared<test::RecordingTelegram>();
    tg->drafts = false;
    AnyAdapter a{AnyAdapter::Telegram(tg)};
    // Two requests share chat c1, so a notice meant for all requests must reach that chat once,
    // not twice.
    reg("a", "c1");
    reg("b", "c1");
    reg("c", "c2");
    router.register_slot("a", "other", "0", false, std::nullopt, std::nullopt, false);  // first kept
    EXPECT_EQ(router.slot("a")->chat_id, "c1");
    // With neither requestId nor requestIds the notice goes to every registered chat. The next
    // case shows that an empty requestIds array is different: it names no request, so nothing is
    // sent.
    feed(ev("gap", "", Json{{"reason", "session-reset"}}), a);
    EXPECT_EQ(tg->log.take(), (Lines{"send c1 ⚠️ 会话已重置，部分回复未送达", "send c2 ⚠️ 会话已重置，部分回复未送达"}));
    feed(ev("gap", "", Json{{"requestIds", Json::array()}}), a);
    EXPECT_TRUE(tg->log.take().empty());
    feed(ev("gap", "", Json{{"requestIds", {"c"}}}), a);
    EXPECT_EQ(tg->log.take(), (Lines{"send c2 ⚠️ 部分流式内容丢失（事件队列溢出）"}));
    pm::test::LogCapture logs;
    // An id on the event itself is looked up like that of other events. As zzz has no slot, the
    // gap is dropped and does not fall back to notifying all chats.
    feed(ev("gap", "zzz"), a);
    EXPECT_TRUE(logs.has("Dropped event for unregistered requestId=zzz type=gap"));

    // Approvals are recorded with the asker, even when the prompt fails; old ones are dropped.
    approvals->map["old"] = PendingApproval{"c1", "", runtime::now() - std::chrono::seconds(901), 1, std::nullopt};
    // Only the first prompt fails, so p1 is stored with an empty card id while the second prompt
    // gets "555" from the client.
    tg->log.fail_next("approval", "down");
    feed(ev("permission-request", "a", Json{{"requestId", "p1"}, {"toolName", "Bash"}, {"input", {{"cmd", "ls"}}}}.dump()), a, 4100);
    // Data that does not parse still produces a prompt: the request id and input are empty, the
    // tool is shown as unknown, and the approval is stored under the empty key.
    feed(ev("permission-request", "a", "not json"), a);
    EXPECT_EQ(tg->log.take(), (Lines{R"(approval c1 p1 Bash {"cmd":"ls"})", "approval c1  unknown "}));
    // The two entries are p1 and the empty id. The one backdated by 901 seconds has gone although
    // no event mentioned it.
    ASSERT_EQ(approvals->map.size(), 2u);
    EXPECT_EQ(approvals->map.at("p1").card_message_id, "");
    EXPECT_EQ(approvals->map.at("p1").sidecar_port, 4100);
    EXPECT_EQ(approvals->map.at("p1").requester, std::optional<std::string>("u1"));
    EXPECT_EQ(approvals->map.at("").card_message_id, "555");

    // Questions: no native card on Telegram; nothing is recorded.
    const std::string question = R"({"requestId":"q1","questions":[{"question":"Which?","header":"h","options":[]}]})";
    // The failed card is only logged. Recording the question anyway would leave an entry that no
    // card in the chat could answer.
    feed(ev("ask-user-question-request", "a", question), a);
    EXPECT_TRUE(questions->map.empty());
    EXPECT_TRUE(logs.has("Failed to send AskUserQuestion card: AskUserQuestion native card is not supported"));
}

// In a group, a question belongs to the user whose message started the request, so the stored
// entry carries both the sender and the requester_only flag.
TEST_F(ReplyRouterTest, FeishuQuestionsInGroupsAreTheAskersAndExpire) {
    auto fs = std::make_shared<test::RecordingFeishu>();
    AnyAdapter a{AnyAdapter::Feishu(fs)};
    reg("a", "oc", true);
    const std::string question = R"({"requestId":"q1","questions":[{"question":"Which?","header":"h","options":[]}]})";
    feed(ev("ask-user-question-request", "a", question), a, 4200);
    ASSERT_EQ(questions->map.size(), 1u);
    // This reference points into the map, so it must not be used after the expiry event below,
    // which erases the entry.
    const auto& q = questions->map.at("q1");
    EXPECT_EQ(q.card_message_id, "om_q");
    EXPECT_TRUE(q.requester_only);
    EXPECT_EQ(q.sender_id, std::optional<std::string>("u1"));
    // Expiry names only the question. The card to update, om_q, comes from the stored entry, so it
    // has to be read before that entry is removed.
    feed(ev("ask-user-question-expired", "a", R"({"requestId":"q1"})"), a);
    EXPECT_TRUE(questions->map.empty());
    EXPECT_EQ(fs->log.take(), (Lines{"question oc q1", "question-status om_q expired"}));
}

TEST_F(ReplyRouterTest, SecretQuestionsAreCancelledAtTheSidecar) {
    pm::test::TempHome home;
    pm::test::StandinEnv standin(home.path());
    const auto port = pm::test::free_test_port();
    auto child = pm::test::start_standin_directly(port);
    ASSERT_TRUE(child) << child.error();
    net::LoopbackClient client;
    // A started process may not be listening yet. Probing until the port accepts a connection
    // keeps the refusal from being posted too early and lost.
    ASSERT_TRUE(pm::test::eventually([&] { return run_sync(client.connect_probe(port, std::chrono::milliseconds(200))); },
                                     std::chrono::seconds(10)));
    auto fs = std::make_shared<test::RecordingFeishu>();
    AnyAdapter a{AnyAdapter::Feishu(fs)};
    reg("a", "oc");
    pm::test::LogCapture logs;
    const std::string question =
        R"({"requestId":"q2","questions":[{"question":"a","header":"h","options":[]},{"question":"pw","header":"h","options":[],"isSecret":true}]})";
    feed(ev("ask-user-question-request", "a", question), a, port);
    EXPECT_EQ(fs->log.take(), (Lines{"text oc " + std::string(kSecretQuestionNotice)}));
    EXPECT_TRUE(questions->map.empty());
    EXPECT_TRUE(logs.has("AskUserQuestion secret request cancelled: rid=q2"));
    bool seen = false;
    // Each matching request overwrites seen, so the last one decides. The body must equal the
    // expected object exactly, with answers present and null.
    for (auto& e : standin.entries_of("request"))
        if (e.value("path", "") == "/api/ask-user-question/respond")
            seen = Json::parse(e.value("body", "{}")) == Json{{"requestId", "q2"}, {"answers", nullptr}};
    EXPECT_TRUE(seen);
    (void)child->terminate_forced();
}

// For a request-scoped slot the bridge runs the reply through its own operations instead of plain
// messages. The run opens on the first reply event, a block becomes a stream, and the ending hands
// over the final payloads.
TEST_F(ReplyRouterTest, BridgeRequestScopedHandOff) {
    auto br = std::make_shared<test::RecordingBridge>();
    AnyAdapter a{AnyAdapter::Bridge(br)};
    reg("r", "7", true, true, true);
    feed(ev("permission-request", "r", R"({"requestId":"p","toolName":"t","input":"i"})"), a);
    EXPECT_EQ(br->log.take(), Lines{});  // approvals do not start the run; the bridge sends no card
    feed(ev("activity", "r"), a);
    feed(ev("delta", "r", "Hel"), a);
    feed(ev("delta", "r", "lo"), a);
    feed(ev("block-end", "r"), a);
    // The next start-stream gives no stream id. The block has no stream to append to, so the
    // following delta calls start-stream again with all the text so far, "xy" rather than "y".
    br->log.fail_next("stream-id", "");
    feed(ev("delta", "r", "x"), a);
    feed(ev("delta", "r", "y"), a);
    // Silence is judged here by the final payload, with the surrounding space and newline ignored,
    // and not by the streamed "xy". The payload itself is passed on untrimmed.
    auto out = feed(ev("complete", "r", Json{{"finalPayloads", {{{"text", " NO_REPLY\n"}}}}}), a);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->silent);
    EXPECT_EQ(br->log.take(), (Lines{
                                  R"(op /start-dispatch {"requestId":"r"})",
                                  R"(op /start-stream {"chatId":"7","initialContent":"Hel","requestId":"r"})",
                                  R"(op /stream-chunk {"content":"Hello","isThinking":false,"sequence":2,"streamId":"s1"})",
                                  R"(op /finish-stream-block {"streamId":"s1"})",
                                  R"(op /start-stream {"chatId":"7","initialContent":"x","requestId":"r"})",
                                  R"(op /start-stream {"chatId":"7","initialContent":"xy","requestId":"r"})",
                                  R"(op /complete-dispatch {"finalPayloads":[{"text":" NO_REPLY\n"}],"requestId":"r"})",
                              }));
    router.unregister("r");
    reg("r2", "7", false, false, true);
    // When the run cannot be opened, the first delta itself ends the request with a non-silent
    // outcome, and the later delta is ignored.
    br->log.fail_next("start-dispatch", "refused");
    out = feed(ev("delta", "r2", "a"), a);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->silent);
    EXPECT_FALSE(feed(ev("delta", "r2", "b"), a));
    router.unregister("r2");
    reg("r3", "7", false, false, true);
    feed(ev("cancelled", "r3"), a);
    // Only the last line is compared, because the log still holds the calls made for r2. An absent
    // payload is sent as an empty object.
    EXPECT_EQ(br->log.take().back(), R"(op /abort-dispatch {"reason":"cancelled","requestId":"r3","terminalPayload":{}})");
}

} // namespace
} // namespace pm::im
