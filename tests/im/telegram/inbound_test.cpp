/*
 * Runs the adapter's listen loop as a background task against the fake Bot API and checks what
 * reaches the queues. Tests queue raw updates first and then start the loop, which polls them,
 * filters and converts them, and passes on messages, approvals and group events. Results are read
 * from the queues with a time limit, while the fake's call record shows side effects such as
 * reactions, downloads and confirmed offsets. The loop must be cancelled and joined before the
 * fixture it uses is torn down.
 */
#include "telegram_fixture.hpp"

#include "runtime/sync.hpp"

#include <gmock/gmock.h>
#include <thread>

namespace pm::im::telegram::testing {
namespace {

using namespace std::chrono_literals;

// A message update from user 5 ("ann") in chat 77 (private unless `chat_type` says otherwise).
std::string message_update(std::int64_t message_id, const Json& fields, std::string chat_type = "private",
                           std::int64_t chat_id = 77, std::int64_t from = 5, const char* username = "ann") {
    // There is no update_id here; the tests that look at poll offsets count on updates being
    // numbered from 1 in the order they are queued.
    Json message{{"message_id", message_id},
                 {"chat", {{"id", chat_id}, {"type", chat_type}}},
                 {"from", {{"id", from}, {"first_name", "Ann"}}}};
    // A null username leaves the key out altogether, as for a user without one.
    if (username) message["from"]["username"] = username;
    // Applied last, so a test's field replaces a default of the same name.
    for (const auto& [key, value] : fields.items()) message[key] = value;
    return Json{{"message", message}}.dump();
}

// Adds the listen loop to the Telegram fixture. The loop is not started in SetUp, so a test can
// queue updates and faults, or rebuild the adapter, before the first poll.
class TelegramInboundTest : public TelegramTest {
protected:
    void SetUp() override {
        TelegramTest::SetUp();
        // An idle poll comes back after 100 ms instead of holding the loop for a full long poll.
        api.cap_long_poll(100ms);
        // The loop needs the bot's name and id to recognise mentions and replies to the bot, so
        // they are fetched before it starts.
        ASSERT_TRUE(run(adapter->get_me()));
    }
    void TearDown() override {
        // The loop uses the adapter and the fake, so it has to end before the base class takes
        // them down.
        stop();
        TelegramTest::TearDown();
    }
    void start() { loop = runtime::spawn(adapter->listen_loop(shutdown), "telegram-listen"); }
    // Runs again in TearDown after tests that already stopped or joined the loop, so cancelling
    // and joining must both bear repetition.
    void stop() {
        // Cancel first: joining a loop that was not told to end would wait for good.
        shutdown.cancel();
        run(loop.join());
    }
    // Gives nullopt when nothing arrives within the limit, so a test can also assert with a short
    // limit that a queue stays empty.
    template <class T>
    std::optional<T> next(runtime::Channel<T>& queue, std::chrono::milliseconds limit = 5s) {
        auto got = run(runtime::with_timeout(queue.recv(), limit));
        if (!got) return std::nullopt;
        return *got;
    }
    std::optional<ImMessage> next_message(std::chrono::milliseconds limit = 5s) { return next(*messages, limit); }

