/*
 * Presents tasks from the task store as cron tasks and turns cron-style create, patch, start, stop
 * and delete requests into operations on that store. Free functions translate in both directions,
 * while CronTaskManager adds the store calls, the locking and the events. Reads copy tasks out of
 * the store and convert them on a blocking thread, because the view takes the prompt and the last
 * run from disk. Requests on one existing task first pass get_ordinary_cron_task, which turns
 * managed tasks away; start, stop and update then take the task's control and read the task again
 * under it. The legacy file is loaded once, on first use, and is only read here.
 */
#include "cron_task/manager.hpp"

#include "core/logger.hpp"
#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "core/workspace_path.hpp"
#include "cron_task/agent_configs.hpp"
#include "cron_task/run_records.hpp"
#include "cron_task/schedule.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/time_text.hpp"
#include "runtime/runtime.hpp"
#include "tasks/scheduler_controller.hpp"
#include "tasks/task_docs.hpp"
#include "tasks/task_inputs.hpp"
#include "tasks/task_rules.hpp"
#include "tasks/task_store.hpp"

#include <limits>
#include <system_error>

namespace pm::cron_task {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using core::workspace_path::normalize_workspace_path_identity;

namespace {

// Links the two directions: a subscription intent is stored as this provider id, and task_to_cron
// turns the id back into the intent. Changing the text would make stored tasks read as
// follow_agent.
constexpr const char* kSubscriptionProvider = "anthropic-sub";
// Used as the task name when a create request has neither a name nor a prompt.
constexpr const char* kDefaultCronName = "定时任务";

Instant instant_from_ms(std::int64_t ms) { return from_millis_since_epoch(ms); }
std::int64_t ms_since_epoch(Instant t) { return millis_since_epoch(t); }

std::string utc_text_plus_zero(Instant t) { return rfc3339_utc_exact(t, UtcSuffix::PlusZero); }

// A missing directory and an unreadable file both give an empty string, so the view cannot tell
// them from a prompt that is really empty.
std::string read_task_prompt(const std::optional<fs::path>& docs_data_dir, const std::string& task_id) {
    auto dir = tasks::task_docs_dir(docs_data_dir, task_id);
    if (!dir) return {};
    auto text = core::utils::read_whole_file(*dir / "task.md");
    return text ? *text : std::string();
}

bool is_missing_or_blank(const std::optional<std::string>& text) { return !text || tasks::is_blank(*text); }

} // namespace

// ---- Task -> cron view ----

CronTask task_to_cron(const tasks::Task& task, const CronViewContext& context) {
    // Reads the prompt file and the latest run record from disk, which is why convert calls it
    // inside runtime::blocking.
    CronTask c;
    std::string session;
    auto last_session = [&]() -> std::optional<std::string> {
        if (task.session_ids.empty()) return std::nullopt;
        return task.session_ids.back();
    };
    // The two modes prefer opposite sources. With preselected session "p" and past sessions "a",
    // "b", a single_session task shows "p", while a new_session task shows "b", its latest. Each
    // falls back to the other source, and then to an empty string.
    if (task.run_mode == tasks::TaskRunMode::single_session) {
        session = task.preselected_session_id ? *task.preselected_session_id : last_session().value_or("");
    } else {
        session = last_session() ? *last_session() : task.preselected_session_id.value_or("");
    }
    c.id = task.id;
    c.workspace_path = task.workspace_path;
    c.session_id = session;
    c.prompt = read_task_prompt(context.docs_data_dir, task.id);
    // The 60 is only a display value for tasks that hold no interval, such as one driven by a cron
    // expression.
    c.interval_minutes = task.interval_minutes.value_or(60);
    if (task.end_conditions) {
        if (task.end_conditions->deadline) c.end_conditions.deadline = instant_from_ms(*task.end_conditions->deadline);
        c.end_conditions.max_executions = task.end_conditions->max_executions;
        c.end_conditions.ai_can_exit = task.end_conditions->ai_can_exit;
    }
    c.run_mode = task.run_mode == tasks::TaskRunMode::single_session ? RunMode::single_session : RunMode::new_session;
    c.status = task.status == tasks::TaskStatus::running ? CronStatus::running : CronStatus::stopped;
    c.execution_count = task.execution_count;
    c.created_at = instant_from_ms(task.created_at);
    if (task.last_executed_at) c.last_executed_at = instant_from_ms(*task.last_executed_at);
    // A task without notification settings counts as having desktop notices on;
    // task_update_from_cron_patch uses the same default.
    c.notify_enabled = task.notification ? task.notification->desktop : true;
    // This is the message of the latest transition whatever caused it, so a running task can carry
    // one too.
    if (!task.status_history.empty()) c.exit_reason = task.status_history.back().message;
    c.permission_mode = task.permission_mode.value_or("");
    c.model = task.model;
    c.provider_id = task.provider_id;
    // An ordinary provider id is reported as follow_agent with provider_id filled in;
    // explicit_snapshot is not produced by this view.
    c.provider_intent = task.provider_id == std::optional<std::string>(kSubscriptionProvider)
                            ? ProviderIntent::subscription
                            : ProviderIntent::follow_agent;
    c.runtime = task.runtime;
    c.runtime_config = task.runtime_config;
    c.mcp_enabled_servers = task.mcp_enabled_servers;
    c.managed_kind = task.managed_kind;
    // Only the newest record is asked for. A task that has not run leaves the three last-run
    // fields at their defaults.
    auto runs = read_cron_runs(context.data_dir, task.id, 1);
    if (!runs.empty()) {
        c.last_error = runs.back().error;
        c.last_run_ok = runs.back().ok;
        c.last_run_duration_ms = runs.back().duration_ms;
    }
    for (const auto& tag : task.tags) {
        // The originating bot is kept as a tag: "bot:42" yields "42", the 4 being the length of
        // the prefix. The first such tag wins. task_input_from_cron_config writes the tag in the
        // same form.
        if (tag.rfind("bot:", 0) == 0) {
            c.source_bot_id = tag.substr(4);
            break;
        }
    }
    // The channel id decides whether there is a delivery at all; a thread stored without a channel
    // is not shown. A channel without a thread gets "_auto_" as its chat id.
    if (task.notification && task.notification->bot_channel_id)
        c.delivery = CronDelivery{*task.notification->bot_channel_id, task.notification->bot_thread.value_or("_auto_"),
                                  "task-center"};
    // A once task has no schedule in the view, and neither does a scheduled task that lacks a
    // dispatch time.
    switch (task.execution_mode) {
    case tasks::TaskExecutionMode::once: break;
    case tasks::TaskExecutionMode::scheduled:
        if (task.dispatch_at) c.schedule = ScheduleAt{utc_text_plus_zero(instant_from_ms(*task.dispatch_at))};
        break;
    case tasks::TaskExecutionMode::recurring:
        // A non-blank expression wins over the interval. A blank one counts as absent because a
        // patch that switches to an interval stores empty text to clear it.
        if (!is_missing_or_blank(task.cron_expression))
            c.schedule = ScheduleCron{*task.cron_expression, task.cron_timezone};
        else
            c.schedule = ScheduleEvery{task.interval_minutes.value_or(60), task.start_at, task.recurring_window};
        break;
    case tasks::TaskExecutionMode::loop: c.schedule = ScheduleLoop{}; break;
    }
    c.name = task.name;
    if (context.fire_times && context.missed_interval) {
        // A calculation that fails and one that finds no further run both leave next_execution_at
        // unset; the view itself is still returned.
        auto next = tasks::next_execution_at(task, *context.fire_times, *context.missed_interval, runtime::wall_now());
        if (next && *next) c.next_execution_at = utc_text_plus_zero(**next);
    }
    if (!session.empty()) c.internal_session_id = session;
    c.updated_at = instant_from_ms(task.updated_at);
    return c;
}

// ---- Create input -> task ----

Result<tasks::TaskCreateDirectInput> task_input_from_cron_config(CronTaskConfig config,
                                                                 const std::vector<AgentOnDisk>& agents) {
    // Everything that can be refused is checked before the input is built. The dispatch time is
    // parsed here, so that a bad timestamp is reported early, and is used further down.
    std::optional<std::int64_t> dispatch_at;
    if (config.schedule) {
        if (is_loop(*config.schedule)) return error("Loop scheduling is retired; create a Session Goal");
        if (auto* at = std::get_if<ScheduleAt>(&*config.schedule)) {
            auto when = parse_rfc3339_exact(at->at);
            if (!when) return error("invalid at schedule: " + when.error());
            dispatch_at = ms_since_epoch(*when);
        }
    }
    // An interval whose next run may lie past the clock's range is refused before anything is kept.
    if (!config.schedule) {
        // Only the interval that will be used is checked: config.interval_minutes counts when
        // there is no schedule, and schedule.minutes when the schedule is an interval. With an at
        // or cron schedule neither applies.
        PM_TRY_VOID(tasks::check_interval_minutes(config.interval_minutes, "intervalMinutes"));
    } else if (auto* every = std::get_if<ScheduleEvery>(&*config.schedule)) {
        PM_TRY_VOID(tasks::check_interval_minutes(every->minutes, "schedule.minutes"));
    }
    if (config.provider_env) return error("Credential snapshots are retired; create the task with providerId");
    if (config.provider_intent == ProviderIntent::explicit_snapshot)
        return error("Explicit provider snapshots are retired; use providerId");

    tasks::TaskCreateDirectInput in;
    if (config.name) {
        in.name = *config.name;
    } else if (config.prompt.empty()) {
        in.name = kDefaultCronName;
    } else {
        // The name is the first line of the prompt, so "Check mail\r\nthen reply" gives "Check
        // mail". Without a newline find returns npos and substr takes the whole prompt; the
        // carriage return is dropped only where a newline followed it.
        auto nl = config.prompt.find('\n');
        std::string first = config.prompt.substr(0, nl);
        if (nl != std::string::npos && !first.empty() && first.back() == '\r') first.pop_back();
        in.name = first;
    }
    in.executor = tasks::TaskExecutor::agent;
    // Both sides are normalized before comparison, so two spellings of one folder can match. The
    // first matching agent gives the workspace id; if there is none, the normalized path itself
    // serves as the id.
    std::string identity = normalize_workspace_path_identity(config.workspace_path);
    in.workspace_id = identity;
    for (const auto& agent : agents) {
        if (normalize_workspace_path_identity(agent.workspace_path) == identity) {
            in.workspace_id = agent.id;
            break;
        }
    }
    in.workspace_path = config.workspace_path;
    in.task_md_content = config.prompt;
    in.run_mode = config.run_mode == RunMode::single_session ? tasks::TaskRunMode::single_session
                                                             : tasks::TaskRunMode::new_session;
    tasks::TaskEndConditions end;
    if (config.end_conditions.deadline) end.deadline = ms_since_epoch(*config.end_conditions.deadline);
    end.max_executions = config.end_conditions.max_executions;
    end.ai_can_exit = config.end_conditions.ai_can_exit;
    in.end_conditions = end;
    // Recurring is the starting assumption, and only an at schedule changes it to scheduled.
    in.execution_mode = tasks::TaskExecutionMode::recurring;
    if (!config.schedule) {
        // The plain interval has a floor of 5 minutes: 1 becomes 5, while 30 stays 30. The minutes
        // of an interval schedule are passed on as given.
        in.interval_minutes = std::max<std::uint32_t>(config.interval_minutes, 5);
    } else if (std::holds_alternative<ScheduleAt>(*config.schedule)) {
        in.execution_mode = tasks::TaskExecutionMode::scheduled;
        in.dispatch_at = dispatch_at;
    } else if (auto* every = std::get_if<ScheduleEvery>(&*config.schedule)) {
        in.interval_minutes = every->minutes;
        in.start_at = every->start_at;
        in.recurring_window = every->catch_up_window;
    } else if (auto* cron = std::get_if<ScheduleCron>(&*config.schedule)) {
        in.cron_expression = cron->expr;
        in.cron_timezone = cron->tz;
    }
    in.model = config.model;
    in.runtime = config.runtime;
    in.runtime_config = config.runtime_config;
    in.mcp_enabled_servers = config.mcp_enabled_servers;
    in.managed_kind = config.managed_kind;
    // A subscription intent replaces any provider id in the request.
    in.provider_id = config.provider_intent == ProviderIntent::subscription
                         ? std::optional<std::string>(kSubscriptionProvider)
                         : config.provider_id;
    // An empty mode is left unset on the task, and task_to_cron turns an unset one back into an
    // empty string.
    if (!config.permission_mode.empty()) in.permission_mode = config.permission_mode;
    // A session can be chosen beforehand only for single_session tasks. An id made up of
    // whitespace counts as no choice.
    if (config.run_mode == RunMode::single_session) {
        std::string trimmed(core::text::trim(config.session_id));
        if (!trimmed.empty()) in.preselected_session_id = trimmed;
    }
    if (config.source_bot_id) in.tags.push_back("bot:" + *config.source_bot_id);
    tasks::NotificationConfig notification;
    notification.desktop = config.notify_enabled;
    if (config.delivery) {
        notification.bot_channel_id = config.delivery->bot_id;
        notification.bot_thread = config.delivery->chat_id;
    }
    // Set even when the request has no delivery, so the desktop choice is stored explicitly and
    // does not rest on the default for missing settings.
    in.notification = notification;
    return in;
}

// ---- Cron patch -> task update ----

Result<tasks::TaskUpdateInput> task_update_from_cron_patch(const tasks::Task& task, const Json& patch) {
    // Builds a JSON update in the task's own field names and leaves the final reading to
    // task_update_input_from_json. Fields copied as they are get their type checks there; fields
    // whose form or meaning differs are decoded here first.
    if (!patch.is_object()) return error("patch must be an object");
    static constexpr const char* kNotNull[] = {"name",           "model",         "providerId", "permissionMode",
                                               "runtime",        "runtimeConfig", "mcpEnabledServers",
                                               "intervalMinutes", "prompt",       "endConditions",
                                               "schedule",       "notifyEnabled", "delivery",   "clearDelivery"};
    // An absent key means "leave unchanged", so null has no meaning of its own and is refused.
    // Removing a delivery is asked for with clearDelivery.
    for (const char* key : kNotNull) {
        auto it = patch.find(key);
        if (it != patch.end() && it->is_null()) return error(std::string(key) + " must not be null");
    }
    Json update = Json::object();
    update["id"] = task.id;
    for (const char* key : {"name", "model", "providerId", "permissionMode", "runtime", "runtimeConfig",
                            "mcpEnabledServers"})
        if (auto it = patch.find(key); it != patch.end()) update[key] = *it;
    bool has_schedule = patch.contains("schedule");
    // A schedule in the same patch takes precedence and this key is then ignored. The range test
    // matters because get<uint32_t> narrows: 4294967297 would become 1 and be checked as if it
    // were a valid interval.
    if (auto it = patch.find("intervalMinutes"); it != patch.end() && !has_schedule) {
        // A count beyond 32 bits is refused by the update's own reading.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
            PM_TRY_VOID(tasks::check_interval_minutes(it->get<std::uint32_t>(), "intervalMinutes"));
        update["intervalMinutes"] = *it;
    }
    if (auto it = patch.find("prompt"); it != patch.end()) {
        if (!it->is_string()) return error("prompt must be a string");
        if (tasks::is_blank(it->get<std::string>())) return error("prompt is empty");
        update["prompt"] = *it;
    }
    // Decoded and written afresh because the task update takes the deadline in milliseconds. The
    // object is not merged with the task's present conditions: a limit the patch leaves out is
    // left out here as well.
    if (auto it = patch.find("endConditions"); it != patch.end()) {
        auto end = cron_end_conditions_from_json(*it);
        if (!end) return error("invalid endConditions: " + end.error());
        Json out = Json::object();
        if (end->deadline) out["deadline"] = ms_since_epoch(*end->deadline);
        if (end->max_executions) out["maxExecutions"] = *end->max_executions;
        out["aiCanExit"] = end->ai_can_exit;
        update["endConditions"] = std::move(out);
    }
    // patch is const, and the const operator[] must not be used with a missing key, so the lookup
    // depends on has_schedule. The same holds for delivery further down.
    if (has_schedule) {
        auto schedule = cron_schedule_from_json(patch["schedule"]);
        if (!schedule) return error("invalid schedule: " + schedule.error());
        // The timestamp becomes milliseconds since the epoch, so "1970-01-01T00:01:00Z" is stored
        // as 60000.
        if (auto* at = std::get_if<ScheduleAt>(&*schedule)) {
            auto when = parse_rfc3339_exact(at->at);
            if (!when) return error("invalid at schedule: " + when.error());
            update["executionMode"] = "scheduled";
            update["dispatchAt"] = ms_since_epoch(*when);
        } else if (auto* every = std::get_if<ScheduleEvery>(&*schedule)) {
            PM_TRY_VOID(tasks::check_interval_minutes(every->minutes, "schedule.minutes"));
            update["executionMode"] = "recurring";
            update["intervalMinutes"] = every->minutes;
            // The old expression has to be emptied when a task changes to an interval.
            // task_to_cron prefers a non-blank expression, so the task would otherwise still show
            // as a cron schedule.
            update["cronExpression"] = "";
            update["cronTimezone"] = "";
            if (every->start_at) update["startAt"] = *every->start_at;
            if (every->catch_up_window)
                update["recurringWindow"] = Json{{"timezone", every->catch_up_window->timezone},
                                                 {"start", every->catch_up_window->start},
                                                 {"end", every->catch_up_window->end}};
        } else if (auto* cron = std::get_if<ScheduleCron>(&*schedule)) {
            update["executionMode"] = "recurring";
            update["cronExpression"] = cron->expr;
            if (cron->tz) update["cronTimezone"] = *cron->tz;
        } else {
            return error("Loop scheduling is retired");
        }
    }
    std::optional<bool> notify;
    if (auto it = patch.find("notifyEnabled"); it != patch.end()) {
        if (!it->is_boolean()) return error("notifyEnabled must be a boolean");
        notify = it->get<bool>();
    }
    bool clear_delivery = false;
    if (auto it = patch.find("clearDelivery"); it != patch.end()) {
        if (!it->is_boolean()) return error("clearDelivery must be a boolean");
        clear_delivery = it->get<bool>();
    }
    bool has_delivery = patch.contains("delivery");
    // The notification object is rebuilt as a whole if any part of it changes, so the untouched
    // parts are copied from the task. A patch of {"notifyEnabled": false} turns desktop notices
    // off and keeps the stored bot channel and thread. clearDelivery wins over a delivery in the
    // same patch, which is then not even decoded.
    if (notify || has_delivery || clear_delivery) {
        Json n = Json::object();
        n["desktop"] = notify ? *notify : (task.notification ? task.notification->desktop : true);
        if (!clear_delivery) {
            if (has_delivery) {
                auto delivery = cron_delivery_from_json(patch["delivery"]);
                if (!delivery) return error("invalid delivery: " + delivery.error());
                n["botChannelId"] = delivery->bot_id;
                n["botThread"] = delivery->chat_id;
            } else if (task.notification) {
                if (task.notification->bot_channel_id) n["botChannelId"] = *task.notification->bot_channel_id;
                if (task.notification->bot_thread) n["botThread"] = *task.notification->bot_thread;
            }
        }
        update["notification"] = std::move(n);
    }
    // The id is always present, so a size of 1 means the patch changed nothing. Patches holding
    // only unknown keys, or only "clearDelivery": false, end here.
    if (update.size() == 1) return error("patch must contain at least one supported update field");
    auto input = tasks::task_update_input_from_json(update);
    if (!input) return error("invalid Task update: " + input.error());
    return std::move(*input);
}

// Decides whether a legacy row is already represented by a task. A row that names its task is
// settled by that id being in the map; deleted tasks count if the caller put them there, which
// keeps a removed job from coming back as a legacy row.
bool legacy_row_has_task_authority(const CronTask& row, const std::unordered_map<std::string, tasks::Task>& tasks) {
    if (row.task_id) return tasks.count(*row.task_id) > 0;
    auto it = tasks.find(row.id);
    if (it == tasks.end()) return false;
    bool migrated = false;
    for (const auto& entry : it->second.status_history)
        if (entry.source == tasks::TransitionSource::migration) migrated = true;
    if (!migrated) return false;
    // An equal id and a migration entry are not enough: the task must also belong to the same
    // workspace as the row, compared in normalized form.
    return normalize_workspace_path_identity(it->second.workspace_path) ==
           normalize_workspace_path_identity(row.workspace_path);
}

// Takes the list by value so the kept entries can be moved out; their order is preserved.
std::vector<CronTask> without_managed_jobs(std::vector<CronTask> list) {
    std::vector<CronTask> out;
    out.reserve(list.size());
    for (auto& t : list)
        if (!is_managed(t)) out.push_back(std::move(t));
    return out;
}

// Matches the kind and the workspace id exactly and returns copies. It does not look at status or
// deletion, so that depends on the list passed in.
std::vector<tasks::Task> memory_batch_tasks_for_workspace(const std::vector<tasks::Task>& list,
                                                          const std::string& workspace_id) {
    std::vector<tasks::Task> out;
    for (const auto& t : list)
        if (t.managed_kind == std::optional<std::string>("memory_auto_update_batch") && t.workspace_id == workspace_id)
            out.push_back(t);
    return out;
}

// Writes only the fields that are set, because task_update_from_cron_patch reads an absent key as
// unchanged and refuses null.
Json cron_patch_of(const CronFieldUpdate& u) {
    Json patch = Json::object();
    if (u.name) patch["name"] = *u.name;
    if (u.prompt) patch["prompt"] = *u.prompt;
    if (u.schedule) patch["schedule"] = to_sorted_json(cron_schedule_to_json(*u.schedule));
    if (u.interval_minutes) patch["intervalMinutes"] = *u.interval_minutes;
    if (u.end_conditions) patch["endConditions"] = to_sorted_json(cron_end_conditions_to_json(*u.end_conditions));
    if (u.notify_enabled) patch["notifyEnabled"] = *u.notify_enabled;
    if (u.model) patch["model"] = *u.model;
    if (u.permission_mode) patch["permissionMode"] = *u.permission_mode;
    // A new delivery takes precedence, and clearDelivery is written only when it is true, so the
    // patch does not hold both.
    if (u.delivery) patch["delivery"] = to_sorted_json(cron_delivery_to_json(*u.delivery));
    else if (u.clear_delivery == true) patch["clearDelivery"] = true;
    return patch;
}

// ---- The legacy file ----

LegacyCronStore load_legacy_cron_store(const fs::path& file) {
    // The file is accepted as a whole or not at all: one undecodable row or repeated id empties
    // the result and sets the error. A file that does not exist is not an error and gives an empty
    // store.
    LegacyCronStore store;
    // Rows read so far are dropped so that a partial list cannot pass for the complete one. The
    // text is logged before it is moved into the store.
    auto fail = [&](std::string text) {
        store.rows.clear();
        unified_log(LogLevel::Error, "[legacy-cron] store is invalid and will remain read-only: " + text);
        store.error = std::move(text);
        return store;
    };
    std::error_code ec;
    // Returns only when the file is known to be absent. If the check itself fails, the code goes
    // on to the read, which can then report the problem.
    if (!fs::exists(file, ec) && !ec) return store;
    auto text = core::utils::read_file_if_present(file);
    if (!text) return fail("read " + file.string() + ": " + text.error());
    // Covers a file that disappeared between the check and the read.
    if (!*text) return store;
    auto parsed = parse_json(core::utils::strip_bom(**text));
    if (!parsed) return fail("parse " + file.string() + ": " + parsed.error());
    if (!parsed->is_object() || !parsed->contains("tasks") || !(*parsed)["tasks"].is_array())
        return fail(file.string() + " has no tasks array");
    // One clock reading serves the whole file, so all rows are decoded against the same instant.
    Instant now = runtime::wall_now();
    for (const auto& row : (*parsed)["tasks"]) {
        // Rows with a goal status are passed over before decoding, so they can neither make the
        // file invalid nor clash with another row's id.
        if (row.is_object() && (row.contains("goalStatus") || row.contains("goal_status"))) continue;
        auto decoded = cron_task_from_json(row, now);
        if (!decoded) {
            // The error names the row by its id where one can be read as a string, and otherwise
            // says "unknown".
            std::string id = "unknown";
            if (row.is_object())
                if (auto it = row.find("id"); it != row.end() && it->is_string()) id = it->get<std::string>();
            return fail(file.string() + " contains invalid row id=" + id + ": " + decoded.error());
        }
        // The id is copied first because the row is moved into the map in the same call. emplace
        // reports false for an id that is already there, which rejects the file.
        std::string id = decoded->id;
        if (!store.rows.emplace(id, std::move(*decoded)).second)
            return fail(file.string() + " contains duplicate cron ids");
    }
    return store;
}

// ---- The manager ----

CronTaskManager::CronTaskManager(CronServices services) : services_(std::move(services)) {}

// call_once makes simultaneous first callers wait for a single load, and the result stays for the
// life of the manager, so later edits to the file are not seen. The first call reads the disk,
// which is why coroutines here reach it through runtime::blocking.
const LegacyCronStore& CronTaskManager::legacy() const {
    std::call_once(legacy_once_, [this] { legacy_ = load_legacy_cron_store(services_.data_dir / "cron_tasks.json"); });
    return legacy_;
}

// Synchronous, so if nothing has loaded the legacy file yet, the read happens on the calling
// thread.
std::optional<CronTask> CronTaskManager::get_legacy_task(const std::string& id) const {
    auto it = legacy().rows.find(id);
    if (it == legacy().rows.end()) return std::nullopt;
    return it->second;
}

// Takes the timing rules from the scheduler where there is one, so that the next run shown follows
// the same rules the scheduler holds. Each of the two falls back to its default separately.
CronViewContext CronTaskManager::view_context() const {
    CronViewContext context;
    context.data_dir = services_.data_dir;
    if (services_.store) context.docs_data_dir = services_.store->docs_data_dir();
    if (services_.scheduler) {
        context.fire_times = services_.scheduler->core()->neighbours.fire_times;
        context.missed_interval = services_.scheduler->core()->neighbours.missed_interval;
    }
    if (!context.fire_times) context.fire_times = cron_fire_times();
    if (!context.missed_interval) context.missed_interval = missed_interval_policy();
    return context;
}

// The context is built before the switch to the blocking thread, and both it and the list are
// captured by value, so the work there does not touch the manager. The result has one entry per
// task, in the same order.
runtime::awaitable<std::vector<CronTask>> CronTaskManager::convert(std::vector<tasks::Task> list) {
    auto context = view_context();
    co_return co_await runtime::blocking([list = std::move(list), context] {
        std::vector<CronTask> out;
        out.reserve(list.size());
        for (const auto& t : list) out.push_back(task_to_cron(t, context));
        return out;
    });
}

runtime::awaitable<CronTask> CronTaskManager::convert_one(tasks::Task task) {
    std::vector<tasks::Task> one;
    one.push_back(std::move(task));
    auto out = co_await convert(std::move(one));
    // front() is valid because convert returns exactly one entry for the one task passed in.
    co_return std::move(out.front());
}

// Managed tasks are included, so callers that serve users have to filter them out. Without a store
// the list is empty and no error is raised.
runtime::awaitable<std::vector<CronTask>> CronTaskManager::get_all_tasks() {
    if (!services_.store) co_return std::vector<CronTask>{};
    tasks::TaskListFilter filter;
    filter.include_managed = true;
    auto refs = co_await services_.store->list(filter);
    std::vector<tasks::Task> list;
    list.reserve(refs.size());
    for (const auto& r : refs) list.push_back(*r);
    co_return co_await convert(std::move(list));
}

// The bot id exists only in the converted view, where it is taken from a tag, so filtering comes
// after conversion. Each call therefore reads the prompt and last run of all listed tasks.
runtime::awaitable<std::vector<CronTask>> CronTaskManager::get_tasks_for_bot(std::string bot_id) {
    std::vector<CronTask> out;
    for (auto& t : co_await get_all_tasks())
        if (t.source_bot_id == bot_id) out.push_back(std::move(t));
    co_return out;
}

// Paths are compared in normalized form on both sides, so the caller need not use the spelling
// that was stored.
runtime::awaitable<std::vector<CronTask>> CronTaskManager::get_tasks_for_workspace(std::string workspace_path) {
    std::string identity = normalize_workspace_path_identity(workspace_path);
    std::vector<CronTask> out;
    for (auto& t : co_await get_all_tasks())
        if (normalize_workspace_path_identity(t.workspace_path) == identity) out.push_back(std::move(t));
    co_return out;
}

runtime::awaitable<std::optional<CronTask>> CronTaskManager::get_task(std::string task_id) {
    if (!services_.store) co_return std::nullopt;
    auto task = co_await services_.store->get(task_id);
    // A deleted task is still found by the store and has to be treated here as missing.
    if (!task || task->deleted) co_return std::nullopt;
    co_return co_await convert_one(std::move(*task));
}

// The gate for requests on a single task. It holds no lock, so its answer may be out of date by
// the time a caller acts, and callers fetch the task again before changing it.
runtime::awaitable<Result<CronTask>> CronTaskManager::get_ordinary_cron_task(std::string task_id) {
    auto task = co_await get_task(task_id);
    if (!task) co_return error("Task not found: " + task_id);
    if (is_managed(*task)) co_return error(kManagedCronRefusal);
    co_return std::move(*task);
}

// Returns the first running task tied to the session. If that match is managed, the search ends
// with nothing and does not try later tasks, so a session used by a managed job is reported as
// having no task.
runtime::awaitable<std::optional<CronTask>> CronTaskManager::get_session_task(std::string session_id) {
    for (auto& t : co_await get_all_tasks()) {
        if (t.status != CronStatus::running) continue;
        if (t.session_id != session_id && t.internal_session_id != session_id) continue;
        if (is_managed(t)) co_return std::nullopt;
        co_return std::move(t);
    }
    co_return std::nullopt;
}

runtime::awaitable<std::vector<CronTask>> CronTaskManager::get_unmigrated_legacy_tasks() {
    // Deleted and managed tasks are included on purpose: a legacy row whose task was deleted or is
    // managed must still be recognized as already migrated.
    std::unordered_map<std::string, tasks::Task> by_id;
    if (services_.store) {
        tasks::TaskListFilter filter;
        filter.include_managed = true;
        filter.include_deleted = true;
        for (const auto& r : co_await services_.store->list(filter)) by_id.emplace(r->id, *r);
    }
    std::vector<CronTask> out;
    // The first look reads the legacy file.
    const LegacyCronStore* store = co_await runtime::blocking([this] { return &legacy(); });
    // The pointer stays valid after the blocking call because it refers to the store held in the
    // manager, which does not change once loaded.
    for (const auto& [id, row] : store->rows)
        if (!legacy_row_has_task_authority(row, by_id)) out.push_back(row);
    co_return without_managed_jobs(std::move(out));
}

runtime::awaitable<Result<CronTask>> CronTaskManager::create_task(CronTaskConfig config) {
    // Managed jobs cannot be created through this call. A kind that is only blank passes, and is
    // reset below so that the task counts as an ordinary one.
    if (!is_missing_or_blank(config.managed_kind)) co_return error(kManagedCronRefusal);
    if (config.schedule && is_loop(*config.schedule))
        co_return error("Loop scheduling is retired; create a Session Goal for persistent work");
    fs::path data_dir = services_.data_dir;
    auto agents = co_await runtime::blocking([data_dir] { return read_agent_configs_from_disk(data_dir); });
    auto input = PM_CO_TRY(task_input_from_cron_config(std::move(config), agents));
    if (!services_.store) co_return error(kStoreMissing);
    if (is_missing_or_blank(input.managed_kind)) input.managed_kind.reset();
    // The variable needs an initial value before the branches assign the real one; this empty
    // error is not returned.
    Result<tasks::Task> created = error("");
    if (!input.managed_kind) {
        tasks::TaskApplication app(services_.store, services_.thoughts, services_.scheduler);
        auto made = co_await app.create_direct(std::move(input));
        if (!made) co_return error(made.error().message);
        created = std::move(*made);
    } else {
        created = co_await services_.store->create_system_managed_direct(std::move(input));
        if (!created) co_return error(created.error());
    }
    co_return co_await convert_one(std::move(*created));
}

runtime::awaitable<Result<CronTask>> CronTaskManager::start_task(std::string task_id) {
    PM_CO_TRY_VOID(co_await get_ordinary_cron_task(task_id));
    if (!services_.store) co_return error(kStoreMissing);
    tasks::TaskApplication app(services_.store, services_.thoughts, services_.scheduler);
    // Taken before the task is read again, so the status that decides the next step cannot be
    // changed meanwhile by another holder of the same control.
    auto control = co_await tasks::acquire_task_control(tasks::task_control_locks_of(services_.store, services_.scheduler), task_id);
    auto found = co_await app.any_task(task_id);
    if (!found) co_return error(found.error().message);
    tasks::Task result = *found;
    // A task already marked running needs only its timer armed, so no status is written on
    // success. If arming fails, or there is no scheduler, it is moved to blocked with the reason
    // and the caller gets the error.
    if (found->status == tasks::TaskStatus::running) {
        auto armed = services_.scheduler ? co_await services_.scheduler->start_with_control_held(task_id, control)
                                         : Result<void>(error("task scheduler not initialized"));
        if (!armed) {
            tasks::TaskUpdateStatusInput blocked{task_id, tasks::TaskStatus::blocked, tasks::TransitionActor::system,
                                                 tasks::TransitionSource::scheduler,
                                                 "scheduler start failed: " + armed.error()};
            (void)co_await services_.store->update_status_with_task_control_held(std::move(blocked), control);
            co_return error(armed.error());
        }
    } else {
        if (found->status != tasks::TaskStatus::todo) {
            tasks::TaskUpdateStatusInput restart{task_id, tasks::TaskStatus::todo, tasks::TransitionActor::system,
                                                 tasks::TransitionSource::scheduler,
                                                 std::string("scheduled task restarted")};
            PM_CO_TRY_VOID(co_await services_.store->update_status_with_task_control_held(std::move(restart), control));
        }
        auto run = co_await app.run_with_control(task_id, control);
        if (!run) co_return error(run.error().message);
        result = run->task;
    }
    // Released before the conversion, which reads from disk and needs no protection, so other
    // operations on the task do not wait for it.
    control.release();
    auto cron = co_await convert_one(std::move(result));
    unified_log(LogLevel::Info, "[CronTask] Started cron task " + cron.id + " for workspace " + cron.workspace_path);
    if (services_.store) services_.store->emit_event("cron:task-started", Json{{"taskId", cron.id}});
    co_return cron;
}

runtime::awaitable<Result<CronTask>> CronTaskManager::stop_task(std::string task_id,
                                                                std::optional<std::string> exit_reason) {
    PM_CO_TRY_VOID(co_await get_ordinary_cron_task(task_id));
    auto control = co_await tasks::acquire_task_control(tasks::task_control_locks_of(services_.store, services_.scheduler), task_id);
    if (!services_.store) co_return error(kStoreMissing);
    auto task = co_await services_.store->get(task_id);
    if (!task) co_return error("Task not found: " + task_id);
    // For a running task the status change is the whole stop request here, recorded as a user
    // action together with exit_reason. The control is held until the coroutine ends.
    if (task->status == tasks::TaskStatus::running) {
        tasks::TaskUpdateStatusInput stop{task_id, tasks::TaskStatus::stopped, tasks::TransitionActor::user,
                                          tasks::TransitionSource::ui, std::move(exit_reason)};
        PM_CO_TRY(auto changed, co_await services_.store->update_status_with_task_control_held(std::move(stop), control));
        co_return co_await convert_one(std::move(changed.task));
    }
    // A task that is not marked running can still have an execution under way, and that is stopped
    // through the scheduler. No status is written here in that case, and exit_reason is not used.
    // With nothing executing, the task is returned as it stands.
    if (services_.scheduler && co_await services_.scheduler->is_executing(task_id)) {
        PM_CO_TRY_VOID(co_await services_.scheduler->stop_with_control_held(task_id, control));
    }
    co_return co_await convert_one(std::move(*task));
}

runtime::awaitable<Result<void>> CronTaskManager::delete_task(std::string task_id) {
    PM_CO_TRY_VOID(co_await get_ordinary_cron_task(task_id));
    if (!services_.store) co_return error(kStoreMissing);
    // Fetched again because the gate returns the cron view, while deletion needs the task itself.
    // The event goes out only after the deletion has succeeded.
    auto task = co_await services_.store->get(task_id);
    if (!task) co_return error("Task not found: " + task_id);
    tasks::TaskApplication app(services_.store, services_.thoughts, services_.scheduler);
    auto deleted = co_await app.delete_task(std::move(*task));
    if (!deleted) co_return error(deleted.error().message);
    if (services_.store) services_.store->emit_event("cron:task-deleted", Json{{"taskId", task_id}});
    co_return ok();
}

runtime::awaitable<Result<CronTask>> CronTaskManager::update_task_fields(std::string task_id, Json patch) {
    PM_CO_TRY_VOID(co_await get_ordinary_cron_task(task_id));
    auto control = co_await tasks::acquire_task_control(tasks::task_control_locks_of(services_.store, services_.scheduler), task_id);
    if (!services_.store) co_return error(kStoreMissing);
    auto task = co_await services_.store->get(task_id);
    if (!task) co_return error("Task not found: " + task_id);
    // The patch is translated before anything is stopped, so an invalid one returns an error and
    // leaves a running task running.
    auto update = PM_CO_TRY(task_update_from_cron_patch(*task, patch));
    bool was_running = task->status == tasks::TaskStatus::running;
    if (was_running) {
        tasks::TaskUpdateStatusInput stop{task_id, tasks::TaskStatus::stopped, tasks::TransitionActor::system,
                                          tasks::TransitionSource::scheduler,
                                          std::string("scheduled task settings changed")};
        PM_CO_TRY_VOID(co_await services_.store->update_status_with_task_control_held(std::move(stop), control));
    }
    auto updated = co_await services_.store->update_with_task_control_held(std::move(update), control);
    if (!updated) co_return error(updated.error());
    tasks::Task final_task = *updated;
    if (was_running) {
        tasks::TaskUpdateStatusInput todo{task_id, tasks::TaskStatus::todo, tasks::TransitionActor::system,
                                          tasks::TransitionSource::scheduler,
                                          std::string("scheduled task settings saved")};
        PM_CO_TRY_VOID(co_await services_.store->update_status_with_task_control_held(std::move(todo), control));
        tasks::TaskApplication app(services_.store, services_.thoughts, services_.scheduler);
        auto run = co_await app.run_with_control(task_id, control);
        if (!run) co_return error(run.error().message);
        // Running the task may change it further, so the stored state is read once more for the
        // reply. If it can no longer be found, the task returned by the run is used.
        auto reread = co_await services_.store->get(task_id);
        final_task = reread ? std::move(*reread) : run->task;
    }
    // As in start_task, the control is given up before the conversion and the event.
    control.release();
    auto cron = co_await convert_one(std::move(final_task));
    if (services_.store) services_.store->emit_event("cron:task-updated", Json{{"taskId", task_id}});
    co_return cron;
}

} // namespace pm::cron_task
