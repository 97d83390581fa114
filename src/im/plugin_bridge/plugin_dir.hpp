// im/plugin_bridge/plugin_dir.hpp: where installed plugins live, the per-directory install lock,
// and the program's SDK shim copied into every plugin directory as `node_modules/openclaw`.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace pm::im::plugin_bridge {

// The OpenClaw SDK version the shipped shim implements; plugin requirements compare against it.
inline constexpr std::string_view kSupportedSdkVersion = "2026.6.29";

// <data>/openclaw-plugins of the data folder `data` (core::AppDirs::data_or_local: a folder of the
// current directory without a home).
std::filesystem::path plugins_root(const std::filesystem::path& data);

// One async mutex per plugin directory, keyed by its canonical path (the path as given when it
// does not exist yet). Installations and bridge starts hold it while they write the directory.
class PluginInstallLocks {
public:
    std::shared_ptr<runtime::AsyncMutex> plugin_install_lock(const std::filesystem::path& plugin_dir);

private:
    std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<runtime::AsyncMutex>> locks_;
};

// The shim's source tree: the resource folder's `plugin-bridge-sdk-shim`, else the source tree's.
std::optional<std::filesystem::path> find_sdk_shim_dir(const Result<std::filesystem::path>& resources);

// Replaces `node_modules/openclaw` with a fresh copy of the shim in `resources`, then patches the
// Lark SDK. The caller holds the directory's install lock.
runtime::awaitable<Result<void>> install_sdk_shim(Result<std::filesystem::path> resources,
                                                  std::filesystem::path plugin_dir);

// Blocking. Directories recurse (0700 when made); everything else is copied as a file (links
// followed) through the one writer, 0600.
Result<void> copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);

// Blocking. Makes the Lark SDK's default HTTP instance use the global fetch; never fails.
void patch_lark_sdk_use_fetch_adapter(const std::filesystem::path& plugin_dir);

// Blocking helpers shared by the bridge's files.
bool path_exists_following(const std::filesystem::path& path);
// A path as log lines and error texts write it: double-quoted, special characters escaped.
std::string quoted_path(const std::filesystem::path& path);

} // namespace pm::im::plugin_bridge
