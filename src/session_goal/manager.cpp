/*
 * Keeps one goal per session, in memory and in a store, and carries it through creation, turns,
 * pause and its end. A change to an existing goal goes through commit; the caller then acts on the
 * committed copy by emitting the event, starting or canceling tasks and talking to the sidecar.
 * Where both are needed, the session lifecycle is taken before the state lock, while tasks_mutex_
 * guards the task tables. A turn is claimed under a queue id and a sidecar generation, and
 * finalize or abort clears it and, for an active goal, leads to the next continuation.
 */
#include "session_goal/manager.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "core/workspace_path.hpp"
#include "desktop/notification.hpp"
#include "net/http_types.hpp"
#include "net/loopback_client.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "pm/take_entry.hpp"
#include "pm/time_text.hpp"
#include "sidecar/registry.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "tasks/neighbours.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <chrono>

namespace pm::session_goal {

using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

constexpr const char* kIdentityChanged = "Goal identity changed";
constexpr const char* kAlreadyTerminal = "Goal is already terminal";
constexpr std::chrono::seconds kDeliveryRetry{30};
constexpr std::chrono::seconds kCleanupRetry{3};
// Pause and resume wait for this request with the session lifecycle held, so the limit also bounds
// how long one stop request can keep that session's other lifecycle work waiting.
constexpr std::chrono::milliseconds kStopTimeout{30000};

Instant goal_now() { return runtime::wall_now(); }

// The guard has to stay in the caller's scope for as long as the session must hold still. A method
// that already holds it calls abort_turn_with_lifecycle, not abort_turn, which would ask for the
// same session again.
awaitable<core::KeyedLifecycleGuard> hold_session_lifecycle(sidecar::SharedSidecarState sidecars,
                                                            std::string session_id) {
    co_return co_await sidecar::acquire_session_lifecycle(std::move(sidecars), {std::move(session_id)});
}

// Both sides are normalized first, so two spellings of one workspace path can still match.
bool same_workspace(std::string_view a, std::string_view b) {
    return core::workspace_path::normalize_workspace_path_identity(a) == core::workspace_path::normalize_workspace_path_identity(b);
}

std::string trimmed_text(std::string_view text) { return std::string(core::text::trim(text)); }

std::string new_goal_id() {
    std::string id = "goal_";
    for (char c : uuid_v4())
        if (c != '-') id += c;
    return id;
}

// The revision counts changes of whatever kind, the control revision those that make scheduled
// work outdated. From revision 7 and control 2, a claim gives 8 and 2, and a pause after it 9 and
// 3. At the maximum a counter stays put instead of wrapping to zero.
void bump_revisions(SessionGoal& g, Instant now, bool control) {
    g.updated_at = now;
    g.revision = saturating_add(g.revision, 1);
    if (control) g.control_revision = saturating_add(g.control_revision, 1);
}

// Pausing a paused goal succeeds and leaves it untouched, so commit reports no change and the
// callers emit no event.
GoalResult<void> apply_pause(SessionGoal& g, Instant now) {
    if (is_terminal(g.status)) return goal_fail(GoalMutationError::terminal(kAlreadyTerminal));
    if (g.status == GoalStatus::active) {
        g.status = GoalStatus::paused;
        bump_revisions(g, now, true);
    }
    return {};
}

// The count in the text is written out here, not taken from kFailureLimit, which decides when a
// goal becomes blocked.
std::string failure_block_reason(const std::optional<std::string>& error_text) {
    std::string reason = "Goal stopped after 10 consecutive execution failures";
    if (error_text) reason += ": " + *error_text;
    return reason;
}

} // namespace

// ---- The IM seam's least behaviour ----

awaitable<std::optional<GoalChannelTarget>> GoalImChannels::find_channel_for_session(std::string) {
    // With no channel found, flush_delivery_outbox_once answers false, so the queued text stays in
    // the outbox for a later round.
    co_return std::nullopt;
}
awaitable<std::vector<std::string>> GoalImChannels::bound_session_ids() { co_return std::vector<std::string>{}; }

// ---- Shared rules ----

std::optional<std::string> end_condition_reason(const SessionGoal& goal, Instant now) {
    const auto& end = goal.end_conditions;
    // The deadline is tested first, so it supplies the reason when both conditions are met. The
    // very instant of the deadline already counts as reached.
    if (end.deadline && now >= *end.deadline) return std::string("Goal deadline reached");
    // turn_count holds finished turns. With a maximum of 3, claims pass at counts 0, 1 and 2, and
    // the fourth is refused at count 3.
    if (end.max_executions && goal.turn_count >= *end.max_executions) return std::string("Goal maximum executions reached");
    return std::nullopt;
}

std::string truncate_delivery_text(std::string text) {
    // Cutting at the raw byte limit could split a multi-byte character, so the cut is placed on a
    // character boundary.
    text.resize(utf8_floor(text, kDeliveryTextLimit));
    return text;
}

// A 2xx status alone does not prove the stop. A 200 with success false and error "busy" yields the
// error "busy", and a 200 with an empty object yields the general refusal at the end.
Result<void> validate_stop_confirmation(int status, std::string_view body) {
    if (status < 200 || status > 299)
        return error("/goal/stop returned HTTP " + std::to_string(status) + " " + std::string(net::reason_phrase(status)) +
                     ": " + std::string(body));
    auto parsed = parse_json(body);
    if (!parsed) return error("parse /goal/stop response: " + parsed.error());
    const Json& j = *parsed;
    if (j.is_object()) {
        auto flag = [&](const char* key) {
            // The type is checked before the value is read, so a string such as "true" does not
            // count as confirmation and a wrong type does not throw.
            auto it = j.find(key);
            return it != j.end() && it->is_boolean() && it->get<bool>();
        };
        // An already stopped goal counts as confirmed, which lets a caller repeat a stop whose
        // first answer was lost.
        if (flag("success") || flag("alreadyStopped")) return ok();
        if (auto it = j.find("error"); it != j.end() && it->is_string()) return error(it->get<std::string>());
    }
    return error("VedadorEduzir did not confirm the Goal-scoped stop");
}

// With no turn recorded there is nothing to mix up, so the check passes. It fails when another
// turn has taken the place of the one being stopped: a confirmation for q1 must not be applied to
// q2.
Result<void> validate_goal_stop_identity(const SessionGoal& goal, std::string_view queue_id) {
    if (!goal.current_turn || goal.current_turn->queue_id == queue_id) return ok();
    return error("Goal turn identity changed before stop confirmation");
}

// The index is the number of failures in a row and the result is in seconds: 1 gives 3, 2 gives
// 10, 3 gives 30, 4 gives 60, 5 gives 120, and from 6 on it stays at 300.
std::uint64_t failure_backoff(std::uint32_t n) {
    static constexpr std::uint64_t kTable[] = {3, 3, 10, 30, 60, 120};
    return n < 6 ? kTable[n] : 300;
}

// An unreadable registry is an error, while a session without a sidecar or with another generation
// is a plain false. Callers need the difference: false means the turn is stale, an error means
// that nothing is known.
GoalResult<bool> sidecar_generation_is_current(sidecar::SidecarRegistry& registry, std::string_view session_id,
                                               std::uint64_t generation) {
    auto current = registry.generation_for(session_id);
    if (!current) return goal_fail(GoalMutationError::other("Sidecar lock poisoned: " + current.error()));
    return current->has_value() && **current == generation;
}

// ---- Construction and reading ----

std::shared_ptr<SessionGoalManager> SessionGoalManager::create(std::filesystem::path data_dir, GoalNeighbours n) {
    // The manager has to be owned by a shared_ptr, because its background tasks get their hold on
    // it through shared_from_this.
    return std::shared_ptr<SessionGoalManager>(new SessionGoalManager(std::move(data_dir), std::move(n)));
}

