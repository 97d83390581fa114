/*
 * Opens a WebSocket connection, directly or through an HTTP or SOCKS5 proxy, and then exchanges
 * messages over it. connect() takes the URL through lookup, TCP, tunnel, TLS and upgrade under one
 * deadline, then starts a background reader that fills a queue which read() drains. Reads and
 * sends hop onto the connection's strand, which protects the plain fields of the Impl without a
 * mutex. Timers serve as condition variables there: a waiter sleeps on one, and whoever changes
 * the state cancels it. The Impl is shared, so operations in flight outlast the client object.
 */
#include "net/websocket_client.hpp"
#include "net/url_split.hpp"
#include "net/strand_hop.hpp"
#include "net/transport_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <deque>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace pm::net {

namespace {

using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;
// One stream type for ws:// and wss://, so Beast's WebSocket code is compiled once; without
// permessage-deflate, which is never offered.
using Ws = websocket::stream<TransportStream, false>;

// At this many queued messages the reader stops reading from the connection.
constexpr std::size_t kMaxQueued = 256;
constexpr auto kCloseTimeout = std::chrono::seconds(5);

// The host is kept without brackets because the resolver, the address parser and the certificate
// checks take it that way; authority() puts them back.
struct Target {
    bool tls = false;
    std::string host;  // without brackets
    uint16_t port = 0;
    std::string path;  // path and query
};

std::string strip_brackets(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool is_ip_literal(const std::string& host) {
    ErrorCode ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// "host:port" with IPv6 in brackets, as in messages, Host headers and CONNECT.
std::string authority(const std::string& host, uint16_t port) {
    // The port is held apart, so a colon in the host can only mean IPv6: "::1" with 8080 gives
    // "[::1]:8080".
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

Result<Target> parse_target(const std::string& url) {
    // The URL may carry credentials in its query, so it is not repeated in errors.
    auto split = split_url(url);
    if (!split) return error("WebSocket connect failed: invalid URL (" + split.error() + ")");
    Target t;
    if (split->scheme == "wss") t.tls = true;
    else if (split->scheme != "ws") return error("WebSocket connect failed: the URL must start with ws:// or wss://");
    t.host = strip_brackets(split->host);
    if (t.host.empty()) return error("WebSocket connect failed: the URL has no host");
    // The conversion can neither throw nor truncate, because split_url() has already limited the
    // port to 65535.
    t.port = split->port ? static_cast<uint16_t>(std::stoul(*split->port)) : (t.tls ? 443 : 80);
    t.path = split->path;
    if (split->query && !split->query->empty()) t.path += "?" + *split->query;
    return t;
}

// The address that a "host:port:address" override gives for host:port, if any.
Result<std::optional<asio::ip::address>> resolve_override(const std::vector<std::string>& entries,
                                                          const std::string& host, uint16_t port) {
    // The first matching entry wins. A malformed entry ahead of it is an error even if it was
    // meant for another host; entries after it are not looked at.
    for (const auto& entry : entries) {
        auto first = entry.find(':');
        // Only the first two colons separate fields, so an IPv6 address survives:
        // "example.com:443:[::1]" gives the address part "[::1]".
        auto second = first == std::string::npos ? std::string::npos : entry.find(':', first + 1);
        if (second == std::string::npos) {
            return error("WebSocket connect failed: bad resolve entry '" + entry + "' (expected host:port:address)");
        }
        // The host is compared without regard to case, but the port as text, so "0443" does not
        // match 443.
        if (!iequals(entry.substr(0, first), host) || entry.substr(first + 1, second - first - 1) != std::to_string(port)) {
            continue;
        }
        ErrorCode ec;
        auto address = asio::ip::make_address(strip_brackets(entry.substr(second + 1)), ec);
        if (ec) return error("WebSocket connect failed: bad resolve entry '" + entry + "' (" + ec.message() + ")");
        return std::optional<asio::ip::address>(address);
    }
    return std::optional<asio::ip::address>();
}

// Throws if the calling coroutine itself was cancelled and does nothing otherwise. It is needed
// because a timer cancelled as a wake-up and a real cancellation both show up as
// operation_aborted.
awaitable<void> throw_if_aborted() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

} // namespace

// The connection's state, kept alive by the client and by each coroutine that works on it. Apart
// from the atomics, its changing fields are used on the strand once the connection is up.
struct WebSocketClient::Impl : std::enable_shared_from_this<WebSocketClient::Impl> {
    explicit Impl(Strand s) : strand(std::move(s)) {}

    Strand strand;
    std::string peer;
    std::unique_ptr<asio::ssl::context> tls_context;  // outlives `ws`
    std::unique_ptr<Ws> ws;
    // Atomic because is_open() reads it without going through the strand.
    std::atomic<bool> open{false};
    bool report_control_frames = false;
    // A clock's tick count instead of a time point, so that it fits an atomic; last_receipt()
    // turns it back.
    std::atomic<runtime::Clock::rep> last_receipt{0};

    void note_receipt() { last_receipt = runtime::now().time_since_epoch().count(); }

    // Touched on the strand only.
    std::deque<WsMessage> queue;
    // Final once set. The queue may still hold messages at that point, and reads deliver those
    // before they report the end.
    bool ended = false;
    std::string end_error;
    // Set before the close frame goes out. From then on sends are refused, and the reader takes a
    // failing connection for a normal end.
    bool close_sent = false;
    // One timer per waiting read, as each has its own deadline. A new message cancels them all;
    // those that find the queue empty again go back to waiting.
    std::vector<std::shared_ptr<asio::steady_timer>> read_waiters;
    // A single timer is enough, since only the reader waits for space.
    std::shared_ptr<asio::steady_timer> space_waiter;
    bool writing = false;
    // Senders waiting for their turn, oldest first.
    std::deque<std::shared_ptr<asio::steady_timer>> write_waiters;

    // The first reason is kept and later ones are dropped, but the waiters are woken on each call.
    // The queue is left alone so that messages already received can still be read.
    void end(std::string why) {
        if (!ended) {
            ended = true;
            end_error = std::move(why);
        }
        open = false;
        for (auto& t : read_waiters) t->cancel();
        if (space_waiter) space_waiter->cancel();
    }

    // Runs on the strand, inside a read, for every ping, pong and close frame.
    void on_control(websocket::frame_type kind, beast::string_view payload) {
        note_receipt();
        // Close frames are skipped here because reader() queues the close itself, with its code
        // and reason.
        if (!report_control_frames || kind == websocket::frame_type::close) return;
        WsMessage m;
        m.kind = kind == websocket::frame_type::ping ? WsMessage::Kind::ping : WsMessage::Kind::pong;
        // Copied, as the payload view is valid only during the callback.
        m.data = std::string(payload.data(), payload.size());
        // This runs inside a read and cannot wait for space, so control frames may take the queue
        // past kMaxQueued.
        queue.push_back(std::move(m));
        for (auto& t : read_waiters) t->cancel();
    }

    // Ends the connection without a close handshake. end() comes first, so the reason recorded is
    // this one and not the read error that closing the socket causes in reader().
    void drop_connection() {
        end("WebSocket is closed");
        ErrorCode ec;
        if (ws) beast::get_lowest_layer(*ws).socket().close(ec);
    }

    // The one place that reads from the socket. It has to keep running even when nobody calls
    // read(), because Beast handles incoming pings, pongs and close frames inside a read. Holding
    // `self` keeps the Impl alive until the connection ends.
    awaitable<void> reader() {
        auto self = shared_from_this();
        for (;;) {
            // Not reading lets TCP slow the peer down. The test is a loop because one removed
            // message may not be enough: with 258 queued, a pop leaves 257 and the reader waits
            // again.
            while (queue.size() >= kMaxQueued && !ended) {
                // This timer never expires by itself; only a cancel from read_on_strand() or end()
                // completes the wait.
                space_waiter = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
                ErrorCode ec;
                co_await space_waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                space_waiter.reset();
            }
            if (ended) co_return;
            beast::flat_buffer buffer;
            ErrorCode ec;
            co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            // A close from the peer is also proof that something arrived, while any other error is
            // not.
            if (!ec || ec == websocket::error::closed) note_receipt();
            if (ec == websocket::error::closed) {
                // The close is queued as the last message before end() is called, so a reader sees
                // its code and reason first and gets the error only on the next read.
                WsMessage m;
                m.kind = WsMessage::Kind::close;
                // 1005 is the protocol's reserved code for a close frame that carried no status.
                m.close_code = ws->reason().code == websocket::close_code::none ? 1005 : ws->reason().code;
                m.close_reason = std::string(ws->reason().reason.data(), ws->reason().reason.size());
                queue.push_back(std::move(m));
                end("WebSocket is closed");
                co_return;
            }
            if (ec) {
                // After our own close frame a broken connection is expected, so it is not reported
                // as lost.
                end(close_sent ? "WebSocket is closed" : "WebSocket connection lost: " + ec.message());
                co_return;
            }
            WsMessage m;
            m.kind = ws->got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
            m.data = beast::buffers_to_string(buffer.data());
            queue.push_back(std::move(m));
            for (auto& t : read_waiters) t->cancel();
        }
    }

    // Takes the oldest message or waits for one. The queue is checked before `ended` and the
    // deadline, so messages received before the end are still delivered, and a time-out of 0
    // returns a message that is already there.
    awaitable<Result<WsMessage>> read_on_strand(std::chrono::milliseconds timeout) {
        auto self = shared_from_this();
        // Fixed once, so being woken without getting a message does not extend the wait.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (!queue.empty()) {
                WsMessage m = std::move(queue.front());
                queue.pop_front();
                // Wakes the reader if it is waiting for space; it checks the queue size again
                // itself.
                if (space_waiter) space_waiter->cancel();
                co_return m;
            }
            if (ended) co_return error(end_error);
            if (Clock::now() >= deadline) {
                co_return error("WebSocket read timed out after " + std::to_string(timeout.count()) + " ms");
            }
            auto timer = std::make_shared<asio::steady_timer>(strand, deadline);
            read_waiters.push_back(timer);
            ErrorCode ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            std::erase(read_waiters, timer);
            // If a message or the end cancelled the timer, the loop goes round and looks again; a
            // cancelled caller leaves by exception here. After a plain expiry the deadline test
            // above returns the error.
            if (ec == asio::error::operation_aborted) co_await throw_if_aborted();
        }
    }

    // Sends are one at a time: Beast allows a single write in flight.
    awaitable<void> lock_writes() {
        // Tested again after each wake-up, because another sender may take the turn between the
        // cancel and the moment this coroutine resumes.
        while (writing) {
            auto timer = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
            write_waiters.push_back(timer);
            ErrorCode ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // The error code cannot tell a granted turn from a cancelled caller, so the
            // coroutine's own state is asked.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) {
                // Still in the list means nobody woke us, and removing the timer is enough. If it
                // is gone, unlock_writes() had picked us, and without passing the turn on the
                // remaining senders would sleep on.
                auto it = std::find(write_waiters.begin(), write_waiters.end(), timer);
                if (it != write_waiters.end()) write_waiters.erase(it);
                else wake_next_writer();  // we were woken: pass the turn on
                throw boost::system::system_error(asio::error::operation_aborted);
            }
        }
        writing = true;
    }

