// The scheduler's pure parts: schedule arithmetic and loop waits on an injected clock, execution
// claims, the control lock, the stop confirmation and the turn request's keys.
#include "tasks/scheduler_controller.hpp"

#include "net/loopback_client.hpp"
#include "net/loopback_failure.hpp"
#include "pm/json.hpp"
#include "pm/time_text.hpp"
#include "sidecar/cron_execute.hpp"
#include "support/blocking.hpp"
#include "support/recording_app_handle.hpp"
#include "tasks/task_execution.hpp"
#include "tasks_test_util.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <unistd.h>
#include <thread>

namespace pm::tasks {
namespace {

using namespace std::chrono_literals;
using pm::test::closed_port;
using test::run;
using Clock = std::chrono::system_clock;


const WallClockTime kNow = from_millis_since_epoch(1'765'000'000'000);

// Stands in for the cron evaluator so that the expected offsets are exact. It accepts a single
// expression and places its next fire one hour after kNow, whatever valid zone is given.
struct FixedFireTimes : CronFireTimes {
    Result<WallClockTime> next_cron_fire_time(const std::string& expression,
                                              const std::optional<std::string>& timezone) override {
        // The zone is judged before the expression. An interval task that carries this zone must
        // still succeed, which shows that the evaluator isn't consulted unless there is a cron
        // expression.
        if (timezone && *timezone == "Mars/Olympus") return error("Invalid timezone 'Mars/Olympus' for cron expression");
        // The evaluator trims the expression itself.
        auto first = expression.find_first_not_of(' ');
        // An expression of nothing but spaces has to be caught here: substr with npos as its start
        // would throw std::out_of_range instead of giving the error below.
        auto trimmed = first == std::string::npos ? "" : expression.substr(first, expression.find_last_not_of(' ') - first + 1);
        if (trimmed != "0 9 * * *") return error("bad cron: '" + expression + "'");
        return kNow + 1h;
    }
};

// Notes what the scheduler asked of the missed-slot policy. Each case gets a new instance, so an
// empty "seen" proves the policy wasn't called for that task.
struct RecordingMissed : MissedIntervalPolicy {
    std::optional<std::pair<std::int64_t, std::int64_t>> seen;  // interval, grace
    // The interval and the grace are both recorded as given; the answer below uses the interval in
    // seconds and leaves the grace and the window aside.
    std::optional<WallClockTime> resolve_missed_interval_target(WallClockTime target, std::int64_t interval,
                                                                WallClockTime now, const std::optional<RecurringWindow>&,
                                                                std::int64_t grace) override {
        seen = std::make_pair(interval, grace);
        // A target equal to now counts as missed, since the comparison is strict. A missed target
        // moves to one interval from now, not to the next slot counted from the old target.
        return target > now ? target : now + std::chrono::seconds(interval);
    }
};

// The status matters: the cases that set stopped, done or deleted expect no next run at all, so
// every other case has to start from a running task.
Task running(TaskExecutionMode mode) {
    Task t;
    t.id = "t1";
    t.status = TaskStatus::running;
    t.execution_mode = mode;
    return t;
}

TEST(TaskScheduleArithmetic, NextExecutionByMode) {
    struct Case {
        std::string name;
        Task task;
        // An empty offset means success without a next run when "error" is empty too. With "error"
        // set, the offset isn't looked at.
        std::optional<std::chrono::milliseconds> offset;  // from kNow; nullopt: no next execution
        // Compared as a prefix, so a message may go on with details, as the one for an invalid
        // startAt can.
        std::optional<std::string> error;
        // Empty means the policy must not be asked. The cases expect a grace of 5 when the target
        // is counted from the last run and 2 when it comes from startAt.
        std::optional<std::pair<std::int64_t, std::int64_t>> missed;  // interval and grace handed on
    };
    // Takes the task by value, changes that copy and hands it back, which lets each table row be
    // written as one expression.
    auto with = [](Task t, auto&& change) {
        change(t);
        return t;
    };
    const std::int64_t now_ms = millis_since_epoch(kNow);
    // Two seconds from now is the earliest start for a one-off or scheduled task: a dispatch time
    // 5000 ms ago or 1500 ms ahead both give 2000 ms, while 60000 ms ahead is kept as it is. An
    // interval task that has never run and has no startAt gets the same delay without the policy
    // being asked.
    std::vector<Case> cases = {
        {"once", running(TaskExecutionMode::once), 2000ms, {}, {}},
        {"scheduled past", with(running(TaskExecutionMode::scheduled), [&](Task& t) { t.dispatch_at = now_ms - 5000; }),
         2000ms, {}, {}},
        {"scheduled inside the start delay",
         with(running(TaskExecutionMode::scheduled), [&](Task& t) { t.dispatch_at = now_ms + 1500; }), 2000ms, {}, {}},
        {"scheduled ahead", with(running(TaskExecutionMode::scheduled), [&](Task& t) { t.dispatch_at = now_ms + 60000; }),
         60000ms, {}, {}},
        {"scheduled without dispatchAt", running(TaskExecutionMode::scheduled), {}, "Scheduled task requires dispatchAt",
         {}},
        {"loop", running(TaskExecutionMode::loop), {}, "Legacy Loop tasks are retired", {}},
        {"cron", with(running(TaskExecutionMode::recurring), [](Task& t) { t.cron_expression = "  0 9 * * * "; }),
         3600000ms, {}, {}},
        {"cron with an unknown zone",
         with(running(TaskExecutionMode::recurring),
              [](Task& t) {
                  t.cron_expression = "0 9 * * *";
                  t.cron_timezone = "Mars/Olympus";
              }),
         {}, "Invalid timezone 'Mars/Olympus' for cron expression", {}},
        {"interval never run", running(TaskExecutionMode::recurring), 2000ms, {}, {}},
        {"interval ignores the cron zone",
         with(running(TaskExecutionMode::recurring), [](Task& t) { t.cron_timezone = "Mars/Olympus"; }), 2000ms, {}, {}},
        {"interval 1 minute floors to 5",
         with(running(TaskExecutionMode::recurring),
              [&](Task& t) {
                  // One minute is raised to five. The last run was 60 s ago, so the target is 300
                  // - 60 = 240 s ahead, and the policy is told 300 s rather than 60.
                  t.interval_minutes = 1;
                  t.last_scheduled_at = now_ms - 60000;
              }),
         240000ms, {}, std::make_pair(300, 5)},
        {"interval 0 floors to 5",
         with(running(TaskExecutionMode::recurring),
              [&](Task& t) {
                  // Zero is raised to the floor as well; it doesn't mean "unset". A task with no
                  // interval of its own gets 3600 s, as the default case below shows.
                  t.interval_minutes = 0;
                  t.last_scheduled_at = now_ms;
              }),
         300000ms, {}, std::make_pair(300, 5)},
        {"interval 6", with(running(TaskExecutionMode::recurring),
                            [&](Task& t) {
                                // Just above the floor, so the value passes through unchanged: 6
                                // minutes are 360 s.
                                t.interval_minutes = 6;
                                t.last_scheduled_at = now_ms;
                            }),
         360000ms, {}, std::make_pair(360, 5)},
        {"default interval", with(running(TaskExecutionMode::recurring), [&](Task& t) { t.last_scheduled_at = now_ms; }),
         3600000ms, {}, std::make_pair(3600, 5)},
        {"missed slot", with(running(TaskExecutionMode::recurring),
                             [&](Task& t) {
                                 t.interval_minutes = 10;
                                 t.last_scheduled_at = now_ms - 3600000;
                             }),
         600000ms, {}, std::make_pair(600, 5)},
        // The longest interval taken (100 years) from the clock's last years has no next run;
        // a longer one is refused, by name.
        {"interval at the ceiling past the clock's range",
         with(running(TaskExecutionMode::recurring),
              [&](Task& t) {
                  // The sum lies beyond what the clock can hold. That must come out as an empty
                  // success, not as an error or a wrapped time, and the policy must not see such a
                  // target.
                  t.interval_minutes = kIntervalCeilingMinutes;
                  t.last_scheduled_at = millis_since_epoch(*parse_rfc3339("2200-01-01T00:00:00Z"));
              }),
         {}, {}, {}},
        {"interval above the ceiling",
         with(running(TaskExecutionMode::recurring),
              [&](Task& t) {
                  // The largest 32-bit unsigned value must be refused before any arithmetic could
                  // hide it, and the message has to repeat the number as given.
                  t.interval_minutes = 4294967295u;
                  t.last_scheduled_at = now_ms;
              }),
         {}, "intervalMinutes must be at most 52560000 (100 years); got 4294967295", {}},
        {"interval at the ceiling", with(running(TaskExecutionMode::recurring),
                                         [&](Task& t) {
                                             // The same ceiling from a present-day last run does
                                             // fit. In seconds it is 52560000 * 60 = 3153600000,
                                             // more than a signed 32-bit integer holds, which is
                                             // why the expected value is widened before it is
                                             // multiplied.
                                             t.interval_minutes = kIntervalCeilingMinutes;
                                             t.last_scheduled_at = now_ms;
                                         }),
         std::chrono::minutes(kIntervalCeilingMinutes), {}, std::make_pair(std::int64_t(kIntervalCeilingMinutes) * 60, 5)},
        {"startAt ahead", with(running(TaskExecutionMode::recurring),
                               [&](Task& t) { t.start_at = rfc3339_utc(kNow + 90s); }),
         90000ms, {}, std::make_pair(3600, 2)},
        {"startAt invalid", with(running(TaskExecutionMode::recurring), [](Task& t) { t.start_at = "2026-02-30T10:00:00Z"; }),
         {}, "invalid startAt: ", {}},
        {"stopped", with(running(TaskExecutionMode::once), [](Task& t) { t.status = TaskStatus::stopped; }), {}, {}, {}},
        {"done", with(running(TaskExecutionMode::once), [](Task& t) { t.status = TaskStatus::done; }), {}, {}, {}},
        {"deleted", with(running(TaskExecutionMode::once), [](Task& t) { t.deleted = true; }), {}, {}, {}},
    };
    // Holds no state, so one instance serves all the cases; the recording policy does hold state
    // and is made anew inside the loop.
    FixedFireTimes fire;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingMissed missed;
        auto next = next_execution_at(c.task, fire, missed, kNow);
        if (c.error) {
            ASSERT_FALSE(next.has_value());
            // rfind with position 0 can match at the very start alone, which makes this a
            // starts-with test.
            EXPECT_EQ(next.error().rfind(*c.error, 0), 0u) << next.error();
            // What the policy saw isn't compared for a refused task.
            continue;
        }
        ASSERT_TRUE(next.has_value()) << next.error();
        // Two layers are told apart here: the Result says whether the schedule was valid, the
        // optional inside it whether there is another run.
        if (!c.offset) {
            EXPECT_FALSE(next->has_value());
        } else {
            ASSERT_TRUE(next->has_value());
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(**next - kNow), *c.offset);
        }
        EXPECT_EQ(missed.seen, c.missed);
    }
}