SessionGoalManager::SessionGoalManager(std::filesystem::path data_dir, GoalNeighbours n)
    : store_path_(store_path_in(data_dir)), neighbours_(std::move(n)) {
    // Delivery calls im without a null check and relies on this default. The sidecars and the
    // notifier may stay null and are tested where they are used.
    if (!neighbours_.im) neighbours_.im = std::make_shared<GoalImChannels>();
    auto loaded = load(store_path_);
    if (loaded) {
        goals_ = std::move(*loaded);
    } else {
        // Construction goes on with an empty map. The stored error then makes reads, creation and
        // commit return store_corrupt, so the unreadable store is not overwritten with that empty
        // map.
        load_error_ = loaded.error();
        unified_log(LogLevel::Error, "[Goal] Session Goal store unavailable: " + *load_error_);
    }
}

SessionGoalManager::~SessionGoalManager() = default;

std::optional<std::string> SessionGoalManager::load_error() const { return load_error_; }

// The handle arrives after construction, when other threads may already be asking for it, hence a
// mutex of its own.
void SessionGoalManager::set_app_handle(std::shared_ptr<core::AppHandle> handle) {
    std::lock_guard lock(app_mutex_);
    app_ = std::move(handle);
}

std::shared_ptr<core::AppHandle> SessionGoalManager::app_handle() const {
    std::lock_guard lock(app_mutex_);
    // Returning a shared_ptr copy keeps the handle alive for the caller after the lock is gone.
    return app_;
}

awaitable<GoalResult<std::optional<SessionGoal>>> SessionGoalManager::get(std::string goal_id) {
    auto guard = co_await state_lock_.read();
    if (load_error_) co_return goal_fail(GoalMutationError::store_corrupt(*load_error_));
    // The map is keyed by session id, so finding a goal by its own id takes a walk. The id of a
    // goal replaced by a newer one in its session is no longer found, which callers report as a
    // changed identity.
    for (const auto& [key, goal] : goals_)
        if (goal.id == goal_id) co_return std::optional<SessionGoal>(goal);
    co_return std::optional<SessionGoal>{};
}

// The caller gets a copy that may be outdated once the read lock is released. A decision based on
// it has to be checked again inside commit, as resume_goal does with the control revision.
awaitable<GoalResult<std::optional<SessionGoal>>> SessionGoalManager::get_for_session(
    std::string session_id, std::optional<std::string> workspace_path, bool include_terminal) {
    auto guard = co_await state_lock_.read();
    if (load_error_) co_return goal_fail(GoalMutationError::store_corrupt(*load_error_));
    auto it = goals_.find(session_id);
    if (it == goals_.end()) co_return std::optional<SessionGoal>{};
    const SessionGoal& goal = it->second;
    if (!include_terminal && is_terminal(goal.status)) co_return std::optional<SessionGoal>{};
    // A goal under another workspace looks the same to the caller as no goal, not as an error.
    if (workspace_path && !same_workspace(*workspace_path, goal.workspace_path))
        co_return std::optional<SessionGoal>{};
    co_return std::optional<SessionGoal>(goal);
}

// Copies are handed out so that callers can abort turns while walking the list; holding the read
// lock during that walk would block the write lock commit needs.
awaitable<GoalResult<std::vector<SessionGoal>>> SessionGoalManager::startup_snapshot() {
    auto guard = co_await state_lock_.read();
    if (load_error_) co_return goal_fail(GoalMutationError::store_corrupt(*load_error_));
    std::vector<SessionGoal> out;
    out.reserve(goals_.size());
    for (const auto& [key, goal] : goals_) out.push_back(goal);
    co_return out;
}

// Terminal goals are fetched too, which leaves the decision to unfinished(). A store error is
// passed on instead of becoming false, which would read as a session nobody needs.
awaitable<Result<bool>> SessionGoalManager::goal_keeps_session(std::string session_id) {
    auto found = co_await get_for_session(std::move(session_id), std::nullopt, true);
    if (!found) co_return error(found.error().display());
    co_return found->has_value() && (*found)->unfinished();
}

// ---- Commit ----

awaitable<GoalResult<SessionGoalManager::Committed>> SessionGoalManager::commit(std::string goal_id, Mutation mutation) {
    // The write lock is held from the lookup to the end of the store write, so changes come one
    // after another and readers wait. The mutation is a plain function that checks and edits
    // fields; work that has to wait belongs after commit returns.
    auto guard = co_await state_lock_.write();
    if (load_error_) co_return goal_fail(GoalMutationError::store_corrupt(*load_error_));
    auto at = std::find_if(goals_.begin(), goals_.end(), [&](const auto& entry) { return entry.second.id == goal_id; });
    if (at == goals_.end()) co_return goal_fail(GoalMutationError::goal_changed(kIdentityChanged));
    // The change is made on a copy of the one goal and written with the map around it; the map
    // itself changes only once the write succeeded (the write lock keeps it still meanwhile).
    SessionGoal candidate = at->second;
    // A refusal drops the copy, so fields the mutation had already edited leave no trace.
    if (auto applied = mutation(candidate); !applied) co_return goal_fail(applied.error());
    // An unchanged goal costs no store write. The false flag tells the caller to skip the event,
    // for example when a paused goal is paused again.
    if (candidate == at->second) co_return Committed{std::move(candidate), false};
    auto written = co_await persist_changed(store_path_, goals_, at, candidate);
    if (!written) co_return goal_fail(GoalMutationError::other(written.error()));
    at->second = candidate;
    co_return Committed{std::move(candidate), true};
}

// Called with a committed goal and no state lock held. Without an application handle the event is
// dropped, and a failed emit is ignored since the change already stands. The revision in the
// payload lets a receiver tell a newer state from an older one.
void SessionGoalManager::emit_changed(const SessionGoal& goal) {
    auto app = app_handle();
    if (!app) return;
    OrderedJson payload = OrderedJson::object();
    payload["goal"] = goal_view(goal);
    payload["goalId"] = goal.id;
    payload["sessionId"] = goal.session_id;
    payload["workspacePath"] = goal.workspace_path;
    payload["goalRevision"] = goal.revision;
    (void)app->emit_all("goal:changed", payload);
}

// ---- Creation ----

awaitable<GoalResult<SessionGoal>> SessionGoalManager::create_goal_with_status(SessionGoalConfig config,
                                                                              GoalStatus status) {
    std::string workspace = trimmed_text(config.workspace_path);
    std::string session = trimmed_text(config.session_id);
    std::string objective = trimmed_text(config.objective);
    if (workspace.empty()) co_return goal_fail(GoalMutationError::other("workspacePath is required"));
    // The workspace becomes a path of the sidecar's: a NUL would cut it short.
    if (workspace.find('\0') != std::string::npos) co_return goal_fail(GoalMutationError::other("Path contains a NUL byte"));
    if (session.empty()) co_return goal_fail(GoalMutationError::other("sessionId is required"));
    // The session id becomes the key of the map, so a provisional id is refused: the goal would be
    // missed by a lookup under the final one.
    if (session.starts_with("pending-"))
        co_return goal_fail(GoalMutationError::other("Goal requires a materialized Session identity"));
    if (objective.empty()) co_return goal_fail(GoalMutationError::other("objective is required"));
    // Zero would be met before the first turn, as a turn count of 0 already reaches it, and the
    // first claim would cancel the goal.
    if (config.end_conditions.max_executions && *config.end_conditions.max_executions == 0)
        co_return goal_fail(GoalMutationError::other("endConditions.maxExecutions must be at least 1"));
    // Taken before the state lock, the same order as in the methods that commit while holding the
    // lifecycle.
    auto lifecycle = co_await hold_session_lifecycle(neighbours_.sidecars, session);
    SessionGoal goal;
    {
        auto guard = co_await state_lock_.write();
        if (load_error_) co_return goal_fail(GoalMutationError::store_corrupt(*load_error_));
        // The test sits under the same write lock as the insertion, so two simultaneous creations
        // cannot both pass it. A finished goal does not block creation; the new one replaces it
        // under the session key.
        if (auto it = goals_.find(session); it != goals_.end() && it->second.unfinished())
            co_return goal_fail(GoalMutationError::turn_conflict("Current Session already has an unfinished Goal"));
        auto now = goal_now();
        goal.id = new_goal_id();
        goal.workspace_path = workspace;
        goal.session_id = session;
        goal.objective = objective;
        goal.status = status;
        goal.end_conditions = config.end_conditions;
        goal.notify_enabled = config.notify_enabled;
        goal.permission_mode = config.permission_mode;
        goal.created_at = now;
        goal.updated_at = now;
        // The new entry is added to a copy of the whole map, and goals_ takes that copy over after
        // the write. A failed write leaves memory and any earlier goal of the session as they
        // were.
        GoalMap candidate = goals_;
        candidate.insert_or_assign(session, goal);
        auto written = co_await persist(store_path_, candidate);
        if (!written) co_return goal_fail(GoalMutationError::other(written.error()));
        goals_ = std::move(candidate);
    }
    // The block above has released the write lock by now, so other goals can be read and changed
    // while the event goes out and the deadline timer starts.
    emit_changed(goal);
    if (goal.end_conditions.deadline) co_await ensure_deadline(goal.id);
    co_return goal;
}

