// The scheduled-task routes: thin over the cron task manager. Every route that names one task
// resolves it first with `cron_ordinary_task`, which keeps callers away from unknown ids, the
// program's own memory jobs and legacy loop records.
#include "core/logger.hpp"
#include "cron_task/manager.hpp"
#include "cron_task/run_records.hpp"
#include "management_api/envelope.hpp"
#include "management_api/routes.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/time_text.hpp"
#include "tasks/scheduler_controller.hpp"
#include "tasks/task_store.hpp"

#include <algorithm>

namespace pm::management_api {

using cron_task::CronSchedule;
using cron_task::CronStatus;
using cron_task::CronTask;
using cron_task::Instant;
using runtime::awaitable;

namespace {

constexpr const char* kCronLoopRetired = "Loop scheduling is retired; create a Session Goal for persistent work";
constexpr const char* kCronLegacyLoop = "Legacy Loop records are read-only and are never resumed";

// Given to `opt_u32` as the text for a number that does not fit; the number itself is ignored, so
// the caller sees only the range message.
std::string cron_u32_range(std::uint64_t) { return "out of range for u32"; }

// A nested record's reader reports without the key; the field report wants it in front.
std::string cron_nested(std::string_view key, const std::string& message) {
    // With key `schedule` and message `bad kind` this gives `schedule: bad kind`, the key-first
    // form that the field report expects.
    return std::string(key) + ": " + message;
}

// ---- Records ----

struct CreateCronRequest {
    // The message and the workspace path are the only required fields; every optional left empty
    // means the body did not set it.
    std::string message;
    std::string workspace_path;
    std::optional<std::string> name;
    std::optional<CronSchedule> schedule;
    std::optional<std::uint32_t> interval_minutes;
    std::optional<std::string> session_target;
    std::optional<std::string> source_bot_id;
    std::optional<tasks::CronDelivery> delivery;
    std::optional<std::string> model;
    std::optional<std::string> permission_mode;
    std::optional<std::string> provider_id;
    // Not an optional: a body without `providerIntent` gets follow_agent, so later code never has
    // to tell absent from chosen.
    cron_task::ProviderIntent provider_intent = cron_task::ProviderIntent::follow_agent;
    std::optional<cron_task::TaskProviderEnv> provider_env;
    std::optional<std::string> runtime;
    std::optional<std::string> runtime_config;  // compact JSON text
};

// Reads field by field and stops at the first failure, so a body with two bad fields reports only
// the one read earlier here. `read_body` turns that message into a 422, which means nothing has
// been created when it is sent.
Result<CreateCronRequest> cron_create_request(const Json& value) {
    JsonFields r(value, "");
    CreateCronRequest out;
    out.message = PM_TRY(r.string("message"));
    out.workspace_path = PM_TRY(r.string("workspacePath"));
    out.name = PM_TRY(r.opt_string("name"));
    // `opt_object` yields a null pointer when there is nothing to read, which skips the block and
    // leaves the schedule unset. The nested reader knows nothing of its parent key, hence the
    // prefix added to its error.
    if (const Json* schedule = PM_TRY(r.opt_object("schedule"))) {
        auto read = cron_task::cron_schedule_from_json(*schedule);
        if (!read) return error(cron_nested("schedule", read.error()));
        out.schedule = std::move(*read);
    }
    out.interval_minutes = PM_TRY(r.opt_u32("intervalMinutes", cron_u32_range));
    out.session_target = PM_TRY(r.opt_string("sessionTarget"));
    out.source_bot_id = PM_TRY(r.opt_string("sourceBotId"));
    if (const Json* delivery = PM_TRY(r.opt_object("delivery"))) {
        auto read = cron_task::cron_delivery_from_json(*delivery);
        if (!read) return error(cron_nested("delivery", read.error()));
        out.delivery = std::move(*read);
    }
    out.model = PM_TRY(r.opt_string("model"));
    out.permission_mode = PM_TRY(r.opt_string("permissionMode"));
    out.provider_id = PM_TRY(r.opt_string("providerId"));
    // The match is exact and case-sensitive: `followagent` is refused, not taken as the default.
    // The wire word `explicit` maps to `explicit_snapshot`; a new variant needs both a branch here
    // and a place in the error's list.
    if (auto intent = PM_TRY(r.opt_string("providerIntent"))) {
        if (*intent == "followAgent") out.provider_intent = cron_task::ProviderIntent::follow_agent;
        else if (*intent == "subscription") out.provider_intent = cron_task::ProviderIntent::subscription;
        else if (*intent == "explicit") out.provider_intent = cron_task::ProviderIntent::explicit_snapshot;
        else
            return error("providerIntent: unknown variant `" + *intent +
                         "`, expected one of `followAgent`, `subscription`, `explicit`");
    }
    if (const Json* env = PM_TRY(r.opt_object("providerEnv"))) {
        auto read = cron_task::provider_env_from_json(*env);
        if (!read) return error(cron_nested("providerEnv", read.error()));
        out.provider_env = std::move(*read);
    }
    out.runtime = PM_TRY(r.opt_string("runtime"));
    // Read straight from the object because any JSON type is accepted here. A missing key and an
    // explicit null both leave it unset; `{"a": 1}` is kept as the text `{"a":1}`.
    if (auto it = value.find("runtimeConfig"); it != value.end() && !it->is_null()) out.runtime_config = dump_compact(*it);
    return out;
}

// Shared by the delete, run, trigger and stop routes, whose bodies need nothing but the id.
struct CronTaskIdRequest {
    std::string task_id;
};
Result<CronTaskIdRequest> cron_task_id_request(const Json& value) {
    JsonFields r(value, "");
    return CronTaskIdRequest{PM_TRY(r.string("taskId"))};
}

// The patch stays raw JSON because its keys are not known here; `update_task_fields` receives it
// as sent.
struct UpdateCronRequest {
    std::string task_id;
    Json patch;
};
Result<UpdateCronRequest> cron_update_request(const Json& value) {
    JsonFields r(value, "");
    UpdateCronRequest out;
    out.task_id = PM_TRY(r.string("taskId"));
    auto it = value.find("patch");
    // Only a missing key is refused at this point. A patch of any JSON type, even null, gets past
    // this reader.
    if (it == value.end()) return error("patch: missing");
    out.patch = *it;
    return out;
}

// The list route's bot key is `sourceBotId`, the status route's `botId`.
struct CronSelectionQuery {
    // Both filters may be absent, which selects the tasks of all bots and workspaces.
    std::optional<std::string> bot_id;
    std::optional<std::string> workspace_path;
};
// The key is a parameter so that one reader serves both routes; an error about it then names the
// key the caller really used.
Result<CronSelectionQuery> cron_selection_query(const Json& q, std::string_view bot_key) {
    JsonFields r(q, "");
    CronSelectionQuery out;
    out.bot_id = PM_TRY(r.opt_string(bot_key));
    out.workspace_path = PM_TRY(r.opt_string("workspacePath"));
    return out;
}

struct RunsQuery {
    std::string task_id;
    // Used when the query has no `limit`; the handler caps larger values later.
    std::uint64_t limit = 20;
};
Result<RunsQuery> cron_runs_query(const Json& q) {
    JsonFields r(q, "");
    RunsQuery out;
    out.task_id = PM_TRY(r.string("taskId"));
    // Query values are all texts, so the number goes through `query_opt_uint` rather than a JSON
    // number reader: `limit=50` arrives as `"50"` and becomes 50.
    if (auto limit = PM_TRY(query_opt_uint(q, "limit"))) out.limit = *limit;
    return out;
}

// ---- Shared steps ----

cron_task::CronTaskManager& cron_manager(RouteContext& ctx) { return *ctx.services.cron; }

// Hands back the manager's error unchanged, because the stop route compares that text to recognise
// a managed job. Handlers must await this before they change or trigger a task; a route that skips
// it loses the loop check below.
awaitable<Result<CronTask>> cron_ordinary_task(RouteContext& ctx, std::string task_id) {
    auto task = co_await cron_manager(ctx).get_ordinary_cron_task(std::move(task_id));
    if (!task) co_return task;
    // A task may have no schedule at all, so that is tested before the dereference; such a task
    // counts as ordinary.
    if (task->schedule && cron_task::is_loop(*task->schedule)) co_return error(kCronLegacyLoop);
    co_return task;
}

// Gathers the tasks for the list and status routes, so both count and show the same selection for
// the same filters.
awaitable<std::vector<CronTask>> cron_select(RouteContext& ctx, const CronSelectionQuery& query) {
    auto& manager = cron_manager(ctx);
    std::vector<CronTask> list;
    // The filters are not combined: with both a bot and a workspace given, the bot decides and the
    // workspace is ignored.
    if (query.bot_id) list = co_await manager.get_tasks_for_bot(*query.bot_id);
    else if (query.workspace_path) list = co_await manager.get_tasks_for_workspace(*query.workspace_path);
    else list = co_await manager.get_all_tasks();
    // Applied after all three branches, so no choice of filter can bring the program's own jobs
    // into a listing. Loop tasks are not removed by this step.
    co_return cron_task::without_managed_jobs(std::move(list));
}

// Writes the offset as `+00:00`. The status route writes its last execution time with `Z` instead,
// so the two forms are not interchangeable as texts.
std::string cron_time_text(Instant t) { return rfc3339_utc_exact(t, UtcSuffix::PlusZero); }

// The summary as a free object: keys go out in ascending byte order.
Json cron_task_summary(const CronTask& task, bool currently_executing) {
    // Two rules for absent values meet in this object: `name`, `schedule` and `lastExecutedAt` are
    // sent as null, while the optional keys further down are left out altogether. Keep each key
    // under its present rule, since a reader can tell null from missing.
    Json out = Json::object();
    out["id"] = task.id;
    out["name"] = task.name ? Json(*task.name) : Json(nullptr);
    out["prompt"] = task.prompt;
    // Any status other than stopped is reported as running.
    out["status"] = task.status == CronStatus::stopped ? "stopped" : "running";
    // The schedule writer keeps its own key order, so its result is converted to sorted JSON to
    // match the rest of the summary.
    out["schedule"] = task.schedule ? to_sorted_json(cron_task::cron_schedule_to_json(*task.schedule)) : Json(nullptr);
    out["intervalMinutes"] = task.interval_minutes;
    out["executionCount"] = task.execution_count;
    out["lastExecutedAt"] = task.last_executed_at ? Json(cron_time_text(*task.last_executed_at)) : Json(nullptr);
    out["createdAt"] = cron_time_text(task.created_at);
    // Already stored as text, unlike the two times above, so it is passed on without formatting.
    if (task.next_execution_at) out["nextExecutionAt"] = *task.next_execution_at;
    if (task.last_run_ok) out["lastRunOk"] = *task.last_run_ok;
    if (task.last_run_duration_ms) out["lastRunDurationMs"] = *task.last_run_duration_ms;
    // Sent only when true; a missing key means the task was not seen executing, or that the caller
    // passed false without looking.
    if (currently_executing) out["currentlyExecuting"] = true;
    if (task.managed_kind) out["managedKind"] = *task.managed_kind;
    return out;
}

// Failures of the task layer travel as HTTP 200 with `ok` false; only unreadable input gets a 4xx
// status.
net::HttpResponse cron_failure(std::string_view text) { return json_reply(plain_failure(text)); }

} // namespace

// ---- Routes ----

awaitable<net::HttpResponse> create_cron_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto body = read_body<CreateCronRequest>(request, cron_create_request);
    // The error is already a finished HTTP reply, so it is moved out as it stands.
    if (!body) co_return std::move(body.error());
    auto& req = *body;
    // Refused before any task is stored, so a loop request leaves nothing behind.
    if (req.schedule && cron_task::is_loop(*req.schedule)) co_return cron_failure(kCronLoopRetired);

