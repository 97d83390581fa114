// tasks/task_store.hpp: the one process-wide store of tasks, mirrored in tasks.jsonl (one task
// per line, rewritten whole and atomically for every change, changes that wait while a write runs
// sharing the next write; readers see a change only after the file holding it is on disk), with
// its status machine, creation paths, field updates, session binding and the migration of legacy
// cron rows.
//
// Lock order for a change that concerns sessions: the task's control lock, then the sessions'
// lifecycle locks (ascending ids), then the store's write lock. The write lock is never held
// while waiting for a session lock, nor while waiting for a read of the store.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "tasks/neighbours.hpp"
#include "tasks/task.hpp"
#include "tasks/task_docs.hpp"
#include "tasks/task_inputs.hpp"
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pm::tasks {

// What every ordinary task surface answers for a managed scheduled job.
inline constexpr const char* kManagedRefusal =
    "Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces";

// One task as the store holds it, made once and never changed afterwards (lists and snapshots
// share it): its line of tasks.jsonl (compact JSON, no newline), from which the task is read back
// when asked for, and the few fields that lists sort and filter on and that the session checks
// ask. A store of many tasks so keeps about twice its file's size instead of every task's
// record beside its line.
class StoredTask {
public:
    // `text` is task_to_compact_json(task); `gives_task`: read_task_line gives `task` back from
    // it, else the task is kept beside its line.
    StoredTask(std::string text, const Task& task, bool gives_task);
    // The task, read back from its line.
    Task task() const;

    const std::string line;
    const std::string id;
    const std::string workspace_id;
    // task_protected_session_ids of the task.
    const std::vector<std::string> protected_session_ids;
    const std::int64_t created_at;
    const std::int64_t updated_at;
    const TaskStatus status;
    const bool deleted;
    const bool managed;

private:
    // Only for a task that its line does not give back exactly (a runtime configuration held in
    // another form than the line writes it, text that is no UTF-8).
    std::shared_ptr<const Task> kept_;
};
using StoredTaskPtr = std::shared_ptr<const StoredTask>;
// Fails with the rewrite's "serialize task: " text.
Result<StoredTaskPtr> make_stored_task(const Task& task);
using TaskMap = std::unordered_map<std::string, StoredTaskPtr>;
// A task of a list, as it was when listed.
using TaskRef = std::shared_ptr<const Task>;

struct TaskListFilter {
    std::optional<std::string> workspace_id;
    // One status or a list of them; an empty list keeps nothing.
    std::optional<std::vector<TaskStatus>> status;
    std::optional<std::string> tag;
    bool include_deleted = false;
    bool include_managed = false;
    // Managed jobs alone (the memory jobs' own scans); not part of the JSON form.
    bool only_managed = false;
};
Result<TaskListFilter> task_list_filter_from_json(const Json& value);

struct TaskUpdateStatusInput {
    std::string task_id;
    TaskStatus target = TaskStatus::todo;
    TransitionActor actor = TransitionActor::system;
    std::optional<TransitionSource> source;
    std::optional<std::string> message;
};

struct StatusChange {
    Task task;
    StatusTransition transition;
};

struct SessionBinding {
    Task task;
    bool newly_added = false;
};

// Whether (from, to) is in the transition table (the actor and origin rules come on top).
bool transition_allowed(TaskStatus from, TaskStatus to);

class TaskStore : public std::enable_shared_from_this<TaskStore> {
public:
    // The store's write lock, which one change at a time holds to check the tasks and put its
    // change in; committing the change lets it go.
    using WriteGuard = runtime::AsyncMutex::Guard;

    // The write access and the session locks a session-protecting change holds, and the task as
    // it stands under them. Members are released in reverse order: the write lock first, then
    // the session locks.
    struct ProtectionLock {
        SessionLifecycleGuard sessions;
        WriteGuard write;
        Task task;
        void release() {
            write.unlock();
            sessions.release();
        }
    };
    // The sessions a task will protect once the caller's change is made.
    using ProtectedSelection = std::function<std::vector<std::string>(const Task&)>;
    // Whether an agent session still exists (blocking; called on the blocking pool).
    using SessionProbe = std::function<bool(const std::string& session_id)>;

    // Loads `<data_dir>/tasks.jsonl` and settles the tasks an interrupted run left behind, removing
    // the temporary files that cut-off writes of the store and of the task folders left. Never
    // fails: an unreadable file gives an empty store that refuses every change.
    // The task folders are kept in `data_dir` too.
    static std::shared_ptr<TaskStore> open(const std::filesystem::path& data_dir, TaskNeighbours neighbours = {});
    // The task folders are kept in `docs_data_dir` (none: nowhere, no home is known).
    static std::shared_ptr<TaskStore> open(const std::filesystem::path& data_dir,
                                           std::optional<std::filesystem::path> docs_data_dir,
                                           TaskNeighbours neighbours);

    const std::filesystem::path& path() const { return path_; }
    // The data folder that holds the task folders; none when no home is known.
    const std::optional<std::filesystem::path>& docs_data_dir() const { return docs_data_dir_; }
    const std::optional<std::string>& read_only_reason() const { return read_only_reason_; }
    const TaskNeighbours& neighbours() const { return neighbours_; }
    // The task control locks of the store's scheduler.
    LockTable task_control_locks() const { return neighbours_.scheduler->task_control_locks(); }
    Result<void> ensure_writable() const;

    runtime::awaitable<std::optional<Task>> get(std::string task_id);
    // The task's record, or null: for a check that its summary fields answer, without reading
    // the task back.
    runtime::awaitable<StoredTaskPtr> find(std::string task_id);
    // For the ordinary task surfaces: refuses managed jobs and missing ids.
    runtime::awaitable<Result<Task>> get_ordinary(std::string task_id);
    runtime::awaitable<Result<StoredTaskPtr>> find_ordinary(std::string task_id);
    runtime::awaitable<std::vector<TaskRef>> list(TaskListFilter filter);
    // The same tasks with their lines, for a reply written from them.
    runtime::awaitable<std::vector<StoredTaskPtr>> list_stored(TaskListFilter filter);
    // The tasks as they are now; later changes replace the map and leave this one as it is.
    runtime::awaitable<std::shared_ptr<const TaskMap>> snapshot();

    // Writes `tasks` as the whole new store file through replace_file (blocking; no log line, so
    // safe in a forked child).
    static Result<void> write_tasks_file(const std::filesystem::path& path, const TaskMap& tasks);
    // The most a write of the store file copies at a time: the buffer a store keeps to write from
    // is no larger, and no larger than the file.
    static constexpr std::size_t kWriteChunk = std::size_t{1} << 20;

    // ---- Change protocol ----
    // A change takes the write lock, checks the tasks as tasks_locked() shows them and commits.
    // The commit puts the change into the map (readers see the map as it was until the write
    // holding the change is on disk), lets the write lock go, so that the changes waiting for it
    // join the same write, each checking the map as the changes before it left it, and returns
    // once that write is on disk. A write that fails fails every change in it with its error and
    // takes them all out of the map again.
    runtime::awaitable<WriteGuard> lock_write();
    // The map with the changes committed before the caller's; valid while the caller holds the
    // write lock.
    const TaskMap& tasks_locked() const { return *tasks_; }
    // Commits `next` as the whole map. Lets `guard` go, whatever the outcome.
    runtime::awaitable<Result<void>> commit_locked(WriteGuard& guard, TaskMap next);
    // The same for the one task `changed` put in place of (or beside) the others; only it is
    // serialised again.
    runtime::awaitable<Result<void>> commit_task_locked(WriteGuard& guard, const Task& changed);
    // Changes waiting for the write lock (tests and benchmarks).
    std::size_t changes_waiting() const { return change_lock_.waiting(); }

    // ---- Status machine ----
    runtime::awaitable<Result<StatusChange>> update_status(TaskUpdateStatusInput input);
    runtime::awaitable<Result<StatusChange>> update_status_with_task_control_held(TaskUpdateStatusInput input,
                                                                                  TaskControlGuard& control);

    // ---- Creation ----
    // Errors are plain texts. `message`, `actor` and `source` go into the first history entry.
    runtime::awaitable<Result<Task>> create_direct_internal(TaskCreateDirectInput input, std::string message,
                                                            TransitionActor actor, TransitionSource source);
    // For the memory jobs: refuses an input without a supported managed kind.
    runtime::awaitable<Result<Task>> create_system_managed_direct(TaskCreateDirectInput input);
    // Registers an "ai-aligned" task and moves the alignment session's folder into its place.
    runtime::awaitable<Result<Task>> create_from_alignment(TaskCreateFromAlignmentInput input);
    // A task already running in the live session it names; the session must still exist.
    runtime::awaitable<Result<Task>> create_attached(TaskCreateAttachedInput input);
    runtime::awaitable<Result<Task>> create_attached_with_session_probe(TaskCreateAttachedInput input,
                                                                        SessionProbe probe);

    // ---- Legacy migration (safe to repeat at every start) ----
    // The task already migrated under `id` for the same workspace comes back unchanged.
    runtime::awaitable<Result<Task>> create_migrated_with_id(std::string id, TaskCreateDirectInput input,
                                                             std::string message, TaskStatus status);
    // Raises the count and times to the legacy ones and binds the legacy session; never lowers.
    runtime::awaitable<Result<Task>> import_legacy_execution_state(std::string task_id,
                                                                   std::optional<std::int64_t> last_run,
                                                                   std::optional<std::string> session_id,
                                                                   std::uint32_t execution_count);

    // ---- Field updates ----
    runtime::awaitable<Result<Task>> update(TaskUpdateInput input);
    // The caller holds the task's control lock for the whole call.
    runtime::awaitable<Result<Task>> update_with_task_control_held(TaskUpdateInput input, TaskControlGuard& control);

    // ---- MCP server references ----
    // Takes `server_id` (exact match) out of every task's MCP server list, whatever the task's
    // status; the number of tasks whose list lost an entry. An emptied list stays empty, an absent
    // one absent; nothing is written when no task changes, and memory changes only after the file.
    runtime::awaitable<Result<std::size_t>> remove_mcp_server_references(std::string server_id);

    // ---- Session binding ----
    runtime::awaitable<Result<ProtectionLock>> lock_for_session_protection(std::string task_id,
                                                                           ProtectedSelection select);
    runtime::awaitable<Result<Task>> append_session(std::string task_id, std::string session_id);
    runtime::awaitable<Result<Task>> append_session_with_lifecycle_held(std::string task_id, std::string session_id);
    runtime::awaitable<Result<Task>> set_execution_session_with_lifecycle_held(std::string task_id,
                                                                               std::string session_id);
    runtime::awaitable<Result<SessionBinding>> append_session_locked(WriteGuard& guard,
                                                                     const std::string& task_id,
                                                                     const std::string& session_id);
    runtime::awaitable<Result<SessionBinding>> set_execution_session_locked(WriteGuard& guard,
                                                                            const std::string& task_id,
                                                                            const std::string& session_id);
    void emit_session_appended(const Task& task, const std::string& session_id) const;
    // Emits to every window once the application handle exists; dropped before; failures ignored.
    void emit_event(const std::string& event, const Json& payload) const;

    TaskStore(std::filesystem::path path, std::optional<std::string> read_only_reason, TaskMap tasks,
              TaskNeighbours neighbours);

private:
    using BindSessionStep = runtime::awaitable<Result<SessionBinding>> (TaskStore::*)(WriteGuard&,
                                                                                     const std::string&,
                                                                                     const std::string&);
    // One of the two binding steps under the store's write lock, the caller holding the
    // session's lifecycle lock; a newly bound session is announced after the lock is let go.
    runtime::awaitable<Result<Task>> bind_session_with_lifecycle_held(std::string task_id, std::string session_id,
                                                                      BindSessionStep step);
    // append_session_locked for `current`, the task as it stands under the write lock.
    runtime::awaitable<Result<SessionBinding>> append_session_to_locked(WriteGuard& guard, Task current,
                                                                        const std::string& session_id);
    // Files that change together with the map (both blocking): `apply` runs before the change is
    // put into the map and its error ends the commit; `undo` runs, given the write's error, when
    // the write holding the change fails. `undo` is kept with the write, which may outlast the
    // committing caller: it holds what it needs by value.
    struct FileStep {
        std::function<Result<void>()> apply;
        std::function<void(const std::string& persist_error)> undo;
    };
    // commit_task_locked with files changed alongside.
    runtime::awaitable<Result<void>> commit_task_with_files_locked(WriteGuard& guard, const Task& changed,
                                                                   FileStep files);
    // Creates the folder, writes task.md and persists the map with `task` added, as one change;
    // a failed persist removes the folder again. `kind` names the path in the log ("attached ").
    runtime::awaitable<Result<void>> commit_new_task_locked(WriteGuard& guard, const Task& task,
                                                            const std::filesystem::path& folder,
                                                            const std::string& task_md,
                                                            const std::string& kind);
    // "task:status-changed" for one history entry; a task's first entry (no "from") goes out as
    // the "created" event.
    void emit_status_changed(const std::string& task_id, const StatusTransition& entry) const;

    // The records of the map in store file order (by creation, oldest first), kept so that a
    // change of one task puts its line in place instead of sorting every record again. The
    // records are the map's.
    struct FileLine {
        const StoredTask* record = nullptr;
        std::int64_t created_at = 0;
    };
    struct FileImage {
        std::vector<FileLine> lines;
    };
    static FileImage make_file_image(const TaskMap& tasks);
    // Writes the lines of `image` as the whole new store file (blocking), in chunks of at most
    // kWriteChunk copied into `buffer` (a store keeps its own, so that a write allocates nothing
    // of the file's size); persist_file_image logs it too.
    static Result<void> write_file_image(const std::filesystem::path& path, const FileImage& image,
                                         std::string& buffer);
    static Result<void> persist_file_image(const std::filesystem::path& path, const FileImage& image);
    // Where a change took a record's entry out of an ordered list (kNone: it added one) and where
    // it put the new one, as positions of the list before and after it.
    struct Moved {
        static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        std::size_t was = kNone;
        std::size_t is = 0;
    };
    // Puts `after`'s line in place of `before`'s (null: added) in `image`.
    static Moved place_line(FileImage& image, const StoredTask* before, const StoredTask& after);

    // The tasks newest change first, with the fields the list filters on most: made with every
    // map, so that a list walks one compact array instead of visiting every record.
    struct ListEntry {
        std::int64_t updated_at = 0;
        TaskStatus status = TaskStatus::todo;
        bool deleted = false;
        bool managed = false;
        StoredTaskPtr record;
    };
    using ListIndex = std::vector<ListEntry>;
    static ListEntry make_list_entry(const StoredTaskPtr& stored);
    static std::shared_ptr<ListIndex> make_list_index(const TaskMap& tasks);
    // Puts `after` in place of `before` (null: added) in the index, so that a change of one task
    // neither sorts nor copies the others; an index that a list still walks is left as it was
    // and a new one made.
    static Moved replace_in_list_index(std::shared_ptr<ListIndex>& index, const StoredTask* before,
                                       const StoredTaskPtr& after);

    // ---- Group commit ----
    // What takes one committed change out of the map again: the record it replaced under `id`
    // (null: it added the task) and where it moved the line and the list entry, or, for a change
    // of the whole map, the map, image and index before it.
    struct Undo {
        std::string id;
        StoredTaskPtr before;
        Moved line;
        Moved entry;
        std::shared_ptr<TaskMap> whole_before;
        FileImage image_before;
        std::shared_ptr<ListIndex> index_before;
    };
    // A committer waiting for the write that holds its change.
    struct Waiter {
        runtime::Notify written;
        Result<void> outcome = ok();
    };
    // The changes committed since the last write began, in order, for the next write. Readers
    // are kept out from the first of them until that write is over.
    struct Batch {
        runtime::AsyncRwLock::WriteGuard readers_out;
        std::vector<Undo> undo;
        std::vector<FileStep> files;
        std::vector<std::shared_ptr<Waiter>> waiters;
    };
    // Runs the files' `apply`, then `put_in` (which changes tasks_, file_image_ and list_index_ and
    // records its Undo) on the blocking pool, lets `guard` go and waits for the write. A change
    // that no other waits behind is written in the same trip to the pool, without a batch.
    runtime::awaitable<Result<void>> commit_change(WriteGuard& guard, FileStep files,
                                                   const std::function<void(std::vector<Undo>& undo)>& put_in);
    // The writer of a batch, started by its first change: it waits for the write lock behind the
    // changes that wait for it already, so that they join the batch, then writes it.
    runtime::awaitable<void> write_batch(std::shared_ptr<TaskStore> self);
    // Writes the file as the map now stands; when that fails, undoes the files' steps and the
    // changes, last first (blocking; the write lock and readers_out held).
    Result<void> write_changes(std::span<FileStep> files, std::vector<Undo>& undo);
    // Takes a failed batch's changes out of the map (blocking).
    void undo_changes(std::vector<Undo>& undo);

    std::filesystem::path path_;
    std::optional<std::filesystem::path> docs_data_dir_;
    std::optional<std::string> read_only_reason_;
    TaskNeighbours neighbours_;
    // The write lock.
    runtime::AsyncMutex change_lock_;
    // Readers share it; an open batch holds it alone.
    runtime::AsyncRwLock lock_;
    // Changed in place under the write lock, while readers are kept out, when no snapshot shares
    // it, else copied first.
    std::shared_ptr<TaskMap> tasks_;
    // Both always made from tasks_, and changed with it; the index in place while no list walks
    // it, else copied first.
    std::shared_ptr<ListIndex> list_index_;
    FileImage file_image_;
    // All three under the write lock.
    std::shared_ptr<Batch> batch_;
    runtime::TaskHandle writer_;
    std::string write_buffer_;
};

// The JSON text of a list as the task surfaces answer it, byte for byte what dump_compact gives
// for the array of the tasks' records, each with "executionState" (and "executionError") after
// its fields where an execution is in flight; written from the stored lines.
std::string task_list_json_text(const std::vector<StoredTaskPtr>& tasks,
                                const std::map<std::string, ExecutionProjection>& executions);

// Whether a task of `store` protects the session (false without a store): the sidecar
// supervisor's persisted-owner check.
runtime::awaitable<bool> stored_task_protects_session(std::shared_ptr<TaskStore> store, std::string session_id);

} // namespace pm::tasks