    // Wakes one sender, the oldest. It is the waker that removes the timer, and lock_writes()
    // relies on this to see whether it was chosen.
    void wake_next_writer() {
        if (write_waiters.empty()) return;
        auto next = write_waiters.front();
        write_waiters.pop_front();
        next->cancel();
    }

    void unlock_writes() {
        // Cleared before the wake-up, since the woken sender tests it.
        writing = false;
        wake_next_writer();
    }

    // Gives the turn back on each way out of write_on_strand(), exceptions included. The raw
    // pointer is valid because `self` there is declared earlier and so destroyed later.
    struct WriteTurn {
        Impl* impl;
        ~WriteTurn() { impl->unlock_writes(); }
    };

    enum class Frame { text, binary, ping, close };

    // Sends one frame of any kind. `data` is taken by value so that the bytes live in the
    // coroutine frame until the write is done.
    awaitable<Result<void>> write_on_strand(Frame frame, std::string data, uint16_t code) {
        auto self = shared_from_this();
        if (ended || close_sent) co_return error(ended ? end_error : "WebSocket is closed");
        // Both length checks come before the copy into Beast's fixed-size strings, which throw
        // when given too much. A close frame shares its 125 bytes with a two-byte code, which
        // leaves 123 for the reason.
        if (frame == Frame::ping && data.size() > websocket::ping_data::static_capacity) {
            co_return error("WebSocket ping payload too long (at most 125 bytes)");
        }
        if (frame == Frame::close && data.size() > websocket::reason_string::static_capacity) {
            co_return error("WebSocket close reason too long (at most 123 bytes)");
        }
        co_await lock_writes();
        WriteTurn turn{this};
        // Checked again, because the connection may have ended or been closed while this send
        // waited for its turn.
        if (ended || close_sent) co_return error(ended ? end_error : "WebSocket is closed");
        ErrorCode ec;
        switch (frame) {
        case Frame::text:
        case Frame::binary:
            // The text or binary mode belongs to the stream, not to the single write, so it may be
            // set only while holding the turn.
            ws->text(frame == Frame::text);
            co_await ws->async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
            break;
        case Frame::ping:
            co_await ws->async_ping(websocket::ping_data(data.data(), data.size()),
                                    asio::redirect_error(asio::use_awaitable, ec));
            break;
        case Frame::close:
            // Set before the wait, so that sends arriving during the close handshake are refused
            // at once.
            close_sent = true;
            {
                websocket::close_reason reason;
                reason.code = code;  // 0 (close_code::none): an empty close frame
                reason.reason = websocket::reason_string(data.data(), data.size());
                co_await ws->async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
            }
            // Wakes waiting reads whether or not the close handshake succeeded.
            end("WebSocket is closed");
            // These two codes count as a finished close. Any other error closes the socket and is
            // reported.
            if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted) {
                drop_connection();
                co_return error("WebSocket close failed: " + ec.message());
            }
            co_return ok();
        }
        if (ec) {
            // An abort caused by the socket being closed is returned as an error; one caused by
            // cancelling the caller is thrown.
            if (ec == asio::error::operation_aborted) co_await throw_if_aborted();
            co_return error("WebSocket send failed: " + ec.message());
        }
        co_return ok();
    }
};

