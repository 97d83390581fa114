/*
 * Starts, stops and looks up sidecars kept under a tab id, and keeps one wake lock in step with AI
 * turns. A start passes from the tab id check and spawn permit through the startup barrier to an
 * attempt that can be retried on another port. The attempt spawns and records the child under the
 * registry lock, waits for health without it, then locks again to mark the record running. Other
 * threads can stop or replace the sidecar during that wait, so later steps look the record up
 * afresh. The Global Sidecar also depends on a shared intent, and its port file is written by a
 * separate publish step.
 */
#include "sidecar/instances.hpp"

#include "platform/wake_lock.hpp"
#include "sidecar/background.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"
#include "sidecar/health.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/neighbours.hpp"
#include "sidecar/runtime_identity.hpp"
#include "sidecar/spawn.hpp"
#include "sidecar/startup_barrier.hpp"
#include "core/utils/file_io.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pm::sidecar {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::LogLevel;
using core::unified_log;

// Assigning an empty object first discards whatever j held, and an ordered object keeps its keys
// in the order they are added here.
void to_json(nlohmann::ordered_json& j, const SidecarStatus& status) {
    j = nlohmann::ordered_json::object();
    j["running"] = status.running;
    j["port"] = status.port;
    j["agent_dir"] = status.agent_dir;
}

