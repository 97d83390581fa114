// The scheduled-task commands and start-up against a real task store, scheduler, sidecar
// registry and the stand-in agent runtime in a temporary HOME.
#include "core/logger.hpp"
#include "cron_task/commands.hpp"
#include "cron_task/cron_test_util.hpp"
#include "cron_task/init_recovery.hpp"
#include "core/utils/file_lock.hpp"
#include "cron_task/memory_auto_update.hpp"
#include "cron_task/memory_evolution.hpp"
#include "cron_task/run_records.hpp"
#include "cron_task/schedule.hpp"
#include "ipc/registry.hpp"
#include "pm/json_read.hpp"
#include "support/command_call.hpp"
#include "tasks/scheduler_fixture.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <thread>

namespace pm::cron_task {
namespace {

using pm::test::call_command;
using pm::test::error_of;
using pm::test::ok_dump;
using tasks::Task;
using tasks::TaskStatus;
using tasks::test::run;

// Collects the log lines of one test.
class FlowLogLines {
public:
    // The sink holds a pointer to this object, so the destructor removes it before the members go.
    // The lock is there because scheduler work may log from other threads. The message is only a
    // view and is copied into the list.
    FlowLogLines() {
        core::set_diagnostic_sink([this](core::LogLevel, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(message);
        });
    }
    ~FlowLogLines() { core::set_diagnostic_sink(nullptr); }
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    std::size_t count(std::string_view text) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Commands go in through registry_ and act on manager_, while the tests look at the same store,
// scheduler and event list directly. This lets a test compare what a command reports with what was
// really stored or armed.
class CronFlow : public tasks::test::SchedulerFixture {
protected:
    // Plugs the cron rules into the scheduler: when a task is due, what to do about a missed
    // interval, and where runs are recorded. The run history uses the same data folder as the
    // manager, so cmd_get_cron_runs can read what the scheduler wrote.
    tasks::SchedulerNeighbours scheduler_neighbours() override {
        tasks::SchedulerNeighbours n;
        n.fire_times = cron_fire_times();
        n.missed_interval = missed_interval_policy();
        n.run_history = run_history(home_.data_dir());
        return n;
    }
    void SetUp() override {
        // The base set-up comes first, since the manager is built from the store and scheduler of
        // the base fixture.
        tasks::test::SchedulerFixture::SetUp();
        manager_ = make_manager();
        register_cron_commands(registry_, manager_);
    }
    // Takes store_ and scheduler_ as they are at the time of the call. A test that replaces them
    // must call this again; a manager made earlier keeps the old pair, and so do the commands
    // registered with it.
    std::shared_ptr<CronTaskManager> make_manager() {
        return std::make_shared<CronTaskManager>(CronServices{home_.data_dir(), store_, nullptr, scheduler_});
    }
    OrderedJson call_ok(const std::string& command, Json args) {
        auto reply = call_command(registry_, command, std::move(args));
        EXPECT_EQ(reply.kind, ipc::Reply::Kind::Ok) << command << ": " << error_of(reply);
        // A successful reply may carry no value. It becomes JSON null here, which the is_null
        // checks below rely on.
        if (!reply.value) return OrderedJson();
        return *reply.value;
    }
    std::string call_error(const std::string& command, Json args) {
        return error_of(call_command(registry_, command, std::move(args)));
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& e : events_->events()) out.push_back(e.event);
        return out;
    }
    // History entries without a message are passed over. Counting exact texts shows that a step
    // was recorded once and not repeated.
    std::size_t history_with(const Task& task, std::string_view message) {
        std::size_t n = 0;
        for (const auto& h : task.status_history)
            if (h.message && *h.message == message) ++n;
        return n;
    }