namespace {

using ImplPtr = std::shared_ptr<WebSocketClient::Impl>;

// Resolves host:port (or takes its override) within the connect deadline.
awaitable<Result<tcp::resolver::results_type>> resolve(Strand strand, const std::string& host, uint16_t port,
                                                       std::optional<asio::ip::address> fixed,
                                                       Clock::time_point deadline) {
    // An override skips the lookup but yields the same result type with a single endpoint, so the
    // caller connects the same way in both cases.
    if (fixed) {
        co_return tcp::resolver::results_type::create(tcp::endpoint(*fixed, port), host, std::to_string(port));
    }
    tcp::resolver resolver(strand);
    asio::steady_timer guard(strand, deadline);
    // async_resolve has no time limit of its own, so this timer cancels it at the deadline.
    guard.async_wait([&resolver](ErrorCode ec) {
        if (!ec) resolver.cancel();
    });
    ErrorCode ec;
    auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    guard.cancel();
    if (ec) co_return error(ec == asio::error::operation_aborted ? std::string("timeout") : "cannot resolve " + host + ": " + ec.message());
    co_return results;
}

// Asks an HTTP proxy for a tunnel, for example with "CONNECT example.com:443 HTTP/1.1". After
// success the stream carries the target's bytes directly.
awaitable<Result<void>> http_connect(beast::tcp_stream& stream, const Target& target, Clock::time_point deadline) {
    std::string where = authority(target.host, target.port);
    std::string request = "CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n";
    // The stream's own timer covers the write and the read below, and reports expiry as
    // beast::error::timeout.
    stream.expires_at(deadline);
    ErrorCode ec;
    co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return error(ec == beast::error::timeout ? "timeout" : "proxy: " + ec.message());
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return error(ec == beast::error::timeout ? "timeout" : "proxy: " + ec.message());
    auto status = parser.get().result_int();
    // Exactly 200 is accepted; another success status such as 204 is an error too.
    if (status != 200) {
        co_return error("proxy answered CONNECT with " + std::to_string(status) + " " +
                        std::string(parser.get().reason()));
    }
    // Reading the header can pull in bytes that follow it. They would belong to the tunnel and be
    // lost with this local buffer, so their presence is an error.
    if (buffer.size() != 0) co_return error("proxy sent data before the tunnel was open");
    co_return ok();
}

// Runs the SOCKS5 exchange: offer a method, read the choice, send the connect request, read the
// reply. The reads take exact byte counts, so nothing of the tunnel's own data is consumed.
awaitable<Result<void>> socks5_connect(beast::tcp_stream& stream, const Target& target, bool remote_dns,
                                       std::optional<asio::ip::address> address, Clock::time_point deadline) {
    stream.expires_at(deadline);
    auto io_error = [](const ErrorCode& ec) {
        return ec == beast::error::timeout ? std::string("timeout") : "SOCKS5 proxy: " + ec.message();
    };
    ErrorCode ec;
    const unsigned char hello[] = {5, 1, 0};  // version 5, one method: no authentication
    co_await asio::async_write(stream, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return error(io_error(ec));
    unsigned char choice[2] = {};
    co_await asio::async_read(stream, asio::buffer(choice), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return error(io_error(ec));
    if (choice[0] != 5 || choice[1] != 0) co_return error("SOCKS5 proxy wants an authentication we do not offer");

    std::vector<unsigned char> request = {5, 1, 0};
    // An address is sent when names are resolved on this side or when the host is itself an
    // address. With remote lookup a host name goes to the proxy as it is, even if an override
    // exists for it.
    if (address && (!remote_dns || is_ip_literal(target.host))) {
        if (address->is_v4()) {
            request.push_back(1);
            auto bytes = address->to_v4().to_bytes();
            request.insert(request.end(), bytes.begin(), bytes.end());
        } else {
            request.push_back(4);
            auto bytes = address->to_v6().to_bytes();
            request.insert(request.end(), bytes.begin(), bytes.end());
        }
    } else {
        // The name's length travels in one byte, so 255 is the limit.
        if (target.host.size() > 255) co_return error("host name too long for SOCKS5");
        request.push_back(3);
        request.push_back(static_cast<unsigned char>(target.host.size()));
        request.insert(request.end(), target.host.begin(), target.host.end());
    }
    // The port goes high byte first: 443 is sent as 1, 187.
    request.push_back(static_cast<unsigned char>(target.port >> 8));
    request.push_back(static_cast<unsigned char>(target.port & 0xFF));
    co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return error(io_error(ec));
    unsigned char head[4] = {};
    co_await asio::async_read(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return error(io_error(ec));
    if (head[0] != 5) co_return error("SOCKS5 proxy sent a malformed reply");
    if (head[1] != 0) co_return error("SOCKS5 proxy could not connect (reply " + std::to_string(head[1]) + ")");
    // The length of the rest depends on the address type: 4 bytes for IPv4, 16 for IPv6, or a
    // length byte and a name, each followed by a two-byte port. An IPv4 reply thus has 6 bytes
    // left.
    std::size_t rest = 0;
    if (head[3] == 1) rest = 4 + 2;
    else if (head[3] == 4) rest = 16 + 2;
    else if (head[3] == 3) {
        unsigned char len = 0;
        co_await asio::async_read(stream, asio::buffer(&len, 1), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return error(io_error(ec));
        rest = std::size_t(len) + 2;
    } else {
        co_return error("SOCKS5 proxy sent a malformed reply");
    }
    // The bound address is not used, but it has to be read off, or its bytes would be taken for
    // the start of the TLS or HTTP answer.
    std::vector<unsigned char> bound(rest);
    co_await asio::async_read(stream, asio::buffer(bound), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return error(io_error(ec));
    co_return ok();
}

awaitable<Result<void>> upgrade(Ws& ws, const Target& target, const WebSocketConnectOptions& options,
                                Clock::time_point deadline) {
    beast::get_lowest_layer(ws).expires_at(deadline);
    ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
        // All names are erased before any value is inserted. This replaces Beast's own headers,
        // yet a name listed twice keeps both values, which a single loop would not allow.
        for (const auto& [name, value] : headers) req.erase(name);
        for (const auto& [name, value] : headers) req.insert(name, value);
    }));
    ws.read_message_max(options.max_message_bytes);
    std::string host = authority(target.host, target.port);
    // "example.com:443" becomes "example.com" for wss. Searching from the right finds the port's
    // colon in "[::1]:443" as well.
    if (target.port == (target.tls ? 443 : 80)) host.resize(host.rfind(':'));  // the default port is left out
    websocket::response_type response;
    ErrorCode ec;
    co_await ws.async_handshake(response, host, target.path, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined) {
        co_return error("server answered the upgrade with HTTP " + std::to_string(response.result_int()));
    }
    if (ec) co_return error(ec == beast::error::timeout ? "timeout" : "upgrade: " + ec.message());
    // Without this the connect deadline would stay armed and cut the connection later on.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kCloseTimeout;  // also bounds the close handshake
    // A silent connection is not closed from here; callers can judge it by last_receipt().
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    co_return ok();
}

// Builds the connection on the strand; every step is bounded by the connect deadline.
awaitable<Result<ImplPtr>> connect_on_strand(WebSocketConnectOptions options, Strand strand) {
    auto target = PM_CO_TRY(parse_target(options.url));
    std::string peer = authority(target.host, target.port);
    // One absolute point in time, so each step gets what the earlier ones have left over.
    auto deadline = Clock::now() + options.connect_timeout;
    std::string timed_out = "WebSocket connect to " + peer + " timed out after " +
                            std::to_string(options.connect_timeout.count()) + " ms";
    // The helper steps report expiry with the bare word "timeout", which becomes the full message
    // here. Other reasons get the peer's name in front.
    auto failed = [&](const std::string& why) -> Unexpected {
        if (why == "timeout") return error(timed_out);
        return error("WebSocket connect to " + peer + " failed: " + why);
    };

    std::optional<ProxyEndpoint> via;
    if (!options.proxy.url.empty() && !proxy_bypassed(target.host, options.proxy.no_proxy, target.port)) {
        auto endpoint = parse_proxy_url(options.proxy.url);
        if (!endpoint) co_return failed(endpoint.error());
        if (endpoint->scheme == ProxyScheme::https) co_return failed("https:// proxies are not supported here");
        via = *endpoint;
    }
    auto fixed = PM_CO_TRY(resolve_override(options.resolve, target.host, target.port));

    // The first hop: the proxy, or the server itself.
    std::string hop_host = via ? via->host : target.host;
    uint16_t hop_port = via ? via->port : target.port;
    // An override describes the target, not the proxy, so with a proxy the first hop is always
    // looked up.
    auto endpoints = co_await resolve(strand, hop_host, hop_port, via ? std::nullopt : fixed, deadline);
    if (!endpoints) {
        // If the caller was cancelled, the exception leaves from here; otherwise the abort would
        // be reported as a time-out.
        co_await throw_if_aborted();
        co_return failed(endpoints.error());
    }
    beast::tcp_stream stream(strand);
    stream.expires_at(deadline);
    ErrorCode ec;
    co_await stream.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_await throw_if_aborted();
        co_return failed(ec == beast::error::timeout ? "timeout" : ec.message());
    }
    // Small frames (pings, replies) go out at once rather than wait for a delayed ACK.
    ErrorCode nodelay_ec;
    // A failure is ignored, since the connection works without the option.
    stream.socket().set_option(tcp::no_delay(true), nodelay_ec);

    if (via && via->scheme == ProxyScheme::http) {
        auto tunnel = co_await http_connect(stream, target, deadline);
        if (!tunnel) {
            co_await throw_if_aborted();
            co_return failed(tunnel.error());
        }
    } else if (via) {
        // With socks5h the proxy looks the name up; with socks5 it is looked up here, and only the
        // first address found is offered.
        bool remote_dns = via->scheme == ProxyScheme::socks5h;
        std::optional<asio::ip::address> address = fixed;
        if (!address && is_ip_literal(target.host)) address = asio::ip::make_address(target.host);
        if (!address && !remote_dns) {
            auto local = co_await resolve(strand, target.host, target.port, std::nullopt, deadline);
            if (!local) co_return failed(local.error());
            address = local->begin()->endpoint().address();
        }
        auto tunnel = co_await socks5_connect(stream, target, remote_dns, address, deadline);
        if (!tunnel) {
            co_await throw_if_aborted();
            co_return failed(tunnel.error());
        }
    }

    auto impl = std::make_shared<WebSocketClient::Impl>(strand);
    impl->peer = peer;
    if (target.tls) {
        // Created before the stream that refers to it, and declared before it in the Impl, so it
        // is also destroyed after it.
        impl->tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        auto& context = *impl->tls_context;
        context.set_default_verify_paths(ec);
        // The file's certificates are added to the system's default ones and do not replace them.
        if (options.ca_file) {
            context.load_verify_file(options.ca_file->string(), ec);
            if (ec) co_return failed("cannot load CA file " + options.ca_file->string() + ": " + ec.message());
        }
        context.set_verify_mode(asio::ssl::verify_peer);
        impl->ws = std::make_unique<Ws>(std::move(stream), context);
        auto& transport = impl->ws->next_layer();
        SSL* ssl = transport.tls().native_handle();
        // verify_peer checks only the certificate chain, so the expected host has to be set before
        // the handshake. An address is matched against the certificate's IP entries and sends no
        // SNI, which carries names only.
        if (is_ip_literal(target.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, target.host.c_str());
            SSL_set1_host(ssl, target.host.c_str());
        }
        beast::get_lowest_layer(*impl->ws).expires_at(deadline);
        co_await transport.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_await throw_if_aborted();
            co_return failed(ec == beast::error::timeout ? "timeout" : "TLS: " + ec.message());
        }
    } else {
        impl->ws = std::make_unique<Ws>(std::move(stream));
    }
    auto upgraded = co_await upgrade(*impl->ws, target, options, deadline);
    if (!upgraded) {
        co_await throw_if_aborted();
        co_return failed(upgraded.error());
    }
    impl->report_control_frames = options.report_control_frames;
    // The upgrade answer counts as the first receipt, so last_receipt() has a real value from the
    // start.
    impl->note_receipt();
    // The stream belongs to the Impl, so the callback never outlives it.
    impl->ws->control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view payload) {
        raw->on_control(kind, payload);
    });
    // Set before the reader starts; otherwise a connection that ends at once could be marked open
    // again after end() had cleared it.
    impl->open = true;
    asio::co_spawn(strand, impl->reader(), asio::detached);
    co_return impl;
}

} // namespace

