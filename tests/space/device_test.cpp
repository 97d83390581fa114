/*
 * Runs a table of cloud JSON documents through device_summary_from_cloud, with or without a local
 * record and an identity, and compares the dumped summary, so key order and explicit nulls count
 * as much as values. The expected rows fix the precedence of the sources: cloud text first, then
 * the local record, then the identity. A second test checks the body that device_upsert_body
 * builds from an identity alone.
 */
#include "space/account/device.hpp"

#include "pm/json.hpp"

#include <gtest/gtest.h>

using namespace pm::space;
using pm::OrderedJson;

namespace {

// Sets no platform and no app version, so the darwin-aarch64 and 0.4.4 in the expected rows come
// from elsewhere than this fixture.
DeviceIdentity identity() {
    DeviceIdentity id;
    id.device_id = "id-identity";
    id.device_name = "name-identity";
    id.os_version = "Debian 12";
    return id;
}

// The blanks around the id reach the expected output unchanged, whereas " id-cloud " from the
// cloud comes out trimmed.
LocalDeviceFields local_record() {
    LocalDeviceFields local;
    local.device_id = " id-local ";
    local.device_name = "name-local";
    local.device_platform = "platform-local";
    local.device_os_version = "os-local";
    local.device_app_version = "app-local";
    local.device_last_seen_at = "seen-local";
    return local;
}

struct SummaryCase {
    const char* what;
    const char* cloud;
    bool with_local;
    bool with_identity;
    const char* expected;  // the summary's JSON, or "none"
};

// An unusable cloud value falls through to the next source: in the "cloud texts trimmed and first"
// row lastSeenAt is the number 7, so seen-local is used.
constexpr SummaryCase kCases[] = {
    {"nested id under a blank one", R"({"deviceId":"   ","device":{"deviceId":" id-cloud ","status":"online"}})", false,
     false,
     R"({"deviceId":"id-cloud","deviceName":null,"platform":null,"osVersion":null,"appVersion":null,"status":"online","lastSeenAt":null})"},
    {"nothing anywhere", R"({"name":"agent"})", false, false, "none"},
    {"identity only", R"({})", false, true,
     R"({"deviceId":"id-identity","deviceName":"name-identity","platform":"darwin-aarch64","osVersion":"Debian 12","appVersion":"0.4.4","status":null,"lastSeenAt":null})"},
    {"local texts as stored, before the identity", R"({"device":"not an object"})", true, true,
     R"({"deviceId":" id-local ","deviceName":"name-local","platform":"platform-local","osVersion":"os-local","appVersion":"app-local","status":null,"lastSeenAt":"seen-local"})"},
    {"cloud texts trimmed and first", R"({"deviceName":" top ","device":{"platform":" linux ","status":"","lastSeenAt":7,"appVersion":"1.0"}})",
     true, true,
     R"({"deviceId":" id-local ","deviceName":"top","platform":"linux","osVersion":"os-local","appVersion":"1.0","status":null,"lastSeenAt":"seen-local"})"},
    {"platform only nested", R"({"platform":"top-level is ignored"})", false, false, "none"},
};

} // namespace

TEST(SpaceDeviceSummary, SourcesInOrder) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        auto local = c.with_local ? std::optional<LocalDeviceFields>(local_record()) : std::nullopt;
        auto id = c.with_identity ? std::optional<DeviceIdentity>(identity()) : std::nullopt;
        auto summary = device_summary_from_cloud(OrderedJson::parse(c.cloud), local, id);
        EXPECT_EQ(summary ? device_summary_to_json(*summary).dump() : std::string("none"), c.expected);
    }
}

TEST(SpaceDeviceSummary, UpsertBody) {
    DeviceIdentity bare;
    bare.device_id = "d1";
    // An unset name or OS version is sent as null and its key is kept.
    EXPECT_EQ(device_upsert_body(bare).dump(),
              R"({"appVersion":"0.4.4","deviceId":"d1","deviceName":null,"osVersion":null,"platform":"darwin-aarch64"})");
}
