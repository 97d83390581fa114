// core/config_io.hpp: config.json, the one settings file shared with the sidecars. Changes are
// read-modify-writes under the config.json.lock directory, written through a 0600 temporary
// sibling, a rename and a flush of the directory; an unchanged value writes nothing.
#pragma once
#include "core/app_dirs.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace pm::core {

// <data>/config.json (core::AppDirs::data_or_local: a folder of the current directory when no home is known).
std::filesystem::path config_json_path(const AppDirs& dirs);

// A missing file reads as an empty object; the value is returned as is, object or not.
Result<nlohmann::json> read_config_json(const std::filesystem::path& path);

// Changes the settings value in place; an error text ends the change without writing.
using ConfigChange = std::function<Result<void>(nlohmann::json&)>;

// Read-modify-write under `<file>.lock` (5 s, stale 30 s, retry 50 ms). Returns the value as it
// stands afterwards. `backup` copies the previous file to `<file>.bak`. Blocking: async callers
// run it through runtime::blocking.
Result<nlohmann::json> with_config_lock(const std::filesystem::path& path, bool backup,
                                        const ConfigChange& change);

// Creates or truncates `path` with mode 0600, writes `bytes` and flushes them to disk.
Result<void> write_all_synced(const std::filesystem::path& path, std::string_view bytes);
// Flushes the parent directory of `path`, so a rename inside it is durable.
Result<void> fsync_parent_dir(const std::filesystem::path& path);

// appearanceMode / themeId / themeSelectionExplicit; folds the legacy "theme" key. Objects only.
void normalize_theme_fields(nlohmann::json& value);
// The appearance mode for the main window's start-up; never fails ("system" by default).
std::string read_theme_bootstrap_selection(const std::filesystem::path& path);

// IPC command: flushes a file or directory to disk.
runtime::awaitable<Result<void>> cmd_fsync_path(std::string path, bool directory);

} // namespace pm::core