WebSocketClient::WebSocketClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketClient::~WebSocketClient() {
    if (!impl_) return;
    // The socket is used on the strand, so it is closed there. The lambda holds the Impl until
    // that has run. No close frame is sent; that takes a call to close() beforehand.
    asio::post(impl_->strand, [impl = impl_] { impl->drop_connection(); });
}

awaitable<Result<std::unique_ptr<WebSocketClient>>> WebSocketClient::connect(WebSocketConnectOptions options) {
    // On the caller's loop, where what it does with the messages runs.
    auto strand = detail::strand_beside(co_await asio::this_coro::executor);
    // The whole connection is built on the strand that later serves its reads and writes.
    PM_CO_TRY(auto impl, co_await detail::on_strand(strand, connect_on_strand(std::move(options), strand)));
    co_return std::make_unique<WebSocketClient>(std::move(impl));
}

awaitable<Result<WsMessage>> WebSocketClient::read(std::chrono::milliseconds timeout) {
    // The local copy keeps the Impl alive if the client is destroyed during the wait. The sending
    // methods below do the same.
    auto impl = impl_;
    auto result = co_await detail::on_strand(impl->strand, impl->read_on_strand(timeout));
    co_return result;
}

awaitable<Result<void>> WebSocketClient::send_text(std::string text) {
    auto impl = impl_;
    auto result = co_await detail::on_strand(impl->strand, impl->write_on_strand(Impl::Frame::text, std::move(text), 0));
    co_return result;
}

