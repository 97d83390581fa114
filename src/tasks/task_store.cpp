/*
 * Keeps tasks in memory as immutable records, each with its JSON line, and rewrites the whole
 * tasks.jsonl when changes are committed. Three views must agree: the map by id, the list index
 * (latest change first) and the file image (oldest creation first). A change holds change_lock_,
 * goes into memory while lock_ keeps readers out, and is then written, alone or batched with
 * changes waiting behind it; a failed write puts all three views back. Locks are taken in the
 * order task control, sessions, change_lock_, lock_. A file that cannot be loaded gives an empty,
 * read-only store.
 */
#include "tasks/task_store.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "tasks/task_docs.hpp"
#include "tasks/task_notifications.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <span>
#include <unistd.h>

namespace pm::tasks {

namespace fs = std::filesystem;

namespace {

void store_log(core::LogLevel level, std::string message) { core::unified_log(level, std::move(message)); }

std::string source_for_log(const std::optional<TransitionSource>& source) {
    if (!source) return "None";
    return "Some(\"" + std::string(to_string(*source)) + "\")";
}

// The statuses after which no run may go on: update_status_with_task_control_held asks the
// scheduler to stop the task when it enters one of them. Verifying is left out, since a task can
// go from there back to running.
bool ends_runs(TaskStatus status) {
    return status == TaskStatus::done || status == TaskStatus::blocked || status == TaskStatus::stopped ||
           status == TaskStatus::archived;
}

constexpr const char* kAttachedRerunRefusal =
    "attached-session Tasks cannot be rerun; reopen or reclaim the Space work to create a new attached Task";

// Settles what an interrupted run left behind in one task; true when it changed.
bool recover_at_startup(Task& task, std::int64_t now) {
    bool changed = false;
    // Fills a missing schedule time from the last execution. updated_at stays as it is, so this
    // repair alone does not move the task in the list, but it does count as a change and gets the
    // file rewritten.
    if (!task.last_scheduled_at && task.last_executed_at) {
        task.last_scheduled_at = task.last_executed_at;
        changed = true;
    }
    bool interrupted = false;
    if (task.status == TaskStatus::running) {
        switch (task.execution_mode) {
        case TaskExecutionMode::once: interrupted = true; break;
        // A scheduled task with an execution count of 0 stays running, and so does a recurring one
        // at any count. With a count of 1 or more the scheduled task is taken as interrupted and
        // ends up blocked below.
        case TaskExecutionMode::scheduled: interrupted = task.execution_count != 0; break;
        case TaskExecutionMode::recurring: break;
        case TaskExecutionMode::loop:
            // Settled here in full, with `interrupted` left false, so that the task gets one
            // history entry and ends as stopped; the block below would otherwise turn it into
            // blocked with a second entry.
            task.status = TaskStatus::stopped;
            task.updated_at = now;
            task.status_history.push_back({TaskStatus::running, TaskStatus::stopped, now, TransitionActor::system,
                                           std::string("Legacy Loop tasks are retired"), TransitionSource::migration});
            changed = true;
            break;
        }
    } else if (task.status == TaskStatus::verifying) {
        interrupted = true;
    }
    if (interrupted) {
        // Kept before the status is overwritten, because the history entry has to name where the
        // task came from: running or verifying.
        TaskStatus from = task.status;
        task.status = TaskStatus::blocked;
        task.updated_at = now;
        task.status_history.push_back({from, TaskStatus::blocked, now, TransitionActor::system,
                                       std::string("上次运行被应用重启中断,可重新派发以继续"), TransitionSource::crash});
        changed = true;
    }
    return changed;
}

// A set `failure` outweighs the rest: open() then drops the tasks read so far and starts with an
// empty map. A file that does not exist is no failure; it leaves `file_found` false and the store
// writable.
struct LoadOutcome {
    TaskMap tasks;
    std::optional<std::string> failure;  // the read-only reason
    bool file_found = false;
    bool recovered = false;  // start-up recovery changed a task
};

// Reads the store file line by line, each task settled by start-up recovery (with one "now" for
// all) as it is read, so that no line's parse tree or record outlives its line.
LoadOutcome load_file(const fs::path& path) {
    LoadOutcome out;
    // A FIFO in its place must not stop the start until someone writes to it.
    auto opened = core::utils::open_regular_file(path, O_RDONLY);
    if (!opened) {
        // ENOENT is the ordinary first start. Any other error has to count as a failure: taken as
        // "no tasks", it would let the next commit replace a file that exists but could not be
        // opened.
        if (opened.error().code != ENOENT) out.failure = "read " + path.string() + ": " + opened.error().text();
        return out;
    }
    const int fd = opened->get();
    out.file_found = true;
    // Holds the start of a line whose end has not been read yet. With reads of "a\nb" and "c\n",
    // "a" is taken straight from the buffer, "b" waits here, and the second read completes it to
    // "bc".
    std::string pending;  // the line being read
    std::size_t line_no = 0;
    char buffer[8192];
    // Start-up recovery's one "now" for every task.
    const std::int64_t now = now_ms();
    // Takes one line without its line break and returns false once `out.failure` is set, which
    // ends the reading. Blank lines are counted but otherwise skipped, so the numbers in messages
    // match the file. `raw` may point into the read buffer or into `pending`, so whatever is kept
    // must be copied out of it.
    auto take_line = [&](std::string_view raw) -> bool {
        ++line_no;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (!core::text::is_valid_utf8(raw)) {
            out.failure = path.string() + " line " + std::to_string(line_no) +
                          " I/O error: stream did not contain valid UTF-8";
            return false;
        }
        auto text = core::text::trim(raw);
        if (text.empty()) return true;
        // A line as the store writes it is read back directly and kept as it is; any other goes
        // through the full reader, which also says what is wrong.
        std::optional<Task> task = read_task_line(text, TaskLineRuntimeConfig::refuse);
        const bool as_written = task.has_value();
        if (!as_written) {
            auto parsed = parse_task(text);
            if (!parsed) {
                out.failure = path.string() + " line " + std::to_string(line_no) + " malformed: " + parsed.error();
                return false;
            }
            task = std::move(*parsed);
        }
        // Ids must be unique in the file: the map holds one record per id, so a second one could
        // only be dropped, and the next rewrite would lose it from disk. The whole load fails
        // instead.
        if (out.tasks.contains(task->id)) {
            out.failure = path.string() + " line " + std::to_string(line_no) + " duplicates an earlier task id";
            return false;
        }
        // Called in a statement of its own on purpose. Written as the right-hand side of the ||
        // below, it would be skipped for every task after the first recovered one.
        const bool recovered = recover_at_startup(*task, now);
        out.recovered = out.recovered || recovered;
        StoredTaskPtr record;
        // The text can stand for the task only if the direct reader accepted it and recovery left
        // the task alone. Otherwise the line is made anew, as the old text would no longer say
        // what the record says. A line that was merely reformatted does not set `recovered`, so it
        // reaches the disk with the next write.
        if (as_written && !recovered) {
            record = std::make_shared<const StoredTask>(std::string(text), *task, true);
        } else {
            auto made = make_stored_task(*task);
            if (!made) {
                out.failure = path.string() + ": " + made.error();
                return false;
            }
            record = std::move(*made);
        }
        out.tasks.emplace(record->id, std::move(record));
        return true;
    };
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.failure = path.string() + " line " + std::to_string(line_no + 1) + " I/O error: " + os_error_text(errno);
            break;
        }
        if (n == 0) {
            // The last line may lack its line break. The result can be ignored, since reading ends
            // here anyway and a problem is already in `out.failure`.
            if (!pending.empty()) take_line(pending);
            break;
        }
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        bool stop = false;
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                pending.append(chunk);
                break;
            }
            bool taken = true;
            if (pending.empty()) {
                // The whole line is in the buffer: no copy.
                taken = take_line(chunk.substr(0, nl));
            } else {
                pending.append(chunk.substr(0, nl));
                taken = take_line(pending);
                pending.clear();
            }
            // Done before `taken` is looked at, and with the line break included, so the next
            // round starts at the first byte of the following line.
            chunk.remove_prefix(nl + 1);
            if (!taken) {
                stop = true;
                break;
            }
        }
        if (stop) break;
    }
    return out;
}

} // namespace

