// The memory auto-update batch against real session sidecars (the stand-in agent runtime), a
// real scheduler and task store, in a temporary HOME.
#include "core/logger.hpp"
#include "cron_task/cron_test_util.hpp"
#include "cron_task/memory_auto_update.hpp"
#include "pm/ids.hpp"
#include "pm/json_read.hpp"
#include "pm/time_text.hpp"
#include "sidecar/registry.hpp"
#include "tasks/scheduler_fixture.hpp"

#include <future>
#include <gtest/gtest.h>
#include <mutex>

namespace pm::cron_task {
namespace {

using tasks::test::run;
using Kind = MemoryUpdateOutcome::Kind;

// Each row pairs a reply body with the kind and text it must classify to. The second and third
// rows fix the precedence: terminationUnconfirmed wins over both "completed" and "error", because
// a turn that may still be running can be counted neither as done nor as cleanly failed.
TEST(MemoryUpdateReply, Classification) {
    struct Case {
        std::string body;
        Kind kind;
        std::string text;
    };
    // An absent reason is rendered as None and a present one as Some("..."), with inner quotes
    // escaped. A skip is busy only when its reason is session_busy; a skip with another reason, or
    // with none, is a failure.
    const Case cases[] = {
        {R"({"status":"completed"})", Kind::updated, ""},
        {R"({"status":"completed","terminationUnconfirmed":true})", Kind::unconfirmed, "runtime turn may still be alive"},
        {R"({"status":"error","terminationUnconfirmed":true,"reason":"still going"})", Kind::unconfirmed, "still going"},
        {R"({"status":"skipped","reason":"session_busy"})", Kind::busy, ""},
        {R"({"status":"skipped"})", Kind::failed, "skipped: None"},
        {R"({"status":"skipped","reason":"no \"input\""})", Kind::failed, R"(skipped: Some("no \"input\""))"},
        {R"({"status":"error","reason":"boom"})", Kind::failed, R"(turn failed: Some("boom"))"},
        {R"({"status":"timeout"})", Kind::failed, "turn timed out"},
        {R"({"status":"later","extra":1})", Kind::failed, "unexpected status: later"},
    };
    for (const auto& c : cases) {
        // The rows share the same two expectations, so the trace puts the body in the failure
        // message to show which row broke.
        SCOPED_TRACE(c.body);
        auto outcome = classify_memory_update_reply("200 OK", c.body);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.text, c.text);
    }
    // The request had already been dispatched when the reply turned out unreadable, so the turn's
    // fate is unknown. That makes it unconfirmed rather than failed.
    auto broken = classify_memory_update_reply("500 Internal Server Error", "oops");
    EXPECT_EQ(broken.kind, Kind::unconfirmed);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix check. The parser's own error text after the prefix is left open.
    EXPECT_EQ(broken.text.rfind("Failed to read memory update response after dispatch (status 500 Internal Server Error): ", 0), 0u)
        << broken.text;
    // A reply that parses but has no status is also unconfirmed, whereas an unknown status such as
    // "later" is a plain failure.
    EXPECT_EQ(classify_memory_update_reply("200 OK", R"({"reason":"x"})").kind, Kind::unconfirmed);
    // Comparing the whole string fixes the key order and the "auto" source as well as the three
    // ids.
    EXPECT_EQ(memory_update_request_body("q", "s", "t"), R"({"queueId":"q","sessionId":"s","source":"auto","taskId":"t"})");
}

