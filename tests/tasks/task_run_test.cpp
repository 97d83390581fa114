// Task runs against the stand-in agent runtime: the turn request, each form of reply and what the
// claimed run makes of it, stops during a turn, the task-scoped stop's verdicts, the rebirth of a
// missing bound session, and two tasks committing and stopping at once.
#include "scheduler_fixture.hpp"

#include "pm/json_read.hpp"
#include "tasks/task_execution.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace pm::tasks {
namespace {

using namespace std::chrono_literals;
using test::run;

class TaskRunTest : public test::SchedulerFixture {};

// Both halves are needed: the stored status and the live execution entry are read separately, and
// a test that goes on while the entry remains could still meet a run that is winding down.
bool settled(const Task& t, const std::optional<ExecutionProjection>& p) {
    return t.status != TaskStatus::running && !p;
}

TEST_F(TaskRunTest, AOnceTaskRunsItsTurnAndFinishes) {
    auto task = create();
    auto started = run(app().run(task.id));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_EQ(started->task.status, TaskStatus::running);
    // This is the number of the turn about to run, one above the committed count; execution_count
    // itself reads 1 only after the turn has finished.
    EXPECT_EQ(started->next_execution_number, 1u);
    ASSERT_TRUE(wait_until(task.id, settled));

    auto done = get(task.id);
    EXPECT_EQ(done.status, TaskStatus::done);
    EXPECT_EQ(done.status_history.back().message, "Task execution completed");
    EXPECT_EQ(done.status_history.back().source, TransitionSource::end_condition);
    EXPECT_EQ(done.execution_count, 1u);
    EXPECT_TRUE(done.last_scheduled_at.has_value());
    // Checked with ASSERT because session_ids[0] is read further down.
    ASSERT_EQ(done.session_ids.size(), 1u);

    auto posted = requests("/cron/execute-sync");
    ASSERT_EQ(posted.size(), 1u);
    // An ordered parse keeps the keys as they were sent. Plain nlohmann::json would sort them, and
    // the check of the key sequence below would lose its meaning.
    auto body = parse_ordered_json(posted[0]["body"].get<std::string>());
    ASSERT_TRUE(body.has_value());
    std::vector<std::string> keys;
    for (auto& [k, v] : body->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"taskId", "queueId", "prompt", "initializeSession", "sessionId",
                                              "aiCanExit", "runMode", "executionNumber", "scheduleKind"}));
    EXPECT_EQ((*body)["prompt"], "执行任务：say hello");
    EXPECT_EQ((*body)["initializeSession"], true);
    EXPECT_EQ((*body)["sessionId"], done.session_ids[0]);
    EXPECT_EQ((*body)["scheduleKind"], "at");

    // The initialising turn wrote its session under the runtime's lock.
    std::ifstream file(home_.data_dir() / "sessions.json");
    // With exceptions turned off, malformed text gives a discarded value, which the is_array check
    // then catches.
    auto sessions = nlohmann::json::parse(file, nullptr, false);
    ASSERT_TRUE(sessions.is_array());
    EXPECT_EQ(sessions[0]["id"], done.session_ids[0]);

    auto completes = events_->events_named("cron:execution-complete");
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].payload["success"], true);
    auto starting = events_->events_named("cron:execution-starting");
    ASSERT_EQ(starting.size(), 1u);
    // A turn begun through run() is reported as "scheduled"; "manual" is the trigger for turns
    // started by trigger_now.
    EXPECT_EQ(starting[0].payload["trigger"], "scheduled");
    EXPECT_FALSE(events_->events_named("task:execution-complete").empty());
}

// The optional fields select one of three outcomes. With stop_failed set, the task stays running
// and its entry remains with an error; with status set, the task has moved there and the entry is
// gone; with neither, a recurring task has committed its turn and keeps running.
struct ReplyCase {
    std::string name;
    std::string replies;  // the stand-in's reply list
    TaskExecutionMode mode;
    std::optional<TaskStatus> status;       // the task's status afterwards (nullopt: still running)
    std::optional<std::string> message;     // its last history message
    std::uint32_t committed;                // executionCount afterwards
    std::optional<std::string> stop_failed; // prefix of the entry's error when it is left stop_failed
};