    ipc::Registry registry_;
    std::shared_ptr<CronTaskManager> manager_;
};

// Follows one run from the command to its traces: the task's status, the history as the command
// returns it, the history file, the events, and the view that callers get.
TEST_F(CronFlow, OnceTaskStartedFromTheCommandEndsDone) {
    auto task = create([](tasks::TaskCreateDirectInput& in) { in.execution_mode = tasks::TaskExecutionMode::once; });
    auto started = call_ok("cmd_start_cron_task", Json{{"taskId", task.id}});
    EXPECT_EQ(started["id"], task.id);
    ASSERT_TRUE(wait_until(task.id, [](const Task& t, const auto& p) { return t.status == TaskStatus::done && !p; }));
    auto runs = call_ok("cmd_get_cron_runs", Json{{"taskId", task.id}});
    ASSERT_EQ(runs.size(), 1u) << runs.dump();
    EXPECT_TRUE(runs[0]["ok"].get<bool>());
    // The file is read as well as the command's answer, so a run that was reported but not
    // written, or written twice, is caught.
    EXPECT_EQ(test::cron_lines(test::cron_read(run_record_path(home_.data_dir(), task.id))).size(), 1u);

    // The task can reach its final status before the completion event has arrived, so the names
    // are copied only after waiting for it.
    events_->wait_for_events("cron:execution-complete", 1);
    auto names = event_names();
    // A missing name yields names.size(). Comparing with the size is therefore a check for
    // presence, and an absent cron:execution-starting also fails the order check below, since no
    // position is larger.
    auto pos = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    ASSERT_LT(pos("cron:task-started"), std::ptrdiff_t(names.size()));
    EXPECT_EQ(std::count(names.begin(), names.end(), "cron:task-started"), 1);
    EXPECT_LT(pos("cron:execution-starting"), pos("cron:execution-complete"));
    auto view = call_ok("cmd_get_cron_task", Json{{"taskId", task.id}});
    // Callers do not see the store's "done": a finished task is shown as "stopped", and lastRunOk
    // tells how it went.
    EXPECT_EQ(view["status"], "stopped");
    EXPECT_EQ(view["lastRunOk"], true);
    EXPECT_EQ(view["executionCount"], 1);
    EXPECT_FALSE(call_ok("cmd_is_task_executing", Json{{"taskId", task.id}}).get<bool>());
}

// The scheduler's runs land in the history in the stored form, both texts always written.
TEST_F(CronFlow, ScheduledRunsWriteTheWholeRecord) {
    struct Case {
        std::string name;
        std::string replies;
        // The expected line is compared as text, so the order of the keys and the explicit nulls
        // are part of the stored form.
        std::string line;  // with ts and durationMs masked
    };
    const Case cases[] = {
        {"output", "[]",
         R"({"ts":_,"ok":true,"durationMs":_,"content":"echo: 执行任务：say hello","error":null})"},
        {"failure", R"([{"body":{"success":false,"error":"boom"}}])",
         R"({"ts":_,"ok":false,"durationMs":_,"content":null,"error":"boom"})"},
    };
    // The custom raw-string delimiter is needed because the pattern itself contains a bracket
    // followed by a quote. A line with "durationMs":12 becomes "durationMs":_ so that times do not
    // matter.
    const std::regex numbers(R"re("(ts|durationMs)":-?[0-9]+)re");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin_.control("CRON_REPLIES", c.replies);
        // A new task per case gives a new history file, so exactly one line is expected in it.
        auto task = create([](tasks::TaskCreateDirectInput& in) { in.execution_mode = tasks::TaskExecutionMode::once; });
        call_ok("cmd_start_cron_task", Json{{"taskId", task.id}});
        // A once task ends done or blocked only after its run is in the history.
        ASSERT_TRUE(wait_until(task.id, [](const Task& t, const auto& p) {
            return (t.status == TaskStatus::done || t.status == TaskStatus::blocked) && !p;
        }));
        // Reads the raw file instead of asking the command, whose answer need not have the stored
        // form.
        auto lines = test::cron_lines(test::cron_read(run_record_path(home_.data_dir(), task.id)));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(std::regex_replace(lines[0], numbers, "\"$1\":_"), c.line);
    }
}

// Goes through the life of a job made by command, next to a managed task that the ordinary
// commands must hide or refuse.
TEST_F(CronFlow, CreateListStopDeleteAndManagedJobs) {
    // A named managed kind is refused here, while the blank one in the accepted request further
    // down counts as not given.
    EXPECT_EQ(call_error("cmd_create_cron_task",
                         Json{{"config",
                               {{"workspacePath", workspace_}, {"sessionId", ""}, {"prompt", "p"},
                                {"intervalMinutes", 5}, {"managedKind", "custom"}}}}),
              kManagedCronRefusal);
    EXPECT_EQ(call_error("cmd_create_cron_task",
                         Json{{"config",
                               {{"workspacePath", workspace_}, {"sessionId", ""}, {"prompt", "p"},
                                {"intervalMinutes", 5}, {"schedule", {{"kind", "loop"}}}}}}),
              "Loop scheduling is retired; create a Session Goal for persistent work");
    EXPECT_NE(call_error("cmd_create_cron_task", Json{{"config", {{"workspacePath", workspace_}}}}).find("sessionId"),
              std::string::npos);

    // Input that needs tidying: a trailing slash on the workspace, a blank session id and a prompt
    // of two lines. The job takes its name from the first line, "check", and is created stopped;
    // it runs only after a start command.
    auto made = call_ok("cmd_create_cron_task",
                        Json{{"config",
                              {{"workspacePath", workspace_ + "/"}, {"sessionId", " "}, {"prompt", "check\nmore"},
                               {"runMode", "new_session"},
                               {"intervalMinutes", 60}, {"managedKind", "  "},
                               {"schedule", {{"kind", "cron"}, {"expr", "0 9 * * *"}, {"tz", "Asia/Shanghai"}}}}}});
    std::string id = made["id"];
    // The job was made by a command and not by create(), so its id is added by hand to the list of
    // tasks the fixture knows.
    created_.push_back(id);
    EXPECT_EQ(made["name"], "check");
    EXPECT_EQ(made["status"], "stopped");
    EXPECT_EQ(made["schedule"]["expr"], "0 9 * * *");
    // The store now holds two tasks, yet the list below has one. Asking for the managed task by id
    // gives the refusal and not "not found".
    auto managed = create([](tasks::TaskCreateDirectInput& in) { in.managed_kind = "memory_molt"; });
    auto all = call_ok("cmd_get_cron_tasks", Json::object());
    ASSERT_EQ(all.size(), 1u);
    // The workspace filter must match the same folder when it is spelt with a trailing slash.
    EXPECT_EQ(call_ok("cmd_get_workspace_cron_tasks", Json{{"workspacePath", workspace_ + "/"}}).size(), 1u);
    EXPECT_EQ(call_error("cmd_get_cron_task", Json{{"taskId", managed.id}}), kManagedCronRefusal);
    EXPECT_EQ(call_error("cmd_get_cron_runs", Json{{"taskId", managed.id}}), kManagedCronRefusal);
    EXPECT_EQ(call_error("cmd_start_cron_task", Json{{"taskId", "nope"}}), "Task not found: nope");

    // Stopping a job that does not run changes nothing.
    auto before = get(id);
    auto stopped = call_ok("cmd_stop_cron_task", Json{{"taskId", id}});
    // An unchanged history length shows that no "stopped to stopped" entry was added.
    EXPECT_EQ(get(id).status_history.size(), before.status_history.size());
    EXPECT_EQ(stopped["status"], "stopped");

    EXPECT_TRUE(call_ok("cmd_delete_cron_task", Json{{"taskId", id}}).is_null());
    EXPECT_EQ(events_->events_named("cron:task-deleted").size(), 1u);
    EXPECT_EQ(call_error("cmd_get_cron_task", Json{{"taskId", id}}), "Task not found: " + id);
    // A deleted job is gone as far as the commands are concerned: a second delete reports it as
    // unknown and does not succeed silently.
    EXPECT_EQ(call_error("cmd_delete_cron_task", Json{{"taskId", id}}), "Task not found: " + id);
    // The managed task is still in the store; zero shows that it stays hidden when it is the only
    // one left.
    EXPECT_EQ(call_ok("cmd_get_cron_tasks", Json::object()).size(), 0u);
    // A session without a job is an ordinary answer, null, and not an error.
    EXPECT_TRUE(call_ok("cmd_get_session_cron_task", Json{{"sessionId", "s"}}).is_null());
}

// An edit of a running job passes through stop, save and run, and each step leaves a mark in the
// status history. The test then repeats start and edit on a stopped job, where the rules differ.
TEST_F(CronFlow, EditingARunningJobStopsSavesAndRunsIt) {
    auto task = create([](tasks::TaskCreateDirectInput& in) {
        in.execution_mode = tasks::TaskExecutionMode::recurring;
        in.interval_minutes = 600;
        in.start_at = "2200-01-01T00:00:00Z";  // armed, but never due during the test
        in.preselected_session_id = "sess-1";
        in.run_mode = tasks::TaskRunMode::single_session;
    });
    call_ok("cmd_start_cron_task", Json{{"taskId", task.id}});
    ASSERT_EQ(get(task.id).status, TaskStatus::running);
    EXPECT_EQ(call_ok("cmd_get_session_cron_task", Json{{"sessionId", "sess-1"}})["id"], task.id);

    // Both bad requests must be refused before the job is stopped. Otherwise a rejected edit would
    // leave it idle, which the status check after them would show.
    EXPECT_EQ(call_error("cmd_update_cron_task_fields", Json{{"taskId", task.id}}),
              "patch must contain at least one supported update field");
    EXPECT_EQ(call_error("cmd_update_cron_task_fields",
                         Json{{"taskId", task.id}, {"schedule", {{"kind", "loop"}}}}),
              "Loop scheduling is retired");
    EXPECT_EQ(get(task.id).status, TaskStatus::running);

    auto edited = call_ok("cmd_update_cron_task_fields",
                          Json{{"taskId", task.id}, {"schedule", {{"kind", "every"}, {"minutes", 720}}}});
    // Minutes given inside the schedule also update the plain intervalMinutes field, so the two
    // cannot disagree.
    EXPECT_EQ(edited["intervalMinutes"], 720);
    EXPECT_EQ(edited["status"], "running");
    auto after = get(task.id);
    EXPECT_EQ(history_with(after, "scheduled task settings changed"), 1u);
    EXPECT_EQ(history_with(after, "scheduled task settings saved"), 1u);
    // The status is only what the store says; this asks the scheduler whether a loop is really
    // armed. One without the other would be a job that looks alive and does not run.
    EXPECT_TRUE(run(scheduler_->loop_running(task.id)));
    // One event in total, so the two refused edits above sent none.
    EXPECT_EQ(events_->events_named("cron:task-updated").size(), 1u);

    // Start on a running job re-arms it only.
    auto history = get(task.id).status_history.size();
    call_ok("cmd_start_cron_task", Json{{"taskId", task.id}});
    EXPECT_EQ(get(task.id).status_history.size(), history);

    auto stopped = call_ok("cmd_stop_cron_task", Json{{"taskId", task.id}, {"exitReason", "enough"}});
    EXPECT_EQ(stopped["status"], "stopped");
    EXPECT_EQ(stopped["exitReason"], "enough");
    // A stopped job no longer claims its session, although it still exists and can be started
    // again.
    EXPECT_TRUE(call_ok("cmd_get_session_cron_task", Json{{"sessionId", "sess-1"}}).is_null());

    // A stopped job keeps its status when edited.
    auto prompt = call_ok("cmd_update_cron_task_fields", Json{{"taskId", task.id}, {"prompt", "new words"}});
    EXPECT_EQ(prompt["prompt"], "new words");
    EXPECT_EQ(get(task.id).status, TaskStatus::stopped);
    EXPECT_FALSE(run(scheduler_->loop_running(task.id)));

    // Start on a stopped job moves it to todo first, then runs it.
    call_ok("cmd_start_cron_task", Json{{"taskId", task.id}});
    EXPECT_EQ(history_with(get(task.id), "scheduled task restarted"), 1u);
    EXPECT_EQ(get(task.id).status, TaskStatus::running);
}

// Two running tasks are carried over a simulated restart, one of them with a schedule that can no
// longer be read. The healthy one must be armed again and the other blocked, without either
// affecting the other.
TEST_F(CronFlow, RunningTasksAreReArmedAfterARestart) {
    auto task = create([](tasks::TaskCreateDirectInput& in) {
        in.execution_mode = tasks::TaskExecutionMode::recurring;
        in.interval_minutes = 600;
        in.start_at = "2200-01-01T00:00:00Z";
    });
    auto broken = create([](tasks::TaskCreateDirectInput& in) {
        in.execution_mode = tasks::TaskExecutionMode::recurring;
        in.cron_expression = "0 9 * * *";
    });
    call_ok("cmd_start_cron_task", Json{{"taskId", task.id}});
    call_ok("cmd_start_cron_task", Json{{"taskId", broken.id}});
    // The broken task's expression stops working behind the store's back.
    auto lines = test::cron_read(home_.data_dir() / "tasks.jsonl");
    // The search text includes the quotes, so it is 11 characters long, the length replaced below.
    // The new expression has four fields in place of five and cannot be parsed.
    auto at = lines.find("\"0 9 * * *\"");
    ASSERT_NE(at, std::string::npos);
    lines.replace(at, 11, "\"0 9 * *\"");
    // Written straight to the file, since the store would have a chance to reject such an
    // expression. The running store is replaced below and the new one reads this text.
    test::cron_write(home_.data_dir() / "tasks.jsonl", lines);

    // A new program over the same files.
    for (auto& id : created_) (void)run(scheduler_->stop(id));
    // The order matters because the two need each other: the scheduler is built first, the store
    // is opened with it as a neighbour, and bind then hands the store back to the scheduler. Only
    // after that can a manager use the pair.
    scheduler_ = std::make_shared<tasks::TaskSchedulerController>(scheduler_neighbours(), timeouts());
    tasks::TaskNeighbours n;
    n.scheduler = scheduler_;
    store_ = tasks::TaskStore::open(home_.data_dir(), std::move(n));
    scheduler_->bind(store_, sidecars_);
    auto manager = make_manager();
    runtime::block_on(restore_scheduled_tasks(*manager, events_));
    EXPECT_TRUE(run(scheduler_->loop_running(task.id)));
    EXPECT_EQ(get(task.id).status, TaskStatus::running);
    auto blocked = get(broken.id);
    EXPECT_EQ(blocked.status, TaskStatus::blocked);
    // rfind with position 0 tests for a prefix. The reason after the prefix may vary, so it is not
    // compared.
    EXPECT_EQ(blocked.status_history.back().message.value_or("").rfind("Task scheduler recovery failed: ", 0), 0u);
    // The event is sent although one task failed to recover, so listeners are not left waiting
    // because of a single bad task.
    EXPECT_EQ(events_->events_named("task:scheduler-ready").size(), 1u);
}

// Four kinds of row: one whose workspace belongs to a registered agent, one whose folder belongs
// to none, a loop row, and a goal row that lacks the fields of a task. The first two are to be
// migrated and the others are not.
constexpr const char* kFlowLegacyFile = R"({"tasks":[
 {"id":"row-agent","workspacePath":"WORKSPACE","sessionId":"legacy-s","prompt":"p1","intervalMinutes":30,
  "status":"running","createdAt":"2024-01-01T00:00:00Z","executionCount":4,"lastExecutedAt":"2024-06-01T00:00:00Z",
  "schedule":{"kind":"every","minutes":30}},
 {"id":"row-orphan","workspacePath":"/gone/away","sessionId":"","prompt":"p2","intervalMinutes":30,
  "status":"stopped","createdAt":"2024-01-01T00:00:00Z"},
 {"id":"row-loop","workspacePath":"WORKSPACE","sessionId":"","prompt":"p3","intervalMinutes":30,
  "status":"running","createdAt":"2024-01-01T00:00:00Z","schedule":{"kind":"loop"}},
 {"goalStatus":"active","id":"goal-row"}
]})";

