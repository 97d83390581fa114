/*
 * Binds the front end's command names to the cron task manager. Each registration pairs argument
 * decoders with a coroutine that awaits the manager or one of its services and turns the answer
 * into ordered JSON. Failures travel as Result errors, except inside the from_json hooks, which
 * have no return value and throw instead. The two memory commands go to their own configure
 * functions with the manager's services.
 */
#include "cron_task/commands.hpp"

#include "cron_task/memory_auto_update.hpp"
#include "cron_task/memory_evolution.hpp"
#include "cron_task/run_records.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "tasks/scheduler_controller.hpp"

#include <stdexcept>

namespace pm::cron_task {

using ipc::awaitable;

namespace {

OrderedJson cmds_list(const std::vector<CronTask>& tasks) {
    OrderedJson out = OrderedJson::array();
    for (const auto& t : tasks) out.push_back(cron_task_to_json(t));
    return out;
}

OrderedJson cmds_runs(const std::vector<CronRunRecord>& runs) {
    OrderedJson out = OrderedJson::array();
    for (const auto& r : runs) {
        OrderedJson j = OrderedJson::object();
        // All five keys are written for every run; a missing content or error becomes null instead
        // of being left out.
        j["ts"] = r.ts;
        j["ok"] = r.ok;
        j["durationMs"] = r.duration_ms;
        j["content"] = r.content ? OrderedJson(*r.content) : OrderedJson(nullptr);
        j["error"] = r.error ? OrderedJson(*r.error) : OrderedJson(nullptr);
        out.push_back(std::move(j));
    }
    return out;
}

// Bridges the Result-returning parsers to the JSON library's from_json convention, which reports a
// bad value by exception. `out` is untouched when parsing failed.
template <class T>
void cmds_read_or_throw(Result<T> value, T& out) {
    if (!value) throw std::invalid_argument(value.error());
    out = std::move(*value);
}

// Passes the manager's error through unchanged and converts only a real task, so handlers can wrap
// a call in one expression.
Result<OrderedJson> cmds_one(Result<CronTask> task) {
    if (!task) return error(task.error());
    return cron_task_to_json(*task);
}

} // namespace

// The argument decoders find these by argument-dependent lookup.
void from_json(const nlohmann::json& j, CronTaskConfig& out) { cmds_read_or_throw(cron_task_config_from_json(j), out); }
void from_json(const nlohmann::json& j, CronSchedule& out) { cmds_read_or_throw(cron_schedule_from_json(j), out); }
void from_json(const nlohmann::json& j, EndConditions& out) { cmds_read_or_throw(cron_end_conditions_from_json(j), out); }
void from_json(const nlohmann::json& j, ConfigureMemoryAutoUpdateTaskRequest& out) {
    cmds_read_or_throw(configure_request_from_json(j), out);
}
void from_json(const nlohmann::json& j, ConfigureMemoryEvolutionTasksRequest& out) {
    cmds_read_or_throw(evolution_request_from_json(j), out);
}

} // namespace pm::cron_task

namespace pm::tasks {
// Has to sit in pm::tasks: argument-dependent lookup searches the namespace of CronDelivery
// itself, not the one that uses it.
void from_json(const nlohmann::json& j, CronDelivery& out) {
    auto value = cron_task::cron_delivery_from_json(j);
    if (!value) throw std::invalid_argument(value.error());
    out = std::move(*value);
}
} // namespace pm::tasks

