#include "im/model/health.hpp"

#include "pm/json.hpp"

#include <gtest/gtest.h>

namespace pm::im {
namespace {

constexpr std::string_view kFullState = R"({
  "botUsername": "helper_bot",
  "status": "online",
  "uptimeSeconds": 120,
  "lastMessageAt": "2026-01-05T09:30:00.250+00:00",
  "activeSessions": [
    {
      "sessionKey": "im:telegram:private:42",
      "sessionId": "s-1",
      "sourceType": "private",
      "sourceId": "42",
      "sourceDisplayName": "Ann",
      "lastSenderName": "Ann",
      "workspacePath": "/w",
      "messageCount": 3,
      "metadataBirthPending": true,
      "metadataIndexed": false,
      "lastActive": "2026-01-05T09:30:00+00:00"
    }
  ],
  "errorMessage": null,
  "restartCount": 4294967295,
  "bufferedMessages": 2,
  "lastPersisted": "2026-01-05T09:30:05+00:00"
})";

TEST(ImHealthStateTest, PrettyTextRoundTripsByteForByte) {
    auto state = parse_im_health_state(kFullState);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->status, ImStatus::Online);
    EXPECT_EQ(state->restart_count, 4294967295u);
    ASSERT_EQ(state->active_sessions.size(), 1u);
    EXPECT_TRUE(state->active_sessions[0].metadata_birth_pending);
    EXPECT_EQ(im_health_state_text(*state), kFullState);
}

TEST(ImHealthStateTest, FreshRecordWritesEveryOptionalAsNullAndReadsBack) {
    auto fresh = ImHealthState::fresh(WallTime{} + std::chrono::milliseconds(1767605400250));
    const std::string text = im_health_state_text(fresh);
    EXPECT_EQ(text, R"({
  "botUsername": null,
  "status": "stopped",
  "uptimeSeconds": 0,
  "lastMessageAt": null,
  "activeSessions": [],
  "errorMessage": null,
  "restartCount": 0,
  "bufferedMessages": 0,
  "lastPersisted": "2026-01-05T09:30:00.250+00:00"
})");
    EXPECT_EQ(*parse_im_health_state(text), fresh);
}

// Edits of the fresh record's text that the reader must refuse or accept.
TEST(ImHealthStateTest, RefusesTheWholeFileOnAnyBadValue) {
    const std::string base = R"({"status":"stopped","uptimeSeconds":0,"activeSessions":[],"restartCount":0,)"
                             R"("bufferedMessages":0,"lastPersisted":"x")";
    const std::string session = R"({"sessionKey":"k","sessionId":"s","sourceType":"group","workspacePath":"/w",)"
                                R"("lastActive":"t")";
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {base + "}", true},
        {base + R"(,"unknown":{"a":1}})", true},
        {R"({"status":"Online",)" + base.substr(20) + "}", false},
        {R"({"status":{"error":null},)" + base.substr(20) + "}", true},
        {base + R"(,"status":"online"})", false},  // repeated key
        {R"({"status":"stopped","uptimeSeconds":0,"activeSessions":[],"restartCount":0,"bufferedMessages":0})", false},
        {R"({"status":"stopped","uptimeSeconds":0,"restartCount":0,"bufferedMessages":0,"lastPersisted":"x"})", false},
        {R"({"status":"stopped","uptimeSeconds":-1,"activeSessions":[],"restartCount":0,"bufferedMessages":0,"lastPersisted":"x"})", false},
        {R"({"status":"stopped","uptimeSeconds":1.5,"activeSessions":[],"restartCount":0,"bufferedMessages":0,"lastPersisted":"x"})", false},
        {R"({"status":"stopped","uptimeSeconds":0,"activeSessions":[],"restartCount":4294967296,"bufferedMessages":0,"lastPersisted":"x"})", false},
        {R"({"status":"stopped","uptimeSeconds":0,"activeSessions":[],"restartCount":0,"bufferedMessages":0,"lastPersisted":null})", false},
        {R"({"status":"stopped","uptimeSeconds":0,"activeSessions":[)" + session + R"(,"messageCount":1}],"restartCount":0,"bufferedMessages":0,"lastPersisted":"x"})", true},
        {R"({"status":"stopped","uptimeSeconds":0,"activeSessions":[)" + session + R"(}],"restartCount":0,"bufferedMessages":0,"lastPersisted":"x"})", false},
        {R"({"status":"stopped","uptimeSeconds":0,"activeSessions":[)" + session + R"(,"messageCount":1,"sourceType":"Group"}],"restartCount":0,"bufferedMessages":0,"lastPersisted":"x"})", false},
        {"[]", false},
        {"{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_im_health_state(c.text);
        EXPECT_EQ(r.has_value(), c.accepted) << (r ? std::string() : r.error());
    }
}

