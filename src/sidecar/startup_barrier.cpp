#include "sidecar/startup_barrier.hpp"

#include "core/logger.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/spawn.hpp"

namespace pm::sidecar {

using namespace std::chrono_literals;

Result<void> wait_for_startup_cleanup(const StartupCleanupBarrier& barrier, std::chrono::milliseconds limit) {
    if (!barrier.armed()) return ok();
    const auto started = runtime::now();
    while (barrier.armed()) {
        auto elapsed = runtime::now() - started;
        if (elapsed >= limit)
            return error("STARTUP_CLEANUP_IN_PROGRESS: timed out after " + debug_duration(elapsed));
        runtime::sleep_blocking(25ms);
    }
    auto elapsed = runtime::now() - started;
    if (elapsed > 100ms)
        core::unified_log(core::LogLevel::Info,
                          "[sidecar] Sidecar spawn waited " + debug_duration(elapsed) + " for startup cleanup");
    return ok();
}

} // namespace pm::sidecar
