// session_goal/manager.hpp: SessionGoalManager, the one owner of session goals in memory. Every
// change goes through commit (written to session_goals.json before it is visible) and is
// announced as goal:changed once the state lock is released. It also keeps each goal's
// background work (continuation task, deadline timer, delivery replay) and the turn protocol the
// sidecars speak through the management API.
//
// Lock order: a session's lifecycle lock, then the state lock (inside commit only), then the
// sidecar registry's mutex (synchronous calls only). No lock is held while a sidecar is asked to
// stop a turn, while a turn runs or while a retry waits.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "session_goal/store.hpp"
#include "session_goal/types.hpp"
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pm::core {
class AppHandle;
}
namespace pm::platform {
class WakeLocks;
}
namespace pm::tasks {
class DesktopNotifier;
}
namespace pm::sidecar {
class SidecarRegistry;
using SharedSidecarState = std::shared_ptr<SidecarRegistry>;
} // namespace pm::sidecar

namespace pm::session_goal {

// ---- IM seam ----
// The chat bound to a session, as the IM runtime finds it.
struct GoalChannelTarget {
    std::string chat_id;
    std::string label;             // the channel's identifier, shown in failures
    bool silent_no_reply = false;  // a reply of exactly NO_REPLY is not sent
    // Sends the text to the chat (streaming messages where the adapter has them).
    std::function<runtime::awaitable<Result<void>>(std::string chat_id, std::string text)> push;
};

// What goals ask of the IM runtime. The defaults: no channel, no bound sessions.
class GoalImChannels {
public:
    virtual ~GoalImChannels() = default;
    virtual runtime::awaitable<std::optional<GoalChannelTarget>> find_channel_for_session(std::string session_id);
    virtual runtime::awaitable<std::vector<std::string>> bound_session_ids();
};

struct GoalNeighbours {
    sidecar::SharedSidecarState sidecars;             // null: no sidecar manager
    std::shared_ptr<tasks::DesktopNotifier> notifier;  // null: no notices
    std::shared_ptr<platform::WakeLocks> wake_locks;   // null: turns run without one
    std::shared_ptr<GoalImChannels> im;                // null: the empty seam
};

enum class GoalTerminalActor { Model, User, EndCondition };

// The turn a sidecar speaks for.
struct SidecarTurnAuthority {
    std::string queue_id;
    std::string session_id;
    std::uint64_t generation = 0;
};

struct TurnOutcome {
    bool success = false;
    std::optional<std::string> error;
    std::optional<std::string> output_text;
    std::uint64_t duration_ms = 0;
    std::uint64_t consumed_tokens = 0;
    bool channel_delivery_expected = false;
};

struct FinalizeResult {
    SessionGoal goal;
    bool applied = false;
    bool delivery_queued = false;
};

// A prepared continuation turn, in memory only.
struct GoalContinuationRequest {
    SessionGoal goal;
    std::string queue_id;
    std::uint32_t turn_number = 0;
    std::uint64_t expected_control_revision = 0;
};

inline constexpr std::size_t kDeliveryTextLimit = 65536;
inline constexpr std::uint32_t kFailureLimit = 10;

// ---- Shared rules ----
std::optional<std::string> end_condition_reason(const SessionGoal& goal, Instant now);
std::string truncate_delivery_text(std::string text);
Result<void> validate_stop_confirmation(int status, std::string_view body);
Result<void> validate_goal_stop_identity(const SessionGoal& goal, std::string_view queue_id);
std::uint64_t failure_backoff(std::uint32_t consecutive_failures);
GoalResult<bool> sidecar_generation_is_current(sidecar::SidecarRegistry& registry, std::string_view session_id,
                                               std::uint64_t generation);

class SessionGoalManager : public std::enable_shared_from_this<SessionGoalManager> {
public:
    // Loads the store on the calling thread (and may write its start-up recovery).
    static std::shared_ptr<SessionGoalManager> create(std::filesystem::path data_dir, GoalNeighbours neighbours = {});
    SessionGoalManager(const SessionGoalManager&) = delete;
    SessionGoalManager& operator=(const SessionGoalManager&) = delete;
    ~SessionGoalManager();

