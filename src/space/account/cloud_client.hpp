// space/account/cloud_client.hpp: what every request to the Dazo Zerer service is built from: the
// service context (capability, the shared HTTP client, the client facts), https-only API URLs
// under the base URL, percent-encoded path parts and the fixed client headers.
#pragma once
#include "core/device_identity.hpp"
#include "desktop/i18n.hpp"
#include "net/http_client.hpp"
#include "pm/result.hpp"
#include "space/account/capability.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pm::platform {
class Opener;
}
namespace pm::workspace_files {
class ProtectedIdentities;
}

namespace pm::space {

using core::device_identity::DeviceIdentity;

// What the client tells the service about itself, built once from the device identity.
struct SpaceClientFacts {
    std::string client_version;
    std::string platform;
    std::optional<std::string> device_id;
    std::optional<std::string> os_version;
};
SpaceClientFacts client_facts_from_identity(const Result<DeviceIdentity>& identity);

// The service as this program talks to it. One per program, in the shared state; tests build
// their own. Non-copyable: the client facts are built once, on the first request.
class SpaceCloud {
public:
    using IdentitySource = std::function<Result<DeviceIdentity>()>;
    // `dirs`: the home whose data folder holds the device id and the Space files.
    // `system_locale`: the language of a UI that follows the system's.
    // `protected_files`: the one check of a file opened to be uploaded (none: one of its own for
    // `dirs`' home).
    SpaceCloud(SpaceBuildCapability capability, core::AppDirs dirs, net::HttpClient& http, platform::Opener& opener,
               IdentitySource identity = {}, desktop::Locale system_locale = desktop::Locale::En,
               std::shared_ptr<workspace_files::ProtectedIdentities> protected_files = {});
    SpaceCloud(const SpaceCloud&) = delete;
    SpaceCloud& operator=(const SpaceCloud&) = delete;

    // The capability as read at start (a copy each time; it never changes).
    SpaceBuildCapability space_build_capability() const { return capability_; }
    const SpaceBuildCapability& capability() const { return capability_; }
    const core::AppDirs& dirs() const { return dirs_; }
    desktop::Locale system_locale() const { return system_locale_; }
    net::HttpClient& http() const { return http_; }
    platform::Opener& opener() const { return opener_; }
    // What every file an upload takes is judged by once opened.
    workspace_files::ProtectedIdentities& protected_files() const { return *protected_files_; }
    // The device identity (blocking: it may create the id under its lock).
    Result<DeviceIdentity> current_device_identity() const { return identity_(); }
    const SpaceClientFacts& facts() const;

private:
    SpaceBuildCapability capability_;
    core::AppDirs dirs_;
    net::HttpClient& http_;
    platform::Opener& opener_;
    IdentitySource identity_;
    desktop::Locale system_locale_;
    std::shared_ptr<workspace_files::ProtectedIdentities> protected_files_;
    mutable std::once_flag facts_once_;
    mutable std::optional<SpaceClientFacts> facts_;
};

// Only the characters U+0020..U+007E, at most 256 of them, trimmed; `fallback` when nothing is left.
std::string normalize_space_header_fact(std::string_view value, std::string_view fallback);

// The full https URL of an API path ("/api/...", "/" or "/health") under the base URL.
Result<std::string> api_url(std::string_view base_url, std::string_view path);
// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string url_component(std::string_view text);
// ensure_space_available, then capability_base_url.
Result<std::string> space_base_url(const SpaceBuildCapability& capability);

// A request with the client's limits: 30 s in all, at most 5 redirects, none of them away from
// https, the Space context header kept to the origin, and the user's proxy (loopback exempt).
// Errors: "Failed to build Space HTTP client: " and the cause. The proxy is the general one of the
// data folder of `dirs`, read from disk: coroutines call it through runtime::blocking.
Result<net::HttpClientRequest> http_client(const core::AppDirs& dirs);

// Adds the client headers (client id, version, platform, Accept-Language, User-Agent, device id,
// OS version) in that order. Reads the UI language anew each time, from the settings of `dirs`
// (`system_locale` when it follows the system): coroutines call it through runtime::blocking.
void with_space_client_context_headers(net::HttpClientRequest& request, const SpaceBuildCapability& capability,
                                       const SpaceClientFacts& facts, const core::AppDirs& dirs,
                                       desktop::Locale system_locale);

// The client facts, built on the blocking pool the first time: the device id may wait for its lock.
runtime::awaitable<const SpaceClientFacts*> client_facts(const SpaceCloud& cloud);

inline constexpr const char* kSpaceContextHeader = "X-Brantovo-Space-Context";

} // namespace pm::space
