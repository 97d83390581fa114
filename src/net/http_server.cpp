#include "net/http_server.hpp"
#include "net/strand_hop.hpp"
#include "runtime/spawn_on.hpp"

#include "net/accept_loop.hpp"
#include "net/sse_parser.hpp"
#include "net/tls_front.hpp"
#include "pm/strings.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/uio.h>
#include <system_error>
#include <vector>

namespace pm::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using boost::system::error_code;

namespace {

using asio::use_awaitable;

// Header values never carry line breaks onto the wire (they would start a header of their own).
std::string single_line(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
}

template <class Message>
void add_headers(Message& message, const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
        message.insert(single_line(name), single_line(value));
    }
}

struct RouteEntry {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
    StreamHandler stream;
    WebSocketHandler websocket;
};

enum class Phase { idle, busy, streaming, websocket, closing };

class WebSocketConnectionImpl;

} // namespace

// One accepted connection. Everything in it is touched on its strand only.
struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(Strand s) : strand(s), socket(s), watchdog(s) {}

    Strand strand;
    tcp::socket socket;
    asio::steady_timer watchdog;
    asio::cancellation_signal cancel;
    uint64_t id = 0;
    Phase phase = Phase::idle;
    bool proven = false;  // a request head on it passed the filter
    bool timed_out = false;
    bool cancelled = false;
    bool stream_done = false;
    bool stop_requested = false;
    std::shared_ptr<WebSocketConnectionImpl> ws;
    std::shared_ptr<void> filter_slot;  // the connection filter's own
    std::string remote_address;  // the peer's, read once at accept
    std::uint16_t remote_port = 0;

    // Closes the socket when `d` passes, so the pending read or write ends. Arming moves a
    // deadline that one timer wait looks at when it ends: a kept-alive connection's requests set
    // and cancel no timer each (a cancelled wait's completion wakes another worker to run it).
    void arm(std::chrono::milliseconds d) {
        timed_out = false;
        deadline = std::chrono::steady_clock::now() + d;
        if (!waiting || wait_until > deadline) wait_for_deadline();
    }
    void disarm() { deadline = std::chrono::steady_clock::time_point::max(); }

    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point wait_until;
    bool waiting = false;
    std::uint64_t wait_generation = 0;  // a replaced wait's completion leaves everything alone

    void wait_for_deadline() {
        waiting = true;
        wait_until = deadline;
        watchdog.expires_at(deadline);
        watchdog.async_wait([weak = weak_from_this(), generation = ++wait_generation](error_code ec) {
            auto self = weak.lock();
            if (ec || !self || generation != self->wait_generation) return;
            self->waiting = false;
            if (self->deadline == std::chrono::steady_clock::time_point::max()) return;
            if (std::chrono::steady_clock::now() < self->deadline) {
                self->wait_for_deadline();
                return;
            }
            self->timed_out = true;
            error_code ignored;
            self->socket.close(ignored);
        });
    }

    void close_socket() {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Ends whatever the connection's task is waiting for.
    void cancel_task() {
        if (cancelled) return;
        cancelled = true;
        cancel.emit(asio::cancellation_type::all);
    }

    void on_stop();
    void force_close();
};

