#include "cron_task/memory_auto_update.hpp"

#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/system_reminder.hpp"
#include "core/utils/unicode_text.hpp"
#include "core/workspace_path.hpp"
#include "core/keyed_lifecycle.hpp"
#include "cron_task/manager.hpp"
#include "cron_task/schedule.hpp"
#include "tasks/task_application.hpp"
#include "tasks/task_scheduler.hpp"
#include "tasks/task_store.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/time_text.hpp"

#include <set>
#include <sys/stat.h>
#include <system_error>

namespace pm::cron_task {

using core::LogLevel;
using core::unified_log;
using core::workspace_path::normalize_workspace_path_identity;
namespace fs = std::filesystem;

namespace {

template <class U>
Result<void> mau_unsigned(const Json& obj, const char* key, U& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return ok();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<U>::max()) {
        out = U(it->get<std::uint64_t>());
        return ok();
    }
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
        std::uint64_t(it->get<std::int64_t>()) <= std::numeric_limits<U>::max()) {
        out = U(it->get<std::int64_t>());
        return ok();
    }
    return error(std::string("invalid type for `") + key + "`, expected u32");
}

Result<void> mau_text(const Json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return ok();
    if (!it->is_string()) return error(std::string("invalid type for `") + key + "`, expected a string");
    out = it->get<std::string>();
    return ok();
}

Result<void> mau_opt_text(const Json& obj, const char* key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return ok();
    if (!it->is_string()) return error(std::string("invalid type for `") + key + "`, expected a string");
    out = it->get<std::string>();
    return ok();
}

struct MauWindow {
    std::optional<TimeZone> zone;
    std::string zone_name;
    std::uint32_t start = 540;
    std::uint32_t end = 1260;
};

MauWindow mau_window(const MemoryAutoUpdateConfig& c) {
    MauWindow w;
    w.zone_name = c.update_window_timezone.value_or(kDefaultWindowZone);
    w.zone = TimeZone::find(w.zone_name);
    w.start = parse_hhmm(c.update_window_start).value_or(540);
    w.end = parse_hhmm(c.update_window_end).value_or(1260);
    return w;
}

std::optional<HeartbeatHours> mau_heartbeat(const AgentOnDisk& agent) {
    if (!agent.heartbeat_has_active_hours) return std::nullopt;
    return HeartbeatHours{agent.heartbeat_timezone};
}

// A session's transcript line, as the scan reads it.
struct MauLine {
    std::optional<std::string> role;
    std::optional<Instant> time;
    bool has_time_text = false;
    std::string text;
    std::optional<Json> attachments;
};

