// core/config_io.hpp: config.json, the one settings file shared with the sidecars, and its one
// door: every part of the program takes the file's path, its parsed value, its fall-back copies
// or its siblings' names from here, each reading it by the rules it has always had
// (ConfigReadOptions). Changes are read-modify-writes under the config.json.lock directory,
// written through core::utils' one writer (a 0600 temporary of its own, a rename and a flush of
// the folder); an unchanged value writes nothing.
#pragma once
#include "core/app_dirs.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <time.h>

namespace pm::core {

// The file's name and the names the door keeps beside it in its folder, for the tables that keep
// them from being handed out (workspace_files' protected entries): the backup, the lock folder,
// the fall-back temporary the readers take, and the prefixes every temporary of a write (of the
// file and of its backup) begins with, as core::utils::temporary_name_prefix names them.
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::array<std::string_view, 3> kConfigSiblingNames = {"config.json.bak", "config.json.lock",
                                                                         "config.json.tmp"};
inline constexpr std::array<std::string_view, 2> kConfigTemporaryPrefixes = {"config.json.tmp.",
                                                                              "config.json.bak.tmp."};

// The file in each form its callers keep: in the data folder `data_dir`; none when there is no
// data folder (no home is known, as AppDirs::home_data() gives); and in AppDirs::data_or_local(),
// a folder of the current directory when no home is known.
std::filesystem::path config_json_path(const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> config_json_path(const std::optional<std::filesystem::path>& data_dir);
std::filesystem::path config_json_path(const AppDirs& dirs);

// How one caller reads the file.
struct ConfigReadOptions {
    // A key repeated in an object fails the parse; otherwise the last one wins.
    bool refuse_duplicate_keys = false;
    // Bytes that are not UTF-8 make the file unreadable ("stream did not contain valid UTF-8").
    bool require_utf8 = false;
    // Every leading byte-order mark is skipped, not only the first.
    bool skip_every_bom = false;
};

// Why a read gave no value: the step that failed, its errno (0 for a path that is no regular
// file, for text that is not UTF-8 and for a parse error) and the text readers report.
struct ConfigReadFailure {
    enum class Step { status, open, read, text, parse };
    Step step = Step::status;
    int code = 0;
    std::string reason;
    // Nothing is at the path: the file, or a folder above it, is missing.
    bool missing() const;
};

// The file as one stat saw it; a write in place or a replacement gives another stamp.
struct ConfigFileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    // Both the change and the modification time lay more than 2 s before the stat began
    // (utils::file_times_settled). File times may move in steps as coarse as a second, so a
    // same-size write in place soon after an unsettled stat may leave the stamp as it was; after
    // a settled one it cannot.
    bool settled = false;
    bool operator==(const ConfigFileStamp& other) const;  // the file's fields, not `settled`
    // An outcome read from the file at this stamp may be served again for a file a later stat
    // saw as `now`: this stamp is settled and the file is the same.
    bool still_holds(const ConfigFileStamp& now) const;
};

// One stat of the file; a failure of the status step when it fails.
Result<ConfigFileStamp, ConfigReadFailure> stat_config_file(const std::filesystem::path& path);
// The stamp of the file a stat gave as `st`, for a read that began at `read_began` (the system
// clock, as file times are).
ConfigFileStamp config_file_stamp(const struct stat& st, const struct timespec& read_began);

// Reads and parses the file at `path`: a stat (its stamp goes to `stamp`), a non-blocking open of
// a regular file only (a FIFO in its place is "Not a regular file", never waited on), the whole
// file (no size limit), the UTF-8 check when asked, the byte-order mark, and pm's parser with its
// nesting limit.
Result<nlohmann::json, ConfigReadFailure> read_config_file(const std::filesystem::path& path,
                                                           const ConfigReadOptions& options = {},
                                                           ConfigFileStamp* stamp = nullptr);

// A reader's verdict on one candidate of the fall-back: its label ("main", "bak", "tmp") and its
// parsed value or parse error; true takes it.
using ConfigCandidate = std::function<bool(const std::string& label, Result<nlohmann::json>& parsed)>;
// Reads config.json of `data_dir`, then config.json.bak (the writer's backup), then
// config.json.tmp, each with `options`, until `accept` takes one: a candidate that cannot be read
// is passed over without a word. The label taken, or none.
std::optional<std::string> read_config_with_fall_back(const std::filesystem::path& data_dir,
                                                      const ConfigReadOptions& options,
                                                      const ConfigCandidate& accept);

// The stats and opens of the file the door has made in this process, for measuring what a
// caller that keeps a value read from it saves.
struct ConfigFileCounts {
    std::uint64_t stats = 0;
    std::uint64_t opens = 0;
};
ConfigFileCounts config_file_counts();

// A missing file reads as an empty object; the value is returned as is, object or not. Any
// bytes are taken (no UTF-8 check).
Result<nlohmann::json> read_config_json(const std::filesystem::path& path);

// Changes the settings object in place; an error text ends the change without writing.
using ConfigChange = std::function<Result<void>(nlohmann::json&)>;

// Read-modify-write under `<file>.lock` (5 s, stale 30 s, retry 50 ms). Returns the value as it
// stands afterwards. A file that cannot be read, or whose top level is not an object ("[config-io]
// Cannot parse config.json: the top level is not an object"), ends it before the change runs and
// is never written over. `backup` replaces `<file>.bak` with the previous file. Each is written
// through utils::replace_file (0600, a temporary of its own under kConfigTemporaryPrefixes[0]).
// Blocking: async callers run it through runtime::blocking.
Result<nlohmann::json> with_config_lock(const std::filesystem::path& path, bool backup,
                                        const ConfigChange& change);

// Replaces `path` whole with `bytes`, mode 0600, through utils::replace_file: never truncated in
// place, never written through a link. Errors: "[config-io] Cannot open tmp config: ", "Cannot
// write tmp config: ", "Cannot fsync tmp config: ", "Cannot rename tmp config: " or "Cannot
// fsync config dir: ", each after "[config-io] " and followed by the system's error.
Result<void> write_all_synced(const std::filesystem::path& path, std::string_view bytes);
// Flushes the parent directory of `path` (utils::flush_folder), so a rename inside it is durable.
// Error: "[config-io] Cannot fsync config dir: " and the error.
Result<void> fsync_parent_dir(const std::filesystem::path& path);

// appearanceMode / themeId / themeSelectionExplicit; folds the legacy "theme" key. Objects only.
void normalize_theme_fields(nlohmann::json& value);
// The appearance mode for the main window's start-up; never fails ("system" by default).
std::string read_theme_bootstrap_selection(const std::filesystem::path& path);

// IPC command: flushes a file or directory to disk.
runtime::awaitable<Result<void>> cmd_fsync_path(std::string path, bool directory);

} // namespace pm::core
