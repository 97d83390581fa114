// The loopback stand-ins of outbound_fixtures.hpp. This file holds no tests: its name ends in
// _test.cpp only so that the test glob builds it, once, into pm_net_tests, which keeps Beast out
// of the test files themselves.
#include "net/support/outbound_fixtures.hpp"
#include "net/transport_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using ErrorCode = boost::system::error_code;
// One stream type for plain and TLS connections, so the server code below is compiled once.
using Stream = pm::net::TransportStream;

namespace pm::nettest {

// Tests the predicate before looking at the clock and once more after the deadline, so a condition
// that came true during the last sleep still counts, and ms = 0 still tests it. The predicate runs
// on the calling thread.
bool wait_until(const std::function<bool()>& pred, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// ---- A loopback server on its own thread ----

namespace {

// Common part of the origin and the proxies. All connection coroutines run on the single thread
// inside io.run(), so they need no locks among themselves; the mutex guards what the test thread
// reads as well. The order is listen, spawn the accept loop, run, and finally stop.
struct ServerBase {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::string> log;

    // Port 0 lets the system choose. These overloads throw on failure, so a server that cannot
    // bind fails in its constructor, before a thread exists.
    void listen() {
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    }
    void run() {
        // run() returns as soon as there is no work, so the accept loop has to be spawned before
        // this; its pending accept then keeps the thread going.
        thread = std::thread([this] { io.run(); });
    }
    void stop() {
        // Makes run() return without waiting for open connections, which stay suspended where they
        // are. After the join no handler can touch the members any more.
        io.stop();
        if (thread.joinable()) thread.join();
    }
    void record(std::string line) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    }
    std::vector<std::string> records() const {
        // The copy is made under the lock, so the caller can go through it while the server thread
        // adds lines.
        std::lock_guard lock(mutex);
        return log;
    }
    uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Does not check the prefix: callers have tested it with starts_with, and substr throws if the
// text is shorter than the prefix.
std::string after(std::string_view text, std::string_view prefix) { return std::string(text.substr(prefix.size())); }

} // namespace

// ---- Origin ----

struct FakeOrigin::Impl : ServerBase {
    std::unique_ptr<asio::ssl::context> tls;
    // Raised by the test thread and read by the server thread, hence atomic.
    std::atomic<int> released{0};
    std::atomic<int> pongs{0};
    std::vector<int> close_codes;  // under `mutex`

    // Gives each connection a coroutine of its own, TLS handshake included, so a client that
    // stalls does not hold up the next accept.
    awaitable<void> accept_loop() {
        for (;;) {
            ErrorCode ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            if (tls) asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
            else asio::co_spawn(io, serve(Stream(beast::tcp_stream(std::move(socket)))), asio::detached);
        }
    }

    awaitable<void> serve_tls(tcp::socket socket) {
        Stream stream(beast::tcp_stream(std::move(socket)), *tls);
        ErrorCode ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;  // e.g. a client that refused our certificate
        co_await serve(std::move(stream));
    }

    // Answers requests on one connection until it ends, is upgraded or is not to be kept. The
    // buffer outlives the loop's rounds because a read may already hold the start of the next
    // request; the parser is new in each round because it takes only one message.
    awaitable<void> serve(Stream stream) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // 64 MiB, in place of Beast's default of 1 MiB for requests, so that large uploads get
            // through.
            parser.body_limit(64u << 20);
            ErrorCode ec;
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
            // A client that closes between requests ends up here too: Beast reports that as an
            // error.
            if (ec) co_return;
            auto request = parser.release();
            // Recorded before the answer is sent, so a test that has its response will find the
            // request in the log.
            record(std::string(request.method_string()) + " " + std::string(request.target()));
            if (websocket::is_upgrade(request) && request.target() == "/refuse") {
                co_await send(stream, request, 403, "no");
                co_return;
            }
            if (websocket::is_upgrade(request) && request.target() == "/mute") {
                // The waiting coroutine holds the stream open; returning afterwards destroys it,
                // and the connection drops without a response.
                asio::steady_timer timer(io, std::chrono::seconds(5));
                co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
                co_return;
            }
            if (websocket::is_upgrade(request)) {
                co_await serve_ws(websocket::stream<Stream, false>(std::move(stream)), std::move(request));
                co_return;
            }
            bool keep = co_await respond(stream, request);
            if (!keep) {
                // Sends end of stream after the response, so a client that reads until the close
                // gets its end. The error code is ignored because the connection is finished
                // either way.
                beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
                co_return;
            }
        }
    }