namespace pm::cron_task {

// Each handler captures its own copy of the shared pointer, so the manager lives at least as long
// as the registered commands.
void register_cron_commands(ipc::Registry& r, std::shared_ptr<CronTaskManager> manager) {
    auto m = std::move(manager);
    // This list and the workspace list pass through without_managed_jobs before they are
    // converted; the legacy list further down is returned as the manager gives it.
    r.async("cmd_get_cron_tasks", ipc::args(), [m]() -> awaitable<Result<OrderedJson>> {
        co_return cmds_list(without_managed_jobs(co_await m->get_all_tasks()));
    });
    r.async("cmd_get_workspace_cron_tasks", ipc::args(ipc::str("workspacePath")),
            [m](std::string workspace) -> awaitable<Result<OrderedJson>> {
                co_return cmds_list(without_managed_jobs(co_await m->get_tasks_for_workspace(std::move(workspace))));
            });
    // Goes through the manager's ordinary-task lookup, as the run history does; its error becomes
    // the command's error.
    r.async("cmd_get_cron_task", ipc::args(ipc::str("taskId")), [m](std::string id) -> awaitable<Result<OrderedJson>> {
        co_return cmds_one(co_await m->get_ordinary_cron_task(std::move(id)));
    });
    // A session without a task is a normal answer, sent as JSON null and not as an error.
    r.async("cmd_get_session_cron_task", ipc::args(ipc::str("sessionId")),
            [m](std::string session) -> awaitable<Result<OrderedJson>> {
                auto task = co_await m->get_session_task(std::move(session));
                co_return task ? cron_task_to_json(*task) : OrderedJson(nullptr);
            });
    r.async("cmd_get_unmigrated_legacy_cron_tasks", ipc::args(), [m]() -> awaitable<Result<OrderedJson>> {
        co_return cmds_list(co_await m->get_unmigrated_legacy_tasks());
    });
    r.async("cmd_get_cron_runs", ipc::args(ipc::str("taskId"), ipc::opt_u64("limit")),
            [m](std::string id, std::optional<std::uint64_t> limit) -> awaitable<Result<OrderedJson>> {
                // Called only for its error: an id that the lookup refuses ends the command before
                // any run file is read. The id is copied here because the read below still needs
                // it.
                PM_CO_TRY_VOID(co_await m->get_ordinary_cron_task(id));
                auto data_dir = m->services().data_dir;
                // Without a limit 20 runs are asked for, and a larger request is cut to
                // kRunReadCap. The minimum is taken in 64 bits before the cast, so a huge limit
                // cannot wrap to a small one.
                std::size_t n = std::size_t(std::min<std::uint64_t>(limit.value_or(20), kRunReadCap));
                // Reading the records does file work, so it runs on the blocking pool; the lambda
                // holds copies of what it needs.
                auto runs = co_await runtime::blocking([data_dir, id, n] { return read_cron_runs(data_dir, id, n); });
                co_return cmds_runs(runs);
            });
    r.async("cmd_is_task_executing", ipc::args(ipc::str("taskId")), [m](std::string id) -> awaitable<Result<bool>> {
        // The scheduler service may be absent, and then nothing counts as executing.
        auto scheduler = m->services().scheduler;
        co_return scheduler ? co_await scheduler->is_executing(std::move(id)) : false;
    });
    r.async("cmd_create_cron_task", ipc::args(ipc::record<CronTaskConfig>("config", cron_task_config_from_json)),
            [m](CronTaskConfig config) -> awaitable<Result<OrderedJson>> {
                co_return cmds_one(co_await m->create_task(std::move(config)));
            });
    r.async("cmd_start_cron_task", ipc::args(ipc::str("taskId")), [m](std::string id) -> awaitable<Result<OrderedJson>> {
        co_return cmds_one(co_await m->start_task(std::move(id)));
    });
    // The exit reason is optional and goes to the manager as given, absent or not.
    r.async("cmd_stop_cron_task", ipc::args(ipc::str("taskId"), ipc::opt_str("exitReason")),
            [m](std::string id, std::optional<std::string> reason) -> awaitable<Result<OrderedJson>> {
                co_return cmds_one(co_await m->stop_task(std::move(id), std::move(reason)));
            });
    r.async("cmd_delete_cron_task", ipc::args(ipc::str("taskId")), [m](std::string id) -> awaitable<Result<void>> {
        co_return co_await m->delete_task(std::move(id));
    });
    // Arguments are matched by position: the decoder list and the lambda's parameters must keep
    // the same order. Several neighbours share the type optional<string>, so swapping, say, name
    // and prompt would still compile and store each in the other's field.
    r.async("cmd_update_cron_task_fields",
            ipc::args(ipc::str("taskId"), ipc::opt_str("name"), ipc::opt_str("prompt"),
                      ipc::opt_record<CronSchedule>("schedule", cron_schedule_from_json), ipc::opt_u32("intervalMinutes"),
                      ipc::opt_record<EndConditions>("endConditions", cron_end_conditions_from_json),
                      ipc::opt_bool("notifyEnabled"), ipc::opt_str("model"), ipc::opt_str("permissionMode"),
                      ipc::opt_record<CronDelivery>("delivery", cron_delivery_from_json), ipc::opt_bool("clearDelivery")),
            [m](std::string id, std::optional<std::string> name, std::optional<std::string> prompt,
                std::optional<CronSchedule> schedule, std::optional<std::uint32_t> interval,
                std::optional<EndConditions> end, std::optional<bool> notify, std::optional<std::string> model,
                std::optional<std::string> permission, std::optional<CronDelivery> delivery,
                std::optional<bool> clear) -> awaitable<Result<OrderedJson>> {
                // Filled by position too, so this order must follow the member order of
                // CronFieldUpdate. Absent arguments stay empty optionals, which keeps "not sent"
                // distinct from an empty string, and `clear` travels beside `delivery` as its own
                // flag.
                CronFieldUpdate update{std::move(name),  std::move(prompt), std::move(schedule),
                                       interval,         std::move(end),    notify,
                                       std::move(model), std::move(permission), std::move(delivery),
                                       clear};
                // The manager takes a patch and not the raw fields; cron_patch_of does that
                // translation.
                co_return cmds_one(co_await m->update_task_fields(std::move(id), cron_patch_of(update)));
            });
    // The request is decoded as one record. An error from the configure step returns at once, so
    // the reply is built only for a configuration that went through.
    r.async("cmd_configure_memory_auto_update_task",
            ipc::args(ipc::record<ConfigureMemoryAutoUpdateTaskRequest>("request", configure_request_from_json)),
            [m](ConfigureMemoryAutoUpdateTaskRequest request) -> awaitable<Result<OrderedJson>> {
                PM_CO_TRY(auto configured, co_await configure_memory_auto_update_task(m->services(), std::move(request)));
                OrderedJson out = OrderedJson::object();
                out["enabled"] = configured.enabled;
                // Sent as null when there is no task id, so the key is present either way.
                out["taskId"] = configured.task_id ? OrderedJson(*configured.task_id) : OrderedJson(nullptr);
                co_return out;
            });
    r.async("cmd_configure_memory_evolution_tasks",
            ipc::args(ipc::record<ConfigureMemoryEvolutionTasksRequest>("request", evolution_request_from_json)),
            [m](ConfigureMemoryEvolutionTasksRequest request) -> awaitable<Result<OrderedJson>> {
                // Same flow as the command above, but the reply carries two task ids, each null
                // when absent.
                PM_CO_TRY(auto configured, co_await configure_memory_evolution_tasks(m->services(), std::move(request)));
                OrderedJson out = OrderedJson::object();
                out["enabled"] = configured.enabled;
                out["gardenerTaskId"] = json_or_null<OrderedJson>(configured.gardener_task_id);
                out["moltTaskId"] = json_or_null<OrderedJson>(configured.molt_task_id);
                co_return out;
            });
}

} // namespace pm::cron_task
