// tasks/task.hpp: the task record, its value types and their one JSON form (the lines of
// tasks.jsonl, IPC replies and management API records), the task error record, and the pure
// rules on which sessions a task binds and protects.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::tasks {

// Milliseconds since the Unix epoch (UTC), sub-millisecond part dropped.
std::int64_t now_ms();

// ---- Enumerations (numbered in declaration order; other code relies on it) ----
enum class TaskStatus { todo, running, verifying, done, blocked, stopped, archived, deleted };
enum class TaskExecutionMode { once, scheduled, recurring, loop };
enum class TaskRunMode { single_session, new_session };
enum class TaskExecutor { user, agent };
enum class TaskDispatchOrigin { direct, ai_aligned, attached_session };
enum class TransitionActor { system, user, agent };
enum class TransitionSource { cli, ui, watchdog, crash, scheduler, end_condition, rerun, migration };
enum class TaskExternalSourceType { space_issue };
// The scheduler's state of a task's current execution.
enum class TaskExecutionState { running, stopping, stop_failed };

std::string_view to_string(TaskStatus v);
std::string_view to_string(TaskExecutionMode v);
std::string_view to_string(TaskRunMode v);
std::string_view to_string(TaskExecutor v);
std::string_view to_string(TaskDispatchOrigin v);
std::string_view to_string(TransitionActor v);
std::string_view to_string(TransitionSource v);
std::string_view to_string(TaskExternalSourceType v);
std::string_view to_string(TaskExecutionState v);

// The status names used in texts and events ("todo" ... "deleted").
inline std::string_view as_str(TaskStatus v) { return to_string(v); }

// Reading from the JSON string; an unknown word names the allowed ones.
Result<TaskStatus> parse_task_status(std::string_view text);
Result<TaskExecutionMode> parse_execution_mode(std::string_view text);
Result<TaskRunMode> parse_run_mode(std::string_view text);
Result<TaskExecutor> parse_executor(std::string_view text);
Result<TaskDispatchOrigin> parse_dispatch_origin(std::string_view text);
Result<TransitionActor> parse_actor(std::string_view text);
Result<TransitionSource> parse_source(std::string_view text);
Result<TaskExternalSourceType> parse_external_source_type(std::string_view text);

// ---- Sub-records ----
struct StatusTransition {
    std::optional<TaskStatus> from;
    TaskStatus to = TaskStatus::todo;
    std::int64_t at = 0;
    TransitionActor actor = TransitionActor::system;
    std::optional<std::string> message;
    std::optional<TransitionSource> source;
    bool operator==(const StatusTransition&) const = default;
};

struct TaskEndConditions {
    std::optional<std::int64_t> deadline;
    std::optional<std::uint32_t> max_executions;
    bool ai_can_exit = true;
    bool operator==(const TaskEndConditions&) const = default;
};

struct NotificationConfig {
    bool desktop = true;
    std::optional<std::string> bot_channel_id;
    std::optional<std::string> bot_thread;
    std::optional<std::vector<std::string>> events;
    bool operator==(const NotificationConfig&) const = default;
};

struct TaskExternalSource {
    TaskExternalSourceType type = TaskExternalSourceType::space_issue;
    std::optional<std::string> space_id;
    std::string issue_id;
    std::optional<std::string> claim_id;
    std::optional<std::string> delivery_id;
    bool operator==(const TaskExternalSource&) const = default;
};

struct RecurringWindow {
    std::string timezone;
    std::string start;
    std::string end;
    bool operator==(const RecurringWindow&) const = default;
};

// The scheduled-task layer's end conditions: a UTC deadline in nanoseconds since the epoch.
struct CronEndConditions {
    std::optional<std::int64_t> deadline_ns;
    std::optional<std::uint32_t> max_executions;
    bool ai_can_exit = true;
};
TaskEndConditions end_conditions_from_cron(const CronEndConditions& cron);

// ---- The task record ----
// How a task repeats and when it ends, as the record and every request that sets a schedule
// hold it (in an update an absent field is left as it is).
struct TaskSchedule {
    std::optional<TaskRunMode> run_mode;
    std::optional<TaskEndConditions> end_conditions;
    std::optional<std::uint32_t> interval_minutes;
    std::optional<std::string> cron_expression;
    std::optional<std::string> cron_timezone;
    std::optional<std::string> start_at;
    std::optional<RecurringWindow> recurring_window;
    std::optional<std::int64_t> dispatch_at;
    bool operator==(const TaskSchedule&) const = default;
};