    runtime::CancellationToken shutdown;
    runtime::TaskHandle loop;
};

TEST_F(TelegramInboundTest, MediaBecomeAttachmentsAndLabels) {
    // The name given to a voice file contains the date and time, so the wall clock is pinned.
    use_time({.time_scale = kTimeScale,   // 2025-01-01 12:00 UTC
              .wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1735732800)); }});
    api.add_file("p-big", "photos/file_9.jpg", "JPEG");
    api.add_file("v1", "voice/file_3.oga", "OGG");
    api.add_file("d-huge", "documents/huge.pdf", "x", 20971521);
    // Two sizes of one photo, of which just the last is registered with the fake: the attachment
    // proves that the last entry is the one fetched.
    api.queue_update(message_update(1, {{"caption", "look"}, {"photo", Json::array({{{"file_id", "p-small"}}, {{"file_id", "p-big"}}})}}));
    api.queue_update(message_update(2, {{"voice", {{"file_id", "v1"}}}}));
    api.queue_update(message_update(3, {{"sticker", {{"file_id", "s1"}, {"is_animated", true}, {"emoji", "😀"}}}}));
    api.queue_update(message_update(4, {{"venue", {{"title", "Cafe"}, {"address", "Main St"},
                                                 {"location", {{"latitude", 52.520008}, {"longitude", 13.404954}}}}}}));
    api.queue_update(message_update(5, {{"text", "see file"}, {"document", {{"file_id", "d-huge"}, {"file_name", "huge.pdf"}}}}));
    start();

    auto photo = next_message();
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->text, "look");
    ASSERT_EQ(photo->attachments.size(), 1u);
    // The update carries no file name for a photo; it comes from the last part of the download
    // path.
    EXPECT_EQ(photo->attachments[0].file_name, "file_9.jpg");
    EXPECT_EQ(photo->attachments[0].mime_type, "image/jpeg");
    EXPECT_EQ(photo->attachments[0].media_type, MediaType::Image);
    EXPECT_EQ(photo->attachments[0].data, "JPEG");
    EXPECT_EQ(photo->chat_id, "77");
    EXPECT_EQ(photo->sender_id, "5");
    EXPECT_EQ(photo->sender_name, "ann");
    EXPECT_EQ(photo->source_type, ImSourceType::Private);

    auto voice = next_message();
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->text, "[语音消息]");
    ASSERT_EQ(voice->attachments.size(), 1u);
    // The server's name, file_3.oga, is dropped for one built from the pinned clock, with the
    // extension .ogg.
    EXPECT_EQ(voice->attachments[0].file_name, "voice_20250101_120000.ogg");
    EXPECT_EQ(voice->attachments[0].mime_type, "audio/ogg");

    auto sticker = next_message();
    ASSERT_TRUE(sticker);
    EXPECT_EQ(sticker->text, "[贴纸: 😀]");
    EXPECT_TRUE(sticker->attachments.empty());

    auto venue = next_message();
    ASSERT_TRUE(venue);
    // Coordinates are rounded to four decimals: 13.404954 becomes 13.4050.
    EXPECT_EQ(venue->text, "[位置: Cafe, Main St (52.5200, 13.4050)]");

    auto document = next_message();
    ASSERT_TRUE(document);
    EXPECT_EQ(document->text, "see file");  // too large: neither fetched nor labelled
    EXPECT_TRUE(document->attachments.empty());
    EXPECT_TRUE(logged("[telegram] Failed to download document: File too large: 20971521 bytes"));
    // Every accepted message gets its 👀; it goes out beside the hand-off, so the last may still
    // be on its way.
    EXPECT_TRUE(pm::test::eventually([&] { return api.calls("setMessageReaction").size() == 5u; }, 5s));

    // With the loop ended, the call record no longer grows while it is searched.
    stop();
    for (const auto& call : api.calls()) {
        EXPECT_NE(call.method, "file:documents/huge.pdf");
        if (call.method == "getFile") EXPECT_NE(body_of(call)["file_id"], "s1");  // animated: not fetched
    }
}

// The 👀 goes out beside the hand-off, so the message does not wait for its answer; the ⚡ of the
// turn the message starts, asked for after the hand-off, still follows that answer.
TEST_F(TelegramInboundTest, TheEyesGoOutBesideTheHandOffAndStayAheadOfTheTurnsMark) {
    // The fault only holds the answer back for one real second; the reaction itself still
    // succeeds.
    api.add_fault("setMessageReaction", {.delay = 1000ms, .delay_only = true});
    api.queue_update(message_update(12, {{"text", "hello"}}));
    start();
    auto message = next_message();
    ASSERT_TRUE(message);
    const auto handed_on = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(adapter->set_reaction("77", 12, "⚡")));
    const auto reactions = api.calls("setMessageReaction");
    ASSERT_EQ(reactions.size(), 2u);
    EXPECT_EQ(body_of(reactions[0])["reaction"][0]["emoji"], "👀");
    EXPECT_EQ(body_of(reactions[1])["reaction"][0]["emoji"], "⚡");
    // The message was in hand before the first reaction could have been answered, so the hand-off
    // did not wait for it.
    EXPECT_LT(handed_on, reactions[0].at + 1000ms);
    // The second request left no earlier than the first one's answer. Sent side by side, the two
    // could arrive in the wrong order and leave the older mark standing.
    EXPECT_GE(gap_ms(reactions[0], reactions[1]), 1000);
}