// Copies out the fields that lookups, filters and ordering need, so that these do not have to
// parse the line. `gives_task` says whether the line alone restores the task; if not, a full copy
// is kept beside it, and task() returns that one. Passing true for a line that loses something
// would lose it at the next change, which starts from task().
StoredTask::StoredTask(std::string text, const Task& task, bool gives_task)
    : line(std::move(text)),
      id(task.id),
      workspace_id(task.workspace_id),
      protected_session_ids(task_protected_session_ids(task)),
      created_at(task.created_at),
      updated_at(task.updated_at),
      status(task.status),
      deleted(task.deleted),
      managed(is_managed_job(task)) {
    if (!gives_task) kept_ = std::make_shared<const Task>(task);
    // Debug builds, and with them every test, make sure that the line does give the task back.
    assert(kept_ || read_task_line(line, TaskLineRuntimeConfig::as_written) == task);
}

// Each call parses the line anew unless a copy is kept, so callers hold on to the result instead
// of asking twice. The record itself stays unchanged, which is why this needs no lock.
Task StoredTask::task() const {
    if (kept_) return *kept_;
    auto back = read_task_line(line, TaskLineRuntimeConfig::as_written);
    // A record is made only of a line that gives its task back, or keeps the task.
    assert(back);
    if (back) return std::move(*back);
    // Were that ever wrong, the full reader still gives the task rather than an empty one that a
    // change would write back under no id.
    auto parsed = parse_task(line);
    return parsed ? std::move(*parsed) : Task{};
}

// Serializes the task and makes the record from it. The serializer reports through `reads_back`
// whether its line restores the task, and the record keeps a copy if not. Exceptions become an
// error result here, so a task that cannot be written is refused before the map, the index or the
// image is touched.
Result<StoredTaskPtr> make_stored_task(const Task& task) {
    std::string line;
    bool reads_back = false;
    try {
        line = task_to_compact_json(task, reads_back);
    } catch (const std::exception& e) {
        return error(std::string("serialize task: ") + e.what());
    }
    return std::make_shared<const StoredTask>(std::move(line), task, reads_back);
}

// ---- Filter ----
Result<TaskListFilter> task_list_filter_from_json(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    // The two switches default to false when they are not given, so a plain request leaves out
    // deleted and managed tasks.
    TaskListFilter f;
    f.workspace_id = PM_TRY(r.opt_string("workspaceId"));
    f.tag = PM_TRY(r.opt_string("tag"));
    f.include_deleted = PM_TRY(r.opt_boolean("includeDeleted")).value_or(false);
    f.include_managed = PM_TRY(r.opt_boolean("includeManaged")).value_or(false);
    if (PM_TRY(r.presence("status")) == JsonPresence::value) {
        const Json& status = value.at("status");
        std::vector<TaskStatus> statuses;
        bool matched = false;
        if (status.is_string()) {
            if (auto one = parse_task_status(status.get_ref<const std::string&>())) {
                statuses.push_back(*one);
                matched = true;
            }
        } else if (status.is_array()) {
            // An array matches unless one of its entries does not. An empty array therefore gives
            // a status filter with no statuses in it, which lets no task through in list_stored;
            // leaving out the field gives no filter at all.
            matched = true;
            for (const auto& entry : status) {
                auto one = entry.is_string() ? parse_task_status(entry.get_ref<const std::string&>())
                                             : Result<TaskStatus>(error(""));
                // One entry that is no string or no known status rejects the whole filter, rather
                // than quietly listing fewer statuses than were asked for.
                if (!one) {
                    matched = false;
                    break;
                }
                statuses.push_back(*one);
            }
        }
        if (!matched) return error("data did not match any variant of untagged enum StatusFilter");
        f.status = std::move(statuses);
    }
    return f;
}

bool transition_allowed(TaskStatus from, TaskStatus to) {
    using S = TaskStatus;
    switch (from) {
    case S::todo: return to == S::running;
    case S::running: return to == S::verifying || to == S::done || to == S::blocked || to == S::stopped;
    case S::verifying: return to == S::running || to == S::done || to == S::blocked || to == S::stopped;
    case S::done: return to == S::todo || to == S::archived;
    case S::blocked:
    case S::stopped:
    case S::archived: return to == S::todo;
    case S::deleted: return false;
    }
    return false;
}

// ---- Store ----
TaskStore::TaskStore(fs::path path, std::optional<std::string> read_only_reason, TaskMap tasks,
                     TaskNeighbours neighbours)
    : path_(std::move(path)),
      read_only_reason_(std::move(read_only_reason)),
      neighbours_(with_defaults(std::move(neighbours))),
      tasks_(std::make_shared<TaskMap>(std::move(tasks))),
      list_index_(make_list_index(*tasks_)),
      file_image_(make_file_image(*tasks_)) {}

// Repeats the sort key and the filter flags next to the record pointer, so that sorting and most
// filtering stay within the index. The copies cannot go stale, since a changed task gets a new
// record and with it a new entry.
TaskStore::ListEntry TaskStore::make_list_entry(const StoredTaskPtr& stored) {
    return ListEntry{stored->updated_at, stored->status, stored->deleted, stored->managed, stored};
}

