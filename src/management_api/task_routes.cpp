// The task routes: thin over the task store and the task application, with the task error
// reply (`ok` false and the message, no code) for every refusal.
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "management_api/envelope.hpp"
#include "management_api/routes.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"
#include "tasks/scheduler_controller.hpp"
#include "tasks/task_docs.hpp"
#include "tasks/task_rules.hpp"
#include "tasks/task_store.hpp"

#include <cerrno>
#include <iterator>

namespace pm::management_api {

namespace fs = std::filesystem;
using runtime::awaitable;
using tasks::Task;
using tasks::TaskStatus;

namespace {

constexpr const char* kNoTaskStore = "task store not initialized";

net::HttpResponse task_error_reply(std::string_view text) { return json_reply(plain_failure(text)); }

tasks::TaskApplication task_app(const RouteContext& ctx) {
    return tasks::TaskApplication(ctx.services.tasks, ctx.services.thoughts, ctx.services.scheduler);
}

OrderedJson task_ordered(const Task& task) {
    OrderedJson out;
    tasks::task_to_ordered(task, out);
    return out;
}

const char* task_state_text(tasks::TaskExecutionState s) {
    switch (s) {
    case tasks::TaskExecutionState::running: return "running";
    case tasks::TaskExecutionState::stopping: return "stopping";
    case tasks::TaskExecutionState::stop_failed: return "stop_failed";
    }
    return "running";
}

// The paths of a task's documents, off the loop: it looks at which of them exist.
awaitable<Result<tasks::TaskDocs>> task_docs_of(const RouteContext& ctx, const std::string& id) {
    co_return co_await runtime::blocking([&] { return tasks::build_task_docs(ctx.services.tasks->docs_data_dir(), id); });
}

awaitable<OrderedJson> task_with_docs(const RouteContext& ctx, const Task& task, const tasks::TaskDocs& docs) {
    OrderedJson out = task_ordered(task);
    OrderedJson docs_json;
    tasks::task_docs_to_ordered(docs, docs_json);
    out["docs"] = std::move(docs_json);
    if (auto projection = co_await ctx.services.scheduler->execution_projection(task.id)) {
        out["executionState"] = task_state_text(projection->state);
        if (projection->error) out["executionError"] = *projection->error;
    }
    co_return out;
}

net::HttpResponse task_reply(OrderedJson task) {
    OrderedJson out;
    out["ok"] = true;
    out["task"] = std::move(task);
    return ordered_reply(out);
}

bool task_is_settled(TaskStatus s) {
    return s == TaskStatus::done || s == TaskStatus::blocked || s == TaskStatus::stopped || s == TaskStatus::archived;
}

std::string task_busy_text(const std::string& id) {
    return "task " + id + " is stopping or changing scheduler state; retry after it settles";
}

// ---- Records ----

struct TaskIdRecord {
    std::string id;
};
Result<TaskIdRecord> task_id_record(const Json& value) {
    JsonFields r(value, "");
    return TaskIdRecord{PM_TRY(r.string("id"))};
}

struct TaskListQuery {
    std::optional<std::string> workspace_id;
    std::optional<std::string> status;
    std::optional<std::string> tag;
    std::optional<bool> include_deleted;
};
Result<TaskListQuery> task_list_query(const Json& q) {
    JsonFields r(q, "");
    TaskListQuery out;
    out.workspace_id = PM_TRY(r.opt_string("workspaceId"));
    out.status = PM_TRY(r.opt_string("status"));
    out.tag = PM_TRY(r.opt_string("tag"));
    out.include_deleted = PM_TRY(query_opt_bool(q, "includeDeleted"));
    return out;
}

struct TaskStatusRequest {
    std::string id;
    TaskStatus status = TaskStatus::todo;
    std::optional<std::string> message;
    tasks::TransitionActor actor = tasks::TransitionActor::agent;
    tasks::TransitionSource source = tasks::TransitionSource::cli;
};
Result<TaskStatusRequest> task_status_request(const Json& value) {
    JsonFields r(value, "");
    TaskStatusRequest out;
    out.id = PM_TRY(r.string("id"));
    auto status = PM_TRY(r.string("status"));
    auto parsed_status = tasks::parse_task_status(status);
    if (!parsed_status) return error("status: " + parsed_status.error());
    out.status = *parsed_status;
    out.message = PM_TRY(r.opt_string("message"));
    auto actor = PM_TRY(r.string("actor"));
    auto parsed_actor = tasks::parse_actor(actor);
    if (!parsed_actor) return error("actor: " + parsed_actor.error());
    out.actor = *parsed_actor;
    if (auto source = PM_TRY(r.opt_string("source"))) {
        auto parsed_source = tasks::parse_source(*source);
        if (!parsed_source) return error("source: " + parsed_source.error());
        out.source = *parsed_source;
    }
    return out;
}

struct TaskArchiveRequest {
    std::string id;
    std::optional<std::string> message;
};
Result<TaskArchiveRequest> task_archive_request(const Json& value) {
    JsonFields r(value, "");
    TaskArchiveRequest out;
    out.id = PM_TRY(r.string("id"));
    out.message = PM_TRY(r.opt_string("message"));
    return out;
}

struct TaskAuthorizeRequest {
    std::string task_id;
    std::string queue_id;
    std::string session_id;
};
Result<TaskAuthorizeRequest> task_authorize_request(const Json& value) {
    JsonFields r(value, "");
    TaskAuthorizeRequest out;
    out.task_id = PM_TRY(r.string("taskId"));
    out.queue_id = PM_TRY(r.string("queueId"));
    out.session_id = PM_TRY(r.string("sessionId"));
    return out;
}

struct TaskAppendRequest {
    std::string id;
    std::string session_id;
};
Result<TaskAppendRequest> task_append_request(const Json& value) {
    JsonFields r(value, "");
    TaskAppendRequest out;
    out.id = PM_TRY(r.string("id"));
    out.session_id = PM_TRY(r.string("sessionId"));
    return out;
}

struct TaskDocQuery {
    std::string id;
    std::string doc;
};
Result<TaskDocQuery> task_doc_query(const Json& q) {
    JsonFields r(q, "");
    TaskDocQuery out;
    out.id = PM_TRY(r.string("id"));
    out.doc = PM_TRY(r.string("doc"));
    return out;
}

struct TaskWriteDocRequest {
    std::string id;
    std::string doc;
    std::string content;
};
Result<TaskWriteDocRequest> task_write_doc_request(const Json& value) {
    JsonFields r(value, "");
    TaskWriteDocRequest out;
    out.id = PM_TRY(r.string("id"));
    out.doc = PM_TRY(r.string("doc"));
    out.content = PM_TRY(r.string("content"));
    return out;
}

// A FIFO put in a document's place is refused rather than waited on.
Result<std::string> task_read_doc_file(const fs::path& path, const std::string& file) {
    auto read = core::utils::read_file_if_present(path);
    if (!read) return error("read " + file + ": " + read.error());
    if (!*read) return std::string();
    if (!is_valid_utf8(**read)) return error("read " + file + ": stream did not contain valid UTF-8");
    return std::move(**read);
}

} // namespace

std::optional<std::vector<TaskStatus>> parse_status_filter(std::string_view raw) {
    auto exact = [](std::string_view name) -> std::optional<TaskStatus> {
        for (TaskStatus s : {TaskStatus::todo, TaskStatus::running, TaskStatus::verifying, TaskStatus::done,
                             TaskStatus::blocked, TaskStatus::stopped, TaskStatus::archived, TaskStatus::deleted})
            if (tasks::to_string(s) == name) return s;
        return std::nullopt;
    };
    std::vector<TaskStatus> kept;
    if (raw.find(',') != std::string_view::npos) {
        while (true) {
            auto comma = raw.find(',');
            auto piece = core::text::trim(raw.substr(0, comma));
            if (auto s = exact(piece)) kept.push_back(*s);
            if (comma == std::string_view::npos) break;
            raw.remove_prefix(comma + 1);
        }
    } else if (auto s = exact(core::text::trim(raw))) {
        kept.push_back(*s);
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

awaitable<net::HttpResponse> task_list_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto q = read_query<TaskListQuery>(request, task_list_query);
    if (!q) co_return q.error();
    if (!ctx.services.tasks) co_return task_error_reply(kNoTaskStore);
    tasks::TaskListFilter filter;
    filter.workspace_id = q->workspace_id;
    filter.tag = q->tag;
    if (q->status) filter.status = parse_status_filter(*q->status);
    filter.include_deleted = q->include_deleted.value_or(false);
    filter.include_managed = false;
    auto listed = co_await ctx.services.tasks->list_stored(std::move(filter));
    auto executions = co_await ctx.services.scheduler->projection_snapshot();
    co_return net::HttpResponse::json(200, "{\"ok\":true,\"tasks\":" + tasks::task_list_json_text(listed, executions) + "}");
}

awaitable<net::HttpResponse> task_get_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto q = read_query<TaskIdRecord>(request, task_id_record);
    if (!q) co_return q.error();
    if (!ctx.services.tasks) co_return task_error_reply(kNoTaskStore);
    auto task = co_await ctx.services.tasks->get_ordinary(q->id);
    if (!task) co_return task_error_reply(task.error());
    auto docs = co_await task_docs_of(ctx, task->id);
    if (!docs) co_return task_error_reply("failed to build docs paths: " + docs.error());
    co_return task_reply(co_await task_with_docs(ctx, *task, *docs));
}

awaitable<net::HttpResponse> task_create_direct_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<tasks::TaskCreateDirectInput>(
        request, [](const Json& j) { return tasks::task_create_direct_input_from_json(j); });
    if (!in) co_return in.error();
    if (!ctx.services.tasks) co_return task_error_reply(kNoTaskStore);
    auto created = co_await task_app(ctx).create_direct(std::move(*in));
    if (!created) co_return task_error_reply(created.error().message);
    co_return task_reply(task_ordered(*created));
}

