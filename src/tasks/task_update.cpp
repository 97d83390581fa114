// tasks/task_update.cpp: changing the editable settings of one task, and its prompt in task.md.
#include "tasks/task_store.hpp"

#include "core/logger.hpp"
#include "tasks/task_docs.hpp"

#include <cerrno>
#include <unistd.h>

namespace pm::tasks {

namespace fs = std::filesystem;

namespace {

// A blank text removes the field; any other is stored verbatim.
void set_or_remove(std::optional<std::string>& field, const std::optional<std::string>& given) {
    // An absent argument leaves the field untouched, which lets a request tell "not sent" apart
    // from "sent blank".
    if (!given) return;
    if (is_blank(*given)) field.reset();
    else field = *given;
}

// Every check and change of the request that needs no disk: the new record, or the refusal.
Result<Task> apply_update(const Task& stored, const TaskUpdateInput& in, CronValidator& cron) {
    // Works on a copy, so a refusal at any point leaves the stored record as it was. Later steps
    // override earlier ones, which makes their order part of the behaviour. The loop refusal looks
    // only at the requested mode: a record already stored as loop gets past it and reaches its own
    // case in the switch below.
    if (in.execution_mode == TaskExecutionMode::loop) return error("Loop task mode is retired; use a Session Goal");
    // An empty providerId may accompany the clear flag, since both ask for the override to be
    // removed.
    if (in.clear_provider_override && in.provider_id && !in.provider_id->empty()) {
        return error("providerId 与 clearProviderOverride=true 冲突 — 调用方必须二选一");
    }
    if (in.clear_mcp_override && in.mcp_enabled_servers) {
        return error("mcpEnabledServers 与 clearMcpOverride=true 冲突 — 调用方必须二选一");
    }
    if (in.notification && in.notification_patch) {
        return error("notification 与 notificationPatch 不能同时设置 — 调用方必须二选一");
    }

    Task t = stored;
    if (in.name) {
        PM_TRY_VOID(validate_task_name(*in.name));
        t.name = *in.name;
    }
    if (in.executor) t.executor = *in.executor;
    if (in.description) t.description = *in.description;
    if (in.execution_mode) t.execution_mode = *in.execution_mode;
    if (in.run_mode) t.run_mode = *in.run_mode;
    if (in.end_conditions) t.end_conditions = *in.end_conditions;
    if (in.interval_minutes) t.interval_minutes = *in.interval_minutes;
    set_or_remove(t.cron_expression, in.cron_expression);
    set_or_remove(t.cron_timezone, in.cron_timezone);

    // One schedule kind: an interval alone drops the cron schedule; a cron expression wins over
    // an interval sent with it.
    if (in.interval_minutes && !in.cron_expression) {
        // Example: a stored cron "0 9 * * *" and a request with only interval 30 end as interval
        // 30 without cron or time zone. A time zone sent in that same request is dropped too.
        t.cron_expression.reset();
        t.cron_timezone.reset();
    }
    // Both tests are needed: a blank expression was sent but has just been removed, and then the
    // interval must survive. With "0 9 * * *" and interval 30 in one request, the expression stays
    // and the interval goes.
    if (in.cron_expression && t.cron_expression) {
        t.interval_minutes.reset();
        t.start_at.reset();
        t.recurring_window.reset();
    }

    // Start and window are applied after the cron branch has cleared the stored ones, so values
    // sent together with a cron expression are kept.
    set_or_remove(t.start_at, in.start_at);
    if (in.recurring_window) t.recurring_window = *in.recurring_window;
    if (in.dispatch_at) t.dispatch_at = *in.dispatch_at;
    set_or_remove(t.model, in.model);
    set_or_remove(t.provider_id, in.provider_id);
    // Runs after the model was set, so clearing the provider override also discards a model sent
    // in the same request.
    if (in.clear_provider_override) {
        t.provider_id.reset();
        t.model.reset();
    }
    set_or_remove(t.permission_mode, in.permission_mode);
    set_or_remove(t.preselected_session_id, in.preselected_session_id);
    if (in.runtime) t.runtime = *in.runtime;
    if (in.runtime_config) t.runtime_config = *in.runtime_config;
    // The clear flag is not checked for conflict with a sent runtime; coming last, it wins.
    if (in.clear_runtime_override) {
        t.runtime.reset();
        t.runtime_config.reset();
    }
    if (in.mcp_enabled_servers) t.mcp_enabled_servers = *in.mcp_enabled_servers;
    if (in.clear_mcp_override) t.mcp_enabled_servers.reset();
    if (in.tags) t.tags = *in.tags;
    if (in.notification) t.notification = *in.notification;
    // The patch builds on the stored notification, because a full replacement alongside a patch
    // was refused above.
    if (in.notification_patch && !in.notification_patch->empty()) {
        t.notification = in.notification_patch->apply(t.notification);
    }

    // Pinning comes before the routing check so that the check sees the runtime that will be
    // stored.
    pin_runtime_for_provider_id(t.provider_id, t.runtime);
    PM_TRY_VOID(validate_task_provider_routing(t.provider_id, t.model, t.runtime));
    t.updated_at = now_ms();

    // Chooses by the merged mode, not the requested one, and drops settings that the mode does not
    // use. A recurring task with interval 30 that is switched to once loses the interval, even if
    // the same request sent it.
    switch (t.execution_mode) {
    case TaskExecutionMode::once:
        t.run_mode.reset();
        t.end_conditions.reset();
        t.interval_minutes.reset();
        t.cron_expression.reset();
        t.cron_timezone.reset();
        t.start_at.reset();
        t.recurring_window.reset();
        t.dispatch_at.reset();
        break;
    case TaskExecutionMode::scheduled:
        t.interval_minutes.reset();
        t.cron_expression.reset();
        t.cron_timezone.reset();
        t.start_at.reset();
        t.recurring_window.reset();
        if (t.end_conditions) t.end_conditions->deadline.reset();
        break;
    case TaskExecutionMode::recurring: t.dispatch_at.reset(); break;
    case TaskExecutionMode::loop:
        t.dispatch_at.reset();
        t.start_at.reset();
        t.recurring_window.reset();
        break;
    }

    // Checked after the cleanup, so an expression the mode has just discarded cannot cause a
    // refusal.
    PM_TRY_VOID(validate_task_cron(cron, t));
    return t;
}

} // namespace

// The guard is a local of this coroutine and therefore stays held across the inner update. The id
// is read for the lock before the input is moved away.
runtime::awaitable<Result<Task>> TaskStore::update(TaskUpdateInput input) {
    TaskControlGuard control = co_await acquire_task_control(task_control_locks(), input.id);
    Result<Task> result = co_await update_with_task_control_held(std::move(input), control);
    co_return result;
}

// The guard parameter is never read; it obliges the caller to hold the task's control lock
// already. It is passed by reference, so it must outlive this coroutine.
runtime::awaitable<Result<Task>> TaskStore::update_with_task_control_held(TaskUpdateInput in, TaskControlGuard&) {
    auto projection = co_await neighbours_.scheduler->execution_projection(in.id);
    if (projection) co_return error("cannot edit a Task while its current execution is unresolved");
    PM_CO_TRY_VOID(ensure_writable());

    // The sessions the task will protect once the new execution session is in place.
    std::optional<std::string> preselected = in.preselected_session_id;
    // Uses the same blank-removes rule as apply_update, so protection is worked out for the
    // session that will be stored. If the task holds "s1" and the request sends "s2", the
    // candidate already carries "s2". The value is captured by copy because the selector is moved
    // into the lock call.
    ProtectedSelection select = [preselected](const Task& task) {
        Task candidate = task;
        set_or_remove(candidate.preselected_session_id, preselected);
        return task_protected_session_ids(candidate);
    };
    Result<ProtectionLock> locked = co_await lock_for_session_protection(in.id, std::move(select));
    if (!locked) co_return error(locked.error());
    ProtectionLock lock = std::move(*locked);

    // This refers into lock, so it is read only before the release below.
    const Task& stored = lock.task;
    if (stored.deleted) co_return error(TaskOpError::already_deleted().text());
    if (stored.status == TaskStatus::running || stored.status == TaskStatus::verifying) {
        co_return error(TaskOpError::update_rejected_while_running().text());
    }
    auto applied = PM_CO_TRY(apply_update(stored, in, *neighbours_.cron));
    Task next = std::move(applied);

    std::optional<fs::path> task_md;
    // A blank prompt is refused, unlike the text settings above, where blank means remove. Without
    // a prompt the file step stays empty and only the record is committed.
    if (in.prompt) {
        if (is_blank(*in.prompt)) co_return error("prompt is empty");
        if (stored.dispatch_origin == TaskDispatchOrigin::ai_aligned) {
            co_return error("ai-aligned tasks use /task-implement; edit alignment.md instead");
        }
        auto folder = PM_CO_TRY(task_docs_dir(docs_data_dir_, next.id));
        task_md = folder / "task.md";
    }

    // A failed persist puts the previous task.md back (or removes the new one), so a failed
    // update changes nothing on disk.
    struct Previous {
        // Empty text with restorable true means there was no file, so undo deletes the new one.
        // Restorable false means the old content is unknown, so undo neither writes nor deletes.
        std::optional<std::string> text;
        bool restorable = true;
    };
    auto previous = std::make_shared<Previous>();
    FileStep files;
    if (task_md) {
        // Captures by reference, which holds because the commit is awaited in this same frame. The
        // old text must be read before the write replaces it.
        files.apply = [&]() -> Result<void> {
            if (auto made = core::utils::create_private_folders(task_md->parent_path()); !made)
                return error("mkdir task dir: " + made.error().text());
            auto before = read_file_if_present(*task_md);
            if (before) previous->text = std::move(*before);
            else previous->restorable = false;
            return write_atomic_text(*task_md, *in.prompt);
        };
        // A file that is already gone counts as restored. A failed restore is only logged, and the
        // caller still receives the persist error.
        files.undo = [previous, path = *task_md, id = next.id](const std::string& persist_error) {
            Result<void> restored = ok();
            if (!previous->restorable) {
                restored = error("the previous task.md could not be read");
            } else if (previous->text) {
                restored = write_atomic_text(path, *previous->text);
            } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                restored = error(os_error_text(errno));
            }
            if (!restored) {
                core::unified_log(core::LogLevel::Warn, "[task] update could not restore task.md id=" + id + ": " +
                                                            restored.error() + " (original error: " + persist_error + ")");
            }
        };
    }
    Result<void> committed = co_await commit_task_with_files_locked(lock.write, next, files);
    // Released before the result is examined, so success and failure both give up the lock here.
    lock.release();
    if (!committed) co_return error(committed.error());
    co_return next;
}

} // namespace pm::tasks
