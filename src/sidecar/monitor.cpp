/*
 * Runs a long-lived coroutine that sleeps, takes a snapshot of the global sidecar and decides from
 * it whether to restart. The snapshot is copied out under the manager lock, so the health check
 * and the restart go to blocking threads without that lock being held in between. Because the
 * state can change meanwhile, the restart takes a spawn permit and reads the intent again before
 * it starts anything. Its outcome is settled into counters owned by the loop, and these set the
 * length of the next sleep.
 */
#include "sidecar/monitor.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "pm/json.hpp"
#include "sidecar/health.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"

#include <algorithm>

namespace pm::sidecar {

using namespace std::chrono_literals;
using core::LogLevel;
using core::unified_log;

namespace {

const std::string kGlobalTab(kGlobalTabId);

// Stops at the maximum, since wrapping to 0 would read as no failures and drop the pause back to
// 15 s.
std::uint32_t saturating_inc(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

} // namespace

Result<GlobalSidecarSnapshot> check_global_sidecar_status(SidecarRegistry& registry) {
    auto guard = PM_TRY(manager_of(registry).lock());
    SidecarManager& m = *guard;
    GlobalSidecarSnapshot snap;
    // Checked before the lookup, so an explicitly stopped sidecar reports NotDesired even if its
    // instance is still registered.
    if (m.global_intent() == GlobalSidecarIntent::Stopped) return snap;
    auto* inst = m.get_instance(kGlobalTab);
    if (!inst) {
        snap.kind = GlobalSidecarSnapshot::Kind::Missing;
        return snap;
    }
    // The fields are copied while the guard is held; inst must not be used after that, so the
    // caller gets values and no pointer.
    snap.kind = GlobalSidecarSnapshot::Kind::Present;
    snap.started_at = inst->started_at;
    snap.port = inst->port;
    snap.pid = inst->pid();
    snap.running = inst->is_running();
    return snap;
}

GlobalRestartOutcome restart_global_sidecar_if_desired(SidecarRegistry& registry) {
    GlobalRestartOutcome outcome;
    auto permit = registry.spawn_gate()->begin_spawn_permit();
    if (!permit) {
        outcome.error = permit.error();
        return outcome;
    }
    {
        auto guard = manager_of(registry).lock();
        if (!guard) {
            outcome.error = guard.error();
            return outcome;
        }
        // The intent may have changed since the monitor's snapshot, so it is read again once the
        // permit is held. The inner block releases the manager lock before the start, whose health
        // wait would otherwise keep others from the manager.
        if ((*guard)->global_intent() != GlobalSidecarIntent::DesiredRunning) {
            outcome.kind = GlobalRestartOutcome::Kind::Skipped;
            return outcome;
        }
    }
    auto port = start_tab_sidecar_admitted(registry, kGlobalTab, std::nullopt, false, *permit);
    if (!port) {
        outcome.error = port.error();
        return outcome;
    }
    // A sidecar that started but whose port could not be published still counts as Failed, so the
    // monitor backs off and no restarted event goes out.
    if (auto published = publish_global_port_if_current(registry, *port); !published) {
        outcome.error = published.error();
        return outcome;
    }
    outcome.kind = GlobalRestartOutcome::Kind::Restarted;
    outcome.port = *port;
    return outcome;
}

runtime::awaitable<GlobalRestartOutcome> run_global_sidecar_restart(SharedSidecarState registry) {
    // Captures the shared pointer by value, which keeps the registry alive while the work runs on
    // another thread.
    auto work = [registry] { return restart_global_sidecar_if_desired(*registry); };
    GlobalRestartOutcome outcome;
    try {
        outcome = co_await runtime::blocking(std::move(work));
    } catch (const std::exception& e) {
        // The exception becomes a Failed outcome, so it is counted and backed off like other
        // failed restarts instead of ending the monitor.
        outcome = GlobalRestartOutcome{};
        outcome.error = std::string("offload failed during global sidecar restart: ") + e.what();
    }
    co_return outcome;
}

std::chrono::seconds global_monitor_pause(std::uint32_t restart_failures) {
    if (restart_failures == 0) return 15s;
    // Capping the exponent keeps the shift in range for large counts. One failure gives 30 s, four
    // give 240 s, and five give 480 s, which the limit cuts to 300 s.
    const auto shift = std::min<std::uint32_t>(restart_failures, 5);
    return std::min<std::chrono::seconds>(15s * (1u << shift), 300s);
}

void settle_global_sidecar_restart(const core::AppHandleSlot& app, const GlobalRestartOutcome& outcome,
                                   GlobalMonitorCounters& counters) {
    switch (outcome.kind) {
    case GlobalRestartOutcome::Kind::Restarted: {
        counters = {};
        const auto url = "http://127.0.0.1:" + std::to_string(outcome.port);
        unified_log(LogLevel::Info,
                    "[sidecar] Global sidecar auto-restarted on port " + std::to_string(outcome.port) + " (" + url + ")");
        app.emit_all("global-sidecar:restarted", nlohmann::json(url));
        break;
    }
    case GlobalRestartOutcome::Kind::Skipped:
        counters = {};
        unified_log(LogLevel::Info, "[sidecar-global] action=restart-canceled reason=explicit-stop");
        break;
    case GlobalRestartOutcome::Kind::Failed: {
        // Counted before the pause is computed, so the logged next_retry_secs is the sleep the
        // monitor takes next: 30 after the first failure. From the fifth failure the pause stays
        // at 300 s and the message speaks of consecutive failures.
        counters.restart_failures = saturating_inc(counters.restart_failures);
        const auto n = counters.restart_failures;
        const auto r = std::to_string(global_monitor_pause(n).count());
        if (n <= 4)
            unified_log(LogLevel::Error, "[sidecar] Failed to auto-restart global sidecar (attempt " + std::to_string(n) +
                                             ", next_retry_secs=" + r + "): " + outcome.error);
        else
            unified_log(LogLevel::Error, "[sidecar] Failed to auto-restart global sidecar (" + std::to_string(n) +
                                             " consecutive failures, next_retry_secs=" + r + "): " + outcome.error);
        break;
    }
    }
}

runtime::awaitable<void> monitor_global_sidecar(SharedSidecarState registry,
                                                std::shared_ptr<std::atomic<bool>> cleanup_started) {
    unified_log(LogLevel::Info, "[sidecar] Global sidecar health monitor started");
    GlobalMonitorCounters counters;
    auto cleaning = [&] { return cleanup_started && cleanup_started->load(); };
    while (true) {
        // The exit ends the monitor's wait: it stops as it would at its next look.
        bool aborted = false;
        try {
            co_await runtime::sleep_for(global_monitor_pause(counters.restart_failures));
        } catch (...) {
            if (!runtime::is_cancellation(std::current_exception())) throw;
            aborted = true;
        }
        if (aborted || cleaning()) {
            unified_log(LogLevel::Info, "[sidecar] Global sidecar monitor stopping (app shutdown)");
            co_return;
        }
        if (registry->spawn_gate()->update_shutdown_in_progress()) {
            // Nothing is restarted during an update's shutdown, and earlier failures are
            // forgotten, so the next look comes after 15 s.
            counters = {};
            continue;
        }
        auto snap = check_global_sidecar_status(*registry);
        if (!snap) {
            unified_log(LogLevel::Error, "[sidecar-global] action=snapshot-error error=" + snap.error());
            continue;
        }
        // Widened to 64 bits so that adding 1 to a saturated counter does not wrap to 0.
        const auto attempt = std::to_string(static_cast<std::uint64_t>(counters.restart_failures) + 1);
        bool reset_health = false;
        switch (snap->kind) {
        case GlobalSidecarSnapshot::Kind::NotDesired:
            counters = {};
            continue;
        case GlobalSidecarSnapshot::Kind::Missing:
            unified_log(LogLevel::Warn, "[sidecar-global] action=restart source=desired-missing attempt=" + attempt);
            reset_health = true;
            break;
        case GlobalSidecarSnapshot::Kind::Present:
            if (!snap->running) {
                auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::now() - snap->started_at);
                unified_log(LogLevel::Warn, "[sidecar-global] action=restart source=present-dead port=" +
                                                std::to_string(snap->port) + " age=" + debug_duration(age) +
                                                " attempt=" + attempt);
                reset_health = true;
                break;
            }
            // A sidecar younger than 45 s is not probed, which gives it time to come up. The
            // health count is cleared here, but the restart back-off is kept.
            if (runtime::now() - snap->started_at < 45s) {
                counters.health_failures = 0;
                continue;
            }
            {
                const auto port = snap->port;
                const auto pid = snap->pid;
                bool healthy = false;
                try {
                    healthy = co_await runtime::blocking([port, pid] { return check_sidecar_http_health(port, pid); });
                } catch (...) {
                    healthy = false;
                }
                if (healthy) {
                    counters = {};
                    continue;
                }
                counters.health_failures = saturating_inc(counters.health_failures);
                if (counters.health_failures == 1) {
                    unified_log(LogLevel::Warn, "[sidecar] Global sidecar on port " + std::to_string(port) +
                                                    " HTTP health check failed (1/2) — alive, deferring restart "
                                                    "(transient blip guard)");
                    // Without a back-off the second look follows after 15 s, so a real failure is
                    // confirmed soon.
                    counters.restart_failures = 0;
                    continue;
                }
                // The coroutine was suspended during the health check, so clean-up may have begun
                // meanwhile, and going on would start a sidecar during shutdown. The loop ends at
                // the check after its next sleep.
                if (cleaning()) {
                    counters.restart_failures = 0;
                    continue;
                }
                unified_log(LogLevel::Warn, "[sidecar] Global sidecar on port " + std::to_string(port) +
                                                " is unhealthy (alive=true, health_failures=" +
                                                std::to_string(counters.health_failures) + "), auto-restarting...");
                if (auto guard = manager_of(*registry).lock()) {
                    // Looked up afresh because the lock was not held during the health check. The
                    // port comparison spares an instance that has since replaced the checked one
                    // on another port.
                    if (auto* inst = (*guard)->get_instance(kGlobalTab); inst && inst->port == port) inst->running = false;
                }
                unified_log(LogLevel::Warn, "[sidecar-global] action=restart source=present-unhealthy attempt=" + attempt);
            }
            break;
        }
        auto outcome = co_await run_global_sidecar_restart(registry);
        // Failed checks of a missing or dead sidecar no longer matter. After an unhealthy one the
        // count survives a failed restart, so another failed check takes it from 2 to 3 and
        // restarts at once, without a second deferral.
        if (reset_health) counters.health_failures = 0;
        settle_global_sidecar_restart(*registry->neighbours().app, outcome, counters);
    }
}

runtime::TaskHandle start_global_sidecar_monitor(SharedSidecarState registry,
                                                 std::shared_ptr<std::atomic<bool>> cleanup_started) {
    return runtime::spawn(monitor_global_sidecar(std::move(registry), std::move(cleanup_started)),
                          "global-sidecar-monitor");
}

} // namespace pm::sidecar
