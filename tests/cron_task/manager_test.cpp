/*
 * Checks the conversions between the cron view of a job and the stored task, in both directions,
 * and the readers of the legacy cron file and the agent configuration. task_to_cron builds the
 * view from a task plus its document and run history on disk. task_input_from_cron_config and
 * task_update_from_cron_patch turn a cron request into a task's creation or update, or refuse it
 * with an error text. mgr_task and mgr_config supply a valid baseline, and a test's shape function
 * then changes the fields it is about.
 */
#include "cron_task/manager.hpp"

#include "cron_task/agent_configs.hpp"
#include "cron_task/cron_test_util.hpp"
#include "cron_task/run_records.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/time_text.hpp"
#include "support/temp_home.hpp"
#include "tasks/task_docs.hpp"

#include <gtest/gtest.h>

namespace pm::cron_task {
namespace {

using test::cron_write;

// A recurring task with neither an interval nor a cron expression set here. The shape runs last,
// so it can override any of the values above it; an empty function leaves the baseline as it is.
tasks::Task mgr_task(std::function<void(tasks::Task&)> shape = {}) {
    tasks::Task t;
    t.id = "t1";
    t.name = "job";
    t.workspace_id = "ws";
    t.workspace_path = "/w";
    t.execution_mode = tasks::TaskExecutionMode::recurring;
    t.created_at = 1000;
    t.updated_at = 2000;
    if (shape) shape(t);
    return t;
}

class CronConversion : public pm::test::TempHomeTest {
protected:
    CronViewContext context() const { return CronViewContext{home.data_dir(), nullptr, nullptr, home.data_dir()}; }
    // The context is built anew for each view, and the files under the data directory are read
    // again, so a test may rewrite them between two calls.
    CronTask view(const tasks::Task& t) const { return task_to_cron(t, context()); }
};

TEST_F(CronConversion, SessionsScheduleAndDelivery) {
    using tasks::TaskRunMode;
    auto two_sessions = [](tasks::Task& t) {
        t.session_ids = {"s1", "s2"};
        t.preselected_session_id = "pre";
    };
    auto v = view(mgr_task(two_sessions));
    EXPECT_EQ(v.run_mode, RunMode::new_session);
    // In the default new-session mode the latest session stands for the task: of s1 and s2 it is
    // s2, and the preselected one is passed over.
    EXPECT_EQ(v.session_id, "s2");
    EXPECT_EQ(v.internal_session_id, std::optional<std::string>("s2"));
    v = view(mgr_task([&](tasks::Task& t) {
        two_sessions(t);
        t.run_mode = TaskRunMode::single_session;
    }));
    // In single-session mode the preselected session wins over the sessions already run.
    EXPECT_EQ(v.session_id, "pre");
    v = view(mgr_task());
    // A task without sessions gives an empty text here but an unset internal id, so the two fields
    // have to be tested differently.
    EXPECT_EQ(v.session_id, "");
    EXPECT_FALSE(v.internal_session_id.has_value());

    // A blank cron expression is an interval schedule of 60 minutes.
    v = view(mgr_task([](tasks::Task& t) { t.cron_expression = "  "; }));
    EXPECT_EQ(v.interval_minutes, 60u);
    EXPECT_EQ(cron_schedule_to_json(*v.schedule).dump(), R"({"kind":"every","minutes":60})");
    v = view(mgr_task([](tasks::Task& t) {
        t.cron_expression = " 0 9 * * * ";
        t.cron_timezone = "Asia/Shanghai";
    }));
    // The expression is passed on with its outer blanks; trimming serves just to decide whether it
    // is blank.
    EXPECT_EQ(cron_schedule_to_json(*v.schedule).dump(), R"({"kind":"cron","expr":" 0 9 * * * ","tz":"Asia/Shanghai"})");
    v = view(mgr_task([](tasks::Task& t) { t.execution_mode = tasks::TaskExecutionMode::scheduled; }));
    // A scheduled task without a dispatch time has no moment to show, so the view has no schedule
    // instead of an invented one.
    EXPECT_FALSE(v.schedule.has_value());
    v = view(mgr_task([](tasks::Task& t) {
        t.execution_mode = tasks::TaskExecutionMode::scheduled;
        t.dispatch_at = 1735689600500;
    }));
    // dispatch_at counts milliseconds since the epoch: 1735689600500 is half a second past
    // midnight UTC on 1 January 2025, and the fraction survives in the text.
    EXPECT_EQ(cron_schedule_to_json(*v.schedule).dump(), R"({"kind":"at","at":"2025-01-01T00:00:00.500+00:00"})");
    v = view(mgr_task([](tasks::Task& t) { t.execution_mode = tasks::TaskExecutionMode::loop; }));
    EXPECT_TRUE(is_loop(*v.schedule));
    v = view(mgr_task([](tasks::Task& t) { t.execution_mode = tasks::TaskExecutionMode::once; }));
    EXPECT_FALSE(v.schedule.has_value());

    v = view(mgr_task([](tasks::Task& t) { t.status = tasks::TaskStatus::verifying; }));
    // A task status without a cron counterpart of its own, such as verifying, is shown as stopped.
    EXPECT_EQ(v.status, CronStatus::stopped);
    // A task without notification settings still counts as notifying; it takes an explicit false
    // to turn that off.
    EXPECT_TRUE(view(mgr_task()).notify_enabled);
    EXPECT_FALSE(view(mgr_task()).delivery.has_value());
    v = view(mgr_task([](tasks::Task& t) {
        t.notification = tasks::NotificationConfig{false, "bot-1", std::nullopt, std::nullopt};
    }));
    ASSERT_TRUE(v.delivery.has_value());
    // A bot without a thread is enough for a delivery: the chat becomes _auto_, and the platform
    // is filled in since the settings carry none.
    EXPECT_EQ(cron_delivery_to_json(*v.delivery).dump(), R"({"botId":"bot-1","chatId":"_auto_","platform":"task-center"})");
    EXPECT_FALSE(v.notify_enabled);
    v = view(mgr_task([](tasks::Task& t) {
        t.notification = tasks::NotificationConfig{true, std::nullopt, "thread", std::nullopt};
    }));
    // The reverse does not hold, as a thread without a bot names no receiver.
    EXPECT_FALSE(v.delivery.has_value());

    v = view(mgr_task([](tasks::Task& t) { t.tags = {"x", "bot:", "bot:b2"}; }));
    // The first tag with the bot: prefix decides, even with nothing after it, so bot:b2 is not
    // reached and the result is an empty text, not an unset one.
    EXPECT_EQ(v.source_bot_id, std::optional<std::string>(""));
    EXPECT_EQ(view(mgr_task([](tasks::Task& t) { t.provider_id = "anthropic-sub"; })).provider_intent,
              ProviderIntent::subscription);
    // The subscription id is compared whole: one more character at its end makes it an ordinary
    // provider.
    EXPECT_EQ(view(mgr_task([](tasks::Task& t) { t.provider_id = "anthropic-sub2"; })).provider_intent,
              ProviderIntent::follow_agent);
}

// The prompt comes from the task's task.md and the last-run fields from the end of its history
// file; the task itself holds neither.
TEST_F(CronConversion, PromptAndLastRun) {
    auto dir = tasks::task_docs_dir(home.data_dir(), "t1");
    ASSERT_TRUE(dir.has_value());
    cron_write(*dir / "task.md", "do the thing\nsecond line");
    auto file = run_record_path(home.data_dir(), "t1");
    cron_write(file, run_record_line({1, false, 7, std::nullopt, std::string("boom")}) + "\n");
    auto v = view(mgr_task());
    EXPECT_EQ(v.prompt, "do the thing\nsecond line");
    EXPECT_EQ(v.last_run_ok, std::optional<bool>(false));
    EXPECT_EQ(v.last_run_duration_ms, std::optional<std::uint64_t>(7));
    EXPECT_EQ(v.last_error, std::optional<std::string>("boom"));
    // A garbage last line hides the earlier record.
    cron_write(file, run_record_line({1, true, 7, std::nullopt, std::nullopt}) + "\nnot json\n");
    v = view(mgr_task());
    // The reader looks at the last line and does not search back for a readable one, so the result
    // is unknown instead of an out-of-date success.
    EXPECT_FALSE(v.last_run_ok.has_value());
}

// Several values here need tidying on purpose: a slash at the path's end, blanks around the
// session, a CRLF in the prompt and an interval below the minimum.
CronTaskConfig mgr_config(std::function<void(CronTaskConfig&)> shape = {}) {
    CronTaskConfig c;
    c.workspace_path = "/w/";
    c.session_id = "  s1  ";
    c.prompt = "first\r\nsecond";
    c.interval_minutes = 1;
    if (shape) shape(c);
    return c;
}

TEST(CronCreateInput, Conversion) {
    std::vector<AgentOnDisk> agents{{"agent-7", true, "/w", std::nullopt, std::nullopt, false}};
    auto in = task_input_from_cron_config(mgr_config(), agents);
    ASSERT_TRUE(in.has_value()) << in.error();
    // The name is the prompt's first line without its carriage return: first\r\nsecond gives
    // first.
    EXPECT_EQ(in->name, "first");
    // The workspace id is the agent's, found by path, so /w/ in the config has to match the
    // agent's /w.
    EXPECT_EQ(in->workspace_id, "agent-7");
    EXPECT_EQ(in->execution_mode, tasks::TaskExecutionMode::recurring);
    // The plain interval of 1 is raised to the floor of 5 minutes.
    EXPECT_EQ(in->interval_minutes, std::optional<std::uint32_t>(5));
    EXPECT_EQ(in->preselected_session_id, std::optional<std::string>("s1"));
    EXPECT_FALSE(in->permission_mode.has_value());
    ASSERT_TRUE(in->notification.has_value());
    EXPECT_TRUE(in->notification->desktop);

    in = task_input_from_cron_config(mgr_config([](CronTaskConfig& c) {
                                         c.prompt = "";
                                         c.run_mode = RunMode::new_session;
                                         c.schedule = ScheduleEvery{1, std::nullopt, std::nullopt};
                                         c.provider_intent = ProviderIntent::subscription;
                                         c.provider_id = "other";
                                         c.source_bot_id = "b1";
                                         c.delivery = CronDelivery{"b1", "chat", "telegram"};
                                     }),
                                     {});
    ASSERT_TRUE(in.has_value()) << in.error();
    EXPECT_EQ(in->name, "定时任务");
    EXPECT_EQ(in->workspace_id, "/w");  // no agent: the path's own identity
    // An explicit schedule takes precedence over the plain interval and is not raised to 5: one
    // minute stays one minute.
    EXPECT_EQ(in->interval_minutes, std::optional<std::uint32_t>(1));
    // The config still carries s1, but a job that opens a new session for each run has no use for
    // a preselected one.
    EXPECT_FALSE(in->preselected_session_id.has_value());
    // The subscription intent overrides the provider id given beside it.
    EXPECT_EQ(in->provider_id, std::optional<std::string>("anthropic-sub"));
    EXPECT_EQ(in->tags, std::vector<std::string>{"bot:b1"});
    EXPECT_EQ(in->notification->bot_channel_id, std::optional<std::string>("b1"));
    EXPECT_EQ(in->notification->bot_thread, std::optional<std::string>("chat"));

    in = task_input_from_cron_config(mgr_config([](CronTaskConfig& c) {
                                         c.prompt = "\nbody";
                                         c.schedule = ScheduleAt{"2025-01-01T08:00:00+08:00"};
                                     }),
                                     {});
    ASSERT_TRUE(in.has_value()) << in.error();
    // The fallback name is for an empty prompt. This prompt has text, but its first line is empty,
    // and that empty line is taken as the name.
    EXPECT_EQ(in->name, "");
    EXPECT_EQ(in->execution_mode, tasks::TaskExecutionMode::scheduled);
    // 08:00 at +08:00 is midnight UTC, so the offset is applied before the time is stored as
    // milliseconds.
    EXPECT_EQ(in->dispatch_at, std::optional<std::int64_t>(1735689600000));
    EXPECT_FALSE(in->interval_minutes.has_value());

    // The text is the beginning of the expected error, since some refusals go on with details of
    // the value.
    struct Refusal {
        std::function<void(CronTaskConfig&)> shape;
        std::string_view text;
    };
    const Refusal refusals[] = {
        {[](CronTaskConfig& c) {
             // Both the loop and the credential snapshot are refusable; the expected text fixes
             // that the loop is reported first.
             c.schedule = ScheduleLoop{};
             c.provider_env = TaskProviderEnv{};
         },
         "Loop scheduling is retired; create a Session Goal"},
        {[](CronTaskConfig& c) { c.schedule = ScheduleAt{"tomorrow"}; }, "invalid at schedule: "},
        {[](CronTaskConfig& c) { c.provider_env = TaskProviderEnv{}; },
         "Credential snapshots are retired; create the task with providerId"},
        {[](CronTaskConfig& c) { c.provider_intent = ProviderIntent::explicit_snapshot; },
         "Explicit provider snapshots are retired; use providerId"},
        // The next run of a longer interval may lie past the clock's range (the year 2262).
        {[](CronTaskConfig& c) { c.interval_minutes = 52'560'001; },
         "intervalMinutes must be at most 52560000 (100 years); got 52560001"},
        {[](CronTaskConfig& c) { c.schedule = ScheduleEvery{4294967295u, std::nullopt, std::nullopt}; },
         "schedule.minutes must be at most 52560000 (100 years); got 4294967295"},
    };
    // The ceiling is 100 years of 365 days: 100 * 365 * 24 * 60 = 52560000 minutes. One minute
    // more is refused, and so is the largest 32-bit value, which must reach the check without
    // wrapping.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.text);
        auto refused = task_input_from_cron_config(mgr_config(r.shape), {});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().substr(0, r.text.size()), r.text);
    }
}