namespace {

// Each write hands the kernel all that is left, as much as it takes. asio's own conditions give it
// 64 KiB at a time, each part a round through the loop: a relay's batch of frames took seven, and
// on busy cores the page waited for each.
struct WholeWrites {
    std::size_t operator()(const error_code& ec, std::size_t) const {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

// No permessage-deflate (never negotiated here): leaving it out of the type spares compiling it.
using PageSocket = websocket::stream<tcp::socket, false>;

class WebSocketConnectionImpl : public WebSocketConnection,
                                public std::enable_shared_from_this<WebSocketConnectionImpl> {
private:
    // Shared frames, or (when null) a range of the item's own data. Offsets, as the item moves
    // (and a short string with it) until its write.
    struct Piece {
        std::shared_ptr<const std::string> shared;
        std::size_t at = 0, size = 0;
    };
    struct Outgoing {
        std::string data;
        bool binary = false;
        bool close_frame = false;
        bool framed = false;
        // A gathered write (framed only) of these pieces instead of `data` as a whole.
        std::vector<Piece> pieces;
        const char* bytes_of(const Piece& piece) const {
            return (piece.shared ? piece.shared->data() : data.data()) + piece.at;
        }
        std::shared_ptr<asio::steady_timer> done;
        std::shared_ptr<Result<void>> result;
    };

public:
    WebSocketConnectionImpl(Strand strand, tcp::socket socket, HttpRequest request)
        : strand_(strand), ws_(std::move(socket)), request_(std::move(request)) {}

    PageSocket& stream() { return ws_; }
    void mark_open() { open_ = true; }

    awaitable<Result<std::string>> read() override {
        auto self = shared_from_this();
        co_return co_await detail::on_strand(strand_, self->read_on_strand());
    }
    bool last_was_binary() const override { return last_binary_; }
    awaitable<Result<void>> send(std::string text) override {
        auto self = shared_from_this();
        co_return co_await detail::on_strand(strand_, self->enqueue(std::move(text), false, false));
    }
    awaitable<Result<void>> send_binary(std::string bytes) override {
        auto self = shared_from_this();
        co_return co_await detail::on_strand(strand_, self->enqueue(std::move(bytes), true, false));
    }
    awaitable<Result<void>> send_texts(const std::vector<std::shared_ptr<const std::string>>& texts) override {
        if (texts.empty()) co_return ok();
        // Framed here, on the caller's thread, so the strand only writes.
        std::size_t total = 0;
        for (const auto& text : texts) total += (text ? text->size() : 0) + 10;
        std::string wire;
        wire.reserve(total);
        for (const auto& text : texts) append_text_frame(wire, text ? std::string_view(*text) : std::string_view());
        auto self = shared_from_this();
        if (co_await asio::this_coro::executor == runtime::Executor(strand_))
            co_return co_await self->enqueue(std::move(wire), false, false, true);
        co_return co_await detail::on_strand(strand_, self->enqueue(std::move(wire), false, false, true));
    }
    awaitable<Result<void>> send_messages(const std::vector<OutgoingMessage>& messages) override {
        if (messages.empty()) co_return ok();
        Outgoing item = gathered(messages);
        auto self = shared_from_this();
        if (co_await asio::this_coro::executor == runtime::Executor(strand_))
            co_return co_await self->enqueue(std::move(item));
        co_return co_await detail::on_strand(strand_, self->enqueue(std::move(item)));
    }
    Result<bool> send_messages_now(const std::vector<OutgoingMessage>& messages) override {
        if (!open_ || close_sent_) return error("websocket closed");
        Outgoing item = gathered(messages);
        if (item.pieces.empty()) return true;
        if (writing_) {
            queue_.push_back(std::move(item));
            return false;
        }
        // No task and no round through the loop while the kernel takes it all: on a busy loop a
        // queued write waited behind every other task's turn.
        if (auto wrote = write_without_waiting(item); !wrote) {
            open_ = false;
            return error(wrote.error());
        }
        if (item.pieces.empty()) return true;
        queue_.push_back(std::move(item));
        writing_ = true;
        runtime::spawn_on(strand_, write_rest(shared_from_this()), "websocket-write");
        return false;
    }
    awaitable<void> close() override {
        auto self = shared_from_this();
        // A close that cannot be sent leaves a connection that is going away anyway; close() has
        // no one to report to.
        (void)co_await detail::on_strand(strand_, self->enqueue({}, false, true));
    }
    void drop() override {
        asio::post(strand_, [self = shared_from_this()] { self->force_close(); });
    }
    bool is_open() const override { return open_; }
    const HttpRequest& request() const override { return request_; }
    runtime::Executor executor() const override { return strand_; }

    // On the strand: cut the connection without a close handshake.
    void force_close() {
        open_ = false;
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

    // `framed`: `data` is whole frames made by append_text_frame, written as they are.
    awaitable<Result<void>> enqueue(std::string data, bool binary, bool close_frame, bool framed = false) {
        Outgoing item;
        item.data = std::move(data);
        item.binary = binary;
        item.close_frame = close_frame;
        item.framed = framed;
        co_return co_await enqueue(std::move(item));
    }
    awaitable<Result<void>> enqueue(Outgoing item) {
        auto done = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
        auto result = std::make_shared<Result<void>>(ok());
        item.done = done;
        item.result = result;
        queue_.push_back(std::move(item));
        if (writing_) {
            error_code ec;
            co_await done->async_wait(asio::redirect_error(use_awaitable, ec));
            co_return *result;
        }
        writing_ = true;
        co_await write_queue();
        co_return *result;
    }

private:
    // The writer: writes the queue until it is empty, telling each waiting sender how its write went.
    awaitable<void> write_queue() {
        std::optional<Outgoing> current;
        try {
            while (!queue_.empty()) {
                current.emplace(std::move(queue_.front()));
                queue_.pop_front();
                auto wrote = co_await write_one(*current);
                finish(*current, std::move(wrote));
                current.reset();
            }
        } catch (...) {
            // The item being written may be another caller's: it must not wait for good either.
            if (current) finish(*current, error("websocket failed: write cancelled"));
            fail_queue("websocket failed: write cancelled");
            writing_ = false;
            throw;
        }
        writing_ = false;
    }
    // The same as a task of its own, for the rest of a write begun without waiting.
    static awaitable<void> write_rest(std::shared_ptr<WebSocketConnectionImpl> self) { co_await self->write_queue(); }

    // Items queued without waiting have no sender to tell.
    static void finish(Outgoing& item, Result<void> outcome) {
        if (item.result) *item.result = std::move(outcome);
        if (item.done) item.done->cancel();
    }
    void fail_queue(const std::string& why) {
        for (auto& item : queue_) finish(item, error(why));
        queue_.clear();
    }

    // Texts are framed into one string of their own; whole frames are written from where they are.
    static Outgoing gathered(const std::vector<OutgoingMessage>& messages) {
        Outgoing item;
        item.framed = true;
        item.pieces.reserve(messages.size());
        for (const auto& message : messages) {
            if (message.framed) {
                if (!message.bytes || message.bytes->empty()) continue;
                item.pieces.push_back(Piece{message.bytes, 0, message.bytes->size()});
                continue;
            }
            const std::size_t at = item.data.size();
            append_text_frame(item.data, message.bytes ? std::string_view(*message.bytes) : std::string_view());
            auto& last = item.pieces;
            if (!last.empty() && !last.back().shared && last.back().at + last.back().size == at)
                last.back().size += item.data.size() - at;
            else
                last.push_back(Piece{nullptr, at, item.data.size() - at});
        }
        return item;
    }

    // As much of a gathered item as the kernel takes now, which then leaves the item; only an
    // error of the socket fails (a full one just takes nothing more).
    Result<void> write_without_waiting(Outgoing& item) {
        const int fd = beast::get_lowest_layer(ws_).native_handle();
        std::size_t written = 0;   // whole pieces
        while (written < item.pieces.size()) {
            std::array<iovec, 64> io;
            std::size_t n = 0;
            for (std::size_t i = written; i < item.pieces.size() && n < io.size(); ++i, ++n) {
                const Piece& piece = item.pieces[i];
                io[n] = iovec{const_cast<char*>(item.bytes_of(piece)), piece.size};
            }
            msghdr message{};
            message.msg_iov = io.data();
            message.msg_iovlen = n;
            const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (sent < 0) return error("websocket failed: " + std::system_category().message(errno));
            if (sent == 0) break;
            for (auto left = static_cast<std::size_t>(sent); left > 0;) {
                Piece& piece = item.pieces[written];
                const std::size_t take = std::min(left, piece.size);
                piece.at += take;
                piece.size -= take;
                left -= take;
                if (piece.size == 0) ++written;
            }
        }
        item.pieces.erase(item.pieces.begin(), item.pieces.begin() + static_cast<std::ptrdiff_t>(written));
        return ok();
    }

    // One unmasked final text frame, as a server sends it.
    static void append_text_frame(std::string& out, std::string_view text) {
        char head[10];
        out.append(head, text_frame_head(text.size(), head));
        out.append(text);
    }

    awaitable<Result<void>> write_one(Outgoing& item) {
        if (!open_) co_return error("websocket closed");
        error_code ec;
        if (item.close_frame) {
            if (close_sent_) co_return ok();
            close_sent_ = true;
            co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
            co_return ok();
        }
        if (close_sent_) co_return error("websocket closed");
        if (item.framed) {
            // Past the WebSocket layer, in one write: the stream negotiates no extensions, and
            // all its writes but one pass through this queue. That one is the pong or close
            // answer its reader sends for a peer's ping or close; it could land inside frames
            // the kernel takes in parts. Pages send no pings, and after a close nothing counts.
            if (item.pieces.empty()) {
                co_await asio::async_write(beast::get_lowest_layer(ws_), asio::buffer(item.data), WholeWrites{},
                                           asio::redirect_error(use_awaitable, ec));
            } else {
                gather_.clear();
                for (const auto& piece : item.pieces)
                    gather_.emplace_back(item.bytes_of(piece), piece.size);
                co_await asio::async_write(beast::get_lowest_layer(ws_), gather_, WholeWrites{},
                                           asio::redirect_error(use_awaitable, ec));
            }
        } else {
            ws_.binary(item.binary);
            co_await ws_.async_write(asio::buffer(item.data), asio::redirect_error(use_awaitable, ec));
        }
        if (ec) {
            open_ = false;
            co_return error("websocket failed: " + ec.message());
        }
        co_return ok();
    }

    awaitable<Result<std::string>> read_on_strand() {
        if (!open_) co_return error("websocket closed");
        beast::flat_buffer buffer;
        error_code ec;
        co_await ws_.async_read(buffer, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            open_ = false;
            if (ec == websocket::error::closed) co_return error("websocket closed");
            co_return error("websocket failed: " + ec.message());
        }
        last_binary_ = ws_.got_binary();
        co_return beast::buffers_to_string(buffer.data());
    }

    Strand strand_;
    PageSocket ws_;
    HttpRequest request_;
    std::atomic<bool> open_{false};
    std::atomic<bool> last_binary_{false};
    bool close_sent_ = false;
    bool writing_ = false;
    std::deque<Outgoing> queue_;
    std::vector<asio::const_buffer> gather_;   // of the write under way, kept for its room
};

class ResponseStreamImpl : public ResponseStream {
public:
    ResponseStreamImpl(std::shared_ptr<Connection> c, unsigned version) : c_(std::move(c)), version_(version) {}

    awaitable<Result<void>> start(int status, Headers headers) override {
        if (started_) co_return error("response already started");
        if (c_->cancelled || c_->stop_requested) co_return error("client connection closed");
        started_ = true;
        http::response<http::empty_body> res;
        res.version(version_);
        res.result(static_cast<unsigned>(status));
        add_headers(res, headers);
        res.keep_alive(false);
        // A declared length (fakes of download hosts) sends the body as is; otherwise chunked.
        if (auto length = find_header(headers, "Content-Length")) {
            fixed_length_ = true;
            res.content_length(std::strtoull(length->c_str(), nullptr, 10));
        } else {
            res.chunked(true);
        }
        http::response_serializer<http::empty_body> sr(res);
        error_code ec;
        co_await http::async_write_header(c_->socket, sr, asio::redirect_error(use_awaitable, ec));
        co_return check(ec);
    }

    awaitable<Result<void>> write(std::string chunk) override {
        if (!started_) PM_CO_TRY_VOID(co_await start(200, {}));
        if (failed_ || finished_) co_return error("client connection closed");
        if (chunk.empty()) co_return ok();
        error_code ec;
        if (fixed_length_)
            co_await asio::async_write(c_->socket, asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
        else
            co_await asio::async_write(c_->socket, http::make_chunk(asio::buffer(chunk)),
                                       asio::redirect_error(use_awaitable, ec));
        co_return check(ec);
    }

    awaitable<Result<void>> finish() override {
        if (finished_) co_return ok();
        if (!started_) PM_CO_TRY_VOID(co_await start(200, {}));
        if (failed_) co_return error("client connection closed");
        finished_ = true;
        if (fixed_length_) co_return ok();
        error_code ec;
        co_await asio::async_write(c_->socket, http::make_chunk_last(), asio::redirect_error(use_awaitable, ec));
        co_return check(ec);
    }

    bool started() const override { return started_; }
    bool closed() const override { return failed_ || c_->cancelled || !c_->socket.is_open(); }

private:
    Result<void> check(const error_code& ec) {
        if (!ec) return ok();
        failed_ = true;
        return error("client connection closed: " + ec.message());
    }

    std::shared_ptr<Connection> c_;
    unsigned version_;
    bool fixed_length_ = false;
    bool started_ = false;
    bool finished_ = false;
    bool failed_ = false;
};

} // namespace

void Connection::on_stop() {
    stop_requested = true;
    switch (phase) {
    case Phase::idle:
    case Phase::closing:
        close_socket();
        break;
    case Phase::streaming:
        cancel_task();
        close_socket();
        break;
    case Phase::websocket:
        if (ws) {
            // The close holds the socket object alive until its handshake is over.
            asio::co_spawn(
                strand,
                [](std::shared_ptr<WebSocketConnectionImpl> ws) -> awaitable<void> {
                    (void)co_await ws->enqueue({}, false, true);  // shutting down: nobody to tell
                }(ws),
                asio::detached);
        }
        break;
    case Phase::busy:
        break;  // a plain request may finish within the grace period
    }
}

void Connection::force_close() {
    stop_requested = true;
    if (ws) ws->force_close();
    cancel_task();
    close_socket();
}

// ---- Responses and requests ----

HttpResponse HttpResponse::json(int status, std::string body) {
    return bytes(status, "application/json", std::move(body));
}
HttpResponse HttpResponse::text(int status, std::string body) {
    return bytes(status, "text/plain; charset=utf-8", std::move(body));
}
HttpResponse HttpResponse::bytes(int status, std::string content_type, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}
HttpResponse& HttpResponse::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        auto eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (percent_decode(key, true) == name) return percent_decode(value, true);
    }
    return std::nullopt;
}

awaitable<Result<void>> ResponseStream::start_sse(Headers extra) {
    Headers headers{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    for (auto& h : extra) headers.push_back(std::move(h));
    co_return co_await start(200, std::move(headers));
}

awaitable<Result<void>> ResponseStream::send_event(std::string event, std::string data, std::string id) {
    co_return co_await write(format_sse_event(event, data, id));
}

awaitable<Result<void>> ResponseStream::send_comment(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != '\r' && c != '\n') out.push_back(c);
    }
    co_return co_await write(": " + out + "\n\n");
}

// ---- The server ----

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    HttpServerOptions options;
    std::vector<RouteEntry> routes;
    Handler fallback;
    Filter filter;
    ConnectionFilter connection_filter;

    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopped{false};
    std::atomic<uint16_t> port{0};
    std::unique_ptr<tcp::acceptor> acceptor;
    runtime::TaskHandle accept_task;
    runtime::RuntimeHandle runtime;  // the one whose loop accepts
    std::unique_ptr<TlsFront> tls_front;  // with TLS: the public listener; `acceptor` is inner

