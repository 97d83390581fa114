// sidecar/session_lifecycle.cpp: ensure, create, release and delete of session sidecars.
#include "sidecar/session_lifecycle.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "core/perf_trace.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"
#include "sidecar/agent_runtime.hpp"
#include "sidecar/background.hpp"
#include "sidecar/health.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/neighbours.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/startup_barrier.hpp"
#include "runtime/runtime.hpp"

#include <chrono>

namespace pm::sidecar {

using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;

namespace {

using Guard = runtime::Poisonable<SidecarManager>::Guard;
using LockSlot = std::optional<Guard>;

// Finds or starts the sidecar process behind a session, and decides when owners may join it, leave
// it or let the session be deleted. An ensure works out the expected engine, then reuses, replaces
// or spawns under the registry lock, and gives that lock up while it waits for a port to answer.
// Afterwards it compares generation and port to learn whether another thread changed the record.
// Ensure, delete, id upgrade and tab release have async forms that hold a per-session lifecycle
// lock around their registry work. Deletion and upgrade also ask about owners kept outside the
// registry.
const std::string kPoisoned = "poisoned lock: another task failed inside";

double elapsed_ms(runtime::Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(runtime::Clock::now() - since).count();
}

// Common start of the boot traces; the caller adds duration, status and details before emitting.
// The runtime name is the expected one for a start and the record's own for a reuse check.
core::PerfTrace boot_trace(std::string phase, const std::string& session_id, const std::string& runtime_name) {
    core::PerfTrace t(core::PerfTraceKind::SidecarBoot, std::move(phase));
    t.session_id = session_id;
    t.runtime = runtime_name;
    return t;
}

// Fills the slot only when the lock was obtained; on false the slot is as it was. Keeping the
// guard in an optional lets ensure_attempt hand the lock to create_new_session_sidecar, which can
// drop it early with reset.
bool lock_into(SidecarRegistry& registry, LockSlot& slot) {
    auto guard = manager_of(registry).lock();
    if (!guard) return false;
    slot.emplace(std::move(*guard));
    return true;
}

// Declared ahead because this function and create_new_session_sidecar call each other. Each such
// call passes attempt + 1, which bounds the recursion.
Result<EnsureSidecarResult> ensure_attempt(SidecarRegistry& registry, const EnsureRequest& rq,
                                           const platform::SpawnPermit& permit, unsigned attempt);

// Starts a new process for the session, telling `retry` its port and whether its child exited.
// Entered with the registry locked; always leaves it unlocked.
Result<EnsureSidecarResult> create_new_session_sidecar(SidecarRegistry& registry, LockSlot& lock,
                                                       const EnsureRequest& rq, const RuntimeIdentity& expected,
                                                       const platform::SpawnPermit& permit, unsigned attempt,
                                                       PortRetry& retry) {
    const auto t0 = runtime::Clock::now();
    const auto& sid = rq.session_id;
    // Refers into the guarded object, so it must not be used after `lock` is reset. The steps
    // after the insert lock again through their own slot.
    auto& manager = **lock;
    const auto label = runtime_source_label(expected.runtime, expected.runtime_source);

    // Looked up again although ensure_attempt has already done so: a start repeated after a lost
    // port has released and retaken the registry in between, and another thread may have put a
    // sidecar there.
    if (auto* existing = manager.get_session_sidecar(sid)) {
        if (existing->is_dead()) {
            manager.begin_session_sidecar_replacement(sid);
        } else {
            unified_log(LogLevel::Info, "[sidecar] Session " + sid + " already has a " +
                                            std::string(state_text(existing->state)) + " sidecar on port " +
                                            std::to_string(existing->port) +
                                            " (created by another thread), retrying ensure");
            // Dropped before the call because ensure_attempt takes the registry lock itself.
            lock.reset();
            return ensure_attempt(registry, rq, permit, attempt + 1);
        }
    }
    // Failures from here up to the insert return through this helper, so the registry is unlocked
    // on return. The retry in ensure_attempt relies on that: it locks again only when it finds the
    // slot empty.
    auto fail_unlocked = [&](std::string text) -> Result<EnsureSidecarResult> {
        lock.reset();
        return error(std::move(text));
    };
    auto node = find_node_executable_inner(registry.resources(), registry.programs());
    if (!node) return fail_unlocked(diagnose_node_not_found(registry.resources()));
    auto script = find_server_script_inner(registry.resources());
    if (!script) return fail_unlocked("Server script not found");
    auto port_result = manager.allocate_port();
    if (!port_result) return fail_unlocked(port_result.error());
    const std::uint16_t port = *port_result;
    // Told before the spawn, so the retry knows the port in use however the start ends.
    retry.starting_on(port);

    unified_log(LogLevel::Info, "[sidecar] Starting SessionSidecar for session " + sid + " on port " +
                                    std::to_string(port) + ", owner: " + rq.owner.text());
    SidecarCommand command;
    command.program = *node;
    append_sidecar_entrypoint_args(command, *script, port, true);
    command.arg("--agent-dir");
    command.arg(rq.workspace_path);
    // A "pending-" id is left off the command line but is still the registry key and the sidecar
    // id. "pending-7" starts without --session-id, while "abc" gets --session-id abc.
    if (!sid.starts_with("pending-")) {
        command.arg("--session-id");
        command.arg(sid);
    }
    set_working_dir_for_script(command, *script);
    registry.neighbours().apply_proxy_to_subprocess(command);
    // A management port of 0 counts as none, and the variable is then not set here.
    if (auto mgmt = registry.neighbours().management_port(); mgmt && *mgmt != 0) {
        command.set_env("BRANTOVO_MANAGEMENT_PORT", std::to_string(*mgmt));
    }
    // For builtin neither variable is set here. For other runtimes the source falls back to the
    // system one if the identity carries none.
    if (expected.runtime != kBuiltinRuntime) {
        command.set_env("BRANTOVO_RUNTIME", expected.runtime);
        command.set_env("BRANTOVO_RUNTIME_SOURCE", expected.runtime_source.value_or(std::string(kSystemCliSource)));
    }
    command.set_env("BRANTOVO_SIDECAR_ID", sid);
    // Drawn before the spawn because the child receives the number in its environment, and the
    // record is inserted under the same number later. The failed spawn and the immediate exit
    // below both call remove_generation, since no record will follow.
    const auto generation = manager.next_generation(sid);
    command.set_env("BRANTOVO_SIDECAR_GENERATION", std::to_string(generation));

    core::emit_perf_trace(boot_trace("spawn_start", sid, expected.runtime)
                              .detail("runtimeSource", label)
                              .detail("owner", rq.owner.text()));
    auto spawned = spawn_sidecar_process(command, permit);
    if (!spawned) {
        manager.remove_generation(sid);
        unified_log(LogLevel::Error, "[sidecar] Failed to spawn SessionSidecar: " + spawned.error());
        auto t = boot_trace("spawn_failed", sid, expected.runtime);
        t.duration_ms = elapsed_ms(t0);
        t.status = "error";
        core::emit_perf_trace(t.detail("runtimeSource", label).detail("error", spawned.error()));
        return fail_unlocked("Failed to spawn sidecar: " + spawned.error());
    }
    {
        auto t = boot_trace("spawned", sid, expected.runtime);
        t.duration_ms = elapsed_ms(t0);
        t.status = "ok";
        core::emit_perf_trace(t.detail("runtimeSource", label).detail("port", port));
    }
    core::ChildTree child = std::move(*spawned);
    start_log_readers(child, sid, true);

    // Catches a child that has already ended before a record exists for it, so only the generation
    // has to be taken back. Telling `retry` about the exit lets it take that into account when it
    // decides on another start.
    if (auto look = try_wait_child(child); look.kind == ChildState::Kind::Exited) {
        retry.child_exited();
        manager.remove_generation(sid);
        // Lets the output readers log what the child printed before it died.
        runtime::sleep_blocking_real(100ms);
        unified_log(LogLevel::Error,
                    "[sidecar] SessionSidecar exited immediately with status: " + describe_wait_status(look.status));
        auto text = diagnose_immediate_exit(look.status, *node);
        auto t = boot_trace("spawn_immediate_exit", sid, expected.runtime);
        t.duration_ms = elapsed_ms(t0);
        t.status = "error";
        core::emit_perf_trace(t.detail("runtimeSource", label).detail("status", describe_wait_status(look.status)));
        { auto gone = std::move(child); }
        return fail_unlocked(std::move(text));
    }

    SessionSidecar record;
    record.session_id = sid;
    record.sidecar_id = sid;
    record.agent_dir = rq.workspace_path;
    // A builtin sidecar gets no identity in its record. The later comparisons read an absent
    // runtime as builtin, so it still matches.
    if (expected.runtime != kBuiltinRuntime) {
        record.runtime_identity = RuntimeIdentity{
            expected.runtime, expected.runtime_source.value_or(std::string(kSystemCliSource))};
    }
    record.created_at = runtime::now();
    record.owners.insert(rq.owner);
    // Read before the child is moved into the record; both waits below need the pid after that.
    const pid_t child_pid = child.pid();
    record.child.emplace(std::move(child));
    record.port = port;
    // From here other threads can find, join or replace this sidecar while the present one waits.
    // The removal and the change to Healthy below therefore look the record up again and compare
    // its port before they touch it.
    manager.insert_sidecar_at_generation(sid, generation, std::move(record));
    // The waits below may take long, so they run without the registry lock and other sessions can
    // go on.
    lock.reset();

    // Removes the record if it is still ours; the caller fails with `text`. A health wait that
    // failed also tells whether the child exited.
    auto discard_if_current = [&](const std::string& text, bool health_failed) -> Result<EnsureSidecarResult> {
        LockSlot again;
        // If the registry cannot be locked, the startup error is still the one reported, not the
        // lock's.
        if (!lock_into(registry, again)) return error(text);
        auto* current = (*again)->get_session_sidecar(sid);
        // The port tells this start's record from a replacement. If this start used 4001 and the
        // record now shows 4002, the sidecar of the other thread is left alone.
        if (current && current->port == port) {
            // Asked before the removal, because the child belongs to the record and goes with it.
            if (health_failed && try_wait_child(current->child).kind == ChildState::Kind::Exited) retry.child_exited();
            auto removed = (*again)->remove_sidecar(sid);
        } else if (health_failed) {
            unified_log(LogLevel::Warn, "[sidecar] Session " + sid + " sidecar replaced during wait_for_health (port " +
                                            std::to_string(port) + "), skipping removal");
        }
        return error(text);
    };

    const auto t1 = runtime::Clock::now();
    auto alive = [&registry, &sid]() {
        auto guard = manager_of(registry).lock();
        // A broken lock says nothing about the process, so the child counts as alive and the
        // health wait goes on.
        if (!guard) return true;
        auto* current = (*guard)->get_session_sidecar(sid);
        // Without a record or a usable pid there is nothing left to wait for, so the child counts
        // as gone.
        if (!current || current->pid() <= 0) return false;
        return try_wait_child(current->child).kind != ChildState::Kind::Exited;
    };
    // First of two waits. This one also watches the child through `alive`; the readiness wait
    // after it must succeed as well before the record becomes Healthy.
    if (auto health = wait_for_health(port, child_pid, alive); !health) {
        unified_log(LogLevel::Error, "[sidecar] SessionSidecar health check failed: " + health.error());
        auto t = boot_trace("tcp_live_failed", sid, expected.runtime);
        t.duration_ms = elapsed_ms(t1);
        t.status = "error";
        core::emit_perf_trace(t.detail("port", port).detail("error", health.error()));
        return discard_if_current(health.error(), true);
    }
    {
        auto t = boot_trace("tcp_live", sid, expected.runtime);
        t.duration_ms = elapsed_ms(t1);
        t.status = "ok";
        core::emit_perf_trace(t.detail("port", port));
    }
    const auto t2 = runtime::Clock::now();
    if (auto ready = wait_for_readiness(port, child_pid, kReadinessLimitSecs); !ready) {
        unified_log(LogLevel::Error, "[sidecar] Session " + sid + " /health/ready failed: " + ready.error());
        auto t = boot_trace("ready_failed", sid, expected.runtime);
        t.duration_ms = elapsed_ms(t2);
        t.status = "error";
        core::emit_perf_trace(t.detail("port", port).detail("error", ready.error()));
        // With false, the removal neither looks for a child exit nor warns about a replacement, so
        // `retry` is not told of an exit at this stage.
        return discard_if_current(ready.error(), false);
    }
    LockSlot again;
    if (!lock_into(registry, again)) return error(kPoisoned);
    if (auto* current = (*again)->get_session_sidecar(sid)) {
        // A replacement on another port keeps its own state. This start still returns its own
        // port, and the commit in the outer ensure puts in the committed one if they differ.
        if (current->port == port) {
            current->state = SidecarState::Healthy;
        } else {
            unified_log(LogLevel::Warn, "[sidecar] Session " + sid +
                                            " sidecar replaced during wait_for_health (expected port " +
                                            std::to_string(port) + ", found " + std::to_string(current->port) +
                                            "), skipping Healthy transition");
        }
    }
    unified_log(LogLevel::Info, "[sidecar] SessionSidecar for session " + sid + " is healthy on port " +
                                    std::to_string(port));
    auto t = boot_trace("ready_ok", sid, expected.runtime);
    // Counted from t0, so it covers the spawn and both waits, while tcp_live counts from t1 only.
    t.duration_ms = elapsed_ms(t0);
    t.status = "ok";
    core::emit_perf_trace(t.detail("port", port));
    // The last value marks a new process. It makes the outer ensure commit the sidecar and, if the
    // commit keeps it, the async wrapper announce a restart.
    return EnsureSidecarResult{port, generation, true};
}

// A new start passes neither label nor mode, so its trace lacks both details; a reuse passes both.
void final_trace(const EnsureRequest& rq, runtime::Clock::time_point t0, const std::string& runtime_name,
                 std::optional<std::string> reuse_label, const EnsureSidecarResult& r,
                 std::optional<std::string_view> reuse_mode) {
    auto t = boot_trace("ensure_done", rq.session_id, runtime_name);
    t.duration_ms = elapsed_ms(t0);
    t.status = "ok";
    if (reuse_label) t.detail("runtimeSource", *reuse_label);
    t.detail("port", r.port).detail("is_new", r.is_new);
    if (reuse_mode) t.detail("reuse", *reuse_mode);
    core::emit_perf_trace(t);
}

Result<EnsureSidecarResult> ensure_attempt(SidecarRegistry& registry, const EnsureRequest& rq,
                                           const platform::SpawnPermit& permit, unsigned attempt) {
    const auto& sid = rq.session_id;
    // Attempts count from 0: with a limit of 5, numbers 0 to 4 would run and 5 would be refused.
    // This ends the recursion when other threads keep replacing the sidecar.
    if (attempt > kMaxEnsureAttempts - 1) {
        return error("Session " + sid + " ensure exceeded " + std::to_string(kMaxEnsureAttempts) +
                     " attempts (sidecar generation churn not settling)");
    }
    unified_log(LogLevel::Info, "[sidecar] ensure_session_sidecar called for session: " + sid +
                                    ", owner: " + rq.owner.text() + " (attempt " + std::to_string(attempt) + ")");
    const auto t0 = runtime::Clock::now();
    // Worked out before the lock because it reads files. Each attempt reads them again, so a retry
    // follows a changed configuration.
    const auto expected = resolve_expected_runtime_identity(registry.neighbours().data_dir, sid, rq.workspace_path,
                                                            rq.owner, rq.runtime_override, rq.runtime_source_override);
    core::emit_perf_trace(boot_trace("ensure_start", sid, expected.runtime).detail("owner", rq.owner.text()));
    raise_open_files_limit_once();
    // An error from this wait ends the attempt before the registry is touched.
    PM_TRY_VOID(wait_for_startup_cleanup(*registry.startup_barrier()));

    unified_log(LogLevel::Debug, "[sidecar] Acquiring manager lock...");
    LockSlot lock;
    if (!lock_into(registry, lock)) {
        unified_log(LogLevel::Error, "[sidecar] Failed to acquire manager lock: " + kPoisoned);
        return error(kPoisoned);
    }
    unified_log(LogLevel::Debug, "[sidecar] Manager lock acquired");
    // A request without a recovery epoch is always authorised. The check reads through `lock`, so
    // it may run only while the lock is held, and it is repeated after each new locking because
    // the right may have been lost in between.
    auto authorized = [&] {
        return !rq.recovery_epoch || (*lock)->recovery_attempt_is_authorized(sid, *rq.recovery_epoch, rq.owner);
    };
    // Must be called with the registry locked. The first run uses that lock;
    // create_new_session_sidecar returns unlocked, so a repeated run finds the slot empty and has
    // to lock and ask for authority again.
    auto create = [&]() -> Result<EnsureSidecarResult> {
        PortRetry retry("[sidecar] SessionSidecar for session " + sid,
                        [&registry] { registry.step_past_lost_port(); });
        auto r = start_with_port_retry(retry, [&]() -> Result<EnsureSidecarResult> {
            // A start again after a lost port takes the registry anew, and may still be refused.
            if (!lock) {
                if (!lock_into(registry, lock)) return error(kPoisoned);
                if (!authorized()) {
                    lock.reset();
                    return error(std::string(kRecoveryAttemptStale));
                }
            }
            return create_new_session_sidecar(registry, lock, rq, expected, permit, attempt, retry);
        });
        if (r) final_trace(rq, t0, expected.runtime, std::nullopt, *r, std::nullopt);
        return r;
    };
    // For a live sidecar that runs the wrong engine. The old one is retired and the new one
    // inserted under the same lock, so no other thread can step in between on the first try.
    auto mismatch = [&]() -> Result<EnsureSidecarResult> {
        (*lock)->begin_session_sidecar_replacement(sid);
        (*lock)->remove_generation(sid);
        return create();
    };
    if (!authorized()) {
        lock.reset();
        return error(std::string(kRecoveryAttemptStale));
    }
    // Read under the same lock as the record. After the probe it is compared with g1: equal
    // numbers mean the probe's result can be judged against the current record, different ones
    // mean another thread has replaced or removed it.
    const auto g0 = (*lock)->current_generation(sid);
    auto* record = (*lock)->get_session_sidecar(sid);
    if (!record) return create();
    if (record->is_dead()) {
        unified_log(LogLevel::Info, "[sidecar] Session " + sid + " has dead Sidecar process, removing");
        (*lock)->begin_session_sidecar_replacement(sid);
        return create();
    }
    // Any state other than Healthy is treated as still starting, which selects the long wait
    // below.
    const bool starting = record->state != SidecarState::Healthy;
    bool newly_added = false;
    if (!starting) {
        // The owner is not added to a healthy sidecar yet. That happens in `reuse`, after the
        // probe, so a failed probe leaves no owner to take back.
        if (!validate_sidecar_runtime_invariant(sid, expected, record->runtime(), record->runtime_source(),
                                                "reuse-healthy-precheck")) {
            return mismatch();
        }
    } else {
        unified_log(LogLevel::Info, "[sidecar] Session " + sid + " Sidecar still starting on port " +
                                        std::to_string(record->port) + ", adding owner " + rq.owner.text());
        if (!validate_sidecar_runtime_invariant(sid, expected, record->runtime(), record->runtime_source(),
                                                "reuse-starting")) {
            return mismatch();
        }
        // Joined before the wait, so that a release by the first owner meanwhile does not leave
        // the sidecar without owners and stop it. `second` is false if this owner was already
        // there, and a failed wait must then leave it in place.
        newly_added = record->owners.insert(rq.owner).second;
    }
    // Copied while the lock is held; another thread may remove the record after the reset, and
    // `record` would then dangle.
    const std::uint16_t p = record->port;
    const pid_t record_pid = record->pid();
    const std::string record_runtime = effective_runtime(record->runtime());
    const std::string record_label = runtime_source_label(record->runtime(), record->runtime_source());
    lock.reset();

    core::emit_perf_trace(boot_trace("reuse_check_start", sid, record_runtime)
                              .detail("runtimeSource", record_label)
                              .detail("port", p)
                              .detail("starting", starting));
    const auto t1 = runtime::Clock::now();
    // A starting sidecar is given the full readiness limit, a Healthy one only a health check.
    // Both run unlocked, so whatever they report may be out of date when the lock is taken again.
    const bool probe_ok = starting ? bool(wait_for_readiness(p, record_pid, kReadinessLimitSecs))
                                   : check_sidecar_http_health(p, record_pid);
    {
        auto t = boot_trace("reuse_check_end", sid, record_runtime);
        t.duration_ms = elapsed_ms(t1);
        t.status = probe_ok ? "ok" : "error";
        core::emit_perf_trace(t.detail("runtimeSource", record_label).detail("port", p).detail("starting", starting));
    }
    if (!lock_into(registry, lock)) return error(kPoisoned);
    if (!authorized()) {
        lock.reset();
        return error(std::string(kRecoveryAttemptStale));
    }
    auto& manager = **lock;
    const auto g1 = manager.current_generation(sid);
    // Called with the lock held again, so `create` goes straight on to a new start.
    auto removed_during_check = [&]() -> Result<EnsureSidecarResult> {
        unified_log(LogLevel::Info, "[sidecar] Session " + sid + " Sidecar removed during HTTP check, will create new");
        return create();
    };
    // Needs the lock held and the record present. It is reached only when g1 equals g0, so
    // returning g0 gives the current generation. is_new is false, so the async wrapper announces
    // no restart.
    auto reuse = [&](std::string_view mode) -> Result<EnsureSidecarResult> {
        manager.get_session_sidecar(sid)->owners.insert(rq.owner);
        EnsureSidecarResult r{p, g0, false};
        final_trace(rq, t0, record_runtime, record_label, r, mode);
        lock.reset();
        return r;
    };
    if (g1 == g0) {
        auto* current = manager.get_session_sidecar(sid);
        // An equal generation is not enough: the record must still exist and use the probed port,
        // or the answer came from another process.
        if (probe_ok && current && current->port == p) {
            // When `starting` is true, the state changed to Healthy during this thread's wait,
            // hence the "starting-ready" mode.
            if (current->state == SidecarState::Healthy) {
                unified_log(LogLevel::Info, "[sidecar] Session " + sid + " Sidecar HTTP healthy on port " +
                                                std::to_string(p) + ", adding owner " + rq.owner.text());
                // The earlier check saw the record before the lock was given up; this one tests
                // the record found now, before the owner is added.
                if (validate_sidecar_runtime_invariant(sid, expected, current->runtime(), current->runtime_source(),
                                                       "reuse-http-healthy")) {
                    return reuse(starting ? "starting-ready" : "healthy");
                }
                manager.begin_session_sidecar_replacement(sid);
                manager.remove_generation(sid);
                return removed_during_check();
            }
            // This joiner got its answer before the record was marked, so it sets Healthy itself.
            // The starting thread may later write the same state again, which changes nothing.
            if (starting) {
                unified_log(LogLevel::Info, "[sidecar] Session " + sid + " starting Sidecar reached readiness on port " +
                                                std::to_string(p) + ", adding owner " + rq.owner.text());
                if (validate_sidecar_runtime_invariant(sid, expected, current->runtime(), current->runtime_source(),
                                                       "reuse-starting-ready")) {
                    current->state = SidecarState::Healthy;
                    return reuse("starting-ready");
                }
                manager.begin_session_sidecar_replacement(sid);
                manager.remove_generation(sid);
                return removed_during_check();
            }
            return removed_during_check();
        }
        // The port answered, but the record is gone or uses another port, so the answer cannot be
        // used for this session.
        if (probe_ok) return removed_during_check();
        if (starting) {
            unified_log(LogLevel::Warn, "[sidecar] Session " + sid + " starting Sidecar on port " + std::to_string(p) +
                                            " did not become ready for joining owner " + rq.owner.text() +
                                            "; preserving original startup");
            // A joiner takes back only an owner it added itself. With owners A and B, where B has
            // just joined, removing B leaves A and the startup goes on. If A has already left, B
            // was the last one and the sidecar is removed with its generation.
            if (newly_added && current) {
                auto [was, empty] = current->remove_owner(rq.owner);
                if (was && empty && current->port == p) {
                    auto dropped = manager.remove_sidecar(sid);
                    manager.remove_generation(sid);
                }
            }
            lock.reset();
            return error("Session " + sid + " sidecar on port " + std::to_string(p) + " is still starting");
        }
        unified_log(LogLevel::Warn, "[sidecar] Session " + sid + " Sidecar process alive but HTTP unresponsive on port " +
                                        std::to_string(p) + ", removing");
        // A sidecar that was Healthy but no longer answers is replaced even though its process is
        // alive. Unlike a starting one, it is not given more time.
        manager.begin_session_sidecar_replacement(sid);
        return create();
    }
    unified_log(LogLevel::Info, "[sidecar] Session " + sid + " generation changed (" + std::to_string(g0) + " → " +
                                    std::to_string(g1) + ") during HTTP check on port " + std::to_string(p) +
                                    ", checking replacement");
    auto* replacement = manager.get_session_sidecar(sid);
    if (replacement && !replacement->is_dead()) {
        unified_log(LogLevel::Info, "[sidecar] Session " + sid + " replacement on port " +
                                        std::to_string(replacement->port) + " is " +
                                        std::string(state_text(replacement->state)) + ", retrying ensure");
        // A live replacement with the right engine is not returned directly: the next attempt
        // looks it up and probes it like any other sidecar. One with the wrong engine is replaced
        // at once.
        if (validate_sidecar_runtime_invariant(sid, expected, replacement->runtime(), replacement->runtime_source(),
                                               "reuse-replacement")) {
            lock.reset();
            return ensure_attempt(registry, rq, permit, attempt + 1);
        }
        return mismatch();
    }
    // The generation moved on but no live sidecar is left, so this thread starts one with the lock
    // it holds.
    return create();
}

void log_recovery_line(std::string_view action, const std::string& sid, const RecoveryFailureRecord& rec,
                       const std::string& error_text) {
    unified_log(LogLevel::Error,
                "[sidecar-recovery] action=" + std::string(action) + " session=" + sid +
                    " epoch=" + std::to_string(rec.epoch) + " dead_generation=" + std::to_string(rec.dead_generation) +
                    " candidate_generation=" + pm::debug_optional(rec.candidate_generation) +
                    " attempt=" + std::to_string(rec.attempt) + " next_retry_ms=" +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(rec.retry_delay).count()) +
                    " error=" + error_text);
}

} // namespace

