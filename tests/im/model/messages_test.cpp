#include "im/model/messages.hpp"
#include "im/model/running.hpp"

#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "runtime/runtime.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

namespace pm::im {
namespace {

TEST(PendingCronEventTest, CompactFormKeepsItsKeyOrderAndNulls) {
    PendingCronEvent e;
    e.task_id = "t1";
    e.content = "done";
    e.timestamp = 1700000000123;
    EXPECT_EQ(dump_compact(pending_cron_event_json(e)),
              R"({"targetSessionKey":null,"event":"cron_complete","taskId":"t1","content":"done",)"
              R"("timestamp":1700000000123,"fromSessionId":null,"fromLabel":null})");
    e.target_session_key = "k";
    e.from_label = "Daily";
    e.timestamp = -5;
    auto back = pending_cron_event_json(e);
    EXPECT_EQ(back["targetSessionKey"], "k");
    EXPECT_EQ(back["fromLabel"], "Daily");
    EXPECT_EQ(back["timestamp"], 0);
}

TEST(ImSourceTypeTest, TextAndObjectForms) {
    EXPECT_EQ(*read_im_source_type(Json("group"), "s"), ImSourceType::Group);
    EXPECT_EQ(*read_im_source_type(Json::parse(R"({"private":null})"), "s"), ImSourceType::Private);
    auto wrong = read_im_source_type(Json("Group"), "s");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("`private` or `group`"), std::string::npos);
    EXPECT_FALSE(read_im_source_type(Json(1), "s"));
    EXPECT_EQ(im_source_type_text(ImSourceType::Group), "group");
}

ImMessage telegram_message() {
    ImMessage m;
    m.chat_id = "42";
    m.message_id = "m1";
    m.text = "hello";
    m.sender_id = "u1";
    m.sender_name = "Ann";
    m.request_id = "req-1";
    m.media_group_id = "album";
    m.attachments.push_back(ImAttachment{"bytes", "a.png", "image/png", MediaType::Image});
    m.timestamp = WallTime{} + std::chrono::milliseconds(1767605400250);
    return m;
}

TEST(BufferedMessageTest, SessionKeyFollowsTheRouter) {
    auto m = telegram_message();
    EXPECT_EQ(BufferedMessage::from_im_message(m, std::nullopt).session_key, "im:telegram:private:42");
    EXPECT_EQ(BufferedMessage::from_im_message(m, std::string("a1")).session_key, "agent:a1:telegram:private:42");
    m.source_type = ImSourceType::Group;
    m.platform = ImPlatform::openclaw("wx");
    EXPECT_EQ(BufferedMessage::from_im_message(m, std::string("a1")).session_key, "agent:a1:openclaw:wx:group:42");
}

// The request id is kept in the file, so a message sent again after a crash carries the id it
// had; the delivery flag lives in memory only.
TEST(BufferedMessageTest, RequestIdIsKeptInTheFileTheDeliveryFlagOnlyInMemory) {
    auto m = telegram_message();
    auto ordinary = BufferedMessage::from_im_message(m, std::nullopt);
    EXPECT_EQ(ordinary.request_id, "req-1");
    m.delivery_protocol = true;
    auto bridged = BufferedMessage::from_im_message(m, std::nullopt);
    EXPECT_EQ(bridged.request_id, "req-1");
    auto back = bridged.to_im_message();
    EXPECT_EQ(back.request_id, "req-1");
    EXPECT_TRUE(back.delivery_protocol);
    EXPECT_TRUE(back.attachments.empty());  // it has no stored copy
    EXPECT_EQ(back.media_group_id, "album");
    EXPECT_EQ(back.timestamp, m.timestamp);
    EXPECT_EQ(back.sender_name, "Ann");

    auto reread = parse_message_buffer_data(message_buffer_data_text({{bridged}, {}}));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->messages[0].request_id, "req-1");
    EXPECT_FALSE(reread->messages[0].delivery_protocol);
    ordinary.request_id.clear();
    reread = parse_message_buffer_data(message_buffer_data_text({{ordinary}, {}}));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->messages[0].request_id, "");
}

