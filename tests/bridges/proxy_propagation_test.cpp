// cmd_propagate_proxy against real stand-in sidecars in the registry.
#include "bridges/commands.hpp"

#include "bridges_test_util.hpp"
#include "core/process_cmd.hpp"
#include "ipc/registry.hpp"
#include "net/loopback_client.hpp"
#include "sidecar/neighbours.hpp"
#include "sidecar/proxy.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/startup_barrier.hpp"
#include "sidecar/support/standin.hpp"
#include "support/command_call.hpp"
#include "support/scoped_runtime.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>

#include <future>

namespace pm::bridges {
namespace {

using namespace std::chrono_literals;
using pm::test::call_command;
using test::BridgeTest;
using pm::test::error_of;
using pm::test::ok_dump;

// IM bots and agent channels as the propagation sees them, with a gate that can hold a run.
class RecordingOwners final : public sidecar::GeneralProxyOwners {
public:
    // Handed to the propagation as extra ports beside those in the sidecar registry. The list may
    // repeat a port or name one that is also registered.
    std::vector<std::uint16_t> router_ports;
    std::size_t agents = 0, bots = 0;
    // Generations passed to schedule_reconnects, in call order. An empty list means no run asked
    // for reconnects.
    std::vector<std::uint64_t> scheduled;
    // Each call of im_router_ports adds "enter" and later "leave", so two overlapping runs would
    // show up as two "enter" entries in a row.
    std::vector<std::string> trace;
    std::mutex mutex;
    bool hold_first = false;
    runtime::Notify gate;

    runtime::awaitable<std::vector<std::uint16_t>> im_router_ports() override {
        // The flag is read and cleared in one locked step, so just one call is held and later
        // calls pass straight through. The lock scope ends before the co_await: a mutex kept
        // across the suspension would block a test that reads the trace while the run is held.
        bool hold;
        {
            std::lock_guard lock(mutex);
            hold = hold_first;
            hold_first = false;
            trace.push_back("enter");
        }
        if (hold) co_await gate.notified();
        std::lock_guard lock(mutex);
        trace.push_back("leave");
        co_return router_ports;
    }
    // The reply's scheduledGeneralOwners is the sum of this count and the bot count, so 2 agents
    // and 1 bot are reported as 3.
    runtime::awaitable<std::size_t> agent_channel_instances() override { co_return agents; }
    runtime::awaitable<std::size_t> im_bot_count() override { co_return bots; }
    void schedule_reconnects(std::uint64_t generation) override {
        std::lock_guard lock(mutex);
        scheduled.push_back(generation);
    }
};

class ProxyPropagationTest : public BridgeTest {
protected:
    pm::test::ScopedRuntime runtime_{0.02};
    void SetUp() override {
        BridgeTest::SetUp();
        standin_ = std::make_unique<pm::test::StandinEnv>(home.path());
        workspace_ = (home.path() / "workspace").string();
        std::filesystem::create_directories(workspace_);
        state_ = sidecar::create_sidecar_state({}, {.ports = pm::test::sidecar_ports()});
        owners_ = std::make_shared<RecordingOwners>();
        // The fixture keeps its own pointers to propagation_ and owners_, which lets the tests
        // look at the generation and the recorded calls after the command has returned.
        register_proxy_propagation_command(registry_, state_, propagation_, owners_, home.data_dir());
    }
    void TearDown() override {
        // Teardown runs in reverse of SetUp: the fixture gives up its sidecar state, pending
        // process-tree terminations are settled, and the base fixture is taken down last.
        state_.reset();
        core::settle_pending_tree_terminations();
        BridgeTest::TearDown();
    }

    // Starts or finds the session's sidecar and returns its port, or 0 after recording a failure.
    // EXPECT is used since ASSERT needs a function returning void.
    std::uint16_t ensure(const std::string& session) {
        // Starting from an error means a coroutine that never assigns a result is reported as a
        // failure.
        Result<sidecar::EnsureSidecarResult> out = error("not run");
        // The lambda captures nothing and takes its inputs as parameters, which are stored in the
        // coroutine frame. Captures would live in the closure object instead, and that may be gone
        // when the coroutine resumes. The result can be a reference, as it is read only after
        // block_on returns.
        runtime::block_on([](sidecar::SharedSidecarState st, std::string s, std::string ws,
                             Result<sidecar::EnsureSidecarResult>& o) -> runtime::awaitable<void> {
            auto ensured = sidecar::ensure_session_sidecar_with_lifecycle(st, s, ws, sidecar::SidecarOwner::tab("t-" + s));
            o = co_await std::move(ensured);
        }(state_, session, workspace_, out));
        EXPECT_TRUE(out) << out.error();
        return out ? out->port : 0;
    }

