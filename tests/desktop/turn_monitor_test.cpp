#include "support/blocking.hpp"
#include "desktop_fixture.hpp"
#include "net/loopback_client.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/support/standin.hpp"

namespace {
using pm::test::run_sync;
using pm::test::eventually;

using namespace std::chrono_literals;

bool set_session_state(std::uint16_t port, const std::string& value) {
    pm::net::LoopbackClient client;
    auto reply = run_sync(client.request(port, "POST", "/__test/config", {{"Content-Type", "application/json"}},
                                         pm::Json{{"sessionState", value}}.dump(), 5000ms));
    return reply && reply->status == 200;
}

bool wait_until_listening(std::uint16_t port) {
    return eventually([&] {
        pm::net::LoopbackClient client;
        auto reply = run_sync(client.request(port, "GET", "/health", {}, "", 500ms));
        return reply && reply->status == 200;
    });
}

TEST(TurnWakeLock, HeldExactlyWhileAHealthySidecarRunsATurn) {
    pm::test::TempHome home;
    pm::test::StandinEnv standin(home.path());
    pm::runtime::start();
    pm::runtime::set_time_scale(0.01);  // a cycle every 100 ms
    auto sidecars = pm::sidecar::create_sidecar_state();
    std::vector<pm::core::ChildTree> children;
    std::vector<std::uint16_t> ports;
    for (const char* id : {"s-idle", "s-busy"}) {
        auto port = pm::test::free_test_port();
        auto child = pm::test::start_standin_directly(port);
        ASSERT_TRUE(child) << child.error();
        children.push_back(std::move(*child));
        ASSERT_TRUE(wait_until_listening(port));
        pm::sidecar::SessionSidecar record;
        record.session_id = id;
        record.port = port;
        record.state = pm::sidecar::SidecarState::Healthy;
        (*manager_of(*sidecars).lock())->sessions().emplace(id, std::move(record));
        ports.push_back(port);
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
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(locks->acquisitions, acquisitions);
    for (auto& child : children) (void)child.terminate_forced();
    pm::runtime::set_time_scale(1);
}

} // namespace
