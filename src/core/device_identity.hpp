// core/device_identity.hpp: a random id for this computer, created once and kept in
// <data>/device_id, with the device's name, platform and versions.
#pragma once
#include "core/app_dirs.hpp"
#include "pm/result.hpp"
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace pm::core::device_identity {

inline constexpr const char* kAppVersion = "0.4.4";
// Data the cloud service receives; it stays as written.
inline constexpr const char* kPlatform = "darwin-aarch64";

struct DeviceIdentity {
    std::string device_id;
    std::optional<std::string> device_name;
    std::string platform = kPlatform;
    std::optional<std::string> os_version;
    std::string app_version = kAppVersion;
    // {"deviceId", "deviceName", "platform", "osVersion", "appVersion"} in this order; absent values are null.
    nlohmann::ordered_json to_json() const;
};

// Reads the id, or creates it under `device_id.lock` (written through a temporary file and a
// rename). Blocking: it may wait for the lock. Fails when no home is known.
Result<std::string> get_or_create_device_id(const AppDirs& dirs);
// The trimmed content; none when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_existing_device_id(const std::filesystem::path& path);
// The names a device is called when the system gives it no host name: COMPUTERNAME and HOSTNAME
// as the program was started with.
struct HostNameFallbacks {
    std::optional<std::string> computer_name;
    std::optional<std::string> host_name;
};
// Host name, then the fallbacks in their order, each normalised (a fallback that is not UTF-8 is
// skipped).
std::optional<std::string> local_device_name(const HostNameFallbacks& fallbacks);
// Trimmed, trailing full stops removed; empty becomes none.
std::optional<std::string> normalize_device_name(const std::optional<std::string>& name);
Result<DeviceIdentity> current_device_identity(const AppDirs& dirs, const HostNameFallbacks& fallbacks);

// IPC commands (no arguments): the id as a JSON string, and the identity object.
Result<std::string> cmd_get_device_id(const AppDirs& dirs);
Result<DeviceIdentity> cmd_get_device_identity(const AppDirs& dirs, const HostNameFallbacks& fallbacks);

} // namespace pm::core::device_identity