TEST(ImHealthStateTest, ErrorsNameTheKeyPath) {
    auto r = parse_im_health_state(
        R"({"status":"stopped","uptimeSeconds":0,"activeSessions":[{"sessionKey":"k","sessionId":"s","sourceType":"private",)"
        R"("workspacePath":"/w","lastActive":"t"}],"restartCount":0,"bufferedMessages":0,"lastPersisted":"x"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "activeSessions[0].messageCount: missing");
    auto dup = parse_im_health_state(R"({"status":"stopped","status":"online"})");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().find("duplicate key status"), std::string::npos) << dup.error();
}

TEST(ImActiveSessionTest, AbsentFlagsAreFalseAndNullSourceIsNone) {
    for (std::string_view source : {R"("sourceId":null,)", ""}) {
        auto text = std::string(R"({"sessionKey":"k","sessionId":"s","sourceType":"private",)") + std::string(source) +
                    R"("workspacePath":"/w","messageCount":0,"lastActive":"t","extra":1})";
        auto s = read_im_active_session(Json::parse(text), "");
        ASSERT_TRUE(s) << s.error();
        EXPECT_FALSE(s->source_id);
        EXPECT_FALSE(s->metadata_birth_pending);
        EXPECT_FALSE(s->metadata_indexed);
        EXPECT_EQ(im_active_session_json(*s).dump(),
                  R"({"sessionKey":"k","sessionId":"s","sourceType":"private","sourceId":null,"sourceDisplayName":null,)"
                  R"("lastSenderName":null,"workspacePath":"/w","messageCount":0,"metadataBirthPending":false,)"
                  R"("metadataIndexed":false,"lastActive":"t"})");
    }
}

TEST(StatusRowsTest, CompactFormsKeepKeyOrderAndNulls) {
    ImHealthState saved = ImHealthState::fresh(WallTime{});
    saved.status = ImStatus::Error;
    saved.error_message = "boom";
    saved.restart_count = 2;
    auto row = ChannelStatus::from_saved_health("c1", ImPlatform::openclaw("wx"), std::nullopt, saved);
    EXPECT_EQ(channel_status_json(row).dump(),
              R"({"channelId":"c1","channelType":"openclaw:wx","name":null,"status":"error","botUsername":null,)"
              R"("uptimeSeconds":0,"lastMessageAt":null,"activeSessions":[],"errorMessage":"boom","restartCount":2,)"
              R"("bufferedMessages":0,"bindUrl":null,"bindCode":null})");

    AgentStatus agent{"a1", "Helper", true, {row}};
    auto map = agent_status_map_json({agent});
    EXPECT_EQ(map.begin().key(), "a1");
    EXPECT_EQ(map["a1"].dump().substr(0, 62), R"({"agentId":"a1","agentName":"Helper","enabled":true,"channels")");

    ImConversation conv{"s", "k", ImSourceType::Group, "", "/w", 7, "t"};
    EXPECT_EQ(im_conversation_json(conv).dump(),
              R"({"sessionId":"s","sessionKey":"k","sourceType":"group","sourceId":"","workspacePath":"/w",)"
              R"("messageCount":7,"lastActive":"t"})");

    ImBotStatus bot;
    bot.bind_code = "B1";
    EXPECT_EQ(im_bot_status_json(bot).dump(),
              R"({"status":"online","botUsername":null,"uptimeSeconds":0,"lastMessageAt":null,"activeSessions":[],)"
              R"("errorMessage":null,"restartCount":0,"bufferedMessages":0,"bindUrl":null,"bindCode":"B1"})");
    EXPECT_EQ(im_status_json(ImStatus::Connecting), Json("connecting"));
    EXPECT_TRUE(im_status_alive(ImStatus::Connecting));
    EXPECT_FALSE(im_status_alive(ImStatus::Stopped));
}

} // namespace
} // namespace pm::im
