// sidecar/background.cpp: background completion and the session-state reads it makes.
#include "sidecar/background.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/agent_runtime.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/neighbours.hpp"
#include "sidecar/session_lifecycle.hpp"


namespace pm::sidecar {

using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;

namespace {

constexpr auto kSnapshotTimeout = 3s;

SidecarOwner background_owner(const std::string& session_id) { return SidecarOwner::background_completion(session_id); }

// The poll runs on the runtime of the command that started it; the registry keeps its handle.
void start_poll(const SharedSidecarState& state, std::string session_id, std::optional<std::uint64_t> generation) {
    auto poll = runtime::spawn(poll_background_completion(state, std::move(session_id), generation), "bg-completion-poll");
    state->background_polls().add(std::move(poll));
}

// What one poll carries from pass to pass.
struct PollProgress {
    std::string session_id;
    SidecarOwner owner;
    runtime::Clock::time_point start;
    std::uint32_t failures = 0;
    std::optional<std::uint64_t> current_generation;
};

// One pass after the pause, on the blocking pool (the registry's mutex is held across a sidecar
// start, and the state read waits up to 3 s): true once the poll has ended.
bool poll_pass(SidecarRegistry& state, PollProgress& p) {
    using Target = BackgroundPollTarget::Kind;
    using Release = BackgroundReleaseOutcome::Kind;
    const auto& sid = p.session_id;
    const auto& owner = p.owner;
    if (runtime::now() - p.start > kBackgroundSafetyTimeout) {
        unified_log(LogLevel::Warn, "[bg-completion] Session " + sid + " hit safety timeout (" +
                                        std::to_string(kBackgroundSafetyTimeout.count() / 60) + " min), stopping");
        auto released = release_session_sidecar(state, sid, owner);
        if (!released) {
            unified_log(LogLevel::Error, "[bg-completion] Failed to release timed-out owner for session " + sid + ": " +
                                             released.error());
            finish_background_completion(*state.neighbours().app, sid, false);
            return true;
        }
        finish_background_completion(*state.neighbours().app, sid, *released);
        return true;
    }
    BackgroundPollTarget target;
    {
        auto guard = manager_of(state).lock();
        if (!guard) return true;
        target = (*guard)->background_poll_target(sid, owner);
    }
    if (target.kind == Target::Wait) {
        p.failures = 0;
        unified_log(LogLevel::Debug, "[bg-completion] Session " + sid + " is recovering; waiting to rebind");
        return false;
    }
    if (target.kind == Target::Gone) {
        unified_log(LogLevel::Info, "[bg-completion] BackgroundCompletion owner removed for session " + sid +
                                        ", exiting poll");
        return true;
    }
    if (p.current_generation != target.generation) {
        unified_log(LogLevel::Info, "[bg-completion] Rebound session " + sid + " from generation " +
                                        pm::debug_optional(p.current_generation) + " to " +
                                        std::to_string(target.generation) + " (port " + std::to_string(target.port) +
                                        ")");
        p.current_generation = target.generation;
        p.failures = 0;
    }
    auto snapshot = check_sidecar_session_snapshot(target.port);
    {
        auto guard = manager_of(state).lock();
        if (!guard || !(*guard)->background_binding_is_current(sid, owner, target.generation, target.port)) {
            p.failures = 0;
            unified_log(LogLevel::Debug, "[bg-completion] Discarded stale response for session " + sid +
                                             " generation " + std::to_string(target.generation));
            return false;
        }
    }
    std::optional<TurnCompletion> completion;
    if (!snapshot) {
        ++p.failures;
        if (p.failures < kBackgroundFailureLimit) {
            unified_log(LogLevel::Warn, "[bg-completion] Session " + sid + " HTTP unreachable (" +
                                            std::to_string(p.failures) + "/" +
                                            std::to_string(kBackgroundFailureLimit) + "), retrying...");
            return false;
        }
    } else if (snapshot->busy()) {
        p.failures = 0;
        unified_log(LogLevel::Debug, "[bg-completion] Session " + sid + " still active (state: " +
                                         snapshot->session_state + "), continuing poll");
        return false;
    } else {
        completion = snapshot->completion;
    }
    BackgroundReleaseOutcome outcome;
    {
        auto guard = manager_of(state).lock();
        if (!guard) return true;
        outcome = (*guard)->release_background_owner_if_current(sid, owner, target.generation, target.port, completion);
    }
    if (outcome.kind == Release::StaleOwnerAttached) {
        p.failures = 0;
        return false;
    }
    if (outcome.kind == Release::StaleOwnerGone) return true;
    if (!snapshot) {
        unified_log(LogLevel::Warn, "[bg-completion] Session " + sid + " generation " +
                                        std::to_string(target.generation) + " HTTP unreachable " +
                                        std::to_string(p.failures) + " consecutive times, giving up");
    } else {
        unified_log(LogLevel::Info, "[bg-completion] Session " + sid + " finished on generation " +
                                        std::to_string(target.generation) + " (state: " + snapshot->session_state +
                                        ")");
        if (snapshot->completion_terminal && outcome.completion_claimed) {
            if (auto record = parse_json(*snapshot->completion_terminal)) {
                state.neighbours().submit_session_completion(*record);
            }
        }
    }
    finish_background_completion(*state.neighbours().app, sid, outcome.sidecar_stopped);
    return true;
}

} // namespace

void to_json(nlohmann::ordered_json& j, const BackgroundCompletionResult& result) {
    j = nlohmann::ordered_json::object();
    j["started"] = result.started;
    j["sessionId"] = result.session_id;
}

std::optional<SidecarSessionSnapshot> parse_session_snapshot(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& j = *parsed;
    auto state = j.find("sessionState");
    if (state == j.end() || !state->is_string()) return std::nullopt;
    SidecarSessionSnapshot out;
    out.session_state = state->get<std::string>();
    if (auto busy = j.find("isBusy"); busy != j.end() && !busy->is_null()) {
        if (!busy->is_boolean()) return std::nullopt;
        out.is_busy = busy->get<bool>();
    }
    if (auto terminal = j.find("completionTerminal"); terminal != j.end() && !terminal->is_null()) {
        if (!terminal->is_object()) return std::nullopt;
        out.completion_terminal = dump_compact(*terminal);
        auto sid = terminal->find("sessionId");
        auto turn = terminal->find("turnId");
        if (sid != terminal->end() && sid->is_string() && turn != terminal->end() && turn->is_string()) {
            out.completion = TurnCompletion{sid->get<std::string>(), turn->get<std::string>()};
        }
    }
    return out;
}

std::optional<SidecarSessionSnapshot> check_sidecar_session_snapshot(std::uint16_t port) {
    auto reply = agent_runtime::get_blocking(port, "/api/session-state", kSnapshotTimeout);
    if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
    return parse_session_snapshot(reply->body);
}

bool scan_turn_activity(const std::vector<std::uint16_t>& ports) {
    for (auto port : ports) {
        auto snapshot = check_sidecar_session_snapshot(port);
        if (snapshot && (snapshot->session_state == "running" || snapshot->session_state == "starting")) return true;
    }
    return false;
}

std::vector<std::uint16_t> healthy_session_ports(SidecarManager& manager) {
    std::vector<std::uint16_t> ports;
    for (auto& [id, record] : manager.sessions()) {
        if (record.state == SidecarState::Healthy) ports.push_back(record.port);
    }
    return ports;
}

void finish_background_completion(const core::AppHandleSlot& app, std::string_view session_id, bool sidecar_stopped) {
    unified_log(LogLevel::Info, "[bg-completion] Session " + std::string(session_id) +
                                    " background completion finished, sidecar_stopped: " +
                                    (sidecar_stopped ? "true" : "false"));
    nlohmann::json payload = {{"sessionId", std::string(session_id)}, {"sidecarStopped", sidecar_stopped}};
    app.emit_all("session:background-complete", payload);
}

Result<BackgroundCompletionResult> cmd_start_background_completion(SharedSidecarState state,
                                                                   const std::string& session_id) {
    using Kind = BackgroundAttachOutcome::Kind;
    const auto owner = background_owner(session_id);
    std::optional<std::pair<std::uint64_t, std::uint16_t>> binding;
    {
        auto guard = PM_TRY(manager_of(*state).lock());
        binding = guard->reusable_session_binding(session_id);
    }
    if (!binding) {
        unified_log(LogLevel::Debug, "[bg-completion] No running sidecar for session " + session_id);
        return BackgroundCompletionResult{false, session_id};
    }
    auto snapshot = check_sidecar_session_snapshot(binding->second);
    if (!snapshot) {
        unified_log(LogLevel::Warn, "[bg-completion] Unable to read session state for " + session_id);
        return error("Unable to read session activity for " + session_id);
    }
    if (!snapshot->busy()) {
        unified_log(LogLevel::Info, "[bg-completion] Session " + session_id + " is not busy, no background completion needed");
        return BackgroundCompletionResult{false, session_id};
    }
    std::uint64_t generation = binding->first;
    {
        auto guard = PM_TRY(manager_of(*state).lock());
        auto outcome = guard->attach_background_owner_if_current(session_id, owner, binding->first, binding->second);
        if (outcome.kind == Kind::AlreadyAttached) {
            unified_log(LogLevel::Info, "[bg-completion] Session " + session_id + " already has a BackgroundCompletion owner");
            return BackgroundCompletionResult::make(session_id);
        }
        if (outcome.kind == Kind::NotCurrent || outcome.kind == Kind::NoSessionSidecar) {
            outcome = guard->attach_background_owner_to_logical_session(session_id, owner);
            if (outcome.kind == Kind::AlreadyAttached) return BackgroundCompletionResult::make(session_id);
            if (outcome.kind == Kind::NotCurrent || outcome.kind == Kind::NoSessionSidecar) {
                return error("Sidecar disappeared during activity check for " + session_id);
            }
        }
        if (outcome.kind == Kind::Attached) generation = outcome.generation;
    }
    unified_log(LogLevel::Info, "[bg-completion] Added BackgroundCompletion owner to logical session " + session_id +
                                    " (observed generation Some(" + std::to_string(generation) + "))");
    start_poll(state, session_id, generation);
    return BackgroundCompletionResult::make(session_id);
}

Result<BackgroundCompletionResult> start_headless_background_completion(SharedSidecarState state,
                                                                        const std::string& session_id) {
    using Kind = BackgroundAttachOutcome::Kind;
    std::optional<std::uint64_t> generation;
    {
        auto guard = PM_TRY(manager_of(*state).lock());
        auto outcome = guard->attach_background_owner_to_logical_session(session_id, background_owner(session_id));
        switch (outcome.kind) {
        case Kind::Attached: generation = outcome.generation; break;
        case Kind::AttachedToRecovery: break;
        case Kind::AlreadyAttached:
            unified_log(LogLevel::Info, "[bg-completion] Session " + session_id + " already has a BackgroundCompletion owner");
            return BackgroundCompletionResult::make(session_id);
        case Kind::NoSessionSidecar:
            unified_log(LogLevel::Debug, "[bg-completion] No running sidecar for headless session " + session_id);
            return BackgroundCompletionResult{false, session_id};
        case Kind::NotCurrent: return BackgroundCompletionResult{false, session_id};
        }
    }
    unified_log(LogLevel::Info, "[bg-completion] Added headless BackgroundCompletion owner to logical session " +
                                    session_id + " (observed generation " + pm::debug_optional(generation) + ")");
    start_poll(state, session_id, generation);
    return BackgroundCompletionResult::make(session_id);
}

Result<bool> cmd_cancel_background_completion(SidecarRegistry& registry, std::string_view session_id) {
    const std::string sid(session_id);
    const auto owner = background_owner(sid);
    bool attached = false;
    {
        auto guard = PM_TRY(manager_of(registry).lock());
        for (const auto& o : guard->session_owners(sid)) attached = attached || o == owner;
    }
    if (!attached) {
        unified_log(LogLevel::Debug, "[bg-completion] No BackgroundCompletion owner to cancel for session " + sid);
        return false;
    }
    auto stopped = PM_TRY(release_session_sidecar(registry, sid, owner));
    unified_log(LogLevel::Info, "[bg-completion] Cancelled background completion for session " + sid +
                                    " (sidecar_stopped: " + (stopped ? "true" : "false") + ")");
    return true;
}

Result<std::vector<std::string>> cmd_get_background_sessions(SidecarRegistry& registry) {
    auto guard = PM_TRY(manager_of(registry).lock());
    return guard->get_background_session_ids();
}

runtime::awaitable<void> poll_background_completion(SharedSidecarState state, std::string session_id,
                                                    std::optional<std::uint64_t> starting_generation) {
    unified_log(LogLevel::Info, "[bg-completion] Starting polling for session " + session_id + " at generation " +
                                    pm::debug_optional(starting_generation));
    PollProgress progress{session_id, background_owner(session_id), runtime::now(), 0, starting_generation};
    for (;;) {
        co_await runtime::sleep_for(kBackgroundPollInterval);
        if (co_await runtime::blocking([&state, &progress] { return poll_pass(*state, progress); })) co_return;
    }
}

void BackgroundPolls::add(runtime::TaskHandle poll) {
    std::lock_guard lock(mutex_);
    std::erase_if(polls_, [](const runtime::TaskHandle& p) { return p.is_finished(); });
    polls_.push_back(std::move(poll));
}

std::vector<runtime::TaskHandle> BackgroundPolls::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(polls_, {});
}

runtime::awaitable<void> stop_background_polls(SidecarRegistry& registry) {
    auto polls = registry.background_polls().take_all();
    for (const auto& poll : polls) poll.abort();
    for (const auto& poll : polls) co_await poll.join();
}

} // namespace pm::sidecar