awaitable<net::HttpResponse> task_create_from_alignment_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<tasks::TaskCreateFromAlignmentInput>(
        request, [](const Json& j) { return tasks::task_create_from_alignment_input_from_json(j); });
    if (!in) co_return in.error();
    if (!ctx.services.tasks) co_return task_error_reply(kNoTaskStore);
    auto created = co_await task_app(ctx).create_from_alignment(std::move(*in));
    if (!created) co_return task_error_reply(created.error().message);
    co_return task_reply(task_ordered(*created));
}

awaitable<net::HttpResponse> task_create_attached_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<tasks::TaskCreateAttachedInput>(
        request, [](const Json& j) { return tasks::task_create_attached_input_from_json(j); });
    if (!in) co_return in.error();
    if (!ctx.services.tasks) co_return task_error_reply(kNoTaskStore);
    auto created = co_await task_app(ctx).create_attached(std::move(*in));
    if (!created) co_return task_error_reply(created.error().message);
    co_return task_reply(task_ordered(*created));
}

awaitable<net::HttpResponse> task_update_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<tasks::TaskUpdateInput>(request,
                                                [](const Json& j) { return tasks::task_update_input_from_json(j); });
    if (!in) co_return in.error();
    if (!ctx.services.tasks) co_return task_error_reply(kNoTaskStore);
    auto found = co_await task_app(ctx).ordinary_record(in->id);
    if (!found) co_return task_error_reply(found.error().message);
    Result<Task> updated = error(std::string());
    {
        auto control = co_await tasks::acquire_task_control(ctx.services.tasks->task_control_locks(), in->id);
        updated = co_await ctx.services.tasks->update_with_task_control_held(std::move(*in), control);
    }
    if (!updated) co_return task_error_reply(updated.error());
    auto docs = co_await task_docs_of(ctx, updated->id);
    tasks::TaskDocs paths = docs ? std::move(*docs) : tasks::TaskDocs{};
    co_return task_reply(co_await task_with_docs(ctx, *updated, paths));
}