    std::mutex mutex;
    uint64_t next_id = 0;
    std::map<uint64_t, std::shared_ptr<Connection>> connections;
    // Unproven connections by id, so the oldest comes first; kept only when they are capped.
    std::map<uint64_t, std::weak_ptr<Connection>> unproven;

    void check_not_started() const {
        if (started) throw std::logic_error("HttpServer: routes must be registered before start()");
    }

    std::size_t connection_count() {
        std::lock_guard lock(mutex);
        return connections.size();
    }

    template <class Fn>
    void for_each_connection(Fn fn) {
        std::vector<std::shared_ptr<Connection>> all;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, c] : connections) all.push_back(c);
        }
        for (auto& c : all) asio::dispatch(c->strand, [c, fn] { fn(*c); });
    }

    const RouteEntry* match(const std::string& method, const std::string& path, bool& path_known) const {
        path_known = false;
        const RouteEntry* best = nullptr;
        auto method_ok = [&](const RouteEntry& r) { return r.method == "*" || r.method == method; };
        for (const auto& r : routes) {
            if (r.prefix || r.path != path) continue;
            path_known = true;
            if (method_ok(r)) return &r;
        }
        for (const auto& r : routes) {
            if (!r.prefix || path.compare(0, r.path.size(), r.path) != 0) continue;
            path_known = true;
            if (method_ok(r) && (!best || r.path.size() > best->path.size())) best = &r;
        }
        return best;
    }

    awaitable<void> accept_loop();
    void launch(tcp::socket socket, Strand strand);
    // On the connection's strand.
    void mark_proven(Connection& c) {
        if (c.proven) return;
        c.proven = true;
        std::lock_guard lock(mutex);
        unproven.erase(c.id);
    }
    awaitable<void> serve(std::shared_ptr<Connection> c);
    awaitable<void> run_websocket(std::shared_ptr<Connection> c, const RouteEntry& route,
                                  http::request_parser<http::string_body>& parser, HttpRequest request);
    awaitable<void> run_stream(std::shared_ptr<Connection> c, const RouteEntry& route, HttpRequest& request,
                               unsigned version);
};