// The goal starts paused, so a continuation cannot claim it. The first claim of another turn kind
// makes it active.
awaitable<GoalResult<SessionGoal>> SessionGoalManager::create_goal_waiting_for_turn(SessionGoalConfig config) {
    co_return co_await create_goal_with_status(std::move(config), GoalStatus::paused);
}

// The returned goal shows the state at creation; the first turn starts in a background task and is
// not waited for.
awaitable<GoalResult<SessionGoal>> SessionGoalManager::create_goal_and_run(SessionGoalConfig config) {
    auto created = co_await create_goal_with_status(std::move(config), GoalStatus::active);
    if (created) co_await ensure_continuation(created->id, 0);
    co_return created;
}

// ---- Pause, resume, cancel ----

awaitable<GoalResult<SessionGoalManager::Committed>> SessionGoalManager::pause_goal(std::string goal_id) {
    auto now = goal_now();
    // Changes the state and nothing more. The caller has to cancel the continuation, emit the
    // event and stop a running turn, in the way pause_goal_and_stop and update_objective_cas do.
    co_return co_await commit(std::move(goal_id), [now](SessionGoal& g) { return apply_pause(g, now); });
}

awaitable<GoalResult<SessionGoal>> SessionGoalManager::pause_goal_and_stop(std::string goal_id) {
    // This read supplies the session id for the lifecycle lock. The goal that counts is the one
    // pause_goal commits under that lock.
    auto found = co_await get(goal_id);
    if (!found) co_return goal_fail(found.error());
    if (!*found) co_return goal_fail(GoalMutationError::goal_changed(kIdentityChanged));
    auto lifecycle = co_await hold_session_lifecycle(neighbours_.sidecars, (*found)->session_id);
    auto committed = co_await pause_goal(goal_id);
    if (!committed) co_return goal_fail(committed.error());
    // Canceled after the commit: once the goal is paused, a continuation can no longer claim a
    // turn, so one started in between gets nowhere.
    co_await cancel_continuation(goal_id);
    if (committed->changed) emit_changed(committed->goal);
    const SessionGoal& goal = committed->goal;
    if (goal.current_turn) {
        std::string queue_id = goal.current_turn->queue_id;
        // When the stop is not confirmed, the goal stays paused and keeps its turn on record.
        // resume_goal refuses while that turn is there, so a new turn cannot start beside one that
        // may still be running.
        if (auto stopped = co_await stop_goal_turn(goal, queue_id); !stopped)
            co_return goal_fail(GoalMutationError::other("Goal paused, but exact runtime stop was not confirmed: " +
                                                         stopped.error()));
        co_return co_await abort_turn_with_lifecycle(goal_id, queue_id);
    }
    // Without a recorded turn the request carries a null queue id and is aimed at pending work
    // that has not claimed a turn yet.
    if (auto stopped = co_await stop_goal_turn(goal, std::nullopt); !stopped)
        co_return goal_fail(
            GoalMutationError::other("Goal paused, but pending runtime work was not stopped: " + stopped.error()));
    (void)co_await release_goal_owner(goal);
    co_return goal;
}

awaitable<GoalResult<SessionGoal>> SessionGoalManager::resume_goal(std::string goal_id) {
    auto found = co_await get(goal_id);
    if (!found) co_return goal_fail(found.error());
    if (!*found) co_return goal_fail(GoalMutationError::goal_changed(kIdentityChanged));
    SessionGoal goal = **found;
    if (is_terminal(goal.status)) co_return goal_fail(GoalMutationError::terminal(kAlreadyTerminal));
    // A turn left on a paused goal has not been cleared by a finalize or an abort, so its work may
    // still be running.
    if (goal.current_turn)
        co_return goal_fail(
            GoalMutationError::turn_conflict("Goal turn stop is not confirmed; retry Stop before resuming"));
    // Resuming an active goal makes sure it has a continuation; one that is already waiting or
    // running is left as it is.
    if (goal.status == GoalStatus::active) {
        co_await ensure_continuation(goal_id, 0);
        co_return goal;
    }
    // Remembered before the waits below. If it was 4 and a pause or an objective change made it 5
    // meanwhile, the commit is refused as stale and does not undo that newer decision.
    const std::uint64_t seen_control = goal.control_revision;
    auto lifecycle = co_await hold_session_lifecycle(neighbours_.sidecars, goal.session_id);
    // Work left from before the pause has to be gone first, or it could run next to the
    // continuation started at the end.
    if (auto stopped = co_await stop_goal_turn(goal, std::nullopt); !stopped)
        co_return goal_fail(GoalMutationError::other("Pending Goal work was not stopped; retry Resume: " + stopped.error()));
    (void)co_await release_goal_owner(goal);
    auto now = goal_now();
    auto committed = co_await commit(goal_id, [&](SessionGoal& g) -> GoalResult<void> {
        if (is_terminal(g.status)) return goal_fail(GoalMutationError::terminal(kAlreadyTerminal));
        if (g.status != GoalStatus::paused || g.control_revision != seen_control || g.current_turn)
            return goal_fail(GoalMutationError::stale_revision("Goal changed while pending work was being stopped"));
        g.status = GoalStatus::active;
        bump_revisions(g, now, true);
        return {};
    });
    if (!committed) co_return goal_fail(committed.error());
    if (committed->changed) emit_changed(committed->goal);
    co_await ensure_continuation(goal_id, 0);
    co_return committed->goal;
}

awaitable<GoalResult<SessionGoal>> SessionGoalManager::cancel_goal_and_stop(std::string goal_id, GoalStatus status,
                                                                           std::optional<std::string> reason) {
    // Completing and blocking are left to the other paths. The call below passes false for
    // retries, so a failed cleanup is returned at once although the goal is already canceled.
    if (status != GoalStatus::canceled)
        co_return goal_fail(GoalMutationError::other("User Goal control may only cancel the Goal"));
    co_return co_await transition_goal_and_stop(std::move(goal_id), std::move(reason), GoalTerminalActor::User, false);
}

// ---- Terminal transitions ----

