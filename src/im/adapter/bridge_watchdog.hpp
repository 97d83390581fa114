// im/adapter/bridge_watchdog.hpp: the receive side of a plug-in bridge channel. A bridge's
// messages arrive through the management API, so its listen loop only watches the bridge
// process: liveness every 30 s (three failures in a row and it is judged dead), functional
// health logged on change, and a stop request on the way out.
#pragma once
#include "im/adapter/adapter.hpp"
#include "net/loopback_client.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace pm::im {

struct BridgeWatchdogTiming {
    std::chrono::milliseconds interval{30000};     // program time (scaled in tests)
    std::chrono::milliseconds probe_timeout{3000};  // real time, each probe
    std::chrono::milliseconds stop_timeout{2000};   // real time, the closing POST /stop
};
inline constexpr std::uint32_t kBridgeLivenessFailureLimit = 3;

// Runs until `shutdown` is cancelled or the bridge at 127.0.0.1:`port` fails three liveness
// probes in a row; then POSTs "/stop" (outcome ignored) and returns. The bridge is on loopback:
// requests never go through a proxy. Logs under "[bridge:<bot_id>]".
awaitable<void> run_bridge_health_watchdog(const net::LoopbackClient& client, std::uint16_t port, std::string bot_id,
                                           ShutdownReceiver shutdown, BridgeWatchdogTiming timing = {});

} // namespace pm::im