// Either limit ends the task by itself, and a task without limits goes on however often it has
// run.
TEST(TaskScheduleArithmetic, EndConditions) {
    const std::int64_t now_ms = millis_since_epoch(kNow);
    struct Case {
        std::optional<TaskEndConditions> ends;
        std::uint32_t count;
        bool reached;
    };
    // Both limits are inclusive. A deadline of exactly now is reached while one a millisecond
    // later isn't, and a maximum of 3 is reached at count 3 but not at 2. A maximum of 0 is
    // reached before the first run. In the last row the deadline is still ahead, and the count of
    // 5 against a maximum of 1 decides.
    const Case cases[] = {
        {std::nullopt, 100, false},
        {TaskEndConditions{std::nullopt, std::nullopt, true}, 100, false},
        {TaskEndConditions{std::nullopt, 0u, true}, 0, true},
        {TaskEndConditions{std::nullopt, 3u, true}, 3, true},
        {TaskEndConditions{std::nullopt, 3u, true}, 2, false},
        {TaskEndConditions{now_ms, std::nullopt, true}, 0, true},
        {TaskEndConditions{now_ms + 1, std::nullopt, true}, 0, false},
        {TaskEndConditions{now_ms + 1, 1u, true}, 5, true},
    };
    for (const auto& c : cases) {
        Task t = running(TaskExecutionMode::recurring);
        t.end_conditions = c.ends;
        t.execution_count = c.count;
        EXPECT_EQ(end_condition_reached(t, kNow), c.reached);
    }
}