awaitable<GoalResult<std::pair<SessionGoal, bool>>> SessionGoalManager::transition_terminal(
    std::string goal_id, GoalStatus target, std::optional<std::string> reason, GoalTerminalActor actor,
    std::optional<SidecarTurnAuthority> authority, sidecar::SharedSidecarState registry) {
    using E = GoalMutationError;
    // Requests that could not be valid for any goal are turned away before the store is touched;
    // the checks that depend on the goal's state wait for the commit.
    if (actor == GoalTerminalActor::Model && !authority)
        co_return goal_fail(E::stale_turn("Model terminal update requires current turn authority"));
    if (!is_terminal(target)) co_return goal_fail(E::other("Goal terminal status is invalid"));
    if (actor == GoalTerminalActor::User && target != GoalStatus::canceled)
        co_return goal_fail(E::other("User Goal control may only cancel the Goal"));
    if (actor == GoalTerminalActor::Model && target == GoalStatus::canceled)
        co_return goal_fail(E::other("Model may only mark a Goal complete or blocked"));
    auto now = goal_now();
    // Set inside the mutation to carry the answer out. The goal itself stays unchanged, so
    // canceling a completed goal returns it as completed.
    bool already = false;
    auto committed = co_await commit(goal_id, [&](SessionGoal& g) -> GoalResult<void> {
        if (is_terminal(g.status)) {
            already = true;
            return {};
        }
        if (actor == GoalTerminalActor::Model) {
            if (!authority) return goal_fail(E::stale_turn("Goal turn authority is missing"));
            if (!registry) return goal_fail(E::other("Sidecar manager is not initialized"));
            // Checked inside the commit, so the goal's turn cannot be replaced between this test
            // and the write.
            auto live = sidecar_generation_is_current(*registry, authority->session_id, authority->generation);
            if (!live) return goal_fail(live.error());
            if (!*live) return goal_fail(E::stale_turn("Model terminal update belongs to a previous Sidecar"));
            // Queue id, generation and session must match together: for turn q1 of generation 2, a
            // request naming q1 from generation 3 is refused.
            if (!g.current_turn || g.current_turn->queue_id != authority->queue_id ||
                g.current_turn->sidecar_generation != authority->generation || g.session_id != authority->session_id)
                return goal_fail(E::stale_turn("Goal turn authority is no longer current"));
            // This permission binds the model alone; a user or an end condition can end the goal
            // regardless.
            if (!g.end_conditions.ai_can_exit) return goal_fail(E::other("This Goal does not allow AI to end it"));
        }
        // The current turn is left in place on purpose: cleanup needs its queue id for the stop
        // request, and a later finalize still has to find it.
        g.status = target;
        g.terminal_reason = reason;
        bump_revisions(g, now, true);
        return {};
    });
    if (!committed) co_return goal_fail(committed.error());
    // Returning here keeps a repeated request from sending a second event and a second
    // notification.
    if (already) co_return std::make_pair(committed->goal, true);
    co_await cancel_continuation(goal_id);
    // An end condition may have been raised by the deadline timer itself, and canceling that timer
    // here would abort the task doing this work. stop_goal_for_end_condition cancels it later when
    // the call came from elsewhere.
    if (actor != GoalTerminalActor::EndCondition) co_await cancel_deadline(goal_id);
    if (committed->changed) emit_changed(committed->goal);
    co_await send_terminal_notification(committed->goal);
    co_return std::make_pair(committed->goal, false);
}

// The caller must not hold the session lifecycle. The stop request is sent without it, and the
// steps after the stop take it themselves.
awaitable<GoalResult<SessionGoal>> SessionGoalManager::terminal_cleanup(SessionGoal goal) {
    if (goal.current_turn) {
        std::string queue_id = goal.current_turn->queue_id;
        if (auto stopped = co_await stop_goal_turn(goal, queue_id); !stopped)
            co_return goal_fail(GoalMutationError::other("Goal canceled, but exact runtime stop was not confirmed: " +
                                                         stopped.error()));
        co_return co_await abort_turn(goal.id, queue_id);
    }
    if (auto stopped = co_await stop_goal_turn(goal, std::nullopt); !stopped)
        co_return goal_fail(
            GoalMutationError::other("Goal canceled, but pending runtime work was not stopped: " + stopped.error()));
    auto lifecycle = co_await hold_session_lifecycle(neighbours_.sidecars, goal.session_id);
    // Unlike in pause and resume, a failed release is an error here, so that the retry loop of an
    // end condition tries the cleanup again.
    if (auto released = co_await release_goal_owner(goal); !released)
        co_return goal_fail(
            GoalMutationError::other("Goal canceled, but its Sidecar owner was not released: " + released.error()));
    co_return goal;
}

awaitable<GoalResult<SessionGoal>> SessionGoalManager::transition_goal_and_stop(std::string goal_id,
                                                                               std::optional<std::string> reason,
                                                                               GoalTerminalActor actor,
                                                                               bool retry_cleanup) {
    auto found = co_await get(goal_id);
    if (!found) co_return goal_fail(found.error());
    if (!*found) co_return goal_fail(GoalMutationError::goal_changed(kIdentityChanged));
    // Declared outside the block so that the result outlives the lifecycle guard, which must be
    // gone before terminal_cleanup takes the lifecycle again.
    GoalResult<std::pair<SessionGoal, bool>> transitioned = goal_fail(GoalMutationError::other("not run"));
    {
        auto lifecycle = co_await hold_session_lifecycle(neighbours_.sidecars, (*found)->session_id);
        transitioned =
            co_await transition_terminal(goal_id, GoalStatus::canceled, std::move(reason), actor, std::nullopt, nullptr);
    }
    if (!transitioned) co_return goal_fail(transitioned.error());
    SessionGoal goal = transitioned->first;
    // A goal that had already ended as complete or blocked is returned as it is. One already
    // canceled goes on to the cleanup, so a second cancel can finish a stop that failed the first
    // time.
    if (transitioned->second && goal.status != GoalStatus::canceled) co_return goal;
    for (;;) {
        auto cleaned = co_await terminal_cleanup(goal);
        // A user gets the failure back at once and can ask again. An end condition has nobody
        // waiting, so it keeps trying.
        if (cleaned || !retry_cleanup) co_return cleaned;
        unified_log(LogLevel::Warn, "[Goal] End-condition cleanup is not confirmed for " + goal_id + ": " +
                                        cleaned.error().display() + "; retrying");
        co_await runtime::sleep_for(kCleanupRetry);
        // Read again on each pass, because the turn may have been finalized during the pause. If a
        // new goal has replaced this one, the loop ends with an error.
        auto fresh = co_await get(goal_id);
        if (!fresh) co_return goal_fail(fresh.error());
        if (!*fresh) co_return goal_fail(GoalMutationError::goal_changed(kIdentityChanged));
        goal = **fresh;
    }
}

awaitable<GoalResult<SessionGoal>> SessionGoalManager::stop_goal_for_end_condition(std::string goal_id,
                                                                                  std::string reason,
                                                                                  bool from_deadline_timer) {
    auto result = co_await transition_goal_and_stop(goal_id, std::move(reason), GoalTerminalActor::EndCondition, true);
    // When the timer made this call, it is the running task and ends by itself; canceling it would
    // be aborting the caller.
    if (result && !from_deadline_timer) co_await cancel_deadline(goal_id);
    co_return result;
}

awaitable<GoalResult<SessionGoal>> SessionGoalManager::transition_terminal_authorized_from_sidecar(
    std::string goal_id, GoalStatus target, std::optional<std::string> reason, SidecarTurnAuthority authority,
    sidecar::SharedSidecarState registry) {
    auto result = co_await transition_terminal(std::move(goal_id), target, std::move(reason), GoalTerminalActor::Model,
                                               std::move(authority), std::move(registry));
    // A goal that was already terminal comes back as success with its earlier status. No stop is
    // sent, since the request comes from the turn that is still running, and finalize clears that
    // turn.
    if (!result) co_return goal_fail(result.error());
    co_return result->first;
}

// ---- The turn protocol ----