// Puts `after` in its place and takes out `before`, which is null for a new task. The order is
// latest change first. The result says where the old entry was in the order before the change
// (kNone if there was none) and where the new one is in the order after it; undo_changes depends
// on exactly these two meanings.
TaskStore::Moved TaskStore::replace_in_list_index(std::shared_ptr<ListIndex>& index, const StoredTask* before,
                                                 const StoredTaskPtr& after) {
    // The changed record goes before the others changed at the same millisecond.
    ListEntry fresh = make_list_entry(after);
    Moved moved;
    // A listing may still be walking this index outside the lock, so a shared one is left alone
    // and a new one is built. Readers are kept out during a commit, so no new holder can appear
    // after this check; the count can only fall, which at worst costs a copy.
    if (index.use_count() != 1) {
        auto next = std::make_shared<ListIndex>();
        next->reserve(index->size() + 1);
        bool placed = false;
        for (std::size_t k = 0; k < index->size(); ++k) {
            const ListEntry& entry = (*index)[k];
            if (entry.record.get() == before) {
                // `k` counts in the old order while next->size() below counts in the new one. With
                // change times 50, 40, 30, 20, a change of the record at 30 to 60 gives was = 2
                // and is = 0.
                moved.was = k;
                continue;
            }
            if (!placed && entry.updated_at <= fresh.updated_at) {
                moved.is = next->size();
                next->push_back(std::move(fresh));
                placed = true;
            }
            next->push_back(entry);
        }
        if (!placed) {
            moved.is = next->size();
            next->push_back(std::move(fresh));
        }
        index = std::move(next);
        return moved;
    }
    // Nobody else holds the index, so it is changed in place, with binary searches for the new
    // place and for the group of entries that share the old change time.
    ListIndex& entries = *index;
    auto at = std::partition_point(entries.begin(), entries.end(),
                                   [&](const ListEntry& entry) { return entry.updated_at > fresh.updated_at; });
    auto old = entries.end();
    if (before) {
        // Among the entries of its change time.
        const std::int64_t changed = before->updated_at;
        auto it = std::partition_point(entries.begin(), entries.end(),
                                       [&](const ListEntry& entry) { return entry.updated_at > changed; });
        for (; it != entries.end() && it->updated_at == changed; ++it) {
            if (it->record.get() == before) {
                old = it;
                break;
            }
        }
    }
    if (old != entries.end()) moved.was = static_cast<std::size_t>(old - entries.begin());
    if (old == entries.end()) {
        moved.is = static_cast<std::size_t>(at - entries.begin());
        entries.insert(at, std::move(fresh));
    } else if (at <= old) {
        // The entry moves forward: those between its new and old place shift back by one, and
        // nothing is reallocated. For 50, 40, 30, 20 with 30 becoming 60, `at` is 0 and `old` is
        // 2, and the result is 60, 50, 40, 20.
        moved.is = static_cast<std::size_t>(at - entries.begin());
        std::rotate(at, old, old + 1);
        *at = std::move(fresh);
    } else {
        // The entry moves back, as when the clock was set back. Taking it out shifts its new place
        // down by one, hence at - 1. For 50, 40, 30 with 50 becoming 35, `at` is 2 and the entry
        // lands at 1: 40, 35, 30.
        moved.is = static_cast<std::size_t>(at - 1 - entries.begin());
        std::rotate(old, old + 1, at);
        *(at - 1) = std::move(fresh);
    }
    return moved;
}

namespace {

// What a cut-off rewrite of the store or of a document leaves: the temporaries of tasks.jsonl,
// and those directly in the task folders. Nothing else in the data directory is the store's.
std::size_t remove_leftover_temporaries(const fs::path& dir) {
    std::size_t removed =
        remove_leftover_temporaries_in(dir, [](std::string_view name) { return name == "tasks.jsonl"; });
    std::error_code ec;
    for (fs::directory_iterator folders(dir / "tasks", ec), end; !ec && folders != end; folders.increment(ec)) {
        std::error_code entry_ec;
        // is_directory follows symbolic links, so a link to a folder passes the first test; the
        // second keeps the cleaning from reaching outside the data directory. An entry that cannot
        // be examined is skipped, and the others are still visited.
        if (!folders->is_directory(entry_ec) || folders->is_symlink(entry_ec)) continue;
        removed += remove_leftover_temporaries_in(folders->path(), [](std::string_view) { return true; });
    }
    return removed;
}

} // namespace

// Builds the index from nothing, for a new store and for a commit that replaces the whole map; a
// change of one task goes through replace_in_list_index.
std::shared_ptr<TaskStore::ListIndex> TaskStore::make_list_index(const TaskMap& tasks) {
    auto index = std::make_shared<ListIndex>();
    index->reserve(tasks.size());
    for (const auto& [id, stored] : tasks) index->push_back(make_list_entry(stored));
    // Stable: tasks changed at the same millisecond keep the map's order.
    std::stable_sort(index->begin(), index->end(),
                     [](const ListEntry& a, const ListEntry& b) { return a.updated_at > b.updated_at; });
    return index;
}

// Prepares the folder, clears leftovers, then loads. A failed load still gives a store, so that
// the application can start, but one with an empty map and the reason set. In that case nothing is
// written here, and the file stays on disk as it was found.
std::shared_ptr<TaskStore> TaskStore::open(const fs::path& dir, std::optional<fs::path> docs_data_dir,
                                           TaskNeighbours neighbours) {
    fs::path path = dir / "tasks.jsonl";
    (void)core::utils::create_private_folders(dir);
    if (auto removed = remove_leftover_temporaries(dir); removed > 0)
        store_log(core::LogLevel::Info, "[task] removed " + std::to_string(removed) + " leftover temporary file(s)");
    auto loaded = load_file(path);
    if (loaded.failure) {
        store_log(core::LogLevel::Error, "[task] store is corrupt and will remain read-only: " + *loaded.failure);
        auto store = std::make_shared<TaskStore>(std::move(path), std::move(loaded.failure), TaskMap{},
                                                 std::move(neighbours));
        store->docs_data_dir_ = std::move(docs_data_dir);
        return store;
    }
    if (loaded.file_found) {
        store_log(core::LogLevel::Info, "[task] loaded " + std::to_string(loaded.tasks.size()) + " task(s) from disk");
    }
    auto store =
        std::make_shared<TaskStore>(std::move(path), std::nullopt, std::move(loaded.tasks), std::move(neighbours));
    store->docs_data_dir_ = std::move(docs_data_dir);
    if (loaded.recovered) {
        // The store's file image is what recovery made of the file: it is written as it is.
        if (auto persisted = persist_file_image(store->path_, store->file_image_)) {
            store_log(core::LogLevel::Info, "[task] startup recovery updates persisted");
        } else {
            // Not fatal: the recovered tasks are in memory, and the next successful commit writes
            // the whole image, these changes included. Until then a restart finds the old file and
            // does the recovery again.
            store_log(core::LogLevel::Warn, "[task] crash-recovery persist failed: " + persisted.error());
        }
    }
    return store;
}