namespace {

// The status line and the fields as Beast writes them for `res`.
std::string head_text(http::response<http::string_body>& res) {
    http::response_serializer<http::string_body> sr(res);
    sr.split(true);
    std::string out;
    error_code ec;
    while (!ec && !sr.is_header_done()) {
        sr.next(ec, [&](error_code&, const auto& buffers) {
            for (auto piece : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(piece.data()), piece.size());
            sr.consume(beast::buffer_bytes(buffers));
        });
    }
    return out;
}

// What the kernel takes at once of the pieces, sent from this thread; the pieces are moved past
// it. False when the socket failed.
bool send_now(tcp::socket& socket, std::array<asio::const_buffer, 2>& pieces) {
    for (;;) {
        std::array<iovec, 2> io{};
        std::size_t n = 0;
        for (const auto& piece : pieces)
            if (piece.size() > 0) io[n++] = {const_cast<void*>(piece.data()), piece.size()};
        if (n == 0) return true;
        msghdr message{};
        message.msg_iov = io.data();
        message.msg_iovlen = n;
        const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (sent == 0) return true;
        auto left = static_cast<std::size_t>(sent);
        for (auto& piece : pieces) {
            const std::size_t take = std::min(left, piece.size());
            piece += take;
            left -= take;
        }
    }
}

// The answer is written from the calling thread as far as the kernel takes it, and only the rest
// through asio: a write that asio completes at once still posts its completion, which wakes
// another worker for every answer.
awaitable<bool> write_response(Connection& c, HttpResponse response, unsigned version, bool keep_alive,
                               bool head_only = false) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(response.status));
    add_headers(res, response.headers);
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    const std::string head = head_text(res);
    std::array<asio::const_buffer, 2> pieces{asio::buffer(head), head_only ? asio::const_buffer() : asio::buffer(res.body())};
    if (!send_now(c.socket, pieces)) co_return false;
    if (pieces[0].size() == 0 && pieces[1].size() == 0) co_return true;
    error_code ec;
    co_await asio::async_write(c.socket, pieces, asio::redirect_error(use_awaitable, ec));
    co_return !ec;
}

