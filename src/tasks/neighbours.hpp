// tasks/neighbours.hpp: what the task store needs of the subsystems around it (the scheduler,
// the scheduled-task layer's cron evaluation and IM delivery, desktop notifications, the IM
// state maps) as narrow interfaces handed to the store at start, plus the two process-wide lock
// registries (task control, and the sidecar supervisor's session lifecycle locks). Each default
// does the least: nothing to stop, nothing running, every cron expression usable, notices not
// shown, no channels registered.
#pragma once
#include "core/app_handle.hpp"
#include "core/keyed_lifecycle.hpp"
#include "desktop/notification_badge.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "tasks/task.hpp"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::tasks {

// ---- Locks ----
// One lock per task id: held for a whole status change or update of that task.
core::KeyedLifecycleRegistry& task_control_lifecycles();
using TaskControlGuard = core::KeyedLifecycleGuard;
runtime::awaitable<TaskControlGuard> acquire_task_control(std::string task_id);

// One lock per session id: the sidecar supervisor's registry, which every session lifecycle
// operation takes.
using SessionLifecycleGuard = core::KeyedLifecycleGuard;
// Takes the distinct ids in ascending order; an empty list returns at once.
runtime::awaitable<SessionLifecycleGuard> acquire_session_lifecycle(std::vector<std::string> session_ids);

// ---- Scheduler ----
struct ExecutionProjection {
    TaskExecutionState state = TaskExecutionState::running;
    std::optional<std::string> error;
};

class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;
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

// ---- Notices ----
// Task notices count towards the badge with a task-centre target.
using NotificationBadgeIncrement = desktop::NotificationBadgeIncrement;

class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    // Shows one desktop notice with its badge, subject to the user's preferences. Never fails.
    virtual void show(core::AppHandle& app, const std::string& title, const std::string& body,
                      const NotificationBadgeIncrement& badge) = 0;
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
    virtual runtime::awaitable<bool> deliver_cron_result_to_bot(std::shared_ptr<core::AppHandle> app,
                                                                CronDelivery target, std::string task_id,
                                                                std::string text) = 0;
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
    std::shared_ptr<TaskScheduler> scheduler;
    std::shared_ptr<CronValidator> cron;
    std::shared_ptr<DesktopNotifier> notifier;
    std::shared_ptr<BotDelivery> bot_delivery;
    std::shared_ptr<ImChannelMaps> im_maps;
};

// Fills every unset member with its least-behaviour default.
TaskNeighbours with_defaults(TaskNeighbours neighbours);

// Notices through the desktop notifications' show operation (no click destination).
std::shared_ptr<DesktopNotifier> desktop_notifier(std::shared_ptr<desktop::DesktopState> state);

} // namespace pm::tasks
