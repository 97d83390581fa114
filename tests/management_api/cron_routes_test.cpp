// The scheduled-task routes against a real task store, scheduler and cron manager in a temporary
// HOME: creation and what it derives, the read routes over real run files, the update of a
// stopped and of a running task, and run/trigger/stop/delete with their refusals.
#include "management_fixture.hpp"

#include "cron_task/run_records.hpp"
#include "cron_task/schedule.hpp"
#include "pm/time_text.hpp"

#include <fstream>
#include <set>

namespace pm::management_api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;
using test::run;

// Tests compare this wording in full, and the runs check pastes it straight into a raw JSON body,
// so it must hold no character that JSON would escape.
constexpr const char* kCronRoutesManaged =
    "Managed scheduled jobs are internal and cannot be managed from ordinary CronTask surfaces";

// Armed, but never due while a test runs.
json cron_routes_far_every(std::uint32_t minutes) {
    // The start in 2200 fixes the next execution time whatever the minutes are, so tests can
    // compare nextExecutionAt as exact text while still varying intervalMinutes.
    return {{"kind", "every"}, {"minutes", minutes}, {"start_at", "2200-01-01T00:00:00Z"}};
}

constexpr const char* kCronRoutesLoop = "Legacy Loop records are read-only and are never resumed";
// The id is fixed because the record is written to disk by hand; no create route hands one back.
constexpr const char* kCronRoutesLoopId = "legacy-loop";

// Shared helpers for the cron route tests. Those built on create_reply and summary_of go through
// the HTTP routes, while stored and store_task go straight to the store, so a test can check a
// reply against what was really saved.
class CronRoutesTest : public test::ManagementFixture {
protected:
    // Gives the scheduler the cron module's own fire times, missed-interval policy and run
    // history. The history is bound to this home's data directory, the same one the run records
    // are written to and the runs route reads.
    tasks::SchedulerNeighbours scheduler_neighbours() override {
        tasks::SchedulerNeighbours n;
        n.fire_times = cron_task::cron_fire_times();
        n.missed_interval = cron_task::missed_interval_policy();
        n.run_history = cron_task::run_history(home_.data_dir());
        return n;
    }
    // Posts a valid creation body changed by extra. A key in extra replaces the default value
    // whole, with no merging of nested objects. So {schedule: null, intervalMinutes: 1} sends
    // message, workspacePath and intervalMinutes only.
    Reply create_reply(json extra) {
        json body = {{"message", "check the build"}, {"workspacePath", workspace_},
                     {"schedule", cron_routes_far_every(600)}};
        for (auto& [k, v] : extra.items()) {
            // Null means "leave this key out", which is how the cases ask for a missing field; an
            // explicit null at the top level cannot be sent through this helper.
            if (v.is_null()) body.erase(k);
            else body[k] = v;
        }
        return post("/api/cron/create", body);
    }
    // Creates a task that must be accepted. A refusal is recorded as a failure but does not stop
    // the test: the caller then goes on with an empty id.
    std::string create_cron(json extra = json::object()) {
        auto reply = create_reply(std::move(extra)).json();
        EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
        return reply.value("taskId", "");
    }
    // The id must name a task the store holds, since the result is dereferenced unchecked. It
    // returns a snapshot, so call it again after each request that may change the task.
    tasks::Task stored(const std::string& id) { return *run(store_->get(id)); }
    // A task made behind the routes' back (memory jobs, legacy loop records).
    std::string store_task(std::function<void(tasks::TaskCreateDirectInput&)> shape, bool managed) {
        tasks::TaskCreateDirectInput in;
        in.name = "job";
        in.workspace_id = "ws";
        in.workspace_path = workspace_;
        in.task_md_content = "hidden";
        // Runs after the defaults are set, so the caller can override any of them as well as add
        // fields such as managed_kind.
        shape(in);
        auto made = managed ? run(store_->create_system_managed_direct(std::move(in)))
                            : run(store_->create_direct_internal(std::move(in), "created (direct)",
                                                                 tasks::TransitionActor::user, tasks::TransitionSource::ui));
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
        return made ? made->id : "";
    }
    // Finds the task through the list route, so it sees just what a client sees. A task that is
    // not listed gives a null JSON value, which the delete check relies on.
    json summary_of(const std::string& id) {
        auto list = get("/api/cron/list").json();
        for (auto& t : list["tasks"])
            if (t["id"] == id) return t;
        return nullptr;
    }
    // Keeps one entry for each history entry, with an empty string where there is no message, so
    // that indexes here match positions in status_history.
    std::vector<std::string> history_messages(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& h : stored(id).status_history) out.push_back(h.message.value_or(""));
        return out;
    }
};

