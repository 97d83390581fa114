// The goal manager without a running sidecar: commits, the front end's control, failure
// counting, delivery to a recording channel, the lifecycle snapshot and the store-corrupt paths.
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/commands.hpp"
#include "session_goal/manager.hpp"
#include "sidecar/manager.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"
#include "tasks/neighbours.hpp"
#include "tasks/scheduler_controller.hpp"
#include "support/scoped_runtime.hpp"
#include "support/sidecar_ports.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <thread>

namespace pm::session_goal {
namespace {

namespace fs = std::filesystem;

// Blocks until the task is done and hands back its value. The optional holds the result without T
// needing a default constructor, and out outlives the coroutine because block_on returns only
// afterwards.
template <class T>
T mgr_run(runtime::awaitable<T> task) {
    std::optional<T> out;
    runtime::block_on([](runtime::awaitable<T> t, std::optional<T>* o) -> runtime::awaitable<void> {
        o->emplace(co_await std::move(t));
    }(std::move(task), &out));
    return std::move(*out);
}

void mgr_run(runtime::awaitable<void> task) { runtime::block_on(std::move(task)); }

// Keeps each notification as title, body and badge id, the order in which the tests index them.
// The mutex allows for show running on a runtime thread while the test reads.
class RecordingNotifier final : public tasks::DesktopNotifier {
public:
    runtime::awaitable<void> show(core::AppHandle&, std::string title, std::string body,
                                  tasks::NotificationBadgeIncrement badge) override {
        {
            std::lock_guard lock(mutex);
            shown.push_back({std::move(title), std::move(body), std::move(badge.id)});
        }
        co_return;
    }
    std::vector<std::array<std::string, 3>> all() {
        std::lock_guard lock(mutex);
        return shown;
    }
    std::mutex mutex;
    std::vector<std::array<std::string, 3>> shown;
};

// An IM binding under the test's control: bound decides whether a session has a channel, silent is
// passed on as silent_no_reply, and fail_next is the number of coming pushes to refuse. A refused
// push leaves nothing in sent.
class RecordingChannel final : public GoalImChannels {
public:
    runtime::awaitable<std::optional<GoalChannelTarget>> find_channel_for_session(std::string) override {
        std::lock_guard lock(mutex);
        if (!bound) co_return std::nullopt;
        GoalChannelTarget t;
        t.chat_id = "chat-1";
        t.label = "telegram:bot";
        t.silent_no_reply = silent;
        // Locks the same non-recursive mutex as the function around it, so it can run only once
        // that function has finished and handed the target over. It captures this, so the channel
        // must outlive the targets it gives out.
        t.push = [this](std::string chat, std::string text) -> runtime::awaitable<Result<void>> {
            std::lock_guard lock(mutex);
            if (fail_next > 0) {
                --fail_next;
                co_return error(std::string("rate limited"));
            }
            sent.push_back(chat + "|" + text);
            co_return ok();
        };
        co_return t;
    }
    runtime::awaitable<std::vector<std::string>> bound_session_ids() override { co_return std::vector<std::string>{"im-s", "b"}; }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return sent;
    }
    std::mutex mutex;
    bool bound = true, silent = true;
    int fail_next = 0;
    std::vector<std::string> sent;
};

// Builds a manager over a temporary data directory with recorders around it. The recorders belong
// to the fixture, so a test can reset the manager, edit the store file and call make again, as a
// restart would, and still see all that was recorded.
class GoalManagerTest : public ::testing::Test {
protected:
    pm::test::ScopedRuntime runtime_{0.001};
    // Ends background work before the manager is released. manager is null if a test never got as
    // far as make.
    void TearDown() override {
        if (manager) manager->abort_background();
        manager.reset();
    }
    // Without the application handle a continuation attempt fails, which one test relies on.
    // create picks up whatever store file is already in the directory.
    void make(bool with_app = true) {
        GoalNeighbours n;
        n.sidecars = sidecars;
        n.notifier = notifier;
        n.im = channel;
        manager = SessionGoalManager::create(home.data_dir(), n);
        if (with_app) manager->set_app_handle(events);
    }
    SessionGoalConfig config(std::string session) {
        SessionGoalConfig c;
        c.workspace_path = (home.path() / "w").string();
        c.session_id = std::move(session);
        c.objective = "write the report";
        return c;
    }
    std::string file() {
        std::ifstream in(manager->store_path(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    template <class F>
    bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return f();
    }
    // The first dereference opens the result, the second the optional inside it, so the store must
    // have loaded and the goal must exist.
    SessionGoal current(const std::string& id) { return **mgr_run(manager->get(id)); }

    pm::test::TempHome home;
    sidecar::SharedSidecarState sidecars = sidecar::create_sidecar_state({}, {.ports = pm::test::sidecar_ports()});
    std::shared_ptr<pm::test::RecordingAppHandle> events = std::make_shared<pm::test::RecordingAppHandle>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
    std::shared_ptr<SessionGoalManager> manager;
};

TEST_F(GoalManagerTest, RevisionsOfEachOperation) {
    make();
    // The spaces around the session id are trimmed. A goal waiting for a turn starts out paused,
    // with both revisions at 1 and no continuation.
    auto created = mgr_run(manager->create_goal_waiting_for_turn(config("  s1  ")));
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(created->session_id, "s1");
    EXPECT_EQ(created->status, GoalStatus::paused);
    EXPECT_EQ(created->revision, 1u);
    EXPECT_EQ(created->control_revision, 1u);
    EXPECT_EQ(created->id.size(), 5u + 32u);
    EXPECT_FALSE(manager->has_continuation(created->id));
    const std::string id = created->id;
    auto resumed = mgr_run(manager->resume_goal(id));
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_EQ(resumed->status, GoalStatus::active);
    EXPECT_EQ(resumed->revision, 2u);
    EXPECT_EQ(resumed->control_revision, 2u);
    // Its continuation runs (and fails without a sidecar); the steps below start from a quiet goal.
    manager->abort_background();
    // Puts the goal back to active, whatever the aborted attempt left behind, so that the first
    // pause below has something to change. The lambda edits the stored goal and raises the
    // revisions itself.
    ASSERT_TRUE(mgr_run(manager->commit(id, [](SessionGoal& g) -> GoalResult<void> {
        g.status = GoalStatus::active;
        g.current_turn.reset();
        g.revision += 1;
        g.control_revision += 1;  // an attempt still in flight can no longer count its failure
        return {};
    })));
    // d_revision and d_control are the expected growth of the two counters; d_revision is also the
    // expected number of goal:changed events.
    struct Step {
        const char* what;
        std::function<GoalResult<SessionGoal>()> run;
        std::uint64_t d_revision, d_control;
    };
    // The order matters, as each step starts from the goal the previous one left. Repeating a
    // pause, an objective that is equal after trimming, or a cancel changes nothing.
    const std::vector<Step> steps = {
        {"pause", [&] { return mgr_run(manager->pause_goal_and_stop(id)); }, 1, 1},
        {"pause again", [&] { return mgr_run(manager->pause_goal_and_stop(id)); }, 0, 0},
        {"objective", [&] { return mgr_run(manager->update_objective_cas(id, "new aim", std::nullopt)); }, 1, 1},
        {"same objective", [&] { return mgr_run(manager->update_objective_cas(id, " new aim ", std::nullopt)); }, 0, 0},
        {"cancel", [&] { return mgr_run(manager->cancel_goal_and_stop(id, GoalStatus::canceled, "done here")); }, 1, 1},
        {"cancel again", [&] { return mgr_run(manager->cancel_goal_and_stop(id, GoalStatus::canceled, std::nullopt)); }, 0, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        auto before = current(id);
        auto events_before = events->events_named("goal:changed").size();
        auto text_before = file();
        auto result = step.run();
        ASSERT_TRUE(result) << result.error().display();
        auto after = current(id);
        EXPECT_EQ(after.revision - before.revision, step.d_revision);
        EXPECT_EQ(after.control_revision - before.control_revision, step.d_control);
        EXPECT_EQ(events->events_named("goal:changed").size() - events_before, step.d_revision);
        // A step that changes nothing must leave the store file as it was, down to the byte.
        if (step.d_revision == 0) EXPECT_EQ(file(), text_before);
    }
    manager->abort_background();
    auto done = current(id);
    EXPECT_EQ(done.status, GoalStatus::canceled);
    EXPECT_EQ(done.terminal_reason, "done here");
    auto last = events->events_named("goal:changed").back().payload;
    EXPECT_EQ(last["goalId"], id);
    EXPECT_EQ(last["goalRevision"], done.revision);
    EXPECT_EQ(last["goal"]["status"], "canceled");
    // Two cancel calls, one notification: the repeat announces nothing and does not wipe out the
    // first reason. The body joins the current objective and that reason with a middle dot.
    ASSERT_EQ(notifier->all().size(), 1u);
    EXPECT_EQ(notifier->all()[0][0], "目标已停止");
    EXPECT_EQ(notifier->all()[0][1], "new aim \xC2\xB7 done here");
}

TEST_F(GoalManagerTest, CreationRulesAndRefusals) {
    make();
    struct Case {
        std::string session, objective;
        std::optional<std::uint32_t> max;
        std::string error;
    };
    const std::vector<Case> cases = {
        {" ", "o", std::nullopt, "sessionId is required"},
        {"pending-1", "o", std::nullopt, "Goal requires a materialized Session identity"},
        {"s", " ", std::nullopt, "objective is required"},
        {"s", "o", 0u, "endConditions.maxExecutions must be at least 1"},
    };
    for (const auto& c : cases) {
        auto cfg = config(c.session);
        cfg.objective = c.objective;
        cfg.end_conditions.max_executions = c.max;
        auto r = mgr_run(manager->create_goal_waiting_for_turn(cfg));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }
    // Succeeds although two of the refused cases used session s, which shows that a refusal stores
    // no goal.
    ASSERT_TRUE(mgr_run(manager->create_goal_waiting_for_turn(config("s"))));
    auto twice = mgr_run(manager->create_goal_waiting_for_turn(config("s")));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().display(), "turn_conflict: Current Session already has an unfinished Goal");
    auto goal = **mgr_run(manager->get_for_session("s", std::nullopt, false));
    // This call may cancel a goal but not declare it complete. The refusal leaves the goal
    // unfinished, so the cancel that follows still takes effect.
    auto complete = mgr_run(manager->cancel_goal_and_stop(goal.id, GoalStatus::complete, std::nullopt));
    ASSERT_FALSE(complete);
    EXPECT_EQ(complete.error().display(), "User Goal control may only cancel the Goal");
    ASSERT_TRUE(mgr_run(manager->cancel_goal_and_stop(goal.id, GoalStatus::canceled, std::nullopt)));
    // The last argument admits finished goals: without it the canceled goal is hidden, with it the
    // goal is found, unless the workspace given differs from its own.
    EXPECT_FALSE(*mgr_run(manager->get_for_session("s", std::nullopt, false)));
    EXPECT_TRUE(*mgr_run(manager->get_for_session("s", std::nullopt, true)));
    EXPECT_FALSE(*mgr_run(manager->get_for_session("s", "/elsewhere", true)));
    auto resumed = mgr_run(manager->resume_goal(goal.id));
    EXPECT_EQ(resumed.error().display(), "terminal: Goal is already terminal");
    // A finished goal no longer bars the session, as the merely paused one did above. The new goal
    // gets an id of its own.
    auto replaced = mgr_run(manager->create_goal_waiting_for_turn(config("s")));
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->id, goal.id);
    EXPECT_EQ(mgr_run(manager->resume_goal("goal_nope")).error().display(), "goal_changed: Goal identity changed");
}

TEST_F(GoalManagerTest, TenFailedTurnsBlockTheGoal) {
    make();
    auto cfg = config("s");
    cfg.end_conditions.deadline = runtime::wall_now() + std::chrono::hours(1);
    auto goal = *mgr_run(manager->create_goal_waiting_for_turn(cfg));
    EXPECT_TRUE(manager->has_deadline(goal.id));
    // Made active through commit rather than resume_goal, which would start a continuation whose
    // own failures would add to the count.
    goal = mgr_run(manager->commit(goal.id, [](SessionGoal& g) -> GoalResult<void> {
                   g.status = GoalStatus::active;
                   return {};
               }))->goal;
    std::uint64_t control = goal.control_revision;
    // A failure the goal has moved past is not counted.
    auto stale = mgr_run(manager->record_dispatch_failure(goal.id, control + 5, std::string("x")));
    EXPECT_EQ(stale->consecutive_failures, 0u);
    // The same control value works ten times, since counting a failure does not change it. Only
    // the tenth failure, which blocks the goal, raises it, by one.
    for (int i = 1; i <= 10; ++i) {
        auto r = mgr_run(manager->record_dispatch_failure(goal.id, control, std::string("boom")));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->consecutive_failures, static_cast<std::uint32_t>(i));
    }
    auto blocked = current(goal.id);
    EXPECT_EQ(blocked.status, GoalStatus::blocked);
    EXPECT_EQ(blocked.terminal_reason, "Goal stopped after 10 consecutive execution failures: boom");
    EXPECT_EQ(blocked.control_revision, control + 1);
    EXPECT_FALSE(manager->has_deadline(goal.id));
    ASSERT_EQ(notifier->all().size(), 1u);
    EXPECT_EQ(notifier->all()[0][0], "目标受阻");
    EXPECT_EQ(notifier->all()[0][2], "goal:" + goal.id + ":0:s");
    // The back-off grows with the failure count and levels off at 300; UINT32_MAX checks that a
    // huge count still gives that cap.
    EXPECT_EQ(failure_backoff(0), 3u);
    EXPECT_EQ(failure_backoff(2), 10u);
    EXPECT_EQ(failure_backoff(6), 300u);
    EXPECT_EQ(failure_backoff(UINT32_MAX), 300u);
}

TEST_F(GoalManagerTest, ContinuationWithoutAppHandleCountsFailures) {
    make(false);
    auto goal = *mgr_run(manager->create_goal_and_run(config("s")));
    // Each attempt without an application handle is a counted failure, with the back-off between.
    ASSERT_TRUE(eventually([&] { return current(goal.id).consecutive_failures >= 3; }));
    manager->abort_background();
}

TEST_F(GoalManagerTest, DeadlineEndsThePausedGoal) {
    make();
    auto cfg = config("s");
    // The goal is never resumed here: its timer is set at creation and ends a paused goal too.
    cfg.end_conditions.deadline = runtime::wall_now() + std::chrono::milliseconds(150);
    auto goal = *mgr_run(manager->create_goal_waiting_for_turn(cfg));
    ASSERT_TRUE(eventually([&] { return current(goal.id).status == GoalStatus::canceled; }));
    EXPECT_EQ(current(goal.id).terminal_reason, "Goal deadline reached");
    EXPECT_TRUE(eventually([&] { return !manager->has_deadline(goal.id); }));
}

TEST_F(GoalManagerTest, MaxExecutionsReachedBetweenTurns) {
    // A stored goal that has used its one execution ends at the next continuation attempt.
    make();
    auto cfg = config("s");
    cfg.end_conditions.max_executions = 1;
    auto goal = *mgr_run(manager->create_goal_waiting_for_turn(cfg));
    // The manager has to be gone before the file is edited; the next make then loads the edited
    // state.
    manager.reset();
    auto text = [&] {
        std::ifstream in(home.data_dir() / "session_goals.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    auto j = Json::parse(text);
    // One turn used of one allowed, and active, so the limit is met without a turn having run.
    j["goals"][0]["turnCount"] = 1;
    j["goals"][0]["status"] = "active";
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // make reads it.
    std::ofstream(home.data_dir() / "session_goals.json") << j.dump();
    make();
    EXPECT_EQ(mgr_run(manager->run_once(goal.id)), std::nullopt);
    EXPECT_EQ(current(goal.id).status, GoalStatus::canceled);
    EXPECT_EQ(current(goal.id).terminal_reason, "Goal maximum executions reached");
}

TEST_F(GoalManagerTest, DeliveryInOrderWithRetryAndSilentReplies) {
    make();
    auto goal = *mgr_run(manager->create_goal_waiting_for_turn(config("s")));
    manager.reset();
    auto j = Json::parse([&] {
        std::ifstream in(home.data_dir() / "session_goals.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }());
    // Three queued deliveries in order. The middle one is NO_REPLY with blanks around it, which is
    // dropped unsent as the channel has silent set.
    j["goals"][0]["deliveryOutbox"] = Json::parse(R"([
        {"id":"goal_delivery_1","text":"first","createdAt":"2026-01-01T00:00:00Z"},
        {"id":"goal_delivery_2","text":" NO_REPLY ","createdAt":"2026-01-01T00:00:01Z"},
        {"id":"goal_delivery_3","text":"third","createdAt":"2026-01-01T00:00:02Z"}])");
    std::ofstream(home.data_dir() / "session_goals.json") << j.dump();
    channel->fail_next = 1;
    make();
    auto before = current(goal.id);
    mgr_run(manager->ensure_delivery_replay(goal.id));
    // The second call must not lead to a second round of sending: first and third are each
    // expected once.
    mgr_run(manager->ensure_delivery_replay(goal.id));
    ASSERT_TRUE(eventually([&] { return current(goal.id).delivery_outbox.empty(); }));
    // The refused push of first is tried again before third goes out, so a failure does not change
    // the order.
    EXPECT_EQ(channel->all(), (std::vector<std::string>{"chat-1|first", "chat-1|third"}));
    auto after = current(goal.id);
    // One revision for each delivery taken off the outbox, the silent one included, makes 3. The
    // refused push adds none, and deliveries leave control_revision alone.
    EXPECT_EQ(after.revision, before.revision + 3);
    EXPECT_EQ(after.control_revision, before.control_revision);
    EXPECT_TRUE(eventually([&] { return !manager->has_delivery_replay(goal.id); }));
    EXPECT_FALSE(manager->has_continuation(goal.id));  // paused: nothing follows
}

TEST_F(GoalManagerTest, LifecycleSnapshot) {
    make();
    // Three goals for the snapshot: a is started, Z waits paused, and c is canceled below and so
    // drops out of the protected sessions.
    auto a = *mgr_run(manager->create_goal_and_run(config("a")));
    auto p = *mgr_run(manager->create_goal_waiting_for_turn(config("Z")));
    auto c = *mgr_run(manager->create_goal_waiting_for_turn(config("c")));
    manager->abort_background();
    ASSERT_TRUE(mgr_run(manager->cancel_goal_and_stop(c.id, GoalStatus::canceled, std::nullopt)));
    // The scheduler's executions in flight: one shares its session with an IM binding, one has
    // no session yet.
    auto scheduler = std::make_shared<tasks::TaskSchedulerController>();
    scheduler->core()->executions["t1"].session_id = "task-s";
    scheduler->core()->executions["t2"].session_id = "b";
    // operator[] alone creates the entry; its session stays unset and so adds no id to the list.
    scheduler->core()->executions["t3"];
    auto snapshot = mgr_run(user_scheduler_lifecycle_snapshot({manager, nullptr, sidecars, scheduler}));
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ((*snapshot)["runningTaskCount"], 1);
    // Ordered by byte value, so Z comes before a. b is listed once though both execution t2 and
    // the IM channel name it, and c is missing.
    EXPECT_EQ((*snapshot)["deleteProtectedSessionIds"].dump(), R"(["Z","a","b","im-s","task-s"])");
    (void)a;
    (void)p;
}

TEST_F(GoalManagerTest, CorruptStoreFailsEverythingAndKeepsTheFile) {
    fs::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "session_goals.json") << R"({"schemaVersion":2})";
    make();
    // create still yields a manager; the load failure is kept in it and returned by each call
    // below.
    ASSERT_TRUE(manager->load_error());
    auto expected = "store_corrupt: " + *manager->load_error();
    EXPECT_EQ(mgr_run(manager->get("g")).error().display(), expected);
    EXPECT_EQ(mgr_run(manager->startup_snapshot()).error().display(), expected);
    EXPECT_EQ(mgr_run(manager->create_goal_waiting_for_turn(config("s"))).error().display(), expected);
    EXPECT_EQ(mgr_run(user_scheduler_lifecycle_snapshot({manager, nullptr, sidecars, nullptr})).error(), expected);
    EXPECT_EQ(mgr_run(manager->goal_keeps_session("s")).error(), expected);
    // No call, not even the attempt to create a goal, has written over the file that failed to
    // load.
    EXPECT_EQ(file(), R"({"schemaVersion":2})");
}

TEST(GoalRules, SharedRules) {
    SessionGoal g;
    auto now = runtime::wall_now();
    g.end_conditions.deadline = now;
    g.end_conditions.max_executions = 0;
    // A deadline equal to now counts as reached. Both conditions hold here and the deadline is the
    // one reported; the limit of 0 shows once it is cleared.
    EXPECT_EQ(end_condition_reason(g, now), "Goal deadline reached");
    g.end_conditions.deadline.reset();
    EXPECT_EQ(end_condition_reason(g, now), "Goal maximum executions reached");
    std::string exact(65536, 'a');
    EXPECT_EQ(truncate_delivery_text(exact).size(), 65536u);
    // 65535 bytes plus a two-byte character make 65537. Cutting at 65536 would leave half a
    // character, so the whole character goes and 65535 bytes remain.
    std::string split(65535, 'a');
    split += "\xC3\xA9";
    EXPECT_EQ(truncate_delivery_text(split).size(), 65535u);
    struct Case {
        int status;
        std::string body;
        std::string error;  // empty: confirmed
    };
    // The confirmed cases have a 200 status and a JSON body with alreadyStopped or success set to
    // the boolean true. An empty 204 fails to parse, the string "true" does not count, and an
    // error field replaces the general message.
    const std::vector<Case> cases = {
        {200, R"({"alreadyStopped":true})", ""},
        {200, R"({"success":true})", ""},
        {204, "", "parse /goal/stop response: …"},
        {200, R"({"success":false})", "VedadorEduzir did not confirm the Goal-scoped stop"},
        {200, R"({"success":"true","error":"busy"})", "busy"},
        {500, "oops", "/goal/stop returned HTTP 500 Internal Server Error: oops"},
    };
    for (const auto& c : cases) {
        auto r = validate_stop_confirmation(c.status, c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.body;
        } else if (c.error.ends_with("…")) {
            // The ellipsis, three bytes in UTF-8, marks an expected prefix: the parser's own text
            // follows and is not compared. rfind limited to position 0 tests for that start.
            EXPECT_EQ(r.error().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

} // namespace
} // namespace pm::session_goal
