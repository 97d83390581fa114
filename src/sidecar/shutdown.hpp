// sidecar/shutdown.hpp: the spawn permit every creator of a child process holds while it creates
// one, the two shutdowns that close that gate (update: until its guard drops; app exit: for good)
// and the stop procedures that run behind the gate.
#pragma once
#include "core/process_cleanup.hpp"
#include "platform/spawn.hpp"
#include "pm/result.hpp"
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pm::sidecar {

class SidecarRegistry;

enum class QuiescePhase : unsigned char { Open, UpdateShutdown, AppExitShutdown };

class SpawnGate;

// Held for as long as one child-process creation is under way; the spawn of its child is handed
// it. Movable, not copyable.
class LifecycleSpawnPermit final : public platform::SpawnPermit {
public:
    explicit LifecycleSpawnPermit(std::shared_ptr<SpawnGate> gate);
    LifecycleSpawnPermit(LifecycleSpawnPermit&& other) noexcept;
    LifecycleSpawnPermit& operator=(LifecycleSpawnPermit&& other) noexcept;
    LifecycleSpawnPermit(const LifecycleSpawnPermit&) = delete;
    LifecycleSpawnPermit& operator=(const LifecycleSpawnPermit&) = delete;
    ~LifecycleSpawnPermit();
    // Drops the permit now (what the destructor does).
    void release();
    bool held() const override { return active_; }

private:
    std::shared_ptr<SpawnGate> gate_;
    bool active_ = false;
};

// Reopens the gate when dropped, if the phase is still UpdateShutdown.
class UpdateShutdownGuard {
public:
    explicit UpdateShutdownGuard(std::shared_ptr<SpawnGate> gate);
    UpdateShutdownGuard(UpdateShutdownGuard&& other) noexcept;
    UpdateShutdownGuard& operator=(UpdateShutdownGuard&&) = delete;
    UpdateShutdownGuard(const UpdateShutdownGuard&) = delete;
    UpdateShutdownGuard& operator=(const UpdateShutdownGuard&) = delete;
    ~UpdateShutdownGuard();

private:
    std::shared_ptr<SpawnGate> gate_;
    bool active_ = false;
};

// The gate of one run, which every creator of a child process passes: made once in the
// application's shared state (the sidecar registry holds it) and handed to each spawner. A holder
// that fails inside the gate's lock breaks it for good: every later call is refused.
class SpawnGate : public std::enable_shared_from_this<SpawnGate> {
public:
    static std::shared_ptr<SpawnGate> create() { return std::make_shared<SpawnGate>(); }

    // Refused with "UPDATE_SHUTDOWN_IN_PROGRESS" while either shutdown holds the gate. Never blocks.
    Result<LifecycleSpawnPermit> begin_spawn_permit();
    // Closes the gate and blocks until every outstanding permit has dropped (no time limit).
    Result<UpdateShutdownGuard> begin_update_shutdown();
    // Closes the gate for good and blocks until every outstanding permit has dropped.
    Result<void> begin_app_exit_shutdown();

    // UPDATE_SHUTDOWN_IN_PROGRESS: true while a shutdown holds the gate; read without the lock.
    bool update_shutdown_in_progress() const { return shutting_down_.load(std::memory_order_acquire); }
    QuiescePhase phase() const;
    // Permits not yet dropped.
    std::size_t pending() const;

private:
    friend class LifecycleSpawnPermit;
    friend class UpdateShutdownGuard;
    struct BreakOnThrow;
    void release_permit();
    void end_update_shutdown();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by `mutex_`.
    std::size_t pending_ = 0;
    QuiescePhase phase_ = QuiescePhase::Open;
    bool poisoned_ = false;
    std::atomic<bool> shutting_down_{false};
};

// A permit of the registry's spawn gate; without a registry (no supervisor), of a gate of its own
// that nothing closes.
Result<LifecycleSpawnPermit> begin_spawn_permit(const std::shared_ptr<SidecarRegistry>& registry);

// ---- Update shutdown tables ----
using core::process_cleanup::Pattern;
using core::process_cleanup::ProcessMatch;
// ("SDK", ...), ("MCP", ...), ("MCP-ext", ...) x2, ("nodejs", ...).
const std::vector<Pattern>& residual_cleanup_patterns();
// ("sidecar", "--brantovo-sidecar") followed by the residual ones.
const std::vector<Pattern>& update_blocking_patterns();
// "pid=<pid> name=<name> reason=<reason> exe=<exe>" joined with " | ".
std::string describe_process_matches(const std::vector<ProcessMatch>& matches);
// The resource folder (when there is one) and the executable's folder, sorted, duplicates removed.
std::vector<std::filesystem::path> update_install_roots(const Result<std::filesystem::path>& resources);

// ---- Stopping behind the gate ----
// Stops every sidecar of the registry; `reason` only goes into the log lines.
Result<void> stop_all_sidecars(SidecarRegistry& registry, std::string_view reason);
// Blocking, up to ~20 s plus the kill passes: stops every sidecar, then kills and verifies gone
// what still runs of this installation (agent runtime, SDK, MCP, our Node.js).
Result<void> shutdown_for_update_verified(SidecarRegistry& registry);
Result<void> shutdown_for_update_inner(SidecarRegistry& registry,
                                       const std::vector<std::filesystem::path>& roots);

} // namespace pm::sidecar
