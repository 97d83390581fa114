// net/http_server.hpp: a small HTTP/1.1 server for loopback use (front-end pages, the management
// API, fakes of outside services in tests). One coroutine per connection; exact and prefix routes;
// streamed (chunked) responses and server-sent events; WebSocket upgrade routes; a filter that can
// answer any request early; body limits answered with 413; graceful stop.
#pragma once
#include "net/http_types.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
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

struct HttpRequest {
    std::string method;   // as sent, e.g. "GET"
    std::string target;   // the request target as sent: path and query
    std::string path;     // target up to '?', not percent-decoded
    std::string query;    // after '?', without it
    Headers headers;      // wire order, repeats kept
    std::string body;     // bytes; empty when the filter runs
    std::string remote_address;  // peer IP
    std::uint16_t remote_port = 0;  // peer TCP port
    std::string version = "1.1";

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    // First value of a query parameter, percent-decoded ('+' as space).
    std::optional<std::string> query_param(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    Headers headers;
    std::string body;

    static HttpResponse json(int status, std::string body);   // application/json
    static HttpResponse text(int status, std::string body);   // text/plain; charset=utf-8
    static HttpResponse bytes(int status, std::string content_type, std::string body);
    HttpResponse& with_header(std::string name, std::string value);
};

// A streamed response. The body goes out with chunked transfer coding, each write as it comes.
// Calls come from the handler's own task. A write fails once the client has gone or the server
// stops; when the client disconnects the handler's pending wait is also cancelled.
class ResponseStream {
public:
    virtual ~ResponseStream() = default;
    // Sends the status line and headers (Content-Length and Transfer-Encoding are ours to set).
    virtual awaitable<Result<void>> start(int status, Headers headers) = 0;
    // Sends one chunk; starts with 200 and no extra headers if start() was not called.
    virtual awaitable<Result<void>> write(std::string chunk) = 0;
    // Ends the body. Called by the server if the handler returns without it.
    virtual awaitable<Result<void>> finish() = 0;
    virtual bool started() const = 0;
    virtual bool closed() const = 0;

    // Server-sent events: 200, text/event-stream, no caching; then events and comments.
    awaitable<Result<void>> start_sse(Headers extra = {});
    awaitable<Result<void>> send_event(std::string event, std::string data, std::string id = {});
    awaitable<Result<void>> send_comment(std::string text);
};

// The length of the head text_frame_head writes for a message of `n` bytes.
constexpr std::size_t text_frame_head_size(std::uint64_t n) { return n < 126 ? 2 : n <= 0xFFFF ? 4 : 10; }

// The head of one server text frame (unmasked, final) of a message of `n` bytes, written to
// `head` (room for 10 bytes); its length. Frames so made go out through send_messages as they are.
inline std::size_t text_frame_head(std::uint64_t n, char* head) {
    head[0] = static_cast<char>(0x81);
    if (n < 126) {
        head[1] = static_cast<char>(n);
        return 2;
    }
    if (n <= 0xFFFF) {
        head[1] = static_cast<char>(126);
        head[2] = static_cast<char>((n >> 8) & 0xFF);
        head[3] = static_cast<char>(n & 0xFF);
        return 4;
    }
    head[1] = static_cast<char>(127);
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>((n >> (56 - 8 * i)) & 0xFF);
    return 10;
}

// One item of send_messages: a text sent as one text message, or whole text frames (see above).
struct OutgoingMessage {
    std::shared_ptr<const std::string> bytes;
    bool framed = false;
};

// The server side of an upgraded WebSocket. Any task may call these: calls hop onto the
// connection's own executor, and sends (and close) are queued so they never interleave.
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;
    // The next message, text or binary. An error once the peer closed or the server stopped:
    // "websocket closed" (clean close) or "websocket failed: <reason>".
    virtual awaitable<Result<std::string>> read() = 0;
    // True if the message last returned by read() was binary.
    virtual bool last_was_binary() const = 0;
    virtual awaitable<Result<void>> send(std::string text) = 0;
    virtual awaitable<Result<void>> send_binary(std::string bytes) = 0;
    // Sends each text as a text message of its own, in order, all in one write to the socket.
    virtual awaitable<Result<void>> send_texts(const std::vector<std::shared_ptr<const std::string>>& texts) = 0;
    // The same for texts and whole frames mixed, in order, in one gathered write: the frames are
    // not copied (the items stay shared until it is done).
    virtual awaitable<Result<void>> send_messages(const std::vector<OutgoingMessage>& messages) = 0;
    // send_messages without waiting, on executor() only: when nothing else is being written, as
    // much as the kernel takes at once is written from the calling thread; the rest is queued and
    // the connection writes it itself, before any later send. True when all of it was written;
    // false when some is left queued; an error once the connection cannot send.
    virtual Result<bool> send_messages_now(const std::vector<OutgoingMessage>& messages) = 0;
    // Sends a close frame (after queued sends); a pending read() then ends.
    virtual awaitable<void> close() = 0;
    // Cuts the connection at once, without a close handshake (fakes use it to play a lost peer).
    virtual void drop() = 0;
    virtual bool is_open() const = 0;
    virtual const HttpRequest& request() const = 0;   // the upgrade request
    // The strand its reads and writes run on. A writer running there sends without a hop.
    virtual runtime::Executor executor() const = 0;
};