awaitable<GoalResult<std::pair<SessionGoal, GoalTurnAuthority>>> SessionGoalManager::claim_turn_from_sidecar(
    std::string goal_id, std::string queue_id, GoalTurnKind kind, std::uint64_t expected_control_revision,
    std::string session_id, std::uint64_t generation, sidecar::SharedSidecarState registry) {
    using E = GoalMutationError;
    auto lifecycle = co_await hold_session_lifecycle(registry, session_id);
    if (!registry) co_return goal_fail(E::other("Sidecar manager is not initialized"));
    auto live = sidecar_generation_is_current(*registry, session_id, generation);
    if (!live) co_return goal_fail(live.error());
    if (!*live) co_return goal_fail(E::stale_turn("Turn belongs to a previous Sidecar generation"));
    auto now = goal_now();
    // Stays empty when an end condition refuses the turn. That refusal has to be committed, so it
    // cannot be told by an error from the mutation.
    std::optional<GoalTurnAuthority> granted;
    auto committed = co_await commit(goal_id, [&](SessionGoal& g) -> GoalResult<void> {
        if (g.session_id != session_id) return goal_fail(E::goal_changed("Goal Session changed"));
        if (is_terminal(g.status)) return goal_fail(E::terminal("Goal is terminal"));
        // Work scheduled before a pause, resume or objective change carries the older number and
        // is turned away here, even if the goal is active again.
        if (g.control_revision != expected_control_revision)
            return goal_fail(E::stale_revision("expected control revision " + std::to_string(expected_control_revision) +
                                               ", current " + std::to_string(g.control_revision)));
        if (g.current_turn) {
            // A repeated claim of the same turn gets the authority already granted, with no new
            // revision and no event.
            if (g.current_turn->queue_id == queue_id && g.current_turn->sidecar_generation == generation) {
                granted = *g.current_turn;
                return {};
            }
            return goal_fail(E::turn_conflict("Another Goal turn currently owns this Session"));
        }
        // The number is one above the finished turns, and turn_count rises at finalize. With 2
        // finished this is turn 3; if it is aborted, the next claim is turn 3 again.
        GoalTurnAuthority authority{queue_id, kind, saturating_inc(g.turn_count), generation, now};
        // Success is returned for a refused turn, because an error would make commit throw away
        // the cancellation written here.
        if (auto reason = end_condition_reason(g, now)) {
            // The refused turn stays recorded until an abort or a finalize clears it.
            g.status = GoalStatus::canceled;
            g.terminal_reason = *reason;
            g.current_turn = authority;
            bump_revisions(g, now, true);
            return {};
        }
        // A pause holds back automatic continuations. A turn of another kind is let through and
        // wakes the goal on the next line.
        if (g.status == GoalStatus::paused && kind == GoalTurnKind::continuation)
            return goal_fail(E::turn_conflict("Goal is paused"));
        // Waking the goal this way goes with a bump that leaves the control revision alone, unlike
        // resume_goal.
        if (g.status == GoalStatus::paused) g.status = GoalStatus::active;
        g.current_turn = authority;
        bump_revisions(g, now, false);
        granted = authority;
        return {};
    });
    if (!committed) co_return goal_fail(committed.error());
    const SessionGoal& goal = committed->goal;
    // The goal was canceled by this claim or its end condition, so the caller receives a terminal
    // error carrying the reason, after the event and the notification have gone out.
    if (!granted) {
        co_await cancel_continuation(goal_id);
        co_await cancel_deadline(goal_id);
        if (committed->changed) emit_changed(goal);
        co_await send_terminal_notification(goal);
        co_return goal_fail(E::terminal(goal.terminal_reason.value_or("Goal end condition reached")));
    }
    auto added = registry->add_session_owner_at_generation(session_id, granted->sidecar_generation,
                                                           sidecar::SidecarOwner::goal(goal_id));
    if (!added) {
        if (committed->changed) emit_changed(goal);
        co_return goal_fail(E::other("Sidecar lock poisoned: " + added.error()));
    }
    // False means that the sidecar of this generation went away after the check above. The turn
    // just committed is then taken back, or it would block later claims with no process behind it.
    const bool attached = *added;
    if (!attached) {
        if (committed->changed) emit_changed(goal);
        (void)co_await abort_turn_with_lifecycle(goal_id, queue_id);
        co_return goal_fail(E::stale_turn("Goal lost its Sidecar before owner attachment"));
    }
    co_await cancel_continuation(goal_id);
    if (committed->changed) emit_changed(goal);
    co_return std::make_pair(goal, *granted);
}

awaitable<GoalResult<FinalizeResult>> SessionGoalManager::finalize_turn_from_sidecar(sidecar::SharedSidecarState registry,
                                                                                    std::string goal_id,
                                                                                    std::string queue_id,
                                                                                    TurnOutcome outcome,
                                                                                    std::uint64_t generation) {
    auto now = goal_now();
    // Results of the mutation for the steps after the commit. Cases that merely clear the turn
    // leave applied false, which tells the caller that nothing was counted.
    bool applied = false, queued = false, became_blocked = false, stale = false;
    auto committed = co_await commit(goal_id, [&](SessionGoal& g) -> GoalResult<void> {
        // A late or repeated finalize finds no turn or another queue id and changes nothing, so a
        // turn cannot be counted twice.
        if (!g.current_turn || g.current_turn->queue_id != queue_id) return {};
        auto clear_turn = [&] {
            g.current_turn.reset();
            bump_revisions(g, now, false);
        };
        // The turn is dropped without being counted: no turn number, duration, tokens or failure
        // are booked from a report of another generation.
        if (g.current_turn->sidecar_generation != generation) {
            clear_turn();
            stale = true;
            return {};
        }
        if (!registry) return goal_fail(GoalMutationError::other("Sidecar manager is not initialized"));
        auto live = sidecar_generation_is_current(*registry, g.session_id, generation);
        if (!live) return goal_fail(live.error());
        if (!*live) {
            clear_turn();
            stale = true;
            return {};
        }
        // Work that ends after a pause or cancel clears the turn and is not counted, and its
        // output is not queued. Complete and blocked goals go on below, so a turn in which the
        // model ended the goal still counts.
        if (g.status == GoalStatus::paused || g.status == GoalStatus::canceled) {
            clear_turn();
            return {};
        }
        std::uint32_t number = g.current_turn->turn_number;
        g.current_turn.reset();
        // The larger value wins, so the count cannot go down: turn 3 on a count of 2 gives 3.
        g.turn_count = std::max(g.turn_count, number);
        g.last_executed_at = now;
        g.total_duration_ms = saturating_add(g.total_duration_ms, outcome.duration_ms);
        g.total_tokens = saturating_add(g.total_tokens, outcome.consumed_tokens);
        // One success wipes out the run of failures; the limit applies to failures in a row, not
        // to their total.
        g.consecutive_failures = outcome.success ? 0 : saturating_inc(g.consecutive_failures);
        if (outcome.success && outcome.channel_delivery_expected && outcome.output_text &&
            !core::text::trim(*outcome.output_text).empty()) {
            // The id comes from the queue id, so one turn can have at most one item in the outbox.
            std::string item_id = "goal_delivery_" + queue_id;
            bool present = std::any_of(g.delivery_outbox.begin(), g.delivery_outbox.end(),
                                       [&](const GoalDeliveryOutboxItem& i) { return i.id == item_id; });
            if (!present) {
                g.delivery_outbox.push_back({item_id, truncate_delivery_text(*outcome.output_text), now});
                queued = true;
            }
        }
        // The terminal test keeps a goal that the model has just completed from being turned into
        // a blocked one.
        if (!outcome.success && g.consecutive_failures >= kFailureLimit && !is_terminal(g.status)) {
            g.status = GoalStatus::blocked;
            g.terminal_reason = failure_block_reason(outcome.error);
            // Raised by hand because the bump below is told to leave it alone. A goal at revision
            // 20 and control 4 comes out at 21 and 5.
            g.control_revision = saturating_add(g.control_revision, 1);
            became_blocked = true;
        }
        bump_revisions(g, now, false);
        applied = true;
        return {};
    });
    if (!committed) co_return goal_fail(committed.error());
    const SessionGoal& goal = committed->goal;
    if (committed->changed) emit_changed(goal);
    // The order of the branches matters. A stale turn is replaced at once. Queued output goes
    // first, and delivery_task asks for the next turn when the outbox is empty. Otherwise a
    // success continues without delay and a failure waits: the third in a row for 30 seconds.
    if (stale && goal.status == GoalStatus::active) {
        request_continuation(goal_id, 0);
    } else if (queued) {
        co_await ensure_delivery_replay(goal_id);
    } else if (applied && goal.status == GoalStatus::active) {
        request_continuation(goal_id, outcome.success ? 0 : failure_backoff(goal.consecutive_failures));
    }
    // A goal that is no longer active and has no turn does not need its sidecar. A failed release
    // is not reported, as the result of the turn is already committed.
    if (goal.status != GoalStatus::active && !goal.current_turn) (void)co_await release_goal_owner(goal);
    if (became_blocked) {
        co_await cancel_deadline(goal_id);
        co_await send_terminal_notification(goal);
    }
    co_return FinalizeResult{goal, applied, queued};
}

