#include "core/device_identity.hpp"

#include "core/utils/file_io.hpp"
#include "core/utils/file_lock.hpp"
#include "core/utils/unicode_text.hpp"
#include "platform/process_info.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"

#include <cerrno>
#include <cstring>

namespace pm::core::device_identity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<void> write_id(const fs::path& path, const std::string& id) {
    if (auto made = utils::create_private_folders(path.parent_path()); !made) return error(made.error().reason());
    // A crash mid-write must never leave a truncated id that later reads would accept.
    if (auto written = utils::replace_file(path, id, {.mode = 0600}); !written) return error(written.error().text());
    return ok();
}

} // namespace

OrderedJson DeviceIdentity::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["deviceId"] = device_id;
    j["deviceName"] = json_or_null<OrderedJson>(device_name);
    j["platform"] = platform;
    j["osVersion"] = json_or_null<OrderedJson>(os_version);
    j["appVersion"] = app_version;
    return j;
}

std::optional<std::string> read_existing_device_id(const fs::path& path) {
    auto read = utils::read_whole_file(path);
    if (!read) return std::nullopt;
    std::string content = std::move(*read);
    if (!text::is_valid_utf8(content)) return std::nullopt;
    auto trimmed = text::trim(content);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<std::string> get_or_create_device_id(const AppDirs& dirs) {
    auto data = dirs.home_data();
    if (!data) return error("Failed to get home directory");
    const fs::path path = *data / "device_id";
    if (auto id = read_existing_device_id(path)) return *id;
    fs::path lock_dir = path;
    lock_dir += ".lock";
    std::string result;
    auto locked = utils::with_file_lock_blocking(lock_dir, utils::FileLockOptions{5000ms, 30000ms, 50ms}, [&]() -> Result<void> {
        if (auto id = read_existing_device_id(path)) {
            result = *id;
            return ok();
        }
        std::string id = uuid_v4();
        PM_TRY_VOID(write_id(path, id));
        result = std::move(id);
        return ok();
    });
    if (!locked) return error(locked.error().text());
    return result;
}

std::optional<std::string> normalize_device_name(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    std::string_view v = text::trim(*name);
    while (!v.empty() && v.back() == '.') v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> local_device_name(const HostNameFallbacks& fallbacks) {
    std::optional<std::string> host = platform::host_name();
    if (host && !text::is_valid_utf8(*host)) host = text::to_valid_utf8(*host);
    if (auto name = normalize_device_name(host)) return name;
    for (const auto* fallback : {&fallbacks.computer_name, &fallbacks.host_name})
        if (*fallback && text::is_valid_utf8(**fallback))
            if (auto name = normalize_device_name(*fallback)) return name;
    return std::nullopt;
}

Result<DeviceIdentity> current_device_identity(const AppDirs& dirs, const HostNameFallbacks& fallbacks) {
    DeviceIdentity identity;
    identity.device_id = PM_TRY(get_or_create_device_id(dirs));
    identity.device_name = local_device_name(fallbacks);
    auto os = platform::os_long_version();
    if (!os) os = platform::os_version();
    if (os) {
        auto trimmed = text::trim(*os);
        if (!trimmed.empty()) identity.os_version = std::string(trimmed);
    }
    return identity;
}

Result<std::string> cmd_get_device_id(const AppDirs& dirs) { return get_or_create_device_id(dirs); }
Result<DeviceIdentity> cmd_get_device_identity(const AppDirs& dirs, const HostNameFallbacks& fallbacks) {
    return current_device_identity(dirs, fallbacks);
}

} // namespace pm::core::device_identity
