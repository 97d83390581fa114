// The goal routes against real stand-in sidecars: the reply form, the claim and finalize tables,
// the stand-in's goal turns in each of its modes, and the revoke of a stopped sidecar's turn.
#include "management_api/management_fixture.hpp"
#include "session_goal/init.hpp"
#include "session_goal/manager.hpp"
#include "sidecar/shutdown.hpp"

namespace pm::management_api::test {
namespace {

using session_goal::GoalStatus;
using session_goal::SessionGoal;

// Each test gets its own goal manager, tied to the fixture's sidecar registry and event sink.
// Tests reach it in two ways: through the HTTP routes, and directly through goals_ for steps such
// as resume and pause.
class GoalRoutesTest : public ManagementFixture {
protected:
    // Creates the manager on the test's own data directory and hands the same instance to the
    // services, so a change made through goals_ is visible to the routes.
    void shape(ManagementServices& services) override {
        goals_ = session_goal::SessionGoalManager::create(home_.data_dir(), {});
        services.goals = goals_;
    }
    // The base setup has to come first, because goals_ is filled by shape and is dereferenced
    // right after it. The sidecars are bound before the manager is initialized with the event
    // sink.
    void SetUp() override {
        ManagementFixture::SetUp();
        goals_->bind_sidecars(sidecars_);
        runtime::block_on(session_goal::initialize_session_goal_manager(goals_, events_));
    }
    // Background work is stopped while the manager is still held; the reset then gives up only
    // this fixture's share, before the base fixture is taken down.
    void TearDown() override {
        goals_->abort_background();
        goals_.reset();
        ManagementFixture::TearDown();
    }
    // Creates the goal without starting a turn, so a test can set the sidecar's mode first and
    // then choose when work begins, by a claim or by resume_goal. Routes that create a goal leave
    // it active instead.
    SessionGoal paused_goal(const std::string& session, session_goal::GoalEndConditions end = {}) {
        session_goal::SessionGoalConfig c;
        c.workspace_path = workspace_;
        c.session_id = session;
        c.objective = "count to three";
        c.end_conditions = end;
        auto created = run(goals_->create_goal_waiting_for_turn(c));
        EXPECT_TRUE(created) << created.error().display();
        return *created;
    }
    // Reads the goal anew on each call, which is what the polling loops need. The id must belong
    // to an existing goal, since both the result and the goal inside it are dereferenced.
    SessionGoal current(const std::string& id) { return **run(goals_->get(id)); }
    // Changes only the keys given: a later call that sets goalStop leaves an earlier goalMode in
    // force, and a null goalStop clears that override. A failed assertion here returns from this
    // helper, not from the calling test.
    void config(std::uint16_t sidecar_port, const nlohmann::json& body) {
        net::LoopbackClient client;
        auto r = run(client.post(sidecar_port, "/__test/config", "application/json", body.dump(), std::chrono::seconds(10)));
        ASSERT_TRUE(r && r->status == 200);
    }
    // A failed request yields a null value, whose size is 0, so a caller that polls for a count
    // simply tries again.
    nlohmann::json stops(std::uint16_t sidecar_port) {
        net::LoopbackClient client;
        auto r = run(client.get(sidecar_port, "/__test/goal-stops", std::chrono::seconds(10)));
        return r ? nlohmann::json::parse(r->body)["stops"] : nlohmann::json();
    }
    // Sends the request by way of the sidecar. With the default "own" the generation is accepted
    // as current; a test passes a number such as 999 to be treated as a previous sidecar.
    nlohmann::json from(std::uint16_t sidecar_port, const std::string& path, nlohmann::json body,
                        std::string generation = "own") {
        auto reply = via_sidecar(sidecar_port, {{"method", "POST"}, {"path", path}, {"body", body}, {"generation", generation}});
        return reply.json();
    }
    template <class F>
    bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One more look after the deadline, so a condition that became true during the last sleep
        // still counts. A limit of zero therefore tests the condition once.
        return f();
    }
    // The three fields the turn routes have in common; callers add what a claim or a finalize
    // needs on top.
    nlohmann::json identity(const SessionGoal& g, const std::string& queue) {
        return {{"sessionId", g.session_id}, {"goalId", g.id}, {"queueId", queue}};
    }