    const std::filesystem::path& store_path() const { return store_path_; }
    const GoalNeighbours& neighbours() const { return neighbours_; }
    // The registry is built after the manager (it asks the manager about sessions): start-up
    // hands it over before any goal work runs.
    void bind_sidecars(sidecar::SharedSidecarState sidecars) { neighbours_.sidecars = std::move(sidecars); }
    // The load error when the store is unavailable.
    std::optional<std::string> load_error() const;

    void set_app_handle(std::shared_ptr<core::AppHandle> handle);
    std::shared_ptr<core::AppHandle> app_handle() const;

    // ---- Reading ----
    runtime::awaitable<GoalResult<std::optional<SessionGoal>>> get(std::string goal_id);
    runtime::awaitable<GoalResult<std::optional<SessionGoal>>> get_for_session(std::string session_id,
                                                                             std::optional<std::string> workspace_path,
                                                                             bool include_terminal);
    runtime::awaitable<GoalResult<std::vector<SessionGoal>>> startup_snapshot();
    // The supervisor's question: does an unfinished goal still need the session?
    runtime::awaitable<Result<bool>> goal_keeps_session(std::string session_id);

    // ---- Commit ----
    struct Committed {
        SessionGoal goal;
        bool changed = false;
    };
    using Mutation = std::function<GoalResult<void>(SessionGoal&)>;
    runtime::awaitable<GoalResult<Committed>> commit(std::string goal_id, Mutation mutation);
    void emit_changed(const SessionGoal& goal);

    // ---- Front-end control ----
    runtime::awaitable<GoalResult<SessionGoal>> create_goal_waiting_for_turn(SessionGoalConfig config);
    runtime::awaitable<GoalResult<SessionGoal>> create_goal_and_run(SessionGoalConfig config);
    runtime::awaitable<GoalResult<Committed>> pause_goal(std::string goal_id);
    runtime::awaitable<GoalResult<SessionGoal>> pause_goal_and_stop(std::string goal_id);
    runtime::awaitable<GoalResult<SessionGoal>> resume_goal(std::string goal_id);
    runtime::awaitable<GoalResult<SessionGoal>> cancel_goal_and_stop(std::string goal_id, GoalStatus status,
                                                                     std::optional<std::string> reason);

    // ---- Terminal transitions ----
    runtime::awaitable<GoalResult<std::pair<SessionGoal, bool>>> transition_terminal(
        std::string goal_id, GoalStatus target, std::optional<std::string> reason, GoalTerminalActor actor,
        std::optional<SidecarTurnAuthority> authority, sidecar::SharedSidecarState registry);
    runtime::awaitable<GoalResult<SessionGoal>> transition_goal_and_stop(std::string goal_id,
                                                                         std::optional<std::string> reason,
                                                                         GoalTerminalActor actor, bool retry_cleanup);
    runtime::awaitable<GoalResult<SessionGoal>> stop_goal_for_end_condition(std::string goal_id, std::string reason,
                                                                            bool from_deadline_timer);
    runtime::awaitable<GoalResult<SessionGoal>> transition_terminal_authorized_from_sidecar(
        std::string goal_id, GoalStatus target, std::optional<std::string> reason, SidecarTurnAuthority authority,
        sidecar::SharedSidecarState registry);

    // ---- The turn protocol of the sidecars ----
    runtime::awaitable<GoalResult<std::pair<SessionGoal, GoalTurnAuthority>>> claim_turn_from_sidecar(
        std::string goal_id, std::string queue_id, GoalTurnKind kind, std::uint64_t expected_control_revision,
        std::string session_id, std::uint64_t generation, sidecar::SharedSidecarState registry);
    runtime::awaitable<GoalResult<FinalizeResult>> finalize_turn_from_sidecar(sidecar::SharedSidecarState registry,
                                                                             std::string goal_id, std::string queue_id,
                                                                             TurnOutcome outcome,
                                                                             std::uint64_t generation);
    runtime::awaitable<GoalResult<SessionGoal>> pause_turn_from_sidecar(sidecar::SharedSidecarState registry,
                                                                        std::string goal_id, std::string queue_id,
                                                                        std::string session_id,
                                                                        std::uint64_t generation);
    runtime::awaitable<GoalResult<SessionGoal>> update_objective_cas(std::string goal_id, std::string objective,
                                                                     std::optional<std::uint64_t> expected_revision);

