/*
 * Waits by polling the barrier's state every 5 ms until it is no longer armed or the deadline
 * passes, and holds the process-wide instance.
 */
#include "app/startup_barrier.hpp"

namespace pm::app {

runtime::awaitable<bool> StartupCleanupBarrier::wait(std::chrono::milliseconds limit) {
    auto deadline = runtime::now() + limit;
    while (armed()) {
        if (runtime::now() >= deadline) co_return false;
        co_await runtime::sleep_for_real(std::chrono::milliseconds(5));
    }
    co_return true;
}

StartupCleanupBarrier& startup_cleanup_barrier() {
    static StartupCleanupBarrier barrier;
    return barrier;
}

} // namespace pm::app