TEST(TaskScheduleArithmetic, LoopWaitsInSteps) {
    // Replays a waiting loop without sleeping: the clock moves on by exactly the step it was told
    // to wait, until the due time is reached or passed.
    auto steps = [](std::chrono::milliseconds ahead) {
        std::vector<std::int64_t> out;
        WallClockTime now = kNow;
        const WallClockTime due = kNow + ahead;
        while (now < due) {
            // Each step must be above zero, or this loop would never end. With 400 ms left,
            // rounding down would give 0 s; the step is rounded up to 1 s instead.
            auto step = loop_wait_step(now, due);
            out.push_back(step.count());
            now += step;
        }
        return out;
    };
    EXPECT_EQ(steps(400ms), (std::vector<std::int64_t>{1}));
    // A single wait is capped at 30 s, so 95 s become three full steps and a rest of 5 s.
    EXPECT_EQ(steps(95s), (std::vector<std::int64_t>{30, 30, 30, 5}));
    EXPECT_EQ(steps(30s), (std::vector<std::int64_t>{30}));
    // The first second leaves 500 ms, which round up to another whole second. The loop thus wakes
    // up to a second late but not early.
    EXPECT_EQ(steps(1500ms), (std::vector<std::int64_t>{1, 1}));
}

// Follows the order of preference for a single-session task: the preselected id, then the first
// bound session, then a fresh id.
TEST(TaskSessionHelpers, SelectExecutionSession) {
    Task t = running(TaskExecutionMode::once);
    t.run_mode = TaskRunMode::single_session;
    // The blanks around the id must be trimmed away, and a value of blanks alone, set further
    // down, must count as no preselection.
    t.preselected_session_id = "  pre  ";
    t.session_ids = {"first", "second"};
    EXPECT_EQ(select_execution_session(t), "pre");
    t.preselected_session_id = "   ";
    EXPECT_EQ(select_execution_session(t), "first");
    t.session_ids.clear();
    auto fresh = select_execution_session(t);
    EXPECT_EQ(fresh.size(), 36u);
    // In this mode a session that is already bound must not be picked up again, even though it
    // would be the first choice in single-session mode.
    t.run_mode = TaskRunMode::new_session;
    t.session_ids = {"first"};
    EXPECT_NE(select_execution_session(t), "first");
}

