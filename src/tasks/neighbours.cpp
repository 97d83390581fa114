#include "tasks/neighbours.hpp"

#include "desktop/notification.hpp"

#include "pm/json.hpp"
#include "pm/time_arithmetic.hpp"

namespace pm::tasks {

runtime::awaitable<TaskControlGuard> acquire_task_control(LockTable locks, std::string task_id) {
    std::vector<std::string> keys;
    keys.push_back(std::move(task_id));
    co_return co_await locks->acquire(std::move(keys));
}

runtime::awaitable<std::optional<TaskControlGuard>> try_acquire_task_control(LockTable locks, std::string task_id) {
    // Refuse at once when the lock is held. When it is free the lock is taken through the
    // table; a holder that slips in between is waited for like any earlier holder.
    auto held = locks->locks_for({task_id});
    {
        auto probe = held.front()->try_lock();
        if (!probe) co_return std::nullopt;
    }
    co_return co_await acquire_task_control(std::move(locks), std::move(task_id));
}

runtime::awaitable<SessionLifecycleGuard> acquire_session_lifecycle(LockTable locks,
                                                                    std::vector<std::string> session_ids) {
    co_return co_await locks->acquire(std::move(session_ids));
}

namespace {

class IdleScheduler final : public TaskScheduler {
public:
    LockTable task_control_locks() override { return locks_; }
    runtime::awaitable<Result<void>> stop_with_control_held(std::string, TaskControlGuard&) override {
        co_return ok();
    }
    runtime::awaitable<std::optional<ExecutionProjection>> execution_projection(std::string) override {
        co_return std::nullopt;
    }

private:
    LockTable locks_ = std::make_shared<core::KeyedLifecycleRegistry>();
};

class AnyCronUsable final : public CronValidator {
public:
    Result<void> next_cron_fire_time(const std::string&, const std::optional<std::string>&) override { return ok(); }
};

class SilentNotifier final : public DesktopNotifier {
public:
    runtime::awaitable<void> show(core::AppHandle&, std::string, std::string, NotificationBadgeIncrement) override {
        co_return;
    }
};

class ShowingNotifier final : public DesktopNotifier {
public:
    explicit ShowingNotifier(std::shared_ptr<desktop::DesktopState> state) : state_(std::move(state)) {}
    runtime::awaitable<void> show(core::AppHandle& app, std::string title, std::string body,
                                  NotificationBadgeIncrement badge) override {
        co_await show_with_navigation(app, std::move(title), std::move(body), std::nullopt, std::move(badge));
    }
    runtime::awaitable<void> show_with_navigation(core::AppHandle&, std::string title, std::string body,
                                                  std::optional<NotificationNavigation> navigation,
                                                  NotificationBadgeIncrement badge) override {
        // The notification settings are read from disk.
        co_await runtime::blocking([&] {
            desktop::show_with_navigation_target_inner(*state_, title, body, std::move(navigation), badge);
        });
    }

private:
    std::shared_ptr<desktop::DesktopState> state_;
};

class NoBotDelivery final : public BotDelivery {
public:
    runtime::awaitable<bool> deliver_cron_result_to_bot(std::shared_ptr<core::AppHandle>, CronDelivery, std::string,
                                                        std::string, std::optional<std::string>) override {
        co_return false;
    }
};

class NoImMaps final : public ImChannelMaps {
public:
    runtime::awaitable<std::optional<std::vector<std::string>>> agent_channel_ids() override { co_return std::nullopt; }
    runtime::awaitable<std::optional<std::vector<std::string>>> bot_ids() override { co_return std::nullopt; }
};

class NoCronFireTimes final : public CronFireTimes {
public:
    Result<std::chrono::system_clock::time_point> next_cron_fire_time(const std::string& expression,
                                                                      const std::optional<std::string>&) override {
        return error("Cron schedules are not available in this build (expression '" + expression + "')");
    }
};

class OneIntervalFromNow final : public MissedIntervalPolicy {
public:
    std::optional<std::chrono::system_clock::time_point> resolve_missed_interval_target(
        std::chrono::system_clock::time_point target, std::int64_t interval_seconds,
        std::chrono::system_clock::time_point now, const std::optional<RecurringWindow>&, std::int64_t) override {
        if (target > now) return target;
        return shifted(now, std::chrono::seconds(interval_seconds));
    }
};

class NoRunHistory final : public RunHistory {
public:
    runtime::awaitable<Result<void>> append(std::string, CronRunRecord) override { co_return ok(); }
    runtime::awaitable<std::optional<CronRunRecord>> latest(std::string) override { co_return std::nullopt; }
};

class NoMemoryBatch final : public MemoryBatchRunner {
public:
    runtime::awaitable<Result<TaskExecutionOutcome>> run_managed_task_batch(std::shared_ptr<core::AppHandle>, Task task,
                                                                           std::string) override {
        co_return error("Memory auto-update batches are not available in this build (task " + task.id + ")");
    }
};

} // namespace

SchedulerNeighbours with_defaults(SchedulerNeighbours n) {
    if (!n.fire_times) n.fire_times = std::make_shared<NoCronFireTimes>();
    if (!n.missed_interval) n.missed_interval = std::make_shared<OneIntervalFromNow>();
    if (!n.run_history) n.run_history = std::make_shared<NoRunHistory>();
    if (!n.memory_batch) n.memory_batch = std::make_shared<NoMemoryBatch>();
    if (!n.bot_delivery) n.bot_delivery = std::make_shared<NoBotDelivery>();
    if (!n.notifier) n.notifier = std::make_shared<SilentNotifier>();
    return n;
}

std::shared_ptr<DesktopNotifier> desktop_notifier(std::shared_ptr<desktop::DesktopState> state) {
    return std::make_shared<ShowingNotifier>(std::move(state));
}

TaskNeighbours with_defaults(TaskNeighbours n) {
    if (!n.app) n.app = std::make_shared<core::AppHandleSlot>();
    if (!n.session_locks) n.session_locks = std::make_shared<core::KeyedLifecycleRegistry>();
    if (!n.scheduler) n.scheduler = std::make_shared<IdleScheduler>();
    if (!n.cron) n.cron = std::make_shared<AnyCronUsable>();
    if (!n.notifier) n.notifier = std::make_shared<SilentNotifier>();
    if (!n.bot_delivery) n.bot_delivery = std::make_shared<NoBotDelivery>();
    if (!n.im_maps) n.im_maps = std::make_shared<NoImMaps>();
    return n;
}

} // namespace pm::tasks
