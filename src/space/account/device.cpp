#include "space/account/device.hpp"

#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/envelope.hpp"
#include "space/account/session.hpp"

namespace pm::space {

namespace {

// A cloud text counts only when it is a string that is not blank; its trimmed form is used.
std::optional<std::string> cloud_text(const OrderedJson* object, const char* key) {
    if (!object || !object->is_object()) return std::nullopt;
    auto it = object->find(key);
    if (it == object->end() || !it->is_string()) return std::nullopt;
    auto trimmed = core::text::trim(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

template <class... Sources>
std::optional<std::string> first_of(Sources... sources) {
    std::optional<std::string> found;
    ((found ? void() : void(found = sources)), ...);
    return found;
}

} // namespace

OrderedJson device_summary_to_json(const SpaceUserDeviceSummary& s) {
    OrderedJson out = OrderedJson::object();
    out["deviceId"] = s.device_id;
    out["deviceName"] = json_or_null<OrderedJson>(s.device_name);
    out["platform"] = json_or_null<OrderedJson>(s.platform);
    out["osVersion"] = json_or_null<OrderedJson>(s.os_version);
    out["appVersion"] = json_or_null<OrderedJson>(s.app_version);
    out["status"] = json_or_null<OrderedJson>(s.status);
    out["lastSeenAt"] = json_or_null<OrderedJson>(s.last_seen_at);
    return out;
}

Json device_upsert_body(const DeviceIdentity& identity) {
    Json body = Json::object();
    body["deviceId"] = identity.device_id;
    body["deviceName"] = identity.device_name ? Json(*identity.device_name) : Json(nullptr);
    body["platform"] = identity.platform;
    body["osVersion"] = identity.os_version ? Json(*identity.os_version) : Json(nullptr);
    body["appVersion"] = identity.app_version;
    return body;
}

runtime::awaitable<void> try_upsert_space_user_device(const SpaceCloud& cloud, SpaceSession session,
                                                      DeviceIdentity identity) {
    auto sent = co_await authorized_json_data_request(cloud, session, "POST", "/api/devices/upsert",
                                                      device_upsert_body(identity));
    if (!sent)
        core::unified_log(core::LogLevel::Warn,
                          "[space] failed to upsert user device " + identity.device_id + ": " + sent.error());
}

void spawn_space_user_device_upsert(std::shared_ptr<const SpaceCloud> cloud, SpaceSession session,
                                    DeviceIdentity identity) {
    auto task = [](std::shared_ptr<const SpaceCloud> cloud, SpaceSession session,
                   DeviceIdentity identity) -> runtime::awaitable<void> {
        co_await try_upsert_space_user_device(*cloud, std::move(session), std::move(identity));
    };
    runtime::spawn(task(std::move(cloud), std::move(session), std::move(identity)), "space-device-upsert");
}

std::optional<SpaceUserDeviceSummary> device_summary_from_cloud(const OrderedJson& value,
                                                                const std::optional<LocalDeviceFields>& local,
                                                                const std::optional<DeviceIdentity>& identity) {
    const OrderedJson* device = nullptr;
    if (value.is_object()) {
        auto it = value.find("device");
        if (it != value.end() && it->is_object()) device = &*it;
    }
    const OrderedJson* top = value.is_object() ? &value : nullptr;
    auto local_field = [&](std::optional<std::string> LocalDeviceFields::*field) {
        return local ? (*local).*field : std::nullopt;
    };
    std::optional<std::string> id_device_id, id_name, id_platform, id_os, id_app;
    if (identity) {
        id_device_id = identity->device_id;
        id_name = identity->device_name;
        id_platform = identity->platform;
        id_os = identity->os_version;
        id_app = identity->app_version;
    }
    auto device_id = first_of(cloud_text(top, "deviceId"), cloud_text(device, "deviceId"),
                              local_field(&LocalDeviceFields::device_id), id_device_id);
    if (!device_id) return std::nullopt;
    SpaceUserDeviceSummary s;
    s.device_id = *device_id;
    s.device_name = first_of(cloud_text(top, "deviceName"), cloud_text(device, "deviceName"),
                             local_field(&LocalDeviceFields::device_name), id_name);
    s.platform = first_of(cloud_text(device, "platform"), local_field(&LocalDeviceFields::device_platform), id_platform);
    s.os_version = first_of(cloud_text(device, "osVersion"), local_field(&LocalDeviceFields::device_os_version), id_os);
    s.app_version = first_of(cloud_text(device, "appVersion"), local_field(&LocalDeviceFields::device_app_version), id_app);
    s.status = cloud_text(device, "status");
    s.last_seen_at = first_of(cloud_text(device, "lastSeenAt"), local_field(&LocalDeviceFields::device_last_seen_at));
    return s;
}

} // namespace pm::space