struct PatchCase {
    const char* label;
    std::string_view patch;
    std::string_view outcome;  // an error text, or "ok"
};

// Several rows fix more than a message. A false clearDelivery does not count as an update, while a
// true one makes the delivery beside it irrelevant, so a broken delivery passes. The ceiling
// itself is accepted, and one minute above it is not.
constexpr PatchCase kPatchCases[] = {
    {"empty", "{}", "patch must contain at least one supported update field"},
    {"clearDelivery false only", R"({"clearDelivery":false})", "patch must contain at least one supported update field"},
    {"unknown keys only", R"({"foo":1})", "patch must contain at least one supported update field"},
    {"not an object", "[]", "patch must be an object"},
    {"null name", R"({"name":null})", "name must not be null"},
    {"null schedule", R"({"schedule":null})", "schedule must not be null"},
    {"numeric prompt", R"({"prompt":3})", "prompt must be a string"},
    {"blank prompt", R"({"prompt":"  "})", "prompt is empty"},
    {"loop", R"({"schedule":{"kind":"loop"}})", "Loop scheduling is retired"},
    {"bad schedule", R"({"schedule":{"kind":"weekly"}})", "invalid schedule: "},
    {"bad at", R"({"schedule":{"kind":"at","at":"soon"}})", "invalid at schedule: "},
    {"bad end", R"({"endConditions":{}})", "invalid endConditions: "},
    {"bad notify", R"({"notifyEnabled":"yes"})", "notifyEnabled must be a boolean"},
    {"bad clear", R"({"clearDelivery":1})", "clearDelivery must be a boolean"},
    {"bad delivery", R"({"delivery":{"botId":"b"}})", "invalid delivery: "},
    {"numeric name", R"({"name":5})", "invalid Task update: "},
    {"clear with a broken delivery", R"({"clearDelivery":true,"delivery":7})", "ok"},
    {"interval past the ceiling", R"({"intervalMinutes":4294967295})",
     "intervalMinutes must be at most 52560000 (100 years); got 4294967295"},
    {"every past the ceiling", R"({"schedule":{"kind":"every","minutes":52560001}})",
     "schedule.minutes must be at most 52560000 (100 years); got 52560001"},
    {"interval at the ceiling", R"({"intervalMinutes":52560000})", "ok"},
    {"every at the ceiling", R"({"schedule":{"kind":"every","minutes":52560000}})", "ok"},
};