    std::shared_ptr<session_goal::SessionGoalManager> goals_;
};

TEST_F(GoalRoutesTest, ReplyFormAndRequestErrors) {
    // The %20 decodes to a single space, and a blank id is treated like an absent one.
    EXPECT_EQ(get("/api/goal/get?sessionId=%20").body, R"({"error":"sessionId is required","ok":false})");
    EXPECT_EQ(get("/api/goal/get").status, 400);
    EXPECT_EQ(post("/api/goal/create", {{"sessionId", "s"}, {"workspacePath", "/w"}, {"objective", " "}}).body,
              R"({"error":"objective is required","ok":false})");
    // All three fields are filled in, so this passes the field checks and is refused by the
    // manager, which is why the reply has a code and a null goal.
    auto pending = post("/api/goal/create", {{"sessionId", "pending-1"}, {"workspacePath", "/w"}, {"objective", "o"}});
    EXPECT_EQ(pending.body,
              R"({"code":"goal_error","error":"Goal requires a materialized Session identity","goal":null,"ok":false})");
    auto goal = paused_goal("s1");
    // The session does have a goal, but a workspace that does not match hides it: the reply holds
    // null, not an error about the workspace.
    EXPECT_EQ(get("/api/goal/get?sessionId=s1&workspacePath=/elsewhere").json()["goal"], nullptr);
    auto found = get("/api/goal/get?sessionId=s1").json();
    EXPECT_EQ(found["goal"]["id"], goal.id);
    // A session holds one goal at a time. The refusal returns the existing goal, so the caller
    // learns which one is in the way.
    auto twice = post("/api/goal/create", {{"sessionId", "s1"}, {"workspacePath", workspace_}, {"objective", "o"}}).json();
    EXPECT_EQ(twice["code"], "turn_conflict");
    EXPECT_EQ(twice["goal"]["id"], goal.id);
    struct Case {
        const char* path;
        nlohmann::json body;
        std::string expected;
    };
    // These are posted directly, without a sidecar's generation header. The complete pause body
    // therefore fails on the header, while the claims with a blank session or a bad kind report
    // those faults, so claim checks its fields first. The kind is not trimmed: " user_query" is
    // refused.
    const std::vector<Case> cases = {
        {"/api/goal/turn/pause", identity(goal, "q"),
         R"({"code":"invalid_request","error":"A valid Sidecar generation is required","ok":false})"},
        {"/api/goal/update", {{"sessionId", "s1"}, {"goalId", goal.id}, {"status", "Complete"}},
         R"({"error":"Unsupported Goal status 'Complete'. Use complete or blocked.","ok":false})"},
        {"/api/goal/objective", {{"sessionId", "s1"}, {"goalId", goal.id}, {"objective", " "}, {"expectedRevision", 1}},
         R"({"error":"sessionId, goalId, and objective are required","ok":false})"},
        {"/api/goal/turn/claim", {{"sessionId", " "}, {"goalId", goal.id}, {"queueId", "q"}, {"kind", "user_query"}, {"expectedControlRevision", 1}},
         R"({"code":"invalid_request","error":"sessionId, goalId, and queueId are required","ok":false})"},
        {"/api/goal/turn/claim", {{"sessionId", "s1"}, {"goalId", goal.id}, {"queueId", "q"}, {"kind", " user_query"}, {"expectedControlRevision", 1}},
         R"({"code":"invalid_request","error":"kind must be user_query or continuation","ok":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(post(c.path, c.body).body, c.expected);
    }
    // Lowercase complete passes the status check that refused Complete, then fails because no turn
    // is running: only a current turn may end the goal this way.
    auto update = post("/api/goal/update", {{"sessionId", "s1"}, {"goalId", goal.id}, {"status", "complete"}}).json();
    EXPECT_EQ(update["code"], "stale_turn");
    EXPECT_EQ(update["error"], "stale_turn: Goal terminal update requires current turn authority");
    auto stale = post("/api/goal/objective", {{"sessionId", "s1"}, {"goalId", goal.id}, {"objective", "x"}, {"expectedRevision", 9}}).json();
    EXPECT_EQ(stale["error"], "stale_revision: expected 9, current 1");
    EXPECT_EQ(stale["goal"]["id"], goal.id);
    // The goal exists but belongs to s1, so asking under s2 gives goal_changed together with the
    // goal itself.
    auto other = post("/api/goal/turn/abort", {{"sessionId", "s2"}, {"goalId", goal.id}, {"queueId", "q"}}).json();
    EXPECT_EQ(other["code"], "goal_changed");
    EXPECT_EQ(other["goal"]["id"], goal.id);
    // A body that cannot be read gets a plain text reply, not the JSON form. Column 18 is the
    // closing brace of {"sessionId":"s1"}, where the object ended without goalId.
    EXPECT_EQ(post("/api/goal/turn/pause", nlohmann::json{{"sessionId", "s1"}}).body,
              "Failed to deserialize the JSON body into the target type: missing field `goalId` at line 1 column 18");
}

TEST_F(GoalRoutesTest, ClaimAndFinalizeFromARealSidecar) {
    auto sidecar = start_sidecar("s1");
    // In hang mode a turn sent to the sidecar does not finish by itself, which keeps the
    // continuation that follows the finalize open until the pause at the end.
    config(sidecar.port, {{"goalMode", "hang"}});
    auto goal = paused_goal("s1");
    auto claim = [&](std::string queue, std::string kind, std::uint64_t control, std::string generation = "own") {
        auto body = identity(goal, queue);
        body["kind"] = kind;
        body["expectedControlRevision"] = control;
        return from(sidecar.port, "/api/goal/turn/claim", body, generation);
    };
    // The control revision is right, so the refusal comes from the kind alone: a paused goal takes
    // no continuation, whereas a user_query claim below makes it active.
    auto paused_continuation = claim("q1", "continuation", 1);
    EXPECT_EQ(paused_continuation["error"], "turn_conflict: Goal is paused");
    EXPECT_EQ(claim("q1", "user_query", 4)["error"], "stale_revision: expected control revision 4, current 1");
    EXPECT_EQ(claim("q1", "user_query", 1, "999")["error"], "stale_turn: Turn belongs to a previous Sidecar generation");
    auto granted = claim("q1", "user_query", 1);
    ASSERT_EQ(granted["ok"], true) << granted.dump();
    EXPECT_EQ(granted["turn"]["turnNumber"], 1);
    EXPECT_EQ(granted["goal"]["status"], "active");
    EXPECT_EQ(granted["goal"]["isExecuting"], true);
    // Claiming again with the same queue id is harmless: the same turn number and goal revision
    // come back. Only a different queue id, as with q2, is a conflict.
    auto repeat = claim("q1", "user_query", 1);
    EXPECT_EQ(repeat["turn"]["turnNumber"], 1);
    EXPECT_EQ(repeat["goal"]["revision"], granted["goal"]["revision"]);
    EXPECT_EQ(claim("q2", "user_query", 1)["error"], "turn_conflict: Another Goal turn currently owns this Session");
    {
        // While a turn is claimed the goal counts as an owner of the session, alongside whatever
        // else holds it.
        auto owners = sidecars_->session_owners("s1").value();
        EXPECT_NE(std::find(owners.begin(), owners.end(), sidecar::SidecarOwner::goal(goal.id)), owners.end());
    }
    auto finalize = identity(goal, "q1");
    finalize["success"] = true;
    finalize["durationMs"] = 40;
    finalize["consumedTokens"] = 7;
    finalize["outputText"] = "done";
    auto first = from(sidecar.port, "/api/goal/turn/finalize", finalize);
    ASSERT_EQ(first["applied"], true) << first.dump();
    EXPECT_EQ(first["goal"]["turnCount"], 1);
    EXPECT_EQ(first["goal"]["totalDurationMs"], 40);
    EXPECT_EQ(first["goal"]["totalTokens"], 7);
    EXPECT_EQ(first["goal"]["isExecuting"], false);
    // The same finalize a second time is answered but not applied, so the 40 ms and 7 tokens are
    // counted once.
    EXPECT_EQ(from(sidecar.port, "/api/goal/turn/finalize", finalize)["applied"], false);
    // The next continuation hangs on the sidecar; pausing stops it there first.
    ASSERT_TRUE(eventually([&] {
        for (auto& e : standin_.entries_of("request"))
            if (e.value("path", "") == "/goal/execute-sync") return true;
        return false;
    }));
    auto paused = run(goals_->pause_goal_and_stop(goal.id));
    ASSERT_TRUE(paused) << paused.error().display();
    EXPECT_EQ(paused->status, GoalStatus::paused);
}

// No mode is configured, so the sidecar plays a whole turn by itself. Creating through the route
// starts that turn without a resume.
TEST_F(GoalRoutesTest, ProtocolTurnCompletesTheGoal) {
    auto sidecar = start_sidecar("s1");
    auto created = post("/api/goal/create", {{"sessionId", "s1"}, {"workspacePath", workspace_}, {"objective", "say hi"}}).json();
    ASSERT_EQ(created["ok"], true) << created.dump();
    EXPECT_EQ(created["goal"]["status"], "active");
    EXPECT_EQ(created["goal"]["permissionMode"], "");
    std::string id = created["goal"]["id"];
    // The agent marks the goal complete inside its turn, then finalizes that turn.
    ASSERT_TRUE(eventually([&] {
        // Both conditions are needed: the status turns complete while the turn is still open, and
        // the turn is cleared only when it is finalized. Waiting for the status alone could read
        // the turn count too early.
        auto now = current(id);
        return now.status == GoalStatus::complete && !now.current_turn;
    }));
    auto done = current(id);
    EXPECT_EQ(done.turn_count, 1u);
    EXPECT_EQ(done.terminal_reason, "echo agent finished");
    EXPECT_FALSE(done.current_turn);
    auto last = events_->wait_for_events("goal:changed", 3);
    ASSERT_FALSE(last.empty());
    // Polled apart from the goal's state, so the test does not rely on the final event being
    // recorded the moment that state is visible.
    EXPECT_TRUE(eventually([&] {
        auto all = events_->events_named("goal:changed");
        return !all.empty() && all.back().payload["goal"]["status"] == "complete";
    }));
    (void)sidecar;
}

TEST_F(GoalRoutesTest, FailModeBlocksAfterTenTurns) {
    pm::test::LogCapture log;
    auto sidecar = start_sidecar("s1");
    config(sidecar.port, {{"goalMode", "fail"}});
    // Shrinks the retry waits so that ten failures fit in the 30 second limit: at 0.002 a wait of
    // 300 s lasts 0.6 s. The log lines below still give the unscaled 3s, 30s and 300s.
    use_scale(0.002);
    auto goal = paused_goal("s1");
    ASSERT_TRUE(run(goals_->resume_goal(goal.id)));
    ASSERT_TRUE(eventually([&] { return current(goal.id).status == GoalStatus::blocked; }, std::chrono::seconds(30)));
    auto blocked = current(goal.id);
    // Nine failures are followed by a retry, and the tenth blocks the goal with the last error
    // text kept in the reason.
    EXPECT_EQ(blocked.consecutive_failures, 10u);
    EXPECT_EQ(blocked.terminal_reason, "Goal stopped after 10 consecutive execution failures: boom");
    EXPECT_TRUE(log.has("[Goal] Continuation " + goal.id + " failure #1; retrying in 3s: boom"));
    EXPECT_TRUE(log.has("[Goal] Continuation " + goal.id + " failure #3; retrying in 30s: boom"));
    EXPECT_TRUE(log.has("[Goal] Continuation " + goal.id + " failure #9; retrying in 300s: boom"));
    // A blocked goal must also let go of the session. That is polled, as the release may come
    // after the status change.
    EXPECT_TRUE(eventually([&] {
        auto owners = sidecars_->session_owners("s1").value();
        return std::find(owners.begin(), owners.end(), sidecar::SidecarOwner::goal(goal.id)) == owners.end();
    }));
}

// A reply that cannot be parsed leaves it unknown whether the turn is still running, so the
// manager sends a stop for that turn before the failure is retried.
TEST_F(GoalRoutesTest, GarbageReplyIsStoppedFirst) {
    pm::test::LogCapture log;
    auto sidecar = start_sidecar("s1");
    config(sidecar.port, {{"goalMode", "garbage"}});
    auto goal = paused_goal("s1");
    ASSERT_TRUE(run(goals_->resume_goal(goal.id)));
    // The resume's own stop names no turn; the unconfirmed turn's stop names its queue id.
    ASSERT_TRUE(eventually([&] { return stops(sidecar.port).size() >= 2; }));
    auto all = stops(sidecar.port);
    EXPECT_EQ(all[0]["queueId"], nullptr);
    EXPECT_TRUE(all[1]["queueId"].is_string());
    // At least one, not exactly one: retries go on in the background and may add more failures
    // before this reads the count. The pause at the end stops them.
    ASSERT_TRUE(eventually([&] { return current(goal.id).consecutive_failures >= 1; }));
    EXPECT_TRUE(eventually([&] { return log.has("[sidecar] Failed to parse response JSON"); }));
    ASSERT_TRUE(run(goals_->pause_goal_and_stop(goal.id)));
}

TEST_F(GoalRoutesTest, PauseWithAnUnconfirmedStopStaysPaused) {
    auto sidecar = start_sidecar("s1");
    config(sidecar.port, {{"goalMode", "hang"}, {"goalStop", {{"status", 500}, {"body", {{"error", "nope"}}}}}});
    auto goal = paused_goal("s1");
    // Resume first asks the sidecar to stop any leftover work. Since that stop gets a 500, the
    // resume fails and the goal stays paused, so no second turn can start beside an old one.
    auto resumed = run(goals_->resume_goal(goal.id));
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().display(),
              R"(Pending Goal work was not stopped; retry Resume: /goal/stop returned HTTP 500 Internal Server Error: {"error":"nope"})");
    EXPECT_EQ(current(goal.id).status, GoalStatus::paused);
    config(sidecar.port, {{"goalStop", nullptr}});
    ASSERT_TRUE(run(goals_->resume_goal(goal.id)));
    // A status of 200 is not enough: with success false in the body the stop still counts as
    // unconfirmed.
    config(sidecar.port, {{"goalStop", {{"status", 200}, {"body", {{"success", false}}}}}});
    auto paused = run(goals_->pause_goal_and_stop(goal.id));
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().display(),
              "Goal paused, but pending runtime work was not stopped: VedadorEduzir did not confirm the Goal-scoped stop");
    // Unlike the failed resume, the failed pause has taken effect: the goal is paused although the
    // call returned an error about the stop.
    EXPECT_EQ(current(goal.id).status, GoalStatus::paused);
    // A confirmed stop ends the turn that still hangs.
    config(sidecar.port, {{"goalStop", nullptr}});
    ASSERT_TRUE(run(goals_->pause_goal_and_stop(goal.id)));
}

