// tasks/task_create.cpp: the ways a task comes into the store (direct, system-managed, from an
// alignment session, attached to a live session, migrated from a legacy cron row) and the import
// of a legacy row's execution state.
#include "tasks/task_store.hpp"

#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "core/workspace_path.hpp"
#include "pm/ids.hpp"
#include "sidecar/runtime_identity.hpp"
#include "tasks/task_docs.hpp"

#include <algorithm>
#include <cstdio>

namespace pm::tasks {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoopRetired = "Loop task mode is retired; use a Session Goal";

void log(core::LogLevel level, std::string message) { core::unified_log(level, std::move(message)); }

// The fields every creation from a direct input copies unchanged; the callers set the
// normalised managed kind.
Task task_from_direct_input(const TaskCreateDirectInput& in) {
    Task t;
    static_cast<TaskSettings&>(t) = in;
    t.name = in.name;
    t.executor = in.executor;
    t.description = in.description;
    t.workspace_id = in.workspace_id;
    t.tags = in.tags;
    t.notification = in.notification;
    t.dispatch_origin = TaskDispatchOrigin::direct;
    return t;
}

std::string mode_name_capitalised(TaskExecutionMode mode) {
    std::string name(to_string(mode));
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

} // namespace

// ---- Alignment folders ----
Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    std::error_code listing;
    fs::directory_iterator it(source, listing);
    if (listing) return error(os_error_text(listing));
    for (; it != fs::directory_iterator(); it.increment(listing)) {
        std::error_code ec;
        const fs::path& from = it->path();
        fs::path to = destination / from.filename();
        auto status = fs::symlink_status(from, ec);
        if (ec) return error(os_error_text(ec));
        if (status.type() == fs::file_type::directory) {
            if (auto made = core::utils::create_private_folders(to); !made) return error(made.error().text());
            PM_TRY_VOID(copy_dir_recursive(from, to));
        } else if (status.type() == fs::file_type::regular) {
            // Through the writer, with the source's permission bits, as a rename would keep them:
            // a link or a FIFO put at the target is replaced, never written through.
            auto bytes = PM_TRY(core::utils::read_file_if_present(from));
            if (!bytes) return error(os_error_text(ENOENT));
            const auto mode = static_cast<mode_t>(status.permissions() & fs::perms::mask);
            if (auto written = core::utils::replace_file(to, *bytes, {.mode = mode}); !written)
                return error(written.error().text());
        } else {
            return error("unsupported file type in alignment dir: " + from.string());
        }
    }
    if (listing) return error(os_error_text(listing));
    return ok();
}

Result<void> move_alignment_dir(const fs::path& source, const fs::path& destination) {
    if (::rename(source.c_str(), destination.c_str()) == 0) return ok();
    std::error_code ec;
    if (auto made = core::utils::create_private_folders(destination); !made) return error("mkdir dst: " + made.error().text());
    if (auto copied = copy_dir_recursive(source, destination); !copied) return error("copy: " + copied.error());
    fs::remove_all(source, ec);
    if (ec) return error("remove src: " + os_error_text(ec));
    return ok();
}

// ---- Shared commit of a new task ----
runtime::awaitable<Result<void>> TaskStore::commit_new_task_locked(WriteGuard& write, const Task& task,
                                                                   const fs::path& folder, const std::string& task_md,
                                                                   const std::string& kind) {
    FileStep files;
    files.apply = [&]() -> Result<void> {
        if (auto made = core::utils::create_private_folders(folder); !made)
            return error("Failed to create task doc dir: " + made.error().text());
        if (auto written = write_atomic_text(folder / "task.md", task_md); !written) {
            return error("Failed to write task.md: " + written.error());
        }
        return ok();
    };
    files.undo = [folder, kind, id = task.id](const std::string&) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (ec) {
            log(core::LogLevel::Warn, "[task] " + kind + "jsonl write failed AND task_dir cleanup failed id=" +
                                          id + " path=" + folder.string() + " err=" + os_error_text(ec));
        }
    };
    Result<void> committed = co_await commit_task_with_files_locked(write, task, files);
    co_return committed;
}

