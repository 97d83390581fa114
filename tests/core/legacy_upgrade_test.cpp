#include "core/legacy_upgrade.hpp"
#include "core/workspace_path.hpp"

#include <gtest/gtest.h>

using namespace pm::core::legacy_upgrade;
using pm::core::workspace_path::normalize_workspace_path_identity;

namespace {

TEST(WorkspacePathIdentity, Table) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"/Users/a/Project/", "/Users/a/Project"},
        {"/", "/"},
        {"///", "//"},
        {"C:\\Work\\", "c:/work"},
        {"C:/", "c:/"},
        {"C:", "c:"},
        {"\\\\Server\\Share\\", "//server/share"},
        {"//", "//"},
        {"relative/dir/", "relative/dir"},
        {"rel\\dir\\", "rel\\dir\\"},  // not a drive path: backslashes are kept
        {"/Users/A/B", "/Users/A/B"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_workspace_path_identity(c.input), c.expected);
    }
}

TEST(LegacyUpgrade, WorkspaceIdForFirstMatchingAgent) {
    LegacyCronTask task;
    task.workspace_path = "C:\\Work\\";
    std::vector<AgentWorkspace> agents = {{"a1", "/other"}, {"a2", "c:/work"}, {"a3", "C:/Work/"}};
    EXPECT_EQ(workspace_id_for(task, agents), "a2");
    EXPECT_EQ(workspace_id_for(task, {}), std::nullopt);
    task.workspace_path = "/nowhere";
    EXPECT_EQ(workspace_id_for(task, agents), std::nullopt);
}

TEST(LegacyUpgrade, TruncateChars) {
    std::string name130(130, 'x');
    std::string expected = std::string(119, 'x') + "…";
    EXPECT_EQ(truncate_chars(name130, 120), expected);
    EXPECT_EQ(truncate_chars(std::string(120, 'y'), 120), std::string(120, 'y'));
    // Characters, not bytes: five two-byte characters fit into five.
    EXPECT_EQ(truncate_chars("ééééé", 5), "ééééé");
    EXPECT_EQ(truncate_chars("éééééé", 5), "éééé…");
}

TEST(LegacyUpgrade, NameTable) {
    struct Case {
        std::optional<std::string> name;
        std::string prompt;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"  Weekly  ", "ignored", "Weekly"},
        {std::string(130, 'n'), "", std::string(119, 'n') + "…"},
        {"   ", "\n \r\n   Daily report   \r\nsecond", "Daily report"},
        {std::nullopt, std::string(70, 'p'), std::string(59, 'p') + "…"},
        {std::nullopt, " \n\t\n", "未命名定时任务"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        LegacyCronTask task;
        task.name = c.name;
        task.prompt = c.prompt;
        EXPECT_EQ(migration_input(task, "w").name, c.expected);
    }
}

TEST(LegacyUpgrade, ProviderRoutingAndStatusTable) {
    struct Case {
        const char* label;
        std::optional<std::string> runtime;
        std::optional<std::string> provider_id;
        std::optional<std::string> model;
        ProviderIntent intent;
        bool provider_env;
        MigratedStatus status;
        std::optional<std::string> expected_provider;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"external runtime needs no provider", "codex", "p1", std::nullopt, ProviderIntent::Subscription, true,
         MigratedStatus::Running, std::nullopt, "migrated from legacy cron (running)"},
        {"credentials never copied", "builtin", "p1", "m", ProviderIntent::Explicit, true, MigratedStatus::Blocked,
         std::nullopt, "Legacy provider credentials were not copied; select a provider before rerun"},
        {"provider without model", std::nullopt, "p1", std::nullopt, ProviderIntent::Explicit, false,
         MigratedStatus::Blocked, std::nullopt,
         "Legacy provider routing has no model; select a provider and model before rerun"},
        {"subscription with model", "builtin", std::nullopt, "m", ProviderIntent::Subscription, false,
         MigratedStatus::Running, "anthropic-sub", "migrated from legacy cron (running)"},
        {"subscription without model", "builtin", std::nullopt, std::nullopt, ProviderIntent::Subscription, false,
         MigratedStatus::Blocked, std::nullopt, "Legacy subscription routing has no model; select a model before rerun"},
        {"provider copied", std::nullopt, "p2", "m", ProviderIntent::Explicit, false, MigratedStatus::Running, "p2",
         "migrated from legacy cron (running)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LegacyCronTask task;
        task.runtime = c.runtime;
        task.provider_id = c.provider_id;
        task.model = c.model;
        task.provider_intent = c.intent;
        task.has_provider_env = c.provider_env;
        auto in = migration_input(task, "w");
        EXPECT_EQ(in.status, c.status);
        EXPECT_EQ(in.provider_id, c.expected_provider);
        EXPECT_EQ(in.status_message, c.message);
    }
}

