#include "cron_task/memory_evolution.hpp"

#include "core/app_dirs.hpp"
#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "core/keyed_lifecycle.hpp"
#include "core/utils/file_lock.hpp"
#include "core/utils/unicode_text.hpp"
#include "core/workspace_path.hpp"
#include "cron_task/manager.hpp"
#include "cron_task/memory_auto_update.hpp"
#include "pm/json_write.hpp"
#include "tasks/scheduler_controller.hpp"
#include "tasks/task_docs.hpp"
#include "tasks/task_store.hpp"
#include "workspace_files/memory_rules.hpp"
#include "workspace_files/path_safety.hpp"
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
                                              const fs::path& sessions_json) {
    auto text = PM_TRY(core::utils::read_file_if_present(sessions_json));
    if (!text) return std::size_t(0);
    auto parsed = parse_ordered_json(core::utils::strip_bom(*text));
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
    const std::string body = to_pretty(*parsed);
    // Through a temporary of its own, flushed before the rename: a crash never leaves a short
    // sessions.json behind, and whatever lies at a temporary's name is never written through.
    auto written = core::utils::replace_file(sessions_json, body, {.mode = 0600});
    if (!written && written.error().step != core::utils::WriteFailure::Step::flush_folder)
        return error("write " + sessions_json.string() + ": " + written.error().what());
    return changed;
}

} // namespace pm::cron_task

// ---- The two hidden tasks of a workspace ----

