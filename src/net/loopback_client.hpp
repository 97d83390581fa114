// net/loopback_client.hpp: HTTP/1.1 client for servers on 127.0.0.1 only (the sidecars, our own
// servers). Never uses a proxy. A client and its copies keep the connections of their buffered
// requests alive for a moment and send the next request to the same port on one of them.
#pragma once
#include "net/http_types.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pm::net {

using runtime::awaitable;

struct LoopbackResponse {
    int status = 0;
    std::string reason;  // the reason phrase as sent
    Headers headers;     // wire order, repeats kept
    std::string body;    // bytes
    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct LoopbackStreamOptions {
    // Real time from connecting until the response head has arrived.
    std::chrono::milliseconds head_timeout{30000};
    // Real time allowed between two body reads; 0 waits forever (long-lived event streams).
    std::chrono::milliseconds idle_timeout{0};
};

// A request body made while it is sent, so a large one (a file as Base64) never sits whole in
// memory. `size` is its whole length (the Content-Length); `fill` writes the next bytes into the
// room it is given (never empty) and returns how many, 1 at least until `size` bytes were written.
// It runs on the exchange's strand, so it should be quick for each piece.
struct LoopbackBodyWriter {
    std::uint64_t size = 0;
    std::function<std::size_t(char* room, std::size_t room_size)> fill;
};

// Time limits of a response read piece by piece (LoopbackClient::open). Real time.
struct LoopbackOpenOptions {
    // From connecting until the response head has arrived (ignored when `total` is set).
    std::chrono::milliseconds head_timeout{30000};
    // Allowed between two body reads; 0 waits forever (ignored when `total` is set).
    std::chrono::milliseconds idle_timeout{0};
    // When set, one limit for connect, head and the whole body.
    std::chrono::milliseconds total_timeout{0};
};

// A response whose body the caller pulls piece by piece, so it can await between pieces (take a
// lock, write to disk) without buffering the body. Dropping it closes the connection.
class LoopbackBodyReader {
public:
    struct Impl;
    LoopbackBodyReader() = default;   // empty; only for result slots
    explicit LoopbackBodyReader(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    LoopbackBodyReader(LoopbackBodyReader&&) noexcept = default;
    LoopbackBodyReader& operator=(LoopbackBodyReader&&) noexcept = default;
    ~LoopbackBodyReader();

    int status() const;
    // The server's reason phrase, or the standard one when it sent none.
    const std::string& reason() const;
    const Headers& headers() const;
    // The next piece of the body (never empty); an empty view once the body is complete. The view
    // stays valid until the next call. Errors use the client's texts below.
    awaitable<Result<std::string_view>> next();
    // Whether more of the body is likely waiting already: the last piece ended because it was
    // full, not because the socket had nothing more.
    bool more_waiting() const;

private:
    std::shared_ptr<Impl> impl_;
};

// Error texts: "connection refused: 127.0.0.1:<port>", "request timed out after <n> ms",
// "request cancelled", "connection to 127.0.0.1:<port> failed: <reason>",
// "response from 127.0.0.1:<port> failed: <reason>", "response body larger than <n> bytes".
//
// A kept connection that the server closed before answering fails its request with the
// "response from" text, as a fresh one that was cut would: the request may have reached the
// server. Only a safe request (GET, HEAD, OPTIONS) is sent once more, on a fresh connection.
class LoopbackClient {
public:
    struct Options {
        std::size_t max_response_bytes = 1ull << 30;   // buffered responses only
        // How long an idle connection is kept for the next request (real time); 0 closes each
        // after its response. Below the 5 s after which Node.js servers drop idle connections.
        std::chrono::milliseconds keep_idle{2000};
    };
    LoopbackClient();
    explicit LoopbackClient(Options options);

    // One request; `timeout` (real time) covers connect, send and the whole response.
    // Cancelled when the calling task is aborted.
    awaitable<Result<LoopbackResponse>> request(uint16_t port, std::string method, std::string target,
                                                Headers headers, std::string body,
                                                std::chrono::milliseconds timeout) const;
    // The same with a body written piece by piece. A writer that stops short of its size ends the
    // request with "request body ended after <n> of <size> bytes".
    awaitable<Result<LoopbackResponse>> request_streamed(uint16_t port, std::string method, std::string target,
                                                         Headers headers, LoopbackBodyWriter body,
                                                         std::chrono::milliseconds timeout) const;
    // The same request for a plain thread (a blocking probe): it runs on a private event loop in
    // the calling thread, so it needs no worker of the async runtime. Blocks for up to `timeout`.
    // Always on a connection of its own.
    Result<LoopbackResponse> request_blocking(uint16_t port, std::string method, std::string target,
                                              Headers headers, std::string body,
                                              std::chrono::milliseconds timeout) const;
    awaitable<Result<LoopbackResponse>> get(uint16_t port, std::string target,
                                            std::chrono::milliseconds timeout) const;
    awaitable<Result<LoopbackResponse>> post(uint16_t port, std::string target, std::string content_type,
                                             std::string body, std::chrono::milliseconds timeout) const;

    // A request whose response body is handed on as it arrives, on a connection of its own:
    // on_head once, then on_chunk per read (any size). on_chunk returning false stops reading (success). Ends with success when
    // the body is complete; abort the calling task to stop it from elsewhere.
    using HeadFn = std::function<void(int status, const Headers& headers)>;
    using ChunkFn = std::function<bool(std::string_view chunk)>;
    awaitable<Result<void>> stream(uint16_t port, std::string method, std::string target, Headers headers,
                                   std::string body, HeadFn on_head, ChunkFn on_chunk,
                                   LoopbackStreamOptions options = {}) const;

    // Sends the request on a connection of its own and reads the response head; the body is
    // then read with next().
    awaitable<Result<LoopbackBodyReader>> open(uint16_t port, std::string method, std::string target,
                                               Headers headers, std::string body,
                                               LoopbackOpenOptions options) const;

    // True if something accepts connections on 127.0.0.1:<port> within `timeout`.
    awaitable<bool> connect_probe(uint16_t port, std::chrono::milliseconds timeout) const;

    struct Pool;

private:
    Options options_{};
    std::shared_ptr<Pool> pool_;   // shared by copies; none when keep_idle is 0
};

} // namespace pm::net
