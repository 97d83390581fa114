// sidecar/recovery.cpp: dispatching recovery restarts of session sidecars.
#include "sidecar/recovery.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"
#include "sidecar/instances.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "sidecar/shutdown.hpp"

namespace pm::sidecar {

using core::LogLevel;
using core::unified_log;

namespace {

// Restarts the session sidecars that the registry reports as due, in an endless sleep-then-pass
// loop. A pass collects session ids under one short hold of the manager's mutex, then works
// through them in turn. For each id the lifecycle lock comes first and the restart plan is read
// after it, so the plan reflects what earlier lifecycle work left behind. The start itself runs on
// a blocking worker with the mutex free, and its outcome is checked against the registry again
// before it is announced.
std::string plan_fields(const std::string& sid, const RecoveryRestartIdentity& plan) {
    return "session=" + sid + " epoch=" + std::to_string(plan.epoch) +
           " dead_generation=" + std::to_string(plan.dead_generation);
}

runtime::awaitable<void> recover_one(SharedSidecarState state, std::string sid) {
    std::vector<std::string> keys(1, sid);
    // Held until the coroutine ends, so it covers the plan, the start and the final check on every
    // return path.
    auto lifecycle = co_await acquire_session_lifecycle(state, std::move(keys));
    std::optional<RecoveryRestartIdentity> plan;
    {
        // The inner block releases the mutex before the next suspension; holding it through the
        // start would stall every other registry caller.
        auto guard = manager_of(*state).lock();
        if (!guard) co_return;
        plan = (*guard)->recovery_restart_identity(sid, runtime::now());
    }
    // The id was picked before the lifecycle lock was awaited, so the session may no longer need a
    // restart by now.
    if (!plan) co_return;
    unified_log(LogLevel::Info, "[sidecar-recovery] action=dispatch " + plan_fields(sid, *plan) +
                                    " candidate_generation=" + pm::debug_optional(plan->candidate_generation) +
                                    " attempt=" + std::to_string(plan->attempt) + " next_retry_ms=0");
    // Built field by field: brace-initialising an aggregate inside a coroutine miscompiles here.
    auto request = std::make_shared<EnsureRequest>();
    request->session_id = sid;
    request->workspace_path = plan->agent_dir.string();
    request->owner = plan->owner;
    request->runtime_override = plan->runtime;
    request->runtime_source_override = plan->runtime_source;
    request->recovery_epoch = plan->epoch;
    Result<EnsureSidecarResult> outcome = error(std::string("not run"));
    std::optional<std::string> job_failure;
    // The shared pointers are captured by value, so the registry and the request stay alive for as
    // long as the worker holds the job.
    auto job = [state, request]() { return ensure_session_sidecar_with_runtime_identity_override(*state, *request); };
    try {
        outcome = co_await runtime::blocking(std::move(job));
    } catch (const std::exception& e) {
        // The text is copied because the exception ends with the handler; the bookkeeping then
        // happens outside it.
        job_failure = e.what();
    }
    if (job_failure) {
        // Only a thrown failure is recorded with the manager here; an error returned by the job is
        // just logged further down. With a broken mutex there is no record, and the log shows an
        // empty delay.
        std::optional<RecoveryFailureRecord> record;
        if (auto guard = manager_of(*state).lock())
            record = (*guard)->record_session_recovery_failure(sid, plan->epoch, runtime::now());
        std::optional<std::uint64_t> delay_ms;
        if (record) delay_ms = std::chrono::duration_cast<std::chrono::milliseconds>(record->retry_delay).count();
        unified_log(LogLevel::Error, "[sidecar-recovery] action=worker-failed " + plan_fields(sid, *plan) +
                                         " candidate_generation=" + pm::debug_optional(plan->candidate_generation) +
                                         " attempt=" + std::to_string(plan->attempt) +
                                         " next_retry_ms=" + pm::debug_optional(delay_ms) + " error=" + *job_failure);
        co_return;
    }
    if (!outcome) {
        unified_log(LogLevel::Error, "[sidecar-recovery] action=attempt-failed " + plan_fields(sid, *plan) +
                                         " attempt=" + std::to_string(plan->attempt) + " error=" + outcome.error());
        co_return;
    }
    // A returned generation is not enough: it must still be the live one and the recovery must be
    // over. A broken mutex leaves this false, so nothing is announced.
    bool settled = false;
    if (auto guard = manager_of(*state).lock()) {
        settled = (*guard)->is_live(sid, outcome->generation) && !(*guard)->is_recovering(sid);
    }
    if (!settled) co_return;
    unified_log(LogLevel::Info, "[sidecar-recovery] action=settled " + plan_fields(sid, *plan) +
                                    " candidate_generation=" + std::to_string(outcome->generation) +
                                    " attempt=" + std::to_string(plan->attempt) +
                                    " port=" + std::to_string(outcome->port));
    nlohmann::json payload = nlohmann::json::object();
    payload["sessionId"] = sid;
    payload["port"] = outcome->port;
    state->neighbours().app->emit_all("session-sidecar:restarted", payload);
}

} // namespace

runtime::awaitable<bool> run_session_recovery_pass(SharedSidecarState state,
                                                   std::shared_ptr<const std::atomic<bool>> cleanup_started) {
    if (cleanup_started->load()) co_return false;
    std::vector<std::string> due;
    {
        const bool suspended = state->spawn_gate()->update_shutdown_in_progress();
        auto guard = manager_of(*state).lock();
        // A broken mutex skips this pass but answers true, so the monitor tries again next period.
        if (!guard) co_return true;
        due = recovery_dispatch_candidates(**guard, runtime::now(), suspended);
    }
    for (auto& sid : due) {
        // Checked again per session because the restart before it may have taken long. The true
        // returned here costs one more period: the next pass sees the flag at its start and
        // answers false.
        if (cleanup_started->load()) co_return true;
        // Skips rather than stops, so sessions later in the list are still restarted if the update
        // shutdown ends meanwhile.
        if (state->spawn_gate()->update_shutdown_in_progress()) continue;
        co_await recover_one(state, sid);
    }
    co_return true;
}

runtime::awaitable<void> monitor_session_sidecars(SharedSidecarState state,
                                                  std::shared_ptr<const std::atomic<bool>> cleanup_started) {
    co_await runtime::sleep_for(kRecoveryMonitorFirstDelay);
    unified_log(LogLevel::Info, "[sidecar] Session sidecar health monitor started");
    for (;;) {
        // The wait follows each pass, so the first pass starts 20 + 15 = 35 s after launch, and a
        // pass lasting 40 s puts the next start 55 s after its own.
        co_await runtime::sleep_for(kRecoveryMonitorPeriod);
        auto pass = run_session_recovery_pass(state, cleanup_started);
        if (!co_await std::move(pass)) co_return;
    }
}

} // namespace pm::sidecar
