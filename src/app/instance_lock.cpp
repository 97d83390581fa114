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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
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
    if (auto made = core::utils::create_private_folders(*dir); !made) return refused(made.error().reason());
    auto probe = *dir / (".write-check-" + own_pid());
    // Made new, never opened through what a crash of a process with our pid left there.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST && ::unlink(probe.c_str()) == 0)
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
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

namespace {

// A data folder an older version (or the umask) left open to every user of the machine holds
// chats, tokens and logs: it is narrowed to its owner, once, with a line saying so.
void narrow_data_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return;
    if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
        unified_log(LogLevel::Warn, "[app-lock] Cannot narrow the data folder " + dir.string() + " to its owner: " +
                                        core::utils::os_error_text(errno));
        return;
    }
    char was[8];
    std::snprintf(was, sizeof was, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    unified_log(LogLevel::Info, "[app-lock] The data folder " + dir.string() + " was open to other users (mode " + was +
                                    "); narrowed to its owner (0700)");
}

} // namespace

LockAcquireResult acquire_lock(const core::AppDirs& dirs, bool* previous_clean_exit) {
    if (previous_clean_exit) *previous_clean_exit = false;
    auto path = lock_file_path(dirs);
    if (!path) return LockAcquireResult::FreshLaunch;
    std::error_code ec;
    (void)core::utils::create_private_folders(path->parent_path());
    narrow_data_dir(path->parent_path());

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

    if (auto written = core::utils::replace_file(*path, own_pid(), {.mode = 0600}); !written) {
        unified_log(LogLevel::Error, "[app-lock] Failed to write lock file: " + written.error().text());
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
    // A full disk leaves the record whole or absent, never an empty or cut file. A failed flush
    // of the folder leaves the renamed record in place all the same.
    if (auto written = core::utils::replace_file(path, kCleanExitRecord, {.mode = 0600});
        !written && written.error().step != core::utils::WriteFailure::Step::flush_folder)
        return fail(written.error().text());
    unified_log(LogLevel::Info, "[app-lock] Clean-exit marker recorded");
}

} // namespace pm::app
