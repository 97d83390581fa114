#include "sidecar/shutdown.hpp"

#include "runtime/runtime.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/spawn.hpp"
#include "support/temp_home.hpp"
#include "sidecar/support/standin.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace pm::sidecar {
namespace {

using namespace std::chrono_literals;

class GateTest : public ::testing::Test {
protected:
    void SetUp() override { reset_lifecycle_quiesce_for_tests(); }
    void TearDown() override { reset_lifecycle_quiesce_for_tests(); }
    test::LogCapture log;
};

TEST_F(GateTest, UpdateShutdownWithNothingPendingAndReopening) {
    {
        auto guard = begin_update_shutdown();
        ASSERT_TRUE(guard);
        EXPECT_TRUE(update_shutdown_in_progress());
        EXPECT_TRUE(log.has("[sidecar] Update shutdown gate acquired"));
        EXPECT_FALSE(log.has("Waiting for"));
        auto refused = begin_lifecycle_spawn_permit();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "UPDATE_SHUTDOWN_IN_PROGRESS");
        auto second = begin_update_shutdown();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "UPDATE_SHUTDOWN_ALREADY_IN_PROGRESS");
        EXPECT_EQ(lifecycle_phase_for_tests(), QuiescePhase::UpdateShutdown);
    }
    EXPECT_TRUE(log.has("[sidecar] Update shutdown gate released"));
    EXPECT_FALSE(update_shutdown_in_progress());
    EXPECT_TRUE(begin_lifecycle_spawn_permit());
}

TEST_F(GateTest, ShutdownWaitsForEarlierPermitsAndRefusesNewOnes) {
    auto first = begin_lifecycle_spawn_permit();
    auto second = begin_lifecycle_spawn_permit();
    ASSERT_TRUE(first && second);
    auto closing = std::async(std::launch::async, [] { return begin_update_shutdown(); });
    ASSERT_TRUE(log.wait_for("[sidecar] Waiting for 2 owner creation(s) before update shutdown"));
    auto late = begin_lifecycle_spawn_permit();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "UPDATE_SHUTDOWN_IN_PROGRESS");
    first->release();
    EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
    { auto moved = std::move(*second); }
    auto guard = closing.get();
    ASSERT_TRUE(guard);
    EXPECT_EQ(lifecycle_pending_for_tests(), 0u);
    // Releasing more than was counted never goes below zero.
    first->release();
    EXPECT_EQ(lifecycle_pending_for_tests(), 0u);
}

TEST_F(GateTest, AppExitTakesOverAnUpdateShutdownForGood) {
    auto guard = begin_update_shutdown();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(begin_app_exit_shutdown());
    EXPECT_EQ(lifecycle_phase_for_tests(), QuiescePhase::AppExitShutdown);
    log.lines();
    { auto dropped = std::move(*guard); }
    EXPECT_FALSE(log.has("Update shutdown gate released"));
    EXPECT_EQ(lifecycle_phase_for_tests(), QuiescePhase::AppExitShutdown);
    EXPECT_TRUE(update_shutdown_in_progress());
    EXPECT_FALSE(begin_lifecycle_spawn_permit());
    auto again = begin_update_shutdown();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "UPDATE_SHUTDOWN_ALREADY_IN_PROGRESS");
}

TEST_F(GateTest, BrokenGateLock) {
    auto permit = begin_lifecycle_spawn_permit();
    ASSERT_TRUE(permit);
    auto closing = std::async(std::launch::async, [] { return begin_update_shutdown(); });
    ASSERT_TRUE(log.wait_for("before update shutdown"));
    poison_lifecycle_quiesce_for_tests();
    auto result = closing.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "UPDATE_SHUTDOWN_GATE_POISONED");
    EXPECT_FALSE(update_shutdown_in_progress());
    auto refused = begin_lifecycle_spawn_permit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "poisoned lock: another task failed inside");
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
    set_resource_dir_for_tests(exe_dir);
    EXPECT_EQ(update_install_roots(), std::vector<std::filesystem::path>{exe_dir});
    set_resource_dir_for_tests(std::nullopt);
    EXPECT_EQ(update_install_roots().size(), 2u);
}

TEST(UpdateShutdown, NothingLeftRunningCompletesWithoutWaiting) {
    runtime::start();
    test::TempHome home;
    test::StandinEnv standin(home.path());   // kill table of this test only
    test::LogCapture log;
    auto state = create_sidecar_state();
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
