// sidecar/agent_runtime.hpp: blocking calls of the agent runtime's loopback routes, for callers on
// blocking threads (probes, liveness tests, polls), never on an async worker. Requests go through
// net::LoopbackClient's blocking form: always 127.0.0.1, never a proxy, one connection per
// request, and every request has a whole-request time-out.
#pragma once
#include "pm/result.hpp"
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::sidecar::agent_runtime {

struct RouteReply {
    int status = 0;
    std::string reason;   // the reason phrase as sent
    std::string body;
};

using RouteHeaders = std::vector<std::pair<std::string, std::string>>;

// Error texts: "connection refused: 127.0.0.1:<port>", "request timed out after <n> ms",
// "connection to 127.0.0.1:<port> failed: <reason>", "response from 127.0.0.1:<port> failed: <reason>".
Result<RouteReply> request_blocking(std::uint16_t port, std::string_view method, std::string_view target,
                                    const RouteHeaders& headers, std::string_view body,
                                    std::chrono::milliseconds timeout);
inline Result<RouteReply> get_blocking(std::uint16_t port, std::string_view target,
                                       std::chrono::milliseconds timeout) {
    return request_blocking(port, "GET", target, {}, {}, timeout);
}
// True when 127.0.0.1:<port> accepts a TCP connection within `timeout` (closed at once).
bool tcp_connect_blocking(std::uint16_t port, std::chrono::milliseconds timeout);

} // namespace pm::sidecar::agent_runtime
