// bridges/local_http.hpp: HTTP clients for services on this machine (sidecars, the plugin
// bridge). None of them ever uses a proxy: not the user's setting, not inherited variables.
#pragma once
#include "net/http_client.hpp"
#include "net/loopback_client.hpp"
#include <chrono>

namespace pm::bridges::local_http {

// How long an event stream may stay silent before its reader gives up.
inline constexpr std::chrono::seconds kSseReadTimeout{300};

// A request for net::HttpClient with every proxy switched off; the caller adds its URL, method
// and time-outs.
net::HttpClientRequest builder();

// A loopback client whose calls all carry one total time-out.
class JsonClient {
public:
    explicit JsonClient(std::chrono::milliseconds total_timeout) : timeout_(total_timeout) {}
    net::awaitable<Result<net::LoopbackResponse>> request(std::uint16_t port, std::string method, std::string target,
                                                          net::Headers headers, std::string body) const;
    net::awaitable<Result<net::LoopbackResponse>> get(std::uint16_t port, std::string target) const;
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    net::LoopbackClient client_;
    std::chrono::milliseconds timeout_;
};

JsonClient json_client(std::chrono::milliseconds total_timeout);

// Options for event streams: no total time-out, at most kSseReadTimeout between two reads.
net::LoopbackStreamOptions sse_stream_options();

} // namespace pm::bridges::local_http