// Start-up reads the old file on each launch, so migrating must be repeatable: the second pass has
// to find its own results and leave them as they are.
TEST_F(CronFlow, LegacyMigrationTwiceCreatesNoDuplicates) {
    FlowLogLines logs;
    std::string legacy = kFlowLegacyFile;
    // Searches from the beginning after each replacement, so it ends only because the workspace
    // path does not contain the placeholder word. The placeholder is 9 characters long.
    for (auto at = legacy.find("WORKSPACE"); at != std::string::npos; at = legacy.find("WORKSPACE"))
        legacy.replace(at, 9, workspace_);
    test::cron_write(home_.data_dir() / "cron_tasks.json", legacy);
    // Registers the workspace under agent-1, which is how row-agent gets its workspace id. The
    // orphan's folder is deliberately absent.
    test::cron_write(home_.data_dir() / "config.json",
                     Json{{"agents", Json::array({Json{{"id", "agent-1"}, {"name", "A"}, {"enabled", true}, {"workspacePath", workspace_}}})}}.dump());
    // Run records under the old row id, one good and one failed, with the larger time first. They
    // show whether a launch alters or repeats existing history.
    test::cron_write(run_record_path(home_.data_dir(), "row-agent"),
                     run_record_line({5, true, 1, std::nullopt, std::nullopt}) + "\n" +
                         run_record_line({3, false, 2, std::nullopt, std::string("e")}) + "\n");

    std::string first_runs;
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        // A new manager over the same store imitates the next launch; the legacy file and the
        // store's contents stay from the first.
        auto manager = make_manager();
        CronStartup startup{manager, events_, {}, {}};
        runtime::block_on(initialize_cron_manager(startup));
        EXPECT_EQ(logs.count("[legacy-cron] retired Loop row row-loop"), std::size_t(launch + 1));
        // The message appears again on the second launch and still says 2 rows, so the log cannot
        // prove that nothing was duplicated. The size of the list below does.
        EXPECT_EQ(logs.count("[legacy-cron] migrated 2 row(s) into TaskStore"), std::size_t(launch + 1));
        tasks::TaskListFilter all;
        // Managed and deleted tasks are included, so a duplicate could not hide behind either
        // filter.
        all.include_managed = true;
        all.include_deleted = true;
        EXPECT_EQ(run(store_->list(all)).size(), 2u);
        // Migrated tasks keep the id of their row. That gives a second launch something to
        // recognise them by, and keeps the history file, which is named by id, attached.
        auto migrated = get("row-agent");
        EXPECT_EQ(migrated.workspace_id, "agent-1");
        EXPECT_EQ(migrated.execution_count, 4u);
        auto orphan = get("row-orphan");
        // Without an agent the workspace id is made from the row id, and the task is blocked so
        // that it cannot run until someone picks a workspace. The row itself said "stopped".
        EXPECT_EQ(orphan.workspace_id, "legacy-row-orphan");
        EXPECT_EQ(orphan.status, TaskStatus::blocked);
        EXPECT_EQ(orphan.status_history.back().message.value_or(""),
                  "Legacy Cron workspace is no longer registered; select a workspace before rerun");
        auto runs = test::cron_read(run_record_path(home_.data_dir(), "row-agent"));
        // The first launch may bring the file into its new form, so its result is the reference;
        // the second must leave it identical.
        if (launch == 0) first_runs = runs;
        else EXPECT_EQ(runs, first_runs);
        // Loop rows are never taken over.
        auto unmigrated = run(manager->get_unmigrated_legacy_tasks());
        // One row and not two: the goal row is not counted as an unmigrated task.
        ASSERT_EQ(unmigrated.size(), 1u);
        EXPECT_EQ(unmigrated[0].id, "row-loop");
        EXPECT_EQ(events_->events_named("cron:manager-ready").size(), std::size_t(launch + 1));
    }
    // These tasks came from the migration and not from create(), so the fixture has to be told
    // about them.
    for (auto& id : {"row-agent", "row-orphan"}) created_.push_back(id);
}

