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

inline constexpr std::size_t kRunReadCap = 100;
inline constexpr std::size_t kRunFileMaxLines = 500;

// The id without "/", "\" and NUL, then without "..", left to right.
std::string file_safe_task_name(std::string_view task_id);
std::filesystem::path run_record_path(const std::filesystem::path& data_dir, std::string_view task_id);
std::filesystem::path run_record_lock_path(const std::filesystem::path& run_file);

// Strict: a repeated key or a missing `ts`, `ok` or `durationMs` makes the line invalid.
Result<CronRunRecord> parse_run_record(std::string_view line);
// Keys `ts`, `ok`, `durationMs`, `content`, `error` (the last two null when absent); text that is
// not UTF-8 is written with U+FFFD in place of each bad sequence; no newline. The one writer of
// the format: every appender and the merge go through it.
std::string run_record_line(const CronRunRecord& record);

// The newest min(limit, 100) lines that decode, oldest first; every line visited spends the
// budget, valid or not. Never fails.
std::vector<CronRunRecord> read_cron_runs(const std::filesystem::path& data_dir, std::string_view task_id,
                                          std::size_t limit);

// ---- Under the file's lock (blocking) ----
// Appends `line` (newline included) in one write, then trims to 500 lines.
Result<void> append_run_line_locked(const std::filesystem::path& run_file, std::string_view line);
// Keeps the last `max_lines` lines; errors leave the file as it was and are not reported.
void truncate_run_file_if_needed(const std::filesystem::path& run_file, std::size_t max_lines);
// Destination and source records, sorted by `ts` (stable), duplicates dropped, the newest 500.
Result<void> merge_run_files_locked(const std::filesystem::path& destination, const std::filesystem::path& source);

// ---- Locked operations on the blocking pool ----
// Appends the record in its stored form (run_record_line and a newline) under the file's lock.
runtime::awaitable<Result<void>> record_cron_run(std::filesystem::path data_dir, std::string task_id,
                                                 CronRunRecord record);
// Merges the history kept under `old_id` into that of `new_id`; the old file stays.
runtime::awaitable<Result<void>> migrate_cron_run_history(std::filesystem::path data_dir, std::string old_id,
                                                          std::string new_id);

// The scheduler's run history, kept in `<data_dir>/cron_runs`.
std::shared_ptr<tasks::RunHistory> run_history(std::filesystem::path data_dir);

} // namespace pm::cron_task
