#include "tasks/task_commands.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "tasks/inbox/deliver.hpp"
#include "tasks/task_docs.hpp"
#include "tasks/task_rules.hpp"

#include <stdexcept>
#include <iterator>

namespace pm::tasks {

namespace fs = std::filesystem;
using ipc::awaitable;

namespace {

struct UiTaskUpdateStatusInput {
    std::string id;
    TaskStatus status = TaskStatus::todo;
    std::optional<std::string> message;
};

Result<UiTaskUpdateStatusInput> ui_status_input_from_json(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    UiTaskUpdateStatusInput in;
    in.id = PM_TRY(r.string("id"));
    in.status = PM_TRY(parse_task_status(PM_TRY(r.string("status"))));
    in.message = PM_TRY(r.opt_string("message"));
    return in;
}

template <class T>
void read_or_throw(Result<T> value, T& out) {
    if (!value) throw std::invalid_argument(value.error());
    out = std::move(*value);
}

void from_json(const nlohmann::json& j, UiTaskUpdateStatusInput& out) { read_or_throw(ui_status_input_from_json(j), out); }

template <class T>
Result<T> plain(AppResult<T> r) {
    if (!r) return error(r.error().message);
    if constexpr (std::is_void_v<T>) return ok();
    else return std::move(*r);
}

OrderedJson task_json(const Task& task) {
    OrderedJson out;
    task_to_ordered(task, out);
    return out;
}

// A task's folder and those above it (0700, as every folder of the data folder), on the
// blocking pool.
awaitable<Result<void>> make_directories(const fs::path& dir) {
    auto made = co_await runtime::blocking([&dir] { return core::utils::create_private_folders(dir); });
    if (!made) co_return error(made.error().text());
    co_return ok();
}

awaitable<Result<OrderedJson>> task_get(TaskCommandServices s, std::string id) {
    auto task = co_await s.store->get_ordinary(id);
    if (!task) {
        if (task.error() == TaskOpError::not_found(id).text()) co_return OrderedJson(nullptr);
        co_return error(task.error());
    }
    // It looks at the task's files.
    auto docs = co_await runtime::blocking([&] { return build_task_docs(s.store->docs_data_dir(), task->id); });
    if (!docs) co_return error(docs.error());
    auto projection = co_await s.scheduler->execution_projection(id);
    OrderedJson out = task_json(*task);
    OrderedJson docs_json;
    task_docs_to_ordered(*docs, docs_json);
    out["docs"] = std::move(docs_json);
    if (projection) {
        out["executionState"] = std::string(to_string(projection->state));
        if (projection->error) out["executionError"] = *projection->error;
    }
    co_return out;
}

awaitable<Result<ipc::JsonText>> task_list(TaskCommandServices s, std::optional<TaskListFilter> filter) {
    TaskListFilter f = filter ? std::move(*filter) : TaskListFilter{};
    f.include_managed = false;
    auto tasks = co_await s.store->list_stored(std::move(f));
    auto executions = co_await s.scheduler->projection_snapshot();
    co_return ipc::JsonText{task_list_json_text(tasks, executions)};
}

awaitable<Result<OrderedJson>> task_run_stats(TaskCommandServices s, std::string id) {
    auto task = co_await s.store->get(id);
    if (!task) co_return error(TaskOpError::not_found(id).text());
    auto& core = *s.scheduler->core();
    auto next = next_execution_at(*task, *core.neighbours.fire_times, *core.neighbours.missed_interval,
                                  runtime::wall_now());
    auto latest = co_await core.neighbours.run_history->latest(id);
    OrderedJson out = OrderedJson::object();
    out["executionCount"] = task->execution_count;
    out["lastExecutedAt"] = task->last_executed_at ? OrderedJson(*task->last_executed_at) : OrderedJson(nullptr);
    out["lastSuccess"] = latest ? OrderedJson(latest->ok) : OrderedJson(nullptr);
    out["lastDurationMs"] = latest ? OrderedJson(latest->duration_ms) : OrderedJson(nullptr);
    out["schedulerStatus"] = std::string(to_string(task->status));
    out["sessionCount"] = task->session_ids.size();
    if (next && *next) {
        out["nextExecutionAt"] =
            std::chrono::duration_cast<std::chrono::milliseconds>((*next)->time_since_epoch()).count();
    } else {
        out["nextExecutionAt"] = nullptr;
    }
    co_return out;
}

Result<std::string> read_doc_file(const fs::path& path, const std::string& file_name) {
    auto text = core::utils::read_file_if_present(path);
    if (!text) return error("read " + file_name + ": " + text.error());
    return std::move(*text).value_or(std::string());
}

awaitable<Result<void>> write_doc(TaskCommandServices s, std::string id, std::string doc, std::string content) {
    auto file = PM_CO_TRY(task_doc_filename(doc));
    if (file == "alignment.md" || file == "progress.md") co_return error(file + " is AI-owned and not writable via this API");
    PM_CO_TRY_VOID(co_await s.store->find_ordinary(id));
    PM_CO_TRY_VOID(s.store->ensure_writable());
    auto write = co_await s.store->lock_write();
    const auto& tasks = s.store->tasks_locked();
    auto it = tasks.find(id);
    if (it == tasks.end()) co_return error(TaskOpError::not_found(id).text());
    const StoredTaskPtr current = it->second;
    if (current->deleted) co_return error(TaskOpError::already_deleted().text());
    if (current->status == TaskStatus::running || current->status == TaskStatus::verifying)
        co_return error(TaskOpError::update_rejected_while_running().text());
    auto dir = PM_CO_TRY(task_docs_dir(s.store->docs_data_dir(), id));
    auto path = dir / file;
    PM_CO_TRY_VOID(co_await runtime::blocking([path, content] { return write_atomic_text(path, content); }));
    Task changed = current->task();
    changed.updated_at = now_ms();
    PM_CO_TRY_VOID(co_await s.store->commit_task_locked(write, changed));
    co_return ok();
}

} // namespace

// The registry's record decoders fall back on from_json; ours are given explicitly, so these
// only keep that fallback well-formed.
void from_json(const nlohmann::json& j, TaskCreateDirectInput& out) {
    read_or_throw(task_create_direct_input_from_json(j), out);
}
void from_json(const nlohmann::json& j, TaskCreateAttachedInput& out) {
    read_or_throw(task_create_attached_input_from_json(j), out);
}
void from_json(const nlohmann::json& j, TaskCreateFromAlignmentInput& out) {
    read_or_throw(task_create_from_alignment_input_from_json(j), out);
}
void from_json(const nlohmann::json& j, TaskUpdateInput& out) { read_or_throw(task_update_input_from_json(j), out); }
void from_json(const nlohmann::json& j, TaskListFilter& out) { read_or_throw(task_list_filter_from_json(j), out); }
namespace inbox {
void from_json(const nlohmann::json& j, PendingInboxMessage& out) {
    if (auto read = inbox_message_from_json(j)) out = std::move(*read);
    else throw std::invalid_argument(read.error());
}
} // namespace inbox

void register_task_commands(ipc::Registry& r, TaskCommandServices s) {
    auto app = [s] { return TaskApplication(s.store, s.thoughts, s.scheduler); };

    r.async("cmd_task_get", ipc::args(ipc::str("id")),
            [s](std::string id) -> awaitable<Result<OrderedJson>> { co_return co_await task_get(s, std::move(id)); });
    r.async("cmd_task_list", ipc::args(ipc::opt_record<TaskListFilter>("filter", task_list_filter_from_json)),
            [s](std::optional<TaskListFilter> filter) -> awaitable<Result<ipc::JsonText>> {
                co_return co_await task_list(s, std::move(filter));
            });
    r.async("cmd_task_get_run_stats", ipc::args(ipc::str("id")),
            [s](std::string id) -> awaitable<Result<OrderedJson>> { co_return co_await task_run_stats(s, std::move(id)); });
    r.async("cmd_task_create_direct",
            ipc::args(ipc::record<TaskCreateDirectInput>(
                "input", [](const Json& j) { return task_create_direct_input_from_json(j); })),
            [app](TaskCreateDirectInput input) -> awaitable<Result<OrderedJson>> {
                auto created = PM_CO_TRY(plain(co_await app().create_direct(std::move(input))));
                co_return task_json(created);
            });
    r.async("cmd_task_create_attached",
            ipc::args(ipc::record<TaskCreateAttachedInput>(
                "input", [](const Json& j) { return task_create_attached_input_from_json(j); })),
            [app](TaskCreateAttachedInput input) -> awaitable<Result<OrderedJson>> {
                auto created = PM_CO_TRY(plain(co_await app().create_attached(std::move(input))));
                co_return task_json(created);
            });
    r.async("cmd_task_create_from_alignment",
            ipc::args(ipc::record<TaskCreateFromAlignmentInput>(
                "input", [](const Json& j) { return task_create_from_alignment_input_from_json(j); })),
            [app](TaskCreateFromAlignmentInput input) -> awaitable<Result<OrderedJson>> {
                auto created = PM_CO_TRY(plain(co_await app().create_from_alignment(std::move(input))));
                co_return task_json(created);
            });
    r.async("cmd_task_update",
            ipc::args(ipc::record<TaskUpdateInput>("input", [](const Json& j) { return task_update_input_from_json(j); })),
            [app](TaskUpdateInput input) -> awaitable<Result<OrderedJson>> {
                auto updated = PM_CO_TRY(plain(co_await app().update_ordinary(std::move(input))));
                co_return task_json(updated);
            });
    r.async("cmd_task_update_status",
            ipc::args(ipc::record<UiTaskUpdateStatusInput>("input", ui_status_input_from_json)),
            [app](UiTaskUpdateStatusInput input) -> awaitable<Result<OrderedJson>> {
                auto changed = PM_CO_TRY(plain(co_await app().update_status_ordinary(input.id, input.status,
                                                                                     std::move(input.message))));
                co_return task_json(changed);
            });
    r.async("cmd_task_archive", ipc::args(ipc::str("id"), ipc::opt_str("message")),
            [app](std::string id, std::optional<std::string> message) -> awaitable<Result<OrderedJson>> {
                auto archived = PM_CO_TRY(plain(co_await app().archive_ordinary(std::move(id), std::move(message))));
                co_return task_json(archived);
            });
    r.async("cmd_task_delete", ipc::args(ipc::str("id")), [app](std::string id) -> awaitable<Result<void>> {
        auto application = app();
        auto task = PM_CO_TRY(plain(co_await application.ordinary_task(std::move(id))));
        co_return plain(co_await application.delete_task(std::move(task)));
    });
    r.async("cmd_task_append_session", ipc::args(ipc::str("id"), ipc::str("sessionId")),
            [app](std::string id, std::string session_id) -> awaitable<Result<OrderedJson>> {
                auto task = PM_CO_TRY(plain(co_await app().append_session_ordinary(std::move(id), std::move(session_id))));
                co_return task_json(task);
            });
    r.async("cmd_task_read_doc", ipc::args(ipc::str("id"), ipc::str("doc")),
            [s](std::string id, std::string doc) -> awaitable<Result<std::string>> {
                PM_CO_TRY_VOID(co_await s.store->find_ordinary(id));
                auto file = PM_CO_TRY(task_doc_filename(doc));
                auto dir = PM_CO_TRY(task_docs_dir(s.store->docs_data_dir(), id));
                co_return co_await runtime::blocking([path = dir / file, file] { return read_doc_file(path, file); });
            });
    r.async("cmd_task_write_doc", ipc::args(ipc::str("id"), ipc::str("doc"), ipc::str("content")),
            [s](std::string id, std::string doc, std::string content) -> awaitable<Result<void>> {
                co_return co_await write_doc(s, std::move(id), std::move(doc), std::move(content));
            });
    r.async("cmd_task_open_docs_dir", ipc::args(ipc::str("id")), [s](std::string id) -> awaitable<Result<void>> {
        auto task = co_await s.store->find_ordinary(id);
        if (!task) co_return error(task.error());
        auto dir = PM_CO_TRY(task_docs_dir(s.store->docs_data_dir(), id));
        if (auto made = co_await make_directories(dir); !made) co_return error("mkdir task dir: " + made.error());
        if (!s.opener) co_return error(std::string("open finder: no opener"));
        if (auto opened = s.opener->open_path(dir); !opened) co_return error("open finder: " + opened.error());
        co_return ok();
    });
    r.async("cmd_task_write_alignment_metadata",
            ipc::args(ipc::str("alignmentSessionId"), ipc::str("workspaceId"), ipc::str("workspacePath"),
                      ipc::opt_str("sourceThoughtId")),
            [s](std::string id, std::string workspace_id, std::string workspace_path,
                std::optional<std::string> thought) -> awaitable<Result<void>> {
                PM_CO_TRY_VOID(validate_safe_id(id, "alignmentSessionId"));
                auto dir = PM_CO_TRY(task_docs_dir(s.store->docs_data_dir(), id));
                if (auto made = co_await make_directories(dir); !made)
                    co_return error("mkdir alignment dir: " + made.error());
                AlignmentSessionMetadata metadata{workspace_id, workspace_path, thought, now_ms()};
                std::string text = alignment_metadata_to_text(metadata);
                PM_CO_TRY_VOID(co_await runtime::blocking(
                    [path = dir / "metadata.json", text] { return write_atomic_text(path, text); }));
                core::unified_log(core::LogLevel::Debug,
                                  "[task] wrote alignment metadata id=" + id + " thought=" +
                                      json_option_text(thought));
                co_return ok();
            });
    r.async("cmd_inbox_deliver",
            ipc::args(ipc::record<inbox::PendingInboxMessage>("message", inbox::inbox_message_from_json)),
            [s](inbox::PendingInboxMessage message) -> awaitable<OrderedJson> {
                auto outcome = co_await inbox::deliver_with_resume(s.sidecars, std::move(message), std::nullopt);
                co_return inbox::deliver_outcome_to_ordered(outcome);
            });
}

} // namespace pm::tasks
