#include "sidecar/cleanup.hpp"

#include "core/process_cmd.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"
#include "sidecar/support/standin.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

namespace pm::sidecar {
namespace {

using namespace std::chrono_literals;

TEST(StaleSidecarCleanup, FirstLaunchScansNothing) {
    test::TempHome home;
    test::StandinEnv standin(home.path());
    test::LogCapture log;
    EXPECT_TRUE(cleanup_stale_sidecars(false, standin.kill_switch()));
    EXPECT_TRUE(log.has("[sidecar] True first launch (no prior lock file) — skipping stale process scan"));
}

TEST(StaleSidecarCleanup, KillsALeftoverWithItsChildren) {
    test::TempHome home;
    test::StandinEnv standin(home.path());
    test::LogCapture log;
    EXPECT_TRUE(cleanup_stale_sidecars(true, standin.kill_switch()));
    EXPECT_TRUE(log.has("(no stale processes found)"));

    // A leftover whose command line carries this test's marker, with two children that do not.
    core::ChildSpawnOptions options;
    options.argv = {"/bin/sh", "-c", "sleep 30 & sleep 30 & wait", standin.marker()};
    auto leftover = core::ChildTree::spawn(options);
    ASSERT_TRUE(leftover);
    // The shell forks its children on its own time, and until each has become `sleep` it still
    // carries the marker: wait for both, as a loaded machine can take longer than any pause.
    const auto children = "/proc/" + std::to_string(leftover->pid()) + "/task/" + std::to_string(leftover->pid()) + "/children";
    auto both_sleeping = [&] {
        std::ifstream in(children);
        int found = 0;
        for (std::string pid; in >> pid;) {
            std::ifstream cmdline("/proc/" + pid + "/cmdline");
            std::string argv0;
            std::getline(cmdline, argv0, '\0');
            if (argv0 == "sleep") ++found;
        }
        return found == 2;
    };
    for (int i = 0; i < 500 && !both_sleeping(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(cleanup_stale_sidecars(true, standin.kill_switch()));
    EXPECT_TRUE(log.has("[sidecar] Startup cleanup: killed 3 (roots=1, descendants=2, residual=0) in ")) << log.all();
    for (int i = 0; i < 100 && ::kill(leftover->pid(), 0) == 0; ++i) {
        int status = 0;
        ::waitpid(leftover->pid(), &status, WNOHANG);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(::kill(leftover->pid(), 0), 0);
}

} // namespace
} // namespace pm::sidecar
