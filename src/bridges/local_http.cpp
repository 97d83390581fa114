// bridges/local_http.cpp: the proxy-free clients for local services.
#include "bridges/local_http.hpp"

namespace pm::bridges::local_http {

net::HttpClientRequest builder() {
    net::HttpClientRequest request;
    request.proxy = net::ProxySettings{};   // an empty url is a direct connection
    return request;
}

net::awaitable<Result<net::LoopbackResponse>> JsonClient::request(std::uint16_t port, std::string method,
                                                                  std::string target, net::Headers headers,
                                                                  std::string body) const {
    co_return co_await client_.request(port, std::move(method), std::move(target), std::move(headers),
                                       std::move(body), timeout_);
}

net::awaitable<Result<net::LoopbackResponse>> JsonClient::get(std::uint16_t port, std::string target) const {
    co_return co_await client_.get(port, std::move(target), timeout_);
}

JsonClient json_client(std::chrono::milliseconds total_timeout) { return JsonClient(total_timeout); }

net::LoopbackStreamOptions sse_stream_options() {
    net::LoopbackStreamOptions options;
    options.idle_timeout = kSseReadTimeout;
    return options;
}

} // namespace pm::bridges::local_http