awaitable<GoalResult<SessionGoal>> SessionGoalManager::pause_turn_from_sidecar(sidecar::SharedSidecarState registry,
                                                                              std::string goal_id, std::string queue_id,
                                                                              std::string session_id,
                                                                              std::uint64_t generation) {
    using E = GoalMutationError;
    auto lifecycle = co_await hold_session_lifecycle(registry, session_id);
    if (!registry) co_return goal_fail(E::other("Sidecar manager is not initialized"));
    auto live = sidecar_generation_is_current(*registry, session_id, generation);
    if (!live) co_return goal_fail(live.error());
    if (!*live) co_return goal_fail(E::stale_turn("Pause belongs to a previous Sidecar generation"));
    auto now = goal_now();
    bool already_terminal = false;
    auto committed = co_await commit(goal_id, [&](SessionGoal& g) -> GoalResult<void> {
        if (g.session_id != session_id) return goal_fail(E::goal_changed("Goal Session changed"));
        // A goal that has ended is returned as success, and the flag skips the task and event
        // steps below.
        if (is_terminal(g.status)) {
            already_terminal = true;
            return {};
        }
        if (g.status == GoalStatus::paused) return {};
        // With a turn on record, just that turn may pause the goal. With none, the session's
        // current sidecar may do it.
        if (g.current_turn && (g.current_turn->queue_id != queue_id || g.current_turn->sidecar_generation != generation))
            return goal_fail(E::stale_turn("Pause does not own the current Goal turn"));
        // The turn stays recorded while it winds down; its finalize then finds the goal paused and
        // clears it.
        g.status = GoalStatus::paused;
        bump_revisions(g, now, true);
        return {};
    });
    if (!committed) co_return goal_fail(committed.error());
    if (!already_terminal) {
        co_await cancel_continuation(goal_id);
        if (committed->changed) emit_changed(committed->goal);
    }
    co_return committed->goal;
}

awaitable<GoalResult<SessionGoal>> SessionGoalManager::update_objective_cas(std::string goal_id, std::string objective,
                                                                           std::optional<std::uint64_t> expected_revision) {
    using E = GoalMutationError;
    std::string text = trimmed_text(objective);
    if (text.empty()) co_return goal_fail(E::other("Goal objective cannot be empty"));
    auto found = co_await get(goal_id);
    if (!found) co_return goal_fail(found.error());
    if (!*found) co_return goal_fail(E::goal_changed(kIdentityChanged));
    auto lifecycle = co_await hold_session_lifecycle(neighbours_.sidecars, (*found)->session_id);
    auto now = goal_now();
    auto committed = co_await commit(goal_id, [&](SessionGoal& g) -> GoalResult<void> {
        if (is_terminal(g.status)) return goal_fail(E::terminal(kAlreadyTerminal));
        // This compares the general revision, so even a claimed or finished turn since the
        // caller's last read makes the edit stale. Without an expected revision the edit applies
        // to whatever is there.
        if (expected_revision && *expected_revision != g.revision)
            return goal_fail(E::stale_revision("expected " + std::to_string(*expected_revision) + ", current " +
                                               std::to_string(g.revision)));
        // The same text leaves the goal unchanged, and the method returns below without disturbing
        // the running turn.
        if (g.objective == text) return {};
        g.objective = text;
        // Counts as a control change, so a continuation scheduled for the old objective can no
        // longer claim a turn.
        bump_revisions(g, now, true);
        return {};
    });
    if (!committed) co_return goal_fail(committed.error());
    if (!committed->changed) co_return committed->goal;
    SessionGoal goal = committed->goal;
    std::optional<std::string> queue_id;
    if (goal.current_turn) queue_id = goal.current_turn->queue_id;
    co_await cancel_continuation(goal_id);
    emit_changed(goal);
    // A paused goal has no continuation to restart; the new text takes effect when it runs again.
    if (goal.status != GoalStatus::active) co_return goal;
    // The running turn, or the pending work when there is none, still follows the old objective
    // and has to end before a new turn starts.
    auto stopped = co_await stop_goal_turn(goal, queue_id);
    if (stopped) {
        if (!queue_id) {
            co_await ensure_continuation(goal_id, 0);
            co_return goal;
        }
        // Clears the stopped turn and asks for the next continuation, which picks up the new
        // objective.
        co_return co_await abort_turn_with_lifecycle(goal_id, *queue_id);
    }
    // With the stop unconfirmed, a new turn could overlap the old one, so the goal is paused
    // instead. The caller gets success with a paused goal, because the new objective is stored;
    // the reason goes to the log.
    auto paused = co_await pause_goal(goal_id);
    if (!paused) co_return goal_fail(paused.error());
    co_await cancel_continuation(goal_id);
    if (paused->changed) emit_changed(paused->goal);
    unified_log(LogLevel::Warn, "[Goal] objective updated for " + goal_id +
                                    ", but previous turn stop was not confirmed; Goal paused: " + stopped.error());
    co_return paused->goal;
}

// ---- Turn stop and owner release ----

awaitable<Result<void>> SessionGoalManager::stop_goal_turn(SessionGoal goal, std::optional<std::string> queue_id) {
    if (!app_handle()) co_return error("App handle is unavailable");
    if (!neighbours_.sidecars) co_return error("Sidecar manager is unavailable");
    // No port means that no sidecar is running for the session, so there is nothing to stop and
    // the stop counts as confirmed.
    auto port = PM_CO_TRY(sidecar::get_session_sidecar_port(*neighbours_.sidecars, goal.session_id));
    if (!port) co_return ok();
    OrderedJson body = OrderedJson::object();
    body["goalId"] = goal.id;
    // A null is sent when there is no turn id, so the key is present in both cases.
    body["queueId"] = json_or_null<OrderedJson>(queue_id);
    net::LoopbackClient client;
    auto reply = co_await client.post(*port, "/goal/stop", "application/json", dump_compact(body), kStopTimeout);
    if (!reply) co_return error("request /goal/stop: " + reply.error());
    co_return validate_stop_confirmation(reply->status, reply->body);
}

awaitable<Result<void>> SessionGoalManager::release_goal_owner(SessionGoal goal) {
    if (!app_handle()) co_return error("Goal owner release is unavailable before AppHandle initialization");
    auto sidecars = neighbours_.sidecars;
    if (!sidecars) co_return error("Sidecar manager is unavailable");
    // Dropping the last owner stops the process, which waits: not on a worker.
    auto released = co_await runtime::blocking([sidecars, session = goal.session_id, id = goal.id]() {
        // The lambda works on its own copies, and the shared registry pointer keeps the registry
        // alive until the blocking call is done.
        return sidecar::release_session_sidecar(*sidecars, session, sidecar::SidecarOwner::goal(id));
    });
    if (!released) co_return error(released.error());
    unified_log(LogLevel::Info, "[Goal] Released owner " + goal.id + " from Session " + goal.session_id +
                                    " (sidecar_stopped=" + (*released ? "true" : "false") + ")");
    co_return ok();
}