// The single row has an id and nothing else. Validation covers the whole file, so nothing is
// imported, but start-up still finishes and sends both ready events.
TEST_F(CronFlow, InvalidLegacyStoreLogsOneErrorAndChangesNothing) {
    FlowLogLines logs;
    test::cron_write(home_.data_dir() / "cron_tasks.json", "{\"tasks\":[{\"id\":\"x\"}]}");
    auto manager = make_manager();
    runtime::block_on(initialize_cron_manager(CronStartup{manager, events_, {}, {}}));
    EXPECT_EQ(logs.count("[legacy-cron] startup migration failed: legacy Cron store failed validation: "), 1u);
    EXPECT_EQ(logs.count("[legacy-cron] store is invalid and will remain read-only: "), 1u);
    EXPECT_TRUE(run(store_->list({})).empty());
    EXPECT_EQ(events_->events_named("cron:manager-ready").size(), 1u);
    EXPECT_EQ(events_->events_named("task:scheduler-ready").size(), 1u);
}

} // namespace
} // namespace pm::cron_task

namespace pm::cron_task {
namespace {

// A window that starts two hours from now (UTC), so an armed task is not due during the test.
std::string flow_window_json(int hours_ahead, int length) {
    // Rounds down to the full hour before adding. At 10:59 with hours_ahead 2 the window starts at
    // 12:00, so the start is still more than an hour away.
    auto now = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now());
    auto hour = [&](int h) {
        auto t = std::chrono::system_clock::to_time_t(now + std::chrono::hours(h));
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[6];
        // Writes "HH:00", five characters and the terminator. Hours wrap at midnight: at 22:40,
        // two hours ahead for a length of 3 gives "00:00" to "03:00".
        std::snprintf(buf, sizeof buf, "%02d:00", tm.tm_hour);
        return std::string(buf);
    };
    return "{\"enabled\":true,\"updateWindowTimezone\":\"UTC\",\"updateWindowStart\":\"" + hour(hours_ahead) +
           "\",\"updateWindowEnd\":\"" + hour(hours_ahead + length) + "\"}";
}

// Each step rewrites config.json and configures again, so one task is followed through off, on,
// unchanged, moved window and off. A change of workspace then replaces it.
TEST_F(CronFlow, MemoryAutoUpdateTaskFollowsTheSettingsOnDisk) {
    // The memory argument is ready JSON and goes in unquoted; the path is placed between quotes as
    // it is.
    auto write_agents = [&](const std::string& memory, const std::string& path) {
        test::cron_write(home_.data_dir() / "config.json",
                         "{\"agents\":[{\"id\":\"agent-1\",\"name\":\"A\",\"enabled\":true,\"workspacePath\":\"" + path + "\",\"memoryAutoUpdate\":" +
                             memory + "}]}");
    };
    auto services = manager_->services();
    // The claimed settings are optional. Leaving them out shows that the file alone is enough to
    // configure the task.
    auto configure = [&](std::optional<MemoryAutoUpdateConfig> claimed = std::nullopt) {
        return run(configure_memory_auto_update_task(
            services, ConfigureMemoryAutoUpdateTaskRequest{"agent-1", workspace_, claimed, std::nullopt}));
    };
    // The request says enabled, the disk says no: the disk wins.
    write_agents("{\"enabled\":false}", workspace_);
    auto off = configure(MemoryAutoUpdateConfig{});
    ASSERT_TRUE(off.has_value()) << off.error();
    EXPECT_FALSE(off->enabled);
    // Nothing had been created before, so switching off must not create a task just to stop it.
    EXPECT_FALSE(off->task_id.has_value());

    write_agents(flow_window_json(2, 3), workspace_);
    auto on = configure();
    ASSERT_TRUE(on.has_value()) << on.error();
    ASSERT_TRUE(on->task_id.has_value());
    created_.push_back(*on->task_id);
    auto task = get(*on->task_id);
    EXPECT_EQ(task.status, TaskStatus::running);
    EXPECT_EQ(task.workspace_id, "agent-1");
    EXPECT_EQ(task.interval_minutes, std::optional<std::uint32_t>(30));
    EXPECT_EQ(task.recurring_window->timezone, "UTC");
    EXPECT_TRUE(run(scheduler_->loop_running(task.id)));
    auto view = call_ok("cmd_get_cron_tasks", Json::object());
    EXPECT_EQ(view.size(), 0u);  // hidden from the ordinary list

    // Unchanged settings: the same task, not updated.
    auto again = configure();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->task_id, on->task_id);
    EXPECT_EQ(get(task.id).updated_at, task.updated_at);
    EXPECT_EQ(get(task.id).start_at, task.start_at);
    EXPECT_EQ(get(task.id).status_history.size(), task.status_history.size());

