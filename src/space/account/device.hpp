// space/account/device.hpp: this device's record at the service (the upsert after sign-in and on
// each session read) and the device summary shown beside registered agents.
#pragma once
#include "core/device_identity.hpp"
#include "pm/json_fwd.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <optional>
#include <string>

namespace pm::space {

class SpaceCloud;
struct SpaceSession;
using core::device_identity::DeviceIdentity;

struct SpaceUserDeviceSummary {
    std::string device_id;
    std::optional<std::string> device_name;
    std::optional<std::string> platform;
    std::optional<std::string> os_version;
    std::optional<std::string> app_version;
    std::optional<std::string> status;
    std::optional<std::string> last_seen_at;
};
// All seven keys in order, null for what is missing.
OrderedJson device_summary_to_json(const SpaceUserDeviceSummary& summary);

// The six device fields a locally registered agent keeps.
struct LocalDeviceFields {
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    std::optional<std::string> device_platform;
    std::optional<std::string> device_os_version;
    std::optional<std::string> device_app_version;
    std::optional<std::string> device_last_seen_at;
};

// {"appVersion","deviceId","deviceName","osVersion","platform"}.
Json device_upsert_body(const DeviceIdentity& identity);
// Sends the upsert; a failure is one warning line, never the caller's failure.
runtime::awaitable<void> try_upsert_space_user_device(const SpaceCloud& cloud, SpaceSession session,
                                                      DeviceIdentity identity);
// The same as a detached task; `cloud` is kept alive until it ends.
void spawn_space_user_device_upsert(std::shared_ptr<const SpaceCloud> cloud, SpaceSession session,
                                    DeviceIdentity identity);

// Merges what the cloud returned for an agent with the local record and the identity; none when
// no device id is found anywhere.
std::optional<SpaceUserDeviceSummary> device_summary_from_cloud(const OrderedJson& value,
                                                                const std::optional<LocalDeviceFields>& local,
                                                                const std::optional<DeviceIdentity>& identity);

} // namespace pm::space