TEST_F(TaskRunTest, EachReplyFormDecidesTheDisposition) {
    // Replies that report an outcome commit one execution, even a failed one or one sent with
    // status 500. Replies that leave the end of the turn unknown (termination unconfirmed,
    // unreadable text, a closed connection) commit none and leave the entry stop_failed. The two
    // recurring failures differ only in their error text: "boom" lets the schedule go on, while
    // the missing provider blocks the task.
    const ReplyCase cases[] = {
        {"failure", R"([{"body":{"success":false,"error":"boom"}}])", TaskExecutionMode::once, TaskStatus::blocked,
         "boom", 1, {}},
        {"recurring failure continues", R"([{"body":{"success":false,"error":"boom"}}])", TaskExecutionMode::recurring,
         std::nullopt, {}, 1, {}},
        {"provider error blocks a recurring task",
         R"([{"body":{"success":false,"error":"Provider 'x' not found in config"}}])", TaskExecutionMode::recurring,
         TaskStatus::blocked, "Provider 'x' not found in config", 1, {}},
        {"exit request", R"([{"body":{"success":true,"aiRequestedExit":true,"exitReason":"all done"}}])",
         TaskExecutionMode::recurring, TaskStatus::done, "all done", 1, {}},
        {"500 with a JSON reply", R"([{"status":500,"body":{"success":false,"error":"server says"}}])",
         TaskExecutionMode::once, TaskStatus::blocked, "server says", 1, {}},
        {"termination unconfirmed", R"([{"body":{"success":false,"terminationUnconfirmed":true,"error":"lost"}}])",
         TaskExecutionMode::once, std::nullopt, {}, 0, "lost"},
        {"not JSON", R"([{"raw":"oops"}])", TaskExecutionMode::once, std::nullopt, {}, 0,
         "[sidecar] Failed to parse response JSON: "},
        {"connection closed", R"([{"close":true}])", TaskExecutionMode::once, std::nullopt, {}, 0,
         "[sidecar] HTTP request failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the run starts, so that this case's turn meets this case's reply.
        standin_.control("CRON_REPLIES", c.replies);
        auto task = create([&](TaskCreateDirectInput& in) {
            in.execution_mode = c.mode;
            // An interval of an hour keeps a second turn from coming due during the test, so the
            // count stays at 1.
            if (c.mode == TaskExecutionMode::recurring) in.interval_minutes = 60;
        });
        // Events pile up across the loop. Without this, the check below that no completion was
        // sent would see those of earlier cases.
        events_->clear();
        ASSERT_TRUE(run(app().run(task.id)).has_value());
        bool ok = wait_until(task.id, [&](const Task& t, const std::optional<ExecutionProjection>& p) {
            // Tested first, because a stop_failed case has no status either and would otherwise
            // fall through to the last condition, which waits for the entry to go.
            if (c.stop_failed) return p && p->state == TaskExecutionState::stop_failed;
            if (c.status) return t.status == *c.status && !p;
            return t.execution_count == c.committed && !p;
        });
        ASSERT_TRUE(ok);
        auto after = get(task.id);
        EXPECT_EQ(after.execution_count, c.committed);
        if (c.status) {
            EXPECT_EQ(after.status, *c.status);
            EXPECT_EQ(after.status_history.back().message, c.message);
        } else {
            EXPECT_EQ(after.status, TaskStatus::running);
        }
        if (c.stop_failed) {
            auto p = projection(task.id);
            ASSERT_TRUE(p && p->error);
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // rest of a parser or transport message is left open.
            EXPECT_EQ(p->error->rfind(*c.stop_failed, 0), 0u) << *p->error;
            EXPECT_TRUE(events_->events_named("cron:execution-complete").empty());
            // A stop resolves it: the runtime confirms, the entry goes.
            EXPECT_TRUE(run(scheduler_->stop(task.id)).has_value());
            EXPECT_FALSE(projection(task.id).has_value());
        } else if (!c.status) {
            // The recurring task is still scheduled, so it is stopped here rather than left
            // running into the next case.
            EXPECT_TRUE(run(scheduler_->stop(task.id)).has_value());
        }
    }
}

TEST_F(TaskRunTest, AStopDuringAHeldTurnCommitsNothing) {
    // The held reply keeps the turn open, so that the stop arrives while the turn is under way.
    standin_.control("CRON_REPLIES", R"([{"hold":true}])");
    auto task = create();
    ASSERT_TRUE(run(app().run(task.id)).has_value());
    // Waiting for the request matters: without it the stop could come before the turn was posted,
    // and the test would cover a different path.
    ASSERT_TRUE(wait_for_requests("/cron/execute-sync", 1));
    auto stopped = run(app().update_status_ordinary(task.id, TaskStatus::stopped, std::nullopt));
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    ASSERT_TRUE(wait_until(task.id, [](const Task&, const std::optional<ExecutionProjection>& p) { return !p; }));
    // A late commit or completion event needs time to show itself; checked at once, the "nothing
    // happened" expectations below could pass too early.
    std::this_thread::sleep_for(200ms);
    auto after = get(task.id);
    EXPECT_EQ(after.status, TaskStatus::stopped);
    EXPECT_EQ(after.execution_count, 0u);
    EXPECT_TRUE(events_->events_named("cron:execution-complete").empty());
    auto stops = requests("/task/stop");
    // A status change to stopped has to reach the runtime too, as exactly one stop request that
    // names this task.
    ASSERT_EQ(stops.size(), 1u);
    auto body = nlohmann::json::parse(stops[0]["body"].get<std::string>());
    EXPECT_EQ(body["taskId"], task.id);
    EXPECT_FALSE(events_->events_named("cron:task-stopped").empty());
}

TEST_F(TaskRunTest, AnUnconfirmedStopLeavesStopFailedUntilRetried) {
    standin_.control("CRON_REPLIES", R"([{"hold":true}])");
    // The replies are used in order: the first stop is answered "busy", the second is confirmed.
    standin_.control("TASK_STOP_REPLIES", R"([{"body":{"success":false,"error":"busy"}},{"body":{"success":true}}])");
    auto task = create([](TaskCreateDirectInput& in) {
        in.execution_mode = TaskExecutionMode::recurring;
        in.interval_minutes = 60;
    });
    ASSERT_TRUE(run(app().run(task.id)).has_value());
    ASSERT_TRUE(wait_for_requests("/cron/execute-sync", 1));
    auto first = run(scheduler_->stop(task.id));
    ASSERT_FALSE(first.has_value());
    // The runtime's own error is appended to the fixed text, and the same full message is kept in
    // the entry.
    EXPECT_EQ(first.error(), "Task schedule is stopped, but the current turn could not be confirmed stopped: busy");
    auto p = projection(task.id);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->state, TaskExecutionState::stop_failed);
    EXPECT_EQ(p->error, first.error());
    // While the stop is unresolved, the scheduler refuses a new start, since the earlier turn may
    // still be running.
    auto refused = run(scheduler_->start(task.id));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "task " + task.id + " has an unresolved stop_failed execution");
    // Stopping again is the way out: it takes the second reply, and the confirmation removes the
    // entry.
    EXPECT_TRUE(run(scheduler_->stop(task.id)).has_value());
    EXPECT_FALSE(projection(task.id).has_value());
}