awaitable<net::HttpResponse> task_update_status_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<TaskStatusRequest>(request, task_status_request);
    if (!in) co_return in.error();
    if (!ctx.services.tasks) co_return task_error_reply(kNoTaskStore);
    auto control = co_await tasks::acquire_task_control(ctx.services.tasks->task_control_locks(), in->id);
    auto found = co_await task_app(ctx).ordinary_record(in->id);
    if (!found) co_return task_error_reply(found.error().message);
    if (in->status == TaskStatus::stopped && task_is_settled((*found)->status)) {
        auto stopped = co_await ctx.services.scheduler->stop_with_control_held(in->id, control);
        if (!stopped) co_return task_error_reply(stopped.error());
        co_return task_reply(task_ordered((*found)->task()));
    }
    tasks::TaskUpdateStatusInput change{in->id, in->status, in->actor, in->source, in->message};
    auto changed = co_await ctx.services.tasks->update_status_with_task_control_held(std::move(change), control);
    if (!changed) co_return task_error_reply(changed.error());
    OrderedJson transition;
    tasks::transition_to_ordered(changed->transition, transition);
    OrderedJson out;
    out["ok"] = true;
    out["task"] = task_ordered(changed->task);
    out["transition"] = std::move(transition);
    co_return ordered_reply(out);
}

