#include "core/utils/file_lock.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "platform/spawn.hpp"
#include "runtime/blocking_check.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace pm::core::utils {

namespace {

std::string_view trim_ascii(std::string_view s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::uint64_t wall_ms_now() {
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::string> read_owner(const fs::path& lock_dir) { return read_whole_file(lock_dir / "owner"); }

// The record and its line feed, written whole, or the write's error. A lock whose record is
// missing or cut looks like nobody's: every other writer would wait its whole time-out and only
// break it once it is stale. The folder was made just now by this process, so the record is made
// new in it (0600): anything already at its name was put there by someone else and fails it.
Result<void> write_owner(const fs::path& lock_dir, const std::string& record) {
    UniqueFd fd(::open((lock_dir / "owner").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return error(os_error_text(errno));
    PM_TRY_VOID(write_all(fd.get(), record + "\n"));
    // Some file systems report a full disk only when the file is closed.
    if (::close(fd.release()) != 0) return error(os_error_text(errno));
    return ok();
}

// The same folder (device and inode) as the one `made` was opened on. The descriptor keeps that
// inode from being given to another folder meanwhile.
bool is_folder_made(const fs::path& lock_dir, const UniqueFd& made) {
    struct stat ours {}, now {};
    if (!made || ::fstat(made.get(), &ours) != 0 || ::lstat(lock_dir.c_str(), &now) != 0) return false;
    return ours.st_dev == now.st_dev && ours.st_ino == now.st_ino;
}

// Runs `ps` with the C locale so month names are English, and returns its standard output.
std::optional<std::string> run_ps_lstart(std::int32_t pid) {
    platform::SpawnRequest request;
    request.argv = {"ps", "-p", std::to_string(pid), "-o", "lstart="};
    request.group = platform::ProcessGroup::Ours;
    request.out = platform::Stream::Pipe;
    request.err = platform::Stream::Null;
    request.env.set("LC_ALL", "C");
    auto child = platform::spawn_child(request);
    if (!child) return std::nullopt;
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(child->out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(child->out);
    auto status = platform::wait_for_child(child->pid);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int year, unsigned month, unsigned day) {
    return std::chrono::sys_days{std::chrono::year{year} / month / day}.time_since_epoch().count();
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<unsigned> parse_unsigned(std::string_view s) {
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    return parse_number<unsigned>(s);
}

// This process's start as `ps -p <pid> -o lstart=` prints it, from the fields ps reads: the boot
// time and the start in clock ticks after it, in whole seconds of local time. The program takes
// its first lock during its start, where running ps would cost more than the rest of the lock.
std::optional<std::uint64_t> own_start_from_proc() {
    std::ifstream self("/proc/self/stat");
    std::string line;
    if (!std::getline(self, line)) return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // The start time is field 22; the state after the name is field 3.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    auto ticks = parse_number<std::uint64_t>(field);
    std::ifstream machine("/proc/stat");
    std::optional<std::uint64_t> boot;
    for (std::string entry; !boot && std::getline(machine, entry);)
        if (entry.starts_with("btime ")) boot = parse_number<std::uint64_t>(trim_ascii(std::string_view(entry).substr(6)));
    long hz = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || hz <= 0) return std::nullopt;
    auto secs = static_cast<std::time_t>(*boot + *ticks / static_cast<std::uint64_t>(hz));
    std::tm local{};
    if (!::localtime_r(&secs, &local)) return std::nullopt;
    std::int64_t civil = days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                         static_cast<unsigned>(local.tm_mday)) * 86400 +
                         local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    if (civil < 0) return std::nullopt;
    return static_cast<std::uint64_t>(civil) * 1000;
}

std::uint64_t own_start_ms() {
    static const std::uint64_t start = [] {
        auto live = own_start_from_proc();
        if (!live) live = get_pid_start_time_ms(static_cast<std::int32_t>(::getpid()));
        return live ? *live : wall_ms_now();
    }();
    return start;
}

std::string tombstone_name(const fs::path& lock_dir) {
    std::string name = lock_dir.filename().string();
    if (name.empty()) name = "lock";
    auto now = system_clock::now().time_since_epoch();
    auto pid = static_cast<std::uint32_t>(::getpid());
    std::uint32_t nanos = 0;
    std::uint64_t ms = 0;
    if (now.count() >= 0) {
        nanos = static_cast<std::uint32_t>((duration_cast<nanoseconds>(now) % seconds(1)).count());
        ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(now).count());
    }
    char nonce[16];
    std::snprintf(nonce, sizeof nonce, "%08x", pid ^ nanos);
    return name + ".stale-" + std::to_string(pid) + "-" + std::to_string(ms) + "-" + nonce;
}

enum class Probe { Alive, Gone, Unknown };

Probe probe_pid(std::int32_t pid) {
    if (::kill(pid, 0) == 0) return Probe::Alive;
    return errno == ESRCH ? Probe::Gone : Probe::Unknown;
}

// Whether the owner record says the holder is gone (so the lock may be broken).
bool holder_is_gone(const fs::path& lock_dir, std::string_view owner) {
    bool known_kind = owner.size() > 4 &&
                      (owner.substr(0, 5) == "node:" ||
                       (owner.substr(0, kLockOwnerKind.size()) == kLockOwnerKind &&
                        owner.size() > kLockOwnerKind.size() && owner[kLockOwnerKind.size()] == ':'));
    if (!known_kind) return true;

    std::vector<std::string_view> fields;
    std::string_view rest = owner.substr(5);
    for (;;) {
        auto colon = rest.find(':');
        fields.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    auto pid = parse_number<std::int32_t>(fields[0]);
    // A pid of 0 or below would probe a whole process group (or every process) and always look
    // alive; no holder has such a pid, so the record is as good as unrecognisable.
    if (!pid || *pid <= 0) return true;

    Probe probe = probe_pid(*pid);
    if (probe == Probe::Gone) return true;
    if (probe == Probe::Unknown || fields.size() == 1) return false;

    auto declared = parse_number<std::uint64_t>(fields[1]);
    if (!declared || (!fields[1].empty() && fields[1].front() == '-')) return false;
    auto live = get_pid_start_time_ms(*pid);
    if (!live) return false;
    std::uint64_t skew = *live > *declared ? *live - *declared : *declared - *live;
    if (skew <= 2000) return false;
    core::unified_log(core::LogLevel::Warn,
                      "[file-lock] pid " + std::to_string(*pid) + " reused (declaredStart=" +
                          std::to_string(*declared) + " liveStart=" + std::to_string(*live) +
                          " skew=" + std::to_string(skew) + "ms); breaking lock " +
                          lock_dir.string());
    return true;
}

// `made`: the lock folder this process created, opened right after its mkdir.
void release(const fs::path& lock_dir, const UniqueFd& made) {
    std::error_code ec;
    auto owner = read_owner(lock_dir);
    if (!owner) {
        fs::remove_all(lock_dir, ec);
        return;
    }
    std::string_view trimmed = trim_ascii(*owner);
    // An empty record in the folder we made is still ours (its write came to nothing): left in
    // place, it would hold every other writer off until it is stale.
    if (trimmed == own_lock_owner_record() || (trimmed.empty() && is_folder_made(lock_dir, made))) {
        fs::remove_all(lock_dir, ec);
        return;
    }
    core::unified_log(core::LogLevel::Warn,
                      "[file-lock] our lock at " + lock_dir.string() +
                          " was broken as stale; not deleting current holder's lock (owner=" +
                          std::string(trimmed) + ")");
}

// Releases the lock on every way out of the locked work, a throw included: a lock left held by
// a live process is never stale, so every later writer of the file, here and in the sidecars,
// would wait out its time-out and fail until the program ends.
class HeldLock {
public:
    HeldLock(const fs::path& lock_dir, const UniqueFd& made) : lock_dir_(lock_dir), made_(made) {}
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() {
        try {
            release(lock_dir_, made_);
        } catch (...) {
            // Only an allocation can throw here; a destructor that threw while the work's own
            // exception unwinds would end the process.
        }
    }

private:
    const fs::path& lock_dir_;
    const UniqueFd& made_;
};

} // namespace

FileLockError FileLockError::busy(fs::path path, milliseconds timeout) {
    FileLockError e;
    e.kind = Kind::Busy;
    e.path = std::move(path);
    e.timeout = timeout;
    return e;
}

FileLockError FileLockError::io(std::string error) {
    FileLockError e;
    e.kind = Kind::Io;
    e.io_error = std::move(error);
    return e;
}

std::string FileLockError::text() const {
    if (kind == Kind::Busy) {
        return "[file-lock] File busy: could not acquire lock " + path.string() + " within " +
               std::to_string(timeout.count()) + "ms; retry";
    }
    return "[file-lock] I/O error: " + io_error;
}

const std::string& own_lock_owner_record() {
    static const std::string record = std::string(kLockOwnerKind) + ":" +
                                      std::to_string(::getpid()) + ":" +
                                      std::to_string(own_start_ms());
    return record;
}

FileLockResult<void> with_file_lock_blocking(const fs::path& lock_dir, FileLockOptions options,
                                             const LockedWork& work) {
    runtime::assert_blocking_allowed("core::utils::with_file_lock_blocking");
    std::error_code ec;
    // A folder made here is one of the data folder's (a workspace a lock lies in is there
    // already), so it is 0700.
    if (lock_dir.has_parent_path()) {
        if (auto made = create_private_folders(lock_dir.parent_path()); !made)
            return tl::unexpected(FileLockError::io(made.error().reason()));
    }
    const std::string& record = own_lock_owner_record();
    const auto start = runtime::now();
    for (;;) {
        if (::mkdir(lock_dir.c_str(), 0700) == 0) {
            const UniqueFd made(::open(lock_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // A lock nobody can tell as ours is given up at once, with the write's error (a full
            // disk, say), rather than held.
            if (auto written = write_owner(lock_dir, record); !written) {
                fs::remove_all(lock_dir, ec);
                return tl::unexpected(FileLockError::io(written.error()));
            }
            Result<void> outcome;
            {
                const HeldLock held(lock_dir, made);
                outcome = work();
            }
            if (!outcome) return tl::unexpected(FileLockError::io(outcome.error()));
            return {};
        }
        if (errno != EEXIST) return tl::unexpected(FileLockError::io(std::strerror(errno)));
        if (try_break_stale_lock(lock_dir, options.stale_after)) continue;
        if (runtime::now() - start >= options.timeout) {
            return tl::unexpected(FileLockError::busy(lock_dir, options.timeout));
        }
        runtime::sleep_blocking(options.retry_interval);
    }
}

runtime::awaitable<FileLockResult<void>> with_file_lock(fs::path lock_dir, FileLockOptions options,
                                                        LockedWork work) {
    try {
        co_return co_await runtime::blocking(
            [&] { return with_file_lock_blocking(lock_dir, options, work); });
    } catch (const std::exception& e) {
        co_return tl::unexpected(FileLockError::io(std::string("file-lock join error: ") + e.what()));
    }
}

bool try_break_stale_lock(const fs::path& lock_dir, milliseconds stale_after) {
    struct stat st {};
    if (::lstat(lock_dir.c_str(), &st) != 0) return true;
    auto mtime = system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    auto now = system_clock::now();
    if (mtime > now) return false;
    auto age = duration_cast<milliseconds>(now - mtime);
    if (age <= stale_after) return false;

    std::string owner_text = read_owner(lock_dir).value_or(std::string());
    std::string owner(trim_ascii(owner_text));
    if (!holder_is_gone(lock_dir, owner)) return false;

    core::unified_log(core::LogLevel::Warn,
                      "[file-lock] Breaking stale lock " + lock_dir.string() + " (age=" +
                          std::to_string(age.count()) + "ms owner=" +
                          (owner.empty() ? std::string("unknown") : owner) + ")");
    fs::path tombstone = lock_dir.parent_path() / tombstone_name(lock_dir);
    if (::rename(lock_dir.c_str(), tombstone.c_str()) == 0) {
        std::error_code ec;
        fs::remove_all(tombstone, ec);
        return true;
    }
    return errno == ENOENT;
}

std::optional<std::uint64_t> parse_lstart_ms(std::string_view text) {
    std::vector<std::string_view> fields;
    std::string_view rest = trim_ascii(text);
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
        fields.push_back(rest.substr(0, end));
        rest = trim_ascii(rest.substr(end));
    }
    if (fields.size() < 5) return std::nullopt;

    static constexpr std::array<std::string_view, 12> kMonths{
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    unsigned month = 0;
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        if (fields[1] == kMonths[i]) month = i + 1;
    }
    if (month == 0) return std::nullopt;
    auto day = parse_unsigned(fields[2]);
    if (!day) return std::nullopt;

    std::array<unsigned, 3> hms{};
    std::string_view time = fields[3];
    for (int i = 0; i < 3; ++i) {
        auto colon = time.find(':');
        if ((i < 2) == (colon == std::string_view::npos)) return std::nullopt;
        auto part = parse_unsigned(time.substr(0, colon));
        if (!part) return std::nullopt;
        hms[static_cast<std::size_t>(i)] = *part;
        time = colon == std::string_view::npos ? std::string_view() : time.substr(colon + 1);
    }
    std::string_view year_text = fields[4];
    if (!year_text.empty() && year_text.front() == '+') year_text.remove_prefix(1);
    auto year = parse_number<std::int64_t>(year_text);
    // Past the calendar's years (±32767) a date has no day count; the day is added as days.
    if (!year || *year < static_cast<int>(std::chrono::year::min()) || *year > static_cast<int>(std::chrono::year::max()) ||
        *day > 1000000)
        return std::nullopt;

    std::int64_t secs = days_from_civil(static_cast<int>(*year), month, 1) * 86400 +
                        (static_cast<std::int64_t>(*day) - 1) * 86400 +
                        static_cast<std::int64_t>(hms[0]) * 3600 +
                        static_cast<std::int64_t>(hms[1]) * 60 + static_cast<std::int64_t>(hms[2]);
    if (secs < 0) return std::nullopt;
    return static_cast<std::uint64_t>(secs) * 1000;
}

std::optional<std::uint64_t> get_pid_start_time_ms(std::int32_t pid) {
    auto out = run_ps_lstart(pid);
    if (!out) return std::nullopt;
    return parse_lstart_ms(*out);
}

} // namespace pm::core::utils
