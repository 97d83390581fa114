// bridges/commands.hpp: the IPC commands of the web-view bridges, and the start-up and exit steps
// the application shell runs for them.
#pragma once
#include "bridges/terminal.hpp"
#include <memory>

namespace pm::ipc {
class Registry;
}

namespace pm::sidecar {
class SidecarRegistry;
class GeneralProxyOwners;
struct ProxyPropagation;
}
namespace pm::net {
class HttpClient;
}

namespace pm::bridges {

struct SseProxyState;
class ProxySpillManager;

// The managed state of the bridges; shared so reader threads and exit steps can hold it.
struct BridgeState {
    std::shared_ptr<TerminalManager> terminals;
    // ---- chat path: event relay and request proxy ----
    std::shared_ptr<SseProxyState> sse_proxy;
    std::shared_ptr<ProxySpillManager> spill;
    std::shared_ptr<sidecar::SidecarRegistry> sidecars;
    std::shared_ptr<net::HttpClient> http;   // outbound: the analytics proxy
    std::optional<std::filesystem::path> data_dir;  // whose config.json names the analytics proxy
    // ---- end chat path ----
};

// The session-port lookup over the sidecar registry (a poisoned registry gives no port).
SessionPortLookup session_port_lookup(std::shared_ptr<sidecar::SidecarRegistry> registry);

// Binds cmd_terminal_create / _write / _resize / _close, and the chat path's commands
// (start_sse_proxy, stop_sse_proxy, stop_all_sse_proxies, global_sidecar_http_request,
// session_sidecar_http_request, proxy_analytics_http_request). `state` must outlive the registry's calls.
void register_bridge_commands(ipc::Registry& r, BridgeState& state);

// Exit step: kills every open terminal, waiting up to 2 s for each. Blocking: call through
// runtime::blocking.
TerminalCleanupReport close_all_terminals(BridgeState& state);

// ---- Proxy propagation ----
// Binds cmd_propagate_proxy. `owners` are the running IM bots and agent channels; their reconnect
// batches read the generation of `propagation`. The settings sent come from `data_dir`'s config.json.
void register_proxy_propagation_command(ipc::Registry& r,
                                        std::shared_ptr<sidecar::SidecarRegistry> registry,
                                        std::shared_ptr<sidecar::ProxyPropagation> propagation,
                                        std::shared_ptr<sidecar::GeneralProxyOwners> owners,
                                        std::optional<std::filesystem::path> data_dir);

} // namespace pm::bridges