// A stop counts as confirmed when the status signals success and the body holds the boolean true
// under "success". Neither is enough without the other.
TEST(TaskSessionHelpers, StopConfirmation) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> error;  // nullopt: confirmed; a prefix otherwise
    };
    // The string "true" isn't accepted for the boolean. An error text in the body replaces the
    // general message. An unreadable body is reported as a parse failure even with status 500, so
    // the body is parsed before the status is judged.
    const Case cases[] = {
        {204, R"({"success":true})", std::nullopt},
        {200, R"({"success":false})", std::string(kStopNotConfirmed)},
        {200, R"({"success":false,"error":"busy"})", "busy"},
        {500, R"({"success":true})", std::string(kStopNotConfirmed)},
        {200, R"({"success":"true"})", std::string(kStopNotConfirmed)},
        {200, "not json", "parse /task/stop response: "},
        {500, "", "parse /task/stop response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto judged = validate_task_stop_confirmation(c.status, c.body);
        if (!c.error) {
            EXPECT_TRUE(judged.has_value());
        } else {
            ASSERT_FALSE(judged.has_value());
            EXPECT_EQ(judged.error().rfind(*c.error, 0), 0u) << judged.error();
        }
    }
}

// The payload is compared as whole text, which fixes the order of the keys and the absence of
// unset ones as well as the values.
TEST(TaskExecutionRequest, KeysInOrderAndOmissions) {
    Task t = running(TaskExecutionMode::recurring);
    t.id = "task-1";
    t.interval_minutes = 15;
    // The execution number is the count plus one. At the top of the range it must stay at
    // 4294967295, because a plain addition would wrap round to 0; the second task, with no runs
    // yet, gets 1.
    t.execution_count = std::numeric_limits<std::uint32_t>::max();
    t.model = "m";
    t.provider_id = "p";
    t.runtime = "codex";
    // Kept as JSON text in the task but sent as a nested object, not as a quoted string.
    t.runtime_config = R"({"source":"managed-provider"})";
    t.mcp_enabled_servers = std::vector<std::string>{"fs"};
    t.permission_mode = "auto";
    auto first = sidecar::serialize_cron_execute_payload(build_task_turn_request(t, "执行任务：x", "q-1", "s-1", true));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first,
              R"({"taskId":"task-1","queueId":"q-1","prompt":"执行任务：x","initializeSession":true,"sessionId":"s-1",)"
              R"("aiCanExit":false,"permissionMode":"auto","model":"m","providerId":"p","runtime":"codex",)"
              R"("runtimeConfig":{"source":"managed-provider"},"mcpEnabledServers":["fs"],"runMode":"new_session",)"
              R"("intervalMinutes":15,"executionNumber":4294967295,"scheduleKind":"every"})");

    // A loop task sends neither intervalMinutes nor scheduleKind.
    Task later = running(TaskExecutionMode::loop);
    later.id = "task-2";
    later.run_mode = TaskRunMode::single_session;
    // The model is set and yet missing from the expected text below; its omission for this task is
    // part of what is checked.
    later.model = "m";
    // No limit is given, so the flag is all that these conditions carry. It comes out as aiCanExit
    // true, where the first task, without end conditions, sends false.
    later.end_conditions = TaskEndConditions{std::nullopt, std::nullopt, true};
    later.managed_kind = "memory_molt";
    auto second = sidecar::serialize_cron_execute_payload(build_task_turn_request(later, "p", "q-2", "s-2", false));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, R"({"taskId":"task-2","queueId":"q-2","prompt":"p","managedKind":"memory_molt",)"
                       R"("initializeSession":false,"sessionId":"s-2","aiCanExit":true,"runMode":"single_session",)"
                       R"("executionNumber":1})");

    // The same recurring mode gives "every" for an interval, as in the first payload, and "cron"
    // once an expression is present.
    Task cron = running(TaskExecutionMode::recurring);
    cron.cron_expression = "0 9 * * *";
    EXPECT_EQ(schedule_kind(cron), "cron");
    EXPECT_EQ(schedule_kind(running(TaskExecutionMode::scheduled)), "at");
}

