#include "core/config_io.hpp"

#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/file_lock.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "runtime/blocking_check.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pm::core {

namespace {

constexpr utils::FileLockOptions kConfigLockOptions{std::chrono::milliseconds(5000),
                                                    std::chrono::milliseconds(30000),
                                                    std::chrono::milliseconds(50)};
constexpr std::string_view kDefaultThemeId = "codex";

std::atomic<std::uint64_t> g_stats{0};
std::atomic<std::uint64_t> g_opens{0};

std::int64_t timespec_ns(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

constexpr std::string_view kNotAnObjectText = "[config-io] Cannot parse config.json: the top level is not an object";

std::string os_error() { return std::strerror(errno); }

// The writer's failure as the settings' texts have always put it: the step, then the system's
// own words for the error.
std::string write_failure_text(const utils::WriteFailure& failure) {
    const char* step = "";
    switch (failure.step) {
    case utils::WriteFailure::Step::create: step = "[config-io] Cannot open tmp config: "; break;
    case utils::WriteFailure::Step::write: step = "[config-io] Cannot write tmp config: "; break;
    case utils::WriteFailure::Step::flush: step = "[config-io] Cannot fsync tmp config: "; break;
    case utils::WriteFailure::Step::refused:  // no check is asked for
    case utils::WriteFailure::Step::rename: step = "[config-io] Cannot rename tmp config: "; break;
    case utils::WriteFailure::Step::flush_folder: step = "[config-io] Cannot fsync config dir: "; break;
    }
    return step + (failure.code != 0 ? std::string(std::strerror(failure.code)) : failure.text());
}

fs::path sibling(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

bool valid_mode(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return s == "dark" || s == "light" || s == "system";
}

Result<void> fsync_fd_path(const std::string& path, bool directory) {
    const std::string cannot_open =
        directory ? "[config-io] Cannot open dir for fsync: " : "[config-io] Cannot open file for fsync: ";
    if (path.find('\0') != std::string::npos) return error(cannot_open + "Path contains a NUL byte");
    // Non-blocking: opening a FIFO would otherwise wait for a writer for good, holding a thread
    // of the blocking pool.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return error(cannot_open + os_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        ::close(fd);
        return error(cannot_open + "Not a regular file or directory");
    }
    int rc = ::fsync(fd);
    std::string why = rc != 0 ? os_error() : std::string();
    ::close(fd);
    if (rc != 0) {
        return error(std::string(directory ? "[config-io] Cannot fsync dir: "
                                           : "[config-io] Cannot fsync file: ") +
                     why);
    }
    return ok();
}

} // namespace

fs::path config_json_path(const fs::path& data_dir) { return data_dir / kConfigFileName; }

std::optional<fs::path> config_json_path(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    return config_json_path(*data_dir);
}

fs::path config_json_path(const AppDirs& dirs) { return config_json_path(dirs.data_or_local()); }

bool ConfigReadFailure::missing() const {
    return (step == Step::status || step == Step::open) && (code == ENOENT || code == ENOTDIR);
}

bool ConfigFileStamp::operator==(const ConfigFileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified_ns == other.modified_ns && changed_ns == other.changed_ns;
}

ConfigFileStamp config_file_stamp(const struct stat& st, const struct timespec& read_began) {
    ConfigFileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.modified_ns = timespec_ns(st.st_mtim);
    stamp.changed_ns = timespec_ns(st.st_ctim);
    stamp.settled = utils::file_times_settled(st, read_began);
    return stamp;
}

bool ConfigFileStamp::still_holds(const ConfigFileStamp& now) const { return settled && *this == now; }

Result<ConfigFileStamp, ConfigReadFailure> stat_config_file(const fs::path& path) {
    // Also when nothing is read after it: a caller whose reads are kept trips the check on every
    // call, not only when the file has changed.
    runtime::assert_blocking_allowed("core::stat_config_file");
    struct timespec began {};
    ::clock_gettime(CLOCK_REALTIME, &began);
    struct stat st {};
    g_stats.fetch_add(1, std::memory_order_relaxed);
    if (::stat(path.c_str(), &st) != 0)
        return tl::unexpected(ConfigReadFailure{ConfigReadFailure::Step::status, errno, std::strerror(errno)});
    return config_file_stamp(st, began);
}

Result<Json, ConfigReadFailure> read_config_file(const fs::path& path, const ConfigReadOptions& options,
                                                 ConfigFileStamp* stamp) {
    runtime::assert_blocking_allowed("core::read_config_file");
    using Failed = tl::unexpected<ConfigReadFailure>;
    using Step = ConfigReadFailure::Step;
    auto seen = stat_config_file(path);
    if (!seen) return Failed(std::move(seen.error()));
    if (stamp) *stamp = *seen;
    // A FIFO in its place must not stop the reader until someone writes to it.
    g_opens.fetch_add(1, std::memory_order_relaxed);
    auto in = utils::open_regular_file(path, O_RDONLY);
    if (!in) return Failed(ConfigReadFailure{Step::open, in.error().code, in.error().reason()});
    const auto reserve = seen->size > 0 ? static_cast<std::size_t>(seen->size) : 0;
    auto text = utils::read_up_to(in->get(), std::numeric_limits<std::uint64_t>::max(), reserve);
    if (!text) return Failed(ConfigReadFailure{Step::read, 0, text.error()});
    if (options.require_utf8 && !is_valid_utf8(*text))
        return Failed(ConfigReadFailure{Step::text, 0, "stream did not contain valid UTF-8"});
    std::string_view body = options.skip_every_bom ? utils::strip_every_bom(*text) : utils::strip_bom(*text);
    auto parsed = options.refuse_duplicate_keys ? parse_json_strict(body) : parse_json(body);
    if (!parsed) return Failed(ConfigReadFailure{Step::parse, 0, std::move(parsed.error())});
    return std::move(*parsed);
}

std::optional<std::string> read_config_with_fall_back(const fs::path& data_dir, const ConfigReadOptions& options,
                                                      const ConfigCandidate& accept) {
    // The writer's backup first, the temporary a writer may have left only as the last resort.
    static constexpr std::string_view kCandidates[][2] = {{"", "main"}, {".bak", "bak"}, {".tmp", "tmp"}};
    const fs::path main = config_json_path(data_dir);
    for (const auto& [suffix, label] : kCandidates) {
        auto read = read_config_file(sibling(main, suffix), options);
        if (!read && read.error().step != ConfigReadFailure::Step::parse) continue;
        Result<Json> parsed = read ? Result<Json>(std::move(*read)) : Result<Json>(error(std::move(read.error().reason)));
        if (accept(std::string(label), parsed)) return std::string(label);
    }
    return std::nullopt;
}

ConfigFileCounts config_file_counts() {
    return {g_stats.load(std::memory_order_relaxed), g_opens.load(std::memory_order_relaxed)};
}

Result<Json> read_config_json(const fs::path& path) {
    runtime::assert_blocking_allowed("core::read_config_json");
    auto read = read_config_file(path);
    if (read) return std::move(*read);
    const auto& failure = read.error();
    switch (failure.step) {
    case ConfigReadFailure::Step::status: return Json::object();
    case ConfigReadFailure::Step::parse: return error("[config-io] Cannot parse config.json: " + failure.reason);
    default: return error("[config-io] Cannot read config.json: " + failure.reason);
    }
}

Result<void> write_all_synced(const fs::path& path, std::string_view bytes) {
    if (auto written = utils::replace_file(path, bytes, {.mode = 0600}); !written)
        return error(write_failure_text(written.error()));
    return ok();
}

Result<void> fsync_parent_dir(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return ok();
    if (auto flushed = utils::flush_folder(parent); !flushed) return error("[config-io] Cannot fsync config dir: " + flushed.error());
    return ok();
}

void normalize_theme_fields(Json& value) {
    if (!value.is_object()) return;
    std::string mode = "system";
    if (auto it = value.find("appearanceMode"); it != value.end() && valid_mode(*it)) {
        mode = it->get<std::string>();
    } else if (auto legacy = value.find("theme"); legacy != value.end() && valid_mode(*legacy)) {
        mode = legacy->get<std::string>();
    }

    std::string theme_id(kDefaultThemeId);
    bool explicit_choice = false;
    auto id = value.find("themeId");
    std::string trimmed;
    if (id != value.end() && id->is_string()) {
        trimmed = std::string(text::trim(id->get_ref<const std::string&>()));
    }
    if (!trimmed.empty()) {
        auto flag = value.find("themeSelectionExplicit");
        if (flag != value.end() && flag->is_boolean()) {
            if (flag->get<bool>()) {
                theme_id = trimmed;
                explicit_choice = true;
            }
        } else if (trimmed != "brantovo-default") {
            theme_id = trimmed;
            explicit_choice = true;
        }
    }

    value["appearanceMode"] = mode;
    value["themeId"] = theme_id;
    value["themeSelectionExplicit"] = explicit_choice;
    value.erase("theme");
}

std::string read_theme_bootstrap_selection(const fs::path& path) {
    auto read = read_config_json(path);
    Json value = read ? std::move(*read) : Json::object();
    normalize_theme_fields(value);
    if (value.is_object()) {
        if (auto it = value.find("appearanceMode"); it != value.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return "system";
}

Result<Json> with_config_lock(const fs::path& path, bool backup, const ConfigChange& change) {
    runtime::assert_blocking_allowed("core::with_config_lock");
    if (path.has_parent_path())
        if (auto made = utils::create_private_folders(path.parent_path()); !made)
            return error("[config-io] Cannot create config dir: " + made.error().reason());

    Json result;
    // A failure under the lock is reported as itself ("[config-io] <message>"), not wrapped as
    // a lock I/O error.
    std::optional<std::string> inner;
    auto locked = utils::with_file_lock_blocking(
        sibling(path, ".lock"), kConfigLockOptions, [&]() -> Result<void> {
            auto read = read_config_json(path);
            if (!read) {
                inner = read.error();
                return error(read.error());
            }
            // Every writer's change takes an object; anything else is a file someone else made,
            // which is never written over.
            if (!read->is_object()) {
                inner = std::string(kNotAnObjectText);
                return error(*inner);
            }
            Json value = std::move(*read);
            normalize_theme_fields(value);
            const Json before = value;
            if (auto changed = change(value); !changed) {
                inner = "[config-io] " + changed.error();
                return error(changed.error());
            }
            normalize_theme_fields(value);
            if (value == before) {
                result = std::move(value);
                return ok();
            }

            const std::string text = to_pretty_sorted(value);
            if (backup) {
                // Replaced whole like the file itself, so a crash leaves the old backup or the
                // new one, and 0600 afresh, as it holds the same secrets (a failed copy is
                // ignored, as before).
                if (auto old_bytes = utils::read_whole_file(path))
                    (void)utils::replace_file(sibling(path, ".bak"), *old_bytes, {.mode = 0600});
            }
            if (auto written = utils::replace_file(path, text, {.mode = 0600}); !written)
                return error(write_failure_text(written.error()));
            result = std::move(value);
            return ok();
        });
    if (!locked) {
        if (inner) return error(std::move(*inner));
        const auto& failure = locked.error();
        if (failure.kind == utils::FileLockError::Kind::Busy) return error(failure.text());
        return error("[config-io] " + failure.text());
    }
    return result;
}

runtime::awaitable<Result<void>> cmd_fsync_path(std::string path, bool directory) {
    try {
        co_return co_await runtime::blocking([&] { return fsync_fd_path(path, directory); });
    } catch (const std::exception& e) {
        co_return error(std::string("[config-io] fsync task failed: ") + e.what());
    }
}

} // namespace pm::core