// For callers that do not hold the session lifecycle. It reads the goal to learn which session to
// lock, and the method it calls reads it again under that lock.
awaitable<GoalResult<SessionGoal>> SessionGoalManager::abort_turn(std::string goal_id, std::string queue_id) {
    auto found = co_await get(goal_id);
    if (!found) co_return goal_fail(found.error());
    if (!*found) co_return goal_fail(GoalMutationError::goal_changed(kIdentityChanged));
    auto lifecycle = co_await hold_session_lifecycle(neighbours_.sidecars, (*found)->session_id);
    co_return co_await abort_turn_with_lifecycle(std::move(goal_id), std::move(queue_id));
}

awaitable<GoalResult<SessionGoal>> SessionGoalManager::abort_turn_with_lifecycle(std::string goal_id,
                                                                                std::string queue_id) {
    auto found = co_await get(goal_id);
    if (!found) co_return goal_fail(found.error());
    if (!*found) co_return goal_fail(GoalMutationError::goal_changed(kIdentityChanged));
    SessionGoal goal = **found;
    // The turn to abort is already gone and another has taken its place. That one is left running,
    // and the late request still counts as a success.
    if (goal.current_turn && goal.current_turn->queue_id != queue_id) co_return goal;
    // The owner is released before the turn is cleared. If the release fails, the turn stays on
    // record and the same abort can be repeated in full.
    if (goal.status != GoalStatus::active) {
        if (auto released = co_await release_goal_owner(goal); !released)
            co_return goal_fail(GoalMutationError::other(released.error()));
    }
    if (!goal.current_turn) {
        // With no turn left to clear, the goal still gets its continuation, so an active goal does
        // not sit idle after a repeated abort.
        if (goal.status == GoalStatus::active) request_continuation(goal_id, 0);
        co_return goal;
    }
    auto now = goal_now();
    auto committed = co_await commit(goal_id, [&](SessionGoal& g) -> GoalResult<void> {
        // Tested again because the goal was read before the write lock was taken; a finalize may
        // have cleared the turn in between. The aborted turn adds nothing to turn_count or the
        // failures.
        if (g.current_turn && g.current_turn->queue_id == queue_id) {
            g.current_turn.reset();
            bump_revisions(g, now, false);
        }
        return {};
    });
    if (!committed) co_return goal_fail(committed.error());
    if (committed->changed) emit_changed(committed->goal);
    if (committed->goal.status == GoalStatus::active) request_continuation(goal_id, 0);
    co_return committed->goal;
}

awaitable<GoalResult<SessionGoal>> SessionGoalManager::record_dispatch_failure(std::string goal_id,
                                                                              std::uint64_t expected_control_revision,
                                                                              std::optional<std::string> error_text) {
    auto now = goal_now();
    bool became_blocked = false;
    auto committed = co_await commit(goal_id, [&](SessionGoal& g) -> GoalResult<void> {
        // Counts a dispatch that failed before a turn was claimed. If a turn exists, its finalize
        // does the counting, and after a control change the failure belongs to outdated work, so
        // in both cases nothing is recorded.
        if (g.status != GoalStatus::active || g.control_revision != expected_control_revision || g.current_turn)
            return {};
        g.consecutive_failures = saturating_inc(g.consecutive_failures);
        if (g.consecutive_failures >= kFailureLimit) {
            g.status = GoalStatus::blocked;
            g.terminal_reason = failure_block_reason(error_text);
            g.control_revision = saturating_add(g.control_revision, 1);
            became_blocked = true;
        }
        bump_revisions(g, now, false);
        return {};
    });
    if (!committed) co_return goal_fail(committed.error());
    if (committed->changed) emit_changed(committed->goal);
    if (became_blocked) {
        // A goal blocked here has no turn whose finalize would tidy up, so the timer, the sidecar
        // owner and the notification are dealt with on the spot.
        co_await cancel_deadline(goal_id);
        (void)co_await release_goal_owner(committed->goal);
        co_await send_terminal_notification(committed->goal);
    }
    co_return committed->goal;
}

// ---- Background task bookkeeping ----

awaitable<void> SessionGoalManager::ensure_continuation(std::string goal_id, std::uint64_t delay_seconds) {
    // A std::mutex is held to the end of this coroutine, so it must not contain a co_await: it
    // could resume on another thread with the lock still held.
    std::lock_guard lock(tasks_mutex_);
    if (stopping_) co_return;
    if (auto it = continuations_.find(goal_id); it != continuations_.end()) {
        // A continuation that is still waiting keeps its own delay. If one is waiting 300 seconds,
        // a call with 0 does not shorten it; cancel_continuation has to come first.
        if (!it->second.is_finished()) co_return;
        continuations_.erase(it);
    }
    auto task = [](std::shared_ptr<SessionGoalManager> self, std::string id, std::uint64_t delay) -> awaitable<void> {
        co_await runtime::sleep_for_real(runtime::Duration{0});  // never start inline under the lock
        co_await self->continuation_task(std::move(id), delay);
    };
    auto handle = runtime::spawn(task(shared_from_this(), goal_id, delay_seconds), "goal-continuation");
    std::erase_if(attempts_, [](const runtime::TaskHandle& t) { return t.is_finished(); });
    // This second handle stays behind when cancel_continuation takes the entry out of the table,
    // so abort_background can still wait for a canceled task that has not ended yet.
    attempts_.push_back(handle);
    continuations_.emplace(goal_id, std::move(handle));
}

// The caller does not wait for the continuation to be set up, and an unfinished one still wins, as
// ensure_continuation decides that when the task gets to run.
void SessionGoalManager::request_continuation(std::string goal_id, std::uint64_t delay_seconds) {
    auto task = [](std::shared_ptr<SessionGoalManager> self, std::string id, std::uint64_t delay) -> awaitable<void> {
        co_await runtime::sleep_for_real(runtime::Duration{0});
        co_await self->ensure_continuation(std::move(id), delay);
    };
    // Kept like the continuation it asks for, so that abort_background ends it as well.
    keep_background(runtime::spawn(task(shared_from_this(), std::move(goal_id), delay_seconds), "goal-request-continuation"));
}

// The entry leaves the table before the task has ended, so a following ensure_continuation can
// start a new one straight away.
awaitable<void> SessionGoalManager::cancel_continuation(std::string goal_id) {
    if (auto handle = take_entry(tasks_mutex_, continuations_, goal_id)) handle->abort();
    co_return;
}

awaitable<void> SessionGoalManager::cancel_deadline(std::string goal_id) {
    if (auto handle = take_entry(tasks_mutex_, deadline_timers_, goal_id)) handle->abort();
    co_return;
}

// A finished task stays in the table until it is replaced or canceled, so the presence of an entry
// is not enough.
bool SessionGoalManager::has_continuation(const std::string& goal_id) const {
    std::lock_guard lock(tasks_mutex_);
    auto it = continuations_.find(goal_id);
    return it != continuations_.end() && !it->second.is_finished();
}

bool SessionGoalManager::has_deadline(const std::string& goal_id) const {
    std::lock_guard lock(tasks_mutex_);
    auto it = deadline_timers_.find(goal_id);
    return it != deadline_timers_.end() && !it->second.is_finished();
}

// No finished test is needed: delivery_task removes the id itself once the outbox is empty.
bool SessionGoalManager::has_delivery_replay(const std::string& goal_id) const {
    std::lock_guard lock(tasks_mutex_);
    return delivery_replays_.contains(goal_id);
}

