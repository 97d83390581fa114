#include "sidecar/legacy.hpp"

#include "runtime/runtime.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/startup_barrier.hpp"
#include "support/temp_home.hpp"
#include "sidecar/support/standin.hpp"
#include "support/scoped_runtime.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

namespace pm::sidecar {
namespace {

namespace fs = std::filesystem;

class LegacyTest : public ::testing::Test {
protected:
    pm::test::ScopedRuntime runtime_{0.01};
    void SetUp() override {
        fs::create_directories(folder);
    }
    void TearDown() override {
        state.reset();
    }
    std::uint64_t generation() { return (*manager_of(*state).lock())->current_generation("__legacy__"); }

    // Declaration order matters: standin and folder read home.path() in their initialisers, and
    // state is created once standin exists.
    test::TempHome home;
    test::StandinEnv standin{home.path()};
    SharedSidecarState state = create_sidecar_state({}, {.ports = pm::test::sidecar_ports()});
    fs::path folder = home.path() / "agent";
};

TEST_F(LegacyTest, RestartWithoutAnEarlierStartFails) {
    auto r = legacy::restart_sidecar(*state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No previous agent_dir to restart with");
    EXPECT_EQ(legacy::check_process_alive(*state), false);
    auto e = legacy::ensure_sidecar_running(*state);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "No previous agent_dir to restart with");
}

TEST_F(LegacyTest, StartAlwaysStartsFreshAndEnsureRevivesADeadOne) {
    auto first = legacy::start_sidecar(*state, folder);
    ASSERT_TRUE(first) << first.error();
    const auto g1 = generation();
    auto second = legacy::start_sidecar(*state, folder);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*first, *second);
    EXPECT_GT(generation(), g1);

    EXPECT_EQ(legacy::ensure_sidecar_running(*state), *second);
    EXPECT_EQ(legacy::check_process_alive(*state), true);

    pid_t pid = 0;
    {
        // The pid is copied under the lock, and the guard is gone before the legacy calls below
        // run.
        auto guard = manager_of(*state).lock();
        pid = (*guard)->get_instance("__legacy__")->pid();
    }
    ::kill(-pid, SIGKILL);
    // Waits up to 3 s (300 x 10 ms), because the exit may show some time after kill returns.
    for (int i = 0; i < 300 && !child_has_exited(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(legacy::check_process_alive(*state), false);
    auto revived = legacy::ensure_sidecar_running(*state);
    ASSERT_TRUE(revived) << revived.error();
    EXPECT_NE(*revived, *second);
    EXPECT_EQ(get_tab_sidecar_status(*state, "__legacy__"), (SidecarStatus{true, *revived, folder.string()}));
}

} // namespace
} // namespace pm::sidecar