awaitable<net::HttpResponse> task_turn_authorize_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<TaskAuthorizeRequest>(request, task_authorize_request);
    if (!in) co_return in.error();
    std::string task_id(core::text::trim(in->task_id)), queue_id(core::text::trim(in->queue_id)),
        session_id(core::text::trim(in->session_id));
    if (task_id.empty() || queue_id.empty() || session_id.empty())
        co_return json_reply(coded_failure("invalid_request", "taskId, queueId, and sessionId are required"));
    auto generation = request_sidecar_generation(request.headers);
    if (!generation) co_return json_reply(generation.error());
    auto sidecars = ctx.state.sidecar_state();
    if (!sidecars) co_return json_reply(coded_failure("management_unavailable", "Sidecar manager is not initialized"));
    auto live = sidecars->is_live(session_id, *generation);
    if (!live) co_return json_reply(coded_failure("management_unavailable", "Sidecar lock poisoned: " + live.error()));
    if (!*live) co_return json_reply(coded_failure("stale_sidecar", "Task dispatch came from a stale Sidecar"));
    if (!co_await ctx.services.scheduler->authorize_dispatch(task_id, queue_id))
        co_return json_reply(coded_failure("task_dispatch_canceled", "Task execution was canceled before dispatch"));
    co_return json_reply(Json{{"ok", true}});
}

awaitable<net::HttpResponse> task_append_session_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<TaskAppendRequest>(request, task_append_request);
    if (!in) co_return in.error();
    if (!ctx.services.tasks) co_return task_error_reply(kNoTaskStore);
    auto app = task_app(ctx);
    auto found = co_await app.ordinary_record(in->id);
    if (!found) co_return task_error_reply(found.error().message);
    if (auto writable = ctx.services.tasks->ensure_writable(); !writable) co_return task_error_reply(writable.error());
    auto appended = co_await ctx.services.tasks->append_session(in->id, in->session_id);
    if (!appended) co_return task_error_reply(appended.error());
    co_return task_reply(task_ordered(*appended));
}

awaitable<net::HttpResponse> task_archive_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<TaskArchiveRequest>(request, task_archive_request);
    if (!in) co_return in.error();
    if (!ctx.services.tasks) co_return task_error_reply(kNoTaskStore);
    auto found = co_await task_app(ctx).ordinary_record(in->id);
    if (!found) co_return task_error_reply(found.error().message);
    Result<tasks::StatusChange> changed = error(std::string());
    {
        auto control = co_await tasks::acquire_task_control(ctx.services.tasks->task_control_locks(), in->id);
        tasks::TaskUpdateStatusInput change{in->id, TaskStatus::archived, tasks::TransitionActor::user,
                                            tasks::TransitionSource::ui, in->message};
        changed = co_await ctx.services.tasks->update_status_with_task_control_held(std::move(change), control);
    }
    if (!changed) co_return task_error_reply(changed.error());
    co_return task_reply(task_ordered(changed->task));
}

awaitable<net::HttpResponse> task_delete_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<TaskIdRecord>(request, task_id_record);
    if (!in) co_return in.error();
    if (!ctx.services.tasks) co_return task_error_reply(kNoTaskStore);
    auto app = task_app(ctx);
    auto found = co_await app.ordinary_task(in->id);
    if (!found) co_return task_error_reply(found.error().message);
    auto deleted = co_await app.delete_task(std::move(*found));
    if (!deleted) co_return task_error_reply(deleted.error().message);
    co_return json_reply(Json{{"ok", true}});
}

namespace {
net::HttpResponse task_run_reply(const tasks::TaskRunStart& started) {
    OrderedJson out;
    out["attemptOrdinal"] = started.next_execution_number;
    out["ok"] = true;
    out["task"] = task_ordered(started.task);
    return ordered_reply(out);
}
} // namespace

awaitable<net::HttpResponse> task_run_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<TaskIdRecord>(request, task_id_record);
    if (!in) co_return in.error();
    if (!ctx.services.tasks) co_return task_error_reply(kNoTaskStore);
    auto app = task_app(ctx);
    auto found = co_await app.ordinary_record(in->id);
    if (!found) co_return task_error_reply(found.error().message);
    auto control = co_await tasks::try_acquire_task_control(ctx.services.tasks->task_control_locks(), in->id);
    if (!control) co_return task_error_reply(task_busy_text(in->id));
    auto started = co_await app.run_with_control(in->id, *control);
    control.reset();
    if (!started) co_return task_error_reply(started.error().message);
    co_return task_run_reply(*started);
}