std::shared_ptr<TaskStore> TaskStore::open(const fs::path& dir, TaskNeighbours neighbours) {
    return open(dir, dir, std::move(neighbours));
}

// The commit functions do not ask this themselves, so an operation has to do it before it commits.
// A read-only store has an empty map, and writing that out would replace the very file that could
// not be loaded.
Result<void> TaskStore::ensure_writable() const {
    if (read_only_reason_) {
        return error("Task store is read-only because startup validation failed: " + *read_only_reason_);
    }
    return ok();
}

// The line is parsed after find() has let go of the read lock. The shared pointer keeps the record
// alive even if a commit replaces it meanwhile; the caller then gets the task as it was at the
// lookup.
runtime::awaitable<std::optional<Task>> TaskStore::get(std::string task_id) {
    StoredTaskPtr record = co_await find(std::move(task_id));
    if (!record) co_return std::nullopt;
    co_return record->task();
}

runtime::awaitable<StoredTaskPtr> TaskStore::find(std::string task_id) {
    auto guard = co_await lock_.read();
    auto it = tasks_->find(task_id);
    if (it == tasks_->end()) co_return nullptr;
    co_return it->second;
}

// For callers that may not touch managed jobs: an unknown id and a managed one are both errors,
// with different texts.
runtime::awaitable<Result<StoredTaskPtr>> TaskStore::find_ordinary(std::string task_id) {
    StoredTaskPtr record = co_await find(task_id);
    if (!record) co_return error(TaskOpError::not_found(task_id).text());
    if (record->managed) co_return error(kManagedRefusal);
    co_return record;
}

runtime::awaitable<Result<Task>> TaskStore::get_ordinary(std::string task_id) {
    PM_CO_TRY(auto record, co_await find_ordinary(std::move(task_id)));
    co_return record->task();
}

// Hands out the live map itself, not a copy. It stays as it is for the holder because a
// single-task commit copies a shared map before changing it. A snapshot held for long therefore
// makes the next commit pay for that copy.
runtime::awaitable<std::shared_ptr<const TaskMap>> TaskStore::snapshot() {
    auto guard = co_await lock_.read();
    co_return tasks_;
}

// Takes a reference to the index under the read lock and filters outside it, so a long listing
// does not hold up commits. The result is in index order, latest change first, as of that moment.
runtime::awaitable<std::vector<StoredTaskPtr>> TaskStore::list_stored(TaskListFilter filter) {
    std::shared_ptr<const ListIndex> index;
    {
        auto guard = co_await lock_.read();
        index = list_index_;
    }
    std::optional<std::string> tag;
    if (filter.tag) tag = core::text::to_lower_full(*filter.tag);
    // The index is in list order already; only the tag filter reads tasks back.
    std::vector<StoredTaskPtr> out;
    out.reserve(index->size());
    for (const ListEntry& entry : *index) {
        // `only_managed` overrules `include_managed`: with it set, just managed jobs pass,
        // whatever the other says. With neither set, just the ordinary tasks pass.
        if (!filter.include_managed && !filter.only_managed && entry.managed) continue;
        if (filter.only_managed && !entry.managed) continue;
        if (!filter.include_deleted && entry.deleted) continue;
        if (filter.status &&
            std::find(filter.status->begin(), filter.status->end(), entry.status) == filter.status->end()) {
            continue;
        }
        if (filter.workspace_id && entry.record->workspace_id != *filter.workspace_id) continue;
        // Comes last because it parses the task's line, unlike the tests above. Both sides are
        // lowered, so a filter of "Home" finds the tag "hOME", but it has to match a whole tag.
        if (tag) {
            const std::vector<std::string> tags = entry.record->task().tags;
            if (std::none_of(tags.begin(), tags.end(),
                             [&](const std::string& t) { return core::text::to_lower_full(t) == *tag; })) {
                continue;
            }
        }
        out.push_back(entry.record);
    }
    co_return out;
}

runtime::awaitable<std::vector<TaskRef>> TaskStore::list(TaskListFilter filter) {
    std::vector<StoredTaskPtr> stored = co_await list_stored(std::move(filter));
    // The tasks read back into one block that every entry shares, instead of one allocation each.
    auto tasks = std::make_shared<std::vector<Task>>();
    tasks->reserve(stored.size());
    for (const auto& record : stored) tasks->push_back(record->task());
    std::vector<TaskRef> out;
    out.reserve(tasks->size());
    // Each reference points at one task but shares ownership of the whole block, so a single one
    // kept alive keeps every listed task in memory. The block must not grow any more from here on,
    // or these pointers would dangle.
    for (const Task& task : *tasks) out.emplace_back(tasks, &task);
    co_return out;
}

// Joins the stored lines into one JSON array without parsing them. A task with an entry in
// `executions` gets its state, and an error if there is one, added as extra fields. The two are
// not part of the stored line, so they do not reach the file.
std::string task_list_json_text(const std::vector<StoredTaskPtr>& tasks,
                                const std::map<std::string, ExecutionProjection>& executions) {
    // Room for an envelope around the text as well (a reply's id and outcome), which can then
    // be put in place instead of copying the text into a larger one.
    std::size_t size = 2 + tasks.size() + executions.size() * 40 + 64;
    // With the 2 brackets and a comma per task counted above, this is enough for plain lines.
    // Error texts are not counted; a long one merely makes the string grow.
    for (const auto& record : tasks) size += record->line.size();
    std::string out;
    out.reserve(size);
    out += '[';
    for (const auto& record : tasks) {
        // The size is 1 as long as only the opening bracket is there, so the first task gets no
        // comma before it.
        if (out.size() > 1) out += ',';
        const std::string& line = record->line;
        auto it = executions.find(record->id);
        if (it == executions.end()) {
            out += line;
            continue;
        }
        // A record is an object with fields and none of these two: they go in before its end.
        out.append(line, 0, line.size() - 1);
        out += ",\"executionState\":\"";
        out += to_string(it->second.state);
        out += '"';
        if (it->second.error) {
            out += ",\"executionError\":";
            append_json_string(out, *it->second.error);
        }
        out += '}';
    }
    out += ']';
    return out;
}

namespace {

// Makes the pieces `next` hands out, in order, the content of the store file, through
// replace_file.
Result<void> replace_store_file(const fs::path& path, const core::utils::PieceSource& next) {
    if (path.has_parent_path()) {
        if (auto made = core::utils::create_private_folders(path.parent_path()); !made)
            return error("Failed to create tasks dir: " + made.error().text());
    }
    auto written = core::utils::replace_file(path, next, {.mode = 0600});
    if (written) return ok();
    using Step = core::utils::WriteFailure::Step;
    const std::string text = written.error().text();
    // The step decides whether the caller rolls back. Up to and including the rename, the old file
    // is still the store's content, so these are errors. A folder flush comes after the new file
    // is in place; reporting it as an error would undo the change in memory while the file already
    // has it.
    switch (written.error().step) {
    case Step::create: return error("Failed to open tasks tmp: " + text);
    case Step::write: return error("write task line: " + text);
    case Step::flush: return error("sync tasks tmp: " + text);
    case Step::refused:  // no check before the rename is asked for
    case Step::rename: return error("rename tasks.jsonl: " + text);
    // The new file is in place; a folder that could not be flushed fails nothing.
    case Step::flush_folder: return ok();
    }
    return ok();
}

} // namespace