TEST_F(TaskRunTest, AMissingBoundSessionIsReborn) {
    auto task = create([](TaskCreateDirectInput& in) {
        in.run_mode = TaskRunMode::single_session;
        // Nothing in this test creates a session with this id, so the binding points at one that
        // is missing.
        in.preselected_session_id = "gone-session";
    });
    ASSERT_TRUE(run(app().run(task.id)).has_value());
    // The event is the source of the new session's id, which the checks on the task and on the
    // request below compare against.
    auto rebound = events_->wait_for_event("task:session-rebound", 20s);
    ASSERT_TRUE(rebound.has_value());
    EXPECT_EQ(rebound->payload["replacedSessionId"], "gone-session");
    EXPECT_EQ(rebound->payload["reason"], "session_missing");
    ASSERT_TRUE(wait_until(task.id, settled));
    auto after = get(task.id);
    EXPECT_EQ(after.preselected_session_id, rebound->payload["sessionId"].get<std::string>());
    auto posted = requests("/cron/execute-sync");
    // A single request shows that the session was replaced before the turn was posted, not after a
    // first attempt with the old id.
    ASSERT_EQ(posted.size(), 1u);
    auto body = nlohmann::json::parse(posted[0]["body"].get<std::string>());
    EXPECT_EQ(body["sessionId"], rebound->payload["sessionId"]);
    // The replacement session is new, so its first turn has to initialise it.
    EXPECT_EQ(body["initializeSession"], true);
}