TEST_F(TelegramInboundTest, TheAllowListTurnsStrangersAwayBeforeTheirMediaIsFetched) {
    // One entry is an id and one a name. "Bob" has to match the username "bob", so names are
    // compared without regard to case.
    run(allowed->set(std::vector<std::string>{"9", "Bob"}));
    api.add_file("p1", "photos/stranger.jpg", "JPEG");
    api.queue_update(message_update(1, {{"text", "hi"}, {"photo", Json::array({{{"file_id", "p1"}}})}}));
    // Sent by user 5, who is not on the list: a /start with a binding code is let through, and
    // counts as addressed to the bot.
    api.queue_update(message_update(2, {{"text", "/start BIND_abc"}}));
    // No username, so the id alone can match; the next update has an unlisted id, so there the
    // name must.
    api.queue_update(message_update(3, {{"text", "by id"}}, "private", 9, 9, nullptr));
    api.queue_update(message_update(4, {{"text", "by name"}}, "private", 11, 11, "bob"));
    api.queue_update(message_update(5, {{"text", "groups are not checked here"}}, "supergroup", -100, 5));
    start();
    // The first message to arrive is the second update, which shows that the stranger's "hi" was
    // dropped.
    auto bind = next_message();
    ASSERT_TRUE(bind);
    EXPECT_EQ(bind->text, "/start BIND_abc");
    EXPECT_TRUE(bind->is_mention);
    auto by_id = next_message();
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->text, "by id");
    auto by_name = next_message();
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->text, "by name");
    auto group = next_message();
    ASSERT_TRUE(group);
    EXPECT_EQ(group->source_type, ImSourceType::Group);
    EXPECT_EQ(group->chat_id, "-100");
    // The rejected message had a photo. No file lookup at all means the check ran before the media
    // step.
    EXPECT_TRUE(api.calls("getFile").empty());
    EXPECT_TRUE(logged("[telegram] Rejected message from non-whitelisted user: 5 (Some(\"ann\"))"));
}

TEST_F(TelegramInboundTest, MentionsAsksAndRepliesToTheBotAddressIt) {
    // The name is written in other case than the bot's own, pm_test_bot; it must still match and
    // be cut from the text.
    api.queue_update(message_update(1, {{"text", "@PM_Test_Bot what time is it?"}}, "group", -5));
    api.queue_update(message_update(2, {{"text", "/ask is it late?"}}, "group", -5));
    // 4242 is the id that get_me stored in SetUp; a reply to that sender counts as a mention
    // without naming the bot.
    api.queue_update(message_update(3, {{"text", "thanks"}, {"reply_to_message", {{"from", {{"id", 4242}}}}}}, "group", -5));
    api.queue_update(message_update(4, {{"text", "just chatting"}}, "group", -5));
    start();
    auto mention = next_message();
    ASSERT_TRUE(mention);
    EXPECT_TRUE(mention->is_mention);
    EXPECT_EQ(mention->text, "what time is it?");
    auto ask = next_message();
    ASSERT_TRUE(ask);
    EXPECT_TRUE(ask->is_mention);
    EXPECT_EQ(ask->text, "is it late?");
    auto reply = next_message();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_mention);
    EXPECT_TRUE(reply->reply_to_bot);
    auto chat = next_message();
    ASSERT_TRUE(chat);
    EXPECT_FALSE(chat->is_mention);
    // The command is cut as a plain prefix after trimming, and no bot name is needed for it.
    EXPECT_EQ(clean_message_text("  /asking  ", std::nullopt), "ing");
}