using Handler = std::function<awaitable<HttpResponse>(HttpRequest& request)>;
using StreamHandler = std::function<awaitable<void>(HttpRequest& request, ResponseStream& stream)>;
using WebSocketHandler = std::function<awaitable<void>(std::shared_ptr<WebSocketConnection> socket)>;
// Runs on every request (WebSocket upgrades too) after its head is read and before its body is
// read or any route runs. A response returned here is sent instead, and the connection closed.
// A head with more than one Host line never gets here: it is answered 400 and the connection
// closed.
using Filter = std::function<std::optional<HttpResponse>(const HttpRequest& request)>;
// The same, with a slot that lives as long as the connection, so a filter can keep what it
// learned about the peer (a verdict) for the connection's later requests.
using ConnectionFilter =
    std::function<std::optional<HttpResponse>(const HttpRequest& request, std::shared_ptr<void>& connection_slot)>;

struct HttpServerOptions {
    std::string bind_address = "127.0.0.1";
    uint16_t port = 0;                                  // 0: the OS chooses
    std::size_t max_body_bytes = 64ull << 20;           // larger bodies get 413
    // The answer to a body over the limit; none: 413 with a text naming the limit.
    std::optional<HttpResponse> body_too_large;
    std::size_t max_header_bytes = 64u << 10;           // larger heads get 431
    std::chrono::milliseconds idle_timeout{60000};      // keep-alive idle and slow-head limit (real)
    std::chrono::milliseconds stop_grace{2000};         // in-flight requests may finish within this
    // WebSockets and streams get this long after stop() for their close, then are cut.
    std::chrono::milliseconds close_grace{100};
    // A connection is unproven until a request head on it has passed the filter (or, without a
    // filter, has been read). At most this many unproven connections are kept, the oldest cut
    // when another arrives (0: no cap), so silent connections cannot use up the descriptors.
    std::size_t max_unproven_connections = 0;
    // How long an unproven connection has for its whole first head; none: idle_timeout (real).
    std::optional<std::chrono::milliseconds> first_head_timeout;
    // Serve https with this PEM certificate chain and key (for fakes of outside services). The
    // handlers then see 127.0.0.1 as every peer's address.
    struct Tls {
        std::filesystem::path certificate_chain;
        std::filesystem::path private_key;
    };
    std::optional<Tls> tls;
    // The loop that runs the listener and every connection, so that work feeding a connection
    // (a relay writing to a page) can run beside it; none: the connections are spread over the
    // runtime's loops in turn.
    runtime::Loop loop;
};

class HttpServer {
public:
    explicit HttpServer(HttpServerOptions options = {});
    // Stops without waiting if still running (call stop() first for a graceful end).
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Routes are registered before start(). `method` "*" matches any method. A path that matches
    // a route under another method gets 405. Exact routes win over prefix routes; the longest
    // prefix wins among prefixes.
    void route(std::string method, std::string path, Handler handler);
    void route_prefix(std::string method, std::string prefix, Handler handler);
    void stream_route(std::string method, std::string path, StreamHandler handler);
    void stream_route_prefix(std::string method, std::string prefix, StreamHandler handler);
    void websocket_route(std::string path, WebSocketHandler handler);
    // Answers any request no route matched (404 "not found" otherwise).
    void set_fallback(Handler handler);
    void set_filter(Filter filter);
    // Replaces a plain filter.
    void set_connection_filter(ConnectionFilter filter);

    // Binds and starts accepting; returns the bound port.
    Result<uint16_t> start();
    // Stops accepting, closes idle connections, streams and WebSockets (a WebSocket whose peer
    // does not finish the close is cut after close_grace), lets plain in-flight requests finish
    // within stop_grace, then cuts the rest and waits for every connection task.
    awaitable<void> stop();
    // stop() from a plain thread (not from a worker of the runtime).
    void stop_blocking();
    uint16_t port() const;
    bool running() const;
    // "http://127.0.0.1:<port>" ("https://" with TLS)
    std::string base_url() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace pm::net
