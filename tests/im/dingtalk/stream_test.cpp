/*
 * Runs the adapter's listen loop against the fake's stream connection and checks how frames are
 * acknowledged, turned into messages or group events, and how the loop reconnects. Frames are
 * queued on the fake, often before start() spawns the loop, and stay in order. The tests take the
 * results from the messages and group_events channels and look for the answers among the texts the
 * fake received. Time runs a hundred times faster than the wall clock, so a limit of 120 s passes
 * in 1.2 s, while sleeps of the test thread are in real time.
 */
#include "dingtalk_fixture.hpp"

#include <gmock/gmock.h>

namespace pm::im::dingtalk::testing {
namespace {

using namespace std::chrono_literals;

// The payload is dumped into a string inside the frame, so it is encoded twice. message_id names
// the frame and comes back in its acknowledgement; the msgId inside the payload names the chat
// message and is the key for deduplication.
std::string callback_frame(const std::string& message_id, const Json& payload,
                           std::string topic = "/v1.0/im/bot/messages/get") {
    return Json{{"specVersion", "1.0"},
                {"type", "CALLBACK"},
                {"headers", {{"messageId", message_id}, {"topic", topic}, {"contentType", "application/json"}}},
                {"data", payload.dump()}}
        .dump();
}

// Conversation type 1 is a private chat and 2 a group. No conversation id is given here, and the
// chat takes the sender's id.
Json private_text(const std::string& msg_id, const std::string& text, const std::string& sender = "staff-1") {
    return Json{{"msgId", msg_id}, {"senderStaffId", sender}, {"senderNick", "Ann"}, {"conversationType", "1"},
                {"msgtype", "text"}, {"text", {{"content", text}}}};
}

// at_list is Json and not bool so that a test can send the flag as text as well.
Json group_text(const std::string& msg_id, const std::string& text, Json at_list = true) {
    return Json{{"msgId", msg_id}, {"senderStaffId", "staff-2"}, {"senderNick", "Bo"}, {"conversationType", "2"},
                {"conversationId", "cid7"}, {"conversationTitle", "Team"}, {"isInAtList", at_list},
                {"msgtype", "text"}, {"text", {{"content", text}}}};
}

// Each test has to call start() itself, after any frames or faults it wants in place for the first
// connection.
class DingtalkStreamTest : public DingtalkTest {
protected:
    void TearDown() override {
        // The loop ends before the base class searches the log for secrets, so lines written
        // during shutdown are searched too.
        stop();
        DingtalkTest::TearDown();
    }
    void start() { loop = runtime::spawn(adapter->ws_listen_loop(shutdown), "dingtalk-listen"); }
    // Cancelling asks the loop to end and joining waits until it has. A test that stops early
    // leads to a second call on the same handle from TearDown.
    void stop() {
        shutdown.cancel();
        run(loop.join());
    }
    // Waits for a frame with exactly this text, so the expected strings depend on the order of the
    // keys as well as on the values.
    bool received(const std::string& frame) {
        return pm::test::eventually([&] {
            auto all = api.received();
            return std::find(all.begin(), all.end(), frame) != all.end();
        });
    }
    std::vector<std::string> reconnect_waits() {
        std::vector<std::string> out;
        for (const auto& line : log_lines()) {
            auto at = line.find("[dingtalk] Reconnecting in ");
            // 27 is the length of the searched text, which leaves just the wait, such as 1s... for
            // the first one.
            if (at != std::string::npos) out.push_back(line.substr(at + 27));
        }
        return out;
    }

