// Helpers for tests that run the stand-in agent runtime: its test controls as scoped environment
// variables (the stand-ins inherit them), a kill switch of the test's own, its request log, and a
// direct start of the script.
#pragma once
#include "core/logger.hpp"
#include "core/process_cleanup.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"
#include "sidecar/spawn.hpp"
#include "support/log_capture.hpp"
#include "support/port_claim.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pm::test {

// The stand-in's test switch, its log file and a kill table that only matches this test.
// Defined in tests/support/standin.cpp, compiled once for every test program that uses it.
class StandinEnv {
public:
    explicit StandinEnv(const std::filesystem::path& dir);
    void control(const std::string& name, const std::string& value);
    void clear(const std::string& name);
    const std::string& marker() const { return marker_; }
    // The test's kill switch: the cleanup matches only this test's marker.
    core::process_cleanup::TestKillSwitch kill_switch() const;
    const std::filesystem::path& log_path() const { return log_; }

    // Every entry the stand-ins have written so far.
    std::vector<nlohmann::json> entries() const;
    std::vector<nlohmann::json> entries_of(const std::string& kind) const;
    // The start entry of the process listening on `port` (waits briefly for it to be written).
    std::optional<nlohmann::json> start_on_port(std::uint16_t port) const;

private:
    ScopedEnv env_;
    std::filesystem::path log_;
    std::string marker_;
};

// The staged Resources folder of the build (node and the stand-in script).
std::filesystem::path staged_resources();

// Starts the stand-in script directly (no registry) on `port` with the given role.
Result<core::ChildTree> start_standin_directly(std::uint16_t port, bool session_role = true);

// A free loopback port outside the sidecar rotation and below the ephemeral ports (which
// outgoing connections take), that no other test process on the machine has taken.
std::uint16_t free_test_port();

// Starts the stand-in as the session sidecar of `session_id` through `registry`, in `workspace` and
// held by the tab "tab-<session_id>"; the port it listens on.
Result<std::uint16_t> start_session_standin(const std::shared_ptr<sidecar::SidecarRegistry>& registry,
                                            const std::string& session_id, const std::filesystem::path& workspace);

// Neighbours for a registry whose lock a test can break the way a holder that fails inside it
// does: once `break_registry_lock` is called, a session start throws from its proxy step, which
// runs under the lock.
class LockBreaker {
public:
    LockBreaker() = default;
    // `neighbours` with the failing proxy step in front of their own.
    sidecar::SidecarNeighbours wrap(sidecar::SidecarNeighbours neighbours = {}) const;
    // Makes a session start fail inside the lock of `registry` (built with wrapped neighbours).
    void break_registry_lock(const std::shared_ptr<sidecar::SidecarRegistry>& registry,
                             const std::filesystem::path& workspace) const;

private:
    std::shared_ptr<std::atomic<bool>> armed_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace pm::test