    // Returns whether the connection can take another request: the write worked and the client
    // asked to keep it. Stream and request are references, so callers have to await the call
    // rather than spawn it.
    awaitable<bool> send(Stream& stream, const http::request<http::string_body>& request, int status,
                         std::string body, std::string location = {}) {
        http::response<http::string_body> res{static_cast<http::status>(status), request.version()};
        res.set(http::field::content_type, "text/plain");
        if (!location.empty()) res.set(http::field::location, location);
        res.keep_alive(request.keep_alive());
        // prepare_payload sets Content-Length from the body, so the body comes first; it throws if
        // a 204 or 304 has one.
        if (status != 204 && status != 304) res.body() = std::move(body);  // bodiless statuses
        res.prepare_payload();
        ErrorCode ec;
        co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        co_return !ec && request.keep_alive();
    }

    awaitable<bool> respond(Stream& stream, const http::request<http::string_body>& request) {
        std::string target(request.target());
        std::string path = target.substr(0, target.find('?'));
        std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
        if (path == "/echo") {
            std::string out = "method=" + std::string(request.method_string()) + "\n";
            for (const auto& field : request) {
                std::string name(field.name_string());
                // Lower case lets tests look for a header however the client spelled it. The cast
                // to unsigned char is needed because tolower is undefined for negative values.
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                out += name + ": " + std::string(field.value()) + "\n";
            }
            out += "\n" + request.body();
            co_return co_await send(stream, request, 200, out);
        }
        if (path.starts_with("/redirect/")) {
            int n = std::stoi(after(path, "/redirect/"));
            // /redirect/2 leads to /redirect/1 and then /redirect/0, so n is the number of hops
            // before "landed".
            if (n <= 0) co_return co_await send(stream, request, 200, "landed");
            co_return co_await send(stream, request, 302, "", "/redirect/" + std::to_string(n - 1));
        }
        if (path.starts_with("/redirect-to/")) {
            co_return co_await send(stream, request, std::stoi(after(path, "/redirect-to/")), "", query);
        }
        if (path.starts_with("/status/")) {
            int n = std::stoi(after(path, "/status/"));
            co_return co_await send(stream, request, n, "status " + std::to_string(n));
        }
        if (path.starts_with("/slow/")) {
            // Suspends this coroutine only; the thread goes on serving other connections.
            asio::steady_timer timer(io, std::chrono::milliseconds(std::stoi(after(path, "/slow/"))));
            ErrorCode ec;
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            co_return co_await send(stream, request, 200, "slow");
        }
        if (path.starts_with("/bytes/")) {
            std::size_t n = std::stoul(after(path, "/bytes/"));
            std::string body(n, 'a');
            // The repeating pattern shows lost or misplaced bytes: index 25 is 'z' and index 26 is
            // 'a' again.
            for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
            co_return co_await send(stream, request, 200, std::move(body));
        }
        if (path.starts_with("/gated/")) {
            int n = std::stoi(after(path, "/gated/"));
            http::response<http::empty_body> res{http::status::ok, request.version()};
            res.set(http::field::content_type, "text/plain");
            res.chunked(true);
            res.keep_alive(false);
            // With an empty body the serializer sends just the header; the chunks are then written
            // by hand, so that each can be held back.
            http::response_serializer<http::empty_body> serializer(res);
            ErrorCode ec;
            co_await http::async_write_header(stream, serializer, asio::redirect_error(use_awaitable, ec));
            for (int i = 0; i < n && !ec; ++i) {
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                // Chunk 0 goes out at once and chunk 2 waits for two releases. Each chunk has its
                // own 5 s limit, after which it is sent anyway. The counter is not reset, so a
                // later gated request finds the earlier releases still counted.
                while (released.load() < i && std::chrono::steady_clock::now() < until) {
                    // Polls with a timer because blocking here would stop every connection of this
                    // server.
                    asio::steady_timer timer(io, std::chrono::milliseconds(2));
                    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
                }
                std::string chunk = "chunk-" + std::to_string(i) + ";";
                // make_chunk refers to the text without copying it; `chunk` lives in the coroutine
                // frame until the write is done.
                co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)),
                                           asio::redirect_error(use_awaitable, ec));
            }
            // The final chunk marks the body as complete; without it a client would take the end
            // of the connection for a cut-off response.
            if (!ec) co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(use_awaitable, ec));
            co_return false;
        }
        co_return co_await send(stream, request, 404, "no such route");
    }

    awaitable<void> serve_ws(websocket::stream<Stream, false> ws, http::request<http::string_body> request) {
        // Beast calls this only while a read is in progress, so a pong is counted once the loop
        // below is back in async_read.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) ++pongs;
        });
        ErrorCode ec;
        // The upgrade request has already been read by serve, so it is passed in and the handshake
        // is answered from it.
        co_await ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        for (;;) {
            beast::flat_buffer buffer;
            co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
            // Reported when the client sent a close frame, which Beast has by then answered. A
            // connection that just drops gives another error and adds no code.
            if (ec == websocket::error::closed) {
                std::lock_guard lock(mutex);
                close_codes.push_back(ws.reason().code);
            }
            if (ec) co_return;
            std::string text = beast::buffers_to_string(buffer.data());
            bool is_text = ws.got_text();
            if (is_text && text.starts_with("close:")) {
                // In "close:4001:bye" the search from index 6 finds the colon at 10, so the code
                // is the 4 characters "4001" and the reason is "bye".
                auto colon = text.find(':', 6);
                websocket::close_reason reason;
                reason.code = static_cast<uint16_t>(std::stoi(text.substr(6, colon - 6)));
                reason.reason = text.substr(colon + 1);
                // Sends the close frame and waits for the client's. The coroutine returns straight
                // after, so the client's answering frame adds nothing to close_codes.
                co_await ws.async_close(reason, asio::redirect_error(use_awaitable, ec));
                co_return;
            }
            if (is_text && text == "silent") continue;
            if (is_text && text == "ping-me") {
                co_await ws.async_ping({}, asio::redirect_error(use_awaitable, ec));
                if (ec) co_return;
                continue;
            }
            if (is_text && text == "pong-me") {
                co_await ws.async_pong({}, asio::redirect_error(use_awaitable, ec));
                if (ec) co_return;
                continue;
            }
            if (is_text && text.starts_with("header:")) {
                // Field lookup ignores case, so the name may be spelled in any way.
                auto it = request.find(after(text, "header:"));
                text = it == request.end() ? "<none>" : std::string(it->value());
            }
            // Echoes in the kind that came in, text or binary; it has to be set before the write
            // it applies to.
            ws.text(is_text);
            co_await ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
        }
    }
};