namespace {

std::string instance_url_for(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// A fresh private folder for one Global Sidecar process: created exclusively (0700) under the
// shared temporary directory, so a planted folder or link can never be adopted.
Result<fs::path> create_global_temp_dir(const fs::path& tmp_root) {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer that ends in a
    // null. The process id only makes the folder recognisable; the suffix makes it unique. For
    // process 412 the result could be brantovo-global-412-aB3xYz.
    std::string pattern = (tmp_root / ("brantovo-global-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return error(std::strerror(errno));
    return fs::path(pattern);
}

} // namespace

// ---- Port file ----

fs::path global_port_file_path(const std::optional<fs::path>& data_dir) {
    return data_dir ? *data_dir / "sidecar.port" : fs::path();
}

// Best effort: a failed write ends in a warning and not in an error, so
// publish_global_port_if_current still succeeds without the file. Mode 0600 keeps the port number
// readable by this user alone.
void write_global_port_file(const std::optional<fs::path>& data_dir, std::uint16_t port) {
    auto path = global_port_file_path(data_dir);
    if (path.empty()) return;
    if (auto written = core::utils::replace_file(path, std::to_string(port), {.mode = 0600}); !written) {
        unified_log(LogLevel::Warn, "[sidecar] Failed to write port file " + path.string() + ": " + written.error().text());
        return;
    }
    unified_log(LogLevel::Info, "[sidecar] Wrote CLI port file: " + debug_path(path) + " = " + std::to_string(port));
}

void remove_global_port_file(const std::optional<fs::path>& data_dir) {
    auto path = global_port_file_path(data_dir);
    if (path.empty()) return;
    // With an error_code, remove reports a failure there instead of throwing. Nobody reads it, so
    // a file that is missing or can't be deleted is no error for the callers.
    std::error_code ec;
    fs::remove(path, ec);
}

// ---- Starting ----

Result<std::uint16_t> start_tab_sidecar(SidecarRegistry& registry, const std::string& tab_id,
                                        std::optional<fs::path> agent_dir) {
    // The Global Sidecar gets a temporary folder of its own later, so a folder passed for it is a
    // caller's mistake, while other tabs must name the folder they serve. Both cases are refused
    // before a permit is taken or the intent changes.
    const bool global = tab_id == kGlobalTabId;
    if (global && agent_dir) return error("Global Sidecar '" + tab_id + "' must not receive an agent directory");
    if (!global && !agent_dir) return error("Session Sidecar '" + tab_id + "' requires an agent directory");
    // The permit lives in this frame until the start returns, so it covers all retries.
    auto permit = registry.spawn_gate()->begin_spawn_permit();
    if (!permit) return error(permit.error());
    if (global) {
        // The intent has to be set before the attempt, which refuses a Global start unless it
        // finds DesiredRunning. The lock ends with this block because the attempt takes it itself.
        auto guard = PM_TRY(manager_of(registry).lock());
        guard->set_global_intent_running("start-request");
    }
    return start_tab_sidecar_admitted(registry, tab_id, std::move(agent_dir), !global, *permit);
}

namespace {

// One start, telling `retry` its port and whether its child exited.
Result<std::uint16_t> start_tab_sidecar_once(SidecarRegistry& registry, const std::string& tab_id,
                                             const std::optional<fs::path>& agent_dir, bool session_role,
                                             const platform::SpawnPermit& permit, PortRetry& retry) {
    // The role comes from session_role and not from tab_id, so a caller must pass false for the
    // global id and for no other. A mismatch would apply the intent and port file rules to the
    // wrong tab.
    const bool global = !session_role;
    std::uint16_t port = 0;
    std::uint64_t generation = 0;
    pid_t child_pid = 0;
    {
        // The lock is held from the look at the existing instance through the spawn to the insert,
        // so two starts of one tab can't both spawn. It ends before the health wait, which can
        // last minutes and whose liveness test takes the same lock.
        auto guard = PM_TRY(manager_of(registry).lock());
        SidecarManager& m = *guard;
        // Tested in each attempt, so a stop that comes between two attempts ends the start and the
        // sidecar isn't brought back.
        if (global && m.global_intent() != GlobalSidecarIntent::DesiredRunning)
            return error("Global Sidecar start canceled because it is no longer desired");
        // Starting a running tab again changes nothing: the caller gets the existing port.
        if (auto* existing = m.get_instance(tab_id); existing && existing->is_running()) {
            unified_log(LogLevel::Info, "[sidecar] Tab " + tab_id + " already has running instance on port " +
                                            std::to_string(existing->port));
            return existing->port;
        }
        // A record that no longer runs is dropped as soon as this condition has been evaluated,
        // before the new child starts. For the Global Sidecar the port file goes too, so the
        // command-line tool doesn't find the port of a sidecar that is gone.
        if (m.remove_instance(tab_id) && global) remove_global_port_file(registry.neighbours().data_dir);

        // Both lookups come before the port allocation, so a missing runtime or script fails
        // without using up a port.
        auto node = find_node_executable_inner(registry.resources(), registry.programs());
        if (!node) return error(diagnose_node_not_found(registry.resources()));
        auto script = find_server_script_inner(registry.resources());
        if (!script) return error("Server script not found");

        port = PM_TRY(m.allocate_port());
        retry.starting_on(port);
        std::optional<std::string> folder_text;
        if (agent_dir) folder_text = agent_dir->string();
        unified_log(LogLevel::Info, "[sidecar] Starting for tab " + tab_id + " on port " + std::to_string(port) +
                                        ", agent_dir: " + debug_optional(folder_text));

        SidecarCommand command;
        command.program = *node;
        append_sidecar_entrypoint_args(command, *script, port, session_role);
        auto token = configure_session_delete_authority(command, session_role);
        if (global) command.arg("--no-pre-warm");
        // Ends up as the folder the process is told to use, either the caller's or the temporary
        // one made below. The instance keeps it, so status queries show the temporary folder for
        // the Global Sidecar.
        std::optional<fs::path> record_dir = agent_dir;
        if (agent_dir) {
            command.arg("--agent-dir");
            command.arg(agent_dir->string());
        } else {
            const auto& tmp_root = registry.temp_dir();
            // For messages only: the real name has a suffix that isn't known before the folder
            // exists.
            auto shown = tmp_root / ("brantovo-global-" + std::to_string(::getpid()));
            unified_log(LogLevel::Info, "[sidecar] Creating temp agent directory: " + debug_path(shown));
            auto created = create_global_temp_dir(tmp_root);
            // Nothing has to be undone on this path, as no generation is drawn and no process
            // spawned yet.
            if (!created) {
                auto text = "[sidecar] Failed to create temp directory " + debug_path(shown) + ": " + created.error() +
                            ". Check permissions on TEMP directory (" + tmp_root.string() +
                            "). This directory is required for Global Sidecar to store runtime data.";
                unified_log(LogLevel::Error, text);
                return error(text);
            }
            record_dir = *created;
            command.arg("--agent-dir");
            command.arg(created->string());
        }

        set_working_dir_for_script(command, *script);
        unified_log(LogLevel::Info, "[sidecar] Working directory set to: " + command.working_dir.string());
        const auto& neighbours = registry.neighbours();
        neighbours.apply_proxy_to_subprocess(command);
        // A missing port and port 0 are treated alike: the variable isn't set by this line.
        if (auto mport = neighbours.management_port(); mport && *mport != 0)
            command.set_env("BRANTOVO_MANAGEMENT_PORT", std::to_string(*mport));

        // Drawn before the spawn because the child receives the number in its environment. A later
        // start of the same tab draws another number, and by that the check after the health wait
        // notices that this start has been overtaken.
        generation = m.next_generation(tab_id);
        if (global)
            unified_log(LogLevel::Info, "[sidecar-global] action=candidate-reserved generation=" +
                                            std::to_string(generation) + " port=" + std::to_string(port));
        command.set_env("BRANTOVO_SIDECAR_ID", tab_id);
        command.set_env("BRANTOVO_SIDECAR_GENERATION", std::to_string(generation));
        if (!global && agent_dir) {
            if (auto runtime = resolve_agent_runtime_from_config(registry.neighbours().data_dir, agent_dir->string()))
                command.set_env("BRANTOVO_RUNTIME", *runtime);
        }

        std::optional<std::string> exe_text;
        if (auto exe = current_exe()) exe_text = exe->string();
        unified_log(LogLevel::Info, "[sidecar] current_exe = " + debug_optional(exe_text));
        unified_log(LogLevel::Info, "[sidecar] Spawning: bun=" + debug_path(*node) + ", script=" + debug_path(*script) +
                                        ", port=" + std::to_string(port) + ", is_global=" + (global ? "true" : "false"));
        auto spawned = spawn_sidecar_process(command, permit);
        if (!spawned) {
            // No record owns anything yet, so the generation and the temporary folder are undone
            // by hand. The folder is deleted for the Global Sidecar only; an agent folder belongs
            // to the caller and must survive.
            m.remove_generation(tab_id);
            if (global && record_dir) {
                std::error_code ec;
                fs::remove_all(*record_dir, ec);
            }
            unified_log(LogLevel::Error, "[sidecar] Failed to spawn: " + spawned.error());
            return error("Failed to spawn sidecar: " + spawned.error());
        }
        unified_log(LogLevel::Info, "[sidecar] Process spawned with pid: " + std::to_string(spawned->pid()));
        // The readers and the pid are taken while spawned still holds the child, which moves into
        // the instance further down.
        start_log_readers(*spawned, tab_id, false);
        child_pid = spawned->pid();

        SidecarInstance instance;
        instance.agent_dir = record_dir;
        instance.session_delete_authority = token;
        instance.started_at = runtime::now();
        instance.port = port;
        // Stays false until the health check has passed. The record is inserted all the same, so
        // that a stop can find and end a sidecar that is still starting.
        instance.running = false;
        instance.is_global = global;
        auto state = try_wait_child(*spawned);
        // The instance takes the child before its state is judged, so the child has an owner on
        // both paths and dropping the instance is enough to clean up.
        instance.child.emplace(std::move(*spawned));
        if (state.kind == ChildState::Kind::Exited) {
            retry.child_exited();
            // During this pause the log readers started above can still deliver the child's last
            // output ahead of the error line.
            runtime::sleep_blocking_real(100ms);
            unified_log(LogLevel::Error,
                        "[sidecar] Process exited immediately with status: " + describe_wait_status(state.status));
            // The instance was not inserted, so remove_instance can't clear the generation on this
            // path.
            m.remove_generation(tab_id);
            // Dropping the record terminates the group and removes the temporary folder.
            { SidecarInstance gone = std::move(instance); }
            return error(diagnose_immediate_exit(state.status, *node));
        }
        m.insert_instance(tab_id, std::move(instance));
    }

    // Tells whether the record made by this start still exists with a running child. It looks the
    // tab up by id each time and keeps no pointer, since a stop or a newer start may destroy the
    // record between two calls. Another port means that another start owns the tab. A failed lock
    // says nothing about the child and counts as alive.
    auto our_child_alive = [&registry, tab_id, port]() {
        auto guard = manager_of(registry).lock();
        if (!guard) return true;
        auto* inst = (*guard)->get_instance(tab_id);
        if (!inst || inst->port != port) return false;
        // Failed counts as gone just like Exited, so a child whose state can't be read ends the
        // wait early.
        return try_wait_child(inst->child).kind == ChildState::Kind::Running;
    };
    auto health = wait_for_health(port, child_pid, our_child_alive);
    // Another process may have taken the port after our child died: its answer is not ours.
    if (health && !our_child_alive())
        health = error("Sidecar process exited during health check on port " + std::to_string(port));

    if (health) {
        auto guard = PM_TRY(manager_of(registry).lock());
        SidecarManager& m = *guard;
        auto* inst = m.get_instance(tab_id);
        // Generation and intent matter for the Global Sidecar alone. Other tabs are marked running
        // if their record is still there, and their port is returned in either case.
        if (!global) {
            if (inst) inst->running = true;
            return port;
        }
        // The lock was free during the wait, so ownership is established again. If this start drew
        // generation 7 and a stop and a new start have since drawn 8, current is false and the
        // newer record stays untouched. same_port also covers a record that has vanished, so inst
        // is not null where it is used.
        const bool current = m.current_generation(tab_id) == generation;
        const bool same_port = inst && inst->port == port;
        if (current && same_port && m.global_intent() == GlobalSidecarIntent::DesiredRunning) {
            inst->running = true;
            unified_log(LogLevel::Info, "[sidecar-global] action=candidate-ready generation=" +
                                            std::to_string(generation) + " port=" + std::to_string(port));
            return port;
        }
        // The record is still ours and just the intent has changed, so the sidecar is taken down
        // with its port file. In other cases the tab is empty or belongs to another start, and
        // removing by tab id would hit that one.
        if (current && same_port) {
            m.remove_instance(tab_id);
            remove_global_port_file(registry.neighbours().data_dir);
        }
        return error("Global Sidecar candidate is no longer current or desired");
    }

    std::string text = health.error();
    unified_log(LogLevel::Error, "[sidecar] Health check failed: " + text);
    auto guard = manager_of(registry).lock();
    if (!guard) return error(text);
    SidecarManager& m = **guard;
    auto* inst = m.get_instance(tab_id);
    // A Global record must match both generation and port before it is touched, because a newer
    // start may have put it there.
    if (inst && (!global || (m.current_generation(tab_id) == generation && inst->port == port))) {
        // Read before the removal: dropping the record ends the process, and afterwards nobody
        // could tell whether it had died by itself.
        auto state = try_wait_child(inst->child);
        std::string suffix;
        switch (state.kind) {
        case ChildState::Kind::Exited:
            suffix = " | process exited: " + describe_wait_status(state.status);
            // Only an exit is passed to retry; a child that is alive but silent is not reported as
            // exited.
            retry.child_exited();
            break;
        case ChildState::Kind::Failed: suffix = " | try_wait error: " + state.error; break;
        case ChildState::Kind::Running:
            suffix = " | process alive but not listening. Possible causes: antivirus slow-scanning bun.exe, or port "
                     "conflict";
            break;
        }
        unified_log(LogLevel::Error, "[sidecar]" + suffix);
        text += suffix;
        m.remove_instance(tab_id);
        if (global) {
            remove_global_port_file(registry.neighbours().data_dir);
            unified_log(LogLevel::Error, "[sidecar-global] action=candidate-readiness-failed generation=" +
                                             std::to_string(generation) + " port=" + std::to_string(port) +
                                             " error=" + text);
        }
    }
    return error(text);
}

} // namespace

// Runs the waits that are needed once, then hands the attempt to start_with_port_retry. Both share
// retry: the attempt notes its port and a child's exit in it, and its callback moves the registry
// on from a lost port. The permit is borrowed and must outlive the call.
Result<std::uint16_t> start_tab_sidecar_admitted(SidecarRegistry& registry, const std::string& tab_id,
                                                 std::optional<fs::path> agent_dir, bool session_role,
                                                 const platform::SpawnPermit& permit) {
    raise_open_files_limit_once();
    // Comes before the first attempt, so a failed wait for the startup cleanup ends the call with
    // nothing spawned.
    PM_TRY_VOID(wait_for_startup_cleanup(*registry.startup_barrier(), StartupCleanupBarrier::kWaitLimit));
    PortRetry retry("[sidecar] Tab " + tab_id, [&registry] { registry.step_past_lost_port(); });
    return start_with_port_retry(
        retry, [&] { return start_tab_sidecar_once(registry, tab_id, agent_dir, session_role, permit, retry); });
}

// ---- Stopping and queries ----

Result<void> stop_tab_sidecar(SidecarRegistry& registry, const std::string& tab_id) {
    const bool global = tab_id == kGlobalTabId;
    {
        auto guard = PM_TRY(manager_of(registry).lock());
        SidecarManager& m = *guard;
        // The intent changes in the same locked section as the removal. A Global start that is
        // waiting for health then finds it stopped when it takes the lock again.
        if (global) m.set_global_intent_stopped("explicit-tab-stop");
        auto removed = m.remove_instance(tab_id);
        if (!removed) {
            unified_log(LogLevel::Debug, "[sidecar] No instance found for tab " + tab_id);
        } else {
            unified_log(LogLevel::Info,
                        "[sidecar] Stopped instance for tab " + tab_id + " on port " + std::to_string(removed->port));
            // The record is dropped while the lock is held, so the old process group is told to
            // end before another start can take the tab.
            removed.reset();
        }
    }
    // Done even when no instance was found, which also clears a file left over from an earlier
    // run.
    if (global) remove_global_port_file(registry.neighbours().data_dir);
    return ok();
}

Result<std::string> get_tab_server_url(SidecarRegistry& registry, const std::string& tab_id) {
    auto guard = PM_TRY(manager_of(registry).lock());
    SidecarManager& m = *guard;
    if (auto* inst = m.get_instance(tab_id); inst && inst->is_running()) return instance_url_for(inst->port);
    // The tab id serves as session hint and as owner. For tab t1 this first looks for a session
    // named t1, then for the one session that tab t1 owns. An instance that isn't running ends up
    // here as well.
    auto binding = PM_TRY(m.resolve_session_sidecar_for_frontend_owner(tab_id, SidecarOwner::tab(tab_id)));
    return instance_url_for(binding.port);
}

Result<SidecarStatus> get_tab_sidecar_status(SidecarRegistry& registry, const std::string& tab_id) {
    auto guard = PM_TRY(manager_of(registry).lock());
    SidecarManager& m = *guard;
    SidecarStatus status;
    if (auto* inst = m.get_instance(tab_id)) {
        if (inst->agent_dir) status.agent_dir = inst->agent_dir->string();
        status.port = inst->port;
        status.running = inst->is_running();
        return status;
    }
    // Sessions are keyed by session id, so the tab's session is found by going through the owners.
    const auto owner = SidecarOwner::tab(tab_id);
    SessionSidecar* found = nullptr;
    int count = 0;
    for (auto& [id, record] : m.sessions()) {
        if (record.owners.count(owner)) {
            found = &record;
            ++count;
        }
    }
    // With no match, or with several, the default status is returned: not running, port 0, empty
    // folder. An ambiguous tab is not guessed at.
    if (count == 1) {
        status.agent_dir = found->agent_dir.string();
        status.port = found->port;
        status.running = found->state == SidecarState::Healthy && !found->is_dead();
    }
    return status;
}

// Checks and writes under one lock. A stop either comes first and makes the checks fail, or comes
// later and removes the file written here.
Result<void> publish_global_port_if_current(SidecarRegistry& registry, std::uint16_t port) {
    auto guard = PM_TRY(manager_of(registry).lock());
    SidecarManager& m = *guard;
    const std::string tab(kGlobalTabId);
    // Generation 0 means that no start holds the tab at present.
    if (m.global_intent() != GlobalSidecarIntent::DesiredRunning || m.current_generation(tab) == 0)
        return error("Global Sidecar stopped before publishing its CLI port");
    auto* inst = m.get_instance(tab);
    if (!inst) return error("Global Sidecar candidate disappeared before CLI publish");
    if (inst->port != port || !inst->is_running())
        return error("Global Sidecar candidate is not current and healthy for CLI publish");
    write_global_port_file(registry.neighbours().data_dir, port);
    return ok();
}

// Moves dead sessions that still have owners into recovery, then lists the recoveries that are
// due. The caller holds the registry lock and does the restarts.
std::vector<std::string> recovery_dispatch_candidates(SidecarManager& manager, runtime::Clock::time_point earliest,
                                                      bool suspended) {
    if (suspended) return {};
    std::vector<std::string> dead;
    // The ids are collected first because begin_session_sidecar_replacement erases from the map
    // that this loop walks.
    for (auto& [id, record] : manager.sessions())
        if (record.is_dead() && !record.owners.empty()) dead.push_back(id);
    for (const auto& id : dead) manager.begin_session_sidecar_replacement(id);
    // Read after the moves above, so entries stamped during them are due in this same call.
    // earliest can only shift the limit forward: with the clock at 100 s and earliest at 110 s, a
    // retry set for 105 s is already due.
    const auto t = std::max(earliest, runtime::now());
    std::vector<std::string> due;
    for (auto& [id, recovering] : manager.recovering())
        if (!recovering.sidecar.owners.empty() && recovering.next_retry_at <= t) due.push_back(id);
    std::sort(due.begin(), due.end());
    return due;
}

namespace {

// Forgets the assertion even if the release reports an error, so the monitor can acquire a new one
// for the next turn.
void release_turn_assertion(std::unique_ptr<platform::HeldWakeLock>& held, bool log) {
    if (!held) return;
    auto id = held->id();
    if (auto released = held->release(); !released)
        unified_log(LogLevel::Warn, "[wake-lock] IOPMAssertionRelease failed: id=" + std::to_string(id) +
                                        " ret=" + released.error());
    held.reset();
    if (log) unified_log(LogLevel::Debug, "[wake-lock] released — no active AI turns");
}

} // namespace

runtime::awaitable<void> monitor_turn_wake_lock(SharedSidecarState sidecars, std::shared_ptr<std::atomic<bool>> stop,
                                                std::shared_ptr<platform::WakeLocks> wake_locks) {
    // Only this task touches it, but it is handed to blocking-pool jobs by pointer.
    auto held = std::make_shared<std::unique_ptr<platform::HeldWakeLock>>();
    for (;;) {
        // Sleeping at the top makes the early continue below wait a full period too. A stop is
        // therefore noticed up to one period late.
        co_await runtime::sleep_for(kTurnMonitorPeriod);
        if (stop && stop->load()) {
            co_await runtime::blocking([held] { release_turn_assertion(*held, false); });
            co_return;
        }
        std::vector<std::uint16_t> ports;
        {
            auto guard = manager_of(*sidecars).lock();
            if (!guard) {
                // Without the registry nobody can tell whether a turn is active, so the assertion
                // is given up and not held on a guess.
                co_await runtime::blocking([held] { release_turn_assertion(*held, false); });
                continue;
            }
            // Only the port numbers leave the locked section; the scan then runs without holding
            // up other users of the registry.
            ports = healthy_session_ports(**guard);
        }
        std::optional<bool> active;
        try {
            active = co_await runtime::blocking([ports] { return scan_turn_activity(ports); });
        } catch (const std::exception&) {
            // A failed scan counts as no active turn below, so an assertion that is held gets
            // released.
            active.reset();
        }
        // Acts on changes only: it acquires when a turn is active and nothing is held, and
        // releases when something is held and no turn is known. The loop awaits the job, so two
        // jobs don't use held at once.
        co_await runtime::blocking([held, active, wake_locks] {
            if (active && *active && !*held) {
                if (!wake_locks) return;
                auto acquired = wake_locks->acquire("active AI turn");
                if (!acquired) {
                    unified_log(LogLevel::Warn, "[wake-lock] turn wake-lock acquire failed: " + acquired.error() +
                                                    " — continuing without protection");
                    // held stays empty, so the next round tries again while the turn lasts.
                    return;
                }
                *held = std::move(*acquired);
                unified_log(LogLevel::Debug, "[wake-lock] acquired — an AI turn is active");
            } else if (!(active && *active) && *held) {
                release_turn_assertion(*held, true);
            }
        });
    }
}

} // namespace pm::sidecar
