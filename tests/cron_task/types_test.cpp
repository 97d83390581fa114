#include "cron_task/types.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/time_text.hpp"

#include <gtest/gtest.h>

namespace pm::cron_task {
namespace {

Json types_json(std::string_view text) {
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Json());
}

struct ScheduleCase {
    std::string_view input;
    std::string_view written;  // empty: refused
    std::string_view error_part;
};
constexpr ScheduleCase kScheduleCases[] = {
    {R"({"kind":"every","minutes":30})", R"({"kind":"every","minutes":30})", ""},
    {R"({"minutes":30,"kind":"every","start_at":"2025-01-01T00:00:00Z","catch_up_window":{"timezone":"UTC","start":"09:00","end":"17:00"}})",
     R"({"kind":"every","minutes":30,"start_at":"2025-01-01T00:00:00Z","catch_up_window":{"timezone":"UTC","start":"09:00","end":"17:00"}})",
     ""},
    {R"({"kind":"cron","expr":"0 9 * * *"})", R"({"kind":"cron","expr":"0 9 * * *","tz":null})", ""},
    {R"({"kind":"cron","expr":"0 9 * * *","tz":"Asia/Shanghai"})",
     R"({"kind":"cron","expr":"0 9 * * *","tz":"Asia/Shanghai"})", ""},
    {R"({"kind":"at","at":"not a time"})", R"({"kind":"at","at":"not a time"})", ""},
    {R"({"kind":"every","minutes":5,"startAt":"x"})", R"({"kind":"every","minutes":5})", ""},
    {R"({"kind":"loop","minutes":3})", R"({"kind":"loop"})", ""},
    {R"({"kind":"every","startAt":"x"})", "", "missing field `minutes`"},
    {R"({"minutes":3})", "", "missing field `kind`"},
    {R"({"kind":"weekly"})", "", "unknown variant `weekly`, expected one of `at`, `every`, `cron`, `loop`"},
    {R"({"kind":"every","minutes":-1})", "", "u32"},
    {R"({"kind":"every","minutes":4294967296})", "", "u32"},
    {R"({"kind":"at"})", "", "missing field `at`"},
    {R"("every")", "", "internally tagged enum CronSchedule"},
};

TEST(CronRecordCodec, Schedules) {
    for (auto [input, written, error_part] : kScheduleCases) {
        SCOPED_TRACE(input);
        auto schedule = cron_schedule_from_json(types_json(input));
        if (written.empty()) {
            ASSERT_FALSE(schedule.has_value());
            EXPECT_NE(schedule.error().find(error_part), std::string::npos) << schedule.error();
            continue;
        }
        ASSERT_TRUE(schedule.has_value()) << schedule.error();
        EXPECT_EQ(cron_schedule_to_json(*schedule).dump(), written);
    }
}

constexpr std::string_view kMinimalRow =
    R"({"id":"c1","workspacePath":"/w","sessionId":"","prompt":"p","intervalMinutes":15,"status":"running","createdAt":"2025-01-02T03:04:05+08:00"})";

TEST(CronRecordCodec, RowDefaultsAndWrittenForm) {
    Instant now = *parse_rfc3339_exact("2026-01-01T00:00:00Z");
    auto row = cron_task_from_json(types_json(kMinimalRow), now);
    ASSERT_TRUE(row.has_value()) << row.error();
    EXPECT_EQ(row->run_mode, RunMode::single_session);
    EXPECT_TRUE(row->notify_enabled);
    EXPECT_EQ(row->provider_intent, ProviderIntent::follow_agent);
    EXPECT_EQ(row->permission_mode, "");
    EXPECT_EQ(row->execution_count, 0u);
    EXPECT_EQ(row->end_conditions, EndConditions{});
    EXPECT_EQ(row->updated_at, now);  // a row without updatedAt looks changed when read
    EXPECT_EQ(cron_task_to_text(*row),
              R"({"id":"c1","workspacePath":"/w","sessionId":"","prompt":"p","intervalMinutes":15,)"
              R"("endConditions":{"aiCanExit":false},"runMode":"single_session","status":"running","executionCount":0,)"
              R"("createdAt":"2025-01-01T19:04:05Z","lastExecutedAt":null,"notifyEnabled":true,"tabId":null,)"
              R"("exitReason":null,"permissionMode":"","providerIntent":"followAgent","updatedAt":"2026-01-01T00:00:00Z"})");
}

TEST(CronRecordCodec, RetiredFieldsAreReadNeverWritten) {
    Json row = types_json(kMinimalRow);
    row["providerEnv"] = Json{{"apiKey", "k"}};
    row["taskId"] = "t9";
    row["tabId"] = nullptr;
    row["lastExecutedAt"] = "2025-01-01T00:00:00.500Z";
    row["schedule"] = nullptr;
    row["runtimeConfig"] = Json{{"b", 1}, {"a", 2}};
    auto decoded = cron_task_from_json(row, Instant{});
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->task_id, std::optional<std::string>("t9"));
    EXPECT_TRUE(decoded->provider_env.has_value());
    EXPECT_FALSE(decoded->schedule.has_value());
    auto text = cron_task_to_text(*decoded);
    EXPECT_EQ(text.find("providerEnv"), std::string::npos);
    EXPECT_EQ(text.find("taskId"), std::string::npos);
    EXPECT_NE(text.find(R"("lastExecutedAt":"2025-01-01T00:00:00.500Z")"), std::string::npos);
    EXPECT_NE(text.find(R"("tabId":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("runtimeConfig":{"a":2,"b":1})"), std::string::npos);
}