TEST(CronPatch, Refusals) {
    auto task = mgr_task();
    for (const auto& c : kPatchCases) {
        SCOPED_TRACE(c.label);
        // The parse result is dereferenced unchecked, so a patch in the table may have the wrong
        // shape but must be valid JSON.
        auto update = task_update_from_cron_patch(task, *parse_json(c.patch));
        if (c.outcome == "ok") {
            EXPECT_TRUE(update.has_value()) << update.error();
            continue;
        }
        ASSERT_FALSE(update.has_value());
        EXPECT_EQ(update.error().substr(0, c.outcome.size()), c.outcome) << update.error();
    }
}

TEST(CronPatch, Updates) {
    auto task = mgr_task([](tasks::Task& t) {
        t.interval_minutes = 30;
        t.notification = tasks::NotificationConfig{false, "bot", "thread", std::vector<std::string>{"done"}};
    });
    auto cron = task_update_from_cron_patch(task, *parse_json(R"({"intervalMinutes":9,"schedule":{"kind":"cron","expr":"0 9 * * *"}})"));
    ASSERT_TRUE(cron.has_value()) << cron.error();
    // The schedule outranks the interval sent in the same patch; the 9 is dropped so that the task
    // does not get two competing timings.
    EXPECT_FALSE(cron->interval_minutes.has_value());
    EXPECT_EQ(cron->cron_expression, std::optional<std::string>("0 9 * * *"));
    EXPECT_EQ(cron->execution_mode, std::optional<tasks::TaskExecutionMode>(tasks::TaskExecutionMode::recurring));

    auto interval = task_update_from_cron_patch(task, *parse_json(R"({"intervalMinutes":9})"));
    ASSERT_TRUE(interval.has_value());
    EXPECT_EQ(interval->interval_minutes, std::optional<std::uint32_t>(9));
    // An interval alone leaves the execution mode out of the update, so the task's mode is not
    // touched.
    EXPECT_FALSE(interval->execution_mode.has_value());

    auto every = task_update_from_cron_patch(task, *parse_json(R"({"schedule":{"kind":"every","minutes":15}})"));
    ASSERT_TRUE(every.has_value());
    // Set to empty text, not left unset: the update has to blank a stored cron expression and
    // zone, because a task with a non-blank expression is read as a cron schedule.
    EXPECT_EQ(every->cron_expression, std::optional<std::string>(""));
    EXPECT_EQ(every->cron_timezone, std::optional<std::string>(""));

    auto cleared = task_update_from_cron_patch(task, *parse_json(R"({"clearDelivery":true})"));
    ASSERT_TRUE(cleared.has_value());
    ASSERT_TRUE(cleared->notification.has_value());
    // Clearing the delivery starts from the task's present settings: the bot and the event filter
    // go, the desktop choice of false stays.
    EXPECT_FALSE(cleared->notification->desktop);  // kept
    EXPECT_FALSE(cleared->notification->bot_channel_id.has_value());
    EXPECT_FALSE(cleared->notification->events.has_value());

    auto moved = task_update_from_cron_patch(
        task, *parse_json(R"({"notifyEnabled":true,"delivery":{"botId":"b2","chatId":"c2","platform":"x"}})"));
    ASSERT_TRUE(moved.has_value());
    // notifyEnabled and delivery end up in one notification value, so neither key may overwrite
    // what the other has set.
    EXPECT_TRUE(moved->notification->desktop);
    EXPECT_EQ(moved->notification->bot_channel_id, std::optional<std::string>("b2"));
    EXPECT_EQ(moved->notification->bot_thread, std::optional<std::string>("c2"));

    CronFieldUpdate both;
    both.delivery = CronDelivery{"b", "c", "p"};
    both.clear_delivery = true;
    // With both given, the new delivery wins and clearDelivery is not written at all; sending both
    // would make the patch reader ignore the delivery.
    EXPECT_EQ(cron_patch_of(both).dump(), R"({"delivery":{"botId":"b","chatId":"c","platform":"p"}})");
    CronFieldUpdate only_false;
    only_false.clear_delivery = false;
    // A false flag yields an empty patch, which task_update_from_cron_patch would refuse for
    // having no supported field.
    EXPECT_EQ(cron_patch_of(only_false).dump(), "{}");
}

