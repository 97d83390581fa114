// net/tcp_probe.hpp: can a TCP connection be opened to host:port? The connection is closed at once
// and nothing is sent on it. One deadline covers resolving the name and connecting.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace pm::net {

struct TcpProbeError {
    bool timed_out = false;
    std::string message;  // the system's text: "Connection refused (os error 111)"; empty on a time-out
};

// `host` is a name, an IPv4 address or an IPv6 address (brackets allowed). Real time.
runtime::awaitable<Result<void, TcpProbeError>> probe_tcp_connect(std::string host, std::uint16_t port,
                                                                  std::chrono::milliseconds deadline);

} // namespace pm::net