    // Picks the interval in order of precedence: an `every` schedule gives its own minutes, any
    // other schedule gives 60, then comes `intervalMinutes`, and with neither it stays 30. A body
    // with both a schedule and `intervalMinutes` therefore has the latter ignored.
    std::uint32_t interval = 30;
    if (req.schedule) {
        if (auto* every = std::get_if<cron_task::ScheduleEvery>(&*req.schedule)) interval = every->minutes;
        else interval = 60;
    } else if (req.interval_minutes) {
        interval = *req.interval_minutes;
    }
    // The floor applies to every branch above: an `every` schedule of 3 minutes gives 5, and
    // `intervalMinutes` 0 gives 5 as well, while 45 stays 45.
    interval = std::max<std::uint32_t>(interval, 5);

    cron_task::CronTaskConfig config;
    config.workspace_path = std::move(req.workspace_path);
    // Each created task gets a fresh session id; the caller cannot choose one.
    config.session_id = uuid_v4();
    config.prompt = std::move(req.message);
    config.interval_minutes = interval;
    // Only the exact text `single_session` selects that mode. A missing or unknown target is not
    // an error and gives `new_session`.
    config.run_mode = req.session_target && *req.session_target == "single_session" ? cron_task::RunMode::single_session
                                                                                     : cron_task::RunMode::new_session;
    config.notify_enabled = true;
    config.end_conditions = cron_task::EndConditions{};
    config.permission_mode = req.permission_mode.value_or("");
    config.model = std::move(req.model);
    config.provider_env = std::move(req.provider_env);
    config.provider_id = std::move(req.provider_id);
    config.provider_intent = req.provider_intent;
    config.runtime = std::move(req.runtime);
    config.runtime_config = std::move(req.runtime_config);
    config.source_bot_id = std::move(req.source_bot_id);
    config.delivery = std::move(req.delivery);
    // The schedule is moved away here, so anything derived from it, such as the interval above,
    // has to be computed before this line.
    config.schedule = std::move(req.schedule);
    config.name = std::move(req.name);