// ---- Direct creation ----
runtime::awaitable<Result<Task>> TaskStore::create_direct_internal(TaskCreateDirectInput in, std::string message,
                                                                   TransitionActor actor, TransitionSource source) {
    if (in.execution_mode == TaskExecutionMode::loop) co_return error(kLoopRetired);
    auto workspace_path = PM_CO_TRY(canonicalize_workspace_path(in.workspace_path));
    PM_CO_TRY_VOID(validate_task_name(in.name));
    PM_CO_TRY_VOID(validate_new_task_session_binding(in.run_mode, in.preselected_session_id));
    pin_runtime_for_provider_id(in.provider_id, in.runtime);
    PM_CO_TRY_VOID(validate_task_provider_routing(in.provider_id, in.model, in.runtime));
    auto managed_kind = PM_CO_TRY(normalize_managed_kind(in.managed_kind));
    PM_CO_TRY_VOID(validate_task_cron(*neighbours_.cron, in));
    const std::int64_t now = now_ms();
    Task task = task_from_direct_input(in);
    task.id = uuid_v4();
    auto folder = PM_CO_TRY(task_docs_dir(docs_data_dir_, task.id));
    task.workspace_path = std::move(workspace_path);
    task.managed_kind = std::move(managed_kind);
    task.status = TaskStatus::todo;
    task.created_at = task.updated_at = now;
    task.status_history.push_back({std::nullopt, TaskStatus::todo, now, actor, std::move(message), source});
    PM_CO_TRY_VOID(ensure_writable());

    WriteGuard write = co_await lock_write();
    const std::string kind;
    Result<void> committed = co_await commit_new_task_locked(write, task, folder, in.task_md_content, kind);
    write.unlock();
    if (!committed) co_return error(committed.error());

    log(core::LogLevel::Info, "[task] created direct id=" + task.id + " name=" + task.name);
    emit_status_changed(task.id, task.status_history.front());
    co_return task;
}

runtime::awaitable<Result<Task>> TaskStore::create_system_managed_direct(TaskCreateDirectInput input) {
    if (!input.managed_kind || !is_managed_kind(*input.managed_kind)) {
        co_return error("system managed task requires a supported managedKind");
    }
    std::string message = "created (system-managed)";
    Result<Task> created = co_await create_direct_internal(std::move(input), std::move(message),
                                                           TransitionActor::system, TransitionSource::scheduler);
    co_return created;
}