// ---- Lifecycle locks ----

runtime::awaitable<core::KeyedLifecycleGuard> acquire_session_lifecycle(SharedSidecarState registry,
                                                                        std::vector<std::string> session_ids) {
    // A null registry yields an empty guard that holds no session.
    if (!registry) co_return core::KeyedLifecycleGuard{};
    auto locks = registry->session_locks();
    co_return co_await locks->acquire(std::move(session_ids));
}

// ---- Owner words ----

Result<SidecarOwner> owner_for_ensure(std::string_view owner_type, std::string owner_id) {
    // "task" is accepted here but not in owner_for_release, while "background_completion" is known
    // only there. "im_bot" is a second word for an agent owner in both.
    if (owner_type == "tab") return SidecarOwner::tab(std::move(owner_id));
    if (owner_type == "companion") return SidecarOwner::companion(std::move(owner_id));
    if (owner_type == "task") return SidecarOwner::task(std::move(owner_id));
    if (owner_type == "agent" || owner_type == "im_bot") return SidecarOwner::agent(std::move(owner_id));
    return error("Invalid owner type: " + std::string(owner_type));
}

Result<SidecarOwner> owner_for_release(std::string_view owner_type, std::string owner_id) {
    if (owner_type == "tab") return SidecarOwner::tab(std::move(owner_id));
    if (owner_type == "companion") return SidecarOwner::companion(std::move(owner_id));
    if (owner_type == "background_completion") return SidecarOwner::background_completion(std::move(owner_id));
    if (owner_type == "agent" || owner_type == "im_bot") return SidecarOwner::agent(std::move(owner_id));
    return error("Invalid owner type: " + std::string(owner_type));
}