    // A new window re-arms it with a new start.
    write_agents(flow_window_json(3, 2), workspace_);
    auto moved_window = configure();
    ASSERT_TRUE(moved_window.has_value()) << moved_window.error();
    EXPECT_EQ(moved_window->task_id, on->task_id);
    EXPECT_NE(get(task.id).start_at, task.start_at);
    EXPECT_EQ(get(task.id).status, TaskStatus::running);

    // Disabled on disk: stopped, kept.
    write_agents("{\"enabled\":false}", workspace_);
    auto disabled = configure();
    ASSERT_TRUE(disabled.has_value()) << disabled.error();
    EXPECT_FALSE(disabled->enabled);
    // The id is still reported while disabled, since the task is kept and can be reused when the
    // setting is turned on.
    EXPECT_EQ(disabled->task_id, on->task_id);
    EXPECT_EQ(get(task.id).status, TaskStatus::stopped);

    // The workspace moved: a new task replaces the old one.
    auto other = home_.path() / "other-workspace";
    std::filesystem::create_directories(other);
    write_agents(flow_window_json(2, 3), other.string());
    auto replaced = run(configure_memory_auto_update_task(
        services, ConfigureMemoryAutoUpdateTaskRequest{"agent-1", other.string(), std::nullopt, std::nullopt}));
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    ASSERT_TRUE(replaced->task_id.has_value());
    EXPECT_NE(*replaced->task_id, *on->task_id);
    created_.push_back(*replaced->task_id);
    // The store still returns the old task by id, now marked as deleted. Reading it directly also
    // shows that replacing a task does not erase its record.
    EXPECT_TRUE(run(store_->get(*on->task_id))->deleted);
}

