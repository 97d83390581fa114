// sidecar/startup_barrier.hpp: the start-up cleanup barrier of one run, held by the sidecar
// registry. The set-up hook arms it before the start-up spill inventory runs; that task releases
// it once stale sidecars are cleaned up; every sidecar start waits for it (at most 15 s), so no
// sidecar of this run can be taken for a stale one. Never armed: nothing to wait for.
#pragma once
#include "pm/result.hpp"
#include <atomic>
#include <chrono>

namespace pm::sidecar {

class StartupCleanupBarrier {
public:
    static constexpr std::chrono::seconds kWaitLimit{15};

    void arm() { state_.store(kArmed, std::memory_order_release); }
    void release() { state_.store(kReleased, std::memory_order_release); }
    bool armed() const { return state_.load(std::memory_order_acquire) == kArmed; }
    bool released() const { return state_.load(std::memory_order_acquire) == kReleased; }

private:
    static constexpr int kIdle = 0, kArmed = 1, kReleased = 2;
    std::atomic<int> state_{kIdle};
};

// Blocking: polls every 25 ms; fails with "STARTUP_CLEANUP_IN_PROGRESS: timed out after <elapsed>"
// when `limit` (real time, also under the test time scale) runs out.
Result<void> wait_for_startup_cleanup(const StartupCleanupBarrier& barrier,
                                      std::chrono::milliseconds limit = StartupCleanupBarrier::kWaitLimit);

} // namespace pm::sidecar

