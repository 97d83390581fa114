#include "core/legacy_upgrade.hpp"

#include "core/utils/unicode_text.hpp"
#include "core/workspace_path.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>

namespace pm::core::legacy_upgrade {

std::optional<std::string> workspace_id_for(const LegacyCronTask& task, const std::vector<AgentWorkspace>& agents) {
    const std::string wanted = workspace_path::normalize_workspace_path_identity(task.workspace_path);
    for (const auto& agent : agents)
        if (workspace_path::normalize_workspace_path_identity(agent.workspace_path) == wanted) return agent.id;
    return std::nullopt;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
    if (text::char_count(text) <= max_chars) return std::string(text);
    std::string out(text::first_chars(text, max_chars == 0 ? 0 : max_chars - 1));
    out += "\xE2\x80\xA6";
    return out;
}

namespace {
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
    if (pos + n > s.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
} // namespace

std::optional<EpochMs> parse_rfc3339_ms(std::string_view s) {
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day))
        return std::nullopt;
    char sep = s[10];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    int month_days = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    if (day > month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t millis = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        int scale = 100;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            millis += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset_minutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // A leap second counts as the last second of its minute.
    if (second == 60) second = 59;
    std::int64_t days = std::chrono::sys_days{std::chrono::year{year} / month / day}.time_since_epoch().count();
    std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
    return secs * 1000 + millis;
}

namespace {
struct Routing {
    std::optional<std::string> provider_id;
    std::optional<std::string> blocked;
};

Routing provider_routing(const LegacyCronTask& task) {
    if (task.runtime && *task.runtime != "builtin") return {};
    if (task.has_provider_env)
        return {std::nullopt, "Legacy provider credentials were not copied; select a provider before rerun"};
    if (task.provider_id && !task.model)
        return {std::nullopt, "Legacy provider routing has no model; select a provider and model before rerun"};
    if (task.provider_intent == ProviderIntent::Subscription) {
        if (!task.model) return {std::nullopt, "Legacy subscription routing has no model; select a model before rerun"};
        return {std::string("anthropic-sub"), std::nullopt};
    }
    return {task.provider_id, std::nullopt};
}

std::string done_message(const LegacyCronTask& task) {
    std::string msg = "migrated from legacy cron (done";
    if (task.exit_reason) msg += ": " + *task.exit_reason;
    msg += ")";
    return msg;
}

std::string migrated_name(const LegacyCronTask& task) {
    if (task.name) {
        auto trimmed = text::trim(*task.name);
        if (!trimmed.empty()) return truncate_chars(trimmed, 120);
    }
    std::string_view prompt = task.prompt;
    while (true) {
        auto nl = prompt.find('\n');
        std::string_view line = prompt.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto trimmed = text::trim(line);
        if (!trimmed.empty()) return truncate_chars(trimmed, 60);
        if (nl == std::string_view::npos) break;
        prompt.remove_prefix(nl + 1);
    }
    return "未命名定时任务";
}

std::optional<EpochMs> epoch_ms(const std::optional<std::chrono::system_clock::time_point>& t) {
    if (!t) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}
} // namespace

MigrationInput migration_input(const LegacyCronTask& task, const std::string& workspace_id) {
    MigrationInput in;
    Routing routing = provider_routing(task);
    in.provider_id = routing.provider_id;

    bool one_shot = false;
    if (!task.schedule) {
        in.execution_mode = ExecutionMode::Recurring;
        in.interval_minutes = std::max<std::uint32_t>(task.interval_minutes, 5);
    } else if (auto* at = std::get_if<LegacyScheduleAt>(&*task.schedule)) {
        one_shot = true;
        in.execution_mode = ExecutionMode::Scheduled;
        in.dispatch_at = parse_rfc3339_ms(at->at);
    } else if (auto* every = std::get_if<LegacyScheduleEvery>(&*task.schedule)) {
        in.execution_mode = ExecutionMode::Recurring;
        in.interval_minutes = every->minutes;
        in.start_at = every->start_at;
        in.recurring_window = every->catch_up_window;
    } else if (auto* cron = std::get_if<LegacyScheduleCron>(&*task.schedule)) {
        in.execution_mode = ExecutionMode::Recurring;
        in.cron_expression = cron->expr;
        in.cron_timezone = cron->tz;
    } else {
        // Loop rows are filtered out by the caller; treat one as a plain recurring task.
        in.execution_mode = ExecutionMode::Recurring;
        in.interval_minutes = std::max<std::uint32_t>(task.interval_minutes, 5);
    }

    if (routing.blocked) {
        in.status = MigratedStatus::Blocked;
        in.status_message = *routing.blocked;
    } else if ((one_shot && task.execution_count > 0) ||
               (task.status == LegacyStatus::Stopped && task.exit_reason)) {
        in.status = MigratedStatus::Done;
        in.status_message = done_message(task);
    } else if (task.status == LegacyStatus::Stopped) {
        in.status = MigratedStatus::Stopped;
        in.status_message = "migrated from legacy cron (stopped)";
    } else {
        in.status = MigratedStatus::Running;
        in.status_message = "migrated from legacy cron (running)";
    }

    in.name = migrated_name(task);
    in.workspace_id = workspace_id;
    in.workspace_path = task.workspace_path;
    in.prompt = task.prompt;
    in.model = task.model;
    in.runtime = task.runtime;
    in.runtime_config = task.runtime_config;
    in.mcp_enabled_servers = task.mcp_enabled_servers;
    in.managed_kind = task.managed_kind;
    in.run_mode = task.run_mode;
    if (!task.permission_mode.empty()) in.permission_mode = task.permission_mode;
    in.end_conditions = {epoch_ms(task.end_conditions.deadline), task.end_conditions.max_executions,
                         task.end_conditions.ai_can_exit};
    if (task.run_mode == RunMode::SingleSession) {
        auto sid = text::trim(task.session_id);
        if (!sid.empty()) in.preselected_session_id = std::string(sid);
    }
    if (task.source_bot_id) in.tags.push_back("bot:" + *task.source_bot_id);
    in.notification.desktop = task.notify_enabled;
    if (task.delivery) {
        in.notification.bot_channel_id = task.delivery->bot_id;
        in.notification.bot_thread = task.delivery->chat_id;
    }
    in.notification.events = {"done", "blocked", "endCondition"};
    return in;
}

} // namespace pm::core::legacy_upgrade