// Each line of the image points to a record without owning it: the map, or an Undo entry during a
// commit, has to keep the record alive. The map in turn must hold every record of the image, which
// is why both are replaced together.
TaskStore::FileImage TaskStore::make_file_image(const TaskMap& tasks) {
    FileImage image;
    image.lines.reserve(tasks.size());
    for (const auto& [id, stored] : tasks) {
        image.lines.push_back({stored.get(), stored->created_at});
    }
    // Stable: tasks created at the same millisecond keep the map's order.
    std::stable_sort(image.lines.begin(), image.lines.end(),
                     [](const FileLine& a, const FileLine& b) { return a.created_at < b.created_at; });
    return image;
}

// Brings the image up to date for one task by replacing, moving or adding its line, and reports
// the old and new place in the same sense as replace_in_list_index. `before` is compared by
// address, so it must be the very record the image points to, or null for a new task.
TaskStore::Moved TaskStore::place_line(FileImage& image, const StoredTask* before, const StoredTask& after) {
    std::vector<FileLine>& lines = image.lines;
    // `before` is among the lines of its creation time.
    std::size_t b = lines.size();
    if (before) {
        const std::int64_t created = before->created_at;
        auto it = std::lower_bound(lines.begin(), lines.end(), created,
                                   [](const FileLine& line, std::int64_t at) { return line.created_at < at; });
        for (; it != lines.end() && it->created_at == created; ++it) {
            if (it->record == before) {
                b = static_cast<std::size_t>(it - lines.begin());
                break;
            }
        }
    }
    // `b` is still lines.size() if there is no old line, which makes this false and leads to a
    // plain insertion.
    const bool removing = b < lines.size();
    // A record keeps its place while its creation time stays; else it goes behind its equals. The
    // new line goes in front of line p (of the image as it is).
    const std::int64_t at = after.created_at;
    const bool in_place = removing && lines[b].created_at == at;
    const std::size_t p =
        in_place ? b
                 : static_cast<std::size_t>(
                       std::upper_bound(lines.begin(), lines.end(), at,
                                        [](std::int64_t t, const FileLine& line) { return t < line.created_at; }) -
                       lines.begin());
    if (in_place) {
        lines[b].record = &after;
        return Moved{b, b};
    }
    if (removing) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(b));
    // `p` was found with the old line still in place, so it drops by one if that line stood before
    // it. For creation times 10, 20, 20, 30 with the first becoming 20, p is 3 and b is 0: the
    // line goes to slot 2, behind the two equals and before 30.
    const std::size_t slot = removing && p > b ? p - 1 : p;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(slot), FileLine{&after, at});
    return Moved{removing ? b : Moved::kNone, slot};
}

// Streams the image to the replacement file through a source that is asked for pieces until it
// gives none. `buffer` belongs to the caller, so that its memory can be used again for the next
// write; the pieces point into it and hold only until the next call. An image without lines gives
// an empty file.
Result<void> TaskStore::write_file_image(const fs::path& path, const FileImage& image, std::string& buffer) {
    static constexpr std::string_view kNewline = "\n";
    std::size_t next = 0;
    std::string_view pieces[2];
    // The lines, each with its line break, copied into `buffer` up to kWriteChunk at a time; a
    // line of that size or more goes out as it is.
    const core::utils::PieceSource chunks = [&]() -> std::span<const std::string_view> {
        buffer.clear();
        while (next < image.lines.size()) {
            const std::string& line = image.lines[next].record->line;
            if (line.size() >= kWriteChunk) {
                // Lines gathered so far have to go out first to keep the order. `next` is not
                // moved on, so the following call begins with this long line. Were kWriteChunk
                // 100, lines of 60, 30 and 150 would give a piece of 92 bytes and then the long
                // line with its line break.
                if (!buffer.empty()) break;
                ++next;
                pieces[0] = line;
                pieces[1] = kNewline;
                return pieces;
            }
            const std::size_t needed = buffer.size() + line.size() + 1;
            // This cannot stop with an empty buffer: a line that gets here is shorter than
            // kWriteChunk, so together with its line break it fits at least alone. It matters
            // because an empty buffer below means the end of the file, and the remaining lines
            // would be cut off.
            if (needed > kWriteChunk) break;
            // Grown in steps, never past kWriteChunk: a small store keeps a small buffer.
            if (needed > buffer.capacity()) buffer.reserve(std::min(kWriteChunk, std::max(needed, 2 * buffer.capacity())));
            buffer.append(line);
            buffer.push_back('\n');
            ++next;
        }
        if (buffer.empty()) return {};
        pieces[0] = buffer;
        return std::span<const std::string_view>(pieces, 1);
    };
    return replace_store_file(path, chunks);
}

// Takes no lock. open() may call it because the store has not been handed to anyone yet; later
// writes go through write_changes, which also undoes what could not be written.
Result<void> TaskStore::persist_file_image(const fs::path& path, const FileImage& image) {
    std::string buffer;
    PM_TRY_VOID(write_file_image(path, image, buffer));
    store_log(core::LogLevel::Debug, "[task] atomically persisted " + std::to_string(image.lines.size()) + " tasks");
    return ok();
}

// Writes a given map in file order without touching any store: no lock, no rollback and no change
// in memory.
Result<void> TaskStore::write_tasks_file(const fs::path& path, const TaskMap& tasks) {
    std::string buffer;
    return write_file_image(path, make_file_image(tasks), buffer);
}

// Whoever holds this guard is the only one to change tasks_, the index and the image, and may
// therefore read tasks_ without lock_. A commit unlocks the guard itself, whether it succeeds or
// fails.
runtime::awaitable<TaskStore::WriteGuard> TaskStore::lock_write() { co_return co_await change_lock_.lock(); }

// Replaces the whole map, for changes that concern more than one task. The index and the image are
// built anew, and the three former objects are kept as they are for a rollback.
runtime::awaitable<Result<void>> TaskStore::commit_locked(WriteGuard& guard, TaskMap next) {
    auto candidate = std::make_shared<TaskMap>(std::move(next));
    auto put_in = [this, candidate](std::vector<Undo>& undo) {
        Undo whole;
        // The map has to be exchanged first, since the other two are built from *tasks_. The old
        // map kept here also owns the records that the old image points to.
        whole.whole_before = std::exchange(tasks_, candidate);
        whole.image_before = std::exchange(file_image_, make_file_image(*tasks_));
        whole.index_before = std::exchange(list_index_, make_list_index(*tasks_));
        undo.push_back(std::move(whole));
    };
    Result<void> committed = co_await commit_change(guard, FileStep{}, put_in);
    co_return committed;
}

