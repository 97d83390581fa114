// Ensure, release and delete against real stand-in agent runtimes.
#include "sidecar/session_lifecycle.hpp"

#include "core/app_handle.hpp"
#include "core/process_cmd.hpp"
#include "pm/json.hpp"
#include "sidecar/background.hpp"
#include "sidecar/health.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/neighbours.hpp"
#include "sidecar/recovery.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/startup_barrier.hpp"
#include "sidecar/spawn.hpp"
#include "support/held_ports.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "support/standin.hpp"
#include "support/scoped_runtime.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace pm::sidecar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool group_gone_within(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(-pid, 0) != 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class SessionLifecycleTest : public ::testing::Test {
protected:
    test::ScopedRuntime runtime_{0.02};
    void SetUp() override {
        // A Resources folder of our own: node and the stand-in script.
        resources_ = home_.path() / "Resources";
        fs::create_directories(resources_ / "nodejs" / "bin");
        fs::create_symlink("/usr/bin/node", resources_ / "nodejs" / "bin" / "node");
        fs::create_symlink(test::source_dir() / "resources" / "agent-runtime" / "server-dist.js",
                           resources_ / "server-dist.js");
        workspace_ = (home_.path() / "workspace").string();
        fs::create_directories(workspace_);
        state_ = create_sidecar_state(SidecarNeighbours{.app = app_, .data_dir = home_.data_dir()}, {.ports = pm::test::sidecar_ports(), .resources = resources_});
    }
    void TearDown() override {
        state_.reset();   // stops every sidecar
        // The next test's registry starts its port counter anew: let these processes go first.
        core::settle_pending_tree_terminations();
    }

    Result<EnsureSidecarResult> ensure(const std::string& sid, SidecarOwner owner) {
        Result<EnsureSidecarResult> out = error(std::string("not run"));
        runtime::block_on([](SharedSidecarState st, std::string s, std::string ws, SidecarOwner o,
                             Result<EnsureSidecarResult>& result) -> runtime::awaitable<void> {
            result = co_await ensure_session_sidecar_with_lifecycle(st, s, ws, o);
        }(state_, sid, workspace_, std::move(owner), out));
        return out;
    }

    Result<SessionDeleteCommandResult> delete_session(const std::string& sid, std::vector<std::string> tabs) {
        Result<SessionDeleteCommandResult> out = error(std::string("not run"));
        runtime::block_on([](SharedSidecarState st, std::string s, std::vector<std::string> t,
                             Result<SessionDeleteCommandResult>& result) -> runtime::awaitable<void> {
            result = co_await cmd_delete_session_if_unowned(st, s, t);
        }(state_, sid, std::move(tabs), out));
        return out;
    }

    pid_t pid_of(const std::string& sid) {
        auto guard = manager_of(*state_).lock();
        auto* record = (*guard)->get_session_sidecar(sid);
        return record ? record->pid() : 0;
    }

    // Starts a Global Sidecar stand-in directly and registers it as "__global__".
    void start_global() {
        SidecarCommand command;
        command.program = resources_ / "nodejs" / "bin" / "node";
        const auto port = test::free_test_port();
        append_sidecar_entrypoint_args(command, resources_ / "server-dist.js", port, false);
        auto token = configure_session_delete_authority(command, false);
        ASSERT_TRUE(token);
        auto permit = SpawnGate::create()->begin_spawn_permit();
        ASSERT_TRUE(permit);
        auto child = spawn_sidecar_process(command, *permit);
        ASSERT_TRUE(child) << child.error();
        // The fixture's time scale would shrink the health budget to a few seconds, less than Node
        // takes to start on a loaded machine; the program's own waits are not under test here.
        auto [healthy, ready] = [&] {
            test::ScopedRuntime real_time(1.0);
            auto healthy = wait_for_health(port, child->pid());
            auto ready = healthy ? wait_for_readiness(port, child->pid(), 30) : healthy;
            return std::pair{healthy, ready};
        }();
        ASSERT_TRUE(healthy) << healthy.error();
        ASSERT_TRUE(ready) << ready.error();
        SidecarInstance instance;
        instance.session_delete_authority = token;
        instance.child.emplace(std::move(*child));
        instance.port = port;
        instance.running = true;
        instance.is_global = true;
        auto guard = manager_of(*state_).lock();
        (*guard)->next_generation(std::string(kGlobalTabId));
        (*guard)->insert_instance(std::string(kGlobalTabId), std::move(instance));
    }

    test::TempHome home_;
    test::StandinEnv standin_{home_.path()};
    std::shared_ptr<test::RecordingAppHandle> events_ = std::make_shared<test::RecordingAppHandle>();
    core::SharedAppHandle app_ = std::make_shared<core::AppHandleSlot>(events_);
    fs::path resources_;
    std::string workspace_;
    SharedSidecarState state_;
};

