// core/utils/file_lock.hpp: cross-process locks as directories next to the locked file. Creating
// a directory is atomic, so the sidecars (owner kind "node") and this program (kind "core") can
// share files without any OS locking call. The holder writes "<kind>:<pid>:<start ms>" into
// `<lock>/owner`, which lets waiters break locks whose holder has died.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pm::core::utils {

inline constexpr std::string_view kLockOwnerKind = "core";

struct FileLockOptions {
    std::chrono::milliseconds timeout{5000};
    std::chrono::milliseconds stale_after{30000};
    std::chrono::milliseconds retry_interval{50};
};

struct FileLockError {
    enum class Kind { Busy, Io };
    Kind kind = Kind::Io;
    std::filesystem::path path;               // Busy: the lock directory
    std::chrono::milliseconds timeout{0};     // Busy: the time-out that ran out
    std::string io_error;                     // Io: the error's own text

    static FileLockError busy(std::filesystem::path path, std::chrono::milliseconds timeout);
    static FileLockError io(std::string error);
    // "[file-lock] File busy: could not acquire lock <path> within <ms>ms; retry" or
    // "[file-lock] I/O error: <error>".
    std::string text() const;
};

template <class T>
using FileLockResult = Result<T, FileLockError>;

// The work's error is an I/O error text; it comes back as Io after the lock is released.
using LockedWork = std::function<Result<void>()>;

// Takes `lock_dir`, runs `work`, releases. Waits (sleeping `retry_interval` of program time)
// up to `timeout`. A lock whose owner record cannot be written whole (a full disk) is removed
// again and fails at once as Io with the write's error. The release removes the folder when it
// holds this process's record, or an empty one in the folder this call made. Blocks the thread:
// never call it on an async worker.
FileLockResult<void> with_file_lock_blocking(const std::filesystem::path& lock_dir,
                                             FileLockOptions options, const LockedWork& work);
// The same on the blocking pool.
runtime::awaitable<FileLockResult<void>> with_file_lock(std::filesystem::path lock_dir,
                                                        FileLockOptions options, LockedWork work);

// True when the lock is gone or was broken (try again at once); false when it must be waited for.
bool try_break_stale_lock(const std::filesystem::path& lock_dir,
                          std::chrono::milliseconds stale_after);

// Start time of a process in ms, from `ps -p <pid> -o lstart=` (LC_ALL=C); the printed local
// time is counted as if it were UTC.
std::optional<std::uint64_t> get_pid_start_time_ms(std::int32_t pid);
// The parsing half of the above: "Thu Mar  7 10:11:12 2024" -> ms.
std::optional<std::uint64_t> parse_lstart_ms(std::string_view text);

// "core:<pid>:<start ms>": the record every lock of this process carries.
const std::string& own_lock_owner_record();

} // namespace pm::core::utils
