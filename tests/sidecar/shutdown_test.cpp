#include "sidecar/shutdown.hpp"

#include "core/logger.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/spawn.hpp"
#include "support/temp_home.hpp"
#include "sidecar/support/standin.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace pm::sidecar {
namespace {

using namespace std::chrono_literals;

class GateTest : public ::testing::Test {
protected:
    test::LogCapture log;
    std::shared_ptr<SpawnGate> gate = SpawnGate::create();
};

TEST_F(GateTest, UpdateShutdownWithNothingPendingAndReopening) {
    {
        auto guard = gate->begin_update_shutdown();
        ASSERT_TRUE(guard);
        EXPECT_TRUE(gate->update_shutdown_in_progress());
        EXPECT_TRUE(log.has("[sidecar] Update shutdown gate acquired"));
        EXPECT_FALSE(log.has("Waiting for"));
        auto refused = gate->begin_spawn_permit();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "UPDATE_SHUTDOWN_IN_PROGRESS");
        auto second = gate->begin_update_shutdown();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "UPDATE_SHUTDOWN_ALREADY_IN_PROGRESS");
        EXPECT_EQ(gate->phase(), QuiescePhase::UpdateShutdown);
    }
    EXPECT_TRUE(log.has("[sidecar] Update shutdown gate released"));
    EXPECT_FALSE(gate->update_shutdown_in_progress());
    EXPECT_TRUE(gate->begin_spawn_permit());
}

TEST_F(GateTest, ShutdownWaitsForEarlierPermitsAndRefusesNewOnes) {
    auto first = gate->begin_spawn_permit();
    auto second = gate->begin_spawn_permit();
    ASSERT_TRUE(first && second);
    auto closing = std::async(std::launch::async, [this] { return gate->begin_update_shutdown(); });
    ASSERT_TRUE(log.wait_for("[sidecar] Waiting for 2 owner creation(s) before update shutdown"));
    auto late = gate->begin_spawn_permit();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "UPDATE_SHUTDOWN_IN_PROGRESS");
    first->release();
    EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
    { auto moved = std::move(*second); }
    auto guard = closing.get();
    ASSERT_TRUE(guard);
    EXPECT_EQ(gate->pending(), 0u);
    // Releasing more than was counted never goes below zero.
    first->release();
    EXPECT_EQ(gate->pending(), 0u);
}

TEST_F(GateTest, AppExitTakesOverAnUpdateShutdownForGood) {
    auto guard = gate->begin_update_shutdown();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(gate->begin_app_exit_shutdown());
    EXPECT_EQ(gate->phase(), QuiescePhase::AppExitShutdown);
    log.lines();
    { auto dropped = std::move(*guard); }
    EXPECT_FALSE(log.has("Update shutdown gate released"));
    EXPECT_EQ(gate->phase(), QuiescePhase::AppExitShutdown);
    EXPECT_TRUE(gate->update_shutdown_in_progress());
    EXPECT_FALSE(gate->begin_spawn_permit());
    auto again = gate->begin_update_shutdown();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "UPDATE_SHUTDOWN_ALREADY_IN_PROGRESS");
}

// The app exit takes over a waiting update shutdown and fails inside the gate's lock (its log
// line throws): the gate is broken for both and for every later caller.
TEST_F(GateTest, AHolderFailingInsideBreaksTheGate) {
    auto permit = gate->begin_spawn_permit();
    ASSERT_TRUE(permit);
    auto closing = std::async(std::launch::async, [this] { return gate->begin_update_shutdown(); });
    ASSERT_TRUE(log.wait_for("before update shutdown"));
    core::set_diagnostic_sink([](core::LogLevel, std::string_view message) {
        if (message.find("before app exit") != std::string_view::npos) throw std::runtime_error("log failed");
    });
    EXPECT_THROW((void)gate->begin_app_exit_shutdown(), std::runtime_error);
    auto result = closing.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "UPDATE_SHUTDOWN_GATE_POISONED");
    EXPECT_FALSE(gate->update_shutdown_in_progress());
    auto refused = gate->begin_spawn_permit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "poisoned lock: another task failed inside");
    auto exit = gate->begin_app_exit_shutdown();
    ASSERT_FALSE(exit);
    EXPECT_EQ(exit.error(), "poisoned lock: another task failed inside");
}

TEST(UpdateShutdownTables, PatternsDescriptionsAndRoots) {
    ASSERT_EQ(update_blocking_patterns().size(), 6u);
    EXPECT_EQ(update_blocking_patterns()[0].substring, "--brantovo-sidecar");
    EXPECT_EQ(update_blocking_patterns()[1].substring, residual_cleanup_patterns()[0].substring);
    std::vector<ProcessMatch> matches(2);
    matches[0] = {12, "node", "node x", std::string("/usr/bin/node"), "pattern"};
    matches[1] = {13, "sh", "sh", std::nullopt, "root"};
    EXPECT_EQ(describe_process_matches(matches),
              "pid=12 name=node reason=pattern exe=/usr/bin/node | pid=13 name=sh reason=root exe=<unknown-exe>");
    test::TempHome home;
    auto exe_dir = current_exe()->parent_path();
    EXPECT_EQ(update_install_roots(exe_dir), std::vector<std::filesystem::path>{exe_dir});
    EXPECT_EQ(update_install_roots(resource_dir()).size(), 2u);
    EXPECT_EQ(update_install_roots(pm::error("resource directory not available")),
              std::vector<std::filesystem::path>{exe_dir});
}

TEST(UpdateShutdown, NothingLeftRunningCompletesWithoutWaiting) {
    test::TempHome home;
    test::StandinEnv standin(home.path());
    test::LogCapture log;
    // Kills only what carries this test's marker.
    auto state = create_sidecar_state({}, {.ports = pm::test::sidecar_ports(), .kill_switch = standin.kill_switch()});
    ASSERT_TRUE(shutdown_for_update_inner(*state, {home.path() / "no-such-root"}));
    EXPECT_TRUE(log.has("[sidecar] stop_all action=begin reason=update scope=application"));
    EXPECT_TRUE(log.has("[sidecar] stop_all action=complete reason=update scope=application"));
    EXPECT_TRUE(log.has("[sidecar] Update residual cleanup: nothing to kill ("));
    EXPECT_TRUE(log.has("[sidecar] All processes terminated in "));
    EXPECT_TRUE(log.has("[sidecar] Shutdown for update complete"));
    EXPECT_FALSE(log.has("Waiting for"));
}

} // namespace
} // namespace pm::sidecar
