#include "cron_task/memory_evolution.hpp"

#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "core/workspace_path.hpp"
#include "cron_task/schedule.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/time_text.hpp"

#include <system_error>

namespace pm::cron_task {

using core::LogLevel;
using core::unified_log;
namespace fs = std::filesystem;

namespace {

std::string evo_zone(const std::optional<MemoryAutoUpdateConfig>& config, const std::optional<HeartbeatHours>& heartbeat) {
    MemoryAutoUpdateConfig c = config.value_or(MemoryAutoUpdateConfig{});
    if (c.update_window_timezone) return *c.update_window_timezone;
    if (heartbeat && heartbeat->timezone) return *heartbeat->timezone;
    return kDefaultWindowZone;
}

} // namespace

tasks::RecurringWindow maintenance_window(const std::optional<MemoryAutoUpdateConfig>& config,
                                          const std::optional<HeartbeatHours>& heartbeat) {
    MemoryAutoUpdateConfig c = config.value_or(MemoryAutoUpdateConfig{});
    return {evo_zone(config, heartbeat), c.update_window_start, c.update_window_end};
}

std::string first_start_at(std::uint32_t interval_minutes, const std::optional<MemoryAutoUpdateConfig>& config,
                           const std::optional<HeartbeatHours>& heartbeat, Instant now) {
    Instant earliest = now + std::chrono::minutes(std::max<std::uint32_t>(interval_minutes, 5));
    auto text = [](Instant t) { return rfc3339_utc_exact(t, UtcSuffix::PlusZero); };
    std::string zone_name = evo_zone(config, heartbeat);
    auto zone = TimeZone::find(zone_name);
    if (!zone) {
        unified_log(LogLevel::Warn, "[memory-evolution] invalid timezone '" + zone_name + "'; using unaligned first start");
        return text(earliest);
    }
    MemoryAutoUpdateConfig c = config.value_or(MemoryAutoUpdateConfig{});
    std::uint32_t start = parse_hhmm(c.update_window_start).value_or(540);
    std::uint32_t end = parse_hhmm(c.update_window_end).value_or(1260);
    std::uint32_t m = minute_of_day(*zone, earliest);
    if (minute_in_window(m, start, end)) return text(earliest);
    LocalDay day = local_day_of(*zone, earliest);
    if (start <= end && m >= start) ++day;
    auto open = local_time_to_utc(*zone, day, start);
    if (!open) return text(earliest);
    return text(std::max(*open, earliest));
}

std::map<std::string, std::string> maintenance_task_map(const std::vector<tasks::Task>& list,
                                                        const std::string& workspace_path) {
    using core::workspace_path::normalize_workspace_path_identity;
    std::map<std::string, std::string> out;
    const std::string identity = normalize_workspace_path_identity(workspace_path);
    for (const auto& t : list) {
        if (normalize_workspace_path_identity(t.workspace_path) != identity || !t.managed_kind) continue;
        if (*t.managed_kind != "memory_gardener" && *t.managed_kind != "memory_molt") continue;
        out[t.id] = *t.managed_kind;
    }
    return out;
}

Result<std::size_t> mark_maintenance_sessions(const std::map<std::string, std::string>& tasks,
                                              const fs::path& sessions_json, const fs::path& temporary) {
    auto text = core::utils::read_file_if_present(sessions_json);
    if (!text) return error(text.error());
    if (!*text) return std::size_t(0);
    auto parsed = parse_ordered_json(core::utils::strip_bom(**text));
    if (!parsed) return error("parse sessions.json: " + parsed.error());
    if (!parsed->is_array()) return error("sessions.json must contain a SessionMetadata array");
    if (tasks.empty()) return std::size_t(0);
    std::size_t changed = 0;
    for (auto& session : *parsed) {
        if (!session.is_object()) continue;
        auto id = session.find("cronTaskId");
        if (id == session.end() || !id->is_string()) continue;
        auto kind = tasks.find(id->get<std::string>());
        if (kind == tasks.end()) continue;
        auto current = session.find("systemMaintenanceKind");
        if (current != session.end() && current->is_string() && current->get<std::string>() == kind->second) continue;
        session["systemMaintenanceKind"] = kind->second;
        ++changed;
    }
    if (changed == 0) return changed;
    std::string body;
    try {
        body = parsed->dump(2);
    } catch (const std::exception& e) {
        return error(std::string("serialize sessions.json: ") + e.what());
    }
    // Flushed before the rename, so a crash never leaves a short sessions.json behind.
    if (auto written = core::write_all_synced(temporary, body); !written) return error(written.error());
    std::error_code ec;
    fs::rename(temporary, sessions_json, ec);
    if (ec) return error("rename " + temporary.string() + ": " + ec.message());
    (void)core::fsync_parent_dir(sessions_json);
    return changed;
}

} // namespace pm::cron_task
