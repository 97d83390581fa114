// tasks/task_update.cpp: changing the editable settings of one task, and its prompt in task.md.
#include "tasks/task_store.hpp"

#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "tasks/task_docs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace pm::tasks {

namespace fs = std::filesystem;

namespace {

bool blank(std::string_view text) { return core::text::trim(text).empty(); }

// A blank text removes the field; any other is stored verbatim.
void set_or_remove(std::optional<std::string>& field, const std::optional<std::string>& given) {
    if (!given) return;
    if (blank(*given)) field.reset();
    else field = *given;
}

// Every check and change of the request that needs no disk: the new record, or the refusal.
Result<Task> apply_update(const Task& stored, const TaskUpdateInput& in, CronValidator& cron) {
    if (in.execution_mode == TaskExecutionMode::loop) return error("Loop task mode is retired; use a Session Goal");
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
        t.cron_expression.reset();
        t.cron_timezone.reset();
    }
    if (in.cron_expression && t.cron_expression) {
        t.interval_minutes.reset();
        t.start_at.reset();
        t.recurring_window.reset();
    }

    set_or_remove(t.start_at, in.start_at);
    if (in.recurring_window) t.recurring_window = *in.recurring_window;
    if (in.dispatch_at) t.dispatch_at = *in.dispatch_at;
    set_or_remove(t.model, in.model);
    set_or_remove(t.provider_id, in.provider_id);
    if (in.clear_provider_override) {
        t.provider_id.reset();
        t.model.reset();
    }
    set_or_remove(t.permission_mode, in.permission_mode);
    set_or_remove(t.preselected_session_id, in.preselected_session_id);
    if (in.runtime) t.runtime = *in.runtime;
    if (in.runtime_config) t.runtime_config = *in.runtime_config;
    if (in.clear_runtime_override) {
        t.runtime.reset();
        t.runtime_config.reset();
    }
    if (in.mcp_enabled_servers) t.mcp_enabled_servers = *in.mcp_enabled_servers;
    if (in.clear_mcp_override) t.mcp_enabled_servers.reset();
    if (in.tags) t.tags = *in.tags;
    if (in.notification) t.notification = *in.notification;
    if (in.notification_patch && !in.notification_patch->empty()) {
        t.notification = in.notification_patch->apply(t.notification);
    }

    pin_runtime_for_provider_id(t.provider_id, t.runtime);
    PM_TRY_VOID(validate_task_provider_routing(t.provider_id, t.model, t.runtime));
    t.updated_at = now_ms();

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

    if (t.cron_expression && !blank(*t.cron_expression)) {
        auto usable = cron.next_cron_fire_time(*t.cron_expression, t.cron_timezone);
        if (!usable) return error("cron expression invalid: " + usable.error());
    }
    return t;
}

// The bytes of a file, or nothing when it does not exist.
Result<std::optional<std::string>> snapshot(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return error(os_error_text(errno));
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::close(fd);
            return error(os_error_text(code));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(bytes));
}

} // namespace

runtime::awaitable<Result<Task>> TaskStore::update(TaskUpdateInput input) {
    TaskControlGuard control = co_await acquire_task_control(input.id);
    Result<Task> result = co_await update_with_task_control_held(std::move(input), control);
    co_return result;
}

runtime::awaitable<Result<Task>> TaskStore::update_with_task_control_held(TaskUpdateInput in, TaskControlGuard&) {
    auto projection = co_await neighbours_.scheduler->execution_projection(in.id);
    if (projection) co_return error("cannot edit a Task while its current execution is unresolved");
    PM_CO_TRY_VOID(ensure_writable());

    // The sessions the task will protect once the new execution session is in place.
    std::optional<std::string> preselected = in.preselected_session_id;
    ProtectedSelection select = [preselected](const Task& task) {
        Task candidate = task;
        if (preselected) {
            if (blank(*preselected)) candidate.preselected_session_id.reset();
            else candidate.preselected_session_id = *preselected;
        }
        return task_protected_session_ids(candidate);
    };
    Result<ProtectionLock> locked = co_await lock_for_session_protection(in.id, std::move(select));
    if (!locked) co_return error(locked.error());
    ProtectionLock lock = std::move(*locked);

    const Task& stored = tasks_->at(in.id);
    if (stored.deleted) co_return error(TaskOpError::already_deleted().text());
    if (stored.status == TaskStatus::running || stored.status == TaskStatus::verifying) {
        co_return error(TaskOpError::update_rejected_while_running().text());
    }
    auto applied = apply_update(stored, in, *neighbours_.cron);
    if (!applied) co_return error(applied.error());
    Task next = std::move(*applied);

    std::optional<fs::path> task_md;
    if (in.prompt) {
        if (blank(*in.prompt)) co_return error("prompt is empty");
        if (stored.dispatch_origin == TaskDispatchOrigin::ai_aligned) {
            co_return error("ai-aligned tasks use /task-implement; edit alignment.md instead");
        }
        auto folder = task_docs_dir(next.id);
        if (!folder) co_return error(folder.error());
        task_md = *folder / "task.md";
    }

    auto candidate = std::make_shared<TaskMap>(*tasks_);
    (*candidate)[next.id] = next;
    const fs::path& store_path = path_;
    const std::optional<std::string>& prompt = in.prompt;
    auto work = [&]() -> Result<void> {
        // A failed persist puts the previous task.md back (or removes the new one), so a failed
        // update changes nothing on disk.
        std::optional<std::string> previous;
        bool restorable = true;
        if (task_md) {
            std::error_code ec;
            fs::create_directories(task_md->parent_path(), ec);
            if (ec) return error("mkdir task dir: " + os_error_text(ec));
            auto before = snapshot(*task_md);
            if (before) previous = std::move(*before);
            else restorable = false;
            PM_TRY_VOID(write_atomic_text(*task_md, *prompt));
        }
        auto persisted = persist_locked(store_path, *candidate);
        if (!persisted && task_md) {
            Result<void> restored = ok();
            if (!restorable) {
                restored = error("the previous task.md could not be read");
            } else if (previous) {
                restored = write_atomic_text(*task_md, *previous);
            } else if (::unlink(task_md->c_str()) != 0 && errno != ENOENT) {
                restored = error(os_error_text(errno));
            }
            if (!restored) {
                core::unified_log(core::LogLevel::Warn, "[task] update could not restore task.md id=" + next.id +
                                                            ": " + restored.error() +
                                                            " (original error: " + persisted.error() + ")");
            }
        }
        return persisted;
    };
    Result<void> committed = co_await runtime::blocking(work);
    if (committed) tasks_ = std::move(candidate);
    lock.release();
    if (!committed) co_return error(committed.error());
    co_return next;
}

} // namespace pm::tasks
