/*
 * Drives the outgoing side of a Telegram adapter against the fake Bot API and checks both the
 * returned results and the JSON bodies that the fake recorded. run() blocks until the adapter's
 * coroutine ends, so the recorded calls can be read right after it. Some refusals come from the
 * fake itself, such as text it cannot parse; others are queued with add_fault just before the
 * request that should meet them. Steps within a test build on each other: later checks use ids,
 * call counts and the drafts-off state left by earlier ones.
 */
#include "telegram_fixture.hpp"

#include <gmock/gmock.h>

namespace pm::im::telegram::testing {
namespace {

using namespace std::chrono_literals;

using Fault = fakes::FakeTelegramApi::Fault;
using ::testing::EndsWith;
using ::testing::StartsWith;

TEST_F(TelegramTest, ALongReplyGoesOutInLabelledPiecesTheApiAccepts) {
    auto sent = run(adapter->send_message("77", std::string(10000, 'a')));
    ASSERT_TRUE(sent) << sent.error().text();
    auto calls = api.calls("sendMessage");
    // Two pieces hold at most 8192 of the 10000 characters, so three is the least possible; the
    // labels must not push out a fourth.
    ASSERT_EQ(calls.size(), 3u);
    std::string joined;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto body = body_of(calls[i]);
        auto text = body["text"].get<std::string>();
        EXPECT_EQ(body["chat_id"], "77");
        EXPECT_EQ(body["parse_mode"], "Markdown");
        // Pieces 0 and 1 end with a label and piece 2 starts with one. The middle piece has only
        // the closing label, which the check for i == 1 pins.
        if (i < 2) EXPECT_THAT(text, EndsWith("\n\n_(continues…)_"));
        if (i == 2) EXPECT_THAT(text, StartsWith("_(continued)_\n\n"));
        if (i == 1) EXPECT_THAT(text, ::testing::Not(StartsWith("_(continued)_")));
        // size() counts UTF-8 bytes, and the "…" in the label takes three, so this is stricter
        // than a count of characters.
        EXPECT_LE(text.size(), 4096u);
        joined += text;
    }
    // Neither label contains the letter a, so a total of exactly 10000 shows that no part of the
    // text was lost or sent twice.
    EXPECT_EQ(std::count(joined.begin(), joined.end(), 'a'), 10000);
    // The id of the last piece comes back.
    ASSERT_TRUE(*sent);
    EXPECT_EQ(**sent, 102);