TEST_F(TelegramInboundTest, PastedFragmentsArriveAsOneMessageWithEachAcknowledged) {
    // The fragments' window is half a program second: at the fixture's scale that is 5 ms, less
    // than a loaded machine may take between two fragments of one batch.
    use_time({.time_scale = 0.5});
    // Ids 20 to 22 are consecutive and each text is over 4000 bytes, as joining requires.
    for (int i = 0; i < 3; ++i) api.queue_update(message_update(20 + i, {{"text", std::string(4096, 'a' + i)}}));
    start();
    auto merged = next_message();
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->message_id, "22");
    // Three fragments of 4096 bytes and the two newlines between them, 12290 bytes.
    EXPECT_EQ(merged->text.size(), 3u * 4096 + 2);
    // No later message pushes the batch out, so it is the idle time that must release it.
    EXPECT_TRUE(logged("[telegram] Flushing expired fragment batch for chat 77"));
    // Reactions are sent per fragment, not per joined message.
    EXPECT_EQ(api.calls("setMessageReaction").size(), 3u);
}

// An update is confirmed (the next poll's offset passes it) only once its message is held in
// buffer.json: the pieces of a long paste one by one, then joined into the entry of the first.
TEST_F(TelegramInboundTest, AnUpdateIsConfirmedOnlyOnceItsMessageIsOnDisk) {
    // The path has to be set before the adapter is rebuilt, so that the new one keeps its messages
    // in this file.
    buffer_file = home.data_dir() / "buffer.json";
    make_adapter();
    use_time({.time_scale = 0.5});
    api.queue_update(message_update(1, {{"text", "first"}}));
    api.queue_update(message_update(2, {{"text", "second"}}));
    for (int i = 0; i < 2; ++i) api.queue_update(message_update(20 + i, {{"text", std::string(4096, 'a' + i)}}));
    // Reads the file anew on each call, so it shows what is really on disk and not what the
    // adapter holds in memory.
    const auto held_texts = [&] {
        std::vector<std::string> texts;
        for (const auto& m : MessageBuffer::read_from_disk(*buffer_file).snapshot().messages) texts.push_back(m.text);
        return texts;
    };
    start();
    // An offset confirms every update below it. With four updates numbered from 1, a poll from
    // offset 5 confirms the last of them.
    ASSERT_TRUE(pm::test::eventually([&] {
        for (const auto& poll : api.calls("getUpdates"))
            if (body_of(poll).value("offset", 0) >= 5) return true;
        return false;
    }));
    const auto at_confirmation = held_texts();
    // At this moment the two long pieces may still be separate, four entries, or already joined,
    // three. The third entry starts with the first piece either way.
    ASSERT_GE(at_confirmation.size(), 3u);
    EXPECT_EQ(at_confirmation[0], "first");
    EXPECT_EQ(at_confirmation[1], "second");
    EXPECT_EQ(at_confirmation[2].substr(0, 4096), std::string(4096, 'a'));

    ASSERT_TRUE(next_message());
    ASSERT_TRUE(next_message());
    auto joined = next_message();
    ASSERT_TRUE(joined);
    // The join is written right behind it.
    EXPECT_TRUE(pm::test::eventually(
        [&] { return held_texts() == std::vector<std::string>{"first", "second", joined->text}; }));
    const auto held = MessageBuffer::read_from_disk(*buffer_file).snapshot().messages;
    ASSERT_EQ(held.size(), 3u);
    // The request id ties the queued message to its entry on disk, and the join must not change
    // it.
    EXPECT_EQ(held[2].request_id, joined->request_id);
    // The joined entry keeps its place in the file but carries the id of the last piece.
    EXPECT_EQ(held[2].message_id, "21");
}

