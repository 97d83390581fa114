// A real sidecar supervisor over the stand-in runtime in a temporary HOME, for the tests that
// ensure session sidecars for chats.
#pragma once
#include "core/app_handle.hpp"
#include "core/process_cmd.hpp"
#include "im/router/session_router.hpp"
#include "pm/json.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/startup_barrier.hpp"
#include "sidecar/support/standin.hpp"
#include "support/blocking.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_runtime.hpp"
#include "support/sidecar_ports.hpp"

#include <gtest/gtest.h>

namespace pm::test {}

namespace pm::im::test {

// Inside pm::im this namespace hides pm::test: `test::` also finds the shared fixtures, in whatever
// batch of test files the compiler sees this header.
using namespace pm::test;

class SidecarFixture : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        const auto resources = home.path() / "Resources";
        fs::create_directories(resources / "nodejs" / "bin");
        fs::create_symlink("/usr/bin/node", resources / "nodejs" / "bin" / "node");
        fs::create_symlink(pm::test::source_dir() / "resources" / "agent-runtime" / "server-dist.js",
                           resources / "server-dist.js");
        fs::create_directories(home.path() / "ws");
        sidecar::SidecarNeighbours n;
        n.app = std::make_shared<core::AppHandleSlot>(events);
        n.data_dir = home.data_dir();
        n.goal_keeps_session = [this](std::string id) -> runtime::awaitable<Result<bool>> { co_return id == goal_owned; };
        supervisor = sidecar::create_sidecar_state(
            std::move(n), {.ports = pm::test::sidecar_ports(), .resources = resources, .port_probe = port_probe,
                           .port_random = port_random});
    }
    void TearDown() override {
        // Work still running in the background (a turn's completion, a retry) may hold the
        // registry past the test; its children are stopped here, not by its last holder.
        if (supervisor) (void)sidecar::stop_all_sidecars(*supervisor, "test-teardown");
        supervisor.reset();
        core::settle_pending_tree_terminations();
    }
    std::vector<Json> requests(const std::string& path) {
        std::vector<Json> out;
        for (auto& e : standin.entries_of("request"))
            if (e.value("path", "") == path) out.push_back(e);
        return out;
    }

    pm::test::ScopedRuntime runtime_{0.02};
    pm::test::TempHome home;
    pm::test::StandinEnv standin{home.path()};
    std::shared_ptr<pm::test::RecordingAppHandle> events = std::make_shared<pm::test::RecordingAppHandle>();
    sidecar::SharedSidecarState supervisor;
    // What the supervisor's port allocation asks of a candidate (set before SetUp); none: a bind.
    sidecar::PortProbe port_probe;
    // Where its port counter starts and steps (set before SetUp); none: at random.
    sidecar::PortRandom port_random;
    std::string goal_owned = "none";
    SessionRouter router{home.path() / "ws", "a1"};
};

} // namespace pm::im::test
