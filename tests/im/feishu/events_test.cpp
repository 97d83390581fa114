/*
 * Raw event payloads are fed to the adapter, and the tests check what arrives on its channels for
 * messages, group changes, question answers and approvals. Small builders make the JSON, handle
 * passes it as text to handle_event_payload, and drain empties a channel for inspection; log
 * counts show why a payload was dropped. Within a test the adapter keeps its state between
 * payloads, such as the message ids seen, the known groups and the bot's id, so the order of the
 * handle calls matters. The last test follows the store of seen message ids through expiry, its
 * journal and file, a restart and pruning.
 */
#include "feishu_fixture.hpp"
#include "support/scoped_runtime.hpp"

#include <fstream>
#include <gmock/gmock.h>
#include <thread>

namespace pm::feishu_test {
namespace {

using ::testing::HasSubstr;

// The type sits in the header and the body under event. The event_id is the same for each
// envelope, so repeats have to be told apart by message id: two messages with different ids both
// pass.
Json envelope(std::string type, Json event) {
    return Json{{"schema", "2.0"}, {"header", {{"event_type", std::move(type)}, {"event_id", "e1"}}}, {"event", std::move(event)}};
}

// Builds a received message, by default a private one from ou_user, the sender the fixture allows.
Json message_event(std::string id, std::string type, Json content, std::string chat_type = "p2p",
                   std::string sender = "ou_user", Json extra = Json::object()) {
    // The content is dumped to a string because it travels as JSON text inside the JSON message,
    // so the adapter has to parse it a second time.
    Json message{{"chat_id", "oc_chat"},
                 {"message_id", std::move(id)},
                 {"message_type", std::move(type)},
                 {"content", content.dump()},
                 {"chat_type", std::move(chat_type)}};
    // The extra fields are merged last, so they can add keys such as mentions or replace one set
    // above.
    message.update(extra);
    return envelope("im.message.receive_v1",
                    Json{{"message", message}, {"sender", {{"sender_id", {{"open_id", std::move(sender)}}}, {"sender_type", "user"}}}});
}

// Shares one adapter among the payloads of a test. Tests of message ids must use a new id per
// message, or the second is dropped as a repeat.
class EventsTest : public FeishuTest {
protected:
    std::shared_ptr<feishu::FeishuAdapter> adapter = make_adapter();
    // The body runs after the adapter member has been built, so the allowed list is filled once
    // the adapter already exists. That works because the adapter looks at the shared list while
    // handling a message and not just at creation.
    EventsTest() { allowed->value() = std::vector<std::string>{"ou_user"}; }
    void handle(const Json& payload) { handle_text(payload.dump()); }
    // The payload is captured by reference, which holds because run_void does not return before
    // the coroutine has finished.
    void handle_text(std::string payload) {
        run_void([&]() -> rt::awaitable<void> { co_await adapter->handle_event_payload(payload); });
    }
    template <class T>
    std::vector<T> drain(rt::Channel<T>& channel) {
        // Takes what is queued now and does not wait, so it must be called after handle has
        // returned. It also empties the channel, so a later drain in the same test sees just the
        // newer items.
        std::vector<T> out;
        while (auto v = channel.try_recv()) out.push_back(std::move(*v));
        return out;
    }
};

TEST_F(EventsTest, EnvelopeShapes) {
    const Json text_message = message_event("om_1", "text", {{"text", "hi"}});
    handle(text_message);
    // The same message again, now as a JSON string under data, and in the next payload another as
    // an object under data. Along with the bare envelope these are the three accepted shapes.
    handle(Json{{"data", text_message.dump()}});
    handle(Json{{"data", message_event("om_2", "text", {{"text", "hi"}})}});
    EXPECT_EQ(drain(*messages).size(), 2u);  // om_1 once (the repeat is dropped), om_2

    // Each bad payload ends in a log line and none throws. Text that does not parse, a missing
    // header and data, and a broken data string have their own lines; data without a header and
    // data that is a number share the last one, which is why it is expected twice.
    handle_text("not json");
    handle(Json{{"other", 1}});
    handle(Json{{"data", "{broken"}});
    handle(Json{{"data", Json{{"no_header", 1}}}});
    handle(Json{{"data", 5}});
    EXPECT_EQ(log.count("[feishu] Failed to parse event payload JSON: "), 1u);
    EXPECT_EQ(log.count("[feishu] No header or data in event payload"), 1u);
    EXPECT_EQ(log.count("[feishu] Failed to parse nested data string: "), 1u);
    EXPECT_EQ(log.count("[feishu] Unrecognized event payload structure"), 2u);
    EXPECT_EQ(log.count("[feishu] Dedup: skipping duplicate message om_1"), 1u);
}

TEST_F(EventsTest, GroupMembership) {
    fake.set_chat("oc_g", "Team");
    fake.set_user("ou_op", R"({"name":"Operator"})");
    // The group and operator names are looked up on the server from the ids in the event.
    handle(envelope("im.chat.member.bot.added_v1", {{"chat_id", "oc_g"}, {"operator_id", {{"open_id", "ou_op"}}}}));
    // Neither id is known to the fake. The group name falls back to a fixed text and the operator
    // to the raw id, and the event is still sent.
    handle(envelope("im.chat.member.bot.added_v1", {{"chat_id", "oc_unnamed"}, {"operator_id", {{"open_id", "ou_ghost"}}}}));
    // With no operator at all, added_by stays empty instead of holding an id.
    handle(envelope("im.chat.member.bot.added_v1", {{"chat_id", "oc_g2"}}));
    handle(envelope("im.chat.member.bot.deleted_v1", {{"chat_id", "oc_g"}}));
    // A chat_id that is not a string gives no event, so the five payloads make four.
    handle(envelope("im.chat.member.bot.deleted_v1", {{"chat_id", 5}}));
    auto events = drain(*groups);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, feishu::GroupEvent::Kind::BotAdded);
    EXPECT_EQ(events[0].group_name, "Team");
    EXPECT_EQ(events[0].added_by, std::optional<std::string>("Operator"));
    EXPECT_EQ(events[0].platform.kind, im::ImPlatform::Kind::Feishu);
    EXPECT_EQ(events[1].group_name, "Unknown Group");
    EXPECT_EQ(events[1].added_by, std::optional<std::string>("ou_ghost"));
    EXPECT_EQ(events[2].added_by, std::nullopt);
    EXPECT_EQ(events[3].kind, feishu::GroupEvent::Kind::BotRemoved);
    EXPECT_EQ(events[3].chat_id, "oc_g");
    // Removal also makes the adapter forget the group, while oc_g2, added and not removed, is
    // still known.
    EXPECT_FALSE(run([&] { return adapter->is_known_group("oc_g"); }));
    EXPECT_TRUE(run([&] { return adapter->is_known_group("oc_g2"); }));
    EXPECT_EQ(log.count("[feishu] Bot added to group: Team (oc_g)"), 1u);
    EXPECT_EQ(log.count("[feishu] Failed to get chat info for oc_unnamed: "), 1u);
    EXPECT_EQ(log.count("[feishu] Bot removed from group: oc_g"), 1u);
}

TEST_F(EventsTest, CardActionsQuestionFirst) {
    // Wraps a button's value in a card event. The operator is merged in as a default, so a call
    // can pass an empty object to leave it out.
    auto action = [](Json value, Json event_extra = {{"operator", {{"open_id", "ou_p"}}}}) {
        Json event{{"action", {{"value", std::move(value)}}}};
        event.update(event_extra);
        return envelope("card.action.trigger", event);
    };
    // The kind field is what sends an action to the questions channel, even though it carries rid
    // and action fields just as an approval does.
    handle(action({{"kind", "ask_user_question"}, {"rid", "r1"}, {"action", "answer"}, {"answers", {{"0", "A"}, {"n", 5}}}}));
    handle(action({{"kind", "ask_user_question"}, {"rid", "r2"}, {"action", "cancel"}}));
    handle(action({{"kind", "ask_user_question"}, {"rid", "r3"}, {"action", "answer"}}, Json::object()));
    // Without a kind the action is an approval, which needs a rid: the deny in the next payload
    // has none and is dropped.
    handle(action({{"rid", "r4-0123456789abcdef"}, {"action", "allow_once"}}));
    handle(action({{"action", "deny"}}));
    auto qs = drain(*questions);
    ASSERT_EQ(qs.size(), 3u);
    EXPECT_EQ(qs[0].request_id, "r1");
    EXPECT_EQ(qs[0].sender_id, "ou_p");
    // The answer for "n" is the number 5, not a string, so it is left out and the rest is kept.
    EXPECT_EQ(qs[0].answers, (std::optional<std::map<std::string, std::string>>(std::map<std::string, std::string>{{"0", "A"}})));
    // A cancel has no answers at all, while an answer event without an answers field gives an
    // empty map. A receiver can tell the two apart by testing the optional.
    EXPECT_EQ(qs[1].answers, std::nullopt);
    EXPECT_EQ(qs[2].answers, (std::optional<std::map<std::string, std::string>>(std::map<std::string, std::string>{})));
    // An event without an operator still gets through, with an empty sender id.
    EXPECT_EQ(qs[2].sender_id, "");
    auto approvals_sent = drain(*approvals);
    ASSERT_EQ(approvals_sent.size(), 1u);
    EXPECT_EQ(approvals_sent[0].decision, "allow_once");
    EXPECT_EQ(approvals_sent[0].request_id, "r4-0123456789abcdef");
    EXPECT_EQ(log.count("[feishu] Card action: decision=allow_once, rid=r4-0123456789abc"), 1u);
    EXPECT_EQ(log.count("[feishu] AskUserQuestion card action: rid=r1"), 1u);
}

TEST_F(EventsTest, MessageTypesWithDownloads) {
    // Just these four keys exist in the fake; "gone", used below, is left out on purpose so that
    // its download fails.
    fake.set_resource("img_k", "PNG", "image/png");
    fake.set_resource("file_k", "PDF", "application/pdf");
    fake.set_resource("voice_k", "OGG", "audio/ogg");
    fake.set_resource("video_k", "MP4", "video/mp4");
    // The post has one image that downloads and one that does not, to show that a failed image
    // does not cost the message.
    const Json post{{"zh_cn", {{"title", "T"}, {"content", Json::array({Json::array({{{"tag", "img"}, {"image_key", "img_k"}},
                                                                                    {{"tag", "img"}, {"image_key", "gone"}}})})}}}};
    handle(message_event("m1", "text", {{"text", "@_user_1 hello"}}, "p2p", "ou_user",
                         {{"mentions", Json::array({{{"id", {{"open_id", "ou_someone"}}}}})}}));
    handle(message_event("m2", "post", post));
    handle(message_event("m3", "image", {{"image_key", "img_k"}}));
    handle(message_event("m4", "file", {{"file_key", "file_k"}, {"file_name", "../report.pdf"}}));
    handle(message_event("m5", "audio", {{"file_key", "voice_k"}}));
    handle(message_event("m6", "media", {{"file_key", "video_k"}}));
    handle(message_event("m7", "image", {{"image_key", "gone"}}));
    handle(message_event("m8", "sticker", {{"file_key", "x"}}));
    handle(message_event("m9", "image", Json::object()));
    auto got = drain(*messages);
    // m1 to m6 arrive. m7 fails to download its image, m8 has an unsupported type and m9 has no
    // image key, so these three are dropped.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].text, "@_user_1 hello");
    // The message mentions someone, but not the bot, so it does not count as a mention.
    EXPECT_FALSE(got[0].is_mention);
    EXPECT_EQ(got[0].platform.kind, im::ImPlatform::Kind::Feishu);
    EXPECT_EQ(got[0].source_type, im::ImSourceType::Private);
    // Both placeholders stay in the text although one image is lost, so there can be more
    // placeholders than attachments.
    EXPECT_EQ(got[1].text, "T\n[图片][图片]");
    ASSERT_EQ(got[1].attachments.size(), 1u);
    // A post image is named after its key with an extension that fits the type, while a single
    // image message gets the plain name "image.png".
    EXPECT_EQ(got[1].attachments[0].file_name, "img_k.png");
    EXPECT_EQ(got[1].attachments[0].media_type, im::MediaType::Image);
    EXPECT_EQ(got[2].text, "");
    EXPECT_EQ(got[2].attachments.at(0).file_name, "image.png");
    EXPECT_EQ(got[3].text, "[文件: ../report.pdf]");
    // The attachment keeps just the last path component, so "../report.pdf" becomes "report.pdf"
    // and cannot point outside a folder it is saved in. The text still shows the name as it was
    // sent.
    EXPECT_EQ(got[3].attachments.at(0).file_name, "report.pdf");
    EXPECT_EQ(got[3].attachments.at(0).media_type, im::MediaType::File);
    EXPECT_EQ(got[4].text, "[语音消息]");
    // Voice and video messages get a name made from a date and a time. The pattern must match the
    // whole name, so it also fixes the extension.
    EXPECT_THAT(got[4].attachments.at(0).file_name, ::testing::MatchesRegex("voice_[0-9]{8}_[0-9]{6}\\.ogg"));
    EXPECT_EQ(got[5].text, "[视频]");
    EXPECT_THAT(got[5].attachments.at(0).file_name, ::testing::MatchesRegex("video_[0-9]{8}_[0-9]{6}\\.mp4"));
    EXPECT_EQ(got[5].attachments.at(0).data, "MP4");
    EXPECT_EQ(log.count("[feishu] Failed to download post image gone: "), 1u);
    EXPECT_EQ(log.count("[feishu] Failed to download image: "), 1u);
    // Two messages end here by different routes: m7 after its failed download, with nothing left
    // to send, and m9 for want of a key. Just m7 logs a download failure as well.
    EXPECT_EQ(log.count("[feishu] Ignoring empty image message"), 2u);
    EXPECT_EQ(log.count("[feishu] Ignoring unsupported message type: sticker"), 1u);
}

TEST_F(EventsTest, SendersMentionsAndNames) {
    // The user and the bot info must be in place before the first message: the name is looked up
    // while a message is handled, and a mention can be recognised only once the bot's own id is
    // known.
    fake.set_user("ou_user", R"({"name":"Ann"})");
    (void)run([&] { return adapter->get_bot_info(); });  // the fake's bot is ou_bot
    handle(message_event("s1", "text", {{"text", "x"}}, "group", "ou_user",
                         {{"mentions", Json::array({{{"id", {{"open_id", "ou_bot"}}}}})}}));
    Json app = message_event("s2", "text", {{"text", "x"}});
    // Messages from apps are dropped, but the next one, with no sender_type at all, is accepted.
    app["event"]["sender"]["sender_type"] = "app";
    handle(app);
    Json untyped = message_event("s3", "text", {{"text", "x"}});
    untyped["event"]["sender"].erase("sender_type");
    handle(untyped);
    // An empty sender id is reported as missing before the allowed list comes into play, so this
    // message has its own log line.
    handle(message_event("s4", "text", {{"text", "x"}}, "p2p", ""));
    // Text made of blanks counts as empty.
    handle(message_event("s5", "text", {{"text", "  "}}));
    auto got = drain(*messages);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].is_mention);
    EXPECT_EQ(got[0].source_type, im::ImSourceType::Group);
    EXPECT_EQ(got[0].sender_name, std::optional<std::string>("Ann"));
    EXPECT_EQ(got[1].message_id, "s3");
    EXPECT_EQ(log.count("[feishu] Missing sender open_id in message s4"), 1u);
    EXPECT_EQ(log.count("[feishu] Ignoring empty text message"), 1u);
}