// Telegram tells of the bot's joining or leaving a group only once: the event is in the
// channel's file, under the record id it is queued with, before the poll that confirms it.
TEST_F(TelegramInboundTest, AMembershipChangeIsConfirmedOnlyOnceItIsOnDisk) {
    buffer_file = home.data_dir() / "buffer.json";
    make_adapter();
    api.queue_update(R"({"my_chat_member":{"chat":{"id":-300,"type":"group","title":"Team"},
                        "from":{"first_name":"Ann"},"new_chat_member":{"status":"administrator"}}})");
    // Neither a title nor a sender is given; the event must still be stored and queued.
    api.queue_update(R"({"my_chat_member":{"chat":{"id":-400,"type":"supergroup"},"new_chat_member":{"status":"left"}}})");
    start();
    // Two updates, so an offset of 3 confirms both.
    ASSERT_TRUE(pm::test::eventually([&] {
        for (const auto& poll : api.calls("getUpdates"))
            if (body_of(poll).value("offset", 0) >= 3) return true;
        return false;
    }));
    // Read before the events are taken from the queue, so the comparison below concerns what was
    // on disk at confirmation.
    const auto on_disk = MessageBuffer::read_from_disk(*buffer_file);
    const std::vector<GroupEvent> held(on_disk.group_events().begin(), on_disk.group_events().end());
    auto added = next(*queues.group_events);
    auto removed = next(*queues.group_events);
    ASSERT_TRUE(added && removed);
    // Full equality, so the record ids on disk and in the queue must agree as well.
    EXPECT_EQ(held, (std::vector<GroupEvent>{*added, *removed}));
    EXPECT_FALSE(added->record_id.empty());
    EXPECT_EQ(added->chat_id, "-300");
    EXPECT_EQ(added->added_by, std::optional<std::string>("Ann"));
    EXPECT_EQ(removed->kind, GroupEvent::Kind::BotRemoved);
}

TEST_F(TelegramInboundTest, ButtonPressesAndMembershipChangesGoToTheirQueues) {
    // Sending the card is what registers the request. Its buttons carry a short id, the last eight
    // characters: "request-0001" gives "est-0001".
    auto id = run(adapter->send_approval_card("77", "request-0001", "Bash", "ls"));
    ASSERT_TRUE(id);
    const std::string press = R"({"callback_query":{"id":"q1","data":"pa:est-0001:aa","from":{"id":5}}})";
    api.queue_update(press);
    api.queue_update(press);  // the second press finds its short id spent
    // A short id that was never registered yields no decision, but the press is still answered.
    api.queue_update(R"({"callback_query":{"id":"q3","data":"pa:unknown:d","from":{"id":5}}})");
    // Not an approval button: left to whatever sent it.
    api.queue_update(R"({"callback_query":{"id":"q4","data":"menu:open:now","from":{"id":5}}})");
    // Without the third part this does not count as an approval button, so q5 is missing from the
    // answers below.
    api.queue_update(R"({"callback_query":{"id":"q5","data":"pa:unknown","from":{"id":5}}})");
    api.queue_update(R"({"my_chat_member":{"chat":{"id":-300,"type":"supergroup","title":"Team"},
                        "from":{"first_name":"Ann","last_name":"Lee"},"new_chat_member":{"status":"member"}}})");
    api.queue_update(R"({"my_chat_member":{"chat":{"id":-300,"type":"supergroup"},"new_chat_member":{"status":"kicked"}}})");
    start();
    auto decision = next(*queues.approvals);
    ASSERT_TRUE(decision);
    // The code "aa" in the button's data stands for always_allow, and the short id has been turned
    // back into the full request id.
    EXPECT_EQ(*decision, (ApprovalCallback{"request-0001", "always_allow", "5"}));
    auto added = next(*queues.group_events);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, GroupEvent::bot_added("-300", "Team", "Ann Lee", ImPlatform::telegram()));
    auto removed = next(*queues.group_events);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, GroupEvent::bot_removed("-300", ImPlatform::telegram()));
    // The repeated press and the unknown id must not put a second decision in the queue.
    EXPECT_FALSE(next(*queues.approvals, 100ms));
    // Every press of an approval button is answered, so the client's spinner stops; only the one
    // that decided says what it decided.
    std::vector<Json> answers;
    for (const auto& call : api.calls("answerCallbackQuery")) answers.push_back(body_of(call));
    EXPECT_EQ(answers, (std::vector<Json>{{{"callback_query_id", "q1"}, {"text", "已允许"}},
                                          {{"callback_query_id", "q1"}},
                                          {{"callback_query_id", "q3"}}}));
    EXPECT_TRUE(logged("[telegram] Callback query: decision=always_allow, rid=request-0001"));
}