    auto short_one = run(adapter->send_message("77", "hello"));
    ASSERT_TRUE(short_one);
    EXPECT_EQ(body_of(api.calls("sendMessage").back())["text"], "hello");  // one piece: no label
}

TEST_F(TelegramTest, MarkdownTheApiCannotParseGoesOutAsPlainText) {
    // The single underscore opens an italic span that never closes. The fake refuses it, and the
    // adapter sends the same text again without a parse mode.
    auto sent = run(adapter->send_message("77", "snake_case name"));
    ASSERT_TRUE(sent) << sent.error().text();
    auto calls = api.calls("sendMessage");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(body_of(calls[0])["parse_mode"], "Markdown");
    EXPECT_FALSE(body_of(calls[1]).contains("parse_mode"));
    EXPECT_EQ(body_of(calls[1])["text"], "snake_case name");
    EXPECT_TRUE(logged("[telegram] Markdown parse failed, falling back to plain text"));

    // The same refusal is queued three times, so that a further attempt at this send would meet it
    // too instead of succeeding.
    api.add_fault("sendMessage", {.description = "Bad Request: chat not found"});
    api.add_fault("sendMessage", {.description = "Bad Request: chat not found"});
    api.add_fault("sendMessage", {.description = "Bad Request: chat not found"});
    auto failed = run(adapter->send_message("404", "x"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "API error 400: Bad Request: chat not found");
}

TEST_F(TelegramTest, EditsTreatAnUnchangedTextAsDoneAndCheckTheirIds) {
    auto sent = run(adapter->send_message("77", "first"));
    ASSERT_TRUE(sent && *sent);
    const std::string id = std::to_string(**sent);
    EXPECT_TRUE(run(adapter->edit_message("77", id, "second")));
    EXPECT_TRUE(run(adapter->edit_message("77", id, "second")));  // "message is not modified"
    // A lone star is unclosed bold, so edits need the plain text fallback as well; the last
    // recorded call is that second attempt.
    auto plain = run(adapter->edit_message("77", id, "odd *star"));
    EXPECT_TRUE(plain) << plain.error();
    EXPECT_FALSE(body_of(api.calls("editMessageText").back()).contains("parse_mode"));

    // Taken before the malformed ids are tried: an equal count afterwards shows that they were
    // refused without a request.
    const auto edits = api.calls("editMessageText").size();
    auto bad_draft = run(adapter->edit_message("77", "draft:abc", "x"));
    ASSERT_FALSE(bad_draft);
    EXPECT_THAT(bad_draft.error(), StartsWith("Invalid draft ID: "));
    // The id starts with digits, but the whole string has to be a number; reading it as 12 would
    // edit some other message.
    auto bad_id = run(adapter->edit_message("77", "12x", "x"));
    ASSERT_FALSE(bad_id);
    EXPECT_THAT(bad_id.error(), StartsWith("Invalid message_id: "));
    EXPECT_EQ(api.calls("editMessageText").size(), edits);
    EXPECT_TRUE(api.calls("sendMessageDraft").empty());

    // An edit has just one message to fill, so an overlong text is an error here, where
    // send_message would split it.
    auto too_long = run(adapter->edit_message("77", id, std::string(5000, 'z')));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "Message too long");
}

TEST_F(TelegramTest, ARefusedDraftTurnsDraftsOffForEveryChat) {
    EXPECT_TRUE(run(adapter->send_draft_update("77", 5, "partial")));
    auto body = body_of(api.calls("sendMessageDraft").back());
    EXPECT_EQ(body["draft_id"], 5);
    EXPECT_EQ(body["chat_id"], "77");
    // The "draft:" prefix sends an edit down the draft path, with the number after it as draft_id.
    EXPECT_TRUE(run(adapter->edit_message("77", "draft:6", "more")));
    EXPECT_EQ(body_of(api.calls("sendMessageDraft").back())["draft_id"], 6);

    // One fault is queued for one request. The refusals further down therefore come from the
    // adapter's own state, not from the fake.
    api.add_fault("sendMessageDraft", {.description = "Bad Request: TEXTDRAFT_PEER_INVALID"});
    auto refused = run(adapter->send_draft_update("77", 7, "x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TelegramError::Kind::DraftPeerInvalid);
    EXPECT_TRUE(adapter->draft_disabled());
    const auto drafts = api.calls("sendMessageDraft").size();
    auto other_chat = run(adapter->send_draft_update("88", 1, "x"));
    ASSERT_FALSE(other_chat);
    EXPECT_EQ(other_chat.error().kind, TelegramError::Kind::DraftPeerInvalid);
    // edit_message reports its errors as plain text, so the same refusal shows up here as a string
    // instead of an error kind.
    auto as_edit = run(adapter->edit_message("88", "draft:2", "x"));
    ASSERT_FALSE(as_edit);
    EXPECT_EQ(as_edit.error(), "Draft peer invalid");
    EXPECT_EQ(api.calls("sendMessageDraft").size(), drafts);  // refused without a request
}

TEST_F(TelegramTest, ApprovalPromptsCarryShortIdsThatOnePressSpends) {
    // One character over the 200 that the prompt shows, so the text is cut to 200 and gets "..."
    // appended.
    const std::string input(201, 'i');
    auto id = run(adapter->send_approval_card("77", "abcde", "Bash", input));
    ASSERT_TRUE(id) << id.error().text();
    auto body = body_of(api.calls("sendMessage").back());
    EXPECT_NE(*id, "0");
    EXPECT_EQ(body["parse_mode"], "Markdown");
    EXPECT_NE(body["text"].get<std::string>().find("`" + std::string(200, 'i') + "...`"), std::string::npos);
    auto row = body["reply_markup"]["inline_keyboard"][0];
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0]["text"], "✅ 允许");
    // The button data is "pa:", the request id and an action code. At five bytes this id is below
    // the eight kept by make_short_id and stays whole.
    EXPECT_EQ(row[0]["callback_data"], "pa:abcde:ao");
    EXPECT_EQ(row[1]["callback_data"], "pa:abcde:aa");
    EXPECT_EQ(row[2]["text"], "❌ 拒绝");
    EXPECT_EQ(row[2]["callback_data"], "pa:abcde:d");

    // A long request id shows its last 8 bytes.
    EXPECT_EQ(adapter->make_short_id("0123456789abcdef"), "89abcdef");

    // The decided prompt loses its buttons.
    EXPECT_TRUE(run(adapter->update_approval_status("77", *id, "✅ 已允许")));
    // Telegram removes an inline keyboard when an edit carries no reply_markup, so the key has to
    // be absent, not empty.
    auto edit = body_of(api.calls("editMessageText").back());
    EXPECT_EQ(edit["text"], "✅ 已允许");
    EXPECT_FALSE(edit.contains("reply_markup"));
    EXPECT_FALSE(edit.contains("parse_mode"));

    // A prompt whose Markdown fails goes out plain, buttons kept.
    api.add_fault("sendMessage", {.description = "Bad Request: can't parse entities"});
    // The one queued fault hits the Markdown attempt, which leaves the plain resend to succeed.
    auto plain = run(adapter->send_approval_card("77", "req-2", "Edit", "x"));
    ASSERT_TRUE(plain);
    auto fallback = body_of(api.calls("sendMessage").back());
    EXPECT_FALSE(fallback.contains("parse_mode"));
    EXPECT_EQ(fallback["text"], "🔒 工具使用请求\n\n工具: Edit\n内容: x\n\n也可直接回复「允许」「始终允许」或「拒绝」");
    EXPECT_EQ(fallback["reply_markup"]["inline_keyboard"][0][0]["callback_data"], "pa:req-2:ao");
}

// The marks of one message go out one after another, in the order they were asked for, even when
// a later one is sent from a task of its own first; one dropped unsent holds up nothing, and
// another message's marks never wait.
TEST_F(TelegramTest, TheMarksOfOneMessageKeepTheOrderTheyWereAskedFor) {
    // The mark is a by-value parameter, so the coroutine frame owns it for as long as it runs,
    // also when spawned.
    auto sent = [](runtime::awaitable<TgResult<void>> mark) -> runtime::awaitable<void> {
        EXPECT_TRUE(co_await std::move(mark));
    };
    // Only asked for, not yet sent: the place in the order is taken by this call, not by the later
    // co_await.
    auto eyes = adapter->set_reaction("77", 12, "👀");
    { auto dropped = adapter->set_reaction("77", 12, "🙈"); }
    auto working = runtime::spawn(sent(adapter->set_reaction("77", 12, "⚡")));
    // Returns only once message 13 is answered, while the first mark of message 12 is still
    // unsent. It also keeps the delay queued next for that first mark.
    run(sent(adapter->set_reaction("77", 13, "⚡")));
    // The first mark, sent last, is answered slowly; the one after it waits for that answer.
    api.add_fault("setMessageReaction", {.delay = 500ms, .delay_only = true});
    run(sent(std::move(eyes)));
    run(working.join());
    const auto marks = api.calls("setMessageReaction");
    std::vector<std::string> order;
    for (const auto& call : marks) {
        const Json body = body_of(call);
        // dump() writes the number without quotes, so an entry reads like "12👀".
        order.push_back(body["message_id"].dump() + body["reaction"][0].value("emoji", ""));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"13⚡", "12👀", "12⚡"}));
    ASSERT_EQ(marks.size(), 3u);
    // Had the second mark not waited for the delayed answer, the gap between the two requests
    // would be close to zero.
    EXPECT_GE(gap_ms(marks[1], marks[2]), 500);
}

TEST_F(TelegramTest, ReactionsTypingAndTheCommandMenu) {
    EXPECT_TRUE(run(adapter->set_reaction("77", 12, "👀")));
    EXPECT_EQ(body_of(api.calls("setMessageReaction").back())["reaction"],
              Json::parse(R"([{"type":"emoji","emoji":"👀"}])"));
    // An empty emoji becomes an empty list, which is how the Bot API clears a reaction.
    EXPECT_TRUE(run(adapter->set_reaction("77", 12, "")));
    EXPECT_EQ(body_of(api.calls("setMessageReaction").back())["reaction"], Json::array());
    EXPECT_EQ(body_of(api.calls("setMessageReaction").back())["message_id"], 12);

    EXPECT_TRUE(run(adapter->send_typing("77")));
    EXPECT_EQ(body_of(api.calls("sendChatAction").back())["action"], "typing");

    EXPECT_TRUE(run(adapter->register_commands()));
    auto commands = body_of(api.calls("setMyCommands").back())["commands"];
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(commands[0], Json::parse(R"({"command":"new","description":"开始新对话"})"));
    EXPECT_EQ(commands[5]["command"], "help");
}

} // namespace
} // namespace pm::im::telegram::testing
