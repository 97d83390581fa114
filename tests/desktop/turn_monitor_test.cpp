#include "support/blocking.hpp"
#include "support/scoped_runtime.hpp"
#include "desktop_fixture.hpp"
#include "net/loopback_client.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/support/standin.hpp"
#include "support/sidecar_ports.hpp"

namespace {
using pm::test::run_sync;
using pm::test::eventually;

using namespace std::chrono_literals;

// Returns false both when the request fails and on a status other than 200; callers assert it
// before they wait for the monitor to react.
bool set_session_state(std::uint16_t port, const std::string& value) {
    pm::net::LoopbackClient client;
    auto reply = run_sync(client.request(port, "POST", "/__test/config", {{"Content-Type", "application/json"}},
                                         pm::Json{{"sessionState", value}}.dump(), 5000ms));
    return reply && reply->status == 200;
}

TEST(TurnWakeLock, HeldExactlyWhileAHealthySidecarRunsATurn) {
    pm::test::TempHome home;
    pm::test::StandinEnv standin(home.path());
    pm::test::ScopedRuntime runtime(0.01);  // a cycle every 100 ms
    auto sidecars = pm::sidecar::create_sidecar_state({}, {.ports = pm::test::sidecar_ports()});
    auto workspace = home.path() / "workspace";
    std::filesystem::create_directories(workspace);
    std::vector<std::uint16_t> ports;
    for (const char* id : {"s-idle", "s-busy"}) {
        auto port = pm::test::start_session_standin(sidecars, id, workspace);
        ASSERT_TRUE(port) << port.error();
        ports.push_back(*port);
    }
    auto locks = std::make_shared<pm::test::RecordingWakeLocks>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    pm::runtime::spawn(pm::sidecar::monitor_turn_wake_lock(sidecars, stop, locks), "test-turn-monitor");

    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(locks->acquisitions, 0u);  // both idle
    ASSERT_TRUE(set_session_state(ports[1], "running"));
    ASSERT_TRUE(eventually([&] { return locks->held_count() == 1; }));
    EXPECT_EQ(locks->held.begin()->second, "active AI turn");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(locks->acquisitions, 1u);  // one assertion while the turn runs
    // "starting" counts as busy too: the lock taken for "running" must last through about three
    // cycles in this state.
    ASSERT_TRUE(set_session_state(ports[1], "starting"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(locks->held_count(), 1u);
    ASSERT_TRUE(set_session_state(ports[1], "idle"));
    EXPECT_TRUE(eventually([&] { return locks->held_count() == 0; }));

    // The stop flag ends the task and drops what it holds.
    ASSERT_TRUE(set_session_state(ports[0], "running"));
    EXPECT_TRUE(eventually([&] { return locks->held_count() == 1; }));
    stop->store(true);
    EXPECT_TRUE(eventually([&] { return locks->held_count() == 0; }));
    auto acquisitions = locks->acquisitions;
    // ports[0] still reports "running", so a monitor that went on would take a new lock within
    // these three or so cycles.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(locks->acquisitions, acquisitions);
    (void)pm::sidecar::stop_all_sidecars(*sidecars, "test");
}

} // namespace
