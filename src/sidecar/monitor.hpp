// sidecar/monitor.hpp: the Global Sidecar monitor: every 15 s it looks at the Global Sidecar and
// restarts it while it is desired but missing, dead or twice in a row unhealthy, backing off after
// failed restarts (30 s doubling to 300 s).
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace pm::sidecar {

struct GlobalSidecarSnapshot {
    enum class Kind : std::uint8_t { NotDesired, Missing, Present } kind = Kind::NotDesired;
    runtime::Clock::time_point started_at{};   // Present
    std::uint16_t port = 0;                     // Present
    pid_t pid = 0;                              // Present: the sidecar process
    bool running = false;                       // Present
};
Result<GlobalSidecarSnapshot> check_global_sidecar_status(SidecarRegistry& registry);

struct GlobalRestartOutcome {
    enum class Kind : std::uint8_t { Restarted, Skipped, Failed } kind = Kind::Failed;
    std::uint16_t port = 0;   // Restarted
    std::string error;        // Failed
};
// Blocking (the start's health wait).
GlobalRestartOutcome restart_global_sidecar_if_desired(SidecarRegistry& registry);
runtime::awaitable<GlobalRestartOutcome> run_global_sidecar_restart(SharedSidecarState registry);

struct GlobalMonitorCounters {
    std::uint32_t restart_failures = 0;
    std::uint32_t health_failures = 0;
};
// min(15 * 2^n, 300) s after n failed restarts; 15 s with none.
std::chrono::seconds global_monitor_pause(std::uint32_t restart_failures);
// Logs and counts one restart outcome; a restart emits "global-sidecar:restarted".
void settle_global_sidecar_restart(const core::AppHandleSlot& app, const GlobalRestartOutcome& outcome,
                                   GlobalMonitorCounters& counters);

runtime::awaitable<void> monitor_global_sidecar(SharedSidecarState registry,
                                                std::shared_ptr<std::atomic<bool>> cleanup_started);
// Spawns the monitor once for the application's life (set-up).
runtime::TaskHandle start_global_sidecar_monitor(SharedSidecarState registry,
                                                 std::shared_ptr<std::atomic<bool>> cleanup_started);

} // namespace pm::sidecar
