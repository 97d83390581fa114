// core/legacy_upgrade.hpp: turns one row of the legacy scheduled-task store into the input from
// which the task store creates its migrated task. The structs hold only the fields read here; the
// owning subsystems convert their own records into them.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pm::core::legacy_upgrade {

using EpochMs = std::int64_t;

struct LegacyScheduleAt {
    std::string at; // RFC 3339 date-time
};
struct LegacyScheduleEvery {
    std::uint32_t minutes = 0;
    std::optional<std::string> start_at;
    // The legacy catch-up window as its JSON text; carried over unchanged.
    std::optional<std::string> catch_up_window;
};
struct LegacyScheduleCron {
    std::string expr;
    std::optional<std::string> tz;
};
struct LegacyScheduleLoop {};
using LegacySchedule = std::variant<LegacyScheduleAt, LegacyScheduleEvery, LegacyScheduleCron, LegacyScheduleLoop>;

struct LegacyDelivery {
    std::string bot_id;
    std::string chat_id;
};

struct LegacyEndConditions {
    std::optional<std::chrono::system_clock::time_point> deadline;
    std::optional<std::uint32_t> max_executions;
    bool ai_can_exit = false;
};

enum class RunMode { SingleSession, NewSession };
enum class LegacyStatus { Running, Stopped };
enum class ProviderIntent { FollowAgent, Subscription, Explicit };

// The fields of a legacy `CronTask` that the migration reads.
struct LegacyCronTask {
    std::string workspace_path;
    std::string session_id;
    std::string prompt;
    std::string permission_mode;
    std::optional<std::string> exit_reason;
    std::optional<std::string> model;
    std::optional<std::string> provider_id;
    std::optional<std::string> runtime;
    std::optional<std::vector<std::string>> mcp_enabled_servers;
    std::optional<std::string> managed_kind;
    std::optional<std::string> source_bot_id;
    std::optional<LegacyDelivery> delivery;
    std::optional<std::string> name;
    std::optional<LegacySchedule> schedule;
    LegacyEndConditions end_conditions;
    // Opaque JSON text, carried over unchanged.
    std::optional<std::string> runtime_config;
    std::uint32_t interval_minutes = 0;
    std::uint32_t execution_count = 0;
    RunMode run_mode = RunMode::SingleSession;
    LegacyStatus status = LegacyStatus::Running;
    bool notify_enabled = false;
    ProviderIntent provider_intent = ProviderIntent::FollowAgent;
    bool has_provider_env = false;
};

// Only an agent's id and its workspace folder are read.
struct AgentWorkspace {
    std::string id;
    std::string workspace_path;
};

enum class ExecutionMode { Scheduled, Recurring };
enum class MigratedStatus { Running, Done, Blocked, Stopped };

struct MigratedEndConditions {
    std::optional<EpochMs> deadline;
    std::optional<std::uint32_t> max_executions;
    bool ai_can_exit = false;
};

struct MigratedNotification {
    bool desktop = false;
    std::optional<std::string> bot_channel_id;
    std::optional<std::string> bot_thread;
    std::vector<std::string> events;
};

// The task fields of a migrated row, named as in the task record.
struct MigrationInput {
    std::string name;
    std::string workspace_id;
    std::string workspace_path;
    std::string prompt;
    std::vector<std::string> tags;
    ExecutionMode execution_mode = ExecutionMode::Recurring;
    std::optional<std::uint32_t> interval_minutes;
    std::optional<std::string> cron_expression;
    std::optional<std::string> cron_timezone;
    std::optional<std::string> start_at;
    std::optional<std::string> recurring_window;
    std::optional<EpochMs> dispatch_at;
    MigratedEndConditions end_conditions;
    std::optional<std::string> model;
    std::optional<std::string> provider_id;
    std::optional<std::string> permission_mode;
    std::optional<std::string> preselected_session_id;
    std::optional<std::string> runtime;
    std::optional<std::string> runtime_config;
    std::optional<std::vector<std::string>> mcp_enabled_servers;
    std::optional<std::string> managed_kind;
    MigratedNotification notification;
    RunMode run_mode = RunMode::SingleSession;
    MigratedStatus status = MigratedStatus::Running;
    std::string status_message;
};

// Id of the first agent whose folder has the same identity as the row's `workspacePath`.
std::optional<std::string> workspace_id_for(const LegacyCronTask& task, const std::vector<AgentWorkspace>& agents);

// At most `max_chars` characters; a longer text ends in "…" at exactly that length.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// Never fails; rows whose provider settings cannot be carried over become blocked tasks. The
// caller filters out `loop` rows.
MigrationInput migration_input(const LegacyCronTask& task, const std::string& workspace_id);

// RFC 3339 date-time to epoch milliseconds.
std::optional<EpochMs> parse_rfc3339_ms(std::string_view text);

} // namespace pm::core::legacy_upgrade