// After refusing a request whose body is still coming, read and drop it for a moment so the
// client sees our answer instead of a reset.
awaitable<void> drain_and_close(Connection& c) {
    c.phase = Phase::closing;
    if (c.stop_requested) {
        c.close_socket();
        co_return;
    }
    error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    c.arm(std::chrono::milliseconds(2000));
    std::vector<char> sink(64 * 1024);
    std::size_t total = 0;
    while (total < (1ull << 30)) {
        std::size_t n = co_await c.socket.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        total += n;
    }
    c.disarm();
    c.close_socket();
}

HttpResponse too_large(const HttpServerOptions& options) {
    if (options.body_too_large) return *options.body_too_large;
    return HttpResponse::text(413, "request body too large: limit is " + std::to_string(options.max_body_bytes) +
                                       " bytes");
}

HttpRequest request_from(const http::request<http::string_body>& msg, const Connection& c) {
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.version = msg.version() == 10 ? "1.0" : "1.1";
    req.remote_address = c.remote_address;
    req.remote_port = c.remote_port;
    return req;
}

// A connection within this machine has no path to probe or share, yet the system's default
// congestion control may be one that models and paces every send (BBR costs twice reno's CPU per
// byte on loopback here, and an event stream is mostly sends): such connections use plain reno,
// which every kernel allows. Where it cannot be set, the default stays.
void skip_congestion_control_on_loopback(tcp::socket& socket) {
#if defined(TCP_CONGESTION)
    error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec || !local.address().is_loopback()) return;
    static constexpr char kReno[] = "reno";
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1);
#else
    (void)socket;