    runtime::CancellationToken shutdown;
    runtime::TaskHandle loop;
};

// A frame is acknowledged once its message is queued and held in the channel's buffer.json: the
// platform forgets it then, and neither an exit nor a crash may lose it any more.
TEST_F(DingtalkStreamTest, AFrameIsAcknowledgedOnceItsMessageIsOnDisk) {
    const auto buffer = home.data_dir() / "im_bots" / "b1" / "buffer.json";
    // Room for one message, with the inbox backed by a file.
    make_adapter(1, buffer);
    ASSERT_TRUE(messages->try_send(ImMessage{}) == runtime::TrySend::Sent);  // the queue is full
    api.queue_frame(callback_frame("m1", private_text("msg-1", "  hello  ")));
    start();
    const std::string ack =
        R"({"code":200,"data":"{}","headers":{"contentType":"application/json","messageId":"m1"},"message":"OK"})";
    // Not while the message waits for room.
    EXPECT_FALSE(pm::test::eventually([&] { return !api.received().empty(); }, 300ms));
    // Taking the filler out makes room for msg-1, and with that its acknowledgement can go out.
    ASSERT_TRUE(next(*messages));  // the filler
    ASSERT_TRUE(received(ack));
    // The file is read after the acknowledgement but before the message is taken from the queue,
    // so it shows what a crash at this point would leave behind.
    const auto held = MessageBuffer::read_from_disk(buffer).snapshot().messages;
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].text, "hello");
    auto message = next(*messages);
    ASSERT_TRUE(message);
    // The shared request id ties the queued message to the copy on disk.
    EXPECT_EQ(message->request_id, held[0].request_id);
    EXPECT_EQ(message->text, "hello");
    EXPECT_EQ(message->chat_id, "staff-1");
    EXPECT_EQ(message->message_id, "msg-1");
    EXPECT_EQ(message->sender_name, "Ann");
    EXPECT_EQ(message->source_type, ImSourceType::Private);
    // A private message counts as a mention although its payload has no isInAtList.
    EXPECT_TRUE(message->is_mention);

    api.queue_frame(Json{{"type", "EVENT"}, {"headers", {{"messageId", "e1"}, {"eventType", "chat_update_title"}, {"topic", "*"}}},
                         {"data", "{}"}}.dump());
    // An event of a type the adapter does not handle is acknowledged all the same, with a success
    // status in the data where a callback has an empty object.
    EXPECT_TRUE(received(R"({"code":200,"data":"{\"message\":\"success\",\"status\":\"SUCCESS\"}","headers":{"contentType":"application/json","messageId":"e1"},"message":"OK"})"));
    api.queue_frame(R"({"specVersion":"1.0","type":"SYSTEM","headers":{"topic":"ping","messageId":"p1","contentType":"application/json"},"data":"{\"opaque\":\"x\"}"})");
    // The answer to a ping returns its data and its headers. The pings in the next test have no
    // contentType, and neither do their answers.
    EXPECT_TRUE(received(R"({"code":200,"data":"{\"opaque\":\"x\"}","headers":{"contentType":"application/json","messageId":"p1","topic":"ping"},"message":"OK"})"));
    EXPECT_EQ(logged("[dingtalk] Unhandled event type: chat_update_title"), 1u);
}

// While a message waits for room in the inbox its frame's acknowledgement waits, and so do the
// frames behind it, in their order; the stream is still read: every SYSTEM ping is answered and
// the connection lives on past the dead-connection limit.
TEST_F(DingtalkStreamTest, AFullInboxHoldsBackItsFramesButNotTheReading) {
    make_adapter(1);
    ASSERT_TRUE(messages->try_send(ImMessage{}) == runtime::TrySend::Sent);  // the queue is full
    // m1 has to wait for room and m2 has to wait behind it.
    api.queue_frame(callback_frame("m1", private_text("msg-1", "first")));
    api.queue_frame(callback_frame("m2", private_text("msg-2", "second")));
    start();
    auto ack_of = [](const std::string& id) {
        return R"({"code":200,"data":"{}","headers":{"contentType":"application/json","messageId":")" + id +
               R"("},"message":"OK"})";
    };
    auto ping_of = [](int n) {
        return R"({"specVersion":"1.0","type":"SYSTEM","headers":{"topic":"ping","messageId":"p)" + std::to_string(n) +
               R"("},"data":"{}"})";
    };
    // Pings 25 s of program time apart, for 200 s: past the 120 s limit.
    constexpr int kPings = 8;
    for (int n = 0; n < kPings; ++n) {
        api.queue_frame(ping_of(n));
        // Each ping must be answered before the next is queued, so a reader stuck behind the full
        // inbox fails at the first one.
        ASSERT_TRUE(received(R"({"code":200,"data":"{}","headers":{"messageId":"p)" + std::to_string(n) +
                             R"(","topic":"ping"},"message":"OK"})"))
            << n;
        // At a scale of 0.01, 250 ms are 25 s of program time, and eight rounds make the 200 s.
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(api.connections(), 1);
    EXPECT_EQ(logged("[dingtalk] WS connection error"), 0u) << ::testing::PrintToString(log_lines());
    const auto before = api.received();
    // The pings were answered over the same connection, yet the waiting frame must not be
    // acknowledged.
    EXPECT_EQ(std::count(before.begin(), before.end(), ack_of("m1")), 0);

    ASSERT_TRUE(next(*messages));  // the filler
    auto first = next(*messages);
    auto second = next(*messages);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->text, "first");
    EXPECT_EQ(second->text, "second");
    ASSERT_TRUE(received(ack_of("m2")));
    const auto after = api.received();
    // The search for m2 is known to succeed by now. If the acknowledgement of m1 were missing, its
    // search would give the end and the comparison would fail.
    EXPECT_LT(std::find(after.begin(), after.end(), ack_of("m1")), std::find(after.begin(), after.end(), ack_of("m2")));
}