TEST_F(EventsTest, AdmissionNewGroupsAndBinding) {
    fake.set_chat("oc_chat", "Chat");
    // The constructor allowed ou_user; clearing the list leaves nobody admitted.
    allowed->value().clear();
    // The sender is refused, yet the unknown group is still announced. The second message finds
    // the group already known and announces nothing.
    handle(message_event("a1", "text", {{"text", "hello"}}, "group", "ou_stranger"));
    handle(message_event("a2", "text", {{"text", "hello again"}}, "group", "ou_stranger"));
    // Private text that starts with "BIND_" gets through from a sender who is not on the list. The
    // same text in a group does not, nor does a private "BIND" without the underscore.
    handle(message_event("a3", "text", {{"text", "BIND_123"}}, "p2p", "ou_stranger"));
    handle(message_event("a4", "text", {{"text", "BIND_123"}}, "group", "ou_stranger"));
    handle(message_event("a5", "text", {{"text", "BIND"}}, "p2p", "ou_stranger"));
    auto groups_seen = drain(*groups);
    ASSERT_EQ(groups_seen.size(), 1u);
    EXPECT_EQ(groups_seen[0].chat_id, "oc_chat");
    EXPECT_EQ(groups_seen[0].group_name, "Chat");
    // A message does not tell who added the bot, so this stays empty.
    EXPECT_EQ(groups_seen[0].added_by, std::nullopt);
    auto admitted = drain(*messages);
    ASSERT_EQ(admitted.size(), 1u);
    EXPECT_EQ(admitted[0].message_id, "a3");
    // The four are a1, a2, a4 and a5.
    EXPECT_EQ(log.count("[feishu] Rejected message from non-whitelisted user: ou_stranger"), 4u);
    EXPECT_EQ(log.count("[feishu] New group detected from message: Chat (oc_chat)"), 1u);
    EXPECT_EQ(log.count("[feishu] Dispatching message a3 from ou_stranger (chat oc_chat): 8 chars"), 1u);

    // The list is changed while the adapter is in use, and the very next message follows it
    // without a new adapter.
    allowed->value() = std::vector<std::string>{"ou_stranger"};
    handle(message_event("a6", "text", {{"text", "ok"}}, "group", "ou_stranger"));
    EXPECT_EQ(drain(*messages).size(), 1u);

    // Sending on a closed channel is logged and does not throw. The sender is allowed by now, so
    // the message gets as far as the channel.
    messages->close();
    handle(message_event("a7", "text", {{"text", "late"}}, "p2p", "ou_stranger"));
    EXPECT_EQ(log.count("[feishu] Message channel closed"), 1u);
}

