// tasks/task_inputs.hpp: the requests that create and change tasks (direct, from an alignment
// session, attached to a live session, field updates), their JSON readers, and the small rules
// every creation and update path shares (name, workspace path, session binding, provider
// routing, managed kinds).
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "tasks/task.hpp"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::core::legacy_upgrade {
struct MigrationInput;
}

namespace pm::tasks {

class CronValidator;

// ---- Direct creation ----
struct TaskCreateDirectInput : TaskSettings {
    std::string name;
    TaskExecutor executor = TaskExecutor::user;
    std::optional<std::string> description;
    std::string workspace_id;
    std::string workspace_path;
    std::string task_md_content;  // the content of task.md; not part of the record
    std::vector<std::string> tags;
    std::optional<NotificationConfig> notification;
};
// `path` prefixes the key paths of errors (empty for IPC arguments).
Result<TaskCreateDirectInput> task_create_direct_input_from_json(const Json& value, std::string_view path = {});

// ---- Creation from an alignment session ----
struct TaskCreateFromAlignmentInput {
    std::string name;
    TaskExecutor executor = TaskExecutor::user;
    std::optional<std::string> description;
    std::optional<std::string> workspace_id;
    std::optional<std::string> workspace_path;
    std::string alignment_session_id;
    TaskExecutionMode execution_mode = TaskExecutionMode::once;
    std::optional<TaskRunMode> run_mode;
    std::optional<TaskEndConditions> end_conditions;
    std::optional<std::string> model;
    std::optional<std::string> provider_id;
    std::optional<std::string> permission_mode;
    std::optional<std::string> runtime;
    std::optional<std::string> runtime_config;
    std::optional<std::vector<std::string>> mcp_enabled_servers;
    std::optional<std::string> source_thought_id;
    std::vector<std::string> tags;
    std::optional<NotificationConfig> notification;
};
Result<TaskCreateFromAlignmentInput> task_create_from_alignment_input_from_json(const Json& value,
                                                                                std::string_view path = {});

// metadata.json of an alignment folder.
struct AlignmentSessionMetadata {
    std::string workspace_id;
    std::string workspace_path;
    std::optional<std::string> source_thought_id;
    std::int64_t created_at = 0;
};
Result<AlignmentSessionMetadata> parse_alignment_metadata(std::string_view text);
// Indented by two spaces; "sourceThoughtId" written as null when absent.
std::string alignment_metadata_to_text(const AlignmentSessionMetadata& metadata);

// ---- Attached creation ----
struct TaskCreateAttachedInput {
    std::string name;
    TaskExecutor executor = TaskExecutor::agent;
    std::optional<std::string> description;
    std::string workspace_id;
    std::string workspace_path;
    std::string task_md_content;
    std::string current_session_id;
    TaskExternalSourceType source = TaskExternalSourceType::space_issue;
    std::optional<std::string> source_space_id;
    std::string source_issue_id;
    std::optional<std::string> source_claim_id;
    std::optional<std::string> source_delivery_id;
    std::vector<std::string> tags;
    std::optional<NotificationConfig> notification;
};
Result<TaskCreateAttachedInput> task_create_attached_input_from_json(const Json& value, std::string_view path = {});

// ---- Update ----
// One field of a notification change: keep it (key absent), clear it (null), or set it.
template <class T>
struct NotificationFieldPatch {
    enum class Kind { keep, clear, set };
    Kind kind = Kind::keep;
    T value{};
    bool is_keep() const { return kind == Kind::keep; }
};

struct TaskNotificationPatch {
    NotificationFieldPatch<bool> desktop;
    NotificationFieldPatch<std::string> bot_channel_id;
    NotificationFieldPatch<std::string> bot_thread;
    NotificationFieldPatch<std::vector<std::string>> events;

    bool empty() const {
        return desktop.is_keep() && bot_channel_id.is_keep() && bot_thread.is_keep() && events.is_keep();
    }
    // Never absent: a task without settings starts from the defaults.
    NotificationConfig apply(const std::optional<NotificationConfig>& current) const;
};

// Every field is optional: what is absent is left as it is.
struct TaskUpdateInput : TaskSchedule {
    std::string id;
    std::optional<std::string> name;
    std::optional<TaskExecutor> executor;
    std::optional<std::string> description;
    std::optional<TaskExecutionMode> execution_mode;
    std::optional<std::string> model;
    std::optional<std::string> provider_id;
    bool clear_provider_override = false;
    std::optional<std::string> permission_mode;
    std::optional<std::string> preselected_session_id;
    std::optional<std::string> runtime;
    std::optional<std::string> runtime_config;
    bool clear_runtime_override = false;
    std::optional<std::vector<std::string>> mcp_enabled_servers;
    bool clear_mcp_override = false;
    std::optional<std::vector<std::string>> tags;
    std::optional<NotificationConfig> notification;
    std::optional<TaskNotificationPatch> notification_patch;
    std::optional<std::string> prompt;  // rewrites task.md; not stored in the record
};
Result<TaskUpdateInput> task_update_input_from_json(const Json& value, std::string_view path = {});

// ---- Shared rules ----
// Empty once trimmed.
bool is_blank(std::string_view text);
Result<void> validate_task_name(std::string_view name);
// The trimmed path when it is absolute.
Result<std::string> canonicalize_workspace_path(std::string_view path);
Result<void> validate_new_task_session_binding(const std::optional<TaskRunMode>& run_mode,
                                               const std::optional<std::string>& preselected_session_id);
// A provider without a runtime runs on the built-in agent.
void pin_runtime_for_provider_id(const std::optional<std::string>& provider_id, std::optional<std::string>& runtime);
Result<void> validate_task_provider_routing(const std::optional<std::string>& provider_id,
                                            const std::optional<std::string>& model,
                                            const std::optional<std::string>& runtime);
// A non-blank cron expression must fire again in its timezone.
Result<void> validate_task_cron(CronValidator& cron, const TaskSchedule& schedule);
// Absent for a blank kind; one of the three memory-job kinds, trimmed; anything else refused.
Result<std::optional<std::string>> normalize_managed_kind(const std::optional<std::string>& kind);
// The longest interval a schedule takes: 100 years of 365 days. The clock ends in 2262, so the next
// run of a longer one (a count of minutes goes up to 8,000 years) may lie past it.
inline constexpr std::uint32_t kIntervalCeilingMinutes = 52'560'000;
// Refuses an interval above the ceiling, naming `field` as the caller received it.
Result<void> check_interval_minutes(std::uint32_t minutes, std::string_view field);

// ---- Legacy migration ----
// What the store needs to register one legacy cron row.
struct MigratedTaskCreation {
    TaskCreateDirectInput input;
    TaskStatus status = TaskStatus::running;
    std::string message;
};
// The migration input built from a legacy row as the store's creation input (legacy rows were
// always carried out by the agent). Fails only on a catch-up window that is no daily window.
Result<MigratedTaskCreation> migrated_task_creation(const core::legacy_upgrade::MigrationInput& migration);

} // namespace pm::tasks