TEST_F(SessionLifecycleTest, EnsureStartsOnceAndOtherOwnersReuse) {
    auto first = ensure("sess-1", SidecarOwner::tab("t1"));
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->is_new);
    EXPECT_EQ(nlohmann::json(*first), (nlohmann::json{{"port", first->port}, {"isNew", true}}));
    auto restarted = events_->events_named("session-sidecar:restarted");
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0].payload, (nlohmann::json{{"sessionId", "sess-1"}, {"port", first->port}}));

    auto second = ensure("sess-1", SidecarOwner::companion("c1"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, (EnsureSidecarResult{first->port, first->generation, false}));
    EXPECT_EQ(nlohmann::json(*second), (nlohmann::json{{"port", first->port}, {"isNew", false}}));
    EXPECT_EQ(events_->events_named("session-sidecar:restarted").size(), 1u);

    // The launch: session role, workspace, session id, our generation, builtin runtime.
    auto start = standin_.start_on_port(first->port);
    ASSERT_TRUE(start);
    const auto argv = start->at("argv").dump();
    EXPECT_NE(argv.find("--agent-dir"), std::string::npos);
    EXPECT_NE(argv.find("\"--session-id\",\"sess-1\""), std::string::npos);
    const auto& env = start->at("env");
    EXPECT_EQ(env.value("BRANTOVO_SIDECAR_ID", ""), "sess-1");
    EXPECT_EQ(env.value("BRANTOVO_SIDECAR_GENERATION", ""), std::to_string(first->generation));
    EXPECT_FALSE(env.contains("BRANTOVO_RUNTIME"));
    EXPECT_FALSE(env.contains("BRANTOVO_MANAGEMENT_PORT"));

    auto port = get_session_sidecar_port(*state_, "sess-1");
    ASSERT_TRUE(port);
    EXPECT_EQ(*port, first->port);
}

TEST_F(SessionLifecycleTest, PendingSessionsStartWithoutSessionIdArgument) {
    auto r = ensure("pending-abc", SidecarOwner::tab("t1"));
    ASSERT_TRUE(r) << r.error();
    auto start = standin_.start_on_port(r->port);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->at("argv").dump().find("--session-id"), std::string::npos);
    EXPECT_EQ(start->at("env").value("BRANTOVO_SIDECAR_ID", ""), "pending-abc");
}

