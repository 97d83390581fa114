// cron_task/manager.hpp: scheduled tasks as the cron view shows them. The view is computed from
// the task store on every read (never stored); the manager also holds the read-only rows of the
// legacy `cron_tasks.json`. Every operation is asynchronous and reports failures as texts, so the
// IPC commands and the management API's routes share it.
#pragma once
#include "core/keyed_lifecycle.hpp"
#include "cron_task/types.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "tasks/task.hpp"
#include "tasks/task_inputs.hpp"
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pm::tasks {
class TaskStore;
class ThoughtStore;
class TaskSchedulerController;
} // namespace pm::tasks

namespace pm::cron_task {

struct AgentOnDisk;

inline constexpr const char* kManagedCronRefusal =
    "Managed scheduled jobs are internal and cannot be managed from ordinary CronTask surfaces";
inline constexpr const char* kStoreMissing = "task store not initialized";

// What the conversions read besides the task: its documents and run history, the next run.
struct CronViewContext {
    std::filesystem::path data_dir;
    std::shared_ptr<tasks::CronFireTimes> fire_times;
    std::shared_ptr<tasks::MissedIntervalPolicy> missed_interval;
    // The data folder of the task folders (a task's prompt is its task.md); none: no home is known.
    std::optional<std::filesystem::path> docs_data_dir;
};

// ---- Conversions (blocking: they read files) ----
CronTask task_to_cron(const tasks::Task& task, const CronViewContext& context);
Result<tasks::TaskCreateDirectInput> task_input_from_cron_config(CronTaskConfig config,
                                                                 const std::vector<AgentOnDisk>& agents);
Result<tasks::TaskUpdateInput> task_update_from_cron_patch(const tasks::Task& task, const Json& patch);
bool legacy_row_has_task_authority(const CronTask& row, const std::unordered_map<std::string, tasks::Task>& tasks);

std::vector<CronTask> without_managed_jobs(std::vector<CronTask> tasks);
std::vector<tasks::Task> memory_batch_tasks_for_workspace(const std::vector<tasks::Task>& tasks,
                                                          const std::string& workspace_id);

// The legacy file, loaded once. Never fails: a file that cannot be used leaves no rows and the
// reason, logged once at Error.
struct LegacyCronStore {
    std::unordered_map<std::string, CronTask> rows;
    std::optional<std::string> error;
};
LegacyCronStore load_legacy_cron_store(const std::filesystem::path& file);

struct CronServices {
    std::filesystem::path data_dir;
    std::shared_ptr<tasks::TaskStore> store;  // null: "task store not initialized"
    std::shared_ptr<tasks::ThoughtStore> thoughts;
    std::shared_ptr<tasks::TaskSchedulerController> scheduler;
    // One configuration at a time of an agent's memory auto-update task, and of a workspace's
    // memory evolution tasks; shared by every copy of these services.
    std::shared_ptr<core::KeyedLifecycleRegistry> memory_configure_locks =
        std::make_shared<core::KeyedLifecycleRegistry>();
    std::shared_ptr<core::KeyedLifecycleRegistry> evolution_configure_locks =
        std::make_shared<core::KeyedLifecycleRegistry>();
};

// The field edits of `cmd_update_cron_task_fields`, as the command receives them.
struct CronFieldUpdate {
    std::optional<std::string> name;
    std::optional<std::string> prompt;
    std::optional<CronSchedule> schedule;
    std::optional<std::uint32_t> interval_minutes;
    std::optional<EndConditions> end_conditions;
    std::optional<bool> notify_enabled;
    std::optional<std::string> model;
    std::optional<std::string> permission_mode;
    std::optional<CronDelivery> delivery;
    std::optional<bool> clear_delivery;
};
// The patch of those edits: only the given keys, `clearDelivery` only as true and only
// without `delivery`.
Json cron_patch_of(const CronFieldUpdate& update);

class CronTaskManager {
public:
    // `<data_dir>/cron_tasks.json` is loaded on the first look at the legacy rows.
    explicit CronTaskManager(CronServices services);

    const CronServices& services() const { return services_; }
    const std::optional<std::string>& legacy_store_error() const { return legacy().error; }
    const std::unordered_map<std::string, CronTask>& legacy_rows() const { return legacy().rows; }
    std::optional<CronTask> get_legacy_task(const std::string& id) const;
    CronViewContext view_context() const;

    runtime::awaitable<std::vector<CronTask>> get_all_tasks();
    runtime::awaitable<std::vector<CronTask>> get_tasks_for_bot(std::string bot_id);
    runtime::awaitable<std::vector<CronTask>> get_tasks_for_workspace(std::string workspace_path);
    runtime::awaitable<std::optional<CronTask>> get_task(std::string task_id);
    // Refuses unknown, deleted and system-managed tasks.
    runtime::awaitable<Result<CronTask>> get_ordinary_cron_task(std::string task_id);
    // The first running task bound to the session; null when that one is managed.
    runtime::awaitable<std::optional<CronTask>> get_session_task(std::string session_id);
    // Legacy rows no task has taken over, managed ones left out.
    runtime::awaitable<std::vector<CronTask>> get_unmigrated_legacy_tasks();

    runtime::awaitable<Result<CronTask>> create_task(CronTaskConfig config);
    // These check the ordinary-task rule first, as the commands do.
    runtime::awaitable<Result<CronTask>> start_task(std::string task_id);
    runtime::awaitable<Result<CronTask>> stop_task(std::string task_id, std::optional<std::string> exit_reason);
    runtime::awaitable<Result<void>> delete_task(std::string task_id);
    runtime::awaitable<Result<CronTask>> update_task_fields(std::string task_id, Json patch);

private:
    runtime::awaitable<std::vector<CronTask>> convert(std::vector<tasks::Task> tasks);
    runtime::awaitable<CronTask> convert_one(tasks::Task task);

    const LegacyCronStore& legacy() const;

    CronServices services_;
    mutable std::once_flag legacy_once_;
    mutable LegacyCronStore legacy_;
};

} // namespace pm::cron_task
