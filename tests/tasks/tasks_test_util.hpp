// Helpers shared by the task and thought store tests: running a coroutine to its value,
// recording stand-ins for the store's neighbours, and a store fixture in a temporary HOME.
#pragma once
#include "core/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"
#include "tasks/neighbours.hpp"
#include "tasks/task_store.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm::tasks::test {

template <class T>
T run(runtime::awaitable<T> task) {
    std::optional<T> out;
    runtime::block_on([](runtime::awaitable<T> t, std::optional<T>* o) -> runtime::awaitable<void> {
        o->emplace(co_await std::move(t));
    }(std::move(task), &out));
    return std::move(*out);
}

// The id list of one task, as the store's batch calls take it.
inline std::vector<std::string> one_id(std::string id) {
    std::vector<std::string> out;
    out.push_back(std::move(id));
    return out;
}

// Waits for every handle's task to end.
inline void join(const std::vector<runtime::TaskHandle>& handles) {
    for (const auto& h : handles) {
        runtime::block_on([](runtime::TaskHandle handle) -> runtime::awaitable<void> { co_await handle.join(); }(h));
    }
}

struct RecordingScheduler : TaskScheduler {
    std::mutex mutex;
    std::vector<std::string> stops;
    std::optional<std::string> stop_error;
    std::optional<ExecutionProjection> projection;
    LockTable control_locks = std::make_shared<core::KeyedLifecycleRegistry>();

    LockTable task_control_locks() override { return control_locks; }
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
    runtime::awaitable<void> show(core::AppHandle&, std::string title, std::string body,
                                  NotificationBadgeIncrement badge) override {
        {
            std::lock_guard lock(mutex);
            shown.push_back({std::move(title), std::move(body), std::move(badge)});
        }
        co_return;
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
                                                        std::string, std::string text,
                                                        std::optional<std::string>) override {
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

// Refuses the expressions it is told to, with a text of its own; every other one is usable.
struct RecordingCron : CronValidator {
    std::mutex mutex;
    std::set<std::string> refused;
    std::vector<std::pair<std::string, std::optional<std::string>>> asked;
    Result<void> next_cron_fire_time(const std::string& expression,
                                     const std::optional<std::string>& timezone) override {
        std::lock_guard lock(mutex);
        asked.emplace_back(expression, timezone);
        if (refused.count(expression) || (timezone && refused.count(*timezone))) {
            return error("Invalid timezone '" + timezone.value_or("") + "' for cron expression");
        }
        return ok();
    }
};

inline Task make_task(std::string id, TaskStatus status = TaskStatus::todo, std::int64_t created = 1) {
    Task t;
    t.id = std::move(id);
    t.name = "task " + t.id;
    t.executor = TaskExecutor::agent;
    t.workspace_id = "ws";
    t.workspace_path = "/ws";
    // Recurring: start-up recovery leaves running tasks of this mode alone.
    t.execution_mode = TaskExecutionMode::recurring;
    t.status = status;
    t.created_at = created;
    t.updated_at = created;
    return t;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file as a write cut off an hour ago leaves it: `text` at `path`, last changed then.
inline void write_leftover(const std::filesystem::path& path, const std::string& text = "partial") {
    write_file(path, text);
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

inline std::string lines_of(const std::vector<Task>& tasks) {
    std::string text;
    for (const auto& t : tasks) text += task_to_compact_json(t) + "\n";
    return text;
}

// A store on tasks.jsonl of a temporary HOME, with recording neighbours and application handle.
class TaskStoreFixture : public pm::test::TempHomeTest {
protected:

    std::filesystem::path dir() const { return home.data_dir(); }
    std::filesystem::path file() const { return dir() / "tasks.jsonl"; }
    std::filesystem::path docs(const std::string& id) const { return dir() / "tasks" / id; }

    std::shared_ptr<TaskStore> open_with(const std::vector<Task>& tasks) {
        write_file(file(), lines_of(tasks));
        return open();
    }
    std::shared_ptr<TaskStore> open() {
        TaskNeighbours n;
        n.app = app_slot;
        n.session_locks = session_locks;
        n.scheduler = scheduler;
        n.notifier = notifier;
        n.cron = cron;
        return TaskStore::open(dir(), n);
    }
    // Every persist fails, at its rename, until mended: a folder stands where the store file goes,
    // and the file waits beside it (`kept_file()`).
    std::filesystem::path kept_file() const { return dir() / "tasks.jsonl.kept"; }
    void break_rewrites() {
        if (std::filesystem::exists(file())) std::filesystem::rename(file(), kept_file());
        std::filesystem::create_directories(file() / "blocker");
    }
    void mend_rewrites() {
        if (!std::filesystem::is_directory(file())) return;
        std::filesystem::remove_all(file());
        if (std::filesystem::exists(kept_file())) std::filesystem::rename(kept_file(), file());
    }
    // "rename tasks.jsonl: " and the folder's error: what a persist fails with while broken.
    static constexpr const char* kBrokenRewrite = "rename tasks.jsonl: ";

    static TaskUpdateStatusInput to(std::string id, TaskStatus target, TransitionActor actor = TransitionActor::user,
                                    std::optional<TransitionSource> source = std::nullopt,
                                    std::optional<std::string> message = std::nullopt) {
        return {std::move(id), target, actor, source, std::move(message)};
    }
    static std::string code_of(const std::string& text) {
        auto parsed = TaskOpError::parse(text);
        return parsed ? parsed->code : text;
    }
    // The task events sent so far, in order (log lines travel as events too).
    std::vector<pm::test::RecordedEvent> task_events() const {
        std::vector<pm::test::RecordedEvent> out;
        for (auto& e : app->events()) {
            if (e.event.starts_with("task:")) out.push_back(std::move(e));
        }
        return out;
    }

    std::shared_ptr<pm::test::RecordingAppHandle> app = std::make_shared<pm::test::RecordingAppHandle>();
    core::SharedAppHandle app_slot = std::make_shared<core::AppHandleSlot>(app);
    // The sessions' lifecycle locks the stores of this test take.
    LockTable session_locks = std::make_shared<core::KeyedLifecycleRegistry>();
    std::shared_ptr<RecordingScheduler> scheduler = std::make_shared<RecordingScheduler>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::shared_ptr<RecordingCron> cron = std::make_shared<RecordingCron>();
};

} // namespace pm::tasks::test