// Decides whether a stored task speaks for a legacy row. Without a task id, the row's own id must
// lead to a task with a migration entry in its history and the same workspace; with one, it is
// enough that the task exists.
TEST(CronLegacyRows, TaskAuthority) {
    auto migrated = mgr_task([](tasks::Task& t) {
        t.id = "row";
        t.workspace_path = "/w/";
        t.status_history.push_back({std::nullopt, tasks::TaskStatus::running, 1, tasks::TransitionActor::system,
                                    std::nullopt, tasks::TransitionSource::migration});
    });
    // The lookup goes by the map's key: the task under other still has the id t1.
    std::unordered_map<std::string, tasks::Task> by_id{{"row", migrated}, {"other", mgr_task()}};
    CronTask row;
    row.id = "row";
    row.workspace_path = "/w";
    // /w and /w/ count as the same workspace.
    EXPECT_TRUE(legacy_row_has_task_authority(row, by_id));
    row.workspace_path = "/elsewhere";
    EXPECT_FALSE(legacy_row_has_task_authority(row, by_id));
    row.task_id = "other";
    EXPECT_TRUE(legacy_row_has_task_authority(row, by_id));  // whatever its workspace
    row.task_id = "gone";
    EXPECT_FALSE(legacy_row_has_task_authority(row, by_id));
    row.task_id.reset();
    row.id = "other";  // no migration entry
    EXPECT_FALSE(legacy_row_has_task_authority(row, by_id));
}