// ---- Ensure ----

RuntimeIdentity resolve_expected_runtime_identity(const std::optional<fs::path>& data_dir, std::string_view session_id,
                                                  std::string_view workspace_path,
                                                  const SidecarOwner& owner,
                                                  const std::optional<std::string>& runtime_override,
                                                  const std::optional<std::string>& runtime_source_override) {
    const bool im_owner = owner.is_im_owner();
    std::optional<RuntimeIdentity> session_identity;
    // An IM owner leaves the session's stored runtime unread, so no session runtime takes part in
    // the choice below.
    if (!im_owner) session_identity = resolve_session_runtime_identity_full(data_dir, session_id);
    auto agent_identity = resolve_agent_runtime_identity_from_config(data_dir, workspace_path);
    std::optional<std::string> session_runtime, agent_runtime;
    if (session_identity) session_runtime = session_identity->runtime;
    if (agent_identity) agent_runtime = agent_identity->runtime;
    auto chosen = resolve_runtime_for_owner(runtime_override, owner, session_runtime, agent_runtime);
    const std::string runtime_name = chosen && !chosen->empty() ? *chosen : std::string(kBuiltinRuntime);
    std::optional<std::string> source;
    if (runtime_name == kBuiltinRuntime) {
        // Cleared before make is called, because make turns a managed source into codex even when
        // the runtime says builtin.
        source.reset();
    } else if (runtime_override) {
        // An override carries its own source; without one it gets the system source, and the
        // sources found in the files are not consulted.
        source = runtime_source_override.value_or(std::string(kSystemCliSource));
    } else if (session_identity && session_identity->runtime == runtime_name && !im_owner) {
        // A stored source is used only with the runtime it was stored for. If the session holds
        // codex with "managed-provider" but "toolx" was chosen, carrying the source over would
        // make make return codex again.
        source = session_identity->runtime_source;
    } else if (agent_identity && agent_identity->runtime == runtime_name) {
        source = agent_identity->runtime_source;
    } else {
        source = std::string(kSystemCliSource);
    }
    return RuntimeIdentity::make(runtime_name, source);
}

