/*
 * Tests an HTTP and WebSocket server from the peer's side of loopback connections. A typical test
 * registers routes or a filter, takes the port from start(), and then sends whole requests through
 * call(), or raw bytes through a RawSocket where exact framing, timing or unfinished input
 * matters. Handlers run on the runtime's loops while the test body blocks on its own thread, so
 * what they observe crosses back through atomics, promises or a mutex. WebSocket tests open with
 * open_websocket() and then write with client_frame() and read with read_frame(), which must start
 * exactly on a frame boundary. Handlers hold references to locals of the test, so a started server
 * is stopped at the end of its test, before those locals go.
 */
#include "net/http_server.hpp"

#include "net/loopback_client.hpp"
#include "net/raw_socket.hpp"
#include "net/sse_parser.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
namespace rt = pm::runtime;
using pm::Result;
using pm::net::HttpRequest;
using pm::net::HttpResponse;
using pm::net::HttpServer;
using pm::net::HttpServerOptions;
using pm::net::LoopbackClient;
using pm::net::LoopbackResponse;
using pm::net::ResponseStream;
using pm::test::RawSocket;
using rt::awaitable;

namespace {

// An HTTP error status is still a successful Result holding that status, so tests assert on the
// Result first and then look at the status. Only a request that got no usable answer comes back as
// an error.
Result<LoopbackResponse> call(uint16_t port, std::string method, std::string target, pm::net::Headers headers = {},
                              std::string body = {}) {
    // Seeded with an error so that a coroutine that never assigned it can't pass for a success.
    Result<LoopbackResponse> out = pm::error("not run");
    // block_on returns only once the coroutine is done, and the closure temporary lives to the end
    // of this statement, so capturing the parameters and `out` by reference holds.
    rt::block_on([&]() -> awaitable<void> {
        out = co_await LoopbackClient().request(port, method, target, headers, body, 5s);
    }());
    return out;
}

// True once the peer has closed the connection within `wait` (false on a time-out).
bool closed_by_peer(RawSocket& s, std::chrono::milliseconds wait) {
    // poll reports a closed socket as readable, so one wait covers both data and the end of the
    // connection. A `wait` of 0 ms only samples the present state.
    pollfd p{s.fd(), POLLIN, 0};
    char c;
    // recv gives 0 for an orderly close and -1 for a reset, and both count as closed. Unread data
    // gives 1 and so false, even if a close follows it, which is why callers read the whole answer
    // first. MSG_PEEK leaves such a byte in place for the next read.
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0 && ::recv(s.fd(), &c, 1, MSG_PEEK) <= 0;
}

// Without a line break find() gives npos and substr() the whole text, so an empty or cut reply
// shows up as it is in the failed comparison.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The Handler type for a fixed reply.
pm::net::Handler reply(int status, std::string body) {
    // The values are copied into the closure because reply() has returned long before a request
    // comes. A coroutine lambda reads its captures from the closure, not from its own frame, so
    // the stored handler has to outlive the calls it starts.
    return [status, body](HttpRequest&) -> awaitable<HttpResponse> { co_return HttpResponse::text(status, body); };
}

} // namespace

// The table fixes how routes compete: /files/deep/y matches both prefixes and gets the longer one,
// and GET /only-post gets 405 although a fallback is set, because the path is known and only the
// method is wrong. The fallback takes just what matches no path.
TEST(HttpServer, RoutesPrefixesMethodsAndFallback) {
    HttpServer server;
    server.route("GET", "/a", reply(200, "exact a"));
    server.route("*", "/any", reply(200, "any method"));
    server.route_prefix("GET", "/files/", reply(200, "files"));
    server.route_prefix("GET", "/files/deep/", reply(200, "deep"));
    server.route("POST", "/only-post", reply(201, "posted"));
    // Shows the raw query beside the decoded parameters: r.query keeps b=hello%20world&c=x+y as
    // sent, while query_param turns both %20 and + into a space. A parameter that is absent would
    // show as "-".
    server.route("GET", "/echo", [](HttpRequest& r) -> awaitable<HttpResponse> {
        co_return HttpResponse::text(200, r.method + " " + r.path + " q=" + r.query + " b=" +
                                              r.query_param("b").value_or("-") + " c=" +
                                              r.query_param("c").value_or("-") + " from " + r.remote_address);
    });
    server.set_fallback([](HttpRequest& r) -> awaitable<HttpResponse> { co_return HttpResponse::text(200, "fallback " + r.path); });
    auto port = server.start();
    ASSERT_TRUE(port) << port.error();

    struct Case { std::string method, target; int status; std::string body; };
    const Case cases[] = {
        {"GET", "/a", 200, "exact a"},
        {"DELETE", "/any", 200, "any method"},
        {"GET", "/files/x.png", 200, "files"},
        {"GET", "/files/deep/y", 200, "deep"},
        {"POST", "/only-post", 201, "posted"},
        {"GET", "/only-post", 405, "method not allowed"},
        {"GET", "/nowhere/at/all", 200, "fallback /nowhere/at/all"},
        {"GET", "/echo?a=1&b=hello%20world&c=x+y", 200, "GET /echo q=a=1&b=hello%20world&c=x+y b=hello world c=x y from 127.0.0.1"},
    };
    // The cases run in turn against one server, so they also show that no request disturbs the
    // routes for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = call(*port, c.method, c.target);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
    server.stop_blocking();
}