runtime::awaitable<Result<void>> TaskStore::commit_task_locked(WriteGuard& guard, const Task& changed) {
    Result<void> committed = co_await commit_task_with_files_locked(guard, changed, FileStep{});
    co_return committed;
}

runtime::awaitable<Result<void>> TaskStore::commit_task_with_files_locked(WriteGuard& guard, const Task& changed,
                                                                          FileStep files) {
    auto stored = make_stored_task(changed);
    // Fails before anything has changed. The guard is unlocked here as commit_change would do it,
    // so the caller finds it released after either kind of failure.
    if (!stored) {
        guard.unlock();
        co_return error(stored.error());
    }
    StoredTaskPtr record = std::move(*stored);
    auto put_in = [this, &record](std::vector<Undo>& undo) {
        // Stays null for a new task. A rollback reads it that way too: with no former record, the
        // id is taken out of the map instead of being set back.
        StoredTaskPtr before;
        if (auto it = tasks_->find(record->id); it != tasks_->end()) before = it->second;
        // A snapshot handed out keeps the map as it was: copy (sharing the records) only then.
        if (tasks_.use_count() != 1) tasks_ = std::make_shared<TaskMap>(*tasks_);
        tasks_->insert_or_assign(record->id, record);
        Undo one;
        one.id = record->id;
        one.line = place_line(file_image_, before.get(), *record);
        one.entry = replace_in_list_index(list_index_, before.get(), record);
        // Keeps the replaced record, which the image and the index pointed to, until the write.
        one.before = std::move(before);
        undo.push_back(std::move(one));
    };
    Result<void> committed = co_await commit_change(guard, std::move(files), put_in);
    co_return committed;
}

// Applies the file step, puts the change into memory and gets it written, then returns the outcome
// of that write. With nobody waiting it writes at once. Otherwise it joins a batch: if B and C
// wait while A commits, A opens the batch and starts the writer, which queues behind them, so that
// one rewrite of the file covers all three.
runtime::awaitable<Result<void>> TaskStore::commit_change(WriteGuard& guard, FileStep files,
                                                          const std::function<void(std::vector<Undo>&)>& put_in) {
    assert(guard.owns_lock());
    // The first change since the last write began keeps readers out until its write is over.
    std::optional<runtime::AsyncRwLock::WriteGuard> readers_out;
    // While a batch is open it already holds this lock, and asking for it again would wait for a
    // write that cannot begin before this change is through.
    if (!batch_) readers_out = co_await lock_.write();
    if (!batch_ && change_lock_.waiting() == 0) {
        // Nobody waits to join: the change is written at once, in the same trip to the pool.
        std::vector<Undo> undo;
        // The file step runs before the change goes into memory: if it fails, there is nothing in
        // memory to take back and nothing is written. The captures by reference hold because this
        // coroutine waits for the work to end.
        auto work = [&]() -> Result<void> {
            if (files.apply) PM_TRY_VOID(files.apply());
            put_in(undo);
            return write_changes(std::span<FileStep>(&files, 1), undo);
        };
        Result<void> outcome = co_await runtime::blocking(work);
        // Readers are let in only now, after the write and a possible rollback, so they do not see
        // a change that failed to reach the disk.
        readers_out.reset();
        guard.unlock();
        co_return outcome;
    }
    auto work = [&]() -> Result<void> {
        if (files.apply) PM_TRY_VOID(files.apply());
        if (!batch_) {
            // Made only after the file step has succeeded, so a failed first change leaves no
            // batch behind, and its lock on the readers ends with this coroutine. From here on the
            // batch owns that lock.
            batch_ = std::make_shared<Batch>();
            batch_->readers_out = std::move(*readers_out);
        }
        put_in(batch_->undo);
        return ok();
    };
    if (auto put = co_await runtime::blocking(work); !put) {
        guard.unlock();
        co_return put;
    }
    // Only `undo` may still be called, after this caller has perhaps gone.
    files.apply = nullptr;
    batch_->files.push_back(std::move(files));
    auto waiter = std::make_shared<Waiter>();
    batch_->waiters.push_back(waiter);
    // Only the first change of a batch starts the writer; later ones find it on its way. The
    // writer is handed a shared pointer to the store, so it outlasts callers that go away.
    if (batch_->waiters.size() == 1) writer_ = runtime::spawn(write_batch(shared_from_this()), "task-store-write");
    // Has to come before the wait: the writer needs change_lock_ itself, and with the guard still
    // held neither could go on.
    guard.unlock();
    co_await waiter->written.notified();
    co_return waiter->outcome;
}

// Writes one batch and tells its waiters. The changes share one outcome, because they share one
// file: if the write fails, every change of the batch is undone and each caller gets the error.
runtime::awaitable<void> TaskStore::write_batch(std::shared_ptr<TaskStore> self) {
    // Behind the changes that wait for the lock now: they join the batch before it is written.
    WriteGuard held = co_await change_lock_.lock();
    // Taken away under change_lock_, which is held to the end, so that the next change opens a
    // batch of its own rather than joining one that is being written.
    const std::shared_ptr<Batch> batch = std::exchange(batch_, nullptr);
    auto work = [&] { return write_changes(batch->files, batch->undo); };
    const Result<void> outcome = co_await runtime::blocking(work);
    // Before the waiters are woken, so that a caller can read the store as soon as its commit
    // returns.
    batch->readers_out.unlock();
    // In the order of the changes.
    for (const auto& waiter : batch->waiters) {
        waiter->outcome = outcome;
        waiter->written.notify_one();
    }
    (void)self;
}

// Writes the image as it is now and, if that fails, takes back the given changes. The caller must
// hold change_lock_ and keep readers out, since both the write buffer and the rollback work on the
// store's own state.
Result<void> TaskStore::write_changes(std::span<FileStep> files, std::vector<Undo>& undo) {
    Result<void> written = ok();
    try {
        // An exception, such as running out of memory for the buffer, is turned into an error so
        // that the rollback below still happens; let through, it would leave changes in memory
        // that the file lacks.
        written = write_file_image(path_, file_image_, write_buffer_);
    } catch (const std::exception& e) {
        written = error(std::string("write task line: ") + e.what());
    }
    if (written) {
        store_log(core::LogLevel::Debug,
                  "[task] atomically persisted " + std::to_string(file_image_.lines.size()) + " tasks");
        return written;
    }
    // Last step first, as a later file step may have built on what an earlier one left. The files
    // are taken back before the memory is.
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        if (it->undo) it->undo(written.error());
    undo_changes(undo);
    return written;
}