TEST_F(DingtalkStreamTest, MessagesAreNormalisedDeduplicatedAndGroupsAnnounced) {
    api.queue_frame(callback_frame("m1", group_text("g-1", "first", "true")));
    // The frame id differs but the msgId is the same, so it counts as a repeat.
    api.queue_frame(callback_frame("m2", group_text("g-1", "first")));  // redelivered
    api.queue_frame(callback_frame("m3", group_text("g-2", "second", false)));
    // The picture between the two pieces of text adds nothing, and the pieces are joined without a
    // gap: ab.
    Json rich{{"msgId", "r-1"}, {"senderStaffId", "staff-1"}, {"msgtype", "richText"},
              {"content", {{"richText", Json::array({{{"text", "a"}}, {{"type", "picture"}}, {{"text", "b"}}})}}}};
    api.queue_frame(callback_frame("m4", rich));
    Json picture{{"msgId", "p-1"}, {"senderStaffId", "staff-1"}, {"msgtype", "picture"}};
    api.queue_frame(callback_frame("m5", picture));
    api.queue_frame(callback_frame("m6", private_text("blank", "   ")));
    start();

    // The first message from an unknown group announces the group, with the sender as the one who
    // added the bot.
    auto added = next(*queues.group_events);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, GroupEvent::bot_added("group:cid7", "Team", "Bo", ImPlatform{ImPlatform::Kind::Dingtalk, {}}));
    auto first = next(*messages);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chat_id, "group:cid7");
    EXPECT_TRUE(first->is_mention);  // "true" as text counts
    EXPECT_EQ(first->source_type, ImSourceType::Group);
    auto second = next(*messages);
    ASSERT_TRUE(second);
    // g-2 follows directly after g-1, so the redelivered copy never reached the queue.
    EXPECT_EQ(second->message_id, "g-2");
    EXPECT_FALSE(second->is_mention);
    auto joined = next(*messages);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->text, "ab");
    auto unsupported = next(*messages);
    ASSERT_TRUE(unsupported);
    // A type without support still produces a message, whose text names the type.
    EXPECT_EQ(unsupported->text, "[不支持的消息类型: picture]");
    EXPECT_FALSE(next(*messages, 100ms));
    EXPECT_FALSE(next(*queues.group_events, 10ms));  // the group is known now
    EXPECT_EQ(logged("[dingtalk] Duplicate message g-1, skipping"), 1u);
    EXPECT_EQ(logged("[dingtalk] Empty message content, skipping"), 1u);

    // The ids survive a restart, with no flush at the end.
    stop();
    EXPECT_EQ(logged("[dingtalk] Dedup cache flushed to disk"), 0u);
    make_adapter();
    // g-1, g-2, r-1, p-1 and blank make five. The blank message counts because its id is recorded
    // even though the message is skipped for having no content.
    EXPECT_EQ(adapter->dedup_size(), 5u);
    EXPECT_FALSE(run(adapter->dedup_check("g-1")));
}

