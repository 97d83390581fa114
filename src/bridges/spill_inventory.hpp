// bridges/spill_inventory.hpp: the spill start-up task. Stale agent runtimes of an earlier run go
// first (they may still write spill files); then the unfinished spill files are removed, which
// opens spilling; last the start-up cleanup barrier lets sidecar starts through, in every outcome.
#pragma once
#include "bridges/proxy_spill.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/startup_barrier.hpp"

#include <functional>
#include <memory>

namespace pm::bridges {

// The stale-sidecar cleanup: true when no process of an earlier run survived. Blocking.
using StaleSidecarCleanup = std::function<bool(bool had_prior_lock)>;

// Runs once at start-up and releases `barrier` at its end; `cleanup` is the supervisor's
// cleanup_stale_sidecars with the run's kill switch.
runtime::awaitable<void> startup_spill_inventory(std::shared_ptr<ProxySpillManager> spill,
                                                 std::shared_ptr<sidecar::StartupCleanupBarrier> barrier,
                                                 bool had_prior_lock, StaleSidecarCleanup cleanup);

} // namespace pm::bridges