// The claim is made by the test itself and nothing will finalize it, so after the sidecar stops
// the goal can only move on if that turn is revoked.
TEST_F(GoalRoutesTest, StoppedSidecarsTurnIsRevokedAndContinued) {
    auto sidecar = start_sidecar("s1");
    auto goal = paused_goal("s1");
    auto body = identity(goal, "user-turn");
    body["kind"] = "user_query";
    body["expectedControlRevision"] = 1;
    ASSERT_EQ(from(sidecar.port, "/api/goal/turn/claim", body)["ok"], true);
    ASSERT_TRUE(current(goal.id).current_turn);
    // The supervisor drops the record (the process is stopped): its turn can never finish.
    ASSERT_TRUE(sidecar::stop_all_sidecars(*sidecars_, "test"));
    // Revoked, then continued on a new sidecar whose echo turn completes the goal.
    ASSERT_TRUE(eventually([&] {
        // The longer limit leaves room for the revoke, the start of another sidecar and a full
        // turn on it.
        auto now = current(goal.id);
        return now.status == GoalStatus::complete && !now.current_turn;
    }, std::chrono::seconds(30)));
    auto done = current(goal.id);
    EXPECT_FALSE(done.current_turn);
    EXPECT_EQ(done.turn_count, 1u);  // the revoked turn is not counted
}

} // namespace
} // namespace pm::management_api::test
