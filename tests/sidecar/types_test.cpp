// Owners, dispatch gates, record drops and the runtime decisions.
#include "sidecar/types.hpp"

#include "sidecar/records.hpp"
#include "sidecar/spawn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace pm::sidecar {
namespace {

using namespace std::chrono_literals;

core::ChildTree sleeper() {
    core::ChildSpawnOptions options;
    options.argv = {"sleep", "30"};
    auto child = core::ChildTree::spawn(options);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return std::move(*child);
}

bool group_alive(pid_t pid) { return ::kill(-pid, 0) == 0; }

TEST(SidecarOwner, TextFormEscapesAndComparesByVariantAndId) {
    EXPECT_EQ(SidecarOwner::tab("t1").text(), "Tab(\"t1\")");
    EXPECT_EQ(SidecarOwner::agent("im:\"x\"\\").text(), "Agent(\"im:\\\"x\\\"\\\\\")");
    EXPECT_NE(SidecarOwner::tab("a"), SidecarOwner::background_completion("a"));
    EXPECT_FALSE(SidecarOwner::tab("a").is_persistent());
    EXPECT_TRUE(SidecarOwner::companion("a").is_persistent());
    EXPECT_TRUE(SidecarOwner::agent("agent:1").is_im_owner());
    EXPECT_FALSE(SidecarOwner::agent("bot").is_im_owner());
}

TEST(DispatchGate, ClosedGateRefusesAndCloseWaitsForEveryLease) {
    auto gate = DispatchGate::create();
    auto first = gate->try_acquire();
    auto second = gate->try_acquire();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(gate->state().in_flight, 2u);

    std::atomic<bool> drained{false};
    std::thread closer([&] {
        gate->close_and_wait();
        drained = true;
    });
    for (int i = 0; i < 1000 && gate->state().open; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(gate->try_acquire());
    first.reset();
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(drained.load());
    second.reset();
    closer.join();
    EXPECT_TRUE(drained.load());
    EXPECT_EQ(gate->state().in_flight, 0u);
    EXPECT_FALSE(gate->try_acquire());   // never reopened, even with nothing in flight
}

TEST(SessionSidecar, RemoveOwnerAndDeadness) {
    SessionSidecar record;
    record.owners = {SidecarOwner::tab("b"), SidecarOwner::background_completion("a")};
    EXPECT_EQ(record.remove_owner(SidecarOwner::tab("a")), std::make_pair(false, false));
    EXPECT_EQ(record.owners.size(), 2u);
    EXPECT_EQ(record.remove_owner(SidecarOwner::tab("b")), std::make_pair(true, false));
    EXPECT_EQ(record.remove_owner(SidecarOwner::background_completion("a")), std::make_pair(true, true));

    record.child.emplace(sleeper());
    EXPECT_FALSE(record.is_dead());
    ::kill(record.pid(), SIGKILL);
    for (int i = 0; i < 200 && !record.is_dead(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(record.state, SidecarState::Dead);
    EXPECT_TRUE(record.is_dead());
}

TEST(SessionSidecar, DropTerminatesTheProcessGroup) {
    pid_t pid = 0;
    {
        SessionSidecar record;
        record.child.emplace(sleeper());
        pid = record.pid();
        ASSERT_TRUE(group_alive(pid));
    }
    for (int i = 0; i < 400 && group_alive(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(group_alive(pid));
}

TEST(SidecarInstance, GlobalDropRemovesItsTempFolderEvenWhenAlreadyGone) {
    auto dir = std::filesystem::temp_directory_path() / ("pm-sc2-global-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "inner");
    {
        SidecarInstance instance;
        instance.is_global = true;
        instance.agent_dir = dir;
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    SidecarInstance again;
    again.is_global = true;
    again.agent_dir = dir;   // already deleted: the drop must not fail
}

TEST(RuntimeDecisions, ResolveRuntimeForOwner) {
    const std::optional<std::string> none;
    const std::optional<std::string> codex = "codex";
    EXPECT_EQ(resolve_runtime_for_owner("x", SidecarOwner::agent("agent:1"), codex, none), "x");
    EXPECT_EQ(resolve_runtime_for_owner(none, SidecarOwner::agent("agent:1"), codex, none), none);
    EXPECT_EQ(resolve_runtime_for_owner(none, SidecarOwner::agent("plain"), codex, none), codex);
    EXPECT_EQ(resolve_runtime_for_owner(none, SidecarOwner::tab("t"), none, "gemini"), "gemini");
}

TEST(RuntimeDecisions, DriftDecision) {
    const std::optional<std::string> none;
    const OwnerSet agent_and_tab{SidecarOwner::agent("agent:1"), SidecarOwner::tab("t")};
    const OwnerSet agent_only{SidecarOwner::agent("agent:1")};
    EXPECT_EQ(decide_runtime_identity_drift_result(none, none, "builtin", none, agent_only), RuntimeDriftResult::NoDrift);
    EXPECT_EQ(decide_runtime_identity_drift_result("codex", "system-cli", "codex", none, agent_only),
              RuntimeDriftResult::NoDrift);
    EXPECT_EQ(decide_runtime_identity_drift_result("codex", "managed-provider", "codex", "system-cli", agent_and_tab),
              RuntimeDriftResult::DetectedKeptAlive);
    EXPECT_EQ(decide_runtime_identity_drift_result("codex", "managed-provider", "codex", "system-cli", agent_only),
              RuntimeDriftResult::KilledAndRemoved);
    EXPECT_EQ(decide_runtime_identity_drift_result("codex", "managed-provider", "codex", "system-cli", {}),
              RuntimeDriftResult::KilledAndRemoved);
}

} // namespace
} // namespace pm::sidecar