struct RowFault {
    const char* label;
    const char* key;
    Json value;  // null with `remove` false sets null
    bool remove;
    std::string_view error_part;
};

TEST(CronRecordCodec, RowFaults) {
    const RowFault faults[] = {
        {"createdAt missing", "createdAt", nullptr, true, "missing field `createdAt`"},
        {"id missing reported first", "id", nullptr, true, "missing field `id`"},
        {"null notifyEnabled", "notifyEnabled", nullptr, false, "invalid type: null"},
        {"null endConditions", "endConditions", nullptr, false, "invalid type: null"},
        {"endConditions without aiCanExit", "endConditions", Json{{"maxExecutions", 3}}, false,
         "missing field `aiCanExit`"},
        {"task store spelling of runMode", "runMode", "single-session", false,
         "unknown variant `single-session`, expected one of `single_session`, `new_session`"},
        {"unknown status", "status", "paused", false, "unknown variant `paused`"},
        {"numeric prompt", "prompt", 3, false, "invalid type: integer `3`, expected a string"},
        {"delivery without chat", "delivery", Json{{"botId", "b"}, {"platform", "p"}}, false, "missing field `chatId`"},
        {"fractional interval", "intervalMinutes", 1.5, false, "u32"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.label);
        Json row = types_json(kMinimalRow);
        if (f.remove) row.erase(f.key);
        else row[f.key] = f.value;
        auto decoded = cron_task_from_json(row, Instant{});
        ASSERT_FALSE(decoded.has_value());
        EXPECT_NE(decoded.error().find(f.error_part), std::string::npos) << decoded.error();
    }
    // An enumeration may also be written as an object holding only its name.
    Json row = types_json(kMinimalRow);
    row["runMode"] = Json{{"new_session", nullptr}};
    auto decoded = cron_task_from_json(row, Instant{});
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->run_mode, RunMode::new_session);
}

TEST(CronRecordCodec, CreateInput) {
    auto minimal = cron_task_config_from_json(
        types_json(R"({"workspacePath":"/w","sessionId":"s","prompt":"p","intervalMinutes":10,"run_mode":"x"})"));
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_EQ(minimal->run_mode, RunMode::single_session);
    EXPECT_TRUE(minimal->notify_enabled);
    EXPECT_EQ(minimal->permission_mode, "");
    EXPECT_FALSE(minimal->schedule.has_value());

    auto no_interval = cron_task_config_from_json(
        types_json(R"({"workspacePath":"/w","sessionId":"s","prompt":"p","schedule":{"kind":"every","minutes":5}})"));
    ASSERT_FALSE(no_interval.has_value());
    EXPECT_NE(no_interval.error().find("missing field `intervalMinutes`"), std::string::npos);

    auto with_env = cron_task_config_from_json(types_json(
        R"({"workspacePath":"/w","sessionId":"s","prompt":"p","intervalMinutes":1,"providerEnv":{"apiKey":"k"},"schedule":{"kind":"loop"}})"));
    ASSERT_TRUE(with_env.has_value()) << with_env.error();
    EXPECT_TRUE(with_env->provider_env.has_value());
    EXPECT_TRUE(is_loop(*with_env->schedule));
}

} // namespace
} // namespace pm::cron_task