TEST_F(SessionLifecycleTest, ReleasingTheLastOwnerStopsTheProcessGroup) {
    auto r = ensure("sess-2", SidecarOwner::tab("t1"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(ensure("sess-2", SidecarOwner::agent("im:chat")));
    const pid_t pid = pid_of("sess-2");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(release_session_sidecar(*state_, "sess-2", SidecarOwner::task("nobody")), false);
    EXPECT_EQ(release_session_sidecar(*state_, "sess-2", SidecarOwner::tab("t1")), false);
    EXPECT_EQ(::kill(-pid, 0), 0);
    EXPECT_EQ(release_session_sidecar(*state_, "sess-2", SidecarOwner::agent("im:chat")), true);
    EXPECT_TRUE(group_gone_within(pid, 8s));
    auto guard = manager_of(*state_).lock();
    EXPECT_FALSE((*guard)->get_session_sidecar("sess-2"));
    EXPECT_EQ((*guard)->current_generation("sess-2"), 0u);
}

TEST(OwnerWords, EnsureAndReleaseWords) {
    EXPECT_EQ(owner_for_ensure("im_bot", "x").value(), SidecarOwner::agent("x"));
    EXPECT_EQ(owner_for_ensure("task", "x").value(), SidecarOwner::task("x"));
    EXPECT_EQ(owner_for_ensure("background_completion", "x").error(), "Invalid owner type: background_completion");
    EXPECT_EQ(owner_for_release("background_completion", "x").value(), SidecarOwner::background_completion("x"));
    EXPECT_EQ(owner_for_release("task", "x").error(), "Invalid owner type: task");
    EXPECT_EQ(owner_for_release("Tab", "x").error(), "Invalid owner type: Tab");
}

TEST_F(SessionLifecycleTest, StartFailuresReportTheirTexts) {
    {
        SCOPED_TRACE("immediate exit");
        standin_.control("EXIT_CODE", "3");
        auto r = ensure("sess-exit", SidecarOwner::tab("t1"));
        standin_.clear("EXIT_CODE");
        ASSERT_FALSE(r);
        // Whether the exit was seen at once or during the health wait depends on timing.
        const bool immediate = r.error().starts_with("Node process exited immediately with status: exit status: 3");
        EXPECT_TRUE(immediate || r.error().find("health") != std::string::npos) << r.error();
        auto guard = manager_of(*state_).lock();
        EXPECT_FALSE((*guard)->get_session_sidecar("sess-exit"));
    }
    {
        SCOPED_TRACE("readiness time-out with the last phase");
        standin_.control("READY_PHASE", "loading-models");
        auto r = ensure("sess-phase", SidecarOwner::tab("t1"));
        standin_.clear("READY_PHASE");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "sidecar /health/ready timed out after 30s (last phase: loading-models)");
        auto guard = manager_of(*state_).lock();
        EXPECT_FALSE((*guard)->get_session_sidecar("sess-phase"));
    }
    {
        SCOPED_TRACE("deferred init failure");
        standin_.control("READY_FAIL", "1");
        auto r = ensure("sess-fail", SidecarOwner::tab("t1"));
        standin_.clear("READY_FAIL");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("fail"), std::string::npos) << r.error();
    }
    {
        SCOPED_TRACE("no script");
        fs::remove(resources_ / "server-dist.js");
        auto r = ensure("sess-none", SidecarOwner::tab("t1"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Server script not found");
    }
    EXPECT_TRUE(events_->events_named("session-sidecar:restarted").empty());
}

TEST_F(SessionLifecycleTest, AStartWhosePortWasTakenGoesAgainOnANewPortAtMostThreeTimes) {
    struct Case {
        const char* name;
        unsigned taken;              // ports another program bound after our probe called them free
        const char* exit_code;       // the stand-in exits by itself
        unsigned starts;
        bool started;
        std::uint32_t step = 0;      // what the registry's random numbers answer after the start point
    };
    const Case cases[] = {
        {"its first port taken", 1, nullptr, 2, true},
        {"its first port taken, the counter then stepped on", 1, nullptr, 2, true, 5},
        {"every port it is given taken", 3, nullptr, 3, false},
        {"a child that exits by itself", 0, "1", 1, false},
    };
    const auto range = pm::test::sidecar_ports();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HeldPorts held(range.first, range.last, c.taken);
        ASSERT_EQ(held.ports().size(), c.taken);
        state_ = create_sidecar_state(
            SidecarNeighbours{.app = app_, .data_dir = home_.data_dir()},
            {.ports = range,
             .resources = resources_,
             .port_probe = [&held](std::uint16_t port) { return held.holds(port) || is_port_available(port); },
             // The counter starts at the first port; each lost start moves it on by `step`.
             .port_random = [&c, drawn = 0u](std::uint32_t bound) mutable -> std::uint32_t {
                 EXPECT_GE(bound, 1u);
                 return drawn++ == 0 ? 0 : c.step % bound;
             }});
        if (c.exit_code) standin_.control("EXIT_CODE", c.exit_code);
        const auto earlier = standin_.entries_of("start").size();
        test::LogCapture logs;
        auto r = ensure("sess-taken", SidecarOwner::tab("t1"));
        standin_.clear("EXIT_CODE");

        auto starts = standin_.entries_of("start");
        starts.erase(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(earlier));
        ASSERT_EQ(starts.size(), c.starts) << logs.all();
        for (unsigned i = 0; i < c.taken && i < c.starts; ++i) EXPECT_EQ(starts[i].at("port"), held.ports()[i]);
        // After a lost start the next port is the one after it, moved on by the step.
        for (unsigned i = 1; i < c.starts; ++i)
            EXPECT_EQ(starts[i].at("port").get<unsigned>(), starts[i - 1].at("port").get<unsigned>() + 1 + c.step);
        std::vector<std::string> retries;
        for (const auto& [level, text] : logs.containing(" was taken by another process ")) {
            EXPECT_EQ(level, core::LogLevel::Warn);
            retries.push_back(text);
        }
        ASSERT_EQ(retries.size(), c.starts - 1) << logs.all();
        for (std::size_t i = 0; i < retries.size(); ++i) {
            const auto next = starts[i + 1].at("port").get<std::uint16_t>();
            EXPECT_EQ(retries[i], "[sidecar] SessionSidecar for session sess-taken: port " +
                                      std::to_string(held.ports()[i]) +
                                      " was taken by another process before its child could listen; starting "
                                      "again on port " + std::to_string(next) + " (start " + std::to_string(i + 2) +
                                      " of 3)");
        }
        if (c.started) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(r->is_new);
            EXPECT_FALSE(held.holds(r->port));
            EXPECT_EQ(r->port, starts.back().at("port").get<std::uint16_t>());
            EXPECT_EQ(get_session_sidecar_port(*state_, "sess-taken").value(), r->port);
            EXPECT_EQ(starts.back().at("env").value("BRANTOVO_SIDECAR_GENERATION", ""), std::to_string(r->generation));
        } else {
            ASSERT_FALSE(r);
            auto guard = manager_of(*state_).lock();
            EXPECT_FALSE((*guard)->get_session_sidecar("sess-taken"));
        }
        state_.reset();
        core::settle_pending_tree_terminations();
    }
}

