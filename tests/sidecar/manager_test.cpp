// The registry's bookkeeping, with real (sleeping) child processes behind the records.
#include "sidecar/manager.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace pm::sidecar {
namespace {

using namespace std::chrono_literals;

// Builds a record around a real child that sleeps for 30 s, long enough to count as alive while a
// test runs. sidecar_id starts out equal to session_id, so a later difference between them comes
// from an id upgrade. Runtime identity fields are left at their defaults.
SessionSidecar make_record(const std::string& sid, std::uint16_t port, SidecarState state, OwnerSet owners) {
    SessionSidecar record;
    record.session_id = sid;
    record.sidecar_id = sid;
    record.agent_dir = "/tmp";
    record.port = port;
    record.state = state;
    record.owners = std::move(owners);
    core::ChildSpawnOptions options;
    options.argv = {"sleep", "30"};
    auto child = core::ChildTree::spawn(options);
    EXPECT_TRUE(child);
    record.child.emplace(std::move(*child));
    return record;
}

// Registers a healthy (or starting) session at a fresh generation; returns the generation.
std::uint64_t add(SidecarManager& m, const std::string& sid, std::uint16_t port, OwnerSet owners,
                  SidecarState state = SidecarState::Healthy) {
    // The generation is drawn first because the insert needs it. For a session in recovery, this
    // same pair of calls also makes the new record the episode's candidate.
    auto g = m.next_generation(sid);
    m.insert_sidecar_at_generation(sid, g, make_record(sid, port, state, std::move(owners)));
    return g;
}

// Kills the process but leaves its record registered, which is the state
// begin_session_sidecar_replacement is meant to pick up. The loop waits up to 1 s (200 x 5 ms) for
// is_dead to notice the exit.
void kill_record(SidecarManager& m, const std::string& sid) {
    auto* r = m.get_session_sidecar(sid);
    ::kill(r->pid(), SIGKILL);
    for (int i = 0; i < 200 && !r->is_dead(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(r->is_dead());
}

// The next notice already sent (the ring holds it, so this does not wait).
std::optional<SidecarNotice> next_notice(runtime::Broadcast<SidecarNotice>::Receiver& receiver) {
    std::optional<SidecarNotice> out;
    // The coroutine gets the receiver and the result slot as reference parameters, not captures.
    // Both outlive it, since block_on runs it to completion before out is returned.
    runtime::block_on([](runtime::Broadcast<SidecarNotice>::Receiver& r,
                         std::optional<SidecarNotice>& o) -> runtime::awaitable<void> {
        auto got = co_await r.recv();
        o = got.value;
    }(receiver, out));
    return out;
}

// Owners shared by the tests. The plain "t1" strings passed to the tab functions further down mean
// the same tab as kTab.
const auto kTab = SidecarOwner::tab("t1");
const auto kTask = SidecarOwner::task("job");

TEST(SidecarManager, GenerationsStartAtOneAndFollowTheRecord) {
    SidecarManager m;
    // Generation 0 stands for "no entry", so real generations start at 1.
    EXPECT_EQ(m.current_generation("nope"), 0u);
    EXPECT_EQ(add(m, "s1", 31500, {kTab}), 1u);
    EXPECT_EQ(m.generation_for("s1"), 1u);
    EXPECT_TRUE(m.is_live("s1", 1));
    EXPECT_EQ(m.get_session_port("s1"), 31500);
    auto removed = m.remove_sidecar("s1");
    ASSERT_TRUE(removed);
    EXPECT_EQ(m.current_generation("s1"), 1u);   // the entry stays after remove_sidecar
    EXPECT_FALSE(m.generation_for("s1"));
}

// Random numbers that answer 0: the counter starts at the range's first port.
std::uint32_t from_the_first(std::uint32_t) { return 0; }

TEST(SidecarManager, AllocatePortWrapsAndGivesUpAfterTwoHundredProbes) {
    SidecarManager m({}, {}, from_the_first);
    // Ports are handed out in order, up to the last of the range.
    for (unsigned p = kFirstSidecarPort; p < kLastSidecarPort; ++p)
        ASSERT_EQ(m.allocate_port([](std::uint16_t) { return true; }), p);
    // The loop stopped one short, so the counter now stands on the last port. The probe refuses
    // its first offer and accepts the second, which makes the wrap to the first port visible.
    std::vector<std::uint16_t> tried;
    auto probe = [&](std::uint16_t p) {
        tried.push_back(p);
        return tried.size() == 2;
    };
    EXPECT_EQ(m.allocate_port(probe), kFirstSidecarPort);
    EXPECT_EQ(tried, (std::vector<std::uint16_t>{kLastSidecarPort, kFirstSidecarPort}));
    tried.clear();
    // With a probe that refuses everything, the search ends by count and not by having seen the
    // whole range.
    auto none = m.allocate_port([&](std::uint16_t p) {
        tried.push_back(p);
        return false;
    });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No available port found after 200 attempts");
    EXPECT_EQ(tried.size(), 200u);
    for (auto p : tried) EXPECT_TRUE(p >= kFirstSidecarPort && p <= kLastSidecarPort);
}

TEST(SidecarManager, AllocatePortStaysInsideTheGivenRange) {
    // Three ports and 200 probes: the counter keeps cycling, so the same port is offered again
    // many times before the search gives up. The first seven offers show two full turns and the
    // start of a third.
    SidecarManager m({20000, 20002}, {}, from_the_first);
    std::vector<std::uint16_t> tried;
    auto none = m.allocate_port([&](std::uint16_t p) {
        tried.push_back(p);
        return false;
    });
    ASSERT_FALSE(none);
    ASSERT_EQ(tried.size(), 200u);
    EXPECT_EQ((std::vector<std::uint16_t>(tried.begin(), tried.begin() + 7)),
              (std::vector<std::uint16_t>{20000, 20001, 20002, 20000, 20001, 20002, 20000}));
    // In a range of one port, a step after a loss has nowhere else to go, so the same port comes
    // back whatever number is drawn.
    SidecarManager single({20005, 20005});
    EXPECT_EQ(single.allocate_port([](std::uint16_t) { return true; }), 20005);
    single.step_past_lost_port();
    EXPECT_EQ(single.allocate_port([](std::uint16_t) { return true; }), 20005);
}

// Programs started together draw their counters' start points apart, and a start that lost its
// port to another program moves its counter on by a random step of up to half the range, so two
// counters that stood side by side take the same next port no longer.
TEST(SidecarManager, TheCounterStartsAtARandomPointAndALostStartStepsOn) {
    struct Case {
        const char* name;
        SidecarPortRange range;
        std::vector<std::uint32_t> drawn;    // the random numbers, in the order asked for
        unsigned before_loss;                // ports allocated before the lost start
        std::vector<std::uint16_t> ports;    // the first allocation, then those after the loss
        std::vector<std::uint32_t> bounds;   // what each draw was asked to stay below
    };
    // In the second row the start is 20000 + 10 = 20010, the counter moves to 20011, and the step
    // of 7 gives 20018. In the third, 20095 and 20096 are handed out, then 20097 + 40 = 20137 runs
    // past the end and wraps by 100 to 20037. The step's bound is half the range size, rounded
    // down: 50 for 100 ports, 1 for three.
    const Case cases[] = {
        {"a start in the middle", {20000, 20099}, {37}, 0, {20037}, {100}},
        {"a step after a loss", {20000, 20099}, {10, 7}, 1, {20010, 20018, 20019}, {100, 50}},
        {"a step over the end of the range", {20000, 20099}, {95, 40}, 2, {20095, 20037}, {100, 50}},
        {"no step drawn", {20000, 20099}, {3, 0}, 1, {20003, 20004}, {100, 50}},
        {"a range of three", {20000, 20002}, {2, 0}, 1, {20002, 20000}, {3, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> bounds;
        std::size_t next = 0;
        // Records the bound of each draw and replays the row's numbers, answering 0 once they run
        // out. An unexpected extra draw would therefore show up in bounds even if the ports still
        // matched.
        SidecarManager m(c.range, [](std::uint16_t) { return true; }, [&](std::uint32_t bound) {
            bounds.push_back(bound);
            return next < c.drawn.size() ? c.drawn[next++] : 0;
        });
        std::vector<std::uint16_t> got;
        // At least one allocation is made, so the row without a loss still reveals its start
        // point. Later allocations before the loss move the counter but are not kept in got.
        for (unsigned i = 0; i < std::max(1u, c.before_loss); ++i) {
            auto port = m.allocate_port();
            ASSERT_TRUE(port);
            if (i == 0) got.push_back(*port);
        }
        // The row with before_loss 0 skips the step, and its single bound shows that allocating
        // alone draws no further number.
        if (c.before_loss > 0) {
            m.step_past_lost_port();
            while (got.size() < c.ports.size()) got.push_back(m.allocate_port().value());
        }
        EXPECT_EQ(got, c.ports);
        EXPECT_EQ(bounds, c.bounds);
    }
}

TEST(SidecarManager, PortRangeText) {
    struct Case {
        const char* text;
        std::optional<SidecarPortRange> range;
    };
    // Both ends are inclusive and may be equal, but must lie in 1 to 65535 and not be reversed.
    // The whole text has to match: a missing end, a leading space or a trailing letter refuses it.
    const Case cases[] = {
        {"20000-20015", SidecarPortRange{20000, 20015}},
        {"7-7", SidecarPortRange{7, 7}},
        {"20015-20000", std::nullopt},
        {"0-10", std::nullopt},
        {"1-65536", std::nullopt},
        {"20000", std::nullopt},
        {"20000-", std::nullopt},
        {" 1-2", std::nullopt},
        {"1-2x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_sidecar_port_range(c.text), c.range) << c.text;
}

TEST(SidecarManager, RemovalAndTerminalNotices) {
    SidecarManager m;
    // Both receivers subscribe before the removals, so the notices are waiting in the ring when
    // next_notice reads them.
    auto removals = m.removal_notices().subscribe();
    auto terminals = m.terminal_notices().subscribe();
    add(m, "owned", 31501, {kTab});
    add(m, "bare", 31502, {});
    { auto r = m.remove_sidecar("owned"); }
    { auto r = m.remove_sidecar("bare"); }
    // The second session carries generation 2 although it is its first: generations come from one
    // counter shared by the whole manager, not one per session.
    EXPECT_EQ(next_notice(removals), (SidecarNotice{"owned", 1}));
    EXPECT_EQ(next_notice(removals), (SidecarNotice{"bare", 2}));
    EXPECT_EQ(next_notice(terminals), (SidecarNotice{"bare", 2}));   // only the unowned one
}

TEST(SidecarManager, LastOwnerStopsProcessCancelsRecoveryAndForgetsGeneration) {
    SidecarManager m;
    add(m, "s", 31503, {kTab, kTask});
    // The first half of the pair tells whether the owner was removed, the second whether that
    // removal was of the last owner and ended the session.
    EXPECT_EQ(m.remove_session_owner("s", SidecarOwner::tab("other")), std::make_pair(false, false));
    EXPECT_EQ(m.remove_session_owner("s", kTab), std::make_pair(true, false));
    EXPECT_TRUE(m.get_session_sidecar("s"));
    // The pid has to be read now, because the next call drops the record.
    const pid_t pid = m.get_session_sidecar("s")->pid();
    EXPECT_EQ(m.remove_session_owner("s", kTask), std::make_pair(true, true));
    EXPECT_FALSE(m.get_session_sidecar("s"));
    // Losing the last owner also erases the generation entry, unlike remove_sidecar, which keeps
    // it.
    EXPECT_EQ(m.current_generation("s"), 0u);
    // Signal 0 delivers nothing and just tests whether the process group still exists. The removal
    // returns without a promise that the group is gone, so this polls for up to 4 s.
    for (int i = 0; i < 400 && ::kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(-pid, 0), 0);

    // Only in recovery: the last owner cancels the episode.
    add(m, "r", 31504, {kTask});
    kill_record(m, "r");
    m.begin_session_sidecar_replacement("r");
    EXPECT_TRUE(m.is_recovering("r"));
    // The dead record has moved into the recovery episode, so there is no current record to give a
    // generation. Owners can still be added and removed there, and the episode lives as long as
    // one is left.
    EXPECT_FALSE(m.generation_for("r"));
    EXPECT_TRUE(m.add_session_owner("r", kTab));
    EXPECT_EQ(m.remove_session_owner("r", kTab), std::make_pair(true, false));
    EXPECT_EQ(m.remove_session_owner("r", kTask), std::make_pair(true, true));
    EXPECT_FALSE(m.is_recovering("r"));
    EXPECT_EQ(m.current_generation("r"), 0u);
}

TEST(SidecarManager, AttachToHealthyOnlyAndActivePortsDeduplicated) {
    SidecarManager m;
    add(m, "a", 31505, {kTab}, SidecarState::Starting);
    // A starting sidecar refuses the attach and its owner set stays as it was, so a refused caller
    // leaves nothing to undo.
    EXPECT_FALSE(m.attach_owner_to_healthy_session("a", kTask));
    EXPECT_EQ(m.session_owners("a").size(), 1u);
    add(m, "b", 31506, {kTab});
    add(m, "c", 31506, {kTab});
    EXPECT_EQ(m.attach_owner_to_healthy_session("b", kTask), 31506);
    // Sessions b and c share port 31506, which is listed once. The starting session's port is
    // included, since it is in use too.
    EXPECT_EQ(m.get_all_active_ports(), (std::vector<std::uint16_t>{31505, 31506}));
    // The task added to b makes it persistent; a and c, held just by a tab, do not count.
    EXPECT_EQ(m.persistent_owner_session_ids(), std::vector<std::string>{"b"});
}

TEST(SidecarManager, RuntimeDriftKillsOnlyAgentOwnedSidecars) {
    SidecarManager m;
    add(m, "tabbed", 31507, {kTab, SidecarOwner::agent("agent:1")});
    add(m, "agent", 31508, {SidecarOwner::agent("agent:1")});
    // The tab owner protects this sidecar: the drift is reported, but the process keeps running
    // beside its agent owner.
    EXPECT_EQ(m.kill_sidecar_if_runtime_identity_differs("tabbed", "codex", std::nullopt),
              RuntimeDriftResult::DetectedKeptAlive);
    EXPECT_TRUE(m.get_session_sidecar("tabbed"));
    // The record's default identity matches "builtin" with no second value, so this call changes
    // nothing and the record is still there for the drifting call that follows.
    EXPECT_EQ(m.kill_sidecar_if_runtime_identity_differs("agent", "builtin", std::nullopt), RuntimeDriftResult::NoDrift);
    EXPECT_EQ(m.kill_sidecar_if_runtime_identity_differs("agent", "codex", std::nullopt),
              RuntimeDriftResult::KilledAndRemoved);
    EXPECT_FALSE(m.get_session_sidecar("agent"));
    EXPECT_EQ(m.current_generation("agent"), 0u);
}

TEST(SidecarManager, StopAllNotifiesAndClears) {
    SidecarManager m;
    auto terminals = m.terminal_notices().subscribe();
    add(m, "s", 31509, {kTab});
    m.set_global_intent_running("test");
    m.stop_all();
    EXPECT_EQ(m.global_intent(), GlobalSidecarIntent::Stopped);
    EXPECT_FALSE(m.get_session_sidecar("s"));
    // The session had a tab owner and still gets a terminal notice, whereas remove_sidecar sends
    // one just for sessions without owners.
    EXPECT_EQ(next_notice(terminals), (SidecarNotice{"s", 1}));
    EXPECT_EQ(m.acquire_global_dispatch().error(), "Global Sidecar has no current generation");
    m.stop_all();   // empty registry: still fine
}

TEST(FrontendBindings, ResolveRules) {
    SidecarManager m;
    // A hint that names an existing session is judged on that session alone: not ready or not
    // owned is an error, with no fallback to another session of the same owner. The search by
    // owner begins when the hint is unknown.
    add(m, "starting", 31510, {kTab}, SidecarState::Starting);
    EXPECT_EQ(m.resolve_session_sidecar_for_frontend_owner("starting", kTab).error(),
              "session hint starting sidecar is not ready");
    add(m, "other", 31511, {SidecarOwner::tab("t2")});
    EXPECT_EQ(m.resolve_session_sidecar_for_frontend_owner("other", kTab).error(),
              "session hint other is not owned by Tab(\"t1\")");
    const auto g = add(m, "mine", 31512, {kTab});
    // Unknown hint: two candidates (one starting) are ambiguous.
    EXPECT_EQ(m.resolve_session_sidecar_for_frontend_owner("gone", kTab).error(),
              "owner Tab(\"t1\") ambiguously matches sessions mine,starting");
    { auto r = m.remove_sidecar("starting"); }
    auto binding = m.resolve_session_sidecar_for_frontend_owner("gone", kTab);
    ASSERT_TRUE(binding);
    EXPECT_EQ(*binding, (FrontendSidecarBinding{"mine", g, 31512}));
    EXPECT_EQ(m.resolve_session_sidecar_for_frontend_owner("x", SidecarOwner::tab("t9")).error(),
              "no session sidecar found for hint x and owner Tab(\"t9\")");
}

TEST(FrontendBindings, DispatchLeaseAndCompletionClaims) {
    SidecarManager m;
    const auto g = add(m, "s", 31513, {kTab});
    auto dispatch = m.acquire_frontend_session_dispatch("s", kTab);
    ASSERT_TRUE(dispatch);
    EXPECT_EQ(dispatch->url_for_path("/health").value(), "http://127.0.0.1:31513/health");
    // A path needs exactly one leading slash. In "//x" the second slash would make the text read
    // as a host reference, so it is refused along with the empty and the relative path.
    for (auto bad : {"", "health", "//x"}) {
        EXPECT_EQ(dispatch->url_for_path(bad).error(),
                  std::string("Sidecar request path must start with one '/': ") + bad);
    }
    EXPECT_EQ(m.get_session_sidecar("s")->dispatch_gate->state().in_flight, 1u);
    // Assigning an error destroys the dispatch held in the result. That gives back its place in
    // the gate, and in_flight falls from 1 to 0.
    dispatch = error(std::string("done"));
    EXPECT_EQ(m.get_session_sidecar("s")->dispatch_gate->state().in_flight, 0u);

    const FrontendSidecarBinding binding{"s", g, 31513};
    // A turn's completion can be claimed once per session, so of two callers reporting "turn-1"
    // the second is told no.
    EXPECT_TRUE(m.claim_frontend_session_completion(binding, "s", "turn-1"));
    EXPECT_FALSE(m.claim_frontend_session_completion(binding, "s", "turn-1"));
    kill_record(m, "s");
    m.begin_session_sidecar_replacement("s");
    add(m, "s", 31514, {kTab});
    // The binding still names the old generation and port. It is refused even for a turn id not
    // claimed before, so a replaced sidecar cannot complete turns for its successor.
    EXPECT_FALSE(m.claim_frontend_session_completion(binding, "s", "turn-2"));
}

TEST(FrontendBindings, ReconcileTabActivationDropsBackgroundOwner) {
    SidecarManager m;
    const auto bg = SidecarOwner::background_completion("s");
    add(m, "s", 31515, {kTab, bg});
    // Tab "t2" does not own the session, so the activation is refused and the background owner
    // stays. Dropping it here would leave the session's background work without its owner.
    EXPECT_FALSE(m.reconcile_session_tab_activation("s", "t2"));
    EXPECT_EQ(m.session_owners("s").size(), 2u);
    EXPECT_TRUE(m.reconcile_session_tab_activation("s", "t1"));
    EXPECT_EQ(m.session_owners("s"), std::vector<SidecarOwner>{kTab});
}

TEST(SessionIdUpgrade, MovesRecordAndGenerationKeepingSidecarId) {
    SidecarManager m;
    const auto g = add(m, "old", 31516, {kTab});
    // Upgrading an id to itself succeeds if the session exists and fails if it does not.
    EXPECT_TRUE(m.upgrade_session_id("old", "old"));
    EXPECT_FALSE(m.upgrade_session_id("x", "x"));
    EXPECT_FALSE(m.upgrade_session_id_for_tab("old", "new", "t2"));   // tab does not own it
    EXPECT_TRUE(m.upgrade_session_id_for_tab("old", "new", "t1"));
    EXPECT_FALSE(m.get_session_sidecar("old"));
    EXPECT_EQ(m.get_session_sidecar("new")->session_id, "new");
    // The sidecar id is fixed when the process starts and does not follow the rename. That is why
    // is_live_process is asked about "old" below while the session is looked up as "new".
    EXPECT_EQ(m.get_session_sidecar("new")->sidecar_id, "old");
    EXPECT_EQ(m.generation_for("new"), g);
    EXPECT_TRUE(m.is_live_process("old", g));
    EXPECT_TRUE(m.session_id_upgrade_is_already_applied_for_tab("old", "new", "t1"));
    EXPECT_TRUE(m.upgrade_session_id("old", "new"));   // already applied

    add(m, "other", 31517, {kTab});
    // Merging two sessions is refused, and both records stay in place.
    EXPECT_FALSE(m.upgrade_session_id("new", "other"));   // both exist
    EXPECT_TRUE(m.get_session_sidecar("new") && m.get_session_sidecar("other"));
}

TEST(SessionIdUpgrade, RecoveringSessionMovesItsEntry) {
    SidecarManager m;
    add(m, "old", 31518, {kTab});
    kill_record(m, "old");
    m.begin_session_sidecar_replacement("old");
    // The tab variant needs a current record, while the general one can move a recovery entry. The
    // move covers the map key, the generation entry and the session_id inside the saved sidecar,
    // which must agree for the recovery to go on under the new name.
    EXPECT_FALSE(m.upgrade_session_id_for_tab("old", "new", "t1"));   // being recovered
    EXPECT_TRUE(m.upgrade_session_id("old", "new"));
    EXPECT_TRUE(m.is_recovering("new"));
    EXPECT_FALSE(m.is_recovering("old"));
    EXPECT_EQ(m.current_generation("new"), 1u);
    EXPECT_EQ(m.recovering().at("new").sidecar.session_id, "new");
}

TEST(RecoveryBookkeeping, EpisodeBackOffCommitAndStaleAttempts) {
    SidecarManager m;
    // Attempts 1 to 4 wait 15 s, then the delay goes to 60 s and doubles: 120 s, 240 s. Attempt 8
    // would reach 480 s but is capped at 300 s, as are later ones.
    EXPECT_EQ(recovery_backoff_delay(1), 15s);
    EXPECT_EQ(recovery_backoff_delay(4), 15s);
    EXPECT_EQ(recovery_backoff_delay(5), 60s);
    EXPECT_EQ(recovery_backoff_delay(6), 120s);
    EXPECT_EQ(recovery_backoff_delay(7), 240s);
    EXPECT_EQ(recovery_backoff_delay(8), 300s);
    EXPECT_EQ(recovery_backoff_delay(40), 300s);

    m.begin_session_sidecar_replacement("none");   // no record: nothing happens
    EXPECT_FALSE(m.is_recovering("none"));

    add(m, "s", 31519, {kTab});
    kill_record(m, "s");
    m.begin_session_sidecar_replacement("s");
    auto& entry = m.recovering().at("s");
    // The epoch is copied because later steps compare against it after the entry has changed. It
    // identifies the episode, and attempts that carry another epoch are turned away.
    const auto epoch = entry.epoch;
    EXPECT_EQ(entry.dead_generation, 1u);
    const auto now = runtime::now();
    auto plan = m.recovery_restart_identity("s", now);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->owner, kTab);
    EXPECT_EQ(plan->attempt, 1u);
    EXPECT_TRUE(m.recovery_attempt_is_authorized("s", epoch, kTab));
    EXPECT_FALSE(m.recovery_attempt_is_authorized("s", epoch + 1, kTab));

    // A failure reported with a foreign epoch is ignored and not counted, so the real one after it
    // is still attempt 1.
    EXPECT_FALSE(m.record_session_recovery_failure("s", epoch + 7, now));
    auto failure = m.record_session_recovery_failure("s", epoch, now);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->attempt, 1u);
    EXPECT_EQ(failure->retry_delay, 15s);
    // Time is passed in, so the back-off is checked without waiting: at 14 s no restart is
    // planned, at exactly 15 s one is.
    EXPECT_FALSE(m.recovery_restart_identity("s", now + 14s));
    EXPECT_TRUE(m.recovery_restart_identity("s", now + 15s));

    // A candidate that dies merges its owners into the same episode.
    const auto candidate = add(m, "s", 31520, {SidecarOwner::goal("g")}, SidecarState::Healthy);
    EXPECT_EQ(m.recovering().at("s").candidate_generation, candidate);
    kill_record(m, "s");
    m.begin_session_sidecar_replacement("s");
    // The epoch and the failure count survive the candidate's death, so a sidecar that keeps dying
    // does not reset its own back-off. The owners are now the tab from the first record and the
    // goal from the candidate.
    EXPECT_EQ(m.recovering().at("s").epoch, epoch);
    EXPECT_EQ(m.recovering().at("s").attempt, 1u);
    EXPECT_EQ(m.session_owners("s").size(), 2u);

    // Commit only of the reserved candidate.
    m.recovering().at("s").candidate_generation.reset();
    // Inserted directly at generation 0, without drawing one from next_generation. The record is
    // healthy, yet the episode has no candidate to match it with.
    m.insert_sidecar_at_generation("s", 0, make_record("s", 31521, SidecarState::Healthy, {}));
    EXPECT_FALSE(m.commit_ready_session_sidecar("s"));   // no candidate reserved
    m.recovering().at("s").candidate_generation = 999;
    EXPECT_FALSE(m.commit_ready_session_sidecar("s"));   // another generation
    EXPECT_TRUE(m.is_recovering("s"));
    // This record has no owners of its own. After the commit the session has two, which are
    // carried over from the episode.
    const auto next = add(m, "s", 31522, {});
    auto committed = m.commit_ready_session_sidecar("s");
    ASSERT_TRUE(committed);
    EXPECT_EQ(*committed, std::make_pair(next, std::uint16_t{31522}));
    EXPECT_FALSE(m.is_recovering("s"));
    EXPECT_EQ(m.session_owners("s").size(), 2u);
    EXPECT_EQ(m.commit_ready_session_sidecar("s"), committed);   // healthy, no episode
}

TEST(BackgroundBookkeeping, AttachPollAndRelease) {
    using Attach = BackgroundAttachOutcome::Kind;
    using Release = BackgroundReleaseOutcome::Kind;
    SidecarManager m;
    const auto bg = SidecarOwner::background_completion("s");
    const auto g = add(m, "s", 31523, {kTab});
    // Generation and port must both match the current record; here the generation is right and the
    // port is not.
    EXPECT_EQ(m.attach_background_owner_if_current("s", bg, g, 31999).kind, Attach::NotCurrent);
    auto attached = m.attach_background_owner_if_current("s", bg, g, 31523);
    EXPECT_EQ(attached.kind, Attach::Attached);
    // Both attach routes work on the same owner set, so the second one finds the owner already
    // there and adds no duplicate.
    EXPECT_EQ(m.attach_background_owner_to_logical_session("s", bg).kind, Attach::AlreadyAttached);
    EXPECT_EQ(m.get_background_session_ids(), std::vector<std::string>{"s"});
    auto target = m.background_poll_target("s", bg);
    EXPECT_EQ(target.kind, BackgroundPollTarget::Kind::Poll);
    EXPECT_EQ(target.port, 31523);

    // Releasing claims the turn's completion and drops the owner in one call. Repeating it finds
    // the owner gone, which tells a late poller to quit.
    const TurnCompletion done{"s", "turn-1"};
    auto released = m.release_background_owner_if_current("s", bg, g, 31523, done);
    EXPECT_EQ(released.kind, Release::Released);
    EXPECT_TRUE(released.completion_claimed);
    EXPECT_FALSE(released.sidecar_stopped);   // the tab still owns it
    EXPECT_EQ(m.release_background_owner_if_current("s", bg, g, 31523, done).kind, Release::StaleOwnerGone);
    EXPECT_EQ(m.background_poll_target("s", bg).kind, BackgroundPollTarget::Kind::Gone);

    // A dead record: the logical attach opens a recovery episode, and the poll waits.
    kill_record(m, "s");
    EXPECT_EQ(m.attach_background_owner_to_logical_session("s", bg).kind, Attach::AttachedToRecovery);
    EXPECT_TRUE(m.is_recovering("s"));
    EXPECT_EQ(m.background_poll_target("s", bg).kind, BackgroundPollTarget::Kind::Wait);
    EXPECT_EQ(m.attach_background_owner_to_logical_session("none", bg).kind, Attach::NoSessionSidecar);
}

// The registry's commands that cover several steps under one hold of its mutex.
TEST(RegistryFace, JoinReadySessionAttachesOnlyToAReadySidecar) {
    SidecarRegistry registry;
    std::uint64_t healthy = 0;
    {
        // The guard must be gone before the registry is called below, since its commands take this
        // same mutex.
        auto guard = manager_of(registry).lock().value();
        healthy = add(*guard, "ready", 31531, {kTab});
        add(*guard, "booting", 31532, {kTab}, SidecarState::Starting);
    }
    using Kind = ReadySessionJoin::Kind;
    struct Case {
        const char* session;
        Kind kind;
        std::uint16_t port;
    };
    // Port 0 accompanies the outcomes that join nothing. The owner count then confirms that a
    // refused join left no owner behind.
    for (const Case& c : {Case{"ready", Kind::Joined, 31531}, Case{"booting", Kind::Starting, 0},
                          Case{"none", Kind::NoSidecar, 0}}) {
        SCOPED_TRACE(c.session);
        auto joined = registry.join_ready_session(c.session, kTask);
        ASSERT_TRUE(joined);
        EXPECT_EQ(joined->kind, c.kind);
        EXPECT_EQ(joined->port, c.port);
        auto owners = registry.session_owners(c.session).value();
        EXPECT_EQ(std::count(owners.begin(), owners.end(), kTask), c.kind == Kind::Joined ? 1 : 0);
    }

    const auto goal = SidecarOwner::goal("g");
    // The generation guards against attaching to a successor: one above the current is refused, as
    // is an unknown session, and the owner list stays unchanged.
    EXPECT_FALSE(registry.add_session_owner_at_generation("ready", healthy + 1, goal).value());
    EXPECT_FALSE(registry.add_session_owner_at_generation("none", 1, goal).value());
    auto owners = registry.session_owners("ready").value();
    EXPECT_EQ(std::count(owners.begin(), owners.end(), goal), 0);
    EXPECT_TRUE(registry.add_session_owner_at_generation("ready", healthy, goal).value());
    owners = registry.session_owners("ready").value();
    EXPECT_EQ(std::count(owners.begin(), owners.end(), goal), 1);
}

TEST(RegistryFace, BrokenMutexGivesTheLockTextUnlessTakenOver) {
    SidecarRegistry registry;
    {
        auto guard = manager_of(registry).lock().value();
        add(*guard, "s", 31533, {kTab});
    }
    // The exception unwinds through the live guard, and that marks the mutex as poisoned. The
    // record added before stays intact, which the calls with TakenOver rely on.
    try {
        auto guard = manager_of(registry).lock();
        throw std::runtime_error("fail inside");
    } catch (const std::exception&) {
    }
    const std::string text = "poisoned lock: another task failed inside";
    EXPECT_EQ(registry.generation_for("s").error(), text);
    EXPECT_EQ(registry.join_ready_session("s", kTask).error(), text);
    EXPECT_EQ(registry.add_session_owner_at_generation("s", 1, kTask).error(), text);
    EXPECT_EQ(registry.live_sidecar_set().error(), text);
    EXPECT_EQ(registry.subscribe_removal_notices().error(), text);
    auto live = registry.live_sidecar_set(BrokenLock::TakenOver);
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->contains({"s", 1}));
    EXPECT_TRUE(registry.subscribe_removal_notices(BrokenLock::TakenOver));
    // The frontend lookup takes no BrokenLock argument and still answers on the poisoned mutex, so
    // frontend requests keep finding their sidecar after a failed task.
    auto binding = registry.resolve_session_sidecar_for_frontend_owner("s", kTab);
    ASSERT_TRUE(binding) << binding.error();
    EXPECT_EQ(binding->port, 31533);
    manager_of(registry).clear_poison();
}

} // namespace
} // namespace pm::sidecar
