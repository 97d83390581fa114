// tasks/neighbours.hpp: what the task store needs of the subsystems around it (the scheduler,
// the scheduled-task layer's cron evaluation and IM delivery, desktop notifications, the IM
// state maps) as narrow interfaces handed to the store at start, plus the two lock tables the
// task side takes (task control, the scheduler's; and the sidecar supervisor's session
// lifecycle locks). Each default does the least: nothing to stop, nothing running, every cron
// expression usable, notices not shown, no channels registered, lock tables of its own.
#pragma once
#include "core/app_handle.hpp"
#include "core/keyed_lifecycle.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/notification_badge.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "tasks/run_record.hpp"
#include "tasks/task.hpp"
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::tasks {

// ---- Locks ----
// A table of keyed locks, shared by everyone who must exclude the others.
using LockTable = std::shared_ptr<core::KeyedLifecycleRegistry>;

// One lock per task id of the scheduler's table: held for a whole status change or update of
// that task.
using TaskControlGuard = core::KeyedLifecycleGuard;
runtime::awaitable<TaskControlGuard> acquire_task_control(LockTable locks, std::string task_id);
// The control lock without waiting; nothing when another holder has it.
runtime::awaitable<std::optional<TaskControlGuard>> try_acquire_task_control(LockTable locks, std::string task_id);

// One lock per session id: the sidecar supervisor's table, which every session lifecycle
// operation takes.
using SessionLifecycleGuard = core::KeyedLifecycleGuard;
// Takes the distinct ids in ascending order; an empty list returns at once.
runtime::awaitable<SessionLifecycleGuard> acquire_session_lifecycle(LockTable locks,
                                                                    std::vector<std::string> session_ids);

// ---- Scheduler ----
struct ExecutionProjection {
    TaskExecutionState state = TaskExecutionState::running;
    std::optional<std::string> error;
};

class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;
    // The task control locks, which the store and the layers above take through it.
    virtual LockTable task_control_locks() = 0;
    // Disarms the task and stops a run in progress; the caller holds the task's control lock.
    virtual runtime::awaitable<Result<void>> stop_with_control_held(std::string task_id,
                                                                    TaskControlGuard& control) = 0;
    // The scheduler's view of the task's current execution, if it has one.
    virtual runtime::awaitable<std::optional<ExecutionProjection>> execution_projection(std::string task_id) = 0;
};

// ---- Cron schedules ----
class CronValidator {
public:
    virtual ~CronValidator() = default;
    // Success when the expression fires again (in `timezone`, UTC when absent); the scheduled-task
    // layer's error text otherwise. Reads nothing but the clock.
    virtual Result<void> next_cron_fire_time(const std::string& expression,
                                             const std::optional<std::string>& timezone) = 0;
};

// The scheduler's next fire instant of a cron schedule (UTC when `timezone` is absent).
class CronFireTimes {
public:
    virtual ~CronFireTimes() = default;
    virtual Result<std::chrono::system_clock::time_point> next_cron_fire_time(
        const std::string& expression, const std::optional<std::string>& timezone) = 0;
};

// Where an interval schedule whose slot has passed runs next; none when that lies past the clock's
// range.
class MissedIntervalPolicy {
public:
    virtual ~MissedIntervalPolicy() = default;
    virtual std::optional<std::chrono::system_clock::time_point> resolve_missed_interval_target(
        std::chrono::system_clock::time_point target, std::int64_t interval_seconds,
        std::chrono::system_clock::time_point now, const std::optional<RecurringWindow>& window,
        std::int64_t grace_seconds) = 0;
};

class RunHistory {
public:
    virtual ~RunHistory() = default;
    // Appends one record to the task's run file, in the one stored form the history writes.
    virtual runtime::awaitable<Result<void>> append(std::string task_id, CronRunRecord record) = 0;
    virtual runtime::awaitable<std::optional<CronRunRecord>> latest(std::string task_id) = 0;
};