// The TLS context is set up before the accept loop is spawned, because the loop picks plain or TLS
// by whether it exists. A certificate or key that cannot be loaded throws here.
FakeOrigin::FakeOrigin(const TestPki* tls) : impl_(std::make_unique<Impl>()) {
    if (tls) {
        impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(tls->server_cert.string());
        impl_->tls->use_private_key_file(tls->server_key.string(), asio::ssl::context::pem);
    }
    impl_->listen();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->run();
}

FakeOrigin::~FakeOrigin() { impl_->stop(); }
uint16_t FakeOrigin::port() const { return impl_->port(); }
std::vector<std::string> FakeOrigin::requests() const { return impl_->records(); }
// Releases add up, so they may also be made before the request arrives.
void FakeOrigin::release_chunk() { ++impl_->released; }
int FakeOrigin::pongs_seen() const { return impl_->pongs.load(); }
std::vector<int> FakeOrigin::close_codes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->close_codes;
}

// ---- Proxies ----

namespace {

// Copies one direction until end of stream or an error. The shared pointers keep both sockets
// alive until the pumps of both directions are done.
awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> data;
    for (;;) {
        ErrorCode ec;
        std::size_t n = co_await from->async_read_some(asio::buffer(data), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        // Writes all n bytes before reading again, so a slow receiver slows the sender and `data`
        // can be reused.
        co_await asio::async_write(*to, asio::buffer(data.data(), n), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
    }
    ErrorCode ignored;
    // Passes the end of stream on but leaves the other direction open, so a client that has
    // finished sending can still get its reply.
    to->shutdown(tcp::socket::shutdown_send, ignored);
}

// Takes the last colon, so the ones inside an IPv6 address do no harm: "[::1]:443" gives 443.
uint16_t port_of(const std::string& authority) {
    auto colon = authority.rfind(':');
    return static_cast<uint16_t>(std::stoi(authority.substr(colon + 1)));
}

} // namespace

struct FakeProxy::Impl : ServerBase {
    Kind kind = Kind::http;

