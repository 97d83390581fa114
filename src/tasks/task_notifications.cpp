/*
 * Turns a task's status change into notifications: it names the event, checks it against the
 * events the task wants, shows the desktop message and then starts the bot delivery. The bot part
 * runs as a spawned coroutine on its own copy of the data, so the caller does not wait for it. If
 * the bot cannot be reached, that coroutine shows a desktop message instead.
 */
#include "tasks/task_notifications.hpp"

#include "core/logger.hpp"

#include <algorithm>
#include <array>

namespace pm::tasks {

namespace {

// Used when a task has no event list of its own; verifying and stopped are therefore silent unless
// asked for.
constexpr std::array<std::string_view, 3> kDefaultEvents{"done", "blocked", "endCondition"};

std::string_view label_for(std::string_view event) {
    if (event == "endCondition") return "循环收敛";
    if (event == "verifying") return "进入验证";
    if (event == "done") return "已完成";
    if (event == "blocked") return "已阻塞";
    // Of the names notification_event_name gives, only stopped falls through to here.
    return "已暂停";
}

// Owns copies of everything it needs: it outlives the status change that started it.
struct DeliveryJob {
    std::shared_ptr<core::AppHandle> app;
    std::shared_ptr<DesktopNotifier> notifier;
    std::shared_ptr<BotDelivery> delivery;
    std::shared_ptr<ImChannelMaps> maps;
    std::string channel_id;
    std::optional<std::string> thread;
    std::string task_id;
    std::string event;
    std::int64_t at = 0;
    std::string title;
    std::string im_text;
    bool desktop_attempted = false;
};

runtime::awaitable<bool> channel_registered(ImChannelMaps& maps, const std::string& channel_id) {
    auto contains = [&](const std::optional<std::vector<std::string>>& keys) {
        return keys && std::find(keys->begin(), keys->end(), channel_id) != keys->end();
    };
    // Awaited into locals: the two maps are looked at one after the other.
    auto agents = co_await maps.agent_channel_ids();
    // The bot ids are asked for only when the agents do not have the channel; an absent list
    // counts as not having it.
    if (contains(agents)) co_return true;
    auto bots = co_await maps.bot_ids();
    co_return contains(bots);
}

runtime::awaitable<void> deliver_task_notification_to_bot_checked(DeliveryJob job) {
    // Stays false for an unregistered channel, so that case and a failed push share the fallback
    // below.
    bool delivered = false;
    bool registered = co_await channel_registered(*job.maps, job.channel_id);
    if (registered) {
        CronDelivery target{job.channel_id, job.thread.value_or(""), "task-center"};
        delivered = co_await job.delivery->deliver_cron_result_to_bot(job.app, std::move(target), job.task_id,
                                                                       job.im_text, std::nullopt);
    } else {
        core::unified_log(core::LogLevel::Warn, "[CronTask] Task notification for " + job.task_id +
                                                    " targeted bot " + job.channel_id +
                                                    " but channel is not registered");
    }
    if (delivered) co_return;
    // The second wording adds that the message was downgraded to the desktop, used when no desktop
    // message was tried before. The fallback is shown even if the task has desktop notifications
    // off.
    std::string prefix = job.desktop_attempted ? "(bot 推送失败) " : "(bot 推送失败，降级桌面通知) ";
    // The suffix keeps this id apart from that of the first message: task:t1:done:5:bot-fallback
    // beside task:t1:done:5.
    NotificationBadgeIncrement badge{notification_id(job.task_id, job.event, job.at) + ":bot-fallback",
                                     "task-center", now_ms(), desktop::NotificationBadgeTarget::task_center(job.task_id)};
    co_await job.notifier->show(*job.app, job.title, prefix + job.im_text, std::move(badge));
}

} // namespace

std::optional<std::string> notification_event_name(const StatusTransition& transition) {
    // The source wins over the status: a move to done caused by an end condition is reported as
    // endCondition, not done.
    if (transition.source == TransitionSource::end_condition) return std::string("endCondition");
    switch (transition.to) {
    case TaskStatus::verifying:
    case TaskStatus::done:
    case TaskStatus::blocked:
    case TaskStatus::stopped:
        return std::string(to_string(transition.to));
    default:
        return std::nullopt;
    }
}

std::string notification_id(const std::string& task_id, const std::string& event, std::int64_t at) {
    return "task:" + task_id + ":" + event + ":" + std::to_string(at);
}

runtime::awaitable<void> dispatch_notification(const TaskNeighbours& neighbours, const Task& task,
                                               const StatusTransition& transition) {
    auto event = notification_event_name(transition);
    if (!event) co_return;

    bool wanted = false;
    // A list that is present decides alone, so an empty one silences every event.
    if (task.notification && task.notification->events) {
        const auto& events = *task.notification->events;
        wanted = std::find(events.begin(), events.end(), *event) != events.end();
    } else {
        wanted = std::find(kDefaultEvents.begin(), kDefaultEvents.end(), *event) != kDefaultEvents.end();
    }
    if (!wanted) co_return;

    // A task without notification settings gets the desktop message and no bot delivery.
    bool desktop = task.notification ? task.notification->desktop : true;
    std::optional<std::string> channel = task.notification ? task.notification->bot_channel_id : std::nullopt;

    std::string title = "任务「" + task.name + "」" + std::string(label_for(*event));
    std::string body = transition.message.value_or("");
    // An absent and an empty message are treated alike: the title stands alone, with no line break
    // after it.
    std::string im_text = body.empty() ? title : title + "\n" + body;

    auto app = neighbours.app ? neighbours.app->get() : nullptr;
    if (!app) {
        core::unified_log(core::LogLevel::Warn, "[task] notification skipped — no app handle");
        co_return;
    }
    if (desktop) {
        NotificationBadgeIncrement badge{notification_id(task.id, *event, transition.at), "task-center", transition.at,
                                         desktop::NotificationBadgeTarget::task_center(task.id)};
        co_await neighbours.notifier->show(*app, title, body, std::move(badge));
    }
    if (!channel) co_return;
    // The channel came from task.notification, so reading bot_thread through it is valid here. The
    // title and text can be moved because nothing below uses them.
    DeliveryJob job{app,
                    neighbours.notifier,
                    neighbours.bot_delivery,
                    neighbours.im_maps,
                    *channel,
                    task.notification->bot_thread,
                    task.id,
                    *event,
                    transition.at,
                    std::move(title),
                    std::move(im_text),
                    desktop};
    runtime::spawn(deliver_task_notification_to_bot_checked(std::move(job)), "task-notification-bot");
}

} // namespace pm::tasks