    auto& manager = cron_manager(ctx);
    auto created = co_await manager.create_task(std::move(config));
    if (!created) co_return cron_failure(created.error());
    // Creating and starting are two manager calls. The id is kept in a local because every later
    // step and both replies need it.
    std::string id = created->id;
    auto started = co_await manager.start_task(id);
    // The task stays stored when its start fails. The reply therefore has `ok` false but still
    // carries the `taskId`, so the caller can start or delete that task instead of creating a
    // second one.
    if (!started) {
        core::unified_log(core::LogLevel::Warn,
                          "[management-api] Created task " + id + " but failed to start: " + started.error());
        co_return json_reply(Json{{"ok", false},
                                  {"taskId", id},
                                  {"error", "Task was created but could not be scheduled: " + started.error()}});
    }
    // Read again because the copy in `created` dates from before `start_task`. If this read fails,
    // the reply is still a success, with a null next time.
    auto task = co_await manager.get_task(id);
    Json next = task && task->next_execution_at ? Json(*task->next_execution_at) : Json(nullptr);
    co_return json_reply(Json{{"ok", true}, {"taskId", id}, {"status", "running"}, {"nextExecutionAt", next}});
}

awaitable<net::HttpResponse> list_cron_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto query = read_query<CronSelectionQuery>(request, [](const Json& q) { return cron_selection_query(q, "sourceBotId"); });
    if (!query) co_return std::move(query.error());
    auto list = co_await cron_select(ctx, *query);
    // One snapshot serves the whole list, so the tasks are compared against a single moment and
    // the scheduler is asked once.
    auto executing = co_await ctx.services.scheduler->executing_snapshot();
    Json tasks = Json::array();
    for (const auto& task : list) tasks.push_back(cron_task_summary(task, executing.count(task.id) > 0));
    co_return json_reply(Json{{"ok", true}, {"tasks", std::move(tasks)}});
}