// A row the loader accepts as it stands, so a failure in a case below comes from what is put
// around it.
constexpr std::string_view kGoodRow =
    R"({"id":"r1","workspacePath":"/w","sessionId":"s","prompt":"p","intervalMinutes":15,"status":"running","createdAt":"2025-01-01T00:00:00Z"})";

TEST(CronLegacyRows, LoadingTheFile) {
    pm::test::TempHome home;
    auto file = home.data_dir() / "cron_tasks.json";
    // A file that does not exist is a normal start with no rows and no error, whereas an existing
    // empty file is a parse error in the cases below.
    auto loaded = load_legacy_cron_store(file);
    EXPECT_TRUE(loaded.rows.empty());
    EXPECT_FALSE(loaded.error.has_value());

    struct Case {
        std::string content;
        std::size_t rows;
        std::string error_part;
    };
    const std::string good(kGoodRow);
    // Loading is all or nothing: one invalid row or a repeated id gives zero rows, even beside a
    // good one. Rows with a goalStatus or goal_status key, even a null one, are skipped before
    // they are checked, so the numeric id 5 does no harm. A leading byte order mark is ignored. An
    // id that is not text is reported as unknown.
    const Case cases[] = {
        {"{\"tasks\":[" + good + "]}", 1, ""},
        {"\xEF\xBB\xBF{\"tasks\":[" + good + "]}", 1, ""},
        {"{\"tasks\":[{\"goalStatus\":null},{\"goal_status\":3,\"id\":5}," + good + "]}", 1, ""},
        {"", 0, "parse "},
        {"{}", 0, " has no tasks array"},
        {"[]", 0, " has no tasks array"},
        {"{\"tasks\":{}}", 0, " has no tasks array"},
        {"{\"tasks\":[" + good + "," + good + "]}", 0, " contains duplicate cron ids"},
        {"{\"tasks\":[" + good + ",{\"id\":\"bad\"}]}", 0, " contains invalid row id=bad: missing field"},
        {"{\"tasks\":[" + good + ",{\"id\":3}]}", 0, " contains invalid row id=unknown: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        cron_write(file, c.content);
        auto store = load_legacy_cron_store(file);
        EXPECT_EQ(store.rows.size(), c.rows);
        if (c.error_part.empty()) {
            EXPECT_FALSE(store.error.has_value()) << *store.error;
        } else {
            ASSERT_TRUE(store.error.has_value());
            EXPECT_NE(store.error->find(c.error_part), std::string::npos) << *store.error;
            // The path must be part of the message, whichever error it is.
            EXPECT_NE(store.error->find(file.string()), std::string::npos);
        }
    }
}

TEST(CronLegacyRows, ManagedFilters) {
    std::vector<CronTask> list(3);
    list[0].id = "a";
    list[1].id = "b";
    list[1].managed_kind = "  memory_gardener ";
    list[2].id = "c";
    list[2].managed_kind = "custom";
    // The kind is trimmed before it is compared, so the padded memory_gardener is dropped, while a
    // kind that is not one of the program's own, such as custom, stays.
    auto kept = without_managed_jobs(list);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].id, "c");
    std::vector<tasks::Task> tasks{mgr_task([](tasks::Task& t) { t.managed_kind = " memory_auto_update_batch"; }),
                                   mgr_task([](tasks::Task& t) { t.managed_kind = "memory_auto_update_batch"; })};
    // Here the kind is compared as stored: the task with a leading blank does not count, which
    // leaves one of the two.
    EXPECT_EQ(memory_batch_tasks_for_workspace(tasks, "ws").size(), 1u);
    EXPECT_TRUE(memory_batch_tasks_for_workspace(tasks, "other").empty());
}