void TaskStore::undo_changes(std::vector<Undo>& undo) {
    // Last change first, each put back exactly where it was: the orders stay those of before.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        // A commit of the whole map is undone by putting the three former objects back together,
        // so their order and pointers are again those that belonged to each other.
        if (it->whole_before) {
            tasks_ = std::move(it->whole_before);
            file_image_ = std::move(it->image_before);
            list_index_ = std::move(it->index_before);
            continue;
        }
        if (tasks_.use_count() != 1) tasks_ = std::make_shared<TaskMap>(*tasks_);
        if (it->before) tasks_->insert_or_assign(it->id, it->before);
        else tasks_->erase(it->id);

        auto& lines = file_image_.lines;
        // The new line goes out before the old one comes in: `is` counts with the new line
        // present, `was` in the order before the change. With 60, 50, 40, 20, is = 0 and was = 2,
        // erasing gives 50, 40, 20 and inserting 30 at 2 restores 50, 40, 30, 20.
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(it->line.is));
        if (it->before && it->line.was != Moved::kNone)
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(it->line.was),
                         FileLine{it->before.get(), it->before->created_at});

        // A shared index is copied first, as on the way in, so that a listing still using it keeps
        // its order.
        if (list_index_.use_count() != 1) list_index_ = std::make_shared<ListIndex>(*list_index_);
        auto& entries = *list_index_;
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(it->entry.is));
        if (it->before && it->entry.was != Moved::kNone)
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(it->entry.was), make_list_entry(it->before));
    }
}

// ---- Status machine ----
runtime::awaitable<Result<StatusChange>> TaskStore::update_status(TaskUpdateStatusInput input) {
    // Held for the whole status change, beyond the commit, because stopping the task's run
    // afterwards needs it too.
    TaskControlGuard control = co_await acquire_task_control(task_control_locks(), input.task_id);
    Result<StatusChange> result = co_await update_status_with_task_control_held(input, control);
    co_return result;
}

// For callers that already hold the task's control guard. It checks the request, commits the new
// status, then stops the run and sends out the notification and the event. Nothing is announced
// unless the commit succeeded.
runtime::awaitable<Result<StatusChange>> TaskStore::update_status_with_task_control_held(TaskUpdateStatusInput input,
                                                                                         TaskControlGuard& control) {
    const TaskStatus target = input.target;
    if (target == TaskStatus::deleted) {
        co_return error(TaskOpError::invalid_transition(TaskStatus::deleted, TaskStatus::deleted).text());
    }
    PM_CO_TRY_VOID(ensure_writable());
    // Asks for the sessions with the target status in view, so that the locks fit the change about
    // to be made and not only the status the task has now.
    ProtectedSelection select = [target](const Task& task) { return task_protected_session_ids(task, target); };
    Result<ProtectionLock> locked = co_await lock_for_session_protection(input.task_id, std::move(select));
    if (!locked) co_return error(locked.error());
    ProtectionLock lock = std::move(*locked);

    const Task& current = lock.task;
    if (current.deleted) co_return error(TaskOpError::already_deleted().text());
    if (!transition_allowed(current.status, target)) {
        co_return error(TaskOpError::invalid_transition(current.status, target).text());
    }
    const bool archiving = current.status == TaskStatus::done && target == TaskStatus::archived;
    if (archiving) {
        // Going from done to archived is left to users; with this check passed, the agent and
        // rerun rules below do not apply to it.
        if (input.actor != TransitionActor::user) co_return error(TaskOpError::archive_user_only().text());
    } else {
        if (input.actor == TransitionActor::agent && input.source != TransitionSource::cli) {
            co_return error(TaskOpError::agent_source_must_be_cli().text());
        }
        if (target == TaskStatus::todo && current.dispatch_origin == TaskDispatchOrigin::attached_session) {
            co_return error(kAttachedRerunRefusal);
        }
    }

    const std::int64_t now = now_ms();
    // Made before lock.task is moved out on the next line, because `current` is a reference to
    // that same object.
    StatusTransition entry{current.status, target, now, input.actor, input.message, input.source};
    Task changed = std::move(lock.task);
    changed.status = target;
    changed.updated_at = now;
    changed.status_history.push_back(entry);

    auto committed = co_await commit_task_locked(lock.write, changed);
    lock.release();
    if (!committed) co_return error(committed.error());

    store_log(core::LogLevel::Info, "[task] status " + changed.id + ": " + std::string(to_string(*entry.from)) + " → " +
                                  std::string(to_string(target)) + " (actor=" + std::string(to_string(input.actor)) +
                                  ", source=" + source_for_log(input.source) + ")");

    Result<void> stopped = ok();
    // Only after the commit, so a refused or failed change does not stop a run. `control` is
    // handed on because the scheduler call expects the guard to be held already.
    if (ends_runs(target)) stopped = co_await neighbours_.scheduler->stop_with_control_held(changed.id, control);

    co_await dispatch_notification(neighbours_, changed, entry);
    emit_status_changed(changed.id, entry);

    // The status is already stored, so a failed stop does not undo it. It is reported last, after
    // the notification and the event have gone out, and the caller gets this error instead of the
    // change.
    if (!stopped) co_return error(stopped.error());
    co_return StatusChange{std::move(changed), std::move(entry)};
}

// ---- Session binding ----
runtime::awaitable<Result<TaskStore::ProtectionLock>> TaskStore::lock_for_session_protection(
    std::string task_id, ProtectedSelection select) {
    // Session locks have to be taken before change_lock_, yet which sessions are needed depends on
    // the task. So the task is read first, its sessions are locked, and the choice is checked
    // again under change_lock_. If the task wanted s1 but now wants s1 and s2, both locks are
    // dropped and the next round asks for the two.
    for (;;) {
        StoredTaskPtr seen;
        {
            auto read = co_await lock_.read();
            auto it = tasks_->find(task_id);
            if (it == tasks_->end()) co_return error(TaskOpError::not_found(task_id).text());
            seen = it->second;
        }
        Task task = seen->task();
        std::vector<std::string> wanted = select(task);
        auto sessions = co_await acquire_session_lifecycle(neighbours_.session_locks, wanted);
        auto write = co_await lock_write();
        // Looked up again because the task may have been replaced or removed while the session
        // locks were awaited. change_lock_ is enough for this read, since the map is changed only
        // by its holder.
        auto it = tasks_->find(task_id);
        if (it == tasks_->end()) {
            write.unlock();
            co_return error(TaskOpError::not_found(task_id).text());
        }
        // A record is never changed: the same one selects the same sessions.
        if (it->second != seen) {
            task = it->second->task();
            if (select(task) != wanted) {
                write.unlock();
                // Leaving the round also gives back the session locks, as `sessions` ends with it;
                // the new set is then asked for as a whole.
                continue;
            }
        }
        co_return ProtectionLock{std::move(sessions), std::move(write), std::move(task)};
    }
}