awaitable<net::HttpResponse> status_cron_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto query = read_query<CronSelectionQuery>(request, [](const Json& q) { return cron_selection_query(q, "botId"); });
    if (!query) co_return std::move(query.error());
    auto list = co_await cron_select(ctx, *query);
    // One pass over the selection gathers the running count, the latest past execution and the
    // earliest next one. With no tasks the counts are 0 and both times are null.
    std::uint64_t running = 0;
    std::optional<Instant> last;
    std::optional<std::string> next;
    for (const auto& task : list) {
        if (task.status == CronStatus::running) ++running;
        // An empty `last` accepts the first time found; after that only a later one replaces it,
        // so 10:00, 12:00, 11:00 ends at 12:00.
        if (task.last_executed_at && (!last || *task.last_executed_at > *last)) last = task.last_executed_at;
        // The texts are all +00:00 RFC 3339, so byte order is time order.
        if (task.next_execution_at && (!next || *task.next_execution_at < *next)) next = task.next_execution_at;
    }
    co_return json_reply(Json{{"ok", true},
                              {"totalTasks", static_cast<std::uint64_t>(list.size())},
                              {"runningTasks", running},
                              {"lastExecutedAt", last ? Json(rfc3339_utc_exact(*last, UtcSuffix::Z)) : Json(nullptr)},
                              {"nextExecutionAt", json_or_null(next)}});
}