// The client gets a fixed 500 text and not the exception's own message, and the exception ends
// only that one request.
TEST(HttpServer, NotFoundWithoutFallbackAndHandlerExceptionIs500) {
    HttpServer server;
    server.route("GET", "/boom", [](HttpRequest&) -> awaitable<HttpResponse> {
        throw std::runtime_error("handler bug");
        // Never reached, but its co_return makes the lambda a coroutine. The exception is thus
        // thrown when the server awaits the handler, not while it is calling it.
        co_return HttpResponse::text(200, "never");
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    auto missing = call(*port, "GET", "/missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    auto boom = call(*port, "GET", "/boom");
    ASSERT_TRUE(boom);
    EXPECT_EQ(boom->status, 500);
    EXPECT_EQ(boom->body, "internal server error");
    // Still serving.
    EXPECT_EQ(call(*port, "GET", "/missing")->status, 404);
    server.stop_blocking();
}

// Four requests reach the filter and one satisfies it: a wrong token, a missing Origin and an
// upgrade with a wrong token are each answered with 403.
TEST(HttpServer, FilterAnswersEarlyOnEveryRequestIncludingUpgrades) {
    HttpServer server;
    // Shared by the page and the WebSocket handler, so a refused request that slipped through to
    // either would raise it.
    std::atomic<int> handled{0};
    server.route("GET", "/page", [&](HttpRequest&) -> awaitable<HttpResponse> {
        ++handled;
        co_return HttpResponse::text(200, "page");
    });
    server.websocket_route("/ws", [&](std::shared_ptr<pm::net::WebSocketConnection>) -> awaitable<void> {
        ++handled;
        co_return;
    });
    server.set_filter([](const HttpRequest& r) -> std::optional<HttpResponse> {
        // query_param returns an optional, and an empty optional is unequal to any string, so a
        // request without a token is refused just like one with a wrong token.
        if (r.query_param("token") != "secret" || r.header("Origin").value_or("") != "http://127.0.0.1") {
            return HttpResponse::text(403, "forbidden");
        }
        // An empty optional means no early answer, and the request goes on to its route.
        return std::nullopt;
    });
    auto port = server.start();
    ASSERT_TRUE(port);

    auto denied = call(*port, "GET", "/page?token=wrong", {{"Origin", "http://127.0.0.1"}});
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 403);
    EXPECT_EQ(denied->body, "forbidden");
    auto no_origin = call(*port, "GET", "/page?token=secret");
    EXPECT_EQ(no_origin->status, 403);
    auto allowed = call(*port, "GET", "/page?token=secret", {{"Origin", "http://127.0.0.1"}});
    EXPECT_EQ(allowed->status, 200);

    RawSocket s = RawSocket::connect(*port);
    ASSERT_TRUE(s.ok());
    // Sent by hand so that the answer to an upgrade can be read as plain HTTP. The filter runs
    // before the handshake, so the status line is a 403 and not a 101.
    s.send_all("GET /ws?token=nope HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               "Origin: http://127.0.0.1\r\n\r\n");
    EXPECT_EQ(status_line(s.read_until("\r\n\r\n")), "HTTP/1.1 403 Forbidden");
    // Only the request with both token and Origin got through to a handler.
    EXPECT_EQ(handled.load(), 1);
    server.stop_blocking();
}

// A head with two Host lines names two authorities: it is refused before the filter or any
// route sees it, a WebSocket upgrade alike, however the lines are spelt.
TEST(HttpServer, MoreThanOneHostIsABadRequestBeforeTheFilter) {
    HttpServer server;
    // Two counters, because a refused head must reach neither stage. The filter lets everything
    // pass, so both end up equal.
    std::atomic<int> filtered{0}, handled{0};
    server.route("GET", "/page", [&](HttpRequest&) -> awaitable<HttpResponse> {
        ++handled;
        co_return HttpResponse::text(200, "page");
    });
    server.websocket_route("/ws", [&](std::shared_ptr<pm::net::WebSocketConnection>) -> awaitable<void> {
        ++handled;
        co_return;
    });
    server.set_filter([&](const HttpRequest&) -> std::optional<HttpResponse> {
        ++filtered;
        return std::nullopt;
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        std::string target, hosts;
        bool websocket;
        std::string status;
    };
    // The first row repeats the same value and is still refused, so it is the number of Host lines
    // that counts and not whether they disagree. Later rows put another header between them, vary
    // the case of the name, and ask for an upgrade.
    const Case cases[] = {
        {"/page", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", false, "HTTP/1.1 400 Bad Request"},
        {"/page", "Host: 127.0.0.1\r\nHost: evil.example\r\n", false, "HTTP/1.1 400 Bad Request"},
        {"/page", "Host: 127.0.0.1\r\nX-Other: 1\r\nhost: evil.example\r\n", false, "HTTP/1.1 400 Bad Request"},
        {"/ws", "HOST: 127.0.0.1\r\nHost: evil.example\r\n", true, "HTTP/1.1 400 Bad Request"},
        {"/page", "host: 127.0.0.1\r\n", false, "HTTP/1.1 200 OK"},  // one, in any case, is fine
    };
    int passed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hosts);
        RawSocket s = RawSocket::connect(*port);
        ASSERT_TRUE(s.ok());
        // Plain requests ask for a close so that read_all() meets the end of the connection
        // instead of its 2 s limit. An upgrade needs its Connection line for the upgrade itself
        // and relies on the refusal to end the connection.
        s.send_all("GET " + c.target + " HTTP/1.1\r\n" + c.hosts + (c.websocket ? upgrade : "Connection: close\r\n") + "\r\n");
        auto answer = s.read_all(2s);
        EXPECT_EQ(status_line(answer), c.status);
        // Only accepted rows are counted; the others must carry the specific reason in the body,
        // so that a 400 for some other defect in the head does not pass.
        if (c.status.ends_with("200 OK")) ++passed;
        else EXPECT_NE(answer.find("more than one Host header"), std::string::npos) << answer;
    }
    // One row of the five is accepted, so both counters must stand at 1.
    EXPECT_EQ(filtered.load(), passed);
    EXPECT_EQ(handled.load(), passed);
    server.stop_blocking();
}

TEST(HttpServer, OversizeBodiesGet413AndOversizeHeads431) {
    HttpServerOptions options;
    // Small limits, so that modest messages cross them.
    options.max_body_bytes = 1024;
    options.max_header_bytes = 4096;
    HttpServer server(options);
    server.route("POST", "/upload", [](HttpRequest& r) -> awaitable<HttpResponse> {
        co_return HttpResponse::text(200, std::to_string(r.body.size()));
    });
    auto port = server.start();
    ASSERT_TRUE(port);

    // Exactly 1024 bytes are accepted: the limit is inclusive.
    auto fits = call(*port, "POST", "/upload", {}, std::string(1024, 'x'));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->body, "1024");

    // The client has far more to send than the server will take, yet it must end up with the 413
    // and its text and not with a broken connection.
    auto big = call(*port, "POST", "/upload", {}, std::string(200000, 'x'));
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, "request body too large: limit is 1024 bytes");

    // Chunked bodies have no length up front; the limit still holds while reading.
    RawSocket s = RawSocket::connect(*port);
    s.send_all("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunk sizes are hexadecimal: 800 announces 2048 bytes, twice the limit. The zero-size chunk
    // then ends the body, so the message itself is well formed and only its size is at fault.
    s.send_all("800\r\n" + std::string(0x800, 'y') + "\r\n0\r\n\r\n");
    EXPECT_EQ(status_line(s.read_until("\r\n\r\n")), "HTTP/1.1 413 Payload Too Large");

    // A client that asks before sending its body gets the go-ahead.
    RawSocket ask = RawSocket::connect(*port);
    // The five body bytes are held back until the interim answer is read. If the server waited for
    // them first, both sides would be waiting.
    ask.send_all("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(status_line(ask.read_until("\r\n\r\n")), "HTTP/1.1 100 Continue");
    ask.send_all("hello");
    // Reads through the blank line and the body, which is "5", the size of "hello".
    auto answer = ask.read_until("\r\n\r\n5");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");

    RawSocket h = RawSocket::connect(*port);
    // The single 8000-byte value breaks the 4096-byte limit while the head is still being read. No
    // route is looked up, so it does not matter that /upload takes only POST.
    h.send_all("GET /upload HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'h') + "\r\n\r\n");
    EXPECT_EQ(status_line(h.read_until("\r\n\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
    server.stop_blocking();
}

TEST(HttpServer, MalformedInputGets400AndKeepAliveServesSeveralRequests) {
    HttpServerOptions options;
    // Short, so that the stalled client below is cut quickly.
    options.idle_timeout = 200ms;
    HttpServer server(options);
    server.route("GET", "/ok", reply(200, "fine"));
    auto port = server.start();
    ASSERT_TRUE(port);

    // Each entry fails at another point: the request line, the version, a negative length, a space
    // in a header name, a chunk size that is not hexadecimal, and binary bytes. The chunked POST
    // gets 400 and not 405 although /ok takes only GET, so a broken body is noticed before the
    // method is judged. The last entry is built with an explicit length because a plain literal
    // would end at its first zero byte.
    const std::string garbage[] = {
        "GARBAGE\r\n\r\n",
        "GET /ok HTTP/9.9\r\n\r\n",
        "GET /ok HTTP/1.1\r\nContent-Length: -4\r\n\r\n",
        "GET /ok HTTP/1.1\r\nBad Header Name: x\r\n\r\n",
        "POST /ok HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        std::string("\0\0\0\xff\xfe", 5) + "\r\n\r\n",
    };
    for (const auto& g : garbage) {
        SCOPED_TRACE(g);
        RawSocket s = RawSocket::connect(*port);
        s.send_all(g);
        auto answer = s.read_all(2s);
        // rfind with position 0 can match only at the start, so this is a prefix test that leaves
        // the reason phrase and the headers open.
        EXPECT_TRUE(answer.rfind("HTTP/1.1 400", 0) == 0) << answer;
    }
    // A client that sends half a head and vanishes, and one that sends half a head and stalls.
    {
        // The socket closes at the end of this block. Nothing is asserted here; the requests
        // further down show that the server goes on serving.
        RawSocket s = RawSocket::connect(*port);
        s.send_all("GET /ok HTTP/1.1\r\nHost");
    }
    {
        RawSocket s = RawSocket::connect(*port);
        s.send_all("GET /ok HTTP/1.1\r\nHost");
        auto began = std::chrono::steady_clock::now();
        // A half-sent head gets no answer at all, not even an error status: the connection just
        // ends.
        EXPECT_EQ(s.read_all(3s), "");
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);  // cut at the idle limit
    }

    RawSocket s = RawSocket::connect(*port);
    // Both requests leave in one write, so the second is already waiting while the first is
    // answered and must not be lost. The close asked for in the second lets read_all() end.
    s.send_all("GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto both = s.read_all(2s);
    EXPECT_NE(both.find("fine"), both.rfind("fine")) << both;  // answered twice
    EXPECT_NE(both.find("HTTP/1.1 200 OK"), std::string::npos);
    server.stop_blocking();
}

// Answers go out whole and exact, however much the kernel takes at once: a body larger than the
// socket's buffers, a client that reads it late, HEAD, an empty body, and the connection still
// serving afterwards.
TEST(HttpServer, AnswersArriveWholeWhateverTheirSize) {
    HttpServer server;
    // 8 MiB, or 8388608 bytes.
    std::string big(8u << 20, '\0');
    // A pattern of period 26 shows up lost, repeated or swapped blocks, since no power of two is a
    // multiple of 26. Dropping 65536 bytes, for example, would shift the letters after the gap by
    // 16.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    // Registered for any method so that HEAD reaches the same handler as GET. The body is captured
    // by reference and must stay unchanged until the server has stopped.
    server.route("*", "/big", [&big](HttpRequest&) -> awaitable<HttpResponse> {
        co_return HttpResponse::bytes(200, "application/octet-stream", big).with_header("X-Extra", "one");
    });
    server.route("GET", "/empty", reply(204, ""));
    auto port = server.start();
    ASSERT_TRUE(port) << port.error();

    RawSocket s = RawSocket::connect(*port);
    s.send_all("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);  // the server meets a full socket before the client reads
    const std::string head = s.read_until("\r\n\r\n");
    // The whole head is compared, which fixes the order of the headers and the absence of a
    // Connection line on a connection that stays open.
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Extra: one\r\nContent-Length: " +
                        std::to_string(big.size()) + "\r\n\r\n");
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes.
    EXPECT_TRUE(s.read_exact(big.size(), 20s) == big);

    // HEAD must announce the full length yet send no body. The request right behind it proves
    // that: its 204 status line has to follow directly after the blank line of the HEAD answer.
    s.send_all("HEAD /big HTTP/1.1\r\nHost: x\r\n\r\nGET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(s.read_all(5s), "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Extra: one\r\nContent-Length: " +
                                  std::to_string(big.size()) +
                                  "\r\n\r\nHTTP/1.1 204 No Content\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                  "Connection: close\r\nContent-Length: 0\r\n\r\n");
    server.stop_blocking();
}

// The idle limit counts from a kept-alive connection's last request, not its first.
TEST(HttpServer, IdleLimitCountsFromTheLastRequest) {
    HttpServerOptions options;
    options.idle_timeout = 1s;
    HttpServer server(options);
    server.route("GET", "/ok", reply(200, "fine"));
    auto port = server.start();
    ASSERT_TRUE(port) << port.error();

    RawSocket s = RawSocket::connect(*port);
    // The requests go out at about 0, 0.6 and 1.2 s. The third comes more than 1 s after the
    // first, so a limit that was not renewed by each request would have closed the connection
    // before it.
    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(600ms);
        SCOPED_TRACE(i);
        ASSERT_TRUE(s.send_all("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Reading through the body leaves nothing in the socket, as closed_by_peer() needs in
        // order to see the close and not leftover data.
        EXPECT_EQ(status_line(s.read_until("fine")), "HTTP/1.1 200 OK");
    }
    auto last = std::chrono::steady_clock::now();
    // The wait is far longer than the limit; the lower bound that follows tells a timely close
    // from an early one.
    EXPECT_TRUE(closed_by_peer(s, 5s));
    // Counted from the second request, the close would come 0.4 s after the last one; the rest of
    // the second is room for a test thread that read its answer late.
    EXPECT_GE(std::chrono::steady_clock::now() - last, 500ms);
    server.stop_blocking();
}

TEST(HttpServer, ChunkedStreamArrivesIncrementally) {
    HttpServer server;
    std::atomic<bool> client_saw_first{false};
    server.stream_route("GET", "/events", [&](HttpRequest&, ResponseStream& out) -> awaitable<void> {
        pm::net::Headers extra{{"X-Stream", "1"}};
        auto started = co_await out.start_sse(std::move(extra));
        // Handlers use EXPECT throughout: a failed ASSERT does a plain return, which a coroutine
        // may not contain.
        EXPECT_TRUE(started);
        EXPECT_TRUE(co_await out.send_comment("hello"));
        EXPECT_TRUE(co_await out.send_event("delta", "first", "1"));
        // The second event waits for the client to have parsed the first one.
        for (int i = 0; i < 5000 && !client_saw_first; ++i) co_await rt::sleep_for_real(1ms);
        // An empty name leaves the event untyped, and the parser then reports the default type
        // "message". The line break inside the data has to survive too, although the event-stream
        // format itself is made of lines.
        EXPECT_TRUE(co_await out.send_event("", "second\nline"));
        EXPECT_TRUE(co_await out.finish());
    });
    auto port = server.start();
    ASSERT_TRUE(port);

    std::vector<pm::net::SseEvent> events;
    int status = 0;
    pm::net::Headers head;
    // Starts as an error so that a stream that never ran can't look like a clean end.
    Result<void> ended = pm::error("not run");
    rt::block_on([&]() -> awaitable<void> {
        // Lives outside the chunk callback because a chunk need not end where an event does; the
        // parser has to keep the unfinished part until the next call.
        pm::net::SseParser parser;
        ended = co_await LoopbackClient().stream(
            *port, "GET", "/events", {}, {},
            [&](int s, const pm::net::Headers& h) {
                status = s;
                head = h;
            },
            [&](std::string_view chunk) {
                parser.feed(chunk, [&](const pm::net::SseEvent& e) {
                    events.push_back(e);
                    // Set from the client's side and polled by the handler, hence atomic.
                    client_saw_first = true;
                });
                return true;
            });
    }());
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(pm::net::find_header(head, "content-type"), "text/event-stream");
    EXPECT_EQ(pm::net::find_header(head, "transfer-encoding"), "chunked");
    EXPECT_EQ(pm::net::find_header(head, "x-stream"), "1");
    // Two and not three: the comment sent first is no event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "delta");
    EXPECT_EQ(events[0].data, "first");
    EXPECT_EQ(events[1].event, "message");
    EXPECT_EQ(events[1].data, "second\nline");
    server.stop_blocking();
}

TEST(HttpServer, StreamHandlerIsCancelledWhenTheClientLeaves) {
    HttpServer server;
    std::atomic<bool> handler_ended{false};
    server.stream_route("GET", "/forever", [&](HttpRequest&, ResponseStream& out) -> awaitable<void> {
        // The destructor runs when the coroutine's frame is torn down, whether it returns or is
        // cancelled. As the handler sleeps for an hour, cancellation is the only way for the flag
        // to be set in time.
        struct Mark {
            std::atomic<bool>& flag;
            ~Mark() { flag = true; }
        } mark{handler_ended};
        // No start_sse() comes first: sending the event opens the stream by itself.
        EXPECT_TRUE(co_await out.send_event("tick", "1"));
        co_await rt::sleep_for_real(1h);
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    {
        RawSocket s = RawSocket::connect(*port);
        s.send_all("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
        // Waits for the blank line that ends the event, so the handler is known to have run and
        // sent before the client leaves at the end of this block.
        EXPECT_NE(s.read_until("data: 1\n\n").find("event: tick"), std::string::npos);
    }
    // Polls for about 2 s at most, far below the hour the handler would sleep if nobody cancelled
    // it.
    for (int i = 0; i < 200 && !handler_ended; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(handler_ended);
    server.stop_blocking();
}

namespace {

// A hand-made WebSocket client frame (masked, as clients must).
std::string client_frame(uint8_t opcode, std::string_view payload) {
    std::string f;
    // The top bit marks the final fragment, so each message is a single frame: opcode 1 gives
    // 0x81.
    f.push_back(static_cast<char>(0x80 | opcode));
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    // In the second byte the top bit says that the payload is masked and the other seven hold the
    // length. Values up to 125 stand for themselves, 126 announces two length bytes and 127 eight,
    // high byte first. A payload of 70000 bytes thus gives 0xff, then five zero bytes and 01 11
    // 70.
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() < 65536) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    // Each byte is XORed with the mask byte at its position modulo 4, and the receiver undoes it
    // with the same operation. 'h' in first place is 0x68 ^ 0x12 = 0x7a.
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
}

// An opcode of -1 means that no frame head could be read, as when the connection has ended. Real
// opcodes are 0 to 15, so the two can't be mixed up.
struct Frame {
    int opcode = -1;
    bool fin = false;
    std::string payload;
};

// Connects and asks for a WebSocket at `target`; the answer's head comes back in `head`.
RawSocket open_websocket(std::uint16_t port, std::string& head, std::string_view target = "/ws") {
    RawSocket s = RawSocket::connect(port);
    s.send_all("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // Stops at the blank line. The server may send frames right behind it, and read_frame() has to
    // start with the first byte after the head.
    head = s.read_until("\r\n\r\n");
    return s;
}

// Expects frames from a server, which carry no mask, so the payload follows the length directly.
// Control frames come back like the rest; a close is opcode 8.
Frame read_frame(RawSocket& s) {
    Frame out;
    auto head = s.read_exact(2);
    if (head.size() < 2) return out;
    out.opcode = static_cast<uint8_t>(head[0]) & 0x0f;
    out.fin = (static_cast<uint8_t>(head[0]) & 0x80) != 0;
    std::size_t len = static_cast<uint8_t>(head[1]) & 0x7f;
    if (len == 126) {
        auto ext = s.read_exact(2);
        // High byte first: 00 7e gives 126. The casts to unsigned keep a byte above 0x7f from
        // being extended with its sign and spoiling the sum.
        len = (static_cast<uint8_t>(ext[0]) << 8) | static_cast<uint8_t>(ext[1]);
    } else if (len == 127) {
        auto ext = s.read_exact(8);
        len = 0;
        // Shifts the length so far up by one byte and adds the next: 00 00 00 00 00 01 00 00 ends
        // as 65536.
        for (char c : ext) len = (len << 8) | static_cast<uint8_t>(c);
    }
    out.payload = s.read_exact(len);
    return out;
}

} // namespace

TEST(HttpServer, WebSocketEchoBothWaysWithSendsFromAnotherTask) {
    HttpServer server;
    std::atomic<bool> saw_close{false};
    server.websocket_route("/ws", [&](std::shared_ptr<pm::net::WebSocketConnection> ws) -> awaitable<void> {
        EXPECT_EQ(ws->request().query_param("page"), "main");
        // Another task pushes at the same time as the echo loop answers.
        auto pusher = rt::spawn([](std::shared_ptr<pm::net::WebSocketConnection> ws) -> awaitable<void> {
            // ws is a parameter and not a capture on purpose. The closure is a temporary that is
            // gone after the spawning statement, while a coroutine's parameters are copied into
            // its frame and live as long as the task.
            for (int i = 0; i < 20; ++i) {
                auto sent = co_await ws->send("push " + std::to_string(i));
                if (!sent) co_return;
            }
        }(ws));
        while (true) {
            auto message = co_await ws->read();
            if (!message) {
                // Keeps apart an orderly close from any other way for read() to fail: only this
                // text sets the flag.
                saw_close = message.error() == "websocket closed";
                break;
            }
            // Tells of the message just read, so it is asked before the next read(). The echo goes
            // back in the same kind.
            if (ws->last_was_binary()) {
                EXPECT_TRUE(co_await ws->send_binary("bin:" + *message));
            } else {
                EXPECT_TRUE(co_await ws->send("echo:" + *message));
            }
        }
        co_await pusher.join();
    });
    auto port = server.start();
    ASSERT_TRUE(port);

    std::string head;
    RawSocket s = open_websocket(*port, head, "/ws?page=main");
    ASSERT_EQ(status_line(head), "HTTP/1.1 101 Switching Protocols");
    // The accept value is computed from the key that open_websocket() sends, so the two constants
    // must change together.
    EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);

    // Over 65535 bytes, so the incoming frame uses the eight-byte length.
    std::string big(70000, 'z');
    s.send_all(client_frame(0x1, "hello"));
    s.send_all(client_frame(0x2, std::string("\0\1\2", 3)));
    s.send_all(client_frame(0x1, big));
    int pushes = 0;
    std::vector<Frame> echoes;
    // Pushes and echoes may mix in any way, so the loop runs until all 23 messages are in and
    // sorts them by prefix. Order is required only within each kind.
    while (echoes.size() < 3 || pushes < 20) {
        Frame f = read_frame(s);
        ASSERT_NE(f.opcode, -1) << "connection ended early";
        if (f.payload.rfind("push ", 0) == 0) {
            EXPECT_EQ(f.payload, "push " + std::to_string(pushes));  // in order, never interleaved
            ++pushes;
        } else {
            echoes.push_back(f);
        }
    }
    EXPECT_EQ(echoes[0].opcode, 0x1);
    EXPECT_EQ(echoes[0].payload, "echo:hello");
    EXPECT_EQ(echoes[1].opcode, 0x2);
    // Seven bytes: four for "bin:" and the three sent. The length is explicit because of the zero
    // byte among them.
    EXPECT_EQ(echoes[1].payload, std::string("bin:\0\1\2", 7));
    EXPECT_TRUE(echoes[2].payload == "echo:" + big) << echoes[2].payload.size();

    // The payload is the status code, high byte first: 0x03e8 is 1000.
    s.send_all(client_frame(0x8, "\x03\xe8"));  // close, normal
    Frame reply = read_frame(s);
    EXPECT_EQ(reply.opcode, 0x8);
    s.close();  // as a browser does once the close handshake is done
    for (int i = 0; i < 200 && !saw_close; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(saw_close);
    server.stop_blocking();
}

// A server handed a loop runs every connection there, so work feeding a connection can run beside
// it on the same thread; without one, its connections are spread over the runtime's loops.
TEST(HttpServer, ConnectionsLiveOnTheLoopHandedInOrSpreadOverTheLoops) {
    // Collects the loop that each handler ran on.
    struct Served {
        std::mutex mutex;
        std::vector<rt::Loop> loops;
        void add() {
            // Handlers of the unbound server may run on several loops at once, so adding an entry
            // needs the lock.
            std::lock_guard lock(mutex);
            loops.push_back(rt::current_loop());
        }
    };
    // Gives both servers the same routes, so that the loop option is the only difference between
    // them. `served` is held by reference and has to outlive the handlers.
    auto serve = [](HttpServer& server, Served& served) {
        server.route("GET", "/where", [&served](HttpRequest&) -> awaitable<HttpResponse> {
            served.add();
            co_return HttpResponse::text(200, "here");
        });
        server.websocket_route("/ws", [&served](std::shared_ptr<pm::net::WebSocketConnection> ws) -> awaitable<void> {
            served.add();
            (void)co_await ws->read();
        });
    };
    const rt::Loop chosen = rt::next_loop();
    HttpServerOptions options;
    options.loop = chosen;
    HttpServer bound(options), spread;
    Served on_bound, on_spread;
    serve(bound, on_bound);
    serve(spread, on_spread);
    auto bound_port = bound.start();
    auto spread_port = spread.start();
    ASSERT_TRUE(bound_port && spread_port);
    // These requests come one after another, each from a client of its own, and must all land on
    // the chosen loop.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(call(*bound_port, "GET", "/where")->status, 200);
    // From this thread, which takes no loop of its own between the server's accepts.
    std::vector<RawSocket> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(RawSocket::connect(*spread_port));
        ASSERT_TRUE(clients.back().send_all("GET /where HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    }
    for (auto& client : clients) EXPECT_NE(client.read_until("here").find("here"), std::string::npos);
    std::string head;
    RawSocket ws = open_websocket(*bound_port, head, "/ws");
    ASSERT_EQ(status_line(head), "HTTP/1.1 101 Switching Protocols");
    for (int i = 0; i < 200 && on_bound.loops.size() < 5; ++i) std::this_thread::sleep_for(5ms);
    ws.close();
    // Held from here to the end of the test, so no further handler can add an entry while the
    // lists are examined.
    std::lock_guard a(on_bound.mutex), b(on_spread.mutex);
    // Four plain requests and one WebSocket: an upgraded connection has to stay on the chosen loop
    // as well.
    ASSERT_EQ(on_bound.loops.size(), 5u);
    for (const auto& loop : on_bound.loops) EXPECT_TRUE(loop == chosen);
    ASSERT_EQ(on_spread.loops.size(), 4u);
    // Looks for any entry that differs from the first. The test does not ask for an even spread,
    // only that more than one loop was used.
    const auto other = std::find_if(on_spread.loops.begin(), on_spread.loops.end(),
                                    [&](const rt::Loop& loop) { return !(loop == on_spread.loops[0]); });
    EXPECT_TRUE(on_spread.loops[0]);
    EXPECT_NE(other, on_spread.loops.end()) << "every connection on one loop";
    bound.stop_blocking();
    spread.stop_blocking();
}

TEST(HttpServer, ADroppedWebSocketEndsWithoutACloseFrame) {
    HttpServer server;
    server.websocket_route("/ws", [&](std::shared_ptr<pm::net::WebSocketConnection> ws) -> awaitable<void> {
        EXPECT_TRUE(co_await ws->send("bye"));
        ws->drop();
        // With the connection dropped from this side, a read has to fail and not wait for a peer
        // that may never speak.
        auto after = co_await ws->read();
        EXPECT_FALSE(after);
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    std::string head;
    RawSocket s = open_websocket(*port, head);
    ASSERT_EQ(status_line(head), "HTTP/1.1 101 Switching Protocols");
    Frame first = read_frame(s);
    // What was sent before the drop still arrives.
    EXPECT_EQ(first.payload, "bye");
    Frame next = read_frame(s);
    EXPECT_EQ(next.opcode, -1);  // the socket ended; no close frame came first
    server.stop_blocking();
}

// Texts sent together leave in one write, yet each is a whole text message of its own, for
// every length form of the frame head, in order, and never split by sends of another task.
TEST(HttpServer, GatheredTextsArriveAsSeparateMessagesInOrder) {
    // The values lie on both sides of the changes of length form, 125 to 126 and 65535 to 65536.
    // An empty text must still arrive as a frame of its own.
    const std::size_t sizes[] = {0, 1, 125, 126, 127, 65535, 65536, 200000};
    auto text_of = [](int round, std::size_t size) {
        std::string t = "r" + std::to_string(round) + ":" + std::to_string(size) + ":";
        // Pads the label to the exact size or cuts it there: in round 0, size 125 gives "r0:125:"
        // and 118 times 'a', while size 1 gives just "r". Round and size in the label make a
        // misplaced text visible.
        t.resize(size, static_cast<char>('a' + round));
        return t;
    };
    std::promise<pm::Result<void>> after_peer_left;
    HttpServer server;
    server.websocket_route("/ws", [&](std::shared_ptr<pm::net::WebSocketConnection> ws) -> awaitable<void> {
        auto pusher = rt::spawn([](std::shared_ptr<pm::net::WebSocketConnection> ws) -> awaitable<void> {
            for (int i = 0; i < 20; ++i)
                if (!co_await ws->send("push " + std::to_string(i))) co_return;
        }(ws));
        // An empty batch succeeds and sends nothing; a stray frame from it would upset the count
        // of gathered texts.
        EXPECT_TRUE(co_await ws->send_texts({}));
        for (int round = 0; round < 3; ++round) {
            std::vector<std::shared_ptr<const std::string>> batch;
            for (auto size : sizes) batch.push_back(std::make_shared<const std::string>(text_of(round, size)));
            EXPECT_TRUE(co_await ws->send_texts(batch));
        }
        EXPECT_TRUE(co_await ws->send("done"));
        co_await pusher.join();
        // Nothing is sent by the peer, so this read returns only when the connection ends. That
        // places the late batch after the peer's departure.
        EXPECT_FALSE(co_await ws->read());  // until the peer goes
        std::vector<std::shared_ptr<const std::string>> late{std::make_shared<const std::string>("late")};
        after_peer_left.set_value(co_await ws->send_texts(late));
    });
    auto port = server.start();
    ASSERT_TRUE(port);

    std::string head;
    RawSocket s = open_websocket(*port, head);
    ASSERT_EQ(status_line(head), "HTTP/1.1 101 Switching Protocols");
    std::vector<std::string> gathered;
    int pushes = 0;
    bool done = false;
    // The pusher runs beside the batches, so some of its messages may come after "done". Both
    // conditions have to hold before the loop may stop.
    while (!done || pushes < 20) {
        Frame f = read_frame(s);
        ASSERT_NE(f.opcode, -1) << "connection ended early";
        ASSERT_EQ(f.opcode, 0x1);
        // A batch is one write but not one fragmented message: every frame has to be final.
        ASSERT_TRUE(f.fin);
        if (f.payload.rfind("push ", 0) == 0) {
            EXPECT_EQ(f.payload, "push " + std::to_string(pushes++));
        } else if (f.payload == "done") {
            done = true;
        } else {
            gathered.push_back(std::move(f.payload));
        }
    }
    // Three rounds of eight sizes make 24 texts; the empty one counts too.
    ASSERT_EQ(gathered.size(), 3 * std::size(sizes));
    std::size_t at = 0;
    for (int round = 0; round < 3; ++round)
        for (auto size : sizes) EXPECT_TRUE(gathered[at++] == text_of(round, size)) << round << " " << size;

    s.close();
    // The promise keeps its value until asked, so it makes no difference whether the handler has
    // set it already.
    auto future = after_peer_left.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    server.stop_blocking();
}

// A send that does not wait goes out at once while the peer keeps up; what a peer that is not
// reading cannot take yet stays queued and leaves whole before any later send; once the peer is
// gone the call fails.
TEST(HttpServer, SendsWithoutWaitingKeepTheirOrderWhenThePeerFallsBehind) {
    using pm::net::OutgoingMessage;
    auto message = [](std::string text) {
        return std::vector<OutgoingMessage>{OutgoingMessage{std::make_shared<const std::string>(std::move(text)), false}};
    };
    const std::string big(24u << 20, 'b');   // more than the socket buffers hold
    std::promise<std::vector<Result<bool>>> sent_now;
    std::promise<Result<bool>> after_peer_left;
    HttpServer server;
    server.websocket_route("/ws", [&](std::shared_ptr<pm::net::WebSocketConnection> ws) -> awaitable<void> {
        auto now = [&](std::vector<OutgoingMessage> messages) {
            std::promise<Result<bool>> done;
            // dispatch runs the lambda at once when already on the connection's executor and
            // otherwise queues it there. The get() below returns only after it has run, so the
            // references to `done` and `messages` stay valid.
            boost::asio::dispatch(ws->executor(), [&] { done.set_value(ws->send_messages_now(messages)); });
            return done.get_future().get();
        };
        std::vector<Result<bool>> results;
        // The result has three outcomes: true when the message has left, false when it or
        // something before it is still queued, and an error when the connection is gone.
        results.push_back(now(message("first")));
        results.push_back(now(message(big)));
        results.push_back(now(message("queued behind")));
        // Handed over before the waiting send below. The client starts to read only when it has
        // these results, so setting them later would leave both sides waiting.
        sent_now.set_value(std::move(results));
        EXPECT_TRUE(co_await ws->send("last"));
        EXPECT_FALSE(co_await ws->read());  // until the peer goes
        // A peer's departure need not show at the first attempt, so the send is tried for about a
        // second.
        for (int i = 0; i < 100; ++i) {
            auto late = now(message("late"));
            if (!late) {
                after_peer_left.set_value(std::move(late));
                co_return;
            }
            co_await rt::sleep_for_real(10ms);
        }
        // Reached only if no send failed. The value makes the test fail at its last expectation
        // and not by running into the time limit.
        after_peer_left.set_value(true);
    });
    auto port = server.start();
    ASSERT_TRUE(port);

    std::string head;
    RawSocket s = open_websocket(*port, head);
    ASSERT_EQ(status_line(head), "HTTP/1.1 101 Switching Protocols");
    auto results_future = sent_now.get_future();
    // No frame is read before this point, or the large message might drain and the results turn
    // out differently.
    ASSERT_EQ(results_future.wait_for(10s), std::future_status::ready);
    auto results = results_future.get();
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(results[0] && results[1] && results[2]);
    EXPECT_TRUE(*results[0]);
    EXPECT_FALSE(*results[1]);   // the peer reads nothing yet
    EXPECT_FALSE(*results[2]);
    // The waiting send comes last, behind everything that was queued before it. Sizes are compared
    // first, so that a mismatch prints two numbers and not 24 MiB of text.
    for (std::string expected : {std::string("first"), big, std::string("queued behind"), std::string("last")}) {
        Frame f = read_frame(s);
        ASSERT_EQ(f.opcode, 0x1);
        ASSERT_EQ(f.payload.size(), expected.size());
        EXPECT_TRUE(f.payload == expected);
    }
    s.close();
    auto late = after_peer_left.get_future();
    ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(late.get());
    server.stop_blocking();
}

TEST(HttpServer, GracefulStopFinishesInFlightRequestsAndClosesStreamsAndSockets) {
    HttpServerOptions options;
    // Far longer than the stop should need, so that a wait for the full grace is easy to tell from
    // a prompt finish.
    options.stop_grace = 3s;
    HttpServer server(options);
    server.route("GET", "/slowish", [](HttpRequest&) -> awaitable<HttpResponse> {
        co_await rt::sleep_for_real(300ms);
        co_return HttpResponse::text(200, "finished");
    });
    server.stream_route("GET", "/stream", [](HttpRequest&, ResponseStream& out) -> awaitable<void> {
        EXPECT_TRUE(co_await out.send_event("open", "1"));
        co_await rt::sleep_for_real(1h);
    });
    server.websocket_route("/ws", [](std::shared_ptr<pm::net::WebSocketConnection> ws) -> awaitable<void> {
        // Keeps a read pending, which is how the handler learns of the close; the failed read ends
        // the loop.
        while (co_await ws->read()) {
        }
    });
    auto port = server.start();
    ASSERT_TRUE(port);

    std::atomic<bool> stream_open{false};
    Result<void> stream_end = pm::ok();
    // Named, so the closures outlive the tasks that run them.
    auto open_stream = [&]() -> awaitable<void> {
        stream_end = co_await LoopbackClient().stream(*port, "GET", "/stream", {}, {}, nullptr, [&](std::string_view) {
            stream_open = true;
            return true;
        });
    };
    auto stream_task = rt::spawn(open_stream());
    Result<LoopbackResponse> slow = pm::error("not run");
    auto ask_slow = [&]() -> awaitable<void> { slow = co_await LoopbackClient().get(*port, "/slowish", 5s); };
    auto slow_task = rt::spawn(ask_slow());
    std::string head;
    RawSocket ws = open_websocket(*port, head);
    ASSERT_EQ(status_line(head), "HTTP/1.1 101 Switching Protocols");
    // Connects but never sends, so the stop must close it although it has no request to finish.
    RawSocket idle = RawSocket::connect(*port);
    for (int i = 0; i < 500 && !stream_open; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(stream_open);
    std::this_thread::sleep_for(50ms);  // the slow request is in flight

    auto began = std::chrono::steady_clock::now();
    // Started as a task and not waited for, because this thread has to play the WebSocket peer
    // while the server is stopping.
    auto stopping = rt::spawn(server.stop());
    // The WebSocket gets a close frame; answering it completes the close handshake.
    Frame close = read_frame(ws);
    EXPECT_EQ(close.opcode, 0x8);
    ws.send_all(client_frame(0x8, "\x03\xe8"));
    ws.close();
    rt::block_on([&]() -> awaitable<void> {
        co_await stopping.join();
        co_await stream_task.join();
        co_await slow_task.join();
    }());
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 2s);  // nothing waited for the grace period to run out
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_EQ(slow->body, "finished");
    EXPECT_FALSE(stream_end);  // the chunked body never ended
    // The idle connection gets no bytes, just the end.
    EXPECT_EQ(idle.read_all(1s), "");
    // Once stopped, the port no longer takes connections.
    EXPECT_FALSE(RawSocket::connect(*port).ok());
}

TEST(HttpServer, AWebSocketPeerThatNeverClosesIsCutWhilePlainRequestsKeepTheirGrace) {
    HttpServerOptions options;
    // The two limits lie on either side of the 500 ms request. Were the short one applied to it,
    // the request would be cut; were the long one applied to the WebSocket, the stop would take 30
    // s.
    options.stop_grace = 30s;
    options.close_grace = 100ms;
    HttpServer server(options);
    server.route("GET", "/slowish", [](HttpRequest&) -> awaitable<HttpResponse> {
        co_await rt::sleep_for_real(500ms);
        co_return HttpResponse::text(200, "finished");
    });
    server.websocket_route("/ws", [](std::shared_ptr<pm::net::WebSocketConnection> ws) -> awaitable<void> {
        while (co_await ws->read()) {
        }
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    std::string head;
    RawSocket ws = open_websocket(*port, head);
    ASSERT_EQ(status_line(head), "HTTP/1.1 101 Switching Protocols");
    Result<LoopbackResponse> slow = pm::error("not run");
    auto ask_slow = [&]() -> awaitable<void> { slow = co_await LoopbackClient().get(*port, "/slowish", 5s); };
    auto slow_task = rt::spawn(ask_slow());
    std::this_thread::sleep_for(50ms);  // the slow request is in flight

    auto began = std::chrono::steady_clock::now();
    // Blocks this thread, so nobody answers the close frame in the meantime; that is the case
    // under test.
    rt::block_on(server.stop());
    auto took = std::chrono::steady_clock::now() - began;
    rt::block_on(slow_task.join());
    // The peer got the close frame, never answered it, and was cut long before Beast's own
    // close time-out (5 s) or the grace (30 s); the plain request still finished.
    EXPECT_EQ(read_frame(ws).opcode, 0x8);
    // The close frame was read just before, so only the end of the connection is left to see.
    EXPECT_TRUE(closed_by_peer(ws, 2s));
    EXPECT_LT(took, 3s);
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_EQ(slow->body, "finished");
}

TEST(HttpServer, UnprovenConnectionsAreCappedOldestFirst) {
    HttpServerOptions options;
    options.max_unproven_connections = 3;
    HttpServer server(options);
    server.set_filter([](const HttpRequest& request) -> std::optional<HttpResponse> {
        if (request.header("X-Pass") != "yes") return HttpResponse::text(403, "no");
        return std::nullopt;
    });
    server.route("GET", "/", reply(200, "hi"));
    auto port = server.start();
    ASSERT_TRUE(port);
    // A connection that passed the filter no longer counts.
    RawSocket proven = RawSocket::connect(*port);
    proven.send_all("GET / HTTP/1.1\r\nHost: h\r\nX-Pass: yes\r\n\r\n");
    // Waiting for the answer makes sure this connection has passed the filter before the silent
    // ones arrive.
    EXPECT_EQ(status_line(proven.read_until("hi")), "HTTP/1.1 200 OK");
    std::vector<RawSocket> silent;
    // Five connections against a limit of three leave two too many, so the entries 0 and 1 have to
    // go.
    for (int i = 0; i < 5; ++i) silent.push_back(RawSocket::connect(*port));
    EXPECT_TRUE(closed_by_peer(silent[0], 5s));  // the oldest two are cut
    EXPECT_TRUE(closed_by_peer(silent[1], 5s));
    // Sampled without waiting, after both expected cuts have been seen. A cut that went one too
    // far would take this one, the next oldest.
    EXPECT_FALSE(closed_by_peer(silent[2], 0ms));
    // The survivors are still usable and not merely open.
    for (int i = 2; i < 5; ++i) {
        silent[i].send_all("GET / HTTP/1.1\r\nHost: h\r\nX-Pass: yes\r\n\r\n");
        EXPECT_EQ(status_line(silent[i].read_until("hi")), "HTTP/1.1 200 OK") << i;
    }
    // This is the oldest connection of all. Had it still counted, it would have been the first to
    // be cut.
    proven.send_all("GET / HTTP/1.1\r\nHost: h\r\nX-Pass: yes\r\n\r\n");
    EXPECT_EQ(status_line(proven.read_until("hi")), "HTTP/1.1 200 OK");
    rt::block_on(server.stop());
}

TEST(HttpServer, StartFailsClearlyWhenThePortIsTaken) {
    HttpServer first;
    auto port = first.start();
    ASSERT_TRUE(port);
    HttpServerOptions options;
    // Asks for the port that the first server is holding.
    options.port = *port;
    HttpServer second(options);
    auto again = second.start();
    ASSERT_FALSE(again);
    // Only the beginning is compared, since the reason after the last colon comes from the system
    // and may vary.
    EXPECT_EQ(again.error().rfind("cannot listen on 127.0.0.1:" + std::to_string(*port) + ": ", 0), 0u) << again.error();
    first.stop_blocking();
}

// A text frame's head takes the form its message's length needs.
TEST(HttpServer, TextFrameHeadsHaveTheFormOfTheirLength) {
    struct Case {
        std::size_t length;
        std::string head;
    };
    // 0x81 is a final text frame. A server sets no mask bit, so 125 is plain 7d; 126 becomes 7e 00
    // 7e, and 65536 becomes 7f and eight bytes. Heads with zero bytes need their length spelt out,
    // as a literal would end at the first one.
    const Case cases[] = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // The longest head takes two bytes and an eight-byte length.
        char head[10];
        // text_frame_head() fills the buffer and returns how many bytes it used. It runs before
        // the string is built, so exactly those bytes are compared and the unset rest is never
        // read.
        EXPECT_EQ(std::string(head, pm::net::text_frame_head(c.length, head)), c.head);
    }
}
