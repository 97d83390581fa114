/*
 * Runs the stale-process cleanup on the blocking pool, lets the spill manager recover its
 * leftovers only if that cleanup returned true, and then releases the barrier. A cleanup that
 * throws is carried back as a value and logged, so the coroutine goes on to its later steps.
 */
#include "bridges/spill_inventory.hpp"

#include "core/logger.hpp"
#include "sidecar/startup_barrier.hpp"

#include <exception>
#include <variant>

namespace pm::bridges {

using core::LogLevel;
using core::unified_log;

namespace {

struct Panicked {
    std::string text;
};
using CleanupOutcome = std::variant<bool, Panicked>;

// Held through a shared pointer that the pool's callable also owns, so the callback lives as long
// as the callable that invokes it.
struct CleanupJob {
    StaleSidecarCleanup cleanup;
    bool had_prior_lock = false;
};

} // namespace

runtime::awaitable<void> startup_spill_inventory(std::shared_ptr<ProxySpillManager> spill,
                                                 std::shared_ptr<sidecar::StartupCleanupBarrier> barrier,
                                                 bool had_prior_lock, StaleSidecarCleanup cleanup) {
    auto job = std::make_shared<CleanupJob>();
    job->cleanup = std::move(cleanup);
    job->had_prior_lock = had_prior_lock;
    // A throw inside the cleanup is its panic; one from the pool itself means the job never ran.
    auto run = [job]() -> CleanupOutcome {
        try {
            return job->cleanup(job->had_prior_lock);
        } catch (const std::exception& e) {
            return Panicked{e.what()};
        } catch (...) {
            return Panicked{"<non-string panic payload>"};
        }
    };
    // Stays empty when the pool itself threw, which differs from a cleanup that ran and returned
    // false.
    std::optional<CleanupOutcome> outcome;
    try {
        outcome = co_await runtime::blocking(std::move(run));
    } catch (const std::exception& e) {
        unified_log(LogLevel::Error, std::string("[sidecar] cleanup_stale_sidecars worker failed: ") + e.what() +
                                         " \u2014 proxy spill remains fail-closed");
    }
    // Only a cleanup that returned true sets this. A panic, a pool failure and a plain false all
    // end in the warning below, with recovery skipped.
    bool quiesced = false;
    if (outcome) {
        if (auto* panic = std::get_if<Panicked>(&*outcome)) {
            unified_log(LogLevel::Error, "[sidecar] cleanup_stale_sidecars panicked: " + panic->text +
                                             " \u2014 proxy spill remains fail-closed");
        } else {
            quiesced = std::get<bool>(*outcome);
        }
    }
    if (!quiesced) {
        unified_log(LogLevel::Warn, "[proxy] prior ref writers did not quiesce; startup inventory remains incomplete");
    } else if (spill) {
        auto removed = co_await spill->recover_startup_orphans();
        if (!removed) unified_log(LogLevel::Warn, removed.error());
        else if (*removed > 0)
            unified_log(LogLevel::Info, "[proxy] Removed " + std::to_string(*removed) + " incomplete ref files at startup");
    }
    // Sits after all the branches, so starts held at the barrier go ahead even when recovery was
    // skipped or returned an error.
    if (barrier) barrier->release();
}

} // namespace pm::bridges