namespace pm::cron_task {

const MemoryEvolutionJob kGardenerJob{"Memory Gardener", "memory_gardener", "brantovo-memory-gardener",
                                      kGardenerIntervalMinutes};
const MemoryEvolutionJob kMoltJob{"Memory Molt", "memory_molt", "brantovo-memory-molt", kMoltIntervalMinutes};

namespace {

using core::workspace_path::normalize_workspace_path_identity;
constexpr const char* kEvoDescription = "System-managed long-term memory evolution task.";
const std::vector<std::string> kEvoTags{"system", "memory", "evo"};

tasks::TaskEndConditions evo_end_conditions() { return tasks::TaskEndConditions{std::nullopt, std::nullopt, false}; }

bool evo_same_json_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    auto pa = parse_json(*a);
    auto pb = parse_json(*b);
    if (pa && pb) return *pa == *pb;
    return *a == *b;
}

std::optional<tasks::Task> evo_find_existing_job(const std::vector<tasks::TaskRef>& list, const std::string& workspace,
                                                 const std::string& kind) {
    const std::string identity = normalize_workspace_path_identity(workspace);
    for (const auto& t : list) {
        if (t->deleted || t->managed_kind != std::optional<std::string>(kind)) continue;
        if (normalize_workspace_path_identity(t->workspace_path) == identity) return *t;
    }
    return std::nullopt;
}

runtime::awaitable<std::optional<tasks::Task>> evo_find(const CronServices& services, const std::string& workspace,
                                                        const std::string& kind) {
    tasks::TaskListFilter filter;
    filter.only_managed = true;
    co_return evo_find_existing_job(co_await services.store->list(filter), workspace, kind);
}

runtime::awaitable<Result<std::string>> evo_arm_task_for_scheduler(const CronServices& services,
                                                                   const tasks::Task& task) {
    if (task.status == tasks::TaskStatus::running) {
        if (!services.scheduler) co_return error(kStoreMissing);
        PM_CO_TRY_VOID(co_await services.scheduler->start(task.id));
        co_return task.id;
    }
    auto current = co_await services.store->get(task.id);
    if (!current || current->deleted) co_return error("task " + task.id + " disappeared while arming");
    PM_CO_TRY_VOID(co_await run_managed_task_from_todo(services, task.id, current->status, "memory evolution enabled"));
    co_return task.id;
}

runtime::awaitable<Result<std::string>> evo_ensure_job_running(const CronServices& services,
                                                               const ConfigureMemoryEvolutionTasksRequest& request,
                                                               const MemoryEvolutionJob& job) {
    const auto window = maintenance_window(request.memory_auto_update, request.heartbeat);
    const std::string prompt = memory_evolution_prompt(job, request.workspace_path);
    auto existing = co_await evo_find(services, request.workspace_path, job.managed_kind);
    auto fresh_start = [&] {
        return first_start_at(job.interval_minutes, request.memory_auto_update, request.heartbeat, runtime::wall_now());
    };
    if (!existing) {
        tasks::TaskCreateDirectInput in;
        in.name = job.name;
        in.description = kEvoDescription;
        in.task_md_content = prompt;
        in.workspace_id = request.workspace_id;
        in.workspace_path = request.workspace_path;
        in.tags = kEvoTags;
        in.executor = tasks::TaskExecutor::agent;
        in.run_mode = tasks::TaskRunMode::new_session;
        in.execution_mode = tasks::TaskExecutionMode::recurring;
        in.interval_minutes = job.interval_minutes;
        in.start_at = fresh_start();
        in.recurring_window = window;
        in.end_conditions = evo_end_conditions();
        in.runtime = request.runtime;
        in.runtime_config = request.runtime_config;
        in.mcp_enabled_servers = request.mcp_enabled_servers;
        in.managed_kind = job.managed_kind;
        PM_CO_TRY(auto created, co_await services.store->create_system_managed_direct(std::move(in)));
        co_return co_await evo_arm_task_for_scheduler(services, created);
    }

    std::string start;
    if (existing->start_at) {
        std::string trimmed(core::text::trim(*existing->start_at));
        if (existing->recurring_window == std::optional<tasks::RecurringWindow>(window) &&
            parse_rfc3339_exact(trimmed))
            start = trimmed;
    }
    if (start.empty()) start = fresh_start();
    const std::string id = existing->id;
    auto document = co_await runtime::blocking([id, docs = services.store->docs_data_dir()]() -> std::optional<std::string> {
        auto dir = tasks::task_docs_dir(docs, id);
        if (!dir) return std::nullopt;
        auto text = core::utils::read_file_if_present(*dir / "task.md");
        if (!text || !*text) return std::nullopt;
        return **text;
    });
    const auto& t = *existing;
    const bool current =
        t.name == job.name && t.description == std::optional<std::string>(kEvoDescription) && t.tags == kEvoTags &&
        document == std::optional<std::string>(prompt) && t.execution_mode == tasks::TaskExecutionMode::recurring &&
        t.run_mode == std::optional<tasks::TaskRunMode>(tasks::TaskRunMode::new_session) &&
        t.end_conditions == std::optional<tasks::TaskEndConditions>(evo_end_conditions()) &&
        t.interval_minutes == std::optional<std::uint32_t>(job.interval_minutes) && !t.dispatch_at &&
        !t.cron_expression && !t.cron_timezone && t.start_at == std::optional<std::string>(start) &&
        t.recurring_window == std::optional<tasks::RecurringWindow>(window) && !t.model && !t.provider_id &&
        !t.permission_mode && !t.preselected_session_id && t.runtime == request.runtime &&
        evo_same_json_text(t.runtime_config, request.runtime_config) &&
        t.mcp_enabled_servers == request.mcp_enabled_servers;
    if (current) co_return co_await evo_arm_task_for_scheduler(services, t);

    if (t.status == tasks::TaskStatus::running || t.status == tasks::TaskStatus::verifying)
        PM_CO_TRY_VOID(co_await stop_managed_task(services, t, "memory evolution settings changed; re-arming"));
    tasks::TaskUpdateInput update;
    update.id = t.id;
    update.name = job.name;
    update.description = kEvoDescription;
    update.prompt = prompt;
    update.tags = kEvoTags;
    update.execution_mode = tasks::TaskExecutionMode::recurring;
    update.run_mode = tasks::TaskRunMode::new_session;
    update.interval_minutes = job.interval_minutes;
    update.start_at = start;
    update.recurring_window = window;
    update.end_conditions = evo_end_conditions();
    clear_fields_managed_tasks_never_carry(update);
    if (request.runtime) {
        update.runtime = request.runtime;
        update.runtime_config = request.runtime_config;
    } else {
        update.clear_runtime_override = true;
    }
    if (request.mcp_enabled_servers) update.mcp_enabled_servers = request.mcp_enabled_servers;
    else update.clear_mcp_override = true;
    PM_CO_TRY(auto updated, co_await services.store->update(std::move(update)));
    co_return co_await evo_arm_task_for_scheduler(services, updated);
}

runtime::awaitable<Result<void>> evo_stop_existing_job(const CronServices& services, const std::string& workspace,
                                                       const MemoryEvolutionJob& job) {
    auto existing = co_await evo_find(services, workspace, job.managed_kind);
    if (!existing) co_return ok();
    co_return co_await stop_managed_task(services, *existing, "memory evolution disabled");
}

runtime::awaitable<void> evo_backfill_markers(const CronServices& services, const std::string& workspace) {
    if (!services.store) co_return;
    tasks::TaskListFilter filter;
    filter.only_managed = true;
    std::vector<tasks::Task> list;
    for (const auto& t : co_await services.store->list(filter)) list.push_back(*t);
    auto map = maintenance_task_map(list, workspace);
    if (map.empty()) co_return;
    const fs::path sessions = services.data_dir / "sessions.json";
    auto counted = std::make_shared<std::size_t>(0);
    auto locked = co_await core::utils::with_file_lock(
        services.data_dir / "sessions.lock", core::utils::FileLockOptions{},
        [map, sessions, counted]() -> Result<void> {
            auto marked = PM_TRY(mark_maintenance_sessions(map, sessions));
            *counted = marked;
            return ok();
        });
    if (!locked) {
        unified_log(LogLevel::Warn, "[memory-evolution] failed to backfill system maintenance session markers for " +
                                        workspace + ": sessions metadata lock/write failed: " + locked.error().text());
        co_return;
    }
    if (*counted > 0)
        unified_log(LogLevel::Info, "[memory-evolution] backfilled " + std::to_string(*counted) +
                                        " system maintenance session marker(s) for " + workspace);
}

std::optional<std::string> evo_opt_text(const Json& value, const char* key, std::string& problem) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) problem = std::string("invalid type for `") + key + "`, expected a string";
    else return it->get<std::string>();
    return std::nullopt;
}

} // namespace