awaitable<Result<void>> WebSocketClient::send_binary(std::string bytes) {
    auto impl = impl_;
    auto result = co_await detail::on_strand(impl->strand, impl->write_on_strand(Impl::Frame::binary, std::move(bytes), 0));
    co_return result;
}

awaitable<Result<void>> WebSocketClient::ping(std::string payload) {
    auto impl = impl_;
    // Completes when the ping is written and does not wait for the pong.
    auto result = co_await detail::on_strand(impl->strand, impl->write_on_strand(Impl::Frame::ping, std::move(payload), 0));
    co_return result;
}

awaitable<Result<void>> WebSocketClient::close(uint16_t code, std::string reason) {
    auto impl = impl_;
    auto result = co_await detail::on_strand(impl->strand, impl->write_on_strand(Impl::Frame::close, std::move(reason), code));
    co_return result;
}

awaitable<Result<void>> WebSocketClient::close_without_code() {
    auto impl = impl_;
    // Code 0 makes write_on_strand() send a close frame with an empty payload.
    auto result = co_await detail::on_strand(impl->strand, impl->write_on_strand(Impl::Frame::close, {}, 0));
    co_return result;
}

// Becomes false as soon as the connection ends, though read() may still return messages queued
// before that.
bool WebSocketClient::is_open() const { return impl_ && impl_->open; }

runtime::Clock::time_point WebSocketClient::last_receipt() const {
    // Reverses note_receipt(): the stored tick count becomes a time point of the same clock.
    return runtime::Clock::time_point(runtime::Clock::duration(impl_->last_receipt.load()));
}

} // namespace pm::net