TEST_F(EventsTest, DedupLifetimePruningAndTheFile) {
    const auto dir = home.path() / "chan";
    const auto path = dir / "dedup.json";
    // The test's own clock, in whole seconds. The runtime below reads it by reference, so it is
    // declared first and outlives it, and adding to it moves the time for the adapters at once.
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    pm::test::ScopedRuntime clock({.wall_clock = [&now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); }});
    auto cached = make_adapter(path);

    EXPECT_FALSE(run([&] { return cached->is_duplicate_and_record("m"); }));
    now += 259199;
    // The repeat is recognised but does not renew the stamp: had it done so, the id would still be
    // a duplicate one second later, when it reaches 259200 s and is accepted again.
    EXPECT_TRUE(run([&] { return cached->is_duplicate_and_record("m"); }));
    now += 1;
    EXPECT_FALSE(run([&] { return cached->is_duplicate_and_record("m"); }));  // 72 h: accepted again, stamped anew
    EXPECT_TRUE(run([&] { return cached->is_duplicate_and_record("m"); }));

    // Every new id is on disk when its test returns, however close together: a line of the
    // journal, which the next start reads; the flush folds it into dedup.json, written whole.
    auto read_file = [&](const std::filesystem::path& file) {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text;
    };
    const auto journal = dir / "dedup.journal";
    EXPECT_FALSE(run([&] { return cached->is_duplicate_and_record("n1"); }));
    EXPECT_FALSE(run([&] { return cached->is_duplicate_and_record("n2"); }));
    EXPECT_THAT(read_file(journal), HasSubstr("{\"n2\":" + std::to_string(now) + "}\n"));
    // Recording ids writes to the journal alone; dedup.json does not appear before a flush.
    EXPECT_FALSE(std::filesystem::exists(path));
    // A second adapter on the same path, built with no flush before it, has nothing but the
    // journal to learn n2 from.
    auto restarted = make_adapter(path);  // as after a kill -9
    EXPECT_TRUE(run([&] { return restarted->is_duplicate_and_record("n2"); }));
    EXPECT_FALSE(run([&] { return cached->is_duplicate_and_record("n3"); }));
    run_void([&]() -> rt::awaitable<void> { co_await cached->flush_dedup_cache(); });
    EXPECT_THAT(read_file(path), HasSubstr("n3"));
    // The journal recorded m twice, with stamps 259200 s apart. The file must keep the later one,
    // or m would expire too early after a restart.
    EXPECT_THAT(read_file(path), HasSubstr("\"m\":" + std::to_string(now)));  // its later acceptance
    EXPECT_THAT(read_file(path), ::testing::Not(HasSubstr(" ")));
    // Once its entries are in dedup.json the journal is removed. The 4 entries counted below are
    // m, n1, n2 and n3.
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(log.count("[feishu] Dedup cache flushed to disk (4 entries)"), 1u);

    // Pruning runs at a multiple of 100 entries and above 5000: expired ids go then.
    auto fresh = make_adapter();
    run_void([&]() -> rt::awaitable<void> {
        // 99 ids stop one short of a hundred, so the next call still finds a count that starts no
        // pass.
        for (int i = 0; i < 99; ++i) (void)co_await fresh->is_duplicate_and_record("old" + std::to_string(i));
    });
    now += 259200;
    EXPECT_FALSE(run([&] { return fresh->is_duplicate_and_record("x"); }));  // 99 entries: no pass
    // The size counts expired entries too, until a pass removes them: 99 old ones and x.
    EXPECT_EQ(run([&] { return fresh->dedup_size(); }), 100u);
    EXPECT_FALSE(run([&] { return fresh->is_duplicate_and_record("y"); }));  // 100: the expired go
    // x was stamped at the present time and survives the pass, and y is added after it.
    EXPECT_EQ(run([&] { return fresh->dedup_size(); }), 2u);

    // Without a path nothing is written.
    run_void([&]() -> rt::awaitable<void> { co_await fresh->flush_dedup_cache(); });
    // The one line is from the earlier flush of the adapter with a path; this flush added none.
    EXPECT_EQ(log.count("[feishu] Dedup cache flushed to disk"), 1u);
}

} // namespace
} // namespace pm::feishu_test