awaitable<net::HttpResponse> runs_cron_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto query = read_query<RunsQuery>(request, cron_runs_query);
    if (!query) co_return std::move(query.error());
    // Looked up only as a gate: the task's data is not used, but the records of an unknown or
    // managed task must not be read.
    auto task = co_await cron_ordinary_task(ctx, query->task_id);
    if (!task) co_return cron_failure(task.error());
    auto data_dir = cron_manager(ctx).services().data_dir;
    // The minimum is taken in 64 bits before the cast, so a very large `limit` becomes the cap
    // rather than losing its high bits.
    auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(query->limit, cron_task::kRunReadCap));
    // Reading the records is blocking work, so it is handed to `runtime::blocking` instead of
    // holding up the coroutine's thread. The lambda captures copies and touches neither the
    // request nor the context.
    auto runs = co_await runtime::blocking([data_dir, id = query->task_id, limit] {
        OrderedJson out = OrderedJson::array();
        for (const auto& record : cron_task::read_cron_runs(data_dir, id, limit))
            out.push_back(cron_task::run_record_json(record));
        return out;
    });
    OrderedJson out;
    out["ok"] = true;
    out["runs"] = std::move(runs);
    co_return ordered_reply(out);
}

awaitable<net::HttpResponse> update_cron_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto body = read_body<UpdateCronRequest>(request, cron_update_request);
    if (!body) co_return std::move(body.error());
    auto task = co_await cron_ordinary_task(ctx, body->task_id);
    if (!task) co_return cron_failure(task.error());
    // The patch is moved but the id is passed as a copy. The summary below is built from the task
    // the manager returns, not from the one looked up above.
    auto updated = co_await cron_manager(ctx).update_task_fields(body->task_id, std::move(body->patch));
    if (!updated) co_return cron_failure(updated.error());
    // The scheduler is not asked here, so `currentlyExecuting` never appears in an update reply.
    co_return json_reply(Json{{"ok", true}, {"task", cron_task_summary(*updated, false)}});
}