TEST(LegacyUpgrade, ScheduleAndDoneStatus) {
    LegacyCronTask task;
    task.interval_minutes = 1;
    auto in = migration_input(task, "w");
    EXPECT_EQ(in.execution_mode, ExecutionMode::Recurring);
    EXPECT_EQ(in.interval_minutes, 5u);

    task.schedule = LegacyScheduleAt{"2024-03-07T10:11:12.5+01:00"};
    task.execution_count = 2;
    task.exit_reason = "finished";
    in = migration_input(task, "w");
    EXPECT_EQ(in.execution_mode, ExecutionMode::Scheduled);
    EXPECT_EQ(in.dispatch_at, 1709802672500);
    EXPECT_EQ(in.status, MigratedStatus::Done);
    EXPECT_EQ(in.status_message, "migrated from legacy cron (done: finished)");

    task.schedule = LegacyScheduleAt{"not a date"};
    task.execution_count = 0;
    task.exit_reason.reset();
    in = migration_input(task, "w");
    EXPECT_EQ(in.dispatch_at, std::nullopt);
    EXPECT_EQ(in.status, MigratedStatus::Running);

    task.schedule = LegacyScheduleEvery{2, "2024-01-01T00:00:00Z", "{\"hours\":1}"};
    task.status = LegacyStatus::Stopped;
    task.exit_reason = "max runs";
    in = migration_input(task, "w");
    EXPECT_EQ(in.interval_minutes, 2u);  // no minimum for explicit schedules
    EXPECT_EQ(in.start_at, "2024-01-01T00:00:00Z");
    EXPECT_EQ(in.recurring_window, "{\"hours\":1}");
    EXPECT_EQ(in.status, MigratedStatus::Done);
    EXPECT_EQ(in.status_message, "migrated from legacy cron (done: max runs)");

    task.schedule = LegacyScheduleCron{"0 9 * * *", "Asia/Shanghai"};
    task.exit_reason.reset();
    in = migration_input(task, "w");
    EXPECT_EQ(in.cron_expression, "0 9 * * *");
    EXPECT_EQ(in.cron_timezone, "Asia/Shanghai");
    EXPECT_EQ(in.interval_minutes, std::nullopt);
    EXPECT_EQ(in.status, MigratedStatus::Stopped);
    EXPECT_EQ(in.status_message, "migrated from legacy cron (stopped)");
}

TEST(LegacyUpgrade, CopiedFields) {
    LegacyCronTask task;
    task.workspace_path = "/w";
    task.prompt = "p";
    task.session_id = "  sid-1 ";
    task.permission_mode = "";
    task.source_bot_id = "bot7";
    task.delivery = LegacyDelivery{"b", "c"};
    task.notify_enabled = true;
    task.end_conditions.deadline = std::chrono::system_clock::time_point(std::chrono::milliseconds(1234));
    task.end_conditions.max_executions = 3;
    task.end_conditions.ai_can_exit = true;
    auto in = migration_input(task, "ws");
    EXPECT_EQ(in.workspace_id, "ws");
    EXPECT_EQ(in.preselected_session_id, "sid-1");
    EXPECT_EQ(in.permission_mode, std::nullopt);
    EXPECT_EQ(in.tags, std::vector<std::string>{"bot:bot7"});
    EXPECT_TRUE(in.notification.desktop);
    EXPECT_EQ(in.notification.bot_channel_id, "b");
    EXPECT_EQ(in.notification.bot_thread, "c");
    EXPECT_EQ(in.notification.events, (std::vector<std::string>{"done", "blocked", "endCondition"}));
    EXPECT_EQ(in.end_conditions.deadline, 1234);
    EXPECT_EQ(in.end_conditions.max_executions, 3u);
    EXPECT_TRUE(in.end_conditions.ai_can_exit);

    task.run_mode = RunMode::NewSession;
    task.permission_mode = "plan";
    in = migration_input(task, "ws");
    EXPECT_EQ(in.preselected_session_id, std::nullopt);
    EXPECT_EQ(in.permission_mode, "plan");
    task.run_mode = RunMode::SingleSession;
    task.session_id = "   ";
    EXPECT_EQ(migration_input(task, "ws").preselected_session_id, std::nullopt);
}

TEST(LegacyUpgrade, Rfc3339) {
    EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(parse_rfc3339_ms("2024-02-29T23:59:59.999Z"), 1709251199999);
    EXPECT_EQ(parse_rfc3339_ms("2023-02-29T00:00:00Z"), std::nullopt);
    EXPECT_EQ(parse_rfc3339_ms("2024-01-01T00:00:00"), std::nullopt);  // no offset
    EXPECT_EQ(parse_rfc3339_ms("1969-12-31T23:00:00-01:00"), 0);
}

} // namespace