std::optional<MauLine> mau_parse_line(std::string_view line) {
    auto parsed = parse_json_strict(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    MauLine out;
    auto text_of = [&](const char* key) -> std::optional<std::optional<std::string>> {
        auto it = parsed->find(key);
        if (it == parsed->end() || it->is_null()) return std::optional<std::string>{};
        if (!it->is_string()) return std::nullopt;
        return std::optional<std::string>{it->get<std::string>()};
    };
    auto role = text_of("role");
    auto timestamp = text_of("timestamp");
    auto created = text_of("createdAt");
    if (!role || !timestamp || !created) return std::nullopt;
    if (!*created) {
        auto snake = text_of("created_at");
        if (!snake) return std::nullopt;
        created = *snake;
    }
    out.role = *role;
    const std::optional<std::string>& chosen = *timestamp ? *timestamp : *created;
    if (chosen) {
        if (auto t = parse_rfc3339_exact(*chosen)) out.time = *t;
    }
    if (auto it = parsed->find("content"); it != parsed->end() && !it->is_null()) out.text = message_text(*it);
    if (auto it = parsed->find("attachments"); it != parsed->end()) out.attachments = *it;
    return out;
}

bool mau_is_update_marker(std::string_view text) {
    if (auto kind = core::utils::leading_system_reminder_kind(text); kind && *kind == "MEMORY_UPDATE") return true;
    std::string_view rest = core::text::trim_start(text);
    return rest.rfind("<MEMORY_UPDATE>", 0) == 0 || rest.rfind("/UPDATE_MEMORY", 0) == 0;
}

std::optional<Instant> mau_mtime(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return Instant(std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

} // namespace

Result<MemoryAutoUpdateConfig> memory_config_from_json(const Json& value) {
    if (!value.is_object()) return error("invalid type, expected struct MemoryAutoUpdateConfig");
    MemoryAutoUpdateConfig c;
    if (auto it = value.find("enabled"); it != value.end() && !it->is_null()) {
        if (!it->is_boolean()) return error("invalid type for `enabled`, expected a boolean");
        c.enabled = it->get<bool>();
    }
    PM_TRY_VOID(mau_unsigned(value, "intervalHours", c.interval_hours));
    PM_TRY_VOID(mau_unsigned(value, "queryThreshold", c.query_threshold));
    PM_TRY_VOID(mau_text(value, "updateWindowStart", c.update_window_start));
    PM_TRY_VOID(mau_text(value, "updateWindowEnd", c.update_window_end));
    PM_TRY_VOID(mau_opt_text(value, "updateWindowTimezone", c.update_window_timezone));
    PM_TRY_VOID(mau_opt_text(value, "lastBatchAt", c.last_batch_at));
    std::uint32_t count = 0;
    if (auto it = value.find("lastBatchSessionCount"); it != value.end() && !it->is_null()) {
        PM_TRY_VOID(mau_unsigned(value, "lastBatchSessionCount", count));
        c.last_batch_session_count = count;
    }
    return c;
}

Json memory_config_to_json(const MemoryAutoUpdateConfig& c) {
    Json out = Json::object();
    out["enabled"] = c.enabled;
    out["intervalHours"] = c.interval_hours;
    out["queryThreshold"] = c.query_threshold;
    out["updateWindowStart"] = c.update_window_start;
    out["updateWindowEnd"] = c.update_window_end;
    if (c.update_window_timezone) out["updateWindowTimezone"] = *c.update_window_timezone;
    if (c.last_batch_at) out["lastBatchAt"] = *c.last_batch_at;
    if (c.last_batch_session_count) out["lastBatchSessionCount"] = *c.last_batch_session_count;
    return out;
}

tasks::RecurringWindow recurring_window(const MemoryAutoUpdateConfig& c) {
    return {c.update_window_timezone.value_or(kDefaultWindowZone), c.update_window_start, c.update_window_end};
}

bool is_in_update_window(const MemoryAutoUpdateConfig& c, Instant now) {
    auto w = mau_window(c);
    if (!w.zone) {
        unified_log(LogLevel::Warn, "[memory-auto-update] invalid timezone '" + w.zone_name + "', assuming in-window");
        return true;
    }
    return minute_in_window(minute_of_day(*w.zone, now), w.start, w.end);
}

Instant next_scan_start_at(const MemoryAutoUpdateConfig& c, Instant now) {
    auto w = mau_window(c);
    if (!w.zone || minute_in_window(minute_of_day(*w.zone, now), w.start, w.end)) return now + std::chrono::seconds(10);
    LocalSeconds local = local_day_of(*w.zone, now) * 86400 + LocalSeconds(w.start) * 60;
    auto instants = w.zone->from_local(local);
    Instant candidate = instants.count == 1 ? Instant(instants.first) : now + std::chrono::seconds(60);
    if (candidate > now) return candidate;
    return candidate + std::chrono::seconds(86400);
}

MemoryAutoUpdateConfig apply_heartbeat_timezone_fallback(MemoryAutoUpdateConfig c,
                                                         const std::optional<HeartbeatHours>& heartbeat) {
    if (!c.update_window_timezone && heartbeat && heartbeat->timezone) c.update_window_timezone = heartbeat->timezone;
    return c;
}

std::vector<ConfigureMemoryAutoUpdateTaskRequest> load_disk_memory_auto_update_agents(const fs::path& data_dir) {
    std::vector<ConfigureMemoryAutoUpdateTaskRequest> out;
    for (const auto& agent : read_agent_configs_from_disk(data_dir)) {
        if (!agent.memory_auto_update) continue;
        ConfigureMemoryAutoUpdateTaskRequest r{agent.id, agent.workspace_path, std::nullopt, mau_heartbeat(agent)};
        if (agent.enabled) {
            auto parsed = parse_json(*agent.memory_auto_update);
            if (parsed) {
                if (auto config = memory_config_from_json(*parsed)) r.memory_auto_update = *config;
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<ConfigureMemoryAutoUpdateTaskRequest> load_enabled_memory_auto_update_agent_by_id(
    const fs::path& data_dir, const std::string& agent_id) {
    for (const auto& agent : read_agent_configs_from_disk(data_dir)) {
        if (agent.id != agent_id || !agent.enabled) continue;
        if (!agent.memory_auto_update) return std::nullopt;
        auto parsed = parse_json(*agent.memory_auto_update);
        if (!parsed) return std::nullopt;
        auto config = memory_config_from_json(*parsed);
        if (!config || !config->enabled) return std::nullopt;
        return ConfigureMemoryAutoUpdateTaskRequest{agent.id, agent.workspace_path, *config, mau_heartbeat(agent)};
    }
    return std::nullopt;
}

ConfigureMemoryAutoUpdateTaskRequest authoritative_configure_request(
    const ConfigureMemoryAutoUpdateTaskRequest& request, const std::vector<ConfigureMemoryAutoUpdateTaskRequest>& disk) {
    for (const auto& entry : disk)
        if (entry.agent_id == request.agent_id) return entry;
    return {request.agent_id, request.workspace_path, std::nullopt, std::nullopt};
}

// ---- The scan ----

std::string format_batch_summary(const MemoryBatchSummary& s) {
    return "Memory auto-update batch completed at " + s.completed_at + ". checked=" + std::to_string(s.checked) +
           ", eligible=" + std::to_string(s.eligible) + ", updated=" + std::to_string(s.updated) +
           ", skippedRecentInput=" + std::to_string(s.skipped_recent_input) + ", skippedBusy=" +
           std::to_string(s.skipped_busy) + ", skippedInactive=" + std::to_string(s.skipped_inactive) +
           ", skippedNoThreshold=" + std::to_string(s.skipped_no_threshold) + ", skippedMinInterval=" +
           std::to_string(s.skipped_min_interval) + ", skippedDuplicate=" + std::to_string(s.skipped_duplicate) +
           ", failed=" + std::to_string(s.failed);
}

std::string message_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        std::string out;
        bool first = true;
        for (const auto& e : value) {
            if (!first) out += '\n';
            out += message_text(e);
            first = false;
        }
        return out;
    }
    if (value.is_object()) {
        if (auto it = value.find("text"); it != value.end()) return message_text(*it);
        if (auto it = value.find("content"); it != value.end()) return message_text(*it);
    }
    return {};
}

bool is_automatic_user_text(std::string_view text) {
    if (mau_is_update_marker(text)) return true;
    auto kind = core::utils::leading_system_reminder_kind(text);
    if (!kind) return false;
    for (std::string_view automatic :
         {"HEARTBEAT", "CRON_TASK", "LOCAL_COMMAND_OUTPUT", "brantovo-session-event", "brantovo-space-issue"})
        if (*kind == automatic) return true;
    return false;
}

bool is_human_user_message(const Json* attachments, std::string_view text) {
    if (is_automatic_user_text(text)) return false;
    std::string stripped = core::utils::strip_leading_system_reminder(text);
    if (!core::text::trim(stripped).empty()) return true;
    if (!attachments || attachments->is_null()) return false;
    return !attachments->is_array() || !attachments->empty();
}

std::optional<fs::path> session_jsonl_path(const fs::path& data_dir, std::string_view id) {
    // An id that names another folder names no transcript.
    if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
        id.find('\0') != std::string_view::npos || id.find("..") != std::string_view::npos)
        return std::nullopt;
    return data_dir / "sessions" / (std::string(id) + ".jsonl");
}

std::vector<std::string> collect_candidates(const fs::path& data_dir, const std::string& workspace_path,
                                            const MemoryAutoUpdateConfig& config, MemoryBatchSummary& summary,
                                            Instant now) {
    std::vector<std::string> out;
    auto text = core::utils::read_whole_file(data_dir / "sessions.json");
    if (!text) return out;
    auto parsed = parse_json(core::utils::strip_bom(*text));
    std::string problem;
    if (!parsed) problem = parsed.error();
    else if (!parsed->is_array()) problem = "expected a sequence of SessionMeta";
    else
        for (const auto& e : *parsed)
            if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) problem = "missing field `id`";
    if (!problem.empty()) {
        unified_log(LogLevel::Warn, "[memory-auto-update] failed to parse sessions.json for " + workspace_path + ": " + problem);
        return out;
    }
    const std::string identity = normalize_workspace_path_identity(workspace_path);
    const Instant inactive_cutoff = now - std::chrono::seconds(604800);
    const Instant recent_cutoff = now - std::chrono::seconds(1800);
    const Instant interval_cutoff = now - std::chrono::hours(config.interval_hours);
    for (const auto& session : *parsed) {
        auto dir = session.find("agentDir");
        if (dir == session.end() || !dir->is_string()) continue;
        if (normalize_workspace_path_identity(dir->get<std::string>()) != identity) continue;
        ++summary.checked;
        const std::string id = session["id"].get<std::string>();
        auto transcript = session_jsonl_path(data_dir, id);
        std::optional<Instant> modified = transcript ? mau_mtime(*transcript) : std::nullopt;
        std::optional<Instant> last_active;
        if (auto it = session.find("lastActiveAt"); it != session.end() && it->is_string())
            if (auto t = parse_rfc3339_exact(it->get<std::string>())) last_active = *t;
        if (last_active && *last_active < inactive_cutoff && (!modified || *modified < inactive_cutoff)) {
            ++summary.skipped_inactive;
            continue;
        }
        std::vector<MauLine> lines;
        if (transcript) {
            if (auto body = core::utils::read_whole_file(*transcript)) {
                std::string_view rest = *body;
                while (!rest.empty()) {
                    auto nl = rest.find('\n');
                    std::string_view line = rest.substr(0, nl);
                    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                    if (auto l = mau_parse_line(line); l && l->role == std::optional<std::string>("user"))
                        lines.push_back(std::move(*l));
                    if (nl == std::string_view::npos) break;
                    rest.remove_prefix(nl + 1);
                }
            }
        }
        std::optional<std::size_t> last_marker;
        std::optional<Instant> marker_time, last_human;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto& l = lines[i];
            if (mau_is_update_marker(l.text)) {
                last_marker = i;
                marker_time = l.time;
            } else if (l.time && is_human_user_message(l.attachments ? &*l.attachments : nullptr, l.text)) {
                last_human = l.time;
            }
        }
        std::uint32_t count = 0;
        for (std::size_t i = last_marker ? *last_marker + 1 : 0; i < lines.size(); ++i)
            if (is_human_user_message(lines[i].attachments ? &*lines[i].attachments : nullptr, lines[i].text)) ++count;
        if (!last_human || *last_human < inactive_cutoff) ++summary.skipped_inactive;
        else if (marker_time && *marker_time > interval_cutoff) ++summary.skipped_min_interval;
        else if (count < config.query_threshold) ++summary.skipped_no_threshold;
        else if (*last_human > recent_cutoff) ++summary.skipped_recent_input;
        else out.push_back(id);
    }
    return out;
}

Result<void> update_successful_completion(const fs::path& config_path, const std::string& agent_id,
                                          std::uint32_t updated, Instant now) {
    auto written = core::with_config_lock(config_path, false, [&](Json& value) -> Result<void> {
        if (!value.is_object()) return ok();
        auto agents = value.find("agents");
        if (agents == value.end() || !agents->is_array()) return ok();
        for (auto& agent : *agents) {
            if (!agent.is_object() || !agent.contains("id") || agent["id"] != agent_id) continue;
            MemoryAutoUpdateConfig config;
            if (auto it = agent.find("memoryAutoUpdate"); it != agent.end())
                if (auto decoded = memory_config_from_json(*it)) config = *decoded;
            config.last_batch_at = rfc3339_utc_exact(now, UtcSuffix::PlusZero);
            config.last_batch_session_count = updated;
            // Members this program does not know stay as they were.
            Json merged = agent.contains("memoryAutoUpdate") && agent["memoryAutoUpdate"].is_object()
                              ? agent["memoryAutoUpdate"]
                              : Json::object();
            const Json fields = memory_config_to_json(config);
            for (auto it = fields.begin(); it != fields.end(); ++it) merged[it.key()] = it.value();
            agent["memoryAutoUpdate"] = std::move(merged);
            core::normalize_theme_fields(value);
            break;
        }
        return ok();
    });
    if (!written) return error(written.error());
    return ok();
}

} // namespace pm::cron_task