TEST(MessageBufferDataTest, PrettyFormInDeclarationOrder) {
    auto b = BufferedMessage::from_im_message(telegram_message(), std::nullopt);
    EXPECT_EQ(message_buffer_data_text({{b}, {}}), R"({
  "messages": [
    {
      "chat_id": "42",
      "message_id": "m1",
      "text": "hello",
      "sender_id": "u1",
      "sender_name": "Ann",
      "account_id": null,
      "source_type": "private",
      "platform": "telegram",
      "timestamp": "2026-01-05T09:30:00.250+00:00",
      "retry_count": 0,
      "session_key": "im:telegram:private:42",
      "is_mention": false,
      "reply_to_bot": false,
      "hint_group_name": null,
      "reply_to_body": null,
      "group_system_prompt": null,
      "request_id": "req-1",
      "media_group_id": "album"
    }
  ]
})");
    EXPECT_EQ(message_buffer_data_text({}), "{\n  \"messages\": []\n}");
}

std::string attachment(std::string media_type, std::string stored) {
    return R"({"file_name":"a.pdf","mime_type":"application/pdf","media_type":")" + media_type +
           R"(","stored_file":")" + stored + R"("})";
}

TEST(MessageBufferDataTest, ReadRulesRefuseTheWholeFile) {
    const std::string min = R"({"chat_id":"1","message_id":"m","text":"","sender_id":"u","source_type":"group","timestamp":"t","retry_count":0)";
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"messages":[]})", true},
        {R"({"messages":[)" + min + R"(,"x":1}],"y":2})", true},
        {"{}", false},
        {R"({"messages":[)" + min + "}," + R"({"chat_id":"1","message_id":"m","text":"","sender_id":"u","source_type":"group","timestamp":"t"}]})", false},
        {R"({"messages":[{"chat_id":"1","message_id":"m","text":"","sender_id":"u","source_type":"group","retry_count":0}]})", false},
        {R"({"messages":[)" + min + R"(,"source_type":"Group"}]})", false},
        {R"({"messages":[{"chat_id":"1","message_id":"m","text":"","sender_id":"u","source_type":"Group","timestamp":"t","retry_count":0}]})", false},
        {R"({"messages":[{"chat_id":"1","message_id":"m","text":"","sender_id":"u","source_type":"group","timestamp":"t","retry_count":-1}]})", false},
        {R"({"messages":[{"chat_id":"1","message_id":"m","text":"","sender_id":"u","source_type":"group","timestamp":"t","retry_count":4294967296}]})", false},
        {R"({"messages":[)" + min + R"(,"platform":"slack"}]})", false},
        {R"({"messages":[)" + min + R"(,"sender_name":1}]})", false},
        {R"({"messages":[)" + min + R"(,"is_mention":null}]})", false},
        {R"({"messages":[)" + min + R"(,"request_id":null}]})", true},
        {R"({"messages":[)" + min + R"(,"request_id":7}]})", false},
        {R"({"messages":[)" + min + R"(,"media_group_id":null,"attachments":[]}]})", true},
        {R"({"messages":[)" + min + R"(,"media_group_id":5}]})", false},
        {R"({"messages":[)" + min + R"(,"attachments":[)" + attachment("image", "r-0") + "]}]}", true},
        {R"({"messages":[)" + min + R"(,"attachments":[)" + attachment("video", "r-0") + "]}]}", false},
        {R"({"messages":[)" + min + R"(,"attachments":[)" + attachment("file", "../r-0") + "]}]}", false},
        {R"({"messages":[)" + min + R"(,"attachments":[)" + attachment("file", ".r-0") + "]}]}", false},
        {R"({"messages":[)" + min + R"(,"attachments":[)" + attachment("file", "") + "]}]}", false},
        {R"({"messages":[)" + min + R"(,"attachments":[{"file_name":"a","mime_type":"b","media_type":"file"}]}]})", false},
        {R"({"messages":[)" + min + R"(,"attachments":{}}]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_message_buffer_data(c.text);
        EXPECT_EQ(r.has_value(), c.accepted) << (r ? std::string() : r.error());
    }
    auto defaults = parse_message_buffer_data(R"({"messages":[)" + min + "}]}");
    ASSERT_TRUE(defaults);
    const auto& m = defaults->messages[0];
    EXPECT_EQ(m.platform, ImPlatform::telegram());
    EXPECT_EQ(m.session_key, "");
    EXPECT_FALSE(m.is_mention);
    EXPECT_FALSE(m.reply_to_bot);
    EXPECT_EQ(m.source_type, ImSourceType::Group);
    auto missing = parse_message_buffer_data(R"({"messages":[{"chat_id":"1"}]})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "messages[0].message_id: missing");
}