TEST_F(TaskRunTest, ManualRunOfAStoppedTaskKeepsItStopped) {
    auto task = create();
    ASSERT_TRUE(run(app().run(task.id)).has_value());
    ASSERT_TRUE(wait_until(task.id, settled));
    // Done tasks do not run now; a stopped one does. The loop's last state change may still be
    // settling, which run-now answers with "retry after it settles".
    auto refused = run(scheduler_->trigger_now(task.id));
    // Retries only for the settling answer, up to 250 times 20 ms, about 5 seconds. Testing
    // !refused first keeps error() from being read on a success.
    for (int i = 0; i < 250 && !refused && refused.error().find("retry after it settles") != std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        refused = run(scheduler_->trigger_now(task.id));
    }
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "task " + task.id + " is done; run-now only supports running or stopped tasks");

    auto other = create([](TaskCreateDirectInput& in) {
        in.execution_mode = TaskExecutionMode::recurring;
        in.interval_minutes = 60;
    });
    ASSERT_TRUE(run(app().run(other.id)).has_value());
    // The first scheduled turn must be committed and its entry gone before the stop, so that the
    // next count of 2 can come only from the manual run.
    ASSERT_TRUE(wait_until(other.id, [](const Task& t, const auto& p) { return t.execution_count == 1 && !p; }));
    ASSERT_TRUE(run(app().update_status_ordinary(other.id, TaskStatus::stopped, std::nullopt)).has_value());
    auto before = get(other.id);
    ASSERT_TRUE(run(scheduler_->trigger_now(other.id)).has_value());
    ASSERT_TRUE(wait_until(other.id, [](const Task& t, const auto& p) { return t.execution_count == 2 && !p; }));
    auto after = get(other.id);
    EXPECT_EQ(after.status, TaskStatus::stopped);
    // A manual run adds to the execution count but leaves both the stopped status and the time of
    // the last scheduled run untouched.
    EXPECT_EQ(after.last_scheduled_at, before.last_scheduled_at);
    auto starting = events_->events_named("cron:execution-starting");
    // Events of the earlier scheduled turns are in the list as well; the last one belongs to the
    // manual run.
    EXPECT_EQ(starting.back().payload["trigger"], "manual");
}

// One task's commit (executions read, then the store's write lock) beside another's status change
// (the store's write lock, then the stop, which writes executions): neither may wait for the other.
TEST_F(TaskRunTest, CommitAndStopOfTwoTasksDoNotDeadlock) {
    standin_.control("TURN_DELAY_MS", "300");
    auto committing = create([](TaskCreateDirectInput& in) {
        in.execution_mode = TaskExecutionMode::recurring;
        in.interval_minutes = 60;
    });
    standin_.clear("TURN_DELAY_MS");
    // The hold is in place for the first run only and is cleared before the second, so one task
    // stays in its turn while the other's comes back.
    standin_.control("CRON_REPLIES", R"([{"hold":true}])");
    auto stopping = create();
    ASSERT_TRUE(run(app().run(stopping.id)).has_value());
    ASSERT_TRUE(wait_for_requests("/cron/execute-sync", 1));
    standin_.clear("CRON_REPLIES");
    standin_.control("TURN_DELAY_MS", "300");
    ASSERT_TRUE(run(app().run(committing.id)).has_value());
    // The request count covers both tasks: the held turn is the first, the committing one the
    // second.
    ASSERT_TRUE(wait_for_requests("/cron/execute-sync", 2));
    // Stop the held task while the other one's turn comes back and commits.
    std::this_thread::sleep_for(250ms);
    // The stop runs on a thread of its own, so the test can put a time limit on it; the wrapper
    // lets that thread work in this test's runtime.
    auto stop = std::async(std::launch::async, pm::runtime::entering_this_runtime([&] {
        return run(app().update_status_ordinary(stopping.id, TaskStatus::stopped, std::nullopt)).has_value();
    }));
    // A deadlock shows up here as a future that is still not ready after 20 seconds. ASSERT comes
    // before get(), which would otherwise wait without limit.
    ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(stop.get());
    // The other side must finish as well: the committing task reaches one execution and its entry
    // goes.
    ASSERT_TRUE(wait_until(committing.id, [](const Task& t, const auto& p) { return t.execution_count == 1 && !p; },
                           20s));
    // The held turn was stopped, not completed, so it adds nothing to its task's count.
    EXPECT_EQ(get(stopping.id).execution_count, 0u);
}

} // namespace
} // namespace pm::tasks
