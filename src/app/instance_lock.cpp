#include "app/instance_lock.hpp"

#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "core/process_cleanup.hpp"
#include "core/utils/file_io.hpp"
#include "runtime/runtime.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace pm::app {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;

namespace {

constexpr std::string_view kCleanExitRecord = R"({"clean":true})";

std::string_view trim_white(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    text = trim_white(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string own_pid() { return std::to_string(static_cast<std::uint32_t>(::getpid())); }

} // namespace

std::string_view to_string(LockAcquireResult result) {
    switch (result) {
    case LockAcquireResult::FreshLaunch: return "FreshLaunch";
    case LockAcquireResult::ReplacedRunning: return "ReplacedRunning";
    case LockAcquireResult::CrashRecovery: return "CrashRecovery";
    }
    return "FreshLaunch";
}

Result<void> check_data_dir_writable(const core::AppDirs& dirs) {
    auto dir = dirs.home_data();
    if (!dir) return error("no home folder is known (HOME is unset or empty), so there is no data folder to keep anything in");
    auto refused = [&](const std::string& why) { return error("cannot write the data folder " + dir->string() + ": " + why); };
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return refused(ec.message());
    auto probe = *dir / (".write-check-" + own_pid());
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return refused(std::strerror(errno));
    ::close(fd);
    if (::unlink(probe.c_str()) != 0) return refused(std::strerror(errno));
    return ok();
}

std::optional<fs::path> lock_file_path(const core::AppDirs& dirs) {
    auto dir = dirs.home_data();
    if (!dir) return std::nullopt;
    return *dir / "app.lock";
}

std::optional<fs::path> last_exit_path(const core::AppDirs& dirs) {
    auto dir = dirs.home_data();
    if (!dir) return std::nullopt;
    return *dir / "last-exit.json";
}

LockAcquireResult acquire_lock(const core::AppDirs& dirs, bool* previous_clean_exit) {
    if (previous_clean_exit) *previous_clean_exit = false;
    auto path = lock_file_path(dirs);
    if (!path) return LockAcquireResult::FreshLaunch;
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);

    LockAcquireResult result = LockAcquireResult::FreshLaunch;
    if (auto text = core::utils::read_whole_file(*path)) {
        result = LockAcquireResult::CrashRecovery;
        auto pid = parse_pid(*text);
        if (pid && *pid != static_cast<std::uint32_t>(::getpid()) && *pid != 0 &&
            ::kill(static_cast<pid_t>(*pid), 0) == 0 && core::process_cleanup::is_brantovo_pid(*pid)) {
            unified_log(LogLevel::Warn, "[app-lock] Killing stale pelloMarix instance (PID " + std::to_string(*pid) +
                                            ") before acquiring lock");
            ::kill(static_cast<pid_t>(*pid), SIGKILL);
            runtime::sleep_blocking_real(std::chrono::milliseconds(300));
            result = LockAcquireResult::ReplacedRunning;
        }
    }

    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << own_pid();
    out.close();
    if (!out) {
        unified_log(LogLevel::Error, std::string("[app-lock] Failed to write lock file: ") + std::strerror(errno));
        return result;
    }
    unified_log(LogLevel::Info, "[app-lock] Lock acquired (PID " + own_pid() + ", prior=" + std::string(to_string(result)) + ")");

    // The record describes the run that just ended; keeping it would let a crash of this run
    // look like a clean exit to the next start.
    if (auto record = last_exit_path(dirs)) {
        if (previous_clean_exit) *previous_clean_exit = fs::exists(*record, ec);
        fs::remove(*record, ec);
    }
    return result;
}

void release_lock(const core::AppDirs& dirs) {
    auto path = lock_file_path(dirs);
    if (!path) return;
    auto text = core::utils::read_whole_file(*path);
    if (!text) return;
    if (trim_white(*text) != own_pid()) return;
    std::error_code ec;
    if (fs::remove(*path, ec) && !ec) unified_log(LogLevel::Info, "[app-lock] Lock released (PID " + own_pid() + ")");
}

void record_clean_exit(const core::AppDirs& dirs, bool restart) {
    auto found = last_exit_path(dirs);
    if (!found) return;
    const auto& path = *found;
    auto fail = [](const std::string& why) {
        unified_log(LogLevel::Warn, "[app-lock] Failed to record clean-exit marker: " + why);
    };
    if (restart) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(std::strerror(errno));
        return;
    }
    // Through a temporary sibling and a rename, so that a full disk leaves the record whole or
    // absent, never an empty or cut file.
    auto temp = path;
    temp += ".tmp";
    auto written = [&]() -> Result<void> {
        core::utils::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd) return error(core::utils::os_error_text(errno));
        PM_TRY_VOID(core::utils::write_all(fd.get(), kCleanExitRecord));
        if (::fsync(fd.get()) != 0) return error(core::utils::os_error_text(errno));
        if (::close(fd.release()) != 0) return error(core::utils::os_error_text(errno));
        return ok();
    }();
    if (!written) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(written.error());
    }
    if (auto renamed = core::utils::rename_or_remove(temp, path)) return fail(core::utils::os_error_text(renamed));
    // The rename itself reaches the disk with the folder's next flush; a failed flush leaves it
    // in place all the same.
    (void)core::fsync_parent_dir(path);
    unified_log(LogLevel::Info, "[app-lock] Clean-exit marker recorded");
}

} // namespace pm::app