#endif
}

} // namespace

awaitable<void> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    co_await accept_connections(*acceptor, stopping, options.loop,
                                [this](tcp::socket socket, Strand strand) { launch(std::move(socket), strand); });
}

void HttpServer::Impl::launch(tcp::socket socket, Strand strand) {
    auto c = std::make_shared<Connection>(strand);
    c->socket = std::move(socket);
    error_code remote_ec;
    if (auto remote = c->socket.remote_endpoint(remote_ec); !remote_ec) {
        c->remote_address = remote.address().to_string();
        c->remote_port = remote.port();
    }
    // Small answers right after an event frame must not wait for the peer's delayed ACK.
    error_code nodelay_ec;
    c->socket.set_option(tcp::no_delay(true), nodelay_ec);
    skip_congestion_control_on_loopback(c->socket);
    uint64_t id;
    std::vector<std::shared_ptr<Connection>> evicted;
    {
        std::lock_guard lock(mutex);
        id = next_id++;
        c->id = id;
        connections.emplace(id, c);
        if (options.max_unproven_connections > 0) {
            unproven.emplace(id, c);
            while (unproven.size() > options.max_unproven_connections) {
                if (auto oldest = unproven.begin()->second.lock()) evicted.push_back(std::move(oldest));
                unproven.erase(unproven.begin());
            }
        }
    }
    for (auto& old : evicted) {
        asio::dispatch(old->strand, [old] {
            if (!old->proven) old->close_socket();
        });
    }
    auto self = shared_from_this();
    asio::co_spawn(strand, serve(c),
                   asio::bind_cancellation_slot(c->cancel.slot(), [self, id](std::exception_ptr e) {
                       if (e && !runtime::is_cancellation(e)) {
                           std::fprintf(stderr, "[http-server] connection failed: %s\n", exception_text(e, "unknown exception").c_str());
                       }
                       std::lock_guard lock(self->mutex);
                       self->connections.erase(id);
                       self->unproven.erase(id);
                   }));
}

awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Connection> c) {
    beast::flat_buffer buffer;
    while (!stopping && !c->stop_requested) {
        c->phase = Phase::idle;
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
        // With a filter, a declared length is judged after it, so a refused caller or an unknown
        // path is answered as such rather than as too large.
        const bool filtered = filter || connection_filter;
        if (filtered) parser.body_limit(boost::none);
        else parser.body_limit(options.max_body_bytes);
        error_code ec;
        c->arm(!c->proven && options.first_head_timeout ? *options.first_head_timeout : options.idle_timeout);
        co_await http::async_read_header(c->socket, buffer, parser, asio::redirect_error(use_awaitable, ec));
        c->disarm();
        if (ec) {
            if (ec == http::error::header_limit) {
                co_await write_response(*c, HttpResponse::text(431, "request header fields too large"), 11, false);
                co_await drain_and_close(*c);
            } else if (ec == http::error::body_limit) {
                // The parser checks a declared Content-Length against the limit with the head.
                co_await write_response(*c, too_large(options), 11, false);
                co_await drain_and_close(*c);
            } else if (!c->timed_out && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message) {
                co_await write_response(*c, HttpResponse::text(400, "bad request: " + ec.message()), 11, false);
            }
            break;
        }
        c->phase = Phase::busy;
        auto& head = parser.get();
        unsigned version = head.version() == 10 ? 10 : 11;
        // Two Host lines leave the authority to whichever one a check reads (RFC 9112 3.2), so
        // such a request reaches neither the filter nor a route.
        if (head.count(http::field::host) > 1) {
            co_await write_response(*c, HttpResponse::text(400, "bad request: more than one Host header"), version, false);
            co_await drain_and_close(*c);
            break;
        }
        HttpRequest request = request_from(head, *c);
        bool keep_alive = head.keep_alive();

        if (filter || connection_filter) {
            std::optional<HttpResponse> early;
            std::exception_ptr failure;
            try {
                early = connection_filter ? connection_filter(request, c->filter_slot) : filter(request);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) early = HttpResponse::text(500, "internal server error");
            if (early) {
                co_await write_response(*c, std::move(*early), version, false);
                co_await drain_and_close(*c);
                break;
            }
        }
        mark_proven(*c);
        if (filtered) parser.body_limit(options.max_body_bytes);

        if (websocket::is_upgrade(head)) {
            bool path_known = false;
            const RouteEntry* route = match("GET", request.path, path_known);
            if (!route || !route->websocket) {
                co_await write_response(*c, HttpResponse::text(404, "not found"), version, false);
                break;
            }
            co_await run_websocket(c, *route, parser, std::move(request));
            co_return;
        }

        if (auto length = parser.content_length(); length && *length > options.max_body_bytes) {
            co_await write_response(*c, too_large(options), version, false);
            co_await drain_and_close(*c);
            break;
        }
        if (auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(c->socket, asio::buffer(kContinue), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
        }
        if (!parser.is_done()) {
            // Beast sizes each socket read by the buffer's free capacity, 512 bytes after a head.
            buffer.reserve(64 * 1024);
            c->arm(options.idle_timeout);
            co_await http::async_read(c->socket, buffer, parser, asio::redirect_error(use_awaitable, ec));
            c->disarm();
            if (ec == http::error::body_limit) {
                co_await write_response(*c, too_large(options), version, false);
                co_await drain_and_close(*c);
                break;
            }
            if (ec) {
                if (!c->timed_out && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                    ec != http::error::end_of_stream && ec != http::error::partial_message) {
                    co_await write_response(*c, HttpResponse::text(400, "bad request: " + ec.message()), version, false);
                }
                break;
            }
        }
        request.body = std::move(parser.get().body());

        bool path_known = false;
        const RouteEntry* route = match(request.method, request.path, path_known);
        if (route && route->stream) {
            co_await run_stream(c, *route, request, version);
            co_return;
        }

        std::optional<HttpResponse> response;
        std::exception_ptr failure;
        const Handler* handler = nullptr;
        if (route && route->handler) handler = &route->handler;
        else if (!route && !path_known && fallback) handler = &fallback;
        if (handler) {
            try {
                response = co_await (*handler)(request);
            } catch (...) {
                failure = std::current_exception();
            }
        } else if (route && route->websocket) {
            response = HttpResponse::text(426, "websocket upgrade required");
        } else if (path_known) {
            response = HttpResponse::text(405, "method not allowed");
        } else {
            response = HttpResponse::text(404, "not found");
        }
        if (failure) {
            if (c->cancelled || runtime::is_cancellation(failure)) break;
            std::fprintf(stderr, "[http-server] handler for %s %s failed: %s\n", request.method.c_str(),
                         request.path.c_str(), exception_text(failure, "unknown exception").c_str());
            response = HttpResponse::text(500, "internal server error");
        }
        if (c->cancelled) break;
        bool again = keep_alive && !stopping && !c->stop_requested;
        bool written = co_await write_response(*c, std::move(*response), version, again, request.method == "HEAD");
        if (!written || !again) break;
    }
    c->close_socket();
}

awaitable<void> HttpServer::Impl::run_stream(std::shared_ptr<Connection> c, const RouteEntry& route,
                                             HttpRequest& request, unsigned version) {
    c->phase = Phase::streaming;
    if (stopping || c->stop_requested) {
        c->close_socket();
        co_return;
    }
    // A read on the idle side of the socket notices a client that went away, and cancels the
    // handler's wait so a relay can drop its upstream at once.
    asio::co_spawn(
        c->strand,
        [](std::shared_ptr<Connection> c) -> awaitable<void> {
            char sink[1024];
            error_code ec;
            while (!ec) {
                co_await c->socket.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
            }
            if (!c->stream_done) c->cancel_task();
        }(c),
        asio::detached);
    ResponseStreamImpl stream(c, version);
    std::exception_ptr failure;
    try {
        co_await route.stream(request, stream);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !c->cancelled && !runtime::is_cancellation(failure)) {
        std::fprintf(stderr, "[http-server] stream handler for %s failed: %s\n", request.path.c_str(),
                     exception_text(failure, "unknown exception").c_str());
    }
    if (!c->cancelled) {
        if (failure && !stream.started()) {
            co_await write_response(*c, HttpResponse::text(500, "internal server error"), version, false);
        } else if (!stream.started()) {
            co_await write_response(*c, HttpResponse::text(204, ""), version, false);
        } else if (!failure) {
            // A last chunk that cannot be written means the client is gone; the socket closes next.
            (void)co_await stream.finish();
        }
    }
    c->stream_done = true;
    c->close_socket();
}

awaitable<void> HttpServer::Impl::run_websocket(std::shared_ptr<Connection> c, const RouteEntry& route,
                                                http::request_parser<http::string_body>& parser,
                                                HttpRequest request) {
    auto ws = std::make_shared<WebSocketConnectionImpl>(c->strand, std::move(c->socket), std::move(request));
    c->ws = ws;
    c->phase = Phase::websocket;
    ws->stream().read_message_max(options.max_body_bytes);
    ws->stream().auto_fragment(false);
    // Bounds the opening and the closing handshakes; an open socket may idle as long as it likes.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->stream().set_option(timeouts);
    error_code ec;
    co_await ws->stream().async_accept(parser.release(), asio::redirect_error(use_awaitable, ec));
    if (ec || stopping || c->stop_requested) {
        ws->force_close();
        co_return;
    }
    ws->mark_open();
    std::exception_ptr failure;
    try {
        co_await route.websocket(ws);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !c->cancelled && !runtime::is_cancellation(failure)) {
        std::fprintf(stderr, "[http-server] websocket handler for %s failed: %s\n", ws->request().path.c_str(),
                     exception_text(failure, "unknown exception").c_str());
    }
    if (!c->cancelled && ws->is_open()) {
        co_await ws->close();
    }
    ws->force_close();
}

// ---- Public surface ----

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}

