// sidecar/proxy.hpp: pushing changed proxy settings to running sidecars over their loopback API.
// The settings themselves belong to the proxy subsystem; it installs their reader here.
#pragma once
#include "net/loopback_client.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::sidecar {

class SidecarRegistry;

// The stored proxy settings as the payload needs them.
struct ProxyPayloadSettings {
    bool enabled = false;
    std::optional<std::string> protocol;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    bool url_buildable = false;              // a proxy address can be built from the settings
    std::string normalized_scope_json = R"({"mode":"all"})";   // the scope after normalisation, as JSON text
};
// Reads the settings from disk each call; nothing when none are stored. Unset: nothing stored.
using ProxySettingsReader = std::function<std::optional<ProxyPayloadSettings>()>;

// {"enabled","host","port","protocol","scope"} (sorted), or {"enabled":false,"scope":{"mode":"all"}}.
nlohmann::json build_proxy_payload(const ProxySettingsReader& read_settings);
// POST /api/proxy/set; true for 2xx.
runtime::awaitable<bool> post_proxy(const net::LoopbackClient& client, std::uint16_t port, const nlohmann::json& payload,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));


// ---- Propagation of changed settings to every running sidecar ----

// What a propagation run needs of the running IM bots and agent channels. Until the IM
// subsystems provide theirs, none are running (no_general_proxy_owners).
class GeneralProxyOwners {
public:
    virtual ~GeneralProxyOwners() = default;
    // The sidecar ports bound by each bot's session router, bot by bot in map order.
    virtual runtime::awaitable<std::vector<std::uint16_t>> im_router_ports() = 0;
    // Channel instances of every agent, added up.
    virtual runtime::awaitable<std::size_t> agent_channel_instances() = 0;
    virtual runtime::awaitable<std::size_t> im_bot_count() = 0;
    // Starts the transport restarts of `generation` in the background; never awaited.
    virtual void schedule_reconnects(std::uint64_t generation) = 0;
};
std::shared_ptr<GeneralProxyOwners> no_general_proxy_owners();

// The propagation runs of one application: they never overlap, and each run that restarts
// general owners advances the reconnect generation by one.
struct ProxyPropagation {
    runtime::AsyncMutex runs;
    std::atomic<std::uint64_t> reconnect_generation{0};
};

struct ProxyPropagationResult {
    std::uint64_t updated = 0;
    std::uint64_t failed = 0;
    std::uint64_t scheduled_general_owners = 0;
};
// {"failed","scheduledGeneralOwners","updated"}.
nlohmann::json propagation_result_json(const ProxyPropagationResult& result);

// One whole run; runs never overlap. Posts the payload of `read_settings` to every live sidecar
// of the registry, then to the ports only the IM routers know, one at a time; per-sidecar
// failures only count.
runtime::awaitable<Result<ProxyPropagationResult>> propagate_proxy(ProxyPropagation& propagation,
                                                                   SidecarRegistry& registry,
                                                                   GeneralProxyOwners& owners,
                                                                   bool restart_general_owners,
                                                                   ProxySettingsReader read_settings);

} // namespace pm::sidecar