// Blocks the calling thread, with one ten-second limit for the whole list. It must not be called
// from one of the tasks it aborts, which would be waiting for its own end until the limit runs
// out.
void SessionGoalManager::abort_background() {
    std::vector<runtime::TaskHandle> aborted;
    {
        std::lock_guard lock(tasks_mutex_);
        // Set under the lock the starting methods take, so no continuation or replay can slip in
        // after the handles were collected. A continuation handle may be in the list twice, once
        // from attempts_.
        stopping_ = true;
        for (auto& task : attempts_) aborted.push_back(task);
        for (auto& [id, task] : continuations_) aborted.push_back(task);
        for (auto& [id, task] : deadline_timers_) aborted.push_back(task);
        for (auto& task : replay_tasks_) aborted.push_back(task);
        attempts_.clear();
        continuations_.clear();
        deadline_timers_.clear();
        replay_tasks_.clear();
        delivery_replays_.clear();
    }
    // Done after the lock is released, because a task on its way out may itself need tasks_mutex_.
    for (auto& task : aborted) task.abort();
    // A task may be running on a worker right now, past its last wait; whoever aborts tears down
    // what it uses next, so wait (bounded) until each has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& task : aborted)
        while (!task.is_finished() && std::chrono::steady_clock::now() < deadline)
            runtime::sleep_blocking_real(std::chrono::milliseconds(1));
}

void SessionGoalManager::keep_background(runtime::TaskHandle task) {
    std::lock_guard lock(tasks_mutex_);
    std::erase_if(attempts_, [](const runtime::TaskHandle& t) { return t.is_finished(); });
    // A task handed over after the shutdown began is aborted at once, since abort_background has
    // already taken its list.
    if (stopping_) task.abort();
    attempts_.push_back(std::move(task));
}

// ---- Delivery ----

awaitable<void> SessionGoalManager::ensure_delivery_replay(std::string goal_id) {
    std::lock_guard lock(tasks_mutex_);
    // Inserting the id doubles as the test for a running replay, so a goal has one at a time.
    // Testing stopping_ first keeps an id from being left behind without a task.
    if (stopping_ || !delivery_replays_.insert(goal_id).second) co_return;
    auto task = [](std::shared_ptr<SessionGoalManager> self, std::string id) -> awaitable<void> {
        co_await runtime::sleep_for_real(runtime::Duration{0});  // never start inline under the lock
        co_await self->delivery_task(std::move(id));
    };
    std::erase_if(replay_tasks_, [](const runtime::TaskHandle& t) { return t.is_finished(); });
    replay_tasks_.push_back(runtime::spawn(task(shared_from_this(), goal_id), "goal-delivery-replay"));
}

awaitable<void> SessionGoalManager::delivery_task(std::string goal_id) {
    for (;;) {
        auto flushed = co_await flush_delivery_outbox_once(goal_id);
        if (!flushed) {
            unified_log(LogLevel::Warn, "[Goal] Delivery replay failed for " + goal_id + ": " + flushed.error());
        } else if (*flushed) {
            {
                std::lock_guard lock(tasks_mutex_);
                // Removed before the goal is read and the next turn requested, so output queued by
                // that turn can start a new replay.
                delivery_replays_.erase(goal_id);
            }
            auto goal = co_await get(goal_id);
            // finalize left the next turn to this task when it queued the output; a goal paused or
            // ended meanwhile gets none.
            if (goal && *goal && (*goal)->status == GoalStatus::active) request_continuation(goal_id, 0);
            co_return;
        }
        // Reached after a failure, without a channel, and also after a successful send with more
        // items left. Three queued items therefore go out about 30 seconds apart.
        co_await runtime::sleep_for(kDeliveryRetry);
    }
}

// True means that nothing is left to deliver, false that something remains for a later round, and
// an error that this attempt failed. One call handles at most one item.
awaitable<Result<bool>> SessionGoalManager::flush_delivery_outbox_once(std::string goal_id) {
    auto found = co_await get(goal_id);
    if (!found) co_return error(found.error().display());
    // A goal that no longer exists counts as done, which ends its replay task.
    if (!*found || (*found)->delivery_outbox.empty()) co_return true;
    const SessionGoal goal = **found;
    // The oldest item goes first, which keeps the output in turn order. It is copied, because the
    // outbox may change while the push is waiting.
    const GoalDeliveryOutboxItem item = goal.delivery_outbox.front();
    if (!app_handle()) co_return error("App handle is unavailable for Goal channel delivery");
    std::string trimmed(core::text::trim(item.text));
    bool delivered = false;
    if (trimmed.empty()) {
        // Only a hand-edited store holds a blank item: dropped, never sent.
        delivered = true;
    } else {
        auto target = co_await neighbours_.im->find_channel_for_session(goal.session_id);
        if (target) {
            // The marker has to be the whole text apart from surrounding space: "NO_REPLY" is
            // dropped without a push, while "NO_REPLY thanks" is sent.
            if (target->silent_no_reply && (trimmed == "NO_REPLY" || trimmed == "<NO_REPLY>")) {
                delivered = true;
            } else {
                // Starts as a failure, so a channel without a push function leads to a retry and
                // the item is not lost.
                Result<void> pushed = error(std::string("the channel has no adapter"));
                if (target->push) pushed = co_await target->push(target->chat_id, item.text);
                if (!pushed)
                    co_return error("failed to push assistant response to channel " + target->label + ": " +
                                    pushed.error());
                delivered = true;
            }
        }
    }
    if (!delivered) co_return false;
    auto now = goal_now();
    // The item is removed after the push succeeded. If this write fails, it stays queued and is
    // sent again, so a message can arrive twice but is not dropped.
    auto committed = co_await commit(goal_id, [&](SessionGoal& g) -> GoalResult<void> {
        auto before = g.delivery_outbox.size();
        // Matched by id, not by position, since another turn may have added items during the push.
        std::erase_if(g.delivery_outbox, [&](const GoalDeliveryOutboxItem& i) { return i.id == item.id; });
        if (g.delivery_outbox.size() != before) bump_revisions(g, now, false);
        return {};
    });
    if (!committed) co_return error(committed.error().display());
    if (committed->changed) emit_changed(committed->goal);
    // Judged on the committed copy, which includes items added while the push was under way.
    co_return committed->goal.delivery_outbox.empty();
}

// Does nothing for a goal that has not ended or has notifications off, so callers can pass on the
// committed goal without checking. The goal is taken by value and stays valid while the
// notification is being shown.
awaitable<void> SessionGoalManager::send_terminal_notification(SessionGoal goal) {
    if (!goal.notify_enabled || !is_terminal(goal.status)) co_return;
    auto app = app_handle();
    if (!app || !neighbours_.notifier) co_return;
    std::string title = goal.status == GoalStatus::complete  ? "目标已完成"
                        : goal.status == GoalStatus::blocked ? "目标受阻"
                                                             : "目标已停止";
    std::string body = trimmed_text(goal.objective) + " \xC2\xB7 " + goal.terminal_reason.value_or("Goal has stopped.");
    auto navigation = desktop::make_navigation(std::nullopt, goal.session_id, goal.workspace_path);
    desktop::NotificationBadgeIncrement badge;
    // Built from the goal, its turn count and its session, so the same ending gives the same id
    // again: goal_ab after 3 turns in session s1 becomes "goal:goal_ab:3:s1".
    badge.id = "goal:" + goal.id + ":" + std::to_string(goal.turn_count) + ":" + goal.session_id;
    badge.source = "goal";
    badge.created_at = millis_since_epoch(runtime::wall_now());
    badge.target = desktop::NotificationBadgeTarget::session(goal.session_id, goal.workspace_path);
    co_await neighbours_.notifier->show_with_navigation(*app, title, body, std::move(navigation), std::move(badge));
}

} // namespace pm::session_goal
