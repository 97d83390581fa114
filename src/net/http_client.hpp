// net/http_client.hpp: the outbound HTTP client. Every request that leaves the machine goes
// through `HttpClient`; `CurlHttpClient` runs each request on the event loop that asks for it,
// libcurl's multi interface driven by that loop's reactor, so its completion needs no other
// thread. Proxies (HTTP, HTTPS, SOCKS5) with NO_PROXY rules, redirects, time-outs, multipart bodies,
// streamed downloads with progress, TLS with the system's CAs plus an optional extra CA file.
#pragma once
#include "net/http_types.hpp"
#include "net/proxy_rules.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::net {

using runtime::awaitable;

// One part of a multipart/form-data body: `data`, or the contents of `file` when set.
struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;      // for a file: its base name unless given
    std::optional<std::string> content_type;
    std::optional<std::filesystem::path> file;
};

struct HttpClientRequest {
    std::string method = "GET";
    std::string url;                          // http:// or https://
    Headers headers;
    std::string body;                         // sent as is (set Content-Type in headers)
    std::vector<MultipartPart> multipart;     // non-empty: a multipart/form-data body instead
    std::chrono::milliseconds connect_timeout{10000};  // per connection attempt, real time
    std::chrono::milliseconds total_timeout{30000};    // whole request incl. redirects, real time
    bool follow_redirects = true;             // 301, 302, 303, 307, 308 with a Location
    int max_redirects = 10;
    // A hop to a URL that is not https fails the request instead of being followed.
    bool redirect_https_only = false;
    // Dropped, like Authorization and Cookie, when a hop leaves the request's origin.
    std::vector<std::string> origin_bound_headers;
    // nullopt: the client's default (see CurlHttpClient::set_default_proxy); url "" = direct.
    std::optional<ProxySettings> proxy;
    // "host:port:address" entries: connect to `address` for requests to host:port, with the host
    // name kept for TLS and the Host header (lets tests point a real name at a loopback fake).
    std::vector<std::string> resolve;
    std::optional<std::filesystem::path> ca_file;  // trusted in addition to the system's CAs
    // The body of a final response with status < 400 goes to this file instead of `body`. It is
    // written to "<file>.part" and renamed when complete; an error removes the partial file.
    // Bodies of responses >= 400 stay in `body`, so the caller can read the server's message.
    std::optional<std::filesystem::path> download_to;

    // Streaming. These run on the event loop that made the request, inside libcurl's processing
    // of its sockets: keep them short, never block or wait in them (the loop's other work waits
    // meanwhile). Only the final response (after redirects) is reported.
    // The status and headers, before any body; false aborts the request.
    std::function<bool(int status, const Headers& headers)> on_head;
    // Each piece of the body as it arrives (then `body` stays empty); false aborts the request.
    std::function<bool(std::string_view chunk)> on_body_chunk;
    // Bytes received so far and the announced length when there is one.
    std::function<void(uint64_t received, std::optional<uint64_t> total)> on_progress;
};

struct HttpClientResponse {
    int status = 0;             // >= 400 is still a response: the caller decides
    Headers headers;            // of the final response, wire order
    std::string body;
    std::string effective_url;  // after redirects
};

// What went wrong, beside the error text, for callers that explain a failure to the user.
enum class HttpErrorKind {
    Other,
    TimedOut,  // the request's time-out passed
    Connect,   // no connection: refused, unreachable, or the host or proxy name did not resolve
    Request,   // the request could not be built (URL, method, header, proxy URL, file part)
};
struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    std::string message;  // the same text send() reports
};
using HttpOutcome = Result<HttpClientResponse, HttpError>;

class HttpClient {
public:
    virtual ~HttpClient();
    // Errors: "HTTP request failed: <curl's text> (<details>)", e.g. "HTTP request failed:
    // Timeout was reached (Operation timed out after 200 milliseconds with 0 bytes received)";
    // aborting the awaiting task cancels the request.
    virtual awaitable<Result<HttpClientResponse>> send(HttpClientRequest request) = 0;
    // The same request, its failure with its kind.
    virtual awaitable<HttpOutcome> send_classified(HttpClientRequest request) = 0;
};

class CurlHttpClient : public HttpClient {
public:
    // A request made on a thread of none of the runtime's loops (one that holds or entered a
    // runtime) runs on the next loop of that runtime.
    CurlHttpClient();
    // Requests still running go on until they end.
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    awaitable<Result<HttpClientResponse>> send(HttpClientRequest request) override;
    awaitable<HttpOutcome> send_classified(HttpClientRequest request) override;

    // The proxy of requests that name none. Until set (or after nullopt), the proxy that the
    // proxy variables name applies.
    void set_default_proxy(std::optional<ProxySettings> proxy);
    // The proxy variables the program was started with (http_proxy, https_proxy, all_proxy,
    // no_proxy); none until set.
    void set_proxy_variables(ProxyVariables variables);
    // A PEM file trusted beside the system's CAs by requests that name no `ca_file`.
    void set_extra_ca_file(std::optional<std::filesystem::path> file);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace pm::net
