// sidecar/recovery.hpp: the session sidecar monitor. Every 15 s (after a first 20 s) it turns
// dead owned sidecars into recovery episodes and restarts the due ones, one at a time, each
// under its session's lifecycle lock; a settled restart is announced with
// "session-sidecar:restarted". Nothing is dispatched during an update or exit shutdown.
#pragma once
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"
#include <atomic>
#include <chrono>
#include <memory>

namespace pm::sidecar {

inline constexpr std::chrono::seconds kRecoveryMonitorFirstDelay{20};
inline constexpr std::chrono::seconds kRecoveryMonitorPeriod{15};

// Runs until `cleanup_started` is set (checked at every pass). Start once, at set-up.
runtime::awaitable<void> monitor_session_sidecars(SharedSidecarState state,
                                                  std::shared_ptr<const std::atomic<bool>> cleanup_started);
// One pass of the monitor (without its wait); false once `cleanup_started` was seen.
runtime::awaitable<bool> run_session_recovery_pass(SharedSidecarState state,
                                                   std::shared_ptr<const std::atomic<bool>> cleanup_started);

} // namespace pm::sidecar