    awaitable<void> accept_loop() {
        for (;;) {
            ErrorCode ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            auto client = std::make_shared<tcp::socket>(std::move(socket));
            if (kind == Kind::http) asio::co_spawn(io, serve_http(client), asio::detached);
            else asio::co_spawn(io, serve_socks(client), asio::detached);
        }
    }

    // Returns null if the connection fails, and the caller decides what its client gets to see.
    awaitable<std::shared_ptr<tcp::socket>> upstream(uint16_t port) {
        auto socket = std::make_shared<tcp::socket>(io);
        ErrorCode ec;
        co_await socket->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::redirect_error(use_awaitable, ec));
        if (ec) co_return nullptr;
        co_return socket;
    }

    void splice(std::shared_ptr<tcp::socket> a, std::shared_ptr<tcp::socket> b) {
        asio::co_spawn(io, pump(a, b), asio::detached);
        asio::co_spawn(io, pump(b, a), asio::detached);
    }

    // Reads one request head, then either opens a tunnel (CONNECT) or rewrites the head for the
    // origin. In both cases the rest of the connection is copied blindly by the two pumps.
    awaitable<void> serve_http(std::shared_ptr<tcp::socket> client) {
        std::string buffer;
        ErrorCode ec;
        // n counts the bytes through the blank line, but the read may have taken more; those extra
        // bytes end up in `rest`.
        std::size_t n = co_await asio::async_read_until(*client, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                        asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        std::string head = buffer.substr(0, n);
        std::string rest = buffer.substr(n);
        std::string first = head.substr(0, head.find("\r\n"));
        std::string method = first.substr(0, first.find(' '));
        std::string target = first.substr(first.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        // Recorded before connecting, so requests to an unreachable port are listed too.
        record(method + " " + target);
        if (method == "CONNECT") {
            auto server = co_await upstream(port_of(target));
            std::string answer = server ? "HTTP/1.1 200 Connection established\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
            // The answer has to be out before the pumps start, or bytes from the server could
            // reach the client ahead of it.
            co_await asio::async_write(*client, asio::buffer(answer), asio::redirect_error(use_awaitable, ec));
            if (!server || ec) co_return;
            // Tunnel bytes the client sent along with its request are already out of the socket,
            // so the pump would never see them.
            if (!rest.empty()) co_await asio::async_write(*server, asio::buffer(rest), asio::redirect_error(use_awaitable, ec));
            splice(client, server);
            co_return;
        }
        // Absolute-form request: one per connection, so a reused client connection cannot be
        // spliced to the wrong origin.
        std::string authority = target.substr(target.find("://") + 3);
        // "h:81/p" is cut to "h:81", which gives port 81; a bare "h" gets the HTTP default of 80.
        authority = authority.substr(0, authority.find('/'));
        uint16_t port = authority.find(':') == std::string::npos ? 80 : port_of(authority);
        auto server = co_await upstream(port);
        if (!server) co_return;
        // Origin-form for the origin, which knows nothing of proxies.
        std::string path = target.substr(target.find("://") + 3);
        path = path.find('/') == std::string::npos ? "/" : path.substr(path.find('/'));
        head.replace(head.find(target), target.size(), path);
        // The head ends in two line ends; going in before the second puts this after the last
        // header. The origin then closes after its response, which ends the pump towards the
        // client.
        head.insert(head.size() - 2, "Connection: close\r\n");
        co_await asio::async_write(*server, asio::buffer(head + rest), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        splice(client, server);
    }

    // Speaks the server side of SOCKS5: method choice, request, reply, then plain copying. The
    // reads ask for exact sizes, so no tunnel bytes are taken from the socket before the pumps
    // start.
    awaitable<void> serve_socks(std::shared_ptr<tcp::socket> client) {
        ErrorCode ec;
        unsigned char hello[2];
        co_await asio::async_read(*client, asio::buffer(hello), asio::redirect_error(use_awaitable, ec));
        if (ec || hello[0] != 5) co_return;
        // The second byte of the greeting says how many method bytes follow; they are read only to
        // get past them.
        std::vector<unsigned char> methods(hello[1]);
        co_await asio::async_read(*client, asio::buffer(methods), asio::redirect_error(use_awaitable, ec));
        // Version 5 and method 0, no authentication, whatever the client offered.
        const unsigned char choice[] = {5, 0};
        co_await asio::async_write(*client, asio::buffer(choice), asio::redirect_error(use_awaitable, ec));
        unsigned char head[4];
        co_await asio::async_read(*client, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
        // The four bytes are version, command, a reserved byte and the address type. Only command
        // 1, CONNECT, is served; others end the connection without a reply.
        if (ec || head[1] != 1) co_return;
        std::string host;
        std::string kind_text;
        // Type 1 is an IPv4 address, 4 an IPv6 address, and the rest is read as a length byte and
        // a host name. "ip" or "name" in the log shows whether the client resolved the host itself
        // or left that to the proxy.
        if (head[3] == 1) {
            std::array<unsigned char, 4> a;
            co_await asio::async_read(*client, asio::buffer(a), asio::redirect_error(use_awaitable, ec));
            host = asio::ip::address_v4(a).to_string();
            kind_text = "ip";
        } else if (head[3] == 4) {
            std::array<unsigned char, 16> a;
            co_await asio::async_read(*client, asio::buffer(a), asio::redirect_error(use_awaitable, ec));
            host = asio::ip::address_v6(a).to_string();
            kind_text = "ip";
        } else {
            unsigned char len = 0;
            co_await asio::async_read(*client, asio::buffer(&len, 1), asio::redirect_error(use_awaitable, ec));
            // The size of the string decides how much the next read asks for, so it is set first.
            host.resize(len);
            co_await asio::async_read(*client, asio::buffer(host), asio::redirect_error(use_awaitable, ec));
            kind_text = "name";
        }
        unsigned char port_bytes[2];
        co_await asio::async_read(*client, asio::buffer(port_bytes), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        // The port comes high byte first: 0x1F, 0x90 is 31 * 256 + 144 = 8080.
        uint16_t port = static_cast<uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
        record("SOCKS " + kind_text + " " + host + ":" + std::to_string(port));
        auto server = co_await upstream(port);
        const unsigned char reply_ok[] = {5, 0, 0, 1, 127, 0, 0, 1, port_bytes[0], port_bytes[1]};
        // Status 5 means connection refused. It has the same 10 bytes as reply_ok, which the
        // conditional below needs to pick between the two arrays.
        const unsigned char reply_refused[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
        co_await asio::async_write(*client, asio::buffer(server ? reply_ok : reply_refused),
                                   asio::redirect_error(use_awaitable, ec));
        if (!server || ec) co_return;
        splice(client, server);
    }
};

FakeProxy::FakeProxy(Kind kind) : impl_(std::make_unique<Impl>()) {
    // Set before the loop is spawned and the thread starts, since the accept loop reads it for
    // each connection without a lock.
    impl_->kind = kind;
    impl_->listen();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->run();
}

FakeProxy::~FakeProxy() { impl_->stop(); }
uint16_t FakeProxy::port() const { return impl_->port(); }
std::vector<std::string> FakeProxy::seen() const { return impl_->records(); }

} // namespace pm::nettest