    // The stand-in's own record of what it was posted.
    nlohmann::json standin_state(std::uint16_t port) {
        return loopback(port, "GET", "/__test/state", "");
    }
    nlohmann::json loopback(std::uint16_t port, std::string method, std::string path, std::string body) {
        // Stays JSON null if the request fails, so a later comparison with an expected value fails
        // instead of the helper throwing. The false passed to parse likewise turns off exceptions
        // for a malformed body.
        nlohmann::json out;
        runtime::block_on([](std::uint16_t p, std::string m, std::string t, std::string b,
                             nlohmann::json& o) -> runtime::awaitable<void> {
            net::LoopbackClient client;
            net::Headers headers{{"Content-Type", "application/json"}};
            auto request = client.request(p, std::move(m), std::move(t), std::move(headers), std::move(b), 5s);
            auto reply = co_await std::move(request);
            if (reply) o = nlohmann::json::parse(reply->body, nullptr, false);
        }(port, std::move(method), std::move(path), std::move(body), out));
        return out;
    }

    std::unique_ptr<pm::test::StandinEnv> standin_;
    std::string workspace_;
    sidecar::SharedSidecarState state_;
    std::shared_ptr<RecordingOwners> owners_;
    // One object serves every registry a test sets up, so the reconnect generation counts on
    // across them.
    std::shared_ptr<sidecar::ProxyPropagation> propagation_ = std::make_shared<sidecar::ProxyPropagation>();
    ipc::Registry registry_;
};

TEST_F(ProxyPropagationTest, EverySidecarGetsTheStoredSettingsOnceAndFailuresOnlyCount) {
    // The provider ids hold a padded and a repeated entry on purpose: " a ", "a", "b" must reach
    // the sidecar as "a", "b". The stored scope also lacks generalRequests, which the payload
    // fills in as true.
    write_config(R"({"proxySettings":{"enabled":true,"protocol":"http","host":"proxy.local","port":3128,)"
                 R"("scope":{"mode":"custom","providerIds":[" a ","a","b"]}}})");
    const auto live = ensure("s1");
    const auto refusing = ensure("s2");
    const auto gone = pm::test::free_test_port();
    loopback(refusing, "POST", "/__test/config", R"({"proxyStatus":500})");
    // Together with the registry this names three distinct ports: live, refusing and gone. One is
    // updated and two fail; without removing duplicates the counts would be higher.
    owners_->router_ports = {live, gone, gone};   // a registry port again, and one only a router knows

    auto reply = call_command(registry_, "cmd_propagate_proxy", {{"restartGeneralOwners", false}});
    EXPECT_EQ(ok_dump(reply), R"({"failed":2,"scheduledGeneralOwners":0,"updated":1})");

    auto expected = nlohmann::json::parse(
        R"({"enabled":true,"host":"proxy.local","port":3128,"protocol":"http",)"
        R"("scope":{"generalRequests":true,"mode":"custom","providerIds":["a","b"]}})");
    auto got = standin_state(live);
    EXPECT_EQ(got["proxy"], expected);
    EXPECT_EQ(got["proxyPosts"], 1);
    // The refusing sidecar also saw a single post, so an error status is counted and not retried
    // within the run.
    EXPECT_EQ(standin_state(refusing)["proxyPosts"], 1);
    EXPECT_TRUE(logged("[proxy-propagate] Updated sidecar on port " + std::to_string(live)));
    EXPECT_TRUE(logged("[proxy-propagate] Port " + std::to_string(refusing) + " returned 500 Internal Server Error"));
    EXPECT_TRUE(logged("[proxy-propagate] Port " + std::to_string(gone) + " unreachable: "));
    EXPECT_TRUE(logged("[proxy-propagate] Done: 1 updated, 2 failed"));
    EXPECT_TRUE(owners_->scheduled.empty());

    // Settings removed: the payload still goes out, switched off.
    write_config("{}");
    // Drops the unreachable port, leaving the two registered sidecars. With the refusing one set
    // back to normal on the next line, both can be updated.
    owners_->router_ports.clear();
    loopback(refusing, "POST", "/__test/config", R"({"proxyStatus":0})");
    reply = call_command(registry_, "cmd_propagate_proxy", {{"restartGeneralOwners", false}});
    EXPECT_EQ(ok_dump(reply), R"({"failed":0,"scheduledGeneralOwners":0,"updated":2})");
    EXPECT_EQ(standin_state(live)["proxy"], nlohmann::json::parse(R"({"enabled":false,"scope":{"mode":"all"}})"));
}

TEST_F(ProxyPropagationTest, RestartingGeneralOwnersAdvancesTheGenerationAndSchedulesOneRun) {
    auto reply = call_command(registry_, "cmd_propagate_proxy", {{"restartGeneralOwners", false}});
    EXPECT_EQ(ok_dump(reply), R"({"failed":0,"scheduledGeneralOwners":0,"updated":0})");
    // Taken as a baseline, so the checks below test steps of one and don't depend on the starting
    // value.
    const auto before = propagation_->reconnect_generation.load();
    EXPECT_TRUE(owners_->scheduled.empty());

    owners_->agents = 2;
    owners_->bots = 1;
    reply = call_command(registry_, "cmd_propagate_proxy", {{"restartGeneralOwners", true}});
    EXPECT_EQ(ok_dump(reply), R"({"failed":0,"scheduledGeneralOwners":3,"updated":0})");
    EXPECT_EQ(propagation_->reconnect_generation.load(), before + 1);
    // A single entry although three owners are affected: the run schedules once, with the
    // generation it has just advanced to.
    EXPECT_EQ(owners_->scheduled, std::vector<std::uint64_t>{before + 1});
    EXPECT_TRUE(logged("[proxy_config] Scheduled 3 IM/Agent transport reconnect(s), generation=" +
                       std::to_string(before + 1)));

    // Nobody to restart: the generation still moves on.
    ipc::Registry bare;
    // The second registry shares propagation_ with the first, which is why its run moves the
    // generation to before + 2.
    register_proxy_propagation_command(bare, state_, propagation_, sidecar::no_general_proxy_owners(), home.data_dir());
    EXPECT_EQ(ok_dump(call_command(bare, "cmd_propagate_proxy", {{"restartGeneralOwners", true}})),
              R"({"failed":0,"scheduledGeneralOwners":0,"updated":0})");
    EXPECT_EQ(propagation_->reconnect_generation.load(), before + 2);

    // A string where a boolean is expected is rejected. Comparing rfind(..., 0) with 0 tests for a
    // prefix, leaving the rest of the message open.
    EXPECT_EQ(error_of(call_command(registry_, "cmd_propagate_proxy", {{"restartGeneralOwners", "yes"}})).rfind(
                  "invalid args `restartGeneralOwners` for command `cmd_propagate_proxy`", 0),
              0u);
}

TEST_F(ProxyPropagationTest, RunsNeverOverlap) {
    // Set before either thread starts, so no lock is needed here.
    owners_->hold_first = true;
    // call_command returns only with the reply, so each run needs a thread of its own while this
    // one watches the trace.
    auto first = std::async(std::launch::async, pm::runtime::entering_this_runtime([&] {
        return call_command(registry_, "cmd_propagate_proxy", {{"restartGeneralOwners", false}});
    }));
    auto second = std::async(std::launch::async, pm::runtime::entering_this_runtime([&] {
        // Queued behind the first, which is held inside its run.
        std::this_thread::sleep_for(100ms);
        return call_command(registry_, "cmd_propagate_proxy", {{"restartGeneralOwners", false}});
    }));
    auto trace = [&] {
        std::lock_guard lock(owners_->mutex);
        return owners_->trace;
    };
    // Waits until the first run is inside im_router_ports. If it never gets there, the loop gives
    // up after 10 s and the trace check below fails.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (trace().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);   // the other run, if it were let in, would enter now
    EXPECT_EQ(trace(), std::vector<std::string>{"enter"});
    // One notification is enough: the first call cleared hold_first, so the second run never waits
    // at the gate.
    owners_->gate.notify_one();
    EXPECT_EQ(ok_dump(first.get()), R"({"failed":0,"scheduledGeneralOwners":0,"updated":0})");
    EXPECT_EQ(ok_dump(second.get()), R"({"failed":0,"scheduledGeneralOwners":0,"updated":0})");
    // Both futures have finished, so the trace can be read without the lock. Overlapping runs
    // would have put the second "enter" before the first "leave".
    EXPECT_EQ(owners_->trace, (std::vector<std::string>{"enter", "leave", "enter", "leave"}));
}

TEST_F(ProxyPropagationTest, APoisonedRegistryEndsTheRun) {
    // Declared before the state built with its wrap() result, so it is destroyed after that state.
    pm::test::LockBreaker breaker;
    auto broken = sidecar::create_sidecar_state(breaker.wrap(), {.ports = pm::test::sidecar_ports()});
    breaker.break_registry_lock(broken, workspace_);
    ipc::Registry r;
    register_proxy_propagation_command(r, broken, propagation_, owners_, home.data_dir());
    // Restarting is requested here, yet nothing may be scheduled: the lock error has to end the
    // run before it reaches the owners.
    EXPECT_EQ(error_of(call_command(r, "cmd_propagate_proxy", {{"restartGeneralOwners", true}})),
              "poisoned lock: another task failed inside");
    EXPECT_TRUE(owners_->scheduled.empty());
}

} // namespace
} // namespace pm::bridges