Result<EnsureSidecarResult> ensure_session_sidecar_with_runtime_identity_override(SidecarRegistry& registry,
                                                                                  const EnsureRequest& request) {
    // Taken once and passed through every attempt. A refused permit ends the ensure before a
    // process is started or the registry locked.
    auto permit = PM_TRY(registry.spawn_gate()->begin_spawn_permit());
    const auto& sid = request.session_id;
    auto result = ensure_attempt(registry, request, permit, 0);
    if (result) {
        auto guard = manager_of(registry).lock();
        if (!guard) return error(kPoisoned);
        // A new process, or any result for a session under recovery, must be committed. A plain
        // reuse is returned as it is.
        const bool commit = result->is_new || (*guard)->is_recovering(sid);
        if (!commit) return result;
        auto committed = (*guard)->commit_ready_session_sidecar(sid);
        // A start that became ready can still fail here, when the registry does not accept the
        // commit. The refusal is recorded as a recovery failure before the error is returned.
        if (!committed) {
            std::string text = "Session " + sid + " replacement on port " + std::to_string(result->port) +
                               " lost lifecycle authority before commit";
            if (auto rec = (*guard)->record_session_recovery_failure(sid, request.recovery_epoch, runtime::now())) {
                log_recovery_line("commit-rejected", sid, *rec, text);
            }
            return error(std::move(text));
        }
        // The committed record is the one that counts. If another sidecar took over, its
        // generation and port are returned, and is_new is cleared because this call did not start
        // it.
        if (committed->first != result->generation || committed->second != result->port) {
            result->generation = committed->first;
            result->port = committed->second;
            result->is_new = false;
        }
        return result;
    }
    // A stale attempt had lost its right to act, so it is not recorded as a failure of the
    // session's recovery.
    if (result.error() != kRecoveryAttemptStale) {
        auto guard = manager_of(registry).lock();
        // The first error is kept if the registry cannot be locked to record it.
        if (!guard) return result;
        if (auto rec = (*guard)->record_session_recovery_failure(sid, request.recovery_epoch, runtime::now())) {
            log_recovery_line("retry-scheduled", sid, *rec, result.error());
        }
    }
    return result;
}

