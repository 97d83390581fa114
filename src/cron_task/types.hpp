// cron_task/types.hpp: the cron view of a scheduled task (`CronTask`) and the values nested in
// it, the create input `CronTaskConfig`, and their JSON forms. Decoding follows one rule set:
// exact keys, unknown keys skipped, null is "absent" for optional fields and refused otherwise,
// the first missing required key in declaration order is the error.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "tasks/neighbours.hpp"
#include "tasks/task.hpp"
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pm::cron_task {

using Instant = std::chrono::system_clock::time_point;
using tasks::CronDelivery;
using tasks::RecurringWindow;

struct EndConditions {
    std::optional<Instant> deadline;
    std::optional<std::uint32_t> max_executions;
    bool ai_can_exit = false;
    bool operator==(const EndConditions&) const = default;
};

enum class RunMode { single_session, new_session };
enum class CronStatus { running, stopped };
enum class ProviderIntent { follow_agent, subscription, explicit_snapshot };

struct TaskProviderEnv {
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> api_protocol;
    std::optional<std::uint32_t> max_output_tokens;
    std::optional<std::string> max_output_tokens_param_name;
    std::optional<std::string> upstream_format;
    bool operator==(const TaskProviderEnv&) const = default;
};

struct ScheduleAt {
    std::string at;
    bool operator==(const ScheduleAt&) const = default;
};
struct ScheduleEvery {
    std::uint32_t minutes = 0;
    std::optional<std::string> start_at;
    std::optional<RecurringWindow> catch_up_window;
    bool operator==(const ScheduleEvery&) const = default;
};
struct ScheduleCron {
    std::string expr;
    std::optional<std::string> tz;
    bool operator==(const ScheduleCron&) const = default;
};
// Retired: still read, refused by every create and update path.
struct ScheduleLoop {
    bool operator==(const ScheduleLoop&) const = default;
};
using CronSchedule = std::variant<ScheduleAt, ScheduleEvery, ScheduleCron, ScheduleLoop>;
inline bool is_loop(const CronSchedule& s) { return std::holds_alternative<ScheduleLoop>(s); }

struct CronTask {
    std::string id;
    std::string workspace_path;
    std::string session_id;
    std::string prompt;
    std::uint32_t interval_minutes = 0;
    EndConditions end_conditions;
    RunMode run_mode = RunMode::single_session;
    CronStatus status = CronStatus::stopped;
    std::uint32_t execution_count = 0;
    Instant created_at{};
    std::optional<Instant> last_executed_at;
    bool notify_enabled = true;
    std::optional<std::string> tab_id;
    std::optional<std::string> exit_reason;
    std::string permission_mode;
    std::optional<std::string> model;
    std::optional<TaskProviderEnv> provider_env;  // read, never written
    std::optional<std::string> provider_id;
    ProviderIntent provider_intent = ProviderIntent::follow_agent;
    std::optional<std::string> runtime;
    std::optional<std::string> runtime_config;  // compact JSON text of the value
    std::optional<std::vector<std::string>> mcp_enabled_servers;
    std::optional<std::string> managed_kind;
    std::optional<std::string> last_error;
    std::optional<bool> last_run_ok;
    std::optional<std::uint64_t> last_run_duration_ms;
    std::optional<std::string> source_bot_id;
    std::optional<CronDelivery> delivery;
    std::optional<CronSchedule> schedule;
    std::optional<std::string> name;
    std::optional<std::string> next_execution_at;
    std::optional<std::string> internal_session_id;
    Instant updated_at{};
    std::optional<std::string> task_id;  // read, never written
};

struct CronTaskConfig {
    std::string workspace_path;
    std::string session_id;
    std::string prompt;
    std::uint32_t interval_minutes = 0;
    EndConditions end_conditions;
    RunMode run_mode = RunMode::single_session;
    bool notify_enabled = true;
    std::optional<std::string> tab_id;
    std::string permission_mode;
    std::optional<std::string> model;
    std::optional<TaskProviderEnv> provider_env;
    std::optional<std::string> provider_id;
    ProviderIntent provider_intent = ProviderIntent::follow_agent;
    std::optional<std::string> runtime;
    std::optional<std::string> runtime_config;
    std::optional<std::vector<std::string>> mcp_enabled_servers;
    std::optional<std::string> managed_kind;
    std::optional<std::string> source_bot_id;
    std::optional<CronDelivery> delivery;
    std::optional<CronSchedule> schedule;
    std::optional<std::string> name;
};

// The three kinds of the hidden memory jobs, compared after trimming.
bool is_managed_cron_kind(const std::optional<std::string>& kind);
inline bool is_managed(const CronTask& task) { return is_managed_cron_kind(task.managed_kind); }

// ---- Decoding (from a parsed tree: of a repeated key the tree kept the last) ----
// `now` fills a missing `updatedAt`.
Result<CronTask> cron_task_from_json(const Json& value, Instant now);
Result<CronTaskConfig> cron_task_config_from_json(const Json& value);
Result<CronSchedule> cron_schedule_from_json(const Json& value);
Result<EndConditions> cron_end_conditions_from_json(const Json& value);
Result<CronDelivery> cron_delivery_from_json(const Json& value);
Result<RecurringWindow> cron_window_from_json(const Json& value);
Result<TaskProviderEnv> provider_env_from_json(const Json& value);

// ---- Encoding ----
OrderedJson cron_task_to_json(const CronTask& task);
std::string cron_task_to_text(const CronTask& task);
OrderedJson cron_schedule_to_json(const CronSchedule& schedule);
OrderedJson cron_delivery_to_json(const CronDelivery& delivery);
OrderedJson cron_window_to_json(const RecurringWindow& window);
OrderedJson cron_end_conditions_to_json(const EndConditions& end);

// RFC 3339 in UTC ending in "Z", with the fewest fraction digits that show the instant.
std::string cron_timestamp_text(Instant t);
std::string_view to_string(RunMode mode);
std::string_view to_string(CronStatus status);
std::string_view to_string(ProviderIntent intent);

} // namespace pm::cron_task
