#include "sidecar/startup_barrier.hpp"

#include "core/logger.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/spawn.hpp"

#include <algorithm>

namespace pm::sidecar {

using namespace std::chrono_literals;

// The limit counts real time: the cleanup it waits for (a disk inventory, a scan of the process
// table) takes as long as it takes, and a shrunken limit under the test time scale failed sidecar
// starts whenever the machine was busy.
Result<void> wait_for_startup_cleanup(const StartupCleanupBarrier& barrier, std::chrono::milliseconds limit) {
    if (!barrier.armed()) return ok();
    const auto started = std::chrono::steady_clock::now();
    while (barrier.armed()) {
        auto elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed >= limit)
            return error("STARTUP_CLEANUP_IN_PROGRESS: timed out after " + debug_duration(elapsed));
        runtime::sleep_blocking_real(std::min<std::chrono::nanoseconds>(runtime::scaled(25ms), 25ms));
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed > 100ms)
        core::unified_log(core::LogLevel::Info,
                          "[sidecar] Sidecar spawn waited " + debug_duration(elapsed) + " for startup cleanup");
    return ok();
}

} // namespace pm::sidecar
