#include "sidecar/monitor.hpp"

#include "core/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/startup_barrier.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"
#include "sidecar/support/standin.hpp"
#include "support/scoped_runtime.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>

namespace pm::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(GlobalMonitorSettle, BackoffAndWording) {
    test::LogCapture log;
    core::AppHandleSlot app;
    GlobalMonitorCounters counters;
    GlobalRestartOutcome failed;
    failed.error = "boom";
    const char* expected[] = {"(attempt 1, next_retry_secs=30): boom", "(attempt 2, next_retry_secs=60): boom",
                              "(attempt 3, next_retry_secs=120): boom", "(attempt 4, next_retry_secs=240): boom",
                              "(5 consecutive failures, next_retry_secs=300): boom"};
    for (const char* line : expected) {
        settle_global_sidecar_restart(app, failed, counters);
        EXPECT_TRUE(log.has(std::string("[sidecar] Failed to auto-restart global sidecar ") + line)) << line;
    }
    EXPECT_EQ(global_monitor_pause(0), 15s);
    EXPECT_EQ(global_monitor_pause(1), 30s);
    EXPECT_EQ(global_monitor_pause(3), 120s);
    EXPECT_EQ(global_monitor_pause(40), 300s);
    GlobalRestartOutcome skipped;
    skipped.kind = GlobalRestartOutcome::Kind::Skipped;
    counters.health_failures = 3;
    settle_global_sidecar_restart(app, skipped, counters);
    EXPECT_EQ(counters.restart_failures, 0u);
    EXPECT_EQ(counters.health_failures, 0u);
    EXPECT_TRUE(log.has("[sidecar-global] action=restart-canceled reason=explicit-stop"));
}

class GlobalMonitorTest : public ::testing::Test {
protected:
    pm::test::ScopedRuntime runtime_{0.01};
    void SetUp() override {
        fs::create_directories(home.data_dir());
    }
    void TearDown() override {
        cleanup_started->store(true);
        monitor.abort();
        // The monitor holds the registry: once it has ended, the reset below stops the sidecars
        // and removes their folders while the home is still there.
        runtime::block_on(monitor.join());
        state.reset();
    }
    test::TempHome home;
    test::StandinEnv standin{home.path()};
    test::LogCapture log;
    std::shared_ptr<test::RecordingAppHandle> events = std::make_shared<test::RecordingAppHandle>();
    SharedSidecarState state = create_sidecar_state(
        SidecarNeighbours{.app = std::make_shared<core::AppHandleSlot>(events), .data_dir = home.data_dir()},
        {.ports = pm::test::sidecar_ports()});
    std::shared_ptr<std::atomic<bool>> cleanup_started = std::make_shared<std::atomic<bool>>(false);
    runtime::TaskHandle monitor;
};

TEST_F(GlobalMonitorTest, KilledGlobalSidecarIsRestartedOnANewPort) {
    auto port = start_tab_sidecar(*state, "__global__", std::nullopt);
    ASSERT_TRUE(port) << port.error();
    ASSERT_TRUE(publish_global_port_if_current(*state, *port));
    fs::path old_dir;
    pid_t old_pid = 0;
    {
        auto guard = manager_of(*state).lock();
        auto* inst = (*guard)->get_instance("__global__");
        old_dir = *inst->agent_dir;
        old_pid = inst->pid();
    }
    ::kill(-old_pid, SIGKILL);
    monitor = start_global_sidecar_monitor(state, cleanup_started);
    auto restarted = events->wait_for_event("global-sidecar:restarted", 20s);
    ASSERT_TRUE(restarted);
    auto guard = manager_of(*state).lock();
    auto* inst = (*guard)->get_instance("__global__");
    ASSERT_TRUE(inst);
    EXPECT_NE(inst->port, *port);
    EXPECT_EQ(restarted->payload, "http://127.0.0.1:" + std::to_string(inst->port));
    std::ifstream in(home.data_dir() / "sidecar.port");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, std::to_string(inst->port));
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_NE(*inst->agent_dir, old_dir);
    EXPECT_TRUE(log.has("[sidecar-global] action=restart source=present-dead port=" + std::to_string(*port)));
}

TEST_F(GlobalMonitorTest, UnhealthyGlobalSidecarIsRestartedOnTheSecondFailedCheck) {
    test::ScopedEnv env;
    env.set("PELLOMARIX_STANDIN_HEALTH_STATUS", "500");
    auto port = start_tab_sidecar(*state, "__global__", std::nullopt);
    ASSERT_TRUE(port) << port.error();
    env.unset("PELLOMARIX_STANDIN_HEALTH_STATUS");   // the replacement is healthy
    monitor = start_global_sidecar_monitor(state, cleanup_started);
    auto restarted = events->wait_for_event("global-sidecar:restarted", 30s);
    ASSERT_TRUE(restarted);
    EXPECT_TRUE(log.has("[sidecar] Global sidecar on port " + std::to_string(*port) +
                        " HTTP health check failed (1/2) — alive, deferring restart (transient blip guard)"));
    EXPECT_TRUE(log.has("is unhealthy (alive=true, health_failures=2), auto-restarting..."));
    EXPECT_TRUE(log.has("[sidecar-global] action=restart source=present-unhealthy attempt=1"));
}

TEST_F(GlobalMonitorTest, StoppedIntentIsLeftAloneAndShutdownEndsTheMonitor) {
    monitor = start_global_sidecar_monitor(state, cleanup_started);
    std::this_thread::sleep_for(400ms);   // more than two cycles
    EXPECT_FALSE(log.has("action=restart"));
    EXPECT_FALSE((*manager_of(*state).lock())->get_instance("__global__"));
    cleanup_started->store(true);
    EXPECT_TRUE(log.wait_for("[sidecar] Global sidecar monitor stopping (app shutdown)"));
}

} // namespace
} // namespace pm::sidecar
