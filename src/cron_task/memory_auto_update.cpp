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
#include "net/http_types.hpp"
#include "pm/json_write.hpp"
#include "sidecar/runtime_identity.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "workspace_files/memory_rules.hpp"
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
        if (agent.enabled) r.memory_auto_update = agent.memory_auto_update;
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<ConfigureMemoryAutoUpdateTaskRequest> load_enabled_memory_auto_update_agent_by_id(
    const fs::path& data_dir, const std::string& agent_id) {
    for (const auto& agent : read_agent_configs_from_disk(data_dir)) {
        if (agent.id != agent_id || !agent.enabled) continue;
        if (!agent.memory_auto_update || !agent.memory_auto_update->enabled) return std::nullopt;
        return ConfigureMemoryAutoUpdateTaskRequest{agent.id, agent.workspace_path, *agent.memory_auto_update,
                                                    mau_heartbeat(agent)};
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
            // The settings go back whole, as they decode: every key with its default filled in,
            // unknown keys dropped; a missing, null or broken value starts from the defaults.
            MemoryAutoUpdateConfig settings;
            if (auto it = agent.find("memoryAutoUpdate"); it != agent.end())
                if (auto read = im::read_memory_auto_update_config(*it, "memoryAutoUpdate")) settings = std::move(*read);
            settings.last_batch_at = rfc3339_utc_exact(now, UtcSuffix::PlusZero);
            settings.last_batch_session_count = updated;
            agent["memoryAutoUpdate"] = im::memory_auto_update_to_json(settings);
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
        r.memory_auto_update = PM_TRY(im::read_memory_auto_update_config(*m, "memoryAutoUpdate"));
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
    auto locks = services.memory_configure_locks;
    auto guard = co_await locks->acquire(std::move(key));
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
        PM_CO_TRY(auto created, co_await services.store->create_system_managed_direct(std::move(in)));
        task = std::move(created);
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
            auto control = co_await tasks::acquire_task_control(services.store->task_control_locks(), existing->id);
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

// ---- The batch run ----

namespace pm::cron_task {

namespace {

using UpdateKind = MemoryUpdateOutcome::Kind;

// `Some("reason")` or `None`, as the runtime's own messages show an optional reason.
std::string mau_debug_reason(const std::optional<std::string>& reason) {
    if (!reason) return "None";
    std::string out = "Some(\"";
    for (char c : *reason) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

// The Task owner that a batch attaches to one session's sidecar. Released when dropped while
// armed; the batch disarms it across the request so an unconfirmed turn keeps its sidecar.
class MemoryUpdateSidecarOwnerGuard {
public:
    MemoryUpdateSidecarOwnerGuard(sidecar::SharedSidecarState sidecars, std::string session_id, std::string task_id)
        : sidecars_(std::move(sidecars)), session_id_(std::move(session_id)), task_id_(std::move(task_id)) {}
    MemoryUpdateSidecarOwnerGuard(const MemoryUpdateSidecarOwnerGuard&) = delete;
    MemoryUpdateSidecarOwnerGuard& operator=(const MemoryUpdateSidecarOwnerGuard&) = delete;
    ~MemoryUpdateSidecarOwnerGuard() {
        // Reached armed only when the batch was torn down mid-session.
        if (armed_) release_now();
    }
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }
    runtime::awaitable<void> drop() {
        if (!armed_) co_return;
        armed_ = false;
        auto sidecars = sidecars_;
        auto session = session_id_;
        auto task = task_id_;
        auto released = co_await runtime::blocking([sidecars, session, task] {
            return sidecar::release_session_sidecar(*sidecars, session, sidecar::SidecarOwner::task(task));
        });
        if (!released) warn(released.error());
    }

private:
    void release_now() {
        armed_ = false;
        auto released = sidecar::release_session_sidecar(*sidecars_, session_id_, sidecar::SidecarOwner::task(task_id_));
        if (!released) warn(released.error());
    }
    void warn(const std::string& message) const {
        unified_log(LogLevel::Warn, "[memory-auto-update] failed to release Sidecar owner session=" + session_id_ +
                                        ": " + message);
    }

    sidecar::SharedSidecarState sidecars_;
    std::string session_id_;
    std::string task_id_;
    bool armed_ = true;
};

runtime::awaitable<MemoryUpdateOutcome> mau_post_memory_update(const bridges::local_http::JsonClient& client,
                                                               std::uint16_t port, std::string body) {
    net::Headers headers{{"Content-Type", "application/json"}};
    auto reply = co_await client.request(port, "POST", "/api/memory/update", std::move(headers), std::move(body));
    if (!reply) co_return MemoryUpdateOutcome{UpdateKind::unconfirmed, "HTTP request failed after dispatch: " + reply.error()};
    std::string status = std::to_string(reply->status);
    std::string phrase = reply->reason.empty() ? std::string(net::reason_phrase(reply->status)) : reply->reason;
    if (!phrase.empty()) status += " " + phrase;
    co_return classify_memory_update_reply(status, reply->body);
}

runtime::awaitable<void> mau_record_completion(std::shared_ptr<core::AppHandle> app, std::filesystem::path data_dir,
                                               std::string agent_id, std::uint32_t updated) {
    Result<void> written = ok();
    try {
        written = co_await runtime::blocking([data_dir, agent_id, updated] {
            return update_successful_completion(data_dir / "config.json", agent_id, updated, runtime::wall_now());
        });
    } catch (const std::exception& e) {
        unified_log(LogLevel::Warn, std::string("[memory-auto-update] config update offload failed: ") + e.what());
        co_return;
    }
    if (!written) {
        unified_log(LogLevel::Warn, "[memory-auto-update] failed to update config: " + written.error());
        co_return;
    }
    if (app) (void)app->emit_all("agent:config-changed", OrderedJson::object());
}

} // namespace

MemoryUpdateOutcome classify_memory_update_reply(const std::string& status_line, const std::string& body) {
    auto parsed = parse_json(body);
    std::string problem;
    if (!parsed) problem = parsed.error();
    else if (!parsed->is_object()) problem = "invalid type: expected struct MemoryUpdateResponse";
    std::optional<std::string> status, reason;
    bool unconfirmed = false;
    if (problem.empty()) {
        const Json& j = *parsed;
        auto s = j.find("status");
        auto r = j.find("reason");
        auto t = j.find("terminationUnconfirmed");
        if (s == j.end()) problem = "missing field `status`";
        else if (!s->is_string()) problem = "invalid type for `status`, expected a string";
        else if (r != j.end() && !r->is_null() && !r->is_string()) problem = "invalid type for `reason`, expected a string";
        else if (t != j.end() && !t->is_null() && !t->is_boolean())
            problem = "invalid type for `terminationUnconfirmed`, expected a boolean";
        else {
            status = s->get<std::string>();
            if (r != j.end() && r->is_string()) reason = r->get<std::string>();
            unconfirmed = t != j.end() && t->is_boolean() && t->get<bool>();
        }
    }
    if (!problem.empty())
        return {UpdateKind::unconfirmed,
                "Failed to read memory update response after dispatch (status " + status_line + "): " + problem};
    if (unconfirmed) return {UpdateKind::unconfirmed, reason.value_or("runtime turn may still be alive")};
    if (*status == "completed") return {UpdateKind::updated, {}};
    if (*status == "skipped" && reason == std::optional<std::string>("session_busy")) return {UpdateKind::busy, {}};
    if (*status == "skipped") return {UpdateKind::failed, "skipped: " + mau_debug_reason(reason)};
    if (*status == "error") return {UpdateKind::failed, "turn failed: " + mau_debug_reason(reason)};
    if (*status == "timeout") return {UpdateKind::failed, "turn timed out"};
    return {UpdateKind::failed, "unexpected status: " + *status};
}

std::string memory_update_request_body(const std::string& execution_id, const std::string& session_id,
                                       const std::string& task_id) {
    OrderedJson body = OrderedJson::object();
    body["queueId"] = execution_id;
    body["sessionId"] = session_id;
    body["source"] = "auto";
    body["taskId"] = task_id;
    return dump_compact(body);
}

MemoryAutoUpdateRunner::MemoryAutoUpdateRunner(std::filesystem::path data_dir, std::chrono::milliseconds request_timeout)
    : data_dir_(std::move(data_dir)), request_timeout_(request_timeout) {}

void MemoryAutoUpdateRunner::bind(std::weak_ptr<tasks::SchedulerCore> scheduler) {
    std::lock_guard lock(mutex_);
    scheduler_ = std::move(scheduler);
}

bool MemoryAutoUpdateRunner::acquire_workspace(const std::string& key) {
    std::lock_guard lock(mutex_);
    return in_flight_workspaces_.insert(key).second;
}

void MemoryAutoUpdateRunner::release_workspace(const std::string& key) {
    std::lock_guard lock(mutex_);
    in_flight_workspaces_.erase(key);
}

runtime::awaitable<Result<tasks::TaskExecutionOutcome>> MemoryAutoUpdateRunner::run_managed_task_batch(
    std::shared_ptr<core::AppHandle> app, tasks::Task task, std::string execution_id) {
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::uint64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    };
    const std::string agent_id = task.workspace_id;
    auto data_dir = data_dir_;
    auto agent = co_await runtime::blocking(
        [data_dir, agent_id] { return load_enabled_memory_auto_update_agent_by_id(data_dir, agent_id); });
    tasks::TaskExecutionOutcome outcome;
    outcome.success = true;
    if (!agent || !agent->memory_auto_update) {
        outcome.output_text = "Memory auto-update hidden batch skipped for agent " + agent_id +
                              ": proactive Agent or memoryAutoUpdate is disabled.";
        outcome.duration_ms = elapsed();
        co_return outcome;
    }
    auto settings = apply_heartbeat_timezone_fallback(*agent->memory_auto_update, agent->heartbeat);
    if (!is_in_update_window(settings, runtime::wall_now())) {
        outcome.output_text = "Memory auto-update hidden batch skipped for " + agent->workspace_path +
                              ": outside update window " + settings.update_window_start + "-" +
                              settings.update_window_end + ".";
        outcome.duration_ms = elapsed();
        co_return outcome;
    }
    std::shared_ptr<tasks::SchedulerCore> scheduler;
    {
        std::lock_guard lock(mutex_);
        scheduler = scheduler_.lock();
    }
    auto sidecars = scheduler ? scheduler->sidecars() : nullptr;
    if (!sidecars) co_return error(std::string("SidecarManager state not available"));
    MemoryBatchInputs in;
    in.app = std::move(app);
    in.agent_id = agent_id;
    in.workspace_path = agent->workspace_path;
    in.task_id = task.id;
    in.execution_id = std::move(execution_id);
    in.settings = std::move(settings);
    in.sidecars = std::move(sidecars);
    auto result = co_await run_batch(std::move(in));
    outcome.output_text = format_batch_summary(result);
    outcome.success = result.failed == 0;
    outcome.termination_unconfirmed = result.termination_unconfirmed;
    if (result.termination_unconfirmed) outcome.error = "Memory update turn termination was not confirmed";
    outcome.duration_ms = elapsed();
    co_return outcome;
}

runtime::awaitable<MemoryAutoUpdateBatchResult> MemoryAutoUpdateRunner::run_batch(MemoryBatchInputs in) {
    auto now_text = [] { return rfc3339_utc_exact(runtime::wall_now(), UtcSuffix::PlusZero); };
    MemoryAutoUpdateBatchResult result;
    result.completed_at = now_text();
    const std::string key = normalize_workspace_path_identity(in.workspace_path);
    if (!acquire_workspace(key)) {
        result.skipped_duplicate = 1;
        co_return result;
    }
    std::shared_ptr<tasks::SchedulerCore> scheduler;
    {
        std::lock_guard lock(mutex_);
        scheduler = scheduler_.lock();
    }
    if (!scheduler || !co_await tasks::execution_is_authorized(scheduler, in.task_id, in.execution_id)) {
        release_workspace(key);
        co_return result;
    }
    auto workspace = in.workspace_path;
    auto prepared = co_await runtime::blocking(
        [workspace] { return workspace_files::ensure_update_memory_file_for_workspace(workspace); });
    if (!prepared) {
        unified_log(LogLevel::Warn, "[memory-auto-update] failed to prepare UPDATE_MEMORY.md for " + in.workspace_path +
                                        ": " + prepared.error());
        result.failed = 1;
        release_workspace(key);
        co_return result;
    }
    auto data_dir = data_dir_;
    auto settings = in.settings;
    auto scanned = co_await runtime::blocking([data_dir, workspace, settings] {
        MemoryBatchSummary counts;
        auto ids = collect_candidates(data_dir, workspace, settings, counts, runtime::wall_now());
        return std::make_pair(std::move(ids), counts);
    });
    const auto& candidates = scanned.first;
    result.checked = scanned.second.checked;
    result.skipped_recent_input = scanned.second.skipped_recent_input;
    result.skipped_inactive = scanned.second.skipped_inactive;
    result.skipped_no_threshold = scanned.second.skipped_no_threshold;
    result.skipped_min_interval = scanned.second.skipped_min_interval;
    result.eligible = std::uint32_t(candidates.size());

    const auto client = bridges::local_http::json_client(request_timeout_);
    for (const auto& session : candidates) {
        auto outcome = co_await update_single_session(in, scheduler, client, session);
        bool stop = false;
        switch (outcome.kind) {
        case UpdateKind::updated:
            ++result.updated;
            unified_log(LogLevel::Info, "[memory-auto-update] session " + session + " updated successfully");
            break;
        case UpdateKind::busy:
            ++result.skipped_busy;
            unified_log(LogLevel::Info, "[memory-auto-update] session " + session + " busy; will retry on next scan");
            break;
        case UpdateKind::failed:
            ++result.failed;
            unified_log(LogLevel::Warn, "[memory-auto-update] session " + session + " update failed: " + outcome.text);
            break;
        case UpdateKind::unconfirmed:
            ++result.failed;
            result.termination_unconfirmed = true;
            unified_log(LogLevel::Warn,
                        "[memory-auto-update] session " + session + " termination unconfirmed: " + outcome.text);
            stop = true;
            break;
        case UpdateKind::not_authorized: stop = true; break;
        case UpdateKind::passed_over: break;
        }
        if (stop) break;
    }
    if (result.updated > 0) co_await mau_record_completion(in.app, data_dir_, in.agent_id, result.updated);
    result.completed_at = now_text();
    release_workspace(key);
    co_return result;
}

runtime::awaitable<MemoryUpdateOutcome> MemoryAutoUpdateRunner::update_single_session(
    const MemoryBatchInputs& in, std::shared_ptr<tasks::SchedulerCore> scheduler,
    const bridges::local_http::JsonClient& client, const std::string& session_id) {
    auto held = std::make_shared<core::KeyedLifecycleGuard>(
        co_await sidecar::acquire_session_lifecycle(in.sidecars, std::vector<std::string>{session_id}));
    auto identity = co_await runtime::blocking(
        [data_dir = in.sidecars ? in.sidecars->neighbours().data_dir : std::nullopt, session_id] {
            return sidecar::resolve_session_runtime_identity_full(data_dir, session_id);
        });
    if (!identity) co_return MemoryUpdateOutcome{UpdateKind::passed_over, {}};
    {
        auto write = co_await scheduler->executions_lock.write();
        auto it = scheduler->executions.find(in.task_id);
        if (it == scheduler->executions.end() || it->second.execution_id != in.execution_id ||
            it->second.stop_requested)
            co_return MemoryUpdateOutcome{UpdateKind::not_authorized, {}};
        // A stop of the task now reaches this session.
        it->second.session_id = session_id;
    }
    const auto owner = sidecar::SidecarOwner::task(in.task_id);
    auto joined = in.sidecars->join_ready_session(session_id, owner);
    if (!joined) co_return MemoryUpdateOutcome{UpdateKind::failed, "lock: " + joined.error()};
    using Join = sidecar::ReadySessionJoin::Kind;
    if (joined->kind == Join::NotAttached)
        co_return MemoryUpdateOutcome{UpdateKind::failed, "ready Sidecar disappeared before memory-update owner attach"};
    if (joined->kind == Join::Starting) co_return MemoryUpdateOutcome{UpdateKind::busy, {}};
    std::optional<std::uint16_t> port;
    if (joined->kind == Join::Joined) port = joined->port;
    if (joined->kind == Join::NoSidecar) {
        // This batch already holds the session's lifecycle lock.
        auto ensured = co_await sidecar::ensure_session_sidecar_with_runtime_identity_override_lifecycle_held(
            in.sidecars, session_id, in.workspace_path, owner, std::nullopt, std::nullopt, held);
        if (!ensured) co_return MemoryUpdateOutcome{UpdateKind::failed, "ensure_sidecar: " + ensured.error()};
        port = ensured->port;
    }
    MemoryUpdateSidecarOwnerGuard guard(in.sidecars, session_id, in.task_id);
    if (!co_await tasks::execution_is_authorized(scheduler, in.task_id, in.execution_id)) {
        co_await guard.drop();
        co_return MemoryUpdateOutcome{UpdateKind::not_authorized, {}};
    }
    guard.disarm();
    auto outcome =
        co_await mau_post_memory_update(client, *port, memory_update_request_body(in.execution_id, session_id, in.task_id));
    // After an unconfirmed reply the turn may still run: its sidecar keeps the Task owner.
    if (outcome.kind != UpdateKind::unconfirmed) guard.arm();
    co_await guard.drop();
    co_return outcome;
}

} // namespace pm::cron_task