// A message's stored files and album id come back from the file; only attachments with a stored
// copy are written, and an entry of an older run, without either key, reads as having neither.
TEST(BufferedMessageTest, StoredAttachmentsAndTheAlbumIdRoundTrip) {
    auto m = telegram_message();
    m.attachments.emplace_back("%PDF", "report.pdf", "application/pdf", MediaType::File);
    m.attachments[1].stored_name = "req-1-1";
    const auto b = BufferedMessage::from_im_message(m, std::nullopt);
    ASSERT_EQ(b.attachments.size(), 1u);
    EXPECT_EQ(b.attachments[0], (BufferedAttachment{"report.pdf", "application/pdf", MediaType::File, "req-1-1"}));
    EXPECT_NE(buffered_message_text(b).find(
                  R"("media_group_id":"album","attachments":[{"file_name":"report.pdf","mime_type":"application/pdf",)"
                  R"("media_type":"file","stored_file":"req-1-1"}])"),
              std::string::npos)
        << buffered_message_text(b);
    auto reread = parse_message_buffer_data(message_buffer_data_text({{b}, {}}));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->messages[0], b);
    const auto back = reread->messages[0].to_im_message();
    ASSERT_EQ(back.attachments.size(), 1u);
    EXPECT_EQ(back.attachments[0].stored_name, "req-1-1");
    EXPECT_EQ(back.attachments[0].file_name, "report.pdf");
    EXPECT_EQ(back.attachments[0].media_type, MediaType::File);
    EXPECT_TRUE(back.attachments[0].data.empty());  // the inbox reads the bytes
    EXPECT_EQ(back.media_group_id, "album");

    auto old = parse_message_buffer_data(
        R"({"messages":[{"chat_id":"42","message_id":"m1","text":"hello","sender_id":"u1","sender_name":null,)"
        R"("account_id":null,"source_type":"private","platform":"telegram","timestamp":"t","retry_count":0,)"
        R"("session_key":"k","is_mention":false,"reply_to_bot":false,"hint_group_name":null,"reply_to_body":null,)"
        R"("group_system_prompt":null,"request_id":"r"}]})");
    ASSERT_TRUE(old) << old.error();
    EXPECT_TRUE(old->messages[0].attachments.empty());
    EXPECT_FALSE(old->messages[0].media_group_id);
    EXPECT_EQ(buffered_message_text(old->messages[0]).find("attachments"), std::string::npos);
}

TEST(BufferedMessageTest, TimestampsParseWithAnyOffsetOrFallBackToNow) {
    BufferedMessage b;
    b.timestamp = "2026-01-05T09:30:00+08:00";
    EXPECT_EQ(b.to_im_message().timestamp, WallTime{} + std::chrono::seconds(1767576600));
    const auto fixed = WallTime{} + std::chrono::seconds(1800000000);
    pm::test::ScopedRuntime clock({.wall_clock = [fixed] { return fixed; }});
    b.timestamp = "yesterday";
    EXPECT_EQ(b.to_im_message().timestamp, fixed);
}

TEST(PendingCronEventTest, ListKeepsTheNewestFifty) {
    std::deque<PendingCronEvent> list;
    std::vector<std::string> dropped;
    for (int i = 0; i < 53; ++i) {
        PendingCronEvent e;
        e.task_id = std::to_string(i);
        for (auto& d : push_pending_cron_event(list, e)) dropped.push_back(d.task_id);
    }
    EXPECT_EQ(list.size(), kPendingCronEventCap);
    EXPECT_EQ(list.front().task_id, "3");
    EXPECT_EQ(dropped, (std::vector<std::string>{"0", "1", "2"}));
}

} // namespace
} // namespace pm::im