runtime::awaitable<Result<EnsureSidecarResult>> ensure_session_sidecar_with_runtime_identity_override_lifecycle_held(
    SharedSidecarState state, std::string session_id, std::string workspace_path, SidecarOwner owner,
    std::optional<std::string> runtime_override, std::optional<std::string> runtime_source_override,
    std::shared_ptr<core::KeyedLifecycleGuard> held) {
    // Built field by field: brace-initialising an aggregate inside a coroutine miscompiles here.
    auto request = std::make_shared<EnsureRequest>();
    request->session_id = session_id;
    request->workspace_path = std::move(workspace_path);
    request->owner = std::move(owner);
    request->runtime_override = std::move(runtime_override);
    request->runtime_source_override = std::move(runtime_source_override);
    Result<EnsureSidecarResult> result = error(std::string("ensure_session_sidecar blocking task failed: not run"));
    // Owns copies of the registry pointer, the request and the lifecycle guard. All three live as
    // long as the blocking job, so the session stays locked while the start is running.
    auto job = [state, request, held]() {
        return ensure_session_sidecar_with_runtime_identity_override(*state, *request);
    };
    try {
        result = co_await runtime::blocking(std::move(job));
    } catch (const std::exception& e) {
        result = error("ensure_session_sidecar blocking task failed: " + std::string(e.what()));
    }
    // Sent only for a process this call started and committed; a reuse, or a result corrected by
    // the commit, sends nothing.
    if (result && result->is_new) {
        nlohmann::json payload = nlohmann::json::object();
        payload["sessionId"] = session_id;
        payload["port"] = result->port;
        state->neighbours().app->emit_all("session-sidecar:restarted", payload);
    }
    co_return result;
}