TEST_F(SessionLifecycleTest, UpdateShutdownRefusesNewEnsures) {
    {
        auto gate = state_->spawn_gate()->begin_update_shutdown();
        ASSERT_TRUE(gate) << gate.error();
        auto r = ensure("sess-gate", SidecarOwner::tab("t1"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "UPDATE_SHUTDOWN_IN_PROGRESS");
        auto guard = manager_of(*state_).lock();
        EXPECT_FALSE((*guard)->get_session_sidecar("sess-gate"));
    }
    auto r = ensure("sess-gate", SidecarOwner::tab("t1"));
    EXPECT_TRUE(r) << r.error();
}

TEST_F(SessionLifecycleTest, DeleteIfUnownedThroughTheGlobalSidecar) {
    standin_.control("DELETE_STATUS", R"({"s204":204,"s403":403,"s404":404,"s409":409,"s500":500})");
    EXPECT_EQ(delete_session("a_b", {}).value(), (SessionDeleteCommandResult{false, "invalid-session-id"}));
    EXPECT_EQ(delete_session(std::string(100, 'a'), {}).value().reason, "invalid-session-id");
    EXPECT_EQ(delete_session("s200", {}).value(), (SessionDeleteCommandResult{false, "authority-unavailable"}));
    start_global();

    auto r = ensure("owned", SidecarOwner::tab("t1"));
    ASSERT_TRUE(r) << r.error();
    const pid_t pid = pid_of("owned");
    EXPECT_EQ(delete_session("owned", {}).value().reason, "in-use");
    {
        auto guard = manager_of(*state_).lock();
        (*guard)->add_session_owner("owned", SidecarOwner::background_completion("owned"));
    }
    EXPECT_EQ(delete_session("owned", {"t1"}).value().reason, "in-use");
    ASSERT_TRUE(release_session_sidecar(*state_, "owned", SidecarOwner::background_completion("owned")));
    auto deleted = delete_session("owned", {"t1"});
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(nlohmann::json(*deleted), (nlohmann::json{{"deleted", true}}));
    EXPECT_TRUE(group_gone_within(pid, 8s));   // the closing tab was its last owner

    // Node keeps the handler's Content-Length on a 204, which has no body all the same.
    auto no_content = delete_session("s204", {});
    ASSERT_TRUE(no_content) << no_content.error();
    EXPECT_TRUE(no_content->deleted);
    EXPECT_EQ(delete_session("s403", {}).value().reason, "protected-session");
    EXPECT_EQ(delete_session("s404", {}).value().reason, "not-found");
    EXPECT_EQ(delete_session("s409", {}).value().reason, "in-use");
    auto failed = delete_session("s500", {});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Global Sidecar failed to delete session (HTTP 500 Internal Server Error): "))
        << failed.error();
    // The stand-in saw our token on every DELETE (it answers 401 otherwise).
    EXPECT_FALSE(standin_.entries_of("request").empty());
}

TEST_F(SessionLifecycleTest, DeleteRefusesBusySessions) {
    standin_.control("SESSION_STATES", R"([{"sessionState":"running","isBusy":false}])");
    start_global();
    ASSERT_TRUE(ensure("busy", SidecarOwner::tab("t1")));
    EXPECT_EQ(delete_session("busy", {"t1"}).value().reason, "in-use");
    auto guard = manager_of(*state_).lock();
    EXPECT_TRUE((*guard)->get_session_sidecar("busy"));
}

TEST_F(SessionLifecycleTest, KilledSessionSidecarIsRecoveredOnANewPort) {
    auto first = ensure("sess-rec", SidecarOwner::tab("t1"));
    ASSERT_TRUE(first) << first.error();
    const pid_t pid = pid_of("sess-rec");
    ::kill(-pid, SIGKILL);
    bool dead = false;
    for (int i = 0; i < 500 && !dead; ++i) {
        {
            auto guard = manager_of(*state_).lock();
            dead = (*guard)->get_session_sidecar("sess-rec")->is_dead();
        }
        if (!dead) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(dead);
    events_->clear();
    auto cleanup = std::make_shared<std::atomic<bool>>(false);
    bool go_on = false;
    runtime::block_on([](SharedSidecarState st, std::shared_ptr<std::atomic<bool>> c,
                         bool& out) -> runtime::awaitable<void> {
        out = co_await run_session_recovery_pass(st, c);
    }(state_, cleanup, go_on));
    EXPECT_TRUE(go_on);
    auto restarted = events_->events_named("session-sidecar:restarted");
    ASSERT_EQ(restarted.size(), 1u);
    const auto new_port = restarted[0].payload.at("port").get<std::uint16_t>();
    EXPECT_NE(new_port, first->port);
    auto guard = manager_of(*state_).lock();
    EXPECT_FALSE((*guard)->is_recovering("sess-rec"));
    EXPECT_EQ((*guard)->get_session_port("sess-rec"), new_port);
    EXPECT_GT(*(*guard)->generation_for("sess-rec"), first->generation);
    EXPECT_EQ((*guard)->session_owners("sess-rec"), std::vector<SidecarOwner>{SidecarOwner::tab("t1")});
}

TEST_F(SessionLifecycleTest, BackgroundCompletionNotifiesExactlyOnce) {
    standin_.control("SESSION_STATES",
                     R"([{"sessionState":"running","isBusy":true},
                         {"sessionState":"idle","completionTerminal":{"sessionId":"sess-bg","turnId":"turn-1"}}])");
    auto notified = std::make_shared<std::atomic<int>>(0);
    SidecarNeighbours n;
    n.app = app_;
    n.data_dir = home_.data_dir();
    n.submit_session_completion = [notified](const nlohmann::json& record) {
        EXPECT_EQ(record.value("turnId", ""), "turn-1");
        ++*notified;
    };
    state_ = create_sidecar_state(std::move(n), {.ports = pm::test::sidecar_ports(), .resources = resources_});
    auto r = ensure("sess-bg", SidecarOwner::tab("t1"));
    ASSERT_TRUE(r) << r.error();
    auto started = cmd_start_background_completion(state_, "sess-bg");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, BackgroundCompletionResult::make("sess-bg"));
    EXPECT_EQ(cmd_get_background_sessions(*state_).value(), std::vector<std::string>{"sess-bg"});
    ASSERT_TRUE(release_session_sidecar(*state_, "sess-bg", SidecarOwner::tab("t1")).has_value());

    auto done = events_->wait_for_event("session:background-complete", 10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->payload, (nlohmann::json{{"sessionId", "sess-bg"}, {"sidecarStopped", true}}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(notified->load(), 1);
    EXPECT_EQ(events_->events_named("session:background-complete").size(), 1u);
    EXPECT_FALSE(cmd_cancel_background_completion(*state_, "sess-bg").value());
}

// The exit ends the polls under way: each one ends at its pause, with no event, and none is kept.
TEST_F(SessionLifecycleTest, StoppingTheBackgroundPollsEndsThemWithoutAnEvent) {
    standin_.control("SESSION_STATES", R"([{"sessionState":"running","isBusy":true}])");
    ASSERT_TRUE(ensure("sess-poll", SidecarOwner::tab("t1")));
    auto started = cmd_start_background_completion(state_, "sess-poll");
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->started);
    runtime::block_on(stop_background_polls(*state_));
    EXPECT_TRUE(state_->background_polls().take_all().empty());
    EXPECT_TRUE(events_->events_named("session:background-complete").empty());
}

TEST_F(SessionLifecycleTest, BackgroundCompletionIsNotStartedForAnIdleSession) {
    standin_.control("SESSION_STATES", R"([{"sessionState":"idle"}])");
    ASSERT_TRUE(ensure("sess-idle", SidecarOwner::tab("t1")));
    auto started = cmd_start_background_completion(state_, "sess-idle");
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->started);
    auto guard = manager_of(*state_).lock();
    EXPECT_EQ((*guard)->session_owners("sess-idle").size(), 1u);
}

} // namespace
} // namespace pm::sidecar