awaitable<net::HttpResponse> task_rerun_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<TaskIdRecord>(request, task_id_record);
    if (!in) co_return in.error();
    if (!ctx.services.tasks) co_return task_error_reply(kNoTaskStore);
    auto app = task_app(ctx);
    auto control = co_await tasks::try_acquire_task_control(ctx.services.tasks->task_control_locks(), in->id);
    if (!control) co_return task_error_reply(task_busy_text(in->id));
    auto found = co_await app.ordinary_record(in->id);
    if (!found) co_return task_error_reply(found.error().message);
    if (!task_is_settled((*found)->status))
        co_return task_error_reply("rerun only valid from blocked/stopped/done/archived; current = '" +
                                   std::string(tasks::to_string((*found)->status)) + "'");
    if (auto projection = co_await ctx.services.scheduler->execution_projection(in->id))
        co_return task_error_reply(tasks::TaskApplicationError::unresolved(in->id, projection->state, true).message);
    tasks::TaskUpdateStatusInput reset{in->id, TaskStatus::todo, tasks::TransitionActor::system,
                                       tasks::TransitionSource::rerun, std::string("rerun requested")};
    auto reset_done = co_await ctx.services.tasks->update_status_with_task_control_held(std::move(reset), *control);
    if (!reset_done) co_return task_error_reply("reset failed: " + reset_done.error());
    auto started = co_await app.run_with_control(in->id, *control);
    control.reset();
    if (!started) co_return task_error_reply(started.error().message);
    co_return task_run_reply(*started);
}

awaitable<net::HttpResponse> task_read_doc_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto q = read_query<TaskDocQuery>(request, task_doc_query);
    if (!q) co_return q.error();
    if (!ctx.services.tasks) co_return task_error_reply(kNoTaskStore);
    auto task = co_await ctx.services.tasks->find_ordinary(q->id);
    if (!task) co_return task_error_reply(task.error());
    auto file = tasks::task_doc_filename(q->doc);
    if (!file) co_return task_error_reply(file.error());
    auto dir = tasks::task_docs_dir(ctx.services.tasks->docs_data_dir(), (*task)->id);
    if (!dir) co_return task_error_reply(dir.error());
    auto text = co_await runtime::blocking([path = *dir / *file, name = *file] { return task_read_doc_file(path, name); });
    if (!text) co_return task_error_reply(text.error());
    co_return json_reply(Json{{"content", std::move(*text)}, {"ok", true}});
}

awaitable<net::HttpResponse> task_write_doc_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<TaskWriteDocRequest>(request, task_write_doc_request);
    if (!in) co_return in.error();
    if (!ctx.services.tasks) co_return task_error_reply(kNoTaskStore);
    auto file = tasks::task_doc_filename(in->doc);
    if (!file) co_return task_error_reply(file.error());
    if (*file == "progress.md" || *file == "alignment.md")
        co_return task_error_reply(*file + " is not writable via this API (progress=agent-appended, alignment=skill-written)");
    auto& store = *ctx.services.tasks;
    auto task = co_await store.find_ordinary(in->id);
    if (!task) co_return task_error_reply(task.error());
    if (auto writable = store.ensure_writable(); !writable) co_return task_error_reply(writable.error());
    auto write = co_await store.lock_write();
    const auto& all = store.tasks_locked();
    auto it = all.find(in->id);
    if (it == all.end()) co_return task_error_reply(tasks::TaskOpError::not_found(in->id).text());
    const tasks::StoredTaskPtr current = it->second;
    if (current->deleted) co_return task_error_reply(tasks::TaskOpError::already_deleted().text());
    if (current->status == TaskStatus::running || current->status == TaskStatus::verifying)
        co_return task_error_reply(tasks::TaskOpError::update_rejected_while_running().text());
    auto dir = tasks::task_docs_dir(ctx.services.tasks->docs_data_dir(), in->id);
    if (!dir) co_return task_error_reply(dir.error());
    auto written = co_await runtime::blocking(
        [path = *dir / *file, content = std::move(in->content)] { return tasks::write_atomic_text(path, content); });
    if (!written) co_return task_error_reply(written.error());
    Task changed = current->task();
    changed.updated_at = tasks::now_ms();
    if (auto committed = co_await store.commit_task_locked(write, changed); !committed)
        co_return task_error_reply(committed.error());
    co_return json_reply(Json{{"ok", true}});
}

} // namespace pm::management_api