// Three managed tasks for one agent should be one. The command keeps the first, runs it, and
// deletes the others with a log line for each.
TEST_F(CronFlow, MemoryConfigureCommandKeepsTheOldestOfDuplicates) {
    FlowLogLines log;
    test::cron_write(home_.data_dir() / "config.json",
                     "{\"agents\":[{\"id\":\"agent-1\",\"name\":\"A\",\"enabled\":true,\"workspacePath\":\"" +
                         workspace_ + "\",\"memoryAutoUpdate\":" + flow_window_json(2, 3) + "}]}");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(create([](tasks::TaskCreateDirectInput& in) {
                          in.managed_kind = "memory_auto_update_batch";
                          in.workspace_id = "agent-1";
                          in.execution_mode = tasks::TaskExecutionMode::recurring;
                          in.interval_minutes = 30;
                      }).id);
        // Leaves a few milliseconds between the creation times, so that "oldest" has one clear
        // answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    auto reply = call_ok("cmd_configure_memory_auto_update_task",
                         Json{{"request", {{"agentId", "agent-1"}, {"workspacePath", workspace_}}}});
    // Comparing the dumped text also fixes the order of the keys and shows that no further field
    // is returned.
    EXPECT_EQ(reply.dump(), "{\"enabled\":true,\"taskId\":\"" + ids[0] + "\"}");
    EXPECT_FALSE(get(ids[0]).deleted);
    EXPECT_EQ(get(ids[0]).status, TaskStatus::running);
    EXPECT_TRUE(get(ids[1]).deleted);
    EXPECT_TRUE(get(ids[2]).deleted);
    EXPECT_EQ(log.count("[memory-auto-update] deleting duplicate managed Task " + ids[1] + " for agent agent-1"), 1u);
    // The shorter text matches the line for either duplicate, so 2 means one deletion for each and
    // none for the kept task.
    EXPECT_EQ(log.count("[memory-auto-update] deleting duplicate managed Task"), 2u);
    EXPECT_NE(call_error("cmd_configure_memory_auto_update_task", Json{{"request", {{"workspacePath", workspace_}}}})
                  .find("agentId"),
              std::string::npos);
}