std::string memory_evolution_prompt(const MemoryEvolutionJob& job, const std::string& workspace_path) {
    return std::string("Use the ") + job.skill +
           " skill to maintain long-term memory for this workspace.\n\nWorkspace: `" + workspace_path +
           "`\n\nConstraints:\n- Only inspect and edit memory-related files unless the skill explicitly requires a "
           "small supporting read.\n- If this workspace is a git repository, commit only the memory-related files "
           "changed by this run.\n- Do not push.\n- If required memory substrate files are missing, create them "
           "from the Brantovo defaults before continuing.";
}

Result<ConfigureMemoryEvolutionTasksRequest> evolution_request_from_json(const Json& value) {
    if (!value.is_object()) return error("invalid type, expected struct ConfigureMemoryEvolutionTasksRequest");
    ConfigureMemoryEvolutionTasksRequest r;
    for (auto [key, out] : {std::pair<const char*, std::string*>{"agentId", &r.agent_id},
                            {"workspaceId", &r.workspace_id},
                            {"workspacePath", &r.workspace_path}}) {
        auto it = value.find(key);
        if (it == value.end()) return error(std::string("missing field `") + key + "`");
        if (!it->is_string()) return error(std::string("invalid type for `") + key + "`, expected a string");
        *out = it->get<std::string>();
    }
    auto enabled = value.find("enabled");
    if (enabled == value.end()) return error("missing field `enabled`");
    if (!enabled->is_boolean()) return error("invalid type for `enabled`, expected a boolean");
    r.enabled = enabled->get<bool>();
    std::string problem;
    r.runtime = evo_opt_text(value, "runtime", problem);
    if (!problem.empty()) return error(problem);
    if (auto it = value.find("runtimeConfig"); it != value.end() && !it->is_null()) r.runtime_config = dump_compact(*it);
    if (auto it = value.find("mcpEnabledServers"); it != value.end() && !it->is_null()) {
        if (!it->is_array()) return error("invalid type for `mcpEnabledServers`, expected a sequence");
        std::vector<std::string> servers;
        for (const auto& s : *it) {
            if (!s.is_string()) return error("invalid type for `mcpEnabledServers`, expected a string");
            servers.push_back(s.get<std::string>());
        }
        r.mcp_enabled_servers = std::move(servers);
    }
    if (auto it = value.find("memoryAutoUpdate"); it != value.end() && !it->is_null())
        r.memory_auto_update = PM_TRY(im::read_memory_auto_update_config(*it, "memoryAutoUpdate"));
    if (auto it = value.find("heartbeat"); it != value.end() && it->is_object()) {
        if (auto hours = it->find("activeHours"); hours != it->end() && hours->is_object()) {
            HeartbeatHours h;
            if (auto tz = hours->find("timezone"); tz != hours->end() && tz->is_string()) h.timezone = tz->get<std::string>();
            r.heartbeat = h;
        }
    }
    return r;
}

runtime::awaitable<Result<ConfigureMemoryEvolutionTasksResult>> configure_memory_evolution_tasks(
    const CronServices& services, ConfigureMemoryEvolutionTasksRequest request) {
    if (!services.store) co_return error(kStoreMissing);
    // Calls for one workspace run one after another, so two overlapping calls never make two pairs.
    auto locks = services.evolution_configure_locks;
    auto serial = co_await locks->acquire(
        std::vector<std::string>{normalize_workspace_path_identity(request.workspace_path)});
    ConfigureMemoryEvolutionTasksResult result;
    result.enabled = request.enabled;
    if (request.enabled) {
        auto workspace = request.workspace_path;
        auto home = core::AppDirs::home_of_data(services.data_dir);
        auto prepared = co_await runtime::blocking([workspace, home]() -> Result<void> {
            auto root = PM_TRY(workspace_files::validate_workspace_root(workspace, home));
            PM_TRY_VOID(workspace_files::ensure_memory_rule_substrate(root, home));
            return ok();
        });
        if (!prepared) co_return error(prepared.error());
        PM_CO_TRY(auto gardener, co_await evo_ensure_job_running(services, request, kGardenerJob));
        PM_CO_TRY(auto molt, co_await evo_ensure_job_running(services, request, kMoltJob));
        result.gardener_task_id = std::move(gardener);
        result.molt_task_id = std::move(molt);
        co_await evo_backfill_markers(services, request.workspace_path);
        unified_log(LogLevel::Info, "[memory-evolution] ensured managed tasks for agent " + request.agent_id +
                                        ": gardener=" + *result.gardener_task_id + ", molt=" + *result.molt_task_id);
        co_return result;
    }
    PM_CO_TRY_VOID(co_await evo_stop_existing_job(services, request.workspace_path, kGardenerJob));
    PM_CO_TRY_VOID(co_await evo_stop_existing_job(services, request.workspace_path, kMoltJob));
    co_await evo_backfill_markers(services, request.workspace_path);
    co_return result;
}

} // namespace pm::cron_task