class MemoryBatch : public tasks::test::SchedulerFixture {
protected:
    // The base SetUp must have called this before it returns, since the SetUp below uses runner_
    // straight away. The fixture keeps its own pointer so that tests can drive the same runner the
    // scheduler holds.
    tasks::SchedulerNeighbours scheduler_neighbours() override {
        tasks::SchedulerNeighbours n;
        runner_ = std::make_shared<MemoryAutoUpdateRunner>(home_.data_dir());
        n.memory_batch = runner_;
        return n;
    }
    void SetUp() override {
        tasks::test::SchedulerFixture::SetUp();
        // The runner is created before the scheduler whose core it needs, so the core is handed
        // over in this second step, before a test starts a batch.
        runner_->bind(scheduler_->core());
        // The message arrives as a view, so it is copied into log_. The lock is needed because
        // some tests run a batch on a second thread while the test body goes on.
        core::set_diagnostic_sink([this](core::LogLevel, std::string_view message) {
            std::lock_guard lock(log_mutex_);
            log_.emplace_back(message);
        });
    }
    void TearDown() override {
        // The sink captures this fixture, so it is removed before teardown goes further; a later
        // message would otherwise reach into a destroyed object.
        core::set_diagnostic_sink(nullptr);
        tasks::test::SchedulerFixture::TearDown();
    }
    // Matches on a substring and returns a count, so a test can require that a line was logged
    // exactly once without spelling it out in full.
    std::size_t logged(std::string_view text) {
        std::lock_guard lock(log_mutex_);
        return std::size_t(std::count_if(log_.begin(), log_.end(),
                                         [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    // Sessions of the workspace that earned an update: three human messages an hour ago.
    void seed_sessions(const std::vector<std::string>& ids, const std::vector<std::string>& stale = {}) {
        // One clock reading serves the whole seed, so the timestamps are all offsets from the same
        // instant.
        const auto now = std::chrono::system_clock::now();
        auto at = [&](std::chrono::hours ago) { return rfc3339_utc_exact(now - ago, UtcSuffix::Z); };
        Json list = Json::array();
        for (const auto& id : ids) {
            std::string body;
            for (int i = 0; i < 3; ++i)
                body += Json{{"role", "user"}, {"content", "note " + std::to_string(i)}, {"timestamp", at(std::chrono::hours(1))}}.dump() + "\n";
            test::cron_write(home_.data_dir() / "sessions" / (id + ".jsonl"), body);
            list.push_back({{"id", id}, {"agentDir", workspace_}, {"runtime", "builtin"}, {"lastActiveAt", at(std::chrono::hours(1))}});
        }
        // A stale session gets only a list entry dated ten days back and no message file. The
        // batch still counts it as checked, then drops it as inactive.
        for (const auto& id : stale)
            list.push_back({{"id", id}, {"agentDir", workspace_}, {"runtime", "builtin"}, {"lastActiveAt", at(std::chrono::hours(24 * 10))}});
        test::cron_write(home_.data_dir() / "sessions.json", list.dump());
    }
    // The argument is spliced in as raw JSON, so it must be a complete JSON value. The file is
    // replaced whole, which also discards settings recorded by an earlier batch.
    void write_agent(const std::string& memory) {
        test::cron_write(home_.data_dir() / "config.json",
                         R"({"agents":[{"id":"agent-1","name":"A","enabled":true,"workspacePath":")" + workspace_ +
                             R"(","memoryAutoUpdate":)" + memory + "}]}");
    }
    // The hidden task with an execution claimed for it, as the scheduler holds one in flight.
    std::pair<tasks::Task, std::string> claimed_task() {
        tasks::TaskCreateDirectInput in;
        in.name = "Memory Auto-Update";
        in.workspace_id = "agent-1";
        in.workspace_path = workspace_;
        in.task_md_content = "batch";
        in.executor = tasks::TaskExecutor::agent;
        in.execution_mode = tasks::TaskExecutionMode::recurring;
        in.run_mode = tasks::TaskRunMode::new_session;
        in.interval_minutes = 30;
        in.managed_kind = "memory_auto_update_batch";
        auto made = run(store_->create_system_managed_direct(std::move(in)));
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
        created_.push_back(made->id);
        std::string execution = uuid_v4();
        // The ids and the core are passed as parameters, not captured, because a coroutine copies
        // its parameters into its own frame while captures live in the lambda object.
        runtime::block_on([](std::shared_ptr<tasks::SchedulerCore> core, std::string task, std::string id) -> runtime::awaitable<void> {
            // The write lock is held to the end of the coroutine, and indexing the map on the next
            // line creates the entry if the task has none yet.
            auto write = co_await core->executions_lock.write();
            core->executions[task].execution_id = id;
        }(scheduler_->core(), made->id, execution));
        return {*made, execution};
    }
    // An empty workspace stands for the fixture's own folder. The duplicate test overrides both
    // agent and workspace to reach the same folder by another route.
    MemoryBatchInputs inputs(const tasks::Task& task, const std::string& execution, std::string agent = "agent-1",
                             std::string workspace = {}) {
        MemoryBatchInputs in;
        in.app = events_;
        in.agent_id = std::move(agent);
        in.workspace_path = workspace.empty() ? workspace_ : workspace;
        in.task_id = task.id;
        in.execution_id = execution;
        in.sidecars = sidecars_;
        return in;
    }
    bool has_sidecar(const std::string& session) { return sidecars_->has_session_sidecar(session).value(); }
    // Lists session ids in the order their requests were recorded, so tests can check the sequence
    // and where the loop stopped, not just the totals.
    std::vector<std::string> updated_sessions() {
        std::vector<std::string> out;
        for (auto& r : requests("/api/memory/update")) out.push_back(parse_json(r.value("body", ""))->value("sessionId", ""));
        return out;
    }

