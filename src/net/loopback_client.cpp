#include "net/loopback_client.hpp"
#include "net/chunked_body.hpp"
#include "net/strand_hop.hpp"
#include "net/loopback_failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <vector>

namespace pm::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

namespace {

using asio::use_awaitable;
constexpr std::uint32_t kMaxHeaderBytes = 1u << 20;

std::string peer(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A socket and a watchdog that closes it when the time is up. Lives on one strand, so the
// watchdog and the coroutine never touch the socket at the same time.
struct Exchange : std::enable_shared_from_this<Exchange> {
    explicit Exchange(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
    // On a kept connection; its completions still come back on `ex`, the caller's strand.
    Exchange(const asio::any_io_executor& ex, tcp::socket kept) : socket(std::move(kept)), timer(ex) {}
    tcp::socket socket;
    asio::steady_timer timer;
    bool timed_out = false;
    milliseconds limit{0};

    void arm(milliseconds d) {
        limit = d;
        timer.expires_after(d);
        timer.async_wait([weak = weak_from_this()](error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) {
                self->timed_out = true;
                error_code ignored;
                self->socket.close(ignored);
            }
        });
    }
    void disarm() { timer.cancel(); }

    // The idle limit of a body read piece by piece: one timer that is pushed on, not re-armed and
    // cancelled around every read (each of those wakes the loop). Only a read counts: the time
    // between reads is the caller's.
    bool reading = false;
    bool idle_armed = false;
    std::chrono::steady_clock::time_point read_since;

    void begin_idle_read(milliseconds d) {
        limit = d;
        reading = true;
        read_since = std::chrono::steady_clock::now();
        if (!idle_armed) wait_idle(read_since + d);
    }
    void end_idle_read() { reading = false; }
    void wait_idle(std::chrono::steady_clock::time_point due) {
        idle_armed = true;
        timer.expires_at(due);
        timer.async_wait([weak = weak_from_this()](error_code ec) {
            auto self = weak.lock();
            if (!self) return;
            self->idle_armed = false;
            if (ec || !self->reading) return;   // cancelled, or between reads: the next read arms
            auto due = self->read_since + self->limit;
            if (std::chrono::steady_clock::now() < due) {
                self->wait_idle(due);
                return;
            }
            self->timed_out = true;
            error_code ignored;
            self->socket.close(ignored);
        });
    }

    void close() {
        disarm();
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // The one place that turns a failed step into the text callers see.
    std::string failure(const error_code& ec, uint16_t port, bool connecting) const {
        if (timed_out) return "request timed out after " + std::to_string(limit.count()) + " ms";
        if (ec == asio::error::operation_aborted) return "request cancelled";
        if (connecting) {
            if (ec == asio::error::connection_refused) return "connection refused: " + peer(port);
            return "connection to " + peer(port) + " failed: " + ec.message();
        }
        return "response from " + peer(port) + " failed: " + ec.message();
    }

    awaitable<Result<void>> connect(uint16_t port) {
        error_code ec;
        tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
        co_await socket.async_connect(endpoint, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return error(failure(ec, port, true));
        socket.set_option(tcp::no_delay(true), ec);
        co_return ok();
    }

    // The request head; the body is the caller's, with its length given here.
    template <class Body>
    void fill_head(http::request<Body>& req, uint16_t port, const std::string& method, const std::string& target,
                   const Headers& headers, bool keep_alive = false) const {
        req.version(11);
        req.method_string(method);
        req.target(target);
        bool has_host = false;
        for (const auto& [name, value] : headers) {
            if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
            if (iequals(name, "Host")) has_host = true;
            req.insert(name, value);
        }
        if (!has_host) req.set(http::field::host, peer(port));
        req.keep_alive(keep_alive);
    }

    // Sends the request. A server may answer early (413) and stop reading; the caller then still
    // reads that answer, so a failed write is only reported if no response follows.
    awaitable<error_code> send(uint16_t port, const std::string& method, const std::string& target,
                               const Headers& headers, std::string body, bool keep_alive = false) {
        http::request<http::string_body> req;
        fill_head(req, port, method, target, headers, keep_alive);
        bool sends_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
        req.body() = std::move(body);
        if (sends_body) req.content_length(req.body().size());
        error_code ec;
        co_await http::async_write(socket, req, asio::redirect_error(use_awaitable, ec));
        co_return ec;
    }

    // The same with the body made piece by piece into one reused buffer. A writer that stops
    // short is an error of its own (the socket is closed, so the server sees a cut body).
    awaitable<Result<error_code>> send_pieces(uint16_t port, const std::string& method, const std::string& target,
                                              const Headers& headers, const LoopbackBodyWriter& body,
                                              bool keep_alive = false) {
        http::request<http::empty_body> req;
        fill_head(req, port, method, target, headers, keep_alive);
        req.content_length(body.size);
        http::request_serializer<http::empty_body> head(req);
        error_code ec;
        co_await http::async_write_header(socket, head, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return ec;
        constexpr std::size_t kPiece = 256 * 1024;
        std::vector<char> room(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, body.size)));
        std::uint64_t sent = 0;
        while (sent < body.size) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), body.size - sent));
            const std::size_t n = body.fill ? body.fill(room.data(), want) : 0;
            if (n == 0 || n > want) {
                close();
                co_return error("request body ended after " + std::to_string(sent) + " of " +
                                std::to_string(body.size) + " bytes");
            }
            co_await asio::async_write(socket, asio::buffer(room.data(), n), asio::redirect_error(use_awaitable, ec));
            if (ec) co_return ec;
            sent += n;
        }
        co_return ec;
    }
};