TEST(TaskControlLock, TryAcquireRefusesWhileHeld) {
    auto locks = std::make_shared<core::KeyedLifecycleRegistry>();
    // The guard stays in a variable to keep the lock held. The attempts below use temporaries,
    // whose guards end with their own statement.
    auto held = run(try_acquire_task_control(locks, "control-1"));
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(run(try_acquire_task_control(locks, "control-1")).has_value());
    // Locks are kept per id, so holding one task must not block another.
    EXPECT_TRUE(run(try_acquire_task_control(locks, "control-2")).has_value());
    held->release();
    EXPECT_TRUE(run(try_acquire_task_control(locks, "control-1")).has_value());
    EXPECT_EQ(busy_refusal("x"), "task x is stopping or changing scheduler state; retry after it settles");
}

// A refused connection is a failure of its own kind: the peer cannot have seen the request.
TEST(LoopbackFailureKind, RefusedConnectionIsAConnectFailure) {
    // A port with no listener makes the system refuse the connection, which gives a real error
    // text to classify instead of an invented one.
    const std::uint16_t port = closed_port();
    net::LoopbackClient client;
    auto reply = run(client.post(port, "/cron/execute-sync", "application/json", "{}", 2s));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(net::classify_loopback_error(reply.error()), net::LoopbackFailure::Connect) << reply.error();
    // The kind is worked out from the text of the error alone. These two literals tie the
    // classifier to the wording of timeouts and broken responses, so a reworded message has to be
    // changed together with it.
    EXPECT_EQ(net::classify_loopback_error("request timed out after 5 ms"), net::LoopbackFailure::Timeout);
    EXPECT_EQ(net::classify_loopback_error("response from 127.0.0.1:1 failed: eof"), net::LoopbackFailure::Response);
}

// Gives each test its own core and event recorder, with direct access to the execution entries, so
// that a claim can be put in any state without a worker running.
class ExecutionClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        core_ = std::make_shared<SchedulerCore>();
        core_->set_app(events_);
    }
    // Replaces the whole entry for the task. The values are passed as coroutine parameters, which
    // are copied into the coroutine's frame and so outlive any suspension while it waits for the
    // lock.
    void put(const std::string& task, const std::string& execution, TaskExecutionState state) {
        run([](SharedSchedulerCore c, std::string t, std::string e, TaskExecutionState s) -> runtime::awaitable<int> {
            auto w = co_await c->executions_lock.write();
            ActiveTaskExecution entry;
            entry.execution_id = e;
            entry.state = s;
            c->executions[t] = entry;
            co_return 0;
        }(core_, task, execution, state));
    }
    // Returns a copy made under the read lock, so a test can look at it after the lock is gone;
    // empty means that no execution is recorded.
    std::optional<ActiveTaskExecution> entry(const std::string& task) {
        return run([](SharedSchedulerCore c, std::string t) -> runtime::awaitable<std::optional<ActiveTaskExecution>> {
            auto r = co_await c->executions_lock.read();
            auto it = c->executions.find(t);
            if (it == c->executions.end()) co_return std::nullopt;
            co_return it->second;
        }(core_, task));
    }
    SharedSchedulerCore core_;
    std::shared_ptr<pm::test::RecordingAppHandle> events_ = std::make_shared<pm::test::RecordingAppHandle>();
};