TEST(CronAgentsOnDisk, WorkspacesFromProjectsOrTheAgent) {
    pm::test::TempHome home;
    cron_write(home.data_dir() / "config.json",
               R"({"agents":[{"id":"a1","name":"N","enabled":true,"workspacePath":" /stored "},{"id":"a2","name":"N","enabled":false,"workspacePath":"/x",)"
               R"("memoryAutoUpdate":{"enabled":true},"heartbeat":{"activeHours":{"start":"09:00","end":"18:00","timezone":"Europe/Berlin"}}},)"
               R"({"id":"a3","name":"N","enabled":true},{"id":"a4","name":"N","enabled":true,"workspacePath":"/y"}]})");
    cron_write(home.data_dir() / "projects.json",
               R"([{"agentId":"a2","path":"/claimed"},{"agentId":"a4","path":"/p1"},{"agentId":"a4","path":"/p2"}])");
    auto agents = read_agent_configs_from_disk(home.data_dir());
    // a3 has no workspace from either file and a4 is claimed by two projects, so both are left
    // out; a4's own stored path does not settle the tie.
    ASSERT_EQ(agents.size(), 2u);
    // No project names a1, so its stored path is used, trimmed.
    EXPECT_EQ(agents[0].workspace_path, "/stored");
    EXPECT_EQ(agents[1].id, "a2");
    // A disabled agent is still listed, so a caller that wants running ones has to look at this
    // flag.
    EXPECT_FALSE(agents[1].enabled);
    // A single project claim outranks the agent's own /x.
    EXPECT_EQ(agents[1].workspace_path, "/claimed");
    EXPECT_TRUE(agents[1].memory_auto_update.has_value());
    EXPECT_EQ(agents[1].heartbeat_timezone, std::optional<std::string>("Europe/Berlin"));
}

} // namespace
} // namespace pm::cron_task