template <class Fields>
Headers headers_of(const Fields& fields) {
    Headers out;
    for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

// What became of a buffered exchange.
struct Answer {
    Result<LoopbackResponse> response = error(std::string("request cancelled"));
    // The connection ended before a byte of the response came: a kept one the server had
    // already closed.
    bool unanswered = false;
    // The response was whole and the connection may carry the next request.
    bool reusable = false;
};

// Reads the response of a request already sent; `write_ec` is the send's failure, if any. The
// socket is closed unless the answer leaves it reusable.
awaitable<Answer> read_response(Exchange& x, uint16_t port, const std::string& method, error_code write_ec,
                                std::size_t max_bytes) {
    beast::flat_buffer buffer;
    // Beast sizes each socket read by the buffer's free capacity (512 bytes when empty).
    buffer.reserve(64 * 1024);
    http::response_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(max_bytes);
    if (method == "HEAD") parser.skip(true);
    error_code ec;
    co_await http::async_read(x.socket, buffer, parser, asio::redirect_error(use_awaitable, ec));
    Answer out;
    out.reusable = !ec && !write_ec && !x.timed_out && parser.is_done() && parser.get().keep_alive();
    if (out.reusable) x.disarm();
    else x.close();
    if (ec == http::error::body_limit) {
        out.response = error("response body larger than " + std::to_string(max_bytes) + " bytes");
        co_return out;
    }
    if (ec) {
        out.unanswered = !x.timed_out && ec != asio::error::operation_aborted && !parser.got_some() && buffer.size() == 0;
        out.response = error(x.failure(write_ec && !x.timed_out ? write_ec : ec, port, false));
        co_return out;
    }
    auto& msg = parser.get();
    LoopbackResponse response;
    response.status = static_cast<int>(msg.result_int());
    response.reason = std::string(msg.reason());
    response.headers = headers_of(msg);
    response.body = std::move(msg.body());
    out.response = std::move(response);
    co_return out;
}

// Requests that change nothing on the server, and so may be sent again when a kept connection
// turns out to be closed.
bool safe_to_repeat(const std::string& method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

using Deadline = std::chrono::steady_clock::time_point;
milliseconds left_until(Deadline deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, milliseconds(1));
}

} // namespace

// Idle connections of one client and its copies, by port, newest last.
struct LoopbackClient::Pool {
    static constexpr std::size_t kMaxIdlePerPort = 4;
    struct Idle {
        tcp::socket socket;
        std::chrono::steady_clock::time_point since;
    };
    explicit Pool(milliseconds keep) : keep(keep) {}
    const milliseconds keep;
    std::mutex mutex;
    std::map<uint16_t, std::vector<Idle>> idle;

    // A kept connection to `port` that is still open, if there is one.
    std::optional<tcp::socket> take(uint16_t port) {
        std::vector<Idle> dropped;   // closed outside the lock
        std::lock_guard lock(mutex);
        auto it = idle.find(port);
        if (it == idle.end()) return std::nullopt;
        auto& list = it->second;
        const auto oldest_kept = std::chrono::steady_clock::now() - keep;
        while (!list.empty()) {
            Idle candidate = std::move(list.back());
            list.pop_back();
            if (candidate.since >= oldest_kept && still_open(candidate.socket)) return std::move(candidate.socket);
            dropped.push_back(std::move(candidate));
        }
        idle.erase(it);
        return std::nullopt;
    }

