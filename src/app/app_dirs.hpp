// app/app_dirs.hpp: the data directory and the two files that describe the running process in
// it: app.lock (the owning instance's pid) and last-exit.json (present after an orderly exit).
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace pm::app {

enum class LockAcquireResult { FreshLaunch, ReplacedRunning, CrashRecovery };
std::string_view to_string(LockAcquireResult result);

// ~/.pelloMarix; none when HOME is unknown.
std::optional<std::filesystem::path> brantovo_data_dir();
std::optional<std::filesystem::path> lock_file_path();
std::optional<std::filesystem::path> last_exit_path();

// Takes over the data directory: a live earlier instance named by app.lock is killed. Once the
// lock is written, last-exit.json is removed, so a crash after an orderly run is not mistaken for
// a clean exit; `previous_clean_exit` (when given) receives whether the record was there before.
// Blocking (it may wait 300 ms after a kill); never fails.
LockAcquireResult acquire_lock(bool* previous_clean_exit = nullptr);
// Deletes app.lock only when it names this process.
void release_lock();
// Writes {"clean":true} to last-exit.json, or removes it for a restart.
void record_clean_exit(bool restart);

} // namespace pm::app