// One request controls two tasks, gardener and molt. The test repeats it with the same settings,
// switches it off and on, moves the window and respells the folder, expecting the same two ids
// each time.
TEST_F(CronFlow, MemoryEvolutionJobsFollowTheirSettings) {
    FlowLogLines log;
    // Hours come from two places on purpose: the memory window and the heartbeat's active hours
    // have different values, so a mix-up would show.
    auto request = [&](bool enabled, std::string window_start = "08:00", std::string path = {}) {
        return Json{{"request",
                     {{"agentId", "a1"}, {"workspaceId", "ws1"}, {"workspacePath", path.empty() ? workspace_ : path},
                      {"enabled", enabled}, {"runtime", "builtin"}, {"mcpEnabledServers", {"m1"}},
                      {"memoryAutoUpdate", {{"updateWindowStart", window_start}, {"updateWindowEnd", "20:00"}}},
                      {"heartbeat", {{"activeHours", {{"start", "09:00"}, {"end", "18:00"}, {"timezone", "Europe/Berlin"}}}}}}}};
    };
    auto on = call_ok("cmd_configure_memory_evolution_tasks", request(true));
    ASSERT_TRUE(on["gardenerTaskId"].is_string()) << on.dump();
    EXPECT_EQ(on["enabled"], true);
    std::string gardener = on["gardenerTaskId"], molt = on["moltTaskId"];
    created_.push_back(gardener);
    created_.push_back(molt);
    // Both tasks share every setting checked here but the kind and the interval: 4320 minutes are
    // 3 days and 20160 are 14.
    for (auto [id, kind, interval] : {std::tuple{gardener, "memory_gardener", 4320u}, std::tuple{molt, "memory_molt", 20160u}}) {
        SCOPED_TRACE(kind);
        auto t = get(id);
        EXPECT_EQ(t.status, TaskStatus::running);
        EXPECT_EQ(t.managed_kind, std::optional<std::string>(kind));
        EXPECT_EQ(t.interval_minutes, std::optional<std::uint32_t>(interval));
        EXPECT_EQ(t.tags, (std::vector<std::string>{"system", "memory", "evo"}));
        EXPECT_EQ(t.run_mode, std::optional<tasks::TaskRunMode>(tasks::TaskRunMode::new_session));
        // Start and end are those of the memory window, while the time zone is taken from the
        // heartbeat. The heartbeat's own 09:00 to 18:00 does not appear.
        EXPECT_EQ(t.recurring_window, std::optional<tasks::RecurringWindow>({"Europe/Berlin", "08:00", "20:00"}));
        EXPECT_EQ(t.mcp_enabled_servers, std::optional<std::vector<std::string>>({"m1"}));
        EXPECT_TRUE(run(scheduler_->loop_running(id)));
    }
    // The prompt is kept as a file in the task's own folder and is the generated text for this
    // workspace.
    EXPECT_EQ(test::cron_read(home_.data_dir() / "tasks" / gardener / "task.md"),
              memory_evolution_prompt(kGardenerJob, workspace_));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(workspace_) / ".claude" / "rules" / "04-MEMORY.md"));
    EXPECT_EQ(log.count("[memory-evolution] ensured managed tasks for agent a1: gardener=" + gardener + ", molt=" + molt), 1u);

    // The same settings again: nothing changes, and the sessions of the jobs get their markers
    // while another writer holds sessions.lock for a moment. That moment is real time, so the
    // lock's 5 s wait is too: on the test clock it would last 100 ms, which a loaded machine can
    // spend before the other writer lets go.
    const auto sessions = home_.data_dir() / "sessions.json";
    // Three sessions: g1 belongs to the gardener and lacks its marker, m1 already has one, and x
    // belongs to no job. Only g1 should be written.
    test::cron_write(sessions, Json::array({Json{{"id", "g1"}, {"cronTaskId", gardener}},
                                            Json{{"id", "m1"}, {"cronTaskId", molt}, {"systemMaintenanceKind", "memory_molt"}},
                                            Json{{"id", "x"}}}).dump());
    auto before = get(gardener);
    std::optional<pm::test::ScopedRuntime> real_time(std::in_place, 1.0);
    // Tells the main thread that the lock is held. Without it the command might run before the
    // writer got the lock, and the waiting would go untested.
    std::promise<void> holding;
    // On the real-time runtime too: the lock's wait reads its time.
    std::thread writer(runtime::entering_this_runtime([&] {
        (void)core::utils::with_file_lock_blocking(home_.data_dir() / "sessions.lock", {}, [&]() -> Result<void> {
            holding.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return ok();
        });
    }));
    holding.get_future().wait();
    auto again = call_ok("cmd_configure_memory_evolution_tasks", request(true));
    // The writer is joined before the real-time runtime is dropped, because it entered that
    // runtime and may still be using it.
    writer.join();
    real_time.reset();
    EXPECT_EQ(again["gardenerTaskId"], gardener);
    EXPECT_EQ(again["moltTaskId"], molt);
    EXPECT_EQ(get(gardener).updated_at, before.updated_at);
    EXPECT_EQ(get(gardener).start_at, before.start_at);
    auto marked = *parse_json(test::cron_read(sessions));
    EXPECT_EQ(marked[0]["systemMaintenanceKind"], "memory_gardener");
    EXPECT_FALSE(marked[2].contains("systemMaintenanceKind"));
    // The count is 1: m1 was linked to a job too, but its existing marker is not counted as filled
    // in.
    EXPECT_EQ(log.count("[memory-evolution] backfilled 1 system maintenance session marker(s) for " + workspace_), 1u);

    // Disabled: both stopped and kept; enabled again: the same tasks run again.
    auto off = call_ok("cmd_configure_memory_evolution_tasks", request(false));
    // Both ids are null while disabled, although the tasks are kept. A caller cannot conclude from
    // null that they are gone, as the next checks show.
    EXPECT_EQ(off.dump(), R"({"enabled":false,"gardenerTaskId":null,"moltTaskId":null})");
    EXPECT_EQ(get(gardener).status, TaskStatus::stopped);
    EXPECT_FALSE(get(molt).deleted);
    auto back = call_ok("cmd_configure_memory_evolution_tasks", request(true));
    // Getting the old id back proves that the stopped task was found and reused, so its history
    // carries on.
    EXPECT_EQ(back["moltTaskId"], molt);
    EXPECT_EQ(get(molt).status, TaskStatus::running);
    EXPECT_EQ(history_with(get(molt), "memory evolution enabled"), 1u);

    // A new window moves the start and re-arms.
    auto moved = call_ok("cmd_configure_memory_evolution_tasks", request(true, "07:00"));
    EXPECT_EQ(moved["gardenerTaskId"], gardener);
    auto now_gardener = get(gardener);
    // The window is changed in the existing task, and the history message shows that it was armed
    // again because of the new settings.
    EXPECT_EQ(now_gardener.recurring_window->start, "07:00");
    EXPECT_EQ(now_gardener.status, TaskStatus::running);
    EXPECT_EQ(history_with(now_gardener, "memory evolution settings changed; re-arming"), 1u);

    // The folder spelt another way names the same tasks.
    auto respelt = call_ok("cmd_configure_memory_evolution_tasks", request(true, "07:00", workspace_ + "/"));
    // The trailing slash must not make it look like another workspace; otherwise a second pair of
    // tasks would be created for one folder.
    EXPECT_EQ(respelt["gardenerTaskId"], gardener);
    EXPECT_EQ(respelt["moltTaskId"], molt);

    // The folder is never created. The command has to refuse, and its error must name the path so
    // that the user can tell which folder is meant.
    auto missing = (home_.path() / "nowhere").string();
    EXPECT_NE(call_error("cmd_configure_memory_evolution_tasks", request(true, "08:00", missing)).find(missing),
              std::string::npos);
}

} // namespace
} // namespace pm::cron_task