    void give(uint16_t port, tcp::socket socket) {
        std::vector<Idle> dropped;
        std::lock_guard lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        // Connections past their time go whenever one comes back, so a port no longer asked
        // holds none for long.
        for (auto it = idle.begin(); it != idle.end();) {
            auto& list = it->second;
            auto expired = std::find_if(list.begin(), list.end(), [&](const Idle& i) { return i.since >= now - keep; });
            std::move(list.begin(), expired, std::back_inserter(dropped));
            list.erase(list.begin(), expired);
            it = list.empty() ? idle.erase(it) : std::next(it);
        }
        auto& list = idle[port];
        if (list.size() >= kMaxIdlePerPort) {
            dropped.push_back(std::move(list.front()));
            list.erase(list.begin());
        }
        list.push_back(Idle{std::move(socket), now});
    }

    // An idle connection has nothing to read: a readable one was closed by the server (or holds
    // bytes nobody asked for).
    static bool still_open(tcp::socket& socket) {
        char byte = 0;
        const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

namespace {

using Pool = LoopbackClient::Pool;

awaitable<Result<LoopbackResponse>> run_request(std::shared_ptr<Pool> pool, uint16_t port, std::string method,
                                                std::string target, Headers headers, std::string body,
                                                milliseconds timeout, std::size_t max_bytes) {
    const auto ex = co_await asio::this_coro::executor;
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<tcp::socket> kept = pool ? pool->take(port) : std::nullopt;
    for (;;) {
        const bool reused = kept.has_value();
        auto x = reused ? std::make_shared<Exchange>(ex, std::move(*kept)) : std::make_shared<Exchange>(ex);
        kept.reset();
        x->arm(left_until(deadline));
        x->limit = timeout;   // the time-out text names the caller's limit
        if (!reused) PM_CO_TRY_VOID(co_await x->connect(port));
        const bool may_repeat = reused && safe_to_repeat(method);
        error_code write_ec = co_await x->send(port, method, target, headers, may_repeat ? body : std::move(body),
                                               pool != nullptr);
        Answer answer = co_await read_response(*x, port, method, write_ec, max_bytes);
        if (answer.unanswered && may_repeat) continue;   // once: the next round connects afresh
        if (answer.reusable && pool) pool->give(port, std::move(x->socket));
        co_return std::move(answer.response);
    }
}

awaitable<Result<LoopbackResponse>> run_streamed_request(std::shared_ptr<Pool> pool, uint16_t port, std::string method,
                                                         std::string target, Headers headers, LoopbackBodyWriter body,
                                                         milliseconds timeout, std::size_t max_bytes) {
    const auto ex = co_await asio::this_coro::executor;
    std::optional<tcp::socket> kept = pool ? pool->take(port) : std::nullopt;
    const bool reused = kept.has_value();
    auto x = reused ? std::make_shared<Exchange>(ex, std::move(*kept)) : std::make_shared<Exchange>(ex);
    x->arm(timeout);
    if (!reused) PM_CO_TRY_VOID(co_await x->connect(port));
    auto write_ec = co_await x->send_pieces(port, method, target, headers, body, pool != nullptr);
    if (!write_ec) {
        x->disarm();
        co_return error(write_ec.error());
    }
    Answer answer = co_await read_response(*x, port, method, *write_ec, max_bytes);
    if (answer.reusable && pool) pool->give(port, std::move(x->socket));
    co_return std::move(answer.response);
}

} // namespace

// One response read piece by piece: the state of LoopbackClient::open's reader, and of stream(),
// which drives the same reads itself. Lives on the exchange's strand.
struct LoopbackBodyReader::Impl {
    Impl(const asio::any_io_executor& ex, uint16_t p, LoopbackOpenOptions o)
        : strand(ex), x(std::make_shared<Exchange>(ex)), port(p), options(o) {}
    asio::any_io_executor strand;
    std::shared_ptr<Exchange> x;
    uint16_t port;
    LoopbackOpenOptions options;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // Left unfilled: a piece is read from its start, so a stream of small events touches only
    // the first pages of it.
    static constexpr std::size_t kChunkBytes = 256 * 1024;
    std::unique_ptr<char[]> chunk{new char[kChunkBytes]};
    int status = 0;
    std::string reason;
    Headers headers;
    std::optional<std::string> pending_error;   // met while the last piece was read
    bool filled = false;                          // the last piece ended for want of room
    // How the body ends. After the head the body is read straight into `chunk`, its framing
    // taken off there: Beast would copy it once more, 64 KiB per read at most.
    enum class Framing { Done, Chunked, Length, UntilClose } framing = Framing::Done;
    ChunkedBody chunked;
    std::uint64_t remaining = 0;                  // Length
};

namespace {

using BodyRead = LoopbackBodyReader::Impl;

// Connects, sends the request and reads the response head; the body is left to read_piece.
awaitable<Result<void>> read_head(BodyRead& impl, const std::string& method, const std::string& target,
                                  const Headers& headers, std::string& body) {
    // Beast sizes each socket read by the buffer's free capacity (512 bytes when empty).
    impl.buffer.reserve(64 * 1024);
    auto& x = *impl.x;
    const bool total = impl.options.total_timeout.count() > 0;
    x.arm(total ? impl.options.total_timeout : impl.options.head_timeout);
    if (auto connected = co_await x.connect(impl.port); !connected) {
        x.close();
        co_return error(connected.error());
    }
    error_code write_ec = co_await x.send(impl.port, method, target, headers, std::move(body));
    impl.parser.header_limit(kMaxHeaderBytes);
    impl.parser.body_limit(boost::none);
    if (method == "HEAD") impl.parser.skip(true);
    error_code ec;
    co_await http::async_read_header(x.socket, impl.buffer, impl.parser, asio::redirect_error(use_awaitable, ec));
    if (ec) {
        x.close();
        co_return error(x.failure(write_ec && !x.timed_out ? write_ec : ec, impl.port, false));
    }
    if (!total) x.disarm();
    auto& head = impl.parser.get();
    impl.status = static_cast<int>(head.result_int());
    impl.reason = std::string(head.reason());
    if (impl.reason.empty()) impl.reason = std::string(http::obsolete_reason(head.result()));
    impl.headers = headers_of(head);
    using Framing = BodyRead::Framing;
    if (impl.parser.is_done()) impl.framing = Framing::Done;
    else if (impl.parser.chunked()) impl.framing = Framing::Chunked;
    else if (auto length = impl.parser.content_length()) {
        impl.framing = *length > 0 ? Framing::Length : Framing::Done;
        impl.remaining = *length;
    } else impl.framing = Framing::UntilClose;
    co_return ok();
}

http::error chunk_fault(ChunkedBody::Fault fault) {
    return fault == ChunkedBody::Fault::BadExtension ? http::error::bad_chunk_extension : http::error::bad_chunk;
}

// The next piece of the body, an empty view once it is complete. Bytes that arrived together with
// an error are handed out first; the error comes with the following call.
awaitable<Result<std::string_view>> read_piece(BodyRead& impl) {
    if (impl.pending_error) {
        auto text = std::move(*impl.pending_error);
        impl.pending_error.reset();
        co_return error(std::move(text));
    }
    auto& x = *impl.x;
    const bool per_read = impl.options.total_timeout.count() == 0 && impl.options.idle_timeout.count() > 0;
    using Framing = BodyRead::Framing;
    // A nearly full piece is handed out rather than read into a few bytes at a time.
    constexpr std::size_t kMinRoom = 4096;
    std::size_t n = 0;
    impl.filled = false;
    while (impl.framing != Framing::Done) {
        char* room = impl.chunk.get() + n;
        const std::size_t room_size = BodyRead::kChunkBytes - n;
        std::size_t got = 0;
        error_code ec;
        if (impl.buffer.size() > 0) {
            // What arrived with the head.
            got = asio::buffer_copy(asio::buffer(room, room_size), impl.buffer.data());
            impl.buffer.consume(got);
        } else {
            // One read of the socket a piece, on the caller's loop: bytes already there are taken
            // at once, an empty socket is waited for with no call of its own, and a busy stream
            // takes its turn among the loop's other work at every piece.
            if (n > 0) break;
            if (per_read) x.begin_idle_read(impl.options.idle_timeout);
            got = co_await x.socket.async_read_some(asio::buffer(room, room_size),
                                                    asio::redirect_error(use_awaitable, ec));
            if (per_read) x.end_idle_read();
            if (ec == asio::error::eof) {
                if (impl.framing == Framing::UntilClose) {
                    impl.framing = Framing::Done;
                    ec = {};
                } else {
                    ec = http::error::partial_message;
                }
            }
        }
        switch (impl.framing) {
        case Framing::Chunked:
            got = impl.chunked.decode(room, got);
            if (impl.chunked.done()) impl.framing = Framing::Done;
            else if (impl.chunked.fault() != ChunkedBody::Fault::None) ec = chunk_fault(impl.chunked.fault());
            break;
        case Framing::Length:
            got = static_cast<std::size_t>(std::min<std::uint64_t>(got, impl.remaining));
            impl.remaining -= got;
            if (impl.remaining == 0) impl.framing = Framing::Done;
            break;
        case Framing::UntilClose:
        case Framing::Done: break;
        }
        n += got;
        if (ec) {
            impl.framing = Framing::Done;
            x.close();
            auto text = x.failure(ec, impl.port, false);
            if (n == 0) co_return error(std::move(text));
            impl.pending_error = std::move(text);
            break;
        }
        if (BodyRead::kChunkBytes - n < kMinRoom) {
            impl.filled = true;
            break;
        }
    }
    if (n > 0) co_return std::string_view(impl.chunk.get(), n);
    x.close();
    co_return std::string_view{};
}

awaitable<Result<void>> run_stream(uint16_t port, std::string method, std::string target, Headers headers,
                                   std::string body, LoopbackClient::HeadFn on_head,
                                   LoopbackClient::ChunkFn on_chunk, LoopbackStreamOptions options) {
    LoopbackOpenOptions limits;
    limits.head_timeout = options.head_timeout;
    limits.idle_timeout = options.idle_timeout;
    BodyRead impl(co_await asio::this_coro::executor, port, limits);
    PM_CO_TRY_VOID(co_await read_head(impl, method, target, headers, body));
    if (on_head) on_head(impl.status, impl.headers);
    for (;;) {
        PM_CO_TRY(auto piece, co_await read_piece(impl));
        if (piece.empty()) break;
        if (on_chunk && !on_chunk(piece)) break;
    }
    impl.x->close();
    co_return ok();
}

awaitable<Result<LoopbackBodyReader>> run_open(uint16_t port, std::string method, std::string target,
                                               Headers headers, std::string body, LoopbackOpenOptions options) {
    auto impl = std::make_shared<BodyRead>(co_await asio::this_coro::executor, port, options);
    PM_CO_TRY_VOID(co_await read_head(*impl, method, target, headers, body));
    co_return LoopbackBodyReader(std::move(impl));
}

awaitable<Result<std::string_view>> run_next(std::shared_ptr<BodyRead> impl) { co_return co_await read_piece(*impl); }

awaitable<bool> run_probe(uint16_t port, milliseconds timeout) {
    auto x = std::make_shared<Exchange>(co_await asio::this_coro::executor);
    x->arm(timeout);
    auto connected = co_await x->connect(port);
    x->close();
    co_return connected.has_value();
}

// A caller already on a strand of the loop (every task is) runs its exchange there: the reads
// then resume it straight away, with no hop to another strand and back. Any other caller's
// exchange gets a strand of its own on the caller's loop, so its watchdog never runs beside it;
// the caller's cancellation follows it there.
bool on_loop_strand(const asio::any_io_executor& ex) {
    return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

template <class T>
awaitable<T> on_a_strand(awaitable<T> work) {
    const auto ex = co_await asio::this_coro::executor;
    if (on_loop_strand(ex)) co_return co_await std::move(work);
    co_return co_await detail::on_strand(detail::strand_beside(ex), std::move(work));
}

} // namespace

LoopbackFailure classify_loopback_error(std::string_view text) {
    // The texts are made in Exchange::failure and run_request above; keep the two in step.
    auto starts = [&](std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; };
    if (starts("connection refused: ") || starts("connection to ")) return LoopbackFailure::Connect;
    if (starts("request timed out after ")) return LoopbackFailure::Timeout;
    if (starts("request cancelled")) return LoopbackFailure::Cancelled;
    if (starts("response from ")) return LoopbackFailure::Response;
    if (starts("response body larger than ")) return LoopbackFailure::TooLarge;
    return LoopbackFailure::Other;
}

LoopbackClient::LoopbackClient() : LoopbackClient(Options{}) {}

LoopbackClient::LoopbackClient(Options options)
    : options_(options), pool_(options.keep_idle.count() > 0 ? std::make_shared<Pool>(options.keep_idle) : nullptr) {}

awaitable<Result<LoopbackResponse>> LoopbackClient::request(uint16_t port, std::string method, std::string target,
                                                            Headers headers, std::string body,
                                                            milliseconds timeout) const {
    co_return co_await on_a_strand(run_request(pool_, port, std::move(method), std::move(target), std::move(headers),
                                               std::move(body), timeout, options_.max_response_bytes));
}

awaitable<Result<LoopbackResponse>> LoopbackClient::request_streamed(uint16_t port, std::string method,
                                                                     std::string target, Headers headers,
                                                                     LoopbackBodyWriter body,
                                                                     milliseconds timeout) const {
    co_return co_await on_a_strand(run_streamed_request(pool_, port, std::move(method), std::move(target),
                                                        std::move(headers), std::move(body), timeout,
                                                        options_.max_response_bytes));
}

Result<LoopbackResponse> LoopbackClient::request_blocking(uint16_t port, std::string method, std::string target,
                                                          Headers headers, std::string body,
                                                          milliseconds timeout) const {
    // One thread runs the loop, so the exchange and its watchdog never run at the same time.
    asio::io_context loop(1);
    Result<LoopbackResponse> out = error(std::string("request cancelled"));
    std::exception_ptr failure;
    asio::co_spawn(loop,
                   run_request(nullptr, port, std::move(method), std::move(target), std::move(headers),
                               std::move(body), timeout, options_.max_response_bytes),
                   [&](std::exception_ptr e, Result<LoopbackResponse> reply) {
                       failure = e;
                       if (!e) out = std::move(reply);
                   });
    loop.run();
    if (failure) std::rethrow_exception(failure);
    return out;
}

awaitable<Result<LoopbackResponse>> LoopbackClient::get(uint16_t port, std::string target, milliseconds timeout) const {
    co_return co_await request(port, "GET", std::move(target), {}, {}, timeout);
}

awaitable<Result<LoopbackResponse>> LoopbackClient::post(uint16_t port, std::string target, std::string content_type,
                                                         std::string body, milliseconds timeout) const {
    Headers headers;
    headers.emplace_back("Content-Type", std::move(content_type));
    co_return co_await request(port, "POST", std::move(target), std::move(headers), std::move(body), timeout);
}

awaitable<Result<void>> LoopbackClient::stream(uint16_t port, std::string method, std::string target, Headers headers,
                                               std::string body, HeadFn on_head, ChunkFn on_chunk,
                                               LoopbackStreamOptions options) const {
    co_return co_await on_a_strand(run_stream(port, std::move(method), std::move(target), std::move(headers),
                                              std::move(body), std::move(on_head), std::move(on_chunk), options));
}

awaitable<Result<LoopbackBodyReader>> LoopbackClient::open(uint16_t port, std::string method, std::string target,
                                                           Headers headers, std::string body,
                                                           LoopbackOpenOptions options) const {
    co_return co_await on_a_strand(
        run_open(port, std::move(method), std::move(target), std::move(headers), std::move(body), options));
}

LoopbackBodyReader::~LoopbackBodyReader() {
    // Closed on the exchange's strand, where its watchdog may run.
    if (!impl_) return;
    auto strand = impl_->strand;
    asio::post(strand, [impl = std::move(impl_)] { impl->x->close(); });
}

int LoopbackBodyReader::status() const { return impl_->status; }
const std::string& LoopbackBodyReader::reason() const { return impl_->reason; }
const Headers& LoopbackBodyReader::headers() const { return impl_->headers; }

bool LoopbackBodyReader::more_waiting() const { return impl_->filled; }

awaitable<Result<std::string_view>> LoopbackBodyReader::next() {
    if (co_await asio::this_coro::executor == impl_->strand) {
        auto impl = impl_;   // kept alive across the read, as the spawned form does
        co_return co_await read_piece(*impl);
    }
    co_return co_await detail::on_strand(impl_->strand, run_next(impl_));
}

awaitable<bool> LoopbackClient::connect_probe(uint16_t port, milliseconds timeout) const {
    co_return co_await on_a_strand(run_probe(port, timeout));
}

} // namespace pm::net
