#include "tasks/task_inputs.hpp"

#include "core/legacy_upgrade.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "tasks/neighbours.hpp"

#include <algorithm>
#include <array>

namespace pm::tasks {

namespace {
constexpr std::array<std::string_view, 3> kSelfRoutedRuntimes{"codex", "gemini", "claude-code"};
} // namespace

bool is_blank(std::string_view text) { return core::text::trim(text).empty(); }

Result<void> validate_task_name(std::string_view name) {
    auto trimmed = core::text::trim(name);
    if (trimmed.empty()) return error("task name is empty");
    if (core::text::char_count(trimmed) > 120) return error("task name exceeds 120 chars");
    return ok();
}

Result<std::string> canonicalize_workspace_path(std::string_view path) {
    auto trimmed = core::text::trim(path);
    if (trimmed.empty()) return error("workspacePath is empty");
    if (trimmed.front() != '/') return error("workspacePath must be absolute: " + std::string(trimmed));
    return std::string(trimmed);
}

Result<void> validate_new_task_session_binding(const std::optional<TaskRunMode>& run_mode,
                                               const std::optional<std::string>& preselected_session_id) {
    if (run_mode != TaskRunMode::single_session) return ok();
    if (preselected_session_id) {
        auto trimmed = core::text::trim(*preselected_session_id);
        if (!trimmed.empty() && !trimmed.starts_with("pending-")) return ok();
    }
    return error("single-session Task creation requires a materialized preselectedSessionId");
}

void pin_runtime_for_provider_id(const std::optional<std::string>& provider_id, std::optional<std::string>& runtime) {
    if (provider_id && !runtime) runtime = "builtin";
}

Result<void> validate_task_provider_routing(const std::optional<std::string>& provider_id,
                                            const std::optional<std::string>& model,
                                            const std::optional<std::string>& runtime) {
    if (provider_id && !model) {
        return error("providerId 必须与 model 配对设置 — 选了 provider 后请同时选择该 provider 下的具体 model");
    }
    if (!runtime) return ok();
    if (provider_id && std::find(kSelfRoutedRuntimes.begin(), kSelfRoutedRuntimes.end(), *runtime) !=
                           kSelfRoutedRuntimes.end()) {
        return error("外部 runtime '" + *runtime +
                     "' 自管 provider — 不允许同时指定 providerId（请在该 runtime 自身的设置中切换 provider）");
    }
    return ok();
}

Result<void> validate_task_cron(CronValidator& cron, const TaskSchedule& schedule) {
    if (!schedule.cron_expression || is_blank(*schedule.cron_expression)) return ok();
    auto usable = cron.next_cron_fire_time(*schedule.cron_expression, schedule.cron_timezone);
    if (!usable) return error("cron expression invalid: " + usable.error());
    return ok();
}

Result<std::optional<std::string>> normalize_managed_kind(const std::optional<std::string>& kind) {
    if (!kind || is_blank(*kind)) return std::optional<std::string>{};
    std::string trimmed(core::text::trim(*kind));
    if (!is_managed_kind(trimmed)) return error("unsupported managedKind: " + trimmed);
    return std::optional<std::string>(std::move(trimmed));
}

Result<void> check_interval_minutes(std::uint32_t minutes, std::string_view field) {
    if (minutes <= kIntervalCeilingMinutes) return ok();
    return error(std::string(field) + " must be at most " + std::to_string(kIntervalCeilingMinutes) +
                 " (100 years); got " + std::to_string(minutes));
}

NotificationConfig TaskNotificationPatch::apply(const std::optional<NotificationConfig>& current) const {
    NotificationConfig out = current.value_or(NotificationConfig{});
    using Kind = NotificationFieldPatch<bool>::Kind;
    auto patch_text = [](const NotificationFieldPatch<std::string>& patch, std::optional<std::string>& field) {
        if (patch.kind == NotificationFieldPatch<std::string>::Kind::clear) field.reset();
        if (patch.kind == NotificationFieldPatch<std::string>::Kind::set) field = patch.value;
    };
    patch_text(bot_channel_id, out.bot_channel_id);
    patch_text(bot_thread, out.bot_thread);
    if (events.kind == NotificationFieldPatch<std::vector<std::string>>::Kind::clear) out.events.reset();
    if (events.kind == NotificationFieldPatch<std::vector<std::string>>::Kind::set) out.events = events.value;
    if (desktop.kind == Kind::clear) out.desktop = true;
    if (desktop.kind == Kind::set) out.desktop = desktop.value;
    return out;
}

Result<MigratedTaskCreation> migrated_task_creation(const core::legacy_upgrade::MigrationInput& m) {
    namespace legacy = core::legacy_upgrade;
    MigratedTaskCreation out;
    TaskCreateDirectInput& in = out.input;
    in.name = m.name;
    in.executor = TaskExecutor::agent;
    in.workspace_id = m.workspace_id;
    in.workspace_path = m.workspace_path;
    in.task_md_content = m.prompt;
    in.tags = m.tags;
    in.execution_mode = m.execution_mode == legacy::ExecutionMode::Scheduled ? TaskExecutionMode::scheduled
                                                                              : TaskExecutionMode::recurring;
    in.interval_minutes = m.interval_minutes;
    in.cron_expression = m.cron_expression;
    in.cron_timezone = m.cron_timezone;
    in.start_at = m.start_at;
    if (m.recurring_window) {
        auto value = PM_TRY(parse_json(*m.recurring_window));
        in.recurring_window = PM_TRY(recurring_window_from_json(value, "recurringWindow"));
    }
    in.dispatch_at = m.dispatch_at;
    in.end_conditions = TaskEndConditions{m.end_conditions.deadline, m.end_conditions.max_executions,
                                          m.end_conditions.ai_can_exit};
    in.model = m.model;
    in.provider_id = m.provider_id;
    in.permission_mode = m.permission_mode;
    in.preselected_session_id = m.preselected_session_id;
    in.runtime = m.runtime;
    if (m.runtime_config) {
        // Held as compact text, as every record read from JSON holds it.
        auto value = PM_TRY(parse_ordered_json(*m.runtime_config));
        in.runtime_config = dump_compact(value);
    }
    in.mcp_enabled_servers = m.mcp_enabled_servers;
    in.managed_kind = m.managed_kind;
    in.notification = NotificationConfig{m.notification.desktop, m.notification.bot_channel_id,
                                         m.notification.bot_thread, m.notification.events};
    in.run_mode = m.run_mode == legacy::RunMode::SingleSession ? TaskRunMode::single_session
                                                               : TaskRunMode::new_session;
    switch (m.status) {
    case legacy::MigratedStatus::Running: out.status = TaskStatus::running; break;
    case legacy::MigratedStatus::Done: out.status = TaskStatus::done; break;
    case legacy::MigratedStatus::Blocked: out.status = TaskStatus::blocked; break;
    case legacy::MigratedStatus::Stopped: out.status = TaskStatus::stopped; break;
    }
    out.message = m.status_message;
    return out;
}

} // namespace pm::tasks