// How one turn ended, as the scheduler commits it.
struct TaskExecutionOutcome {
    std::optional<std::string> error;
    std::optional<std::string> exit_reason;
    std::optional<std::string> output_text;
    std::optional<std::string> session_id;
    std::uint64_t duration_ms = 0;
    bool success = false;
    bool termination_unconfirmed = false;
};

// The hidden memory batch of an agent, run instead of a session turn.
class MemoryBatchRunner {
public:
    virtual ~MemoryBatchRunner() = default;
    virtual runtime::awaitable<Result<TaskExecutionOutcome>> run_managed_task_batch(std::shared_ptr<core::AppHandle> app,
                                                                                   Task task,
                                                                                   std::string execution_id) = 0;
};

// ---- Notices ----
// Task notices count towards the badge with a task-centre target.
using NotificationBadgeIncrement = desktop::NotificationBadgeIncrement;
using NotificationNavigation = desktop::NotificationNavigation;

class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    // Shows one desktop notice with its badge, subject to the user's preferences (which the real
    // one reads from disk, on the blocking pool). Never fails.
    virtual runtime::awaitable<void> show(core::AppHandle& app, std::string title, std::string body,
                                          NotificationBadgeIncrement badge) = 0;
    // The same with the place a click on it leads to.
    virtual runtime::awaitable<void> show_with_navigation(core::AppHandle& app, std::string title, std::string body,
                                                          std::optional<NotificationNavigation> navigation,
                                                          NotificationBadgeIncrement badge) {
        (void)navigation;
        co_await show(app, std::move(title), std::move(body), std::move(badge));
    }
};

struct CronDelivery {
    std::string bot_id;
    std::string chat_id;
    std::string platform;
};

class BotDelivery {
public:
    virtual ~BotDelivery() = default;
    // Queues `text` for the IM channel; false when it could not be queued.
    // `from_session_id` is the session the result came from, when there is one.
    virtual runtime::awaitable<bool> deliver_cron_result_to_bot(std::shared_ptr<core::AppHandle> app,
                                                                CronDelivery target, std::string task_id,
                                                                std::string text,
                                                                std::optional<std::string> from_session_id) = 0;
};

// The keys of the IM state maps; nullopt where the map is not registered.
class ImChannelMaps {
public:
    virtual ~ImChannelMaps() = default;
    // The channel ids of every running agent that has at least one channel.
    virtual runtime::awaitable<std::optional<std::vector<std::string>>> agent_channel_ids() = 0;
    virtual runtime::awaitable<std::optional<std::vector<std::string>>> bot_ids() = 0;
};

struct TaskNeighbours {
    // The front end's events; an empty slot sends none.
    core::SharedAppHandle app;
    // The sidecar supervisor's session lifecycle locks.
    LockTable session_locks;
    std::shared_ptr<TaskScheduler> scheduler;
    std::shared_ptr<CronValidator> cron;
    std::shared_ptr<DesktopNotifier> notifier;
    std::shared_ptr<BotDelivery> bot_delivery;
    std::shared_ptr<ImChannelMaps> im_maps;
};

// Fills every unset member with its least-behaviour default.
TaskNeighbours with_defaults(TaskNeighbours neighbours);

// What the scheduler asks of the scheduled-task layer and the desktop. Defaults: no cron fire
// time (a clear error), a missed interval slot runs one interval from now, no run history, no
// memory batch, no IM delivery, notices not shown.
struct SchedulerNeighbours {
    std::shared_ptr<CronFireTimes> fire_times;
    std::shared_ptr<MissedIntervalPolicy> missed_interval;
    std::shared_ptr<RunHistory> run_history;
    std::shared_ptr<MemoryBatchRunner> memory_batch;
    std::shared_ptr<BotDelivery> bot_delivery;
    std::shared_ptr<DesktopNotifier> notifier;
};
SchedulerNeighbours with_defaults(SchedulerNeighbours neighbours);

// Notices through the desktop notifications' show operation (no click destination).
std::shared_ptr<DesktopNotifier> desktop_notifier(std::shared_ptr<desktop::DesktopState> state);

} // namespace pm::tasks