HttpServer::~HttpServer() {
    if (!impl_->started || impl_->stopped) return;
    impl_->stopping = true;
    impl_->accept_task.abort();
    impl_->for_each_connection([](Connection& c) { c.force_close(); });
}

void HttpServer::route(std::string method, std::string path, Handler handler) {
    impl_->check_not_started();
    impl_->routes.push_back(RouteEntry{std::move(method), std::move(path), false, std::move(handler), {}, {}});
}
void HttpServer::route_prefix(std::string method, std::string prefix, Handler handler) {
    impl_->check_not_started();
    impl_->routes.push_back(RouteEntry{std::move(method), std::move(prefix), true, std::move(handler), {}, {}});
}
void HttpServer::stream_route(std::string method, std::string path, StreamHandler handler) {
    impl_->check_not_started();
    impl_->routes.push_back(RouteEntry{std::move(method), std::move(path), false, {}, std::move(handler), {}});
}
void HttpServer::stream_route_prefix(std::string method, std::string prefix, StreamHandler handler) {
    impl_->check_not_started();
    impl_->routes.push_back(RouteEntry{std::move(method), std::move(prefix), true, {}, std::move(handler), {}});
}
void HttpServer::websocket_route(std::string path, WebSocketHandler handler) {
    impl_->check_not_started();
    impl_->routes.push_back(RouteEntry{"GET", std::move(path), false, {}, {}, std::move(handler)});
}
void HttpServer::set_fallback(Handler handler) {
    impl_->check_not_started();
    impl_->fallback = std::move(handler);
}
void HttpServer::set_connection_filter(ConnectionFilter filter) {
    impl_->check_not_started();
    impl_->connection_filter = std::move(filter);
    impl_->filter = nullptr;
}

void HttpServer::set_filter(Filter filter) {
    impl_->check_not_started();
    impl_->filter = std::move(filter);
}

Result<uint16_t> HttpServer::start() {
    if (impl_->started) return error("server already started");
    auto& opts = impl_->options;
    std::string where = opts.bind_address + ":" + std::to_string(opts.port);
    error_code ec;
    auto address = asio::ip::make_address(opts.bind_address, ec);
    if (ec) return error("cannot listen on " + where + ": invalid address");
    const runtime::Loop loop = opts.loop ? opts.loop : runtime::next_loop();
    auto acceptor = std::make_unique<tcp::acceptor>(loop.context());
    tcp::endpoint endpoint(address, opts.port);
    if (opts.tls) endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    PM_TRY_VOID(listen_on(*acceptor, endpoint, where));
    impl_->port = acceptor->local_endpoint(ec).port();
    if (opts.tls) {
        auto front = PM_TRY(TlsFront::start(opts.bind_address, opts.port, opts.tls->certificate_chain, opts.tls->private_key,
                                            impl_->port));
        impl_->tls_front = std::move(front);
        impl_->port = impl_->tls_front->port();
    }
    impl_->acceptor = std::move(acceptor);
    impl_->started = true;
    impl_->runtime = loop.runtime();
    impl_->accept_task = runtime::spawn(loop, impl_->accept_loop(), "http-server-accept");
    return impl_->port.load();
}

awaitable<void> HttpServer::stop() {
    auto s = impl_;
    if (!s->started || s->stopped.exchange(true)) co_return;
    s->stopping = true;
    if (s->tls_front) co_await s->tls_front->stop();
    s->accept_task.abort();
    co_await s->accept_task.join();
    error_code ignored;
    s->acceptor->close(ignored);

    s->for_each_connection([](Connection& c) { c.on_stop(); });
    auto begun = std::chrono::steady_clock::now();
    auto deadline = begun + s->options.stop_grace;
    // A page that never answers the close frame must not hold the exit for the whole grace.
    auto cut_sockets_at = begun + std::min(s->options.close_grace, s->options.stop_grace);
    bool sockets_cut = false;
    while (s->connection_count() > 0 && std::chrono::steady_clock::now() < deadline) {
        if (!sockets_cut && std::chrono::steady_clock::now() >= cut_sockets_at) {
            sockets_cut = true;
            s->for_each_connection([](Connection& c) {
                if (c.phase != Phase::busy) c.force_close();
            });
        }
        co_await runtime::sleep_for_real(std::chrono::milliseconds(5));
    }
    s->for_each_connection([](Connection& c) { c.force_close(); });
    // A handler stuck in blocking work cannot be cut; do not wait for it forever.
    auto hard_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s->connection_count() > 0 && std::chrono::steady_clock::now() < hard_deadline) {
        co_await runtime::sleep_for_real(std::chrono::milliseconds(5));
    }
}

// Once its runtime has stopped, its connections are gone with the loops.
void HttpServer::stop_blocking() {
    if (impl_->started && impl_->runtime.running()) impl_->runtime.block_on(stop());
}

uint16_t HttpServer::port() const { return impl_->port; }
bool HttpServer::running() const { return impl_->started && !impl_->stopping; }
std::string HttpServer::base_url() const {
    return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port.load());
}

} // namespace pm::net