TEST_F(DingtalkStreamTest, PrivateChatsAreLimitedToTheAllowedUsers) {
    // The adapter was given this same cell in its queues, so the list can be set after it was
    // built.
    run(allowed->set(std::vector<std::string>{"staff-9"}));
    api.queue_frame(callback_frame("m1", private_text("x-1", "hello", "staff-1")));
    // A bind code gets through from a user who is not on the list, bare or behind /start.
    api.queue_frame(callback_frame("m2", private_text("x-2", "BIND_1234", "staff-1")));
    api.queue_frame(callback_frame("m3", private_text("x-3", "/start BIND_99", "staff-1")));
    api.queue_frame(callback_frame("m4", private_text("x-4", "mine", "staff-9")));
    // The sender staff-2 is not on the list either, but the list does not apply to groups.
    api.queue_frame(callback_frame("m5", group_text("x-5", "groups pass")));
    start();
    std::vector<std::string> texts;
    // Five frames go in and four messages come out, in order; the refused one leaves no gap.
    for (int i = 0; i < 4; ++i) {
        auto m = next(*messages);
        ASSERT_TRUE(m);
        texts.push_back(m->text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"BIND_1234", "/start BIND_99", "mine", "groups pass"}));
    EXPECT_EQ(logged("[dingtalk] Rejected message from non-whitelisted user: staff-1"), 1u);
    EXPECT_FALSE(run(adapter->dedup_check("x-1")));  // remembered although refused
}

// Five events give three announcements. e1 makes the group known, so e2 is skipped. e3 and e4
// together give a single removal, after which the group is unknown again and e5 announces it anew.
TEST_F(DingtalkStreamTest, GroupEventsFollowInstallAndDisband) {
    auto event = [](const std::string& id, const std::string& type, const Json& data) {
        return Json{{"type", "EVENT"}, {"headers", {{"messageId", id}, {"eventType", type}}}, {"data", data.dump()}}.dump();
    };
    api.queue_frame(event("e1", "im_cool_app_install", {{"openConversationId", "cidA"}, {"operator", "boss"}}));
    api.queue_frame(event("e2", "im_cool_app_install", {{"openConversationId", "cidA"}}));
    api.queue_frame(event("e3", "chat_remove_member", {{"chatId", "cidA"}}));
    api.queue_frame(event("e4", "chat_disband", {{"ChatId", "cidA"}}));
    api.queue_frame(event("e5", "im_cool_app_install", {{"openConversationId", "cidA"}}));
    start();
    const ImPlatform dingtalk{ImPlatform::Kind::Dingtalk, {}};
    auto first = next(*queues.group_events);
    ASSERT_TRUE(first);
    // The install event has no title, so the group gets a fixed default name. The operator becomes
    // the one who added the bot, or nothing when it is absent, as in e5.
    EXPECT_EQ(*first, GroupEvent::bot_added("group:cidA", "新群聊", "boss", dingtalk));
    auto removed = next(*queues.group_events);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, GroupEvent::bot_removed("group:cidA", dingtalk));
    auto again = next(*queues.group_events);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, GroupEvent::bot_added("group:cidA", "新群聊", std::nullopt, dingtalk));
    EXPECT_EQ(logged("[dingtalk] Group group:cidA already known, skipping im_cool_app_install"), 1u);
}