runtime::awaitable<Result<SessionBinding>> TaskStore::append_session_locked(WriteGuard& guard,
                                                                            const std::string& task_id,
                                                                            const std::string& session_id) {
    auto it = tasks_->find(task_id);
    if (it == tasks_->end()) co_return error(TaskOpError::not_found(task_id).text());
    Result<SessionBinding> bound = co_await append_session_to_locked(guard, it->second->task(), session_id);
    co_return bound;
}

// Works on a task the caller has already read under the guard. A session that is already listed
// gives the task back as it is, with no commit and no new change time; the guard is then still
// held, while after a commit it is released.
runtime::awaitable<Result<SessionBinding>> TaskStore::append_session_to_locked(WriteGuard& guard, Task current,
                                                                               const std::string& session_id) {
    if (std::find(current.session_ids.begin(), current.session_ids.end(), session_id) != current.session_ids.end()) {
        co_return SessionBinding{std::move(current), false};
    }
    current.session_ids.push_back(session_id);
    current.updated_at = now_ms();
    Result<void> committed = co_await commit_task_locked(guard, current);
    if (!committed) co_return error(committed.error());
    co_return SessionBinding{std::move(current), true};
}

// Makes the session the preselected one and lists it if it is not listed yet. Unlike the append
// functions it commits in either case, since the preselection may have changed; `added` tells only
// whether the list grew, and with it whether an event is sent.
runtime::awaitable<Result<SessionBinding>> TaskStore::set_execution_session_locked(WriteGuard& guard,
                                                                                   const std::string& task_id,
                                                                                   const std::string& session_id) {
    auto it = tasks_->find(task_id);
    if (it == tasks_->end()) co_return error(TaskOpError::not_found(task_id).text());
    Task changed = it->second->task();
    changed.preselected_session_id = session_id;
    bool added = false;
    if (std::find(changed.session_ids.begin(), changed.session_ids.end(), session_id) == changed.session_ids.end()) {
        changed.session_ids.push_back(session_id);
        added = true;
    }
    changed.updated_at = now_ms();
    Result<void> committed = co_await commit_task_locked(guard, changed);
    if (!committed) co_return error(committed.error());
    co_return SessionBinding{std::move(changed), added};
}

runtime::awaitable<Result<Task>> TaskStore::append_session(std::string task_id, std::string session_id) {
    PM_CO_TRY_VOID(ensure_writable());
    ProtectedSelection select = [session_id](const Task& task) {
        // Chooses the sessions as they will be after the append, so that the lock of the session
        // being added can be held as well. The copy is only for this question and is not what gets
        // stored.
        Task after = task;
        if (std::find(after.session_ids.begin(), after.session_ids.end(), session_id) == after.session_ids.end()) {
            after.session_ids.push_back(session_id);
        }
        return task_protected_session_ids(after);
    };
    Result<ProtectionLock> locked = co_await lock_for_session_protection(task_id, std::move(select));
    if (!locked) co_return error(locked.error());
    ProtectionLock lock = std::move(*locked);
    // The task as it stands under the locks: not read back a second time.
    auto bound = co_await append_session_to_locked(lock.write, std::move(lock.task), session_id);
    lock.release();
    if (!bound) co_return error(bound.error());
    if (bound->newly_added) emit_session_appended(bound->task, session_id);
    co_return std::move(bound->task);
}

// The caller must already hold the session's lifecycle lock, so only change_lock_ is taken here;
// asking for session locks after it would turn the lock order round. `step` is the append or the
// set-execution function, which differ only in the change they make.
runtime::awaitable<Result<Task>> TaskStore::bind_session_with_lifecycle_held(std::string task_id, std::string session_id,
                                                                             BindSessionStep step) {
    PM_CO_TRY_VOID(ensure_writable());
    auto write = co_await lock_write();
    auto bound = co_await (this->*step)(write, task_id, session_id);
    // A commit has unlocked the guard already; this is for a step that came back without one,
    // because the task is unknown or the session was already listed.
    write.unlock();
    if (!bound) co_return error(bound.error());
    if (bound->newly_added) emit_session_appended(bound->task, session_id);
    co_return std::move(bound->task);
}

// No coroutine itself: it passes on the one it calls. That works because the strings are moved
// into that coroutine's own parameters and so do not depend on this call's arguments staying
// alive.
runtime::awaitable<Result<Task>> TaskStore::append_session_with_lifecycle_held(std::string task_id,
                                                                               std::string session_id) {
    return bind_session_with_lifecycle_held(std::move(task_id), std::move(session_id), &TaskStore::append_session_locked);
}

runtime::awaitable<Result<Task>> TaskStore::set_execution_session_with_lifecycle_held(std::string task_id,
                                                                                      std::string session_id) {
    return bind_session_with_lifecycle_held(std::move(task_id), std::move(session_id),
                                            &TaskStore::set_execution_session_locked);
}

// Missing values are sent as null rather than left out, so the fields from `taskId` to `message`
// are there in each payload. `event` is the exception: it is added only for an entry without a
// former status, which marks a new task.
void TaskStore::emit_status_changed(const std::string& task_id, const StatusTransition& entry) const {
    Json payload = {{"taskId", task_id},
                    {"from", entry.from ? Json(std::string(to_string(*entry.from))) : Json(nullptr)},
                    {"to", std::string(to_string(entry.to))},
                    {"at", entry.at},
                    {"actor", std::string(to_string(entry.actor))},
                    {"source", entry.source ? Json(std::string(to_string(*entry.source))) : Json(nullptr)},
                    {"message", entry.message ? Json(*entry.message) : Json(nullptr)}};
    if (!entry.from) payload["event"] = "created";
    emit_event("task:status-changed", payload);
}

void TaskStore::emit_session_appended(const Task& task, const std::string& session_id) const {
    emit_event("task:session-appended", Json{{"taskId", task.id}, {"sessionId", session_id}});
}

void TaskStore::emit_event(const std::string& event, const Json& payload) const { neighbours_.app->emit_all(event, payload); }

// Without a store nothing is protected. The answer comes from the ids worked out when each record
// was made, so no line is parsed, and the search runs on a snapshot without holding up commits.
runtime::awaitable<bool> stored_task_protects_session(std::shared_ptr<TaskStore> store, std::string session_id) {
    if (!store) co_return false;
    // Deleted tasks protect nothing, so the whole map can be asked.
    const std::shared_ptr<const TaskMap> tasks = co_await store->snapshot();
    co_return std::any_of(tasks->begin(), tasks->end(), [&](const auto& entry) {
        const std::vector<std::string>& ids = entry.second->protected_session_ids;
        return std::find(ids.begin(), ids.end(), session_id) != ids.end();
    });
}

} // namespace pm::tasks