TEST_F(TelegramInboundTest, AButtonPressedAfterItsLifetimeDecidesNothing) {
    // 900 s of program time pass in 90 ms.
    use_time({.time_scale = 0.0001});
    ASSERT_TRUE(run(adapter->send_approval_card("77", "request-0002", "Bash", "ls")));
    // Real time, and longer than the scaled lifetime that began when the card was sent: 900 *
    // 0.0001 s = 90 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    api.queue_update(R"({"callback_query":{"id":"q1","data":"pa:est-0002:ao","from":{"id":5}}})");
    start();
    // Waiting for the answer first shows that the press was handled; an empty queue alone could
    // mean it had not been read yet.
    ASSERT_TRUE(pm::test::eventually([&] { return !api.calls("answerCallbackQuery").empty(); }, 5s));
    EXPECT_FALSE(next(*queues.approvals, 100ms));
    // The answer has no text, since nothing was decided.
    EXPECT_EQ(body_of(api.calls("answerCallbackQuery")[0]), (Json{{"callback_query_id", "q1"}}));
}

TEST_F(TelegramInboundTest, PollFailuresBackOffAndARefusedTokenEndsTheLoop) {
    // Seven failures take the doubling wait past its cap: after 16 s the next would be 32 s, and
    // 30 s is used instead. The 401 behind them is final.
    for (int i = 0; i < 7; ++i) api.add_fault("getUpdates", {.status = 502, .non_json = true});
    api.add_fault("getUpdates", {.status = 401, .description = "Unauthorized"});
    start();
    // Nothing cancels the loop here, so this join returns only if the refused token ends it.
    run(loop.join());
    auto polls = api.calls("getUpdates");
    ASSERT_EQ(polls.size(), 8u);
    // Waits of 1, 2, 4, 8, 16, 30, 30 program seconds between the failures.
    EXPECT_GE(gap_ms(polls[0], polls[1]), 9);
    EXPECT_GE(gap_ms(polls[1], polls[2]), 19);
    EXPECT_GE(gap_ms(polls[2], polls[3]), 39);
    EXPECT_GE(gap_ms(polls[3], polls[4]), 79);
    EXPECT_TRUE(logged("[telegram] Long-poll error: JSON parse error: "));
    // The last wait is at the cap: 30 program seconds, 300 ms less one for rounding.
    EXPECT_GE(gap_ms(polls[6], polls[7]), 299);
    EXPECT_TRUE(logged(", retrying in 16s"));
    EXPECT_TRUE(logged(", retrying in 30s"));
    EXPECT_FALSE(logged(", retrying in 32s"));
    EXPECT_TRUE(logged("[telegram] Bot token is unauthorized, stopping"));
    EXPECT_TRUE(logged("[telegram] Listen loop exited"));
}

TEST_F(TelegramInboundTest, AShutdownDuringALongPollEndsTheLoopAtOnce) {
    // Raised from 100 ms, so that an end within two seconds can come from the shutdown and not
    // from the poll running out.
    api.cap_long_poll(30s);
    start();
    // Wait until the fake holds the poll; a shutdown before that would not interrupt a request in
    // progress.
    ASSERT_TRUE(pm::test::eventually([&] { return api.polls_waiting() == 1; }));
    const auto asked = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_TRUE(logged("[telegram] Shutdown during long-poll, exiting"));
}

} // namespace
} // namespace pm::im::telegram::testing