// The settings a direct creation gives a task and the record keeps as given.
struct TaskSettings : TaskSchedule {
    TaskExecutionMode execution_mode = TaskExecutionMode::once;
    std::optional<std::string> model;
    std::optional<std::string> provider_id;
    std::optional<std::string> permission_mode;
    std::optional<std::string> preselected_session_id;
    std::optional<std::string> runtime;
    // Opaque runtime settings, held as their compact JSON text.
    std::optional<std::string> runtime_config;
    std::optional<std::vector<std::string>> mcp_enabled_servers;
    std::optional<std::string> managed_kind;
    std::optional<std::string> source_thought_id;
    bool operator==(const TaskSettings&) const = default;
};

// The JSON form puts the settings between "workspacePath" and "sessionIds".
struct Task : TaskSettings {
    std::string id;
    std::string name;
    TaskExecutor executor = TaskExecutor::user;
    std::optional<std::string> description;
    std::string workspace_id;
    std::string workspace_path;
    std::vector<std::string> session_ids;
    TaskStatus status = TaskStatus::todo;
    std::vector<std::string> tags;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> last_executed_at;
    std::optional<std::int64_t> last_scheduled_at;
    std::uint32_t execution_count = 0;
    std::vector<StatusTransition> status_history;
    std::optional<NotificationConfig> notification;
    TaskDispatchOrigin dispatch_origin = TaskDispatchOrigin::direct;
    std::optional<TaskExternalSource> external_source;
    bool deleted = false;
    std::optional<std::int64_t> deleted_at;
    bool operator==(const Task&) const = default;
};

// One of the three memory-job kinds, once trimmed.
bool is_managed_kind(std::string_view kind);
// A system-managed memory job: hidden from and refused by the ordinary task surfaces.
bool is_managed_job(const Task& task);

// Reads one task from the text of one JSON object (strict: a repeated key is an error).
Result<Task> parse_task(std::string_view text);
// What read_task_line does with a "runtimeConfig": declines the line (parse_task holds the value
// with its keys sorted), or takes the value's text as the line has it (what the task held when
// the line was written from it).
enum class TaskLineRuntimeConfig { refuse, as_written };
// Reads back a line of task_to_compact_json, a few times faster than parse_task: the task, or
// none when `line` (valid UTF-8) is not byte for byte what task_to_compact_json writes for the
// task it holds. A line it takes gives the task parse_task gives (but for "runtimeConfig").
std::optional<Task> read_task_line(std::string_view line, TaskLineRuntimeConfig runtime_config);
// Reads one task from a parsed object; `path` prefixes the field paths of errors.
Result<Task> task_from_json(const Json& value, std::string_view path = {});
// Compact JSON, keys in record order: one line of tasks.jsonl, an IPC reply. Byte for byte the
// dump of task_to_ordered, written directly.
std::string task_to_compact_json(const Task& task);
// The same, and whether read_task_line (as_written) gives the task back from it: not where a text
// is no UTF-8 (its bytes are replaced) or a runtime configuration is held in another form than
// the line writes it.
std::string task_to_compact_json(const Task& task, bool& reads_back);
void task_to_ordered(const Task& task, OrderedJson& out);
// Generic (sorted-key) value, for management API replies.
Json task_to_json(const Task& task);

// Sub-record codecs, also used by creation and update inputs.
Result<StatusTransition> transition_from_json(const Json& value, std::string_view path);
Result<TaskEndConditions> end_conditions_from_json(const Json& value, std::string_view path);
Result<NotificationConfig> notification_from_json(const Json& value, std::string_view path);
Result<TaskExternalSource> external_source_from_json(const Json& value, std::string_view path);
Result<RecurringWindow> recurring_window_from_json(const Json& value, std::string_view path);
void transition_to_ordered(const StatusTransition& t, OrderedJson& out);

// A task with the scheduler's view of its current execution, as the task lists return it.
struct TaskProjection {
    Task task;
    std::optional<TaskExecutionState> execution_state;
    std::optional<std::string> execution_error;
};
std::string projection_to_compact_json(const TaskProjection& projection);
Json projection_to_json(const TaskProjection& projection);

// ---- Task errors: they travel as the compact JSON text {"code":..,"message":..} ----
struct TaskOpError {
    std::string code;
    std::string message;

    static TaskOpError not_found(std::string_view task_id);
    static TaskOpError already_deleted();
    static TaskOpError archive_user_only();
    static TaskOpError invalid_transition(TaskStatus from, TaskStatus to);
    static TaskOpError agent_source_must_be_cli();
    static TaskOpError update_rejected_while_running();

    std::string text() const;
    // The record inside an error text, when the text is one.
    static std::optional<TaskOpError> parse(std::string_view text);
};

// ---- Sessions of a task ----
// "sessionIds" then "preselectedSessionId", blank entries dropped, sorted, duplicates removed.
std::vector<std::string> task_bound_session_ids(const Task& task);
// The bound sessions while the task protects them, else empty.
std::vector<std::string> task_protected_session_ids(const Task& task);
// The same as if the task had the status `status`.
std::vector<std::string> task_protected_session_ids(const Task& task, TaskStatus status);

} // namespace pm::tasks
