// tasks/task_docs.hpp: the folder of Markdown documents every task owns under
// <data>/tasks/<id>/, the id rule that guards every id before it becomes a path, the one
// atomic text writer of those documents, the records that list them, and the first message of a
// run (the dispatch prompt).
#pragma once
#include "core/utils/file_io.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "tasks/task.hpp"
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pm::tasks {

// Every file error of the stores carries the "<description> (os error <number>)" form.
using core::utils::os_error_text;
using core::utils::read_file_if_present;
using core::utils::write_all;

// ASCII letters, digits, "_" and "-", 1 to 128 bytes, no leading ".", no device name; the
// messages begin with `label`.
Result<void> validate_safe_id(std::string_view value, std::string_view label);

// <data>/tasks/<id>: the folder of a task, or of an alignment session, in the data folder `data_dir`
// (none: no home is known, an error). Looks at no disk.
Result<std::filesystem::path> task_docs_dir(const std::optional<std::filesystem::path>& data_dir, std::string_view id);
// "task" -> "task.md", "verify", "progress", "alignment"; nothing else.
Result<std::string> task_doc_filename(std::string_view kind);

struct TaskDocs {
    std::string dir;
    std::string task_md;  // always given, whether or not the file exists
    std::optional<std::string> verify_md;
    std::optional<std::string> progress_md;
    std::optional<std::string> alignment_md;
};
// The documents as the disk holds them now (a missing folder is no error).
Result<TaskDocs> build_task_docs(const std::optional<std::filesystem::path>& data_dir, std::string_view task_id);
void task_docs_to_ordered(const TaskDocs& docs, OrderedJson& out);

// A task with its documents and the scheduler's view of its current execution: the reply of
// getting and updating one task.
struct TaskWithDocs {
    Task task;
    TaskDocs docs;
    std::optional<TaskExecutionState> execution_state;
    std::optional<std::string> execution_error;
};
std::string task_with_docs_to_compact_json(const TaskWithDocs& value);
Json task_with_docs_to_json(const TaskWithDocs& value);

// Writes the whole file through replace_file (a unique temporary beside it, 0600), creating
// missing folders 0700: a reader sees the old or the new content, never a part, and two writes of
// one document never meet in a temporary. Blocking.
Result<void> write_atomic_text(const std::filesystem::path& path, std::string_view content);

// A temporary file that a cut-off write (a kill, a crash) left behind is removed once it was last
// changed this long ago. A younger one may belong to a write still in progress: a launch that
// could not hand over opens the stores while the instance it replaces still runs, and nothing
// locks a store across processes.
inline constexpr std::chrono::seconds kLeftoverTemporaryAge{std::chrono::minutes(5)};
// Removes, directly in `folder`, what cut-off writes of its files left: for a file <name> that
// `ours` accepts, "<name>.tmp.<...>" of replace_file and "<name>.tmp" (the fixed name of earlier
// versions: "tasks.jsonl.tmp", "<id>.md.tmp", "task.tmp" for task.md, whose <name> is "task"),
// once they are kLeftoverTemporaryAge old, and whatever they are (a FIFO, a link) but a folder,
// which stays. How many went. Blocking.
std::size_t remove_leftover_temporaries_in(const std::filesystem::path& folder,
                                           const std::function<bool(std::string_view name)>& ours);

// Moves an alignment session's folder to a task's: a rename, else a copy and a removal of the
// source. Only folders and regular files can be copied. Blocking.
Result<void> move_alignment_dir(const std::filesystem::path& source, const std::filesystem::path& destination);
// Copies the content of `source` into the existing folder `destination`, depth first.
Result<void> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

// The first message of a run: "执行任务：" + task.md for a direct task, the slash command for an
// aligned one; attached tasks are never dispatched. Reads task.md of the data folder `data_dir`
// (blocking).
Result<std::string> compose_dispatch_prompt(const std::optional<std::filesystem::path>& data_dir, const Task& task);

} // namespace pm::tasks