// Short intervals stay far off in real time.
class CronRoutesRealTimeTest : public CronRoutesTest {
protected:
    // The tasks created without a start_at, at 5, 6 and 30 minutes, are the ones that need this:
    // they are armed from now rather than from 2200.
    double time_scale() const override { return 1.0; }
};

// Creates one task for each accepted case, then sends the refusals, and ends by counting the
// listed tasks to show that no refusal left one behind.
TEST_F(CronRoutesRealTimeTest, CreationDerivesItsInputAndPassesRefusalsThrough) {
    struct Case {
        std::string name;
        json extra;
        std::uint32_t interval;  // as the summary shows it: a schedule's own rules win in the store
        tasks::TaskRunMode mode;
    };
    // Without a schedule the interval defaults to 30 and is raised to at least 5, so 1 becomes 5
    // and 6 stays. Cron and at schedules show 60 whatever interval was sent. An every schedule
    // shows its own minutes, even 3, so the minimum of 5 does not apply to it. The session target
    // is matched by exact letter case: "Single_Session" falls back to a new session.
    const Case made[] = {
        {"no schedule, no interval", {{"schedule", nullptr}}, 30, tasks::TaskRunMode::new_session},
        {"interval 1", {{"schedule", nullptr}, {"intervalMinutes", 1}}, 5, tasks::TaskRunMode::new_session},
        {"interval 6", {{"schedule", nullptr}, {"intervalMinutes", 6}}, 6, tasks::TaskRunMode::new_session},
        {"cron ignores interval", {{"schedule", {{"kind", "cron"}, {"expr", "0 9 1 1 *"}}}, {"intervalMinutes", 7}}, 60,
         tasks::TaskRunMode::new_session},
        {"at", {{"schedule", {{"kind", "at"}, {"at", "2200-01-01T00:00:00+00:00"}}}}, 60, tasks::TaskRunMode::new_session},
        {"every 3", {{"schedule", cron_routes_far_every(3)}}, 3, tasks::TaskRunMode::new_session},
        {"single session", {{"sessionTarget", "single_session"}}, 600, tasks::TaskRunMode::single_session},
        {"other letter case", {{"sessionTarget", "Single_Session"}, {"permissionMode", ""}}, 600,
         tasks::TaskRunMode::new_session},
    };
    std::set<std::string> ids;
    for (const auto& c : made) {
        SCOPED_TRACE(c.name);
        auto reply = create_reply(c.extra);
        ASSERT_EQ(reply.status, 200);
        auto j = reply.json();
        ASSERT_EQ(j["ok"], true) << reply.body;
        EXPECT_EQ(j["status"], "running");
        EXPECT_TRUE(j.contains("nextExecutionAt"));
        std::string id = j["taskId"];
        // The insert reports false for an id already seen, so this also checks that no two
        // creations share an id.
        EXPECT_TRUE(ids.insert(id).second);
        auto task = stored(id);
        EXPECT_EQ(task.status, tasks::TaskStatus::running);
        EXPECT_EQ(task.run_mode, c.mode);
        // Holds for the case that sends an empty permissionMode too: empty text is stored as no
        // mode at all.
        EXPECT_FALSE(task.permission_mode.has_value());
        // Each run's session is its own fresh id.
        if (c.mode == tasks::TaskRunMode::single_session) {
            // Must stop the test here, because the next line dereferences the optional.
            ASSERT_TRUE(task.preselected_session_id.has_value());
            EXPECT_EQ(task.preselected_session_id->size(), 36u);
        }
        EXPECT_EQ(summary_of(id)["intervalMinutes"], c.interval);
    }
    // A far "every" schedule gives the next time in the summaries' form.
    auto far = create_reply(json::object()).json();
    // The first run is start_at itself, not start_at plus 600 minutes, and the "Z" that was sent
    // comes back as "+00:00".
    EXPECT_EQ(far["nextExecutionAt"], "2200-01-01T00:00:00+00:00");

    // Two kinds of refusal are told apart by status: 200 with ok false when the body was read but
    // the request is turned down, and 422 when the body does not fit the expected fields.
    struct Refusal {
        std::string name;
        json extra;
        int status;
        std::string text;  // the whole error, or its start when it ends with "*"
    };
    // The first four are well-formed requests with an error text to compare. The last four fail on
    // an unknown word or a missing field; the null message is erased by create_reply, so that case
    // tests absence, not null.
    const Refusal refusals[] = {
        {"loop", {{"schedule", {{"kind", "loop"}}}}, 200,
         "Loop scheduling is retired; create a Session Goal for persistent work"},
        {"provider snapshot", {{"providerEnv", {{"baseUrl", "http://127.0.0.1:1"}}}}, 200,
         "Credential snapshots are retired; create the task with providerId"},
        {"explicit provider", {{"providerIntent", "explicit"}}, 200, "Explicit provider snapshots are retired; use providerId"},
        {"unreadable at", {{"schedule", {{"kind", "at"}, {"at", "tomorrow"}}}}, 200, "invalid at schedule: *"},
        {"unknown kind", {{"schedule", {{"kind", "sometimes"}}}}, 422, ""},
        {"unknown intent", {{"providerIntent", "mine"}}, 422, ""},
        {"no message", {{"message", nullptr}}, 422, ""},
        {"delivery without chat", {{"delivery", {{"botId", "b"}, {"platform", "p"}}}}, 422, ""},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto reply = create_reply(c.extra);
        ASSERT_EQ(reply.status, c.status) << reply.body;
        // The 422 cases carry no expected text, and their bodies are not looked at.
        if (c.status != 200) continue;
        auto j = reply.json();
        EXPECT_EQ(j["ok"], false);
        EXPECT_FALSE(j.contains("code"));
        EXPECT_FALSE(j.contains("taskId"));
        std::string error = j.value("error", "");
        // For "invalid at schedule: *" the star is dropped and the rest must be a prefix: rfind
        // from position 0 can match only at the very start, so a result of 0 means the error
        // begins with that text.
        if (!c.text.empty() && c.text.back() == '*') EXPECT_EQ(error.rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << error;
        else EXPECT_EQ(error, c.text);
    }
    // The extra one is the far task made between the two tables: 8 cases and 1 make 9.
    EXPECT_EQ(get("/api/cron/list").json()["tasks"].size(), std::size(made) + 1);
}

// Uses three tasks: one of bot-a in another workspace, a plain one in the fixture's workspace that
// gets stopped, and a managed one that the lists and totals must not show.
TEST_F(CronRoutesTest, ReadRoutesSelectSummariseAndReadRuns) {
    const std::string other_workspace = (home_.path() / "other").string();
    std::filesystem::create_directories(other_workspace);
    std::string bot_task = create_cron({{"sourceBotId", "bot-a"}, {"workspacePath", other_workspace}, {"name", "nightly"}});
    std::string plain = create_cron();
    // The spaces around the kind are deliberate test input: the task must still count as managed,
    // both when the lists leave it out and when the runs route refuses it below.
    std::string hidden = store_task([](tasks::TaskCreateDirectInput& in) { in.managed_kind = " memory_molt "; }, true);
    ASSERT_EQ(post("/api/cron/stop", {{"taskId", plain}}).json()["status"], "stopped");

    struct Case {
        std::string route;
        std::size_t count;
    };
    // The two routes name the bot filter differently: list reads sourceBotId and ignores botId,
    // status does the reverse, hence the counts of 2 with the other's name. Bot and workspace are
    // not combined: bot-a's task lives in the other workspace, so requiring both to match would
    // give 0 instead of 1.
    const Case lists[] = {
        {"/api/cron/list", 2},
        {"/api/cron/list?sourceBotId=bot-a&workspacePath=" + workspace_, 1},
        {"/api/cron/list?workspacePath=" + workspace_, 1},
        {"/api/cron/list?sourceBotId=nobody", 0},
        {"/api/cron/list?botId=bot-a", 2},
        {"/api/cron/status", 2},
        {"/api/cron/status?sourceBotId=bot-a", 2},
        {"/api/cron/status?botId=bot-a", 1},
        {"/api/cron/status?botId=bot-a&workspacePath=" + workspace_, 1},
    };
    for (const auto& c : lists) {
        SCOPED_TRACE(c.route);
        auto j = get(c.route).json();
        EXPECT_EQ(j["ok"], true);
        // Only the list reply has a tasks array; the status reply gives just the number, so the
        // same table serves both routes.
        if (j.contains("tasks")) EXPECT_EQ(j["tasks"].size(), c.count);
        else EXPECT_EQ(j["totalTasks"], c.count);
    }
    // A repeated query key is refused outright rather than resolved to the first or last value.
    EXPECT_EQ(get("/api/cron/list?sourceBotId=x&sourceBotId=y").status, 400);

    auto status = get("/api/cron/status").json();
    // One of the two visible tasks was stopped above, so it counts in totalTasks but not here.
    EXPECT_EQ(status["runningTasks"], 1);
    EXPECT_EQ(status["lastExecutedAt"], nullptr);
    EXPECT_EQ(status["nextExecutionAt"], "2200-01-01T00:00:00+00:00");

    // The summary's keys: nulls for the missing name and last run, no flags that are not set.
    auto listed = get("/api/cron/list?sourceBotId=bot-a").json()["tasks"][0];
    std::set<std::string> keys;
    for (auto& [k, v] : listed.items()) keys.insert(k);
    // Comparing the whole set catches an unexpected extra key as well as a missing one.
    EXPECT_EQ(keys, (std::set<std::string>{"createdAt", "executionCount", "id", "intervalMinutes", "lastExecutedAt",
                                           "name", "nextExecutionAt", "prompt", "schedule", "status"}));
    EXPECT_EQ(listed["name"], "nightly");
    EXPECT_EQ(listed["prompt"], "check the build");
    EXPECT_EQ(listed["status"], "running");
    EXPECT_EQ(listed["schedule"]["kind"], "every");
    EXPECT_EQ(listed["schedule"]["minutes"], 600);
    EXPECT_EQ(listed["lastExecutedAt"], nullptr);
    std::string created_at = listed["createdAt"];
    EXPECT_EQ(created_at.substr(created_at.size() - 6), "+00:00");
    EXPECT_TRUE(parse_rfc3339(created_at).has_value());
    auto plain_summary = summary_of(plain);
    EXPECT_EQ(plain_summary["status"], "stopped");

    // Runs come from the task's run file, newest last, capped at 100.
    for (int i = 0; i < 105; ++i) {
        tasks::CronRunRecord record;
        // Timestamps rise by one millisecond per record, so the last one, i = 104, has ts
        // 1700000000104 and, being even, ok true. The exact body checked below depends on both.
        record.ts = 1'700'000'000'000 + i;
        record.ok = i % 2 == 0;
        record.duration_ms = 10;
        record.content = "run " + std::to_string(i);
        auto written = run(cron_task::record_cron_run(home_.data_dir(), plain, record));
        ASSERT_TRUE(written.has_value()) << written.error();
    }
    auto runs = get("/api/cron/runs?taskId=" + plain).json()["runs"];
    // Without a limit the route returns the latest 20 of the 105 records, here runs 85 to 104.
    ASSERT_EQ(runs.size(), 20u);
    EXPECT_EQ(runs.back()["content"], "run 104");
    EXPECT_EQ(get("/api/cron/runs?taskId=" + plain + "&limit=1").body,
              R"({"ok":true,"runs":[{"ts":1700000000104,"ok":true,"durationMs":10,"content":"run 104","error":null}]})");
    // The limit keeps the newest records but leaves them oldest first: 2 gives run 103, then run
    // 104.
    EXPECT_EQ(get("/api/cron/runs?taskId=" + plain + "&limit=2").json()["runs"][0]["content"], "run 103");
    EXPECT_EQ(get("/api/cron/runs?taskId=" + plain + "&limit=500").json()["runs"].size(), 100u);
    // Zero is taken literally and gives an empty list; it does not fall back to the default of 20.
    EXPECT_EQ(get("/api/cron/runs?taskId=" + plain + "&limit=0").body, R"({"ok":true,"runs":[]})");
    // A task that has never run is not an error: it answers ok with no runs.
    EXPECT_EQ(get("/api/cron/runs?taskId=" + bot_task).body, R"({"ok":true,"runs":[]})");
    EXPECT_EQ(get("/api/cron/runs?taskId=" + hidden).body, std::string(R"({"error":")") + kCronRoutesManaged + R"(","ok":false})");
    EXPECT_EQ(get("/api/cron/runs?taskId=nope").body, R"({"error":"Task not found: nope","ok":false})");
    // A limit that is no number and a missing taskId fail while the query is read, so they give
    // 400 instead of an ok false body.
    EXPECT_EQ(get("/api/cron/runs?taskId=" + plain + "&limit=many").status, 400);
    EXPECT_EQ(get("/api/cron/runs").status, 400);
}

// Refused patches must leave the running task untouched; then the same task is patched while
// running and again while stopped, and its status history shows whether it was restarted.
TEST_F(CronRoutesTest, UpdateRefusesBadPatchesAndRestartsARunningTask) {
    std::string id = create_cron();
    auto before = stored(id).status_history.size();

    struct Case {
        std::string name;
        json patch;
        std::string error;
    };
    // These patches are present but unusable, and each gets its own error text. A request with no
    // patch at all, or with a number as taskId, is refused earlier with 422.
    const Case refusals[] = {
        {"null prompt", {{"prompt", nullptr}}, "prompt must not be null"},
        {"unknown key", {{"foo", 1}}, "patch must contain at least one supported update field"},
        {"array", json::array({1}), "patch must be an object"},
        {"text", "prompt", "patch must be an object"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto j = post("/api/cron/update", {{"taskId", id}, {"patch", c.patch}}).json();
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["error"], c.error);
        EXPECT_FALSE(j.contains("code"));
    }
    EXPECT_EQ(post("/api/cron/update", {{"taskId", id}}).status, 422);
    EXPECT_EQ(post("/api/cron/update", {{"taskId", 5}, {"patch", {{"prompt", "x"}}}}).status, 422);
    // An unchanged history shows that no refused patch stopped or restarted the task on the way to
    // its refusal.
    EXPECT_EQ(stored(id).status_history.size(), before);
    EXPECT_EQ(stored(id).status, tasks::TaskStatus::running);

    // A running task is stopped, saved and run again with the new schedule; the interval that
    // came with the schedule is not taken.
    auto updated = post("/api/cron/update", {{"taskId", id},
                                             {"patch", {{"schedule", cron_routes_far_every(720)}, {"intervalMinutes", 9}}}})
                       .json();
    ASSERT_EQ(updated["ok"], true) << updated.dump();
    // The value is 720 from the schedule, not the 9 sent beside it.
    EXPECT_EQ(updated["task"]["intervalMinutes"], 720);
    EXPECT_EQ(updated["task"]["status"], "running");
    EXPECT_FALSE(updated["task"].contains("currentlyExecuting"));
    auto messages = history_messages(id);
    // Stopping, saving and running again each add an entry, so at least three are new. The check
    // must come first because the next lines index into them.
    ASSERT_GE(messages.size(), before + 3);
    EXPECT_EQ(messages[before], "scheduled task settings changed");
    EXPECT_EQ(messages[before + 1], "scheduled task settings saved");
    EXPECT_EQ(stored(id).status, tasks::TaskStatus::running);
    // The stored status and the scheduler's loop are separate state, so both are checked: a
    // restart that only wrote "running" would fail here.
    EXPECT_TRUE(run(scheduler_->loop_running(id)));

    // A stopped task only gets the change.
    ASSERT_EQ(post("/api/cron/stop", {{"taskId", id}}).json()["ok"], true);
    auto stopped_history = stored(id).status_history.size();
    auto renamed = post("/api/cron/update", {{"taskId", id}, {"patch", {{"prompt", "new words"}, {"name", "renamed"}}}}).json();
    EXPECT_EQ(renamed["task"]["prompt"], "new words");
    EXPECT_EQ(renamed["task"]["name"], "renamed");
    EXPECT_EQ(renamed["task"]["status"], "stopped");
    // With nothing to stop or restart, the edit adds no history entry, unlike the update of the
    // running task above.
    EXPECT_EQ(stored(id).status_history.size(), stopped_history);
    EXPECT_FALSE(run(scheduler_->loop_running(id)));
}

class CronControlRoutesTest : public CronRoutesTest {
protected:
    // A legacy loop record on disk before the store opens: nothing can create one any more.
    void SetUp() override {
        tasks::Task loop;
        loop.id = kCronRoutesLoopId;
        loop.name = "old loop";
        loop.executor = tasks::TaskExecutor::agent;
        loop.workspace_id = "ws";
        loop.workspace_path = (home_.path() / "workspace").string();
        loop.execution_mode = tasks::TaskExecutionMode::loop;
        loop.created_at = 1;
        loop.updated_at = 1;
        std::filesystem::create_directories(home_.data_dir());
        // The temporary stream is closed at the end of this statement, so the record is fully on
        // disk before the base SetUp opens the store. The directory is made first because a file
        // stream does not create one.
        std::ofstream(home_.data_dir() / "tasks.jsonl") << tasks::task_to_compact_json(loop) << "\n";
        CronRoutesTest::SetUp();
    }
};

TEST_F(CronControlRoutesTest, RunTriggerStopAndDelete) {
    std::string id = create_cron({{"sessionTarget", "single_session"}});
    std::string managed = store_task([](tasks::TaskCreateDirectInput& in) { in.managed_kind = "memory_gardener"; }, true);

    // Every route that names one task refuses unknown ids, memory jobs and loop records alike.
    const std::string routes[] = {"/api/cron/delete", "/api/cron/run", "/api/cron/trigger", "/api/cron/stop",
                                  "/api/cron/update"};
    struct Refusal {
        std::string id;
        std::string error;
    };
    const Refusal refusals[] = {
        {"nope", "Task not found: nope"}, {managed, kCronRoutesManaged}, {kCronRoutesLoopId, kCronRoutesLoop}};
    for (const auto& route : routes) {
        for (const auto& r : refusals) {
            SCOPED_TRACE(route + " " + r.id);
            json body = {{"taskId", r.id}};
            // Update also requires a patch; without it the request would get 422 and never reach
            // the check of the task.
            if (route == "/api/cron/update") body["patch"] = {{"prompt", "x"}};
            // Comparing the raw body also shows that these refusals carry no code field.
            EXPECT_EQ(post(route, body).body, json({{"ok", false}, {"error", r.error}}).dump());
        }
        // The valid id is sent under the wrong key, so the request lacks taskId and is refused
        // with 422 without touching the task.
        EXPECT_EQ(post(route, {{"id", id}}).status, 422);
    }
    EXPECT_TRUE(run(store_->get(managed)).has_value());
    // The delete route was among those tried above, so this shows that its refusal really left the
    // managed task in place.
    EXPECT_FALSE(run(store_->get(managed))->deleted);
    EXPECT_EQ(get(std::string("/api/cron/runs?taskId=") + kCronRoutesLoopId).json()["error"], kCronRoutesLoop);
    EXPECT_FALSE(run(store_->get(kCronRoutesLoopId))->deleted);

    // Run on a running task starts nothing.
    auto history = stored(id).status_history.size();
    EXPECT_EQ(post("/api/cron/run", {{"taskId", id}}).body, R"({"ok":true})");
    EXPECT_EQ(stored(id).status_history.size(), history);

    // Stop reports the status read after it; run starts the stopped task again.
    EXPECT_EQ(post("/api/cron/stop", {{"taskId", id}}).body, json({{"ok", true}, {"taskId", id}, {"status", "stopped"}}).dump());
    EXPECT_EQ(history_messages(id).back(), "Stopped via admin CLI");
    // Stopping a task that is already stopped is accepted and reports the same status.
    EXPECT_EQ(post("/api/cron/stop", {{"taskId", id}}).json()["status"], "stopped");
    EXPECT_EQ(post("/api/cron/run", {{"taskId", id}}).body, R"({"ok":true})");
    EXPECT_EQ(stored(id).status, tasks::TaskStatus::running);
    EXPECT_TRUE(run(scheduler_->loop_running(id)));

    // Trigger runs it once now in its session; the stand-in's turn ends the execution.
    auto triggered = post("/api/cron/trigger", {{"taskId", id}}).json();
    ASSERT_EQ(triggered["ok"], true) << triggered.dump();
    EXPECT_EQ(triggered["taskId"], id);
    std::string session = triggered.value("sessionId", "");
    EXPECT_FALSE(session.empty());
    std::string dispatched = triggered["dispatchedAt"];
    EXPECT_EQ(dispatched.substr(dispatched.size() - 6), "+00:00");
    // Whether the first execution is still going at this point is a matter of timing, so both an
    // acceptance and a refusal pass.
    auto again = post("/api/cron/trigger", {{"taskId", id}}).json();
    if (again["ok"] == false) {
        // Refused while the first run goes on; only the scheduler's "currently executing" is coded.
        std::string error = again["error"];
        EXPECT_EQ(again.contains("code"), error.find("currently executing") != std::string::npos) << error;
    }
    json summary;
    // Polls for up to 60 seconds until three things hold together: an execution is counted, the
    // summary has dropped its executing flag, and the scheduler agrees. Waiting for the count
    // alone could let the checks and the delete below meet a run that is still finishing.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        summary = summary_of(id);
        if (summary["executionCount"].get<int>() >= 1 && !summary.contains("currentlyExecuting") &&
            !run(scheduler_->is_executing(id)))
            break;
        std::this_thread::sleep_for(50ms);
    }
    // The loop also ends when time runs out, so the count is checked again here; the summary is
    // printed to show where the task got stuck.
    ASSERT_GE(summary["executionCount"].get<int>(), 1) << summary.dump();
    std::string last = summary["lastExecutedAt"];
    EXPECT_EQ(last.substr(last.size() - 6), "+00:00");
    std::string status_last = get("/api/cron/status").json()["lastExecutedAt"];
    EXPECT_EQ(status_last.back(), 'Z');
    // The two routes write the same moment differently, one ending in "Z" and the other in
    // "+00:00", so the parsed times are compared and not the texts.
    EXPECT_EQ(*parse_rfc3339_exact(status_last), *parse_rfc3339_exact(last));
    // A triggered run is extra: it does not end the schedule or change the task's running status.
    EXPECT_EQ(stored(id).status, tasks::TaskStatus::running);
    auto sessions = stored(id).session_ids;
    // The session id given in the trigger reply must be one the task has recorded, so a client can
    // find the run's session from the task.
    EXPECT_NE(std::find(sessions.begin(), sessions.end(), session), sessions.end());

    // Delete stops and removes it.
    EXPECT_EQ(post("/api/cron/delete", {{"taskId", id}}).body, R"({"ok":true})");
    EXPECT_EQ(summary_of(id), nullptr);
    // Once deleted, the task answers like an id that never existed.
    EXPECT_EQ(post("/api/cron/delete", {{"taskId", id}}).body, json({{"ok", false}, {"error", "Task not found: " + id}}).dump());
    EXPECT_FALSE(run(scheduler_->loop_running(id)));
    // The managed task still exists in the store but is left out of the total.
    EXPECT_EQ(get("/api/cron/status").json()["totalTasks"], 1);  // the loop record stays
    // A loop record's schedule has the kind and nothing else, with no minutes or start time.
    EXPECT_EQ(summary_of(kCronRoutesLoopId)["schedule"], json({{"kind", "loop"}}));
}

} // namespace
} // namespace pm::management_api
