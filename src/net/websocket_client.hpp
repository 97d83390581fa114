// net/websocket_client.hpp: an outbound WebSocket (ws:// or wss://), directly or through a proxy
// (HTTP CONNECT tunnel, or SOCKS5), for the long connections of outside services.
#pragma once
#include "net/http_types.hpp"
#include "net/proxy_rules.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::net {

using runtime::awaitable;

struct WebSocketConnectOptions {
    std::string url;      // ws://host[:port]/path?query or wss://...
    Headers headers;      // added to the upgrade request (Authorization, User-Agent, ...)
    // url "" = direct. An http:// proxy is used through CONNECT, socks5:// and socks5h:// through
    // SOCKS5; hosts matched by `no_proxy` (and loopback hosts) are reached directly.
    ProxySettings proxy;
    std::optional<std::filesystem::path> ca_file;  // trusted in addition to the system's CAs
    std::chrono::milliseconds connect_timeout{10000};  // TCP, proxy, TLS and upgrade together; real time
    // "host:port:address" entries: connect to `address` for host:port (the name stays for TLS).
    std::vector<std::string> resolve;
    std::size_t max_message_bytes = 16u << 20;
    // Hands received pings and pongs to read() as messages of their own (they are answered
    // automatically either way), for callers that count any frame as a sign of life.
    bool report_control_frames = false;
};

struct WsMessage {
    enum class Kind { text, binary, close, ping, pong };  // ping, pong: see report_control_frames
    Kind kind = Kind::text;
    std::string data;           // text or binary payload; a ping's or pong's payload
    uint16_t close_code = 0;    // for close: the peer's code (1005 when it sent none)
    std::string close_reason;   // for close
};

// Incoming frames are read all the time in the background, so pings are answered with pongs even
// while nobody calls read(); messages wait in a queue (reading pauses while 256 are waiting).
// Any task may call any member; sends are queued so frames never interleave.
class WebSocketClient {
public:
    // Errors: "WebSocket connect to <host>:<port> failed: <reason>" and
    // "WebSocket connect to <host>:<port> timed out after <n> ms".
    static awaitable<Result<std::unique_ptr<WebSocketClient>>> connect(WebSocketConnectOptions options);

    // Drops the connection without a close handshake if it is still open.
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // The next message, or the peer's close (once); then "WebSocket is closed". Errors:
    // "WebSocket read timed out after <n> ms" (the connection stays usable) and
    // "WebSocket connection lost: <reason>". The time-out is real time.
    awaitable<Result<WsMessage>> read(std::chrono::milliseconds timeout);
    awaitable<Result<void>> send_text(std::string text);
    awaitable<Result<void>> send_binary(std::string bytes);
    awaitable<Result<void>> ping(std::string payload = {});
    // Sends a close frame and waits (up to 5 s) for the peer's; the connection is then closed.
    awaitable<Result<void>> close(uint16_t code = 1000, std::string reason = {});
    // The same with an empty close frame: no status code, no reason.
    awaitable<Result<void>> close_without_code();
    bool is_open() const;
    // Program time (runtime::now()) at which the last frame of any kind arrived, control frames
    // included; the time of connecting until then.
    runtime::Clock::time_point last_receipt() const;

    struct Impl;
    explicit WebSocketClient(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace pm::net