awaitable<net::HttpResponse> delete_cron_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto body = read_body<CronTaskIdRequest>(request, cron_task_id_request);
    if (!body) co_return std::move(body.error());
    auto task = co_await cron_ordinary_task(ctx, body->task_id);
    if (!task) co_return cron_failure(task.error());
    auto& manager = cron_manager(ctx);
    // Deletion goes on whatever the stop says.
    (void)co_await manager.stop_task(body->task_id, std::string("Deleted via management API"));
    // Comes after the stop, and its result alone decides the reply.
    auto deleted = co_await manager.delete_task(body->task_id);
    if (!deleted) co_return cron_failure(deleted.error());
    co_return json_reply(Json{{"ok", true}});
}

awaitable<net::HttpResponse> run_cron_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto body = read_body<CronTaskIdRequest>(request, cron_task_id_request);
    if (!body) co_return std::move(body.error());
    auto task = co_await cron_ordinary_task(ctx, body->task_id);
    if (!task) co_return cron_failure(task.error());
    // Makes sure the task is scheduled rather than executing it now; the trigger route does that.
    // A task that is not stopped is left alone and still answers `ok` true, so repeating the call
    // is harmless.
    if (task->status == CronStatus::stopped) {
        auto started = co_await cron_manager(ctx).start_task(body->task_id);
        if (!started) co_return cron_failure("Failed to start task: " + started.error());
    }
    co_return json_reply(Json{{"ok", true}});
}

awaitable<net::HttpResponse> trigger_cron_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto body = read_body<CronTaskIdRequest>(request, cron_task_id_request);
    if (!body) co_return std::move(body.error());
    auto task = co_await cron_ordinary_task(ctx, body->task_id);
    if (!task) co_return cron_failure(task.error());
    // Goes to the scheduler rather than the manager, and without a look at the status, so a
    // stopped task is not turned away by this handler.
    auto session = co_await ctx.services.scheduler->trigger_now(body->task_id);
    if (!session) {
        // The busy case is recognised by its wording. If the scheduler's message changes, callers
        // get a plain failure without the `task_busy` code.
        if (session.error().find("currently executing") != std::string::npos)
            co_return json_reply(coded_failure("task_busy", session.error()));
        co_return cron_failure(session.error());
    }
    // The dispatch time is read after the trigger has returned, so it is the moment of the reply
    // and not a time recorded by the scheduler.
    co_return json_reply(Json{{"ok", true},
                              {"taskId", body->task_id},
                              {"sessionId", *session},
                              {"dispatchedAt", rfc3339_utc_exact(runtime::wall_now(), UtcSuffix::PlusZero)}});
}

awaitable<net::HttpResponse> stop_cron_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto body = read_body<CronTaskIdRequest>(request, cron_task_id_request);
    if (!body) co_return std::move(body.error());
    auto task = co_await cron_ordinary_task(ctx, body->task_id);
    if (!task) {
        // Compares the whole error text, which works only because `cron_ordinary_task` passes the
        // manager's error on unaltered. Managed jobs get the fixed refusal from the envelope code;
        // other errors keep their own text.
        if (task.error() == cron_task::kManagedCronRefusal) co_return json_reply(managed_json_response());
        co_return cron_failure(task.error());
    }
    auto stopped = co_await cron_manager(ctx).stop_task(body->task_id, std::string("Stopped via admin CLI"));
    if (!stopped) co_return cron_failure(stopped.error());
    if (!ctx.services.tasks) co_return cron_failure(cron_task::kStoreMissing);
    // The stop is already done at this point. The reported status comes from the task store rather
    // than from the cron task, so the failures from here on concern only that lookup.
    auto stored = co_await ctx.services.tasks->get(body->task_id);
    if (!stored) co_return cron_failure("Task not found: " + body->task_id);
    co_return json_reply(Json{{"ok", true}, {"taskId", stored->id}, {"status", std::string(tasks::to_string(stored->status))}});
}

} // namespace pm::management_api