// ---- From an alignment session ----
runtime::awaitable<Result<Task>> TaskStore::create_from_alignment(TaskCreateFromAlignmentInput in) {
    PM_CO_TRY_VOID(validate_task_name(in.name));
    PM_CO_TRY_VOID(validate_safe_id(in.alignment_session_id, "alignmentSessionId"));
    if (in.run_mode == TaskRunMode::single_session) {
        co_return error("single-session Task creation requires a materialized preselectedSessionId");
    }
    pin_runtime_for_provider_id(in.provider_id, in.runtime);
    PM_CO_TRY_VOID(validate_task_provider_routing(in.provider_id, in.model, in.runtime));
    if (in.execution_mode != TaskExecutionMode::once) {
        co_return error("create-from-alignment only supports executionMode=once; to set a schedule, create the task "
                        "and then `brantovo task update <id> --cronExpression <expr>` or use `create-direct` (got " +
                        mode_name_capitalised(in.execution_mode) + ")");
    }
    auto alignment_dir = PM_CO_TRY(task_docs_dir(docs_data_dir_, in.alignment_session_id));

    struct Found {
        bool exists = false;
        std::optional<AlignmentSessionMetadata> metadata;
    };
    auto inspect = [&]() -> Found {
        Found found;
        std::error_code ec;
        found.exists = fs::symlink_status(alignment_dir, ec).type() != fs::file_type::not_found && !ec;
        if (!found.exists) return found;
        fs::path file = alignment_dir / "metadata.json";
        auto text = read_file_if_present(file);
        if (!text) {
            log(core::LogLevel::Warn, "[task] alignment metadata.json read failed at " + file.string() + ": " +
                                          text.error() + " — falling back to explicit args");
        } else if (*text && !core::text::is_valid_utf8(**text)) {
            log(core::LogLevel::Warn, "[task] alignment metadata.json read failed at " + file.string() +
                                          ": stream did not contain valid UTF-8 — falling back to explicit args");
        } else if (*text) {
            auto metadata = parse_alignment_metadata(**text);
            if (metadata) {
                found.metadata = std::move(*metadata);
            } else {
                log(core::LogLevel::Warn, "[task] alignment metadata.json parse failed at " + file.string() + ": " +
                                              metadata.error() + " — falling back to explicit args");
            }
        }
        return found;
    };
    Found found = co_await runtime::blocking(inspect);
    if (!found.exists) co_return error("alignment dir not found: " + alignment_dir.string());

    std::optional<std::string> workspace_id = in.workspace_id;
    if (!workspace_id && found.metadata) workspace_id = found.metadata->workspace_id;
    if (!workspace_id) {
        co_return error("workspaceId missing — pass --workspaceId or ensure alignment metadata.json exists");
    }
    std::optional<std::string> raw_path = in.workspace_path;
    if (!raw_path && found.metadata) raw_path = found.metadata->workspace_path;
    if (!raw_path) {
        co_return error("workspacePath missing — pass --workspacePath or ensure alignment metadata.json exists");
    }
    auto workspace_path = PM_CO_TRY(canonicalize_workspace_path(*raw_path));
    std::optional<std::string> thought_id = in.source_thought_id;
    if (!thought_id && found.metadata) thought_id = found.metadata->source_thought_id;

    const std::int64_t now = now_ms();
    Task task;
    task.id = uuid_v4();
    auto task_dir = PM_CO_TRY(task_docs_dir(docs_data_dir_, task.id));
    task.name = in.name;
    task.executor = in.executor;
    task.description = in.description;
    task.workspace_id = std::move(*workspace_id);
    task.workspace_path = std::move(workspace_path);
    task.execution_mode = TaskExecutionMode::once;
    task.run_mode = in.run_mode;
    task.end_conditions = in.end_conditions;
    task.model = in.model;
    task.provider_id = in.provider_id;
    task.permission_mode = in.permission_mode;
    task.runtime = in.runtime;
    task.runtime_config = in.runtime_config;
    task.mcp_enabled_servers = in.mcp_enabled_servers;
    task.source_thought_id = std::move(thought_id);
    task.tags = in.tags;
    task.notification = in.notification;
    task.status = TaskStatus::todo;
    task.created_at = task.updated_at = now;
    task.status_history.push_back({std::nullopt, TaskStatus::todo, now, TransitionActor::agent,
                                   std::string("created (ai-aligned)"), TransitionSource::cli});
    task.dispatch_origin = TaskDispatchOrigin::ai_aligned;
    PM_CO_TRY_VOID(ensure_writable());

    // The folder moves first and the store is persisted after, so that a failed persist can move
    // it back; a double failure leaves at most a folder no task owns, never a task without its
    // documents.
    WriteGuard write = co_await lock_write();
    FileStep files;
    files.apply = [&]() -> Result<void> {
        if (auto moved = move_alignment_dir(alignment_dir, task_dir); !moved) {
            return error("move alignment dir: " + moved.error());
        }
        return ok();
    };
    files.undo = [&](const std::string& persist_error) {
        if (auto back = move_alignment_dir(task_dir, alignment_dir); !back) {
            log(core::LogLevel::Warn, "[task] create_from_alignment rollback failed: " + back.error() +
                                          " (original error: " + persist_error + ")");
        }
    };
    Result<void> committed = co_await commit_task_with_files_locked(write, task, files);
    write.unlock();
    if (!committed) co_return error(committed.error());

    log(core::LogLevel::Info, "[task] created ai-aligned id=" + task.id + " name=" + task.name);
    emit_status_changed(task.id, task.status_history.front());
    co_return task;
}