TEST_F(DingtalkStreamTest, FailedAttemptsBackOffAndALongConnectionResetsTheWait) {
    // An empty scripted reply makes the registration fail with HTTP 500. Three of them let the
    // fourth attempt succeed.
    for (int i = 0; i < 3; ++i) api.script("/v1.0/gateway/connections/open", {});
    start();
    ASSERT_TRUE(pm::test::eventually([&] { return api.connected(); }));
    auto registrations = api.registrations();
    ASSERT_EQ(registrations.size(), 4u);
    auto gap = [&](std::size_t i) { return registrations[i + 1] - registrations[i]; };
    // The waits of 1, 2 and 4 s last 10, 20 and 40 ms here. The gaps are checked from below alone,
    // as a busy machine can stretch them.
    EXPECT_GE(gap(0), 10ms);
    EXPECT_GE(gap(1), 20ms);
    EXPECT_GE(gap(2), 40ms);
    // Pings every 30 s are answered, so the connection lives past the dead-connection limit.
    std::this_thread::sleep_for(1500ms);
    // 1500 ms are 150 s of program time, beyond the limit of 120 s.
    EXPECT_TRUE(api.connected());
    EXPECT_EQ(api.connections(), 1);
    api.drop_connection();
    ASSERT_TRUE(pm::test::eventually([&] { return api.connections() == 2 && api.connected(); }));
    // The fourth wait is back at 1s instead of 8s, because the connection before it had lasted
    // long enough to reset the back-off.
    EXPECT_EQ(reconnect_waits(), (std::vector<std::string>{"1s...", "2s...", "4s...", "1s..."}));
    EXPECT_EQ(logged("[dingtalk] WS connection error: Stream register HTTP 500 Internal Server Error: "), 3u);
    // The dropped connection is seen by whichever of the reader and the pinger touches it first.
    EXPECT_EQ(logged("[dingtalk] WS connection error: WS read error: ") +
                  logged("[dingtalk] WS connection error: WS ping send failed: "),
              1u)
        << ::testing::PrintToString(log_lines());
}

// Sending pings does not count as a sign of life; the limit runs from the last data received.
TEST_F(DingtalkStreamTest, ASilentPeerIsDeadAfterTwoMinutesAlthoughPingsWentOut) {
    api.go_silent(true);
    start();
    ASSERT_TRUE(pm::test::eventually([&] {
        return logged("[dingtalk] WS connection error: WS read timeout (no data for 120s, dead connection)") == 1;
    }));
    // The peer answers again before the second connection is awaited, so that one does not run
    // into the same limit.
    api.go_silent(false);
    ASSERT_TRUE(pm::test::eventually([&] { return api.connections() == 2; }));
}

TEST_F(DingtalkStreamTest, RegistrationFaultsAndAGracefulCloseReconnect) {
    api.omit_ticket(true);
    start();
    // The loop keeps retrying while the fault is on, so the line may appear more than once.
    ASSERT_TRUE(pm::test::eventually([&] { return logged("No ticket in stream register response") >= 1; }));
    // The ticket is restored before the endpoint is left out, so the next failure can be put down
    // to the endpoint.
    api.omit_ticket(false);
    api.omit_endpoint(true);
    ASSERT_TRUE(pm::test::eventually([&] { return logged("No endpoint in stream register response") >= 1; }));
    api.omit_endpoint(false);
    ASSERT_TRUE(pm::test::eventually([&] { return api.connected(); }));
    api.queue_frame(R"({"type":"SYSTEM","headers":{"topic":"disconnect"},"data":"server restarting"})");
    api.close_connection();
    ASSERT_TRUE(pm::test::eventually([&] { return api.connections() == 2 && api.connected(); }));
    EXPECT_EQ(logged("[dingtalk] Server disconnect notice: server restarting"), 1u);
    // The end of the connection may be logged in either of two ways, depending on how the loop
    // notices it, and one of them is enough.
    EXPECT_GE(logged("[dingtalk] WS received Close frame") + logged("[dingtalk] WS connection closed gracefully"), 1u);
    // The shutdown line is written as the loop ends, so the test stops it here and does not leave
    // that to TearDown.
    stop();
    EXPECT_EQ(logged("[dingtalk] Shutdown during WS listen"), 1u);
}

} // namespace
} // namespace pm::im::dingtalk::testing