    std::shared_ptr<MemoryAutoUpdateRunner> runner_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

TEST_F(MemoryBatch, CountsEachOutcomeAndRecordsTheBatchInTheSettings) {
    write_agent(R"({"enabled":true,"intervalHours":6,"custom":"kept"})");
    seed_sessions({"s1", "s2", "s3", "s4"}, {"old"});
    standin_.control("MEMORY_UPDATE_BY_SESSION",
                     R"({"s2":{"body":{"status":"skipped","reason":"session_busy"}},"s3":{"body":{"status":"error"}}})");
    auto [task, execution] = claimed_task();
    auto result = run(runner_->run_batch(inputs(task, execution)));
    // The counts add up: 5 checked is 1 inactive plus 4 eligible, and those 4 are 2 updated, 1
    // busy and 1 failed.
    EXPECT_EQ(result.checked, 5u);
    EXPECT_EQ(result.skipped_inactive, 1u);
    EXPECT_EQ(result.eligible, 4u);
    EXPECT_EQ(result.updated, 2u);
    EXPECT_EQ(result.skipped_busy, 1u);
    EXPECT_EQ(result.failed, 1u);
    EXPECT_FALSE(result.termination_unconfirmed);
    EXPECT_TRUE(parse_rfc3339_exact(result.completed_at).has_value()) << result.completed_at;
    // Neither the busy s2 nor the failed s3 ends the loop; s4 is still tried.
    EXPECT_EQ(updated_sessions(), (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
    auto first = requests("/api/memory/update").front();
    // The execution id travels as the queueId of the request.
    EXPECT_EQ(first.value("body", ""), memory_update_request_body(execution, "s1", task.id));
    EXPECT_EQ(logged("[memory-auto-update] session s3 update failed: turn failed: None"), 1u);
    EXPECT_EQ(logged("[memory-auto-update] session s2 busy; will retry on next scan"), 1u);

    // The Task owner went with each request: no sidecar is left running.
    for (auto id : {"s1", "s2", "s3", "s4"}) EXPECT_FALSE(has_sidecar(id)) << id;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(workspace_) / "UPDATE_MEMORY.md"));
    auto config = *parse_json(test::cron_read(home_.data_dir() / "config.json"));
    const auto& settings = config["agents"][0]["memoryAutoUpdate"];
    // The recorded count is the sessions updated, not the 4 that were eligible.
    EXPECT_EQ(settings["lastBatchSessionCount"], 2);
    EXPECT_TRUE(parse_rfc3339_exact(settings["lastBatchAt"].get<std::string>()).has_value());
    EXPECT_EQ(settings["intervalHours"], 6);
    // Written back whole as they decode: the eight keys, the unknown one gone.
    EXPECT_EQ(settings.size(), 8u);
    EXPECT_FALSE(settings.contains("custom"));
    EXPECT_EQ(events_->wait_for_events("agent:config-changed", 1).size(), 1u);
}

TEST_F(MemoryBatch, ASidecarTheUserHasOpenKeepsRunningAfterTheUpdate) {
    write_agent(R"({"enabled":true})");
    seed_sessions({"s1"});
    // The tab takes its sidecar before the batch starts, so the batch joins a running one as a
    // second owner.
    auto open = run(sidecar::ensure_session_sidecar_with_lifecycle(sidecars_, "s1", workspace_, sidecar::SidecarOwner::tab("t1")));
    ASSERT_TRUE(open.has_value()) << open.error();
    auto [task, execution] = claimed_task();
    auto result = run(runner_->run_batch(inputs(task, execution)));
    EXPECT_EQ(result.updated, 1u);
    ASSERT_TRUE(has_sidecar("s1"));
    auto owners = sidecars_->session_owners("s1").value();
    // Only the tab is left: the batch gave up its own ownership, and the remaining owner kept the
    // process alive.
    EXPECT_EQ(owners, std::vector<sidecar::SidecarOwner>{sidecar::SidecarOwner::tab("t1")});
    // The same process answered: no second sidecar was started for the session.
    EXPECT_EQ(standin_.entries_of("start").size(), 1u);
    (void)sidecar::release_session_sidecar(*sidecars_, "s1", sidecar::SidecarOwner::tab("t1"));
}

TEST_F(MemoryBatch, AStopMidBatchEndsItAfterTheCurrentSession) {
    write_agent(R"({"enabled":true})");
    seed_sessions({"s1", "s2", "s3"});
    // Holding the reply for s2 gives the test a fixed point in mid-batch: s1 finished, s2 in
    // flight, s3 untouched.
    standin_.control("MEMORY_UPDATE_BY_SESSION", R"({"s2":{"hold":true}})");
    auto [task, execution] = claimed_task();
    // run blocks until the batch ends, so it needs its own thread. Without launch::async the call
    // could be deferred until get(), and the wait below would never see a request. The task and
    // execution are copied in by name because lambdas could not capture structured bindings before
    // C++20.
    auto batch = std::async(std::launch::async, pm::runtime::entering_this_runtime([&, t = task, e = execution] { return run(runner_->run_batch(inputs(t, e))); }));
    ASSERT_TRUE(wait_for_requests("/api/memory/update", 2));
    // The stop reaches the session the batch recorded in the execution.
    ASSERT_TRUE(run(scheduler_->stop(task.id)).has_value());
    auto result = batch.get();
    EXPECT_EQ(result.updated, 1u);
    EXPECT_EQ(result.failed, 1u);
    // Eligibility is settled before the loop, so s3 still counts although it was never tried; here
    // updated plus failed is 2, not 3.
    EXPECT_EQ(result.eligible, 3u);
    EXPECT_EQ(updated_sessions(), (std::vector<std::string>{"s1", "s2"}));
    auto stops = requests("/task/stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(parse_json(stops[0].value("body", ""))->value("queueId", ""), execution);
    EXPECT_EQ(logged("session s2 update failed: turn failed: Some(\"stopped by /task/stop\")"), 1u);
    EXPECT_FALSE(has_sidecar("s3"));
    auto config = *parse_json(test::cron_read(home_.data_dir() / "config.json"));
    // A stopped batch still records what it achieved, in this case the one update of s1.
    EXPECT_EQ(config["agents"][0]["memoryAutoUpdate"]["lastBatchSessionCount"], 1);
}

TEST_F(MemoryBatch, ASecondBatchForTheWorkspaceIsSkippedAsADuplicate) {
    write_agent(R"({"enabled":true})");
    seed_sessions({"s1"});
    standin_.control("MEMORY_UPDATE_BY_SESSION", R"({"s1":{"hold":true}})");
    auto [task, execution] = claimed_task();
    auto first = std::async(std::launch::async, pm::runtime::entering_this_runtime([&, t = task, e = execution] { return run(runner_->run_batch(inputs(t, e))); }));
    // Once its request is out, the first batch is known to hold the workspace, so the second
    // cannot slip in ahead of it.
    ASSERT_TRUE(wait_for_requests("/api/memory/update", 1));
    // Another agent bound to the same folder, written another way.
    auto second = run(runner_->run_batch(inputs(task, execution, "agent-2", workspace_ + "/")));
    EXPECT_EQ(second.skipped_duplicate, 1u);
    // The counters are unsigned, so a zero sum means each of them is zero.
    EXPECT_EQ(second.checked + second.eligible + second.updated + second.failed, 0u);
    ASSERT_TRUE(run(scheduler_->stop(task.id)).has_value());
    // get() also waits for the first batch to finish, which must happen before the third one
    // starts or that one would be a duplicate too.
    EXPECT_EQ(first.get().failed, 1u);
    // The key is released: the next batch runs (and is no longer authorised, so does nothing).
    auto third = run(runner_->run_batch(inputs(task, execution)));
    EXPECT_EQ(third.skipped_duplicate, 0u);
    EXPECT_EQ(requests("/api/memory/update").size(), 1u);
}

TEST_F(MemoryBatch, AnUnconfirmedEndKeepsTheSidecarAndEndsTheLoop) {
    write_agent(R"({"enabled":true})");
    seed_sessions({"s1", "s2"});
    // The status alone would count as an update; the flag turns it into a failure and ends the
    // batch.
    standin_.control("MEMORY_UPDATE_BY_SESSION", R"({"s1":{"body":{"status":"completed","terminationUnconfirmed":true}}})");
    auto [task, execution] = claimed_task();
    auto before = test::cron_read(home_.data_dir() / "config.json");
    auto result = run(runner_->run_batch(inputs(task, execution)));
    EXPECT_TRUE(result.termination_unconfirmed);
    EXPECT_EQ(result.failed, 1u);
    EXPECT_EQ(result.updated, 0u);
    // Unlike a busy or failed session, an unconfirmed one stops the loop, so s2 gets no request.
    EXPECT_EQ(updated_sessions(), std::vector<std::string>{"s1"});
    EXPECT_EQ(logged("session s1 termination unconfirmed: runtime turn may still be alive"), 1u);
    EXPECT_TRUE(has_sidecar("s1"));
    // No batch time or count is written after an unconfirmed end, in contrast to a stopped batch.
    EXPECT_EQ(test::cron_read(home_.data_dir() / "config.json"), before);
    (void)sidecar::release_session_sidecar(*sidecars_, "s1", sidecar::SidecarOwner::task(task.id));
}

TEST_F(MemoryBatch, TheScheduledRunSkipsOrSummarises) {
    auto [task, execution] = claimed_task();
    // The same task and execution are reused for each run, so only the configuration written in
    // between changes the result.
    auto outcome = [&, t = task, e = execution] { return run(runner_->run_managed_task_batch(events_, t, e)); };
    write_agent(R"({"enabled":false})");
    auto off = outcome();
    ASSERT_TRUE(off.has_value()) << off.error();
    // A skip counts as a successful run with an explanatory text, not as an error.
    EXPECT_TRUE(off->success);
    EXPECT_EQ(off->output_text, "Memory auto-update hidden batch skipped for agent agent-1: proactive Agent or "
                                "memoryAutoUpdate is disabled.");
    // A window that never contains now (a minute wide, twelve hours away).
    auto hour = [](int ahead) {
        // The hour is taken in UTC to match the timezone in the settings. At 09:40 UTC, 12 and 13
        // hours ahead give a window of 21:00 to 22:00, far from the current time.
        auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::hours(ahead));
        std::tm tm{};
        gmtime_r(&t, &tm);
        // Five characters such as "21:00" plus the terminator.
        char buf[6];
        std::snprintf(buf, sizeof buf, "%02d:00", tm.tm_hour);
        return std::string(buf);
    };
    write_agent(R"({"enabled":true,"updateWindowTimezone":"UTC","updateWindowStart":")" + hour(12) +
                R"(","updateWindowEnd":")" + hour(13) + R"("})");
    auto outside = outcome();
    ASSERT_TRUE(outside.has_value());
    EXPECT_EQ(outside->output_text, "Memory auto-update hidden batch skipped for " + workspace_ + ": outside update window " +
                                        hour(12) + "-" + hour(13) + ".");
    // In the window with nothing to do: no request, no settings write, a summary.
    write_agent(R"({"enabled":true,"updateWindowTimezone":"UTC","updateWindowStart":"00:00","updateWindowEnd":"23:59"})");
    auto before = test::cron_read(home_.data_dir() / "config.json");
    auto idle = outcome();
    ASSERT_TRUE(idle.has_value());
    EXPECT_TRUE(idle->success);
    EXPECT_FALSE(idle->termination_unconfirmed);
    // No sessions were seeded, so the counts are zero. Only this fragment of the summary is
    // matched, leaving the text around it free.
    EXPECT_NE(idle->output_text->find(". checked=0, eligible=0, updated=0,"), std::string::npos) << *idle->output_text;
    EXPECT_EQ(test::cron_read(home_.data_dir() / "config.json"), before);
    // Checked last, so it covers the disabled and out-of-window runs as well as the idle one.
    EXPECT_TRUE(requests("/api/memory/update").empty());
}

} // namespace
} // namespace pm::cron_task