// ---- Attached to a live session ----
runtime::awaitable<Result<Task>> TaskStore::create_attached(TaskCreateAttachedInput input) {
    SessionProbe probe = [data_dir = docs_data_dir_](const std::string& session_id) {
        return sidecar::resolve_session_runtime_identity_full(data_dir, session_id).has_value();
    };
    Result<Task> created = co_await create_attached_with_session_probe(std::move(input), std::move(probe));
    co_return created;
}

runtime::awaitable<Result<Task>> TaskStore::create_attached_with_session_probe(TaskCreateAttachedInput in,
                                                                               SessionProbe probe) {
    auto workspace_path = PM_CO_TRY(canonicalize_workspace_path(in.workspace_path));
    PM_CO_TRY_VOID(validate_task_name(in.name));
    PM_CO_TRY_VOID(validate_safe_id(in.current_session_id, "currentSessionId"));
    std::string task_md(core::text::trim(in.task_md_content));
    if (task_md.empty()) co_return error("taskMdContent is empty");
    std::string issue_id(core::text::trim(in.source_issue_id));
    if (issue_id.empty()) co_return error("sourceIssueId is empty");

    const std::int64_t now = now_ms();
    Task task;
    task.id = uuid_v4();
    auto folder = PM_CO_TRY(task_docs_dir(docs_data_dir_, task.id));
    auto unless_blank = [](std::optional<std::string>& text) {
        if (text && is_blank(*text)) text.reset();
    };
    unless_blank(in.source_space_id);
    unless_blank(in.source_claim_id);
    unless_blank(in.source_delivery_id);

    task.name = in.name;
    task.executor = in.executor;
    task.description = in.description;
    task.workspace_id = in.workspace_id;
    task.workspace_path = std::move(workspace_path);
    task.execution_mode = TaskExecutionMode::once;
    task.session_ids.push_back(in.current_session_id);
    task.status = TaskStatus::running;
    task.tags = in.tags;
    task.created_at = task.updated_at = now;
    task.last_executed_at = now;
    task.status_history.push_back({std::nullopt, TaskStatus::todo, now, TransitionActor::agent,
                                   std::string("created (attached-session)"), TransitionSource::cli});
    task.status_history.push_back({TaskStatus::todo, TaskStatus::running, now, TransitionActor::agent,
                                   std::string("attached to current session"), TransitionSource::cli});
    task.notification = in.notification;
    task.dispatch_origin = TaskDispatchOrigin::attached_session;
    task.external_source = TaskExternalSource{TaskExternalSourceType::space_issue, in.source_space_id, issue_id,
                                              in.source_claim_id, in.source_delivery_id};

    std::vector<std::string> sessions{in.current_session_id};
    SessionLifecycleGuard session_lock = co_await acquire_session_lifecycle(neighbours_.session_locks, std::move(sessions));
    const std::string& session_id = in.current_session_id;
    auto ask = [&] { return probe(session_id); };
    bool exists = co_await runtime::blocking(ask);
    if (!exists) {
        co_return error("the attached Session no longer exists; reopen or reclaim the Space work before creating a Task");
    }
    PM_CO_TRY_VOID(ensure_writable());

    WriteGuard write = co_await lock_write();
    const std::string kind = "attached ";
    Result<void> committed = co_await commit_new_task_locked(write, task, folder, task_md, kind);
    write.unlock();
    session_lock.release();
    if (!committed) co_return error(committed.error());

    log(core::LogLevel::Info,
        "[task] created attached id=" + task.id + " name=" + task.name + " session=" + in.current_session_id);
    emit_status_changed(task.id, task.status_history[0]);
    emit_status_changed(task.id, task.status_history[1]);
    emit_session_appended(task, in.current_session_id);
    co_return task;
}

