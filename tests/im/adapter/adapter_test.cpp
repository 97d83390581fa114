#include "im/adapter/adapter.hpp"
#include "im/adapter/reply_router.hpp"

#include "recording_clients.hpp"
#include "support/blocking.hpp"

#include <gtest/gtest.h>

namespace pm::im {
namespace {

using pm::test::run_sync;
using Lines = std::vector<std::string>;

class AdapterTest : public ::testing::Test {
protected:
};

TEST_F(AdapterTest, TelegramDraftsOnRefusedAndOff) {
    auto tg = std::make_shared<test::RecordingTelegram>();
    AnyAdapter a{AnyAdapter::Telegram(tg)};
    EXPECT_EQ(a.preferred_throttle_ms(), 300u);
    auto id = run_sync(a.send_message_returning_id("7", "hi"));
    ASSERT_TRUE(id && *id);
    EXPECT_TRUE((*id)->starts_with("draft:"));
    // An edit of a draft id updates the draft; delete of a draft needs no call.
    ASSERT_TRUE(run_sync(a.edit_message("7", **id, "hi there")));
    ASSERT_TRUE(run_sync(a.delete_message("7", **id)));
    EXPECT_EQ(tg->log.take(), (Lines{"draft 7 <id> hi", "draft 7 <id> hi there"}));

    // The Bot API refuses drafts once: plain send, and from then on straight to it at 1000 ms.
    tg->log.fail_next("draft", "peer");
    id = run_sync(a.send_message_returning_id("7", "second"));
    ASSERT_TRUE(id && *id);
    EXPECT_EQ(**id, "100");
    EXPECT_EQ(a.preferred_throttle_ms(), 1000u);
    EXPECT_EQ(tg->log.take(), (Lines{"draft 7 <id> second", "send 7 second"}));
    id = run_sync(a.send_message_returning_id("7", "third"));
    EXPECT_EQ(**id, "101");
    EXPECT_EQ(tg->log.take(), (Lines{"send 7 third"}));

    // Another draft failure is the error; drafts off sends plainly.
    auto off = std::make_shared<test::RecordingTelegram>();
    off->drafts = false;
    AnyAdapter b{AnyAdapter::Telegram(off)};
    EXPECT_EQ(b.preferred_throttle_ms(), 1000u);
    EXPECT_EQ(**run_sync(b.send_message_returning_id("8", "x")), "100");
    tg->disabled = false;
    tg->log.fail_next("draft", "boom");
    auto failed = run_sync(a.send_message_returning_id("7", "y"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), TelegramError{.message = "boom"}.text());
}

TEST_F(AdapterTest, TelegramIdsReactionsAndMedia) {
    auto tg = std::make_shared<test::RecordingTelegram>();
    AnyAdapter a{AnyAdapter::Telegram(tg)};
    auto bad = run_sync(a.delete_message("7", "12a"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Invalid message_id: ")) << bad.error();
    ASSERT_TRUE(run_sync(a.delete_message("7", "-100")));
    test::run_void(a.ack_processing("7", ""));
    test::run_void(a.ack_processing("7", "+"));
    test::run_void(a.ack_processing("7", "42"));
    test::run_void(a.ack_clear("7", "42"));
    auto photo = run_sync(a.send_photo("7", "PNG", "a.png", std::nullopt));
    EXPECT_EQ(*photo, std::optional<std::string>("77"));
    (void)run_sync(a.send_file("7", "PDF", "a.pdf", "application/pdf", std::string("cap")));
    EXPECT_EQ(tg->log.take(), (Lines{
                                  R"(api deleteMessage {"chat_id":"7","message_id":-100})",
                                  "react 7 42 [⚡]",
                                  "react 7 42 []",
                                  "multipart sendPhoto chat_id=7 photo=PNG(image/png)",
                                  "multipart sendDocument chat_id=7 document=PDF(application/pdf) caption=cap",
                              }));
    auto q = run_sync(a.send_question_card("7", AskUserQuestionPayload{}));
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), kQuestionCardUnsupported);
    EXPECT_EQ(run_sync(a.start_reply_dispatch("r")).error(), kReplyDispatchUnsupported);
    EXPECT_EQ(run_sync(a.update_reply_stream("s", "c", 1, false)).error(), kReplyStreamUnsupported);
    EXPECT_TRUE(tg->log.take().empty());
    EXPECT_EQ(*run_sync(a.verify_connection()), "pm_bot");
    EXPECT_EQ(parse_message_id("9223372036854775807").value(), INT64_MAX);
    EXPECT_FALSE(parse_message_id("9223372036854775808"));
    EXPECT_EQ(parse_message_id("-9223372036854775808").value(), INT64_MIN);
}

TEST_F(AdapterTest, DingtalkCardsAndTexts) {
    auto dt = std::make_shared<test::RecordingDingtalk>();
    AnyAdapter a{AnyAdapter::Dingtalk(dt)};
    EXPECT_EQ(*run_sync(a.send_message_returning_id("c", "hello")), std::nullopt);
    dt->cards = true;
    EXPECT_EQ(*run_sync(a.send_message_returning_id("c", "hello")), std::nullopt);  // no template
    dt->template_id = "tpl";
    auto id = run_sync(a.send_message_returning_id("c", "hello"));
    ASSERT_TRUE(id && *id);
    EXPECT_EQ((*id)->size(), 36u);
    dt->log.fail_next("card", "quota");
    EXPECT_EQ(*run_sync(a.send_message_returning_id("c", "again")), std::nullopt);
    EXPECT_TRUE(run_sync(a.delete_message("c", "x")));
    (void)run_sync(a.send_photo("c", "b", "p.png", std::nullopt));
    (void)run_sync(a.send_file("c", "b", "a.pdf", "application/pdf", std::string("see")));
    ASSERT_TRUE(run_sync(a.update_approval_status("c", "m", "deny")));
    (void)run_sync(a.send_approval_card("c", "rid-1", "Bash", std::string(501, 'x')));
    const auto lines = dt->log.take();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "card c hello");
    EXPECT_EQ(lines[2], "send c [图片]");
    EXPECT_EQ(lines[3], "send c 📎 a.pdf\n\nsee");
    EXPECT_EQ(lines[4], "send c ❌ 工具授权已处理: deny");
    EXPECT_NE(lines[5].find(std::string(500, 'x') + "...\n```"), std::string::npos);
    EXPECT_NE(lines[5].find("**请求ID**: `rid-1`"), std::string::npos);
    EXPECT_EQ(a.preferred_throttle_ms(), 1000u);
    EXPECT_EQ(a.message_limit(), 20000u);
}

TEST_F(AdapterTest, FeishuCardsFinalizeAndFallbacks) {
    auto fs = std::make_shared<test::RecordingFeishu>();
    AnyAdapter a{AnyAdapter::Feishu(fs)};
    auto card = run_sync(a.send_approval_card("oc", "r", "Bash", std::string(200, 'y')));
    EXPECT_EQ(*card, std::optional<std::string>("om_1"));
    auto line = fs->log.take().at(0);
    EXPECT_TRUE(line.starts_with("api POST /im/v1/messages?receive_id_type=chat_id ")) << line;
    EXPECT_EQ(line.find("..."), std::string::npos);  // 200 characters are shown whole
    fs->log.fail_next("api", "token");
    card = run_sync(a.send_approval_card("oc", "r", "Bash", "ls"));
    EXPECT_EQ(*card, std::optional<std::string>("om_t"));
    EXPECT_TRUE(fs->log.take().at(1).starts_with("text oc 🔒 工具使用请求\n\n工具: Bash\n内容: ls"));
    ASSERT_TRUE(run_sync(a.update_approval_status("oc", "om_1", "denied")));
    line = fs->log.take().at(0);
    EXPECT_NE(line.find("red"), std::string::npos);
    EXPECT_NE(line.find("❌ 此请求已拒绝"), std::string::npos);

    ASSERT_TRUE(run_sync(a.finalize_message("oc", "om_p", "```code```")));
    EXPECT_EQ(fs->log.take(), (Lines{"card oc ```code```", "delete om_p"}));
    fs->log.fail_next("card", "down");
    ASSERT_TRUE(run_sync(a.finalize_message("oc", "om_p", "```code```")));
    EXPECT_EQ(fs->log.take(), (Lines{"card oc ```code```", "edit om_p ```code```"}));
    ASSERT_TRUE(run_sync(a.update_question_status("oc", "om_q", "expired")));
    EXPECT_EQ(fs->log.take(), (Lines{"question-status om_q expired"}));
}

TEST_F(AdapterTest, BridgeFinalizeAndReplyOperations) {
    auto br = std::make_shared<test::RecordingBridge>();
    AnyAdapter a{AnyAdapter::Bridge(br)};
    EXPECT_EQ(a.preferred_throttle_ms(), 300u);
    br->log.fail_next("edit", "status:501:Bridge edit-message returned 501 Not Implemented: no");
    ASSERT_TRUE(run_sync(a.finalize_message("c", "m1", "final")));
    EXPECT_EQ(br->log.take(), (Lines{"edit c m1 final", "delete c m1", "send c final"}));
    br->log.fail_next("edit", "status:500:boom");
    EXPECT_FALSE(run_sync(a.finalize_message("c", "m1", "final")));
    br->log.take();
    br->edit = false;
    ASSERT_TRUE(run_sync(a.finalize_message("c", "m1", "final")));
    EXPECT_EQ(br->log.take(), (Lines{"delete c m1", "send c final"}));
    (void)run_sync(a.send_photo("c", "b", "p.png", std::string("cap")));
    (void)run_sync(a.send_file("c", "b", "a.pdf", "application/pdf", std::nullopt));
    EXPECT_EQ(br->log.take(), (Lines{"media c image p.png - cap", "media c file a.pdf application/pdf -"}));
    EXPECT_EQ(*run_sync(a.start_reply_stream("r", "c", "Hel")), "s1");
    ASSERT_TRUE(run_sync(a.abort_reply_dispatch("r", "cancelled", Json::object())));
    EXPECT_EQ(br->log.take(), (Lines{R"(op /start-stream {"chatId":"c","initialContent":"Hel","requestId":"r"})",
                                     R"(op /abort-dispatch {"reason":"cancelled","requestId":"r","terminalPayload":{}})"}));
    EXPECT_EQ(*run_sync(a.send_approval_card("c", "r", "t", "i")), std::nullopt);
    EXPECT_EQ(*run_sync(a.verify_connection()), "Bridge Bot");
}

TEST_F(AdapterTest, FinalizeBlockChoosesEditOrResend) {
    auto tg = std::make_shared<test::RecordingTelegram>();
    tg->drafts = false;
    AnyAdapter a{AnyAdapter::Telegram(tg)};
    const std::string exact(4096, 'a');
    struct Row {
        const char* name;
        std::optional<std::string> draft;
        std::string text;
        bool fail_edit;
        Lines want;
    } rows[] = {
        {"empty", std::string("5"), "", false, {}},
        {"draft preview", std::string("draft:9"), "done", false, {"send 7 done"}},
        {"no draft", std::nullopt, "done", false, {"send 7 done"}},
        {"exact limit", std::string("5"), exact, false, {"edit 7 5 " + exact}},
        {"one byte more", std::string("5"), exact + "b", false,
         {R"(api deleteMessage {"chat_id":"7","message_id":5})", "send 7 " + exact + "b"}},
        {"edit fails", std::string("5"), "done", true, {"edit 7 5 done", "send 7 done"}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.fail_edit) tg->log.fail_next("edit", "gone");
        test::run_void(finalize_block(row.draft, a, "7", row.text));
        EXPECT_EQ(tg->log.take(), row.want);
    }
}

} // namespace
} // namespace pm::im
