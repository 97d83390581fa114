// sidecar/cleanup.hpp: the start-up pass that kills what an earlier run of the program left
// behind (sidecars, SDK processes, MCP servers, our own Node.js) before this run starts any.
// The start-up spill inventory runs it on the blocking pool and then releases the start-up
// cleanup barrier (sidecar/startup_barrier.hpp).
#pragma once
#include "core/process_cleanup.hpp"

namespace pm::sidecar {

// `earlier_instance_held_lock`: the single-instance lock was ReplacedRunning or CrashRecovery;
// `kill_switch`: the run's (SidecarRegistry::kill_switch). Blocking for the whole kill pass. True
// when nothing is left running.
bool cleanup_stale_sidecars(bool earlier_instance_held_lock, const core::process_cleanup::TestKillSwitch& kill_switch);

} // namespace pm::sidecar