runtime::awaitable<Result<EnsureSidecarResult>> ensure_session_sidecar_with_runtime_identity_override_lifecycle(
    SharedSidecarState state, std::string session_id, std::string workspace_path, SidecarOwner owner,
    std::optional<std::string> runtime_override, std::optional<std::string> runtime_source_override) {
    std::vector<std::string> keys(1, session_id);
    // Awaited before the ensure begins, so it waits for a delete or id upgrade of the same session
    // that holds the lock. The guard is shared so that the blocking job can own it too.
    auto guard = std::make_shared<core::KeyedLifecycleGuard>(co_await acquire_session_lifecycle(state, std::move(keys)));
    co_return co_await ensure_session_sidecar_with_runtime_identity_override_lifecycle_held(
        std::move(state), std::move(session_id), std::move(workspace_path), std::move(owner),
        std::move(runtime_override), std::move(runtime_source_override), guard);
}

runtime::awaitable<Result<EnsureSidecarResult>> ensure_session_sidecar_with_lifecycle(SharedSidecarState state,
                                                                                    std::string session_id,
                                                                                    std::string workspace_path,
                                                                                    SidecarOwner owner) {
    // With no overrides, the engine comes from the session record or the agent's configuration, or
    // else is builtin.
    co_return co_await ensure_session_sidecar_with_runtime_identity_override_lifecycle(
        std::move(state), std::move(session_id), std::move(workspace_path), std::move(owner), std::nullopt,
        std::nullopt);
}

