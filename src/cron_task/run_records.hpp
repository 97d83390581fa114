// cron_task/run_records.hpp: the run history of scheduled tasks, one JSON line per run in
// `cron_runs/<file-safe task id>.jsonl`, at most 500 lines. Writers hold the lock directory
// `<name>.jsonl.lock`; readers take no lock. The trim and the merge replace the file through a
// flushed temporary sibling and a rename, so a crash leaves either the old or the new history.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "tasks/neighbours.hpp"
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::cron_task {

using tasks::CronRunRecord;
using tasks::parse_run_record;
using tasks::run_record_json;
using tasks::run_record_line;

inline constexpr std::size_t kRunReadCap = 100;
inline constexpr std::size_t kRunFileMaxLines = 500;

// The id without "/", "\" and NUL, then without "..", left to right.
std::string file_safe_task_name(std::string_view task_id);
std::filesystem::path run_record_path(const std::filesystem::path& data_dir, std::string_view task_id);
std::filesystem::path run_record_lock_path(const std::filesystem::path& run_file);

// The newest min(limit, 100) lines that decode, oldest first; every line visited spends the
// budget, valid or not. Never fails.
std::vector<CronRunRecord> read_cron_runs(const std::filesystem::path& data_dir, std::string_view task_id,
                                          std::size_t limit);

// ---- Under the file's lock (blocking) ----
// Appends the record's line and a newline in one write (through open_for_append: never waits on
// a FIFO, never follows a link, 0600), then trims to 500 lines.
Result<void> append_run_record_locked(const std::filesystem::path& run_file, const CronRunRecord& record);
// Keeps the last `max_lines` lines; errors leave the file as it was and are not reported.
void truncate_run_file_if_needed(const std::filesystem::path& run_file, std::size_t max_lines);
// Destination and source records, sorted by `ts` (stable), duplicates dropped, the newest 500.
Result<void> merge_run_files_locked(const std::filesystem::path& destination, const std::filesystem::path& source);

// ---- Locked operations on the blocking pool ----
// Appends the record under the file's lock.
runtime::awaitable<Result<void>> record_cron_run(std::filesystem::path data_dir, std::string task_id,
                                                 CronRunRecord record);
// Merges the history kept under `old_id` into that of `new_id`; the old file stays.
runtime::awaitable<Result<void>> migrate_cron_run_history(std::filesystem::path data_dir, std::string old_id,
                                                          std::string new_id);

// The scheduler's run history, kept in `<data_dir>/cron_runs`. Opening it removes the temporary
// siblings that killed trims and merges left there (only those tasks::kLeftoverTemporaryAge old,
// and never a folder). Blocking.
std::shared_ptr<tasks::RunHistory> run_history(std::filesystem::path data_dir);

} // namespace pm::cron_task
