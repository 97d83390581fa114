#include "sidecar/cleanup.hpp"

#include "core/logger.hpp"
#include "core/process_cleanup.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"

#include <string>

namespace pm::sidecar {

using core::LogLevel;
using core::unified_log;

bool cleanup_stale_sidecars(bool earlier_instance_held_lock, const core::process_cleanup::TestKillSwitch& kill_switch) {
    if (!earlier_instance_held_lock) {
        unified_log(LogLevel::Info, "[sidecar] True first launch (no prior lock file) — skipping stale process scan");
        return true;
    }
    auto report = core::process_cleanup::kill_stale_processes_with_roots(update_blocking_patterns(), {}, kill_switch);
    if (report.roots == 0 && report.descendants == 0) {
        unified_log(LogLevel::Info, "[sidecar] Startup cleanup complete in " + debug_duration(report.elapsed) +
                                        " (no stale processes found)");
    } else {
        unified_log(LogLevel::Info, "[sidecar] Startup cleanup: killed " + std::to_string(report.killed) +
                                        " (roots=" + std::to_string(report.roots) +
                                        ", descendants=" + std::to_string(report.descendants) +
                                        ", residual=" + std::to_string(report.residual) + ") in " +
                                        debug_duration(report.elapsed));
        if (report.residual > 0)
            unified_log(LogLevel::Warn,
                        "[sidecar] " + std::to_string(report.residual) + " processes survived termination deadline");
    }
    return report.residual == 0;
}

} // namespace pm::sidecar
