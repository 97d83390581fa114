#include "im/model/messages.hpp"

#include "pm/json.hpp"

#include <gtest/gtest.h>

namespace pm::im {
namespace {

TEST(PendingCronEventTest, CompactFormKeepsItsKeyOrderAndNulls) {
    PendingCronEvent e;
    e.task_id = "t1";
    e.content = "done";
    e.timestamp = 1700000000123;
    EXPECT_EQ(pending_cron_event_json(e),
              R"({"targetSessionKey":null,"event":"cron_complete","taskId":"t1","content":"done",)"
              R"("timestamp":1700000000123,"fromSessionId":null,"fromLabel":null})");
    e.target_session_key = "k";
    e.from_label = "Daily";
    e.timestamp = -5;
    auto back = Json::parse(pending_cron_event_json(e));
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

} // namespace
} // namespace pm::im
