// Helpers shared by the task and thought store tests: running a coroutine to its value, and
// recording stand-ins for the store's neighbours.
#pragma once
#include "runtime/runtime.hpp"
#include "tasks/neighbours.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm::tasks::test {

template <class T>
T run(runtime::awaitable<T> task) {
    runtime::start();
    std::optional<T> out;
    runtime::block_on([](runtime::awaitable<T> t, std::optional<T>* o) -> runtime::awaitable<void> {
        o->emplace(co_await std::move(t));
    }(std::move(task), &out));
    return std::move(*out);
}

struct RecordingScheduler : TaskScheduler {
    std::mutex mutex;
    std::vector<std::string> stops;
    std::optional<std::string> stop_error;
    std::optional<ExecutionProjection> projection;

    runtime::awaitable<Result<void>> stop_with_control_held(std::string task_id, TaskControlGuard&) override {
        std::lock_guard lock(mutex);
        stops.push_back(task_id);
        if (stop_error) co_return error(*stop_error);
        co_return ok();
    }
    runtime::awaitable<std::optional<ExecutionProjection>> execution_projection(std::string) override {
        co_return projection;
    }
    std::vector<std::string> stopped() {
        std::lock_guard lock(mutex);
        return stops;
    }
};

struct ShownNotice {
    std::string title;
    std::string body;
    NotificationBadgeIncrement badge;
};

struct RecordingNotifier : DesktopNotifier {
    std::mutex mutex;
    std::vector<ShownNotice> shown;
    void show(core::AppHandle&, const std::string& title, const std::string& body,
              const NotificationBadgeIncrement& badge) override {
        std::lock_guard lock(mutex);
        shown.push_back({title, body, badge});
    }
    std::vector<ShownNotice> notices() {
        std::lock_guard lock(mutex);
        return shown;
    }
};

struct RecordingBotDelivery : BotDelivery {
    std::mutex mutex;
    bool accept = true;
    std::vector<std::pair<CronDelivery, std::string>> delivered;
    runtime::awaitable<bool> deliver_cron_result_to_bot(std::shared_ptr<core::AppHandle>, CronDelivery target,
                                                        std::string, std::string text) override {
        std::lock_guard lock(mutex);
        delivered.emplace_back(std::move(target), std::move(text));
        co_return accept;
    }
};

struct FixedImMaps : ImChannelMaps {
    std::optional<std::vector<std::string>> agents;
    std::optional<std::vector<std::string>> bots;
    runtime::awaitable<std::optional<std::vector<std::string>>> agent_channel_ids() override { co_return agents; }
    runtime::awaitable<std::optional<std::vector<std::string>>> bot_ids() override { co_return bots; }
};

} // namespace pm::tasks::test
