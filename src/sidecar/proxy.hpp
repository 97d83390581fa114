// sidecar/proxy.hpp: pushing changed proxy settings to running sidecars over their loopback API.
// The settings themselves belong to the proxy subsystem; it installs their reader here.
#pragma once
#include "net/loopback_client.hpp"
#include "runtime/runtime.hpp"
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace pm::sidecar {

// The stored proxy settings as the payload needs them.
struct ProxyPayloadSettings {
    bool enabled = false;
    std::optional<std::string> protocol;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    bool url_buildable = false;              // a proxy address can be built from the settings
    std::string normalized_scope_json = R"({"mode":"all"})";   // the scope after normalisation, as JSON text
};
// Reads the settings from disk each call; nothing when none are stored. Default: nothing stored.
using ProxySettingsReader = std::function<std::optional<ProxyPayloadSettings>()>;
void set_proxy_settings_reader(ProxySettingsReader reader);

// {"enabled","host","port","protocol","scope"} (sorted), or {"enabled":false,"scope":{"mode":"all"}}.
nlohmann::json build_proxy_payload();
// POST /api/proxy/set; true for 2xx.
runtime::awaitable<bool> post_proxy(const net::LoopbackClient& client, std::uint16_t port, const nlohmann::json& payload,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

} // namespace pm::sidecar