// ---- The hidden batch task ----

namespace pm::cron_task {

namespace {

constexpr const char* kMemoryTaskName = "Memory Auto-Update";
constexpr const char* kMemoryTaskDescription = "System-managed memory auto-update dispatcher.";
constexpr const char* kMemoryTaskDocument =
    "System-managed memory auto-update dispatcher. This Task is hidden from ordinary UI.";
constexpr const char* kMemoryBatchKind = "memory_auto_update_batch";
constexpr tasks::TaskRunMode kMemoryTaskRunMode = tasks::TaskRunMode::new_session;

core::KeyedLifecycleRegistry& mau_configure_lifecycles() {
    static core::KeyedLifecycleRegistry registry;
    return registry;
}

tasks::NotificationConfig mau_quiet_notification() {
    return tasks::NotificationConfig{false, std::nullopt, std::nullopt, std::vector<std::string>{}};
}

std::optional<HeartbeatHours> mau_heartbeat_of(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto hours = value.find("activeHours");
    if (hours == value.end() || !hours->is_object()) return std::nullopt;
    HeartbeatHours out;
    if (auto tz = hours->find("timezone"); tz != hours->end() && tz->is_string()) out.timezone = tz->get<std::string>();
    return out;
}

runtime::awaitable<Result<void>> mau_delete(const CronServices& services, const std::string& task_id) {
    tasks::TaskApplication app(services.store, services.thoughts, services.scheduler);
    auto deleted = co_await app.delete_internal(task_id);
    if (!deleted) co_return error(deleted.error().message);
    co_return ok();
}

} // namespace

Result<ConfigureMemoryAutoUpdateTaskRequest> configure_request_from_json(const Json& value) {
    if (!value.is_object()) return error("invalid type, expected struct ConfigureMemoryAutoUpdateTaskRequest");
    ConfigureMemoryAutoUpdateTaskRequest r;
    auto agent = value.find("agentId");
    auto path = value.find("workspacePath");
    if (agent == value.end()) return error("missing field `agentId`");
    if (!agent->is_string()) return error("invalid type for `agentId`, expected a string");
    if (path == value.end()) return error("missing field `workspacePath`");
    if (!path->is_string()) return error("invalid type for `workspacePath`, expected a string");
    r.agent_id = agent->get<std::string>();
    r.workspace_path = path->get<std::string>();
    if (auto m = value.find("memoryAutoUpdate"); m != value.end() && !m->is_null())
        r.memory_auto_update = PM_TRY(memory_config_from_json(*m));
    if (auto h = value.find("heartbeat"); h != value.end() && !h->is_null()) r.heartbeat = mau_heartbeat_of(*h);
    return r;
}

runtime::awaitable<Result<void>> stop_managed_task(const CronServices& services, const tasks::Task& task,
                                                   std::string reason) {
    if (!services.store) co_return error(kStoreMissing);
    if (task.status == tasks::TaskStatus::running || task.status == tasks::TaskStatus::verifying) {
        auto stopped = co_await services.store->update_status({task.id, tasks::TaskStatus::stopped,
                                                                tasks::TransitionActor::system,
                                                                tasks::TransitionSource::scheduler, std::move(reason)});
        if (!stopped) co_return error(stopped.error());
        co_return ok();
    }
    if (services.scheduler && co_await services.scheduler->is_executing(task.id)) {
        PM_CO_TRY_VOID(co_await services.scheduler->stop(task.id));
    }
    co_return ok();
}

runtime::awaitable<Result<void>> arm_managed_task(const CronServices& services, const tasks::Task& task) {
    if (!services.store || !services.scheduler) co_return error(kStoreMissing);
    auto& scheduler = *services.scheduler;
    if (auto projection = co_await scheduler.execution_projection(task.id)) {
        if (projection->state != tasks::TaskExecutionState::running) {
            PM_CO_TRY_VOID(co_await scheduler.stop(task.id));
        } else if (task.status == tasks::TaskStatus::running) {
            co_return ok();
        }
    }
    if (task.status == tasks::TaskStatus::running) co_return co_await scheduler.start(task.id);
    if (co_await scheduler.is_executing(task.id)) PM_CO_TRY_VOID(co_await scheduler.stop(task.id));
    if (task.status != tasks::TaskStatus::todo) {
        auto moved = co_await services.store->update_status({task.id, tasks::TaskStatus::todo,
                                                              tasks::TransitionActor::system,
                                                              tasks::TransitionSource::scheduler,
                                                              std::string("memory auto-update enabled")});
        if (!moved) co_return error(moved.error());
    }
    tasks::TaskApplication app(services.store, services.thoughts, services.scheduler);
    auto run = co_await app.run(task.id);
    if (!run) co_return error(run.error().message);
    co_return ok();
}

runtime::awaitable<Result<ConfigureMemoryAutoUpdateTaskResult>> configure_memory_auto_update_task(
    const CronServices& services, ConfigureMemoryAutoUpdateTaskRequest request) {
    std::vector<std::string> key{request.agent_id};
    auto guard = co_await mau_configure_lifecycles().acquire(std::move(key));
    auto data_dir = services.data_dir;
    auto disk = co_await runtime::blocking([data_dir] { return load_disk_memory_auto_update_agents(data_dir); });
    request = authoritative_configure_request(request, disk);
    if (!services.store) co_return error(kStoreMissing);

    tasks::TaskListFilter filter;
    filter.include_managed = true;
    std::vector<tasks::Task> mine;
    for (const auto& t : co_await services.store->list(filter))
        if (t->managed_kind == std::optional<std::string>(kMemoryBatchKind) && t->workspace_id == request.agent_id)
            mine.push_back(*t);
    std::stable_sort(mine.begin(), mine.end(),
                     [](const tasks::Task& a, const tasks::Task& b) { return a.created_at < b.created_at; });
    std::optional<tasks::Task> existing;
    if (!mine.empty()) existing = mine.front();
    for (std::size_t i = 1; i < mine.size(); ++i) {
        const auto& dup = mine[i];
        unified_log(LogLevel::Warn, "[memory-auto-update] deleting duplicate managed Task " + dup.id + " for agent " +
                                        request.agent_id);
        if (auto stopped = co_await stop_managed_task(services, dup, "duplicate managed Task cleanup"); !stopped)
            co_return error("failed to stop duplicate managed Task " + dup.id + ": " + stopped.error());
        if (auto deleted = co_await mau_delete(services, dup.id); !deleted)
            co_return error("failed to delete duplicate managed Task " + dup.id + ": " + deleted.error());
    }
    if (existing && normalize_workspace_path_identity(existing->workspace_path) !=
                        normalize_workspace_path_identity(request.workspace_path)) {
        PM_CO_TRY_VOID(co_await stop_managed_task(services, *existing, "memory auto-update workspace changed; recreating"));
        if (auto deleted = co_await mau_delete(services, existing->id); !deleted)
            co_return error("failed to replace stale-workspace managed Task " + existing->id + ": " + deleted.error());
        existing.reset();
    }
    if (!request.memory_auto_update || !request.memory_auto_update->enabled) {
        if (!existing) co_return ConfigureMemoryAutoUpdateTaskResult{false, std::nullopt};
        PM_CO_TRY_VOID(co_await stop_managed_task(services, *existing, "memory auto-update disabled"));
        co_return ConfigureMemoryAutoUpdateTaskResult{false, existing->id};
    }
    auto settings = apply_heartbeat_timezone_fallback(*request.memory_auto_update, request.heartbeat);
    auto window = recurring_window(settings);
    const Instant now = runtime::wall_now();
    auto fresh_start = [&] { return rfc3339_utc_exact(next_scan_start_at(settings, now), UtcSuffix::PlusZero); };
    tasks::Task task;
    if (!existing) {
        tasks::TaskCreateDirectInput in;
        in.name = kMemoryTaskName;
        in.description = kMemoryTaskDescription;
        in.task_md_content = kMemoryTaskDocument;
        in.workspace_id = request.agent_id;
        in.workspace_path = request.workspace_path;
        in.tags = {"system", "memory"};
        in.executor = tasks::TaskExecutor::agent;
        in.execution_mode = tasks::TaskExecutionMode::recurring;
        // The batch picks its own sessions; the store refuses a single-session task without one.
        in.run_mode = kMemoryTaskRunMode;
        in.interval_minutes = 30;
        in.start_at = fresh_start();
        in.recurring_window = window;
        in.end_conditions = tasks::TaskEndConditions{std::nullopt, std::nullopt, false};
        in.notification = mau_quiet_notification();
        in.managed_kind = kMemoryBatchKind;
        auto created = co_await services.store->create_system_managed_direct(std::move(in));
        if (!created) co_return error(created.error());
        task = std::move(*created);
    } else {
        bool keep_start = existing->recurring_window == window && existing->start_at &&
                          parse_rfc3339_exact(*existing->start_at).has_value();
        std::string start = keep_start ? *existing->start_at : fresh_start();
        bool current = existing->name == kMemoryTaskName &&
                       existing->execution_mode == tasks::TaskExecutionMode::recurring &&
                       existing->run_mode == kMemoryTaskRunMode &&
                       existing->interval_minutes == std::optional<std::uint32_t>(30) && !existing->cron_expression &&
                       existing->start_at == start && existing->recurring_window == window &&
                       (!existing->notification || !existing->notification->desktop) &&
                       existing->managed_kind == std::optional<std::string>(kMemoryBatchKind);
        if (current) {
            task = *existing;
        } else {
            PM_CO_TRY_VOID(co_await stop_managed_task(services, *existing, "memory auto-update settings changed; re-arming"));
            tasks::TaskUpdateInput update;
            update.id = existing->id;
            update.name = kMemoryTaskName;
            update.description = kMemoryTaskDescription;
            update.tags = std::vector<std::string>{"system", "memory"};
            update.prompt = kMemoryTaskDocument;
            update.start_at = start;
            update.recurring_window = window;
            update.interval_minutes = 30;
            update.execution_mode = tasks::TaskExecutionMode::recurring;
            update.run_mode = kMemoryTaskRunMode;
            update.end_conditions = tasks::TaskEndConditions{std::nullopt, std::nullopt, false};
            update.notification = mau_quiet_notification();
            update.cron_expression = "";
            update.cron_timezone = "";
            update.permission_mode = "";
            update.preselected_session_id = "";
            update.clear_provider_override = true;
            update.clear_runtime_override = true;
            update.clear_mcp_override = true;
            auto control = co_await tasks::acquire_task_control(existing->id);
            auto updated = co_await services.store->update_with_task_control_held(std::move(update), control);
            control.release();
            if (!updated) co_return error(updated.error());
            task = std::move(*updated);
        }
    }
    PM_CO_TRY_VOID(co_await arm_managed_task(services, task));
    unified_log(LogLevel::Info, "[memory-auto-update] armed managed Task " + task.id + " for agent " + request.agent_id +
                                    " workspace " + request.workspace_path);
    co_return ConfigureMemoryAutoUpdateTaskResult{true, task.id};
}

runtime::awaitable<Result<void>> reconcile_memory_auto_update_tasks_from_disk(const CronServices& services) {
    auto data_dir = services.data_dir;
    auto disk = co_await runtime::blocking([data_dir] { return load_disk_memory_auto_update_agents(data_dir); });
    std::set<std::string> seen;
    for (const auto& agent : disk) {
        seen.insert(agent.agent_id);
        auto configured = co_await configure_memory_auto_update_task(services, agent);
        if (!configured)
            unified_log(LogLevel::Warn, "[memory-auto-update] startup reconcile failed for agent " + agent.agent_id +
                                            " workspace " + agent.workspace_path + ": " + configured.error());
    }
    if (!services.store) co_return ok();
    tasks::TaskListFilter filter;
    filter.include_managed = true;
    for (const auto& t : co_await services.store->list(filter)) {
        if (t->managed_kind != std::optional<std::string>(kMemoryBatchKind) || seen.count(t->workspace_id)) continue;
        auto off = co_await configure_memory_auto_update_task(
            services, ConfigureMemoryAutoUpdateTaskRequest{t->workspace_id, t->workspace_path, std::nullopt, std::nullopt});
        if (!off) co_return error(off.error());
    }
    co_return ok();
}

} // namespace pm::cron_task
