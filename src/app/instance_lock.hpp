// app/instance_lock.hpp: the two files of the data directory that describe the running process:
// app.lock (the owning instance's pid) and last-exit.json (present after an orderly exit). Without
// a home neither exists. And the check, at start, that the data directory can be written at all.
#pragma once
#include "core/app_dirs.hpp"
#include "pm/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace pm::app {

// Whether this run can keep anything: the data directory is created when missing, and a file is
// made and removed in it (a real write, as permission bits do not stop root). The error is the one
// line to show: the directory, or the missing home, and the system's reason.
Result<void> check_data_dir_writable(const core::AppDirs& dirs);

enum class LockAcquireResult { FreshLaunch, ReplacedRunning, CrashRecovery };
std::string_view to_string(LockAcquireResult result);

std::optional<std::filesystem::path> lock_file_path(const core::AppDirs& dirs);
std::optional<std::filesystem::path> last_exit_path(const core::AppDirs& dirs);

// Takes over the data directory: a live earlier instance named by app.lock is killed. Once the
// lock is written, last-exit.json is removed, so a crash after an orderly run is not mistaken for
// a clean exit; `previous_clean_exit` (when given) receives whether the record was there before.
// Blocking (it may wait 300 ms after a kill); never fails.
LockAcquireResult acquire_lock(const core::AppDirs& dirs, bool* previous_clean_exit = nullptr);
// Deletes app.lock only when it names this process.
void release_lock(const core::AppDirs& dirs);
// Writes {"clean":true} to last-exit.json, or removes it for a restart.
void record_clean_exit(const core::AppDirs& dirs, bool restart);

} // namespace pm::app