// ---- Legacy migration ----
runtime::awaitable<Result<Task>> TaskStore::create_migrated_with_id(std::string id, TaskCreateDirectInput in,
                                                                    std::string message, TaskStatus status) {
    PM_CO_TRY_VOID(validate_safe_id(id, "legacy cron id"));
    PM_CO_TRY_VOID(validate_task_name(in.name));
    pin_runtime_for_provider_id(in.provider_id, in.runtime);
    PM_CO_TRY_VOID(validate_task_provider_routing(in.provider_id, in.model, in.runtime));
    auto managed_kind = PM_CO_TRY(normalize_managed_kind(in.managed_kind));
    if (status == TaskStatus::verifying || status == TaskStatus::archived || status == TaskStatus::deleted) {
        co_return error("invalid migration target status: " + std::string(as_str(status)));
    }
    const std::int64_t now = now_ms();
    auto workspace_path = PM_CO_TRY(canonicalize_workspace_path(in.workspace_path));
    auto folder = PM_CO_TRY(task_docs_dir(docs_data_dir_, id));

    Task task = task_from_direct_input(in);
    task.id = id;
    task.workspace_path = std::move(workspace_path);
    task.managed_kind = std::move(managed_kind);
    task.status = status;
    task.created_at = task.updated_at = now;
    task.status_history.push_back({std::nullopt, status, now, TransitionActor::system, std::move(message),
                                   TransitionSource::migration});

    std::vector<std::string> protected_sessions = task_protected_session_ids(task);
    SessionLifecycleGuard session_lock = co_await acquire_session_lifecycle(neighbours_.session_locks, std::move(protected_sessions));
    PM_CO_TRY_VOID(ensure_writable());
    WriteGuard write = co_await lock_write();

    if (auto existing = tasks_->find(id); existing != tasks_->end()) {
        const Task stored = existing->second->task();
        bool migrated = std::any_of(stored.status_history.begin(), stored.status_history.end(),
                                    [](const StatusTransition& t) { return t.source == TransitionSource::migration; });
        using core::workspace_path::normalize_workspace_path_identity;
        bool same_workspace = normalize_workspace_path_identity(stored.workspace_path) ==
                              normalize_workspace_path_identity(task.workspace_path);
        if (migrated && same_workspace) co_return stored;
        co_return error("Legacy cron id " + id + " collides with an unrelated Task");
    }

    const std::string kind = "migrated ";
    Result<void> committed = co_await commit_new_task_locked(write, task, folder, in.task_md_content, kind);
    write.unlock();
    session_lock.release();
    if (!committed) co_return error(committed.error());

    log(core::LogLevel::Info, "[task] created migrated id=" + task.id + " name=" + task.name +
                                  " status=" + std::string(as_str(task.status)));
    emit_status_changed(task.id, task.status_history.front());
    co_return task;
}

runtime::awaitable<Result<Task>> TaskStore::import_legacy_execution_state(std::string task_id,
                                                                          std::optional<std::int64_t> last_run,
                                                                          std::optional<std::string> session_id,
                                                                          std::uint32_t execution_count) {
    PM_CO_TRY_VOID(ensure_writable());
    if (session_id && session_id->empty()) session_id.reset();
    auto with_session = [session_id](Task task) {
        if (session_id &&
            std::find(task.session_ids.begin(), task.session_ids.end(), *session_id) == task.session_ids.end()) {
            task.session_ids.push_back(*session_id);
        }
        return task;
    };
    ProtectedSelection select = [with_session](const Task& task) {
        return task_protected_session_ids(with_session(task));
    };
    Result<ProtectionLock> locked = co_await lock_for_session_protection(task_id, std::move(select));
    if (!locked) co_return error(locked.error());
    ProtectionLock lock = std::move(*locked);

    const Task& current = lock.task;
    Task next = with_session(current);
    next.execution_count = std::max(current.execution_count, execution_count);
    auto later = [](std::optional<std::int64_t> a, std::optional<std::int64_t> b) -> std::optional<std::int64_t> {
        if (a && b) return std::max(*a, *b);
        return a ? a : b;
    };
    next.last_executed_at = later(current.last_executed_at, last_run);
    next.last_scheduled_at = later(current.last_scheduled_at, last_run);
    if (next.execution_count == current.execution_count && next.last_executed_at == current.last_executed_at &&
        next.last_scheduled_at == current.last_scheduled_at && next.session_ids == current.session_ids) {
        co_return current;
    }
    next.updated_at = now_ms();
    Result<void> committed = co_await commit_task_locked(lock.write, next);
    lock.release();
    if (!committed) co_return error(committed.error());
    co_return next;
}

} // namespace pm::tasks