Result<std::optional<std::uint16_t>> get_session_sidecar_port(SidecarRegistry& registry, std::string_view session_id) {
    auto guard = PM_TRY(manager_of(registry).lock());
    return guard->get_session_port(session_id);
}

// ---- Release ----

Result<bool> release_session_sidecar(SidecarRegistry& registry, std::string_view session_id,
                                     const SidecarOwner& owner) {
    auto guard = PM_TRY(manager_of(registry).lock());
    // The pair tells whether a sidecar was found and whether losing this owner stopped it. True is
    // returned only for both, so false covers a sidecar that still runs as well as a session that
    // has none.
    const auto [found, stopped] = guard->remove_session_owner(session_id, owner);
    const std::string sid(session_id);
    if (found && stopped) {
        unified_log(LogLevel::Info, "[sidecar] Released owner " + owner.text() + " from session " + sid +
                                        ", Sidecar stopped (last owner)");
        return true;
    }
    if (found) {
        unified_log(LogLevel::Info, "[sidecar] Released owner " + owner.text() + " from session " + sid +
                                        ", Sidecar continues running");
        return false;
    }
    unified_log(LogLevel::Debug, "[sidecar] Session " + sid + " has no Sidecar to release owner " + owner.text() + " from");
    return false;
}

// ---- Owners outside the registry ----

runtime::awaitable<Result<bool>> has_persisted_session_owner(const SidecarNeighbours& n, std::string session_id) {
    // A failed goal lookup is passed on as an error instead of counting as "no owner", which could
    // let a session in use be deleted. The later questions are asked only while the answer is
    // still no.
    PM_CO_TRY(auto goal, co_await n.goal_keeps_session(session_id));
    if (goal) co_return true;
    if (co_await n.task_running_in_session(session_id)) co_return true;
    if (co_await n.task_protects_session(session_id)) co_return true;
    co_return false;
}

runtime::awaitable<Result<bool>> has_non_tab_session_owner(const SidecarNeighbours& n, std::string session_id) {
    // Widens the persisted owners by configured bindings and channel routes. The deletion command
    // asks this before it takes the lifecycle lock.
    PM_CO_TRY(auto persisted, co_await has_persisted_session_owner(n, session_id));
    if (persisted) co_return true;
    if (co_await n.configured_session_binding_exists(session_id)) co_return true;
    if (co_await n.channel_routes_session(session_id)) co_return true;
    co_return false;
}

// ---- Deletion ----

void to_json(nlohmann::json& j, const SessionDeleteCommandResult& result) {
    j = nlohmann::json::object();
    j["deleted"] = result.deleted;
    // Without a reason the key is left out, not written as null.
    if (result.reason) j["reason"] = *result.reason;
}