// A guard that ends without being settled stands for a worker that died. Its entry must stay,
// marked as failed, so that the task isn't taken for idle.
TEST_F(ExecutionClaimTest, AnAbandonedWorkerLeavesStopFailed) {
    put("t", "e1", TaskExecutionState::running);
    { ExecutionClaimGuard guard(core_, "t", "e1"); }
    // A destructor can't await, so the entry may change after the guard's scope has closed. The
    // event is the signal that the entry can be read.
    auto published = events_->wait_for_event("cron:execution-state-changed");
    ASSERT_TRUE(published.has_value());
    auto left = entry("t");
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->state, TaskExecutionState::stop_failed);
    EXPECT_TRUE(left->stop_requested);
    EXPECT_EQ(left->error, ExecutionClaimGuard::kAbandonedMessage);
    EXPECT_EQ(published->payload["state"], "stop_failed");
    // The id still matches, but a claim in this state no longer permits its execution to go on.
    EXPECT_FALSE(run(execution_is_authorized(core_, "t", "e1")));
}

// Removal needs both a matching execution id and the running state. A stop in progress or a newer
// execution owns the entry otherwise, and settling must leave it as it is.
TEST_F(ExecutionClaimTest, SettleRemovesOnlyItsOwnRunningEntry) {
    struct Case {
        TaskExecutionState state;
        std::string entry_execution;
        bool kept;
    };
    const Case cases[] = {
        {TaskExecutionState::running, "e1", false},
        {TaskExecutionState::stopping, "e1", true},
        {TaskExecutionState::stop_failed, "e1", true},
        {TaskExecutionState::running, "other", true},
    };
    for (const auto& c : cases) {
        // Overwrites whatever the case before left behind, so the cases can share one task id.
        put("t", c.entry_execution, c.state);
        run([](SharedSchedulerCore core) -> runtime::awaitable<int> {
            ExecutionClaimGuard guard(core, "t", "e1");
            // Has to finish before the guard goes out of scope: a settled guard does nothing more
            // at its end, even when the entry was kept.
            co_await guard.settle();
            co_return 0;
        }(core_));
        auto left = entry("t");
        EXPECT_EQ(left.has_value(), c.kept);
        if (left) EXPECT_EQ(left->state, c.state);
    }
    // Nothing was abandoned: no entry turned stop_failed behind the settles.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(entry("t")->state, TaskExecutionState::running);
}

TEST_F(ExecutionClaimTest, ReleaseAndBirthClearingCompareTheExecution) {
    put("t", "e1", TaskExecutionState::running);
    runtime::block_on(release_execution(core_, "t", "other"));
    EXPECT_TRUE(entry("t").has_value());
    EXPECT_TRUE(run(execution_is_authorized(core_, "t", "e1")));
    EXPECT_FALSE(run(execution_is_authorized(core_, "t", "other")));

    // Serves as a probe: its use count shows whether the entry still holds the guard.
    auto hold = std::make_shared<core::KeyedLifecycleGuard>();
    run([](SharedSchedulerCore c, std::shared_ptr<core::KeyedLifecycleGuard> h) -> runtime::awaitable<int> {
        auto w = co_await c->executions_lock.write();
        c->executions["t"].pending_session_birth = PendingSessionBirth{"s1", h};
        co_return 0;
    }(core_, hold));
    // The session and the execution must both match. A stale caller with one of them wrong gets
    // false and must not free the guard.
    EXPECT_FALSE(run(clear_pending_session_birth(core_, "t", "e1", "s2")));
    EXPECT_FALSE(run(clear_pending_session_birth(core_, "t", "other", "s1")));
    // One reference belongs to the test and one to the entry; after the matching call below, the
    // test's own remains.
    EXPECT_EQ(hold.use_count(), 2);
    EXPECT_TRUE(run(clear_pending_session_birth(core_, "t", "e1", "s1")));
    EXPECT_EQ(hold.use_count(), 1);
    runtime::block_on(release_execution(core_, "t", "e1"));
    EXPECT_FALSE(entry("t").has_value());
}

TEST_F(ExecutionClaimTest, NoHandleNoEvents) {
    // The recorder is still alive in the fixture, so anything emitted to it by mistake would be
    // seen at the end.
    core_->set_app(nullptr);
    put("t", "e1", TaskExecutionState::running);
    runtime::block_on(emit_execution_state_event(core_, "t"));
    emit_cron_ui_event(*core_, "cron:task-stopped", OrderedJson::object());
    EXPECT_TRUE(events_->events().empty());
}

} // namespace
} // namespace pm::tasks
