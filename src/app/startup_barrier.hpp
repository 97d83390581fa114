// app/startup_barrier.hpp: the start-up cleanup barrier. Set-up arms it; the start-up spill
// inventory releases it once stale sidecars are cleaned up; every sidecar start waits for it
// (at most 15 s) so that no new sidecar is mistaken for a stale one.
#pragma once
#include "runtime/runtime.hpp"
#include <atomic>
#include <chrono>

namespace pm::app {

class StartupCleanupBarrier {
public:
    static constexpr std::chrono::seconds kWaitLimit{15};

    void arm() { state_.store(kArmed); }
    void release() { state_.store(kReleased); }
    bool armed() const { return state_.load() == kArmed; }
    bool released() const { return state_.load() == kReleased; }
    // True once released (or never armed), false when the limit (program time) ran out first.
    runtime::awaitable<bool> wait(std::chrono::milliseconds limit = kWaitLimit);

private:
    static constexpr int kIdle = 0, kArmed = 1, kReleased = 2;
    std::atomic<int> state_{kIdle};
};

// The process-wide barrier.
StartupCleanupBarrier& startup_cleanup_barrier();
#define STARTUP_CLEANUP_BARRIER (::pm::app::startup_cleanup_barrier())

} // namespace pm::app