    // ---- Turn stop and owner release ----
    runtime::awaitable<Result<void>> stop_goal_turn(SessionGoal goal, std::optional<std::string> queue_id);
    runtime::awaitable<Result<void>> release_goal_owner(SessionGoal goal);
    runtime::awaitable<GoalResult<SessionGoal>> abort_turn(std::string goal_id, std::string queue_id);
    // For callers that hold the goal's session lifecycle lock.
    runtime::awaitable<GoalResult<SessionGoal>> abort_turn_with_lifecycle(std::string goal_id, std::string queue_id);

    // ---- Continuations ----
    runtime::awaitable<void> ensure_continuation(std::string goal_id, std::uint64_t delay_seconds);
    // Starts ensure_continuation detached; returns at once.
    void request_continuation(std::string goal_id, std::uint64_t delay_seconds);
    runtime::awaitable<void> cancel_continuation(std::string goal_id);
    // One attempt; a delay when the next attempt is due after it.
    runtime::awaitable<std::optional<std::uint64_t>> run_once(std::string goal_id);
    runtime::awaitable<GoalResult<SessionGoal>> record_dispatch_failure(std::string goal_id,
                                                                        std::uint64_t expected_control_revision,
                                                                        std::optional<std::string> error_text);

    // ---- Deadlines ----
    runtime::awaitable<void> ensure_deadline(std::string goal_id);
    runtime::awaitable<void> cancel_deadline(std::string goal_id);

    // ---- Delivery ----
    runtime::awaitable<void> ensure_delivery_replay(std::string goal_id);
    // A failure text, or whether the outbox is now empty.
    runtime::awaitable<Result<bool>> flush_delivery_outbox_once(std::string goal_id);
    runtime::awaitable<void> send_terminal_notification(SessionGoal goal);

    // Tests: whether a background task is registered for the goal.
    bool has_continuation(const std::string& goal_id) const;
    bool has_deadline(const std::string& goal_id) const;
    bool has_delivery_replay(const std::string& goal_id) const;
    // Aborts every background task, starts no new one, and returns once they have ended (at
    // most 10 s): tests end with it, before they tear down what the tasks use.
    void abort_background();
    // A task of the manager's own (the lifecycle listener, a continuation request) that
    // abort_background ends too.
    void keep_background(runtime::TaskHandle task);

private:
    SessionGoalManager(std::filesystem::path data_dir, GoalNeighbours neighbours);
    runtime::awaitable<GoalResult<SessionGoal>> create_goal_with_status(SessionGoalConfig config, GoalStatus status);
    runtime::awaitable<GoalResult<SessionGoal>> terminal_cleanup(SessionGoal goal);
    runtime::awaitable<void> continuation_task(std::string goal_id, std::uint64_t delay_seconds);
    runtime::awaitable<void> deadline_task(std::string goal_id, Instant deadline);
    runtime::awaitable<void> delivery_task(std::string goal_id);

    std::filesystem::path store_path_;
    GoalNeighbours neighbours_;
    runtime::AsyncRwLock state_lock_;
    GoalMap goals_;                           // guarded by state_lock_
    std::optional<std::string> load_error_;   // set once, at construction
    mutable std::mutex app_mutex_;
    std::shared_ptr<core::AppHandle> app_;
    mutable std::mutex tasks_mutex_;          // the three maps below; never held across an await
    std::map<std::string, runtime::TaskHandle> continuations_;
    std::map<std::string, runtime::TaskHandle> deadline_timers_;
    std::set<std::string> delivery_replays_;
    std::vector<runtime::TaskHandle> replay_tasks_;
    std::vector<runtime::TaskHandle> attempts_;   // every continuation task, for abort_background
    bool stopping_ = false;                       // guarded by tasks_mutex_
};

} // namespace pm::session_goal