bool is_deletable_session_id(std::string_view session_id) {
    // The id becomes part of a URL path in delete_blocking, and the letters, digits and hyphens
    // allowed below cannot add a slash or a query. A length of 99 passes; an empty id or one of
    // 100 does not.
    if (session_id.empty() || session_id.size() > 99) return false;
    for (unsigned char c : session_id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

namespace {

constexpr auto kDeleteRequestTimeout = std::chrono::seconds(10);

// A refusal is a successful result with deleted set to false and a reason, so callers can tell it
// from a command that failed.
SessionDeleteCommandResult refused(std::string reason) { return {false, std::move(reason)}; }

// Any owner that is not a tab blocks, and so does a tab the caller did not list. With "t1"
// releasable, an owner tab t1 passes, but t1 together with t2 blocks. No owners at all means no
// block.
bool owners_block(SidecarManager& manager, const std::string& sid, const std::set<std::string>& releasable) {
    for (const auto& owner : manager.session_owners(sid)) {
        if (owner.kind != OwnerKind::Tab || !releasable.contains(owner.id)) return true;
    }
    return false;
}

Result<SessionDeleteCommandResult> delete_blocking(SidecarRegistry& registry, const std::string& sid,
                                                   const std::set<std::string>& releasable) {
    std::optional<std::uint16_t> healthy_port;
    {
        auto guard = PM_TRY(manager_of(registry).lock());
        if (owners_block(*guard, sid, releasable)) return refused("in-use");
        // Only a Healthy sidecar is asked about its activity; without one, healthy_port stays
        // empty and the question is skipped.
        if (auto* record = guard->get_session_sidecar(sid); record && record->state == SidecarState::Healthy) {
            healthy_port = record->port;
        }
    }
    if (healthy_port) {
        auto snapshot = check_sidecar_session_snapshot(*healthy_port);
        // Without an answer a busy session cannot be told from an idle one, so the deletion is
        // refused.
        if (!snapshot) return refused("activity-unavailable");
        if (snapshot->busy()) return refused("in-use");
    }
    auto guard = PM_TRY(manager_of(registry).lock());
    // The registry was unlocked during the snapshot and an owner may have joined, so the test is
    // repeated under the lock that is then kept for the request.
    if (owners_block(*guard, sid, releasable)) return refused("in-use");
    auto* global = guard->get_instance(kGlobalTabId);
    // The deletion is carried out by the global sidecar, which must be running and have given its
    // delete authority; the value goes into the request header.
    if (!global || !global->is_running() || !global->session_delete_authority) return refused("authority-unavailable");
    // The registry stays locked through the request, so no owner can appear before the answer.
    auto reply = agent_runtime::request_blocking(
        global->port, "DELETE", "/sessions/" + sid,
        {{"X-Brantovo-Session-Delete-Authority", *global->session_delete_authority}}, {}, kDeleteRequestTimeout);
    // No reply at all is an error, whereas the known HTTP refusals below become ordinary results
    // with a reason.
    if (!reply) return error("Failed to delete session: " + reply.error());
    // Called only when the session is gone, on a 2xx or a 404. After any other answer the listed
    // tabs stay its owners.
    auto release_tabs = [&] {
        for (const auto& tab : releasable) guard->release_tab_session(sid, tab);
    };
    if (reply->status >= 200 && reply->status <= 299) {
        release_tabs();
        return SessionDeleteCommandResult{true, std::nullopt};
    }
    switch (reply->status) {
    case 404: release_tabs(); return refused("not-found");
    case 403: return refused("protected-session");
    case 409: return refused("in-use");
    default: break;
    }
    // Any status not handled above ends here as an error, with the body included so that the cause
    // can be seen.
    return error("Global Sidecar failed to delete session (HTTP " + std::to_string(reply->status) +
                 (reply->reason.empty() ? "" : " " + reply->reason) + "): " + reply->body);
}

} // namespace

runtime::awaitable<Result<SessionDeleteCommandResult>> cmd_delete_session_if_unowned(
    SharedSidecarState state, std::string session_id, std::vector<std::string> releasable_tab_ids) {
    if (!is_deletable_session_id(session_id)) co_return refused("invalid-session-id");
    // A first look without the lifecycle lock, so a session plainly in use is refused without
    // waiting for that lock.
    PM_CO_TRY(auto non_tab, co_await has_non_tab_session_owner(state->neighbours(), session_id));
    if (non_tab) co_return refused("in-use");
    std::vector<std::string> keys(1, session_id);
    auto lifecycle = co_await acquire_session_lifecycle(state, std::move(keys));
    // Asked again now that the lifecycle lock is held, because an owner may have been stored while
    // this command waited for it.
    PM_CO_TRY(auto persisted, co_await has_persisted_session_owner(state->neighbours(), session_id));
    if (persisted) co_return refused("in-use");
    if (co_await state->neighbours().configured_session_binding_exists(session_id)) co_return refused("in-use");
    std::set<std::string> releasable(releasable_tab_ids.begin(), releasable_tab_ids.end());
    Result<SessionDeleteCommandResult> result = refused("in-use");
    auto job = [state, session_id, releasable]() { return delete_blocking(*state, session_id, releasable); };
    // The blocking thread does the HTTP calls and holds the registry guard, so neither stalls the
    // coroutine's own thread.
    try {
        result = co_await runtime::blocking(std::move(job));
    } catch (const std::exception& e) {
        result = error("Session deletion task failed: " + std::string(e.what()));
    }
    co_return result;
}

// ---- Tab sessions ----

runtime::awaitable<Result<bool>> cmd_upgrade_session_id(SharedSidecarState state, std::string old_session_id,
                                                        std::string new_session_id, std::string tab_id) {
    std::vector<std::string> keys;
    keys.push_back(old_session_id);
    keys.push_back(new_session_id);
    // Both ids are locked in a single call, so no ensure or delete that uses the lifecycle lock
    // can act on either session halfway through the change.
    auto lifecycle = co_await acquire_session_lifecycle(state, std::move(keys));
    {
        auto guard = manager_of(*state).lock();
        if (!guard) co_return error(kPoisoned);
        // A repeated call for the same tab answers true here, before the owner checks that could
        // otherwise turn a finished upgrade into false. The inner block also drops the registry
        // guard before the awaits that follow.
        if ((*guard)->session_id_upgrade_is_already_applied_for_tab(old_session_id, new_session_id, tab_id)) {
            co_return true;
        }
    }
    PM_CO_TRY(auto old_persisted, co_await has_persisted_session_owner(state->neighbours(), old_session_id));
    // An outside owner of either id stops the upgrade with false, which is a refusal and not an
    // error.
    if (old_persisted) co_return false;
    PM_CO_TRY(auto new_persisted, co_await has_persisted_session_owner(state->neighbours(), new_session_id));
    if (new_persisted) co_return false;
    auto guard = manager_of(*state).lock();
    if (!guard) co_return error(kPoisoned);
    // The registry's own owners are checked under the same guard that performs the upgrade, so
    // none can join in between.
    if ((*guard)->session_has_persistent_owners(old_session_id) ||
        (*guard)->session_has_persistent_owners(new_session_id)) {
        co_return false;
    }
    co_return (*guard)->upgrade_session_id_for_tab(old_session_id, new_session_id, tab_id);
}

runtime::awaitable<Result<bool>> cmd_session_has_persistent_owners(SharedSidecarState state, std::string session_id) {
    {
        // A broken lock is not an error here; its contents cannot be read, so only the outside
        // owners answer.
        auto guard = manager_of(*state).lock();
        // A yes from the registry saves the outside lookups. The guard ends with this block, so it
        // is not held across the await below.
        if (guard && (*guard)->session_has_persistent_owners(session_id)) co_return true;
    }
    co_return co_await has_non_tab_session_owner(state->neighbours(), session_id);
}

runtime::awaitable<Result<bool>> cmd_release_tab_session(SharedSidecarState state, std::string session_id,
                                                         std::string tab_id) {
    std::vector<std::string> keys(1, session_id);
    // Held until the release is done, so a tab does not leave in the middle of an ensure or delete
    // that holds this session's lifecycle lock.
    auto lifecycle = co_await acquire_session_lifecycle(state, std::move(keys));
    PM_CO_TRY(auto persisted, co_await has_persisted_session_owner(state->neighbours(), session_id));
    (void)persisted;
    auto guard = manager_of(*state).lock();
    if (!guard) co_return error(kPoisoned);
    co_return (*guard)->release_tab_session(session_id, tab_id);
}

Result<bool> cmd_reconcile_session_tab_activation(SidecarRegistry& registry, std::string_view session_id,
                                                  std::string_view tab_id) {
    // Takes only the registry lock, not the lifecycle lock, because the whole step is one call on
    // the manager.
    auto guard = PM_TRY(manager_of(registry).lock());
    return guard->reconcile_session_tab_activation(session_id, tab_id);
}

} // namespace pm::sidecar
