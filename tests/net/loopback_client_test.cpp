#include "support/blocking.hpp"
#include "net/loopback_client.hpp"

#include "net/http_server.hpp"
#include "net/raw_socket.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace rt = pm::runtime;
using pm::Result;
using pm::net::Headers;
using pm::net::HttpRequest;
using pm::net::HttpResponse;
using pm::net::HttpServer;
using pm::net::HttpServerOptions;
using pm::net::LoopbackClient;
using pm::net::LoopbackResponse;
using pm::net::ResponseStream;
using rt::awaitable;

namespace {
using pm::test::run_sync;

} // namespace

TEST(LoopbackClient, RepeatedHeadersKeptInOrderBothWays) {
    HttpServer server;
    server.route("POST", "/headers", [](HttpRequest& r) -> awaitable<HttpResponse> {
        std::string seen;
        // The lookup uses the lower-case name while the request sends both "X-Multi" and
        // "x-multi", so the expected "one;two;three;" needs matching that ignores case as well as
        // kept order.
        for (const auto& v : pm::net::find_headers(r.headers, "x-multi")) seen += v + ";";
        HttpResponse res = HttpResponse::text(202, seen + "|" + r.body);
        // with_header has to append, not replace. X-Other sits between the second and third
        // cookie, so the order must also survive an unrelated header in the middle.
        res.with_header("Set-Cookie", "a=1").with_header("Set-Cookie", "b=2").with_header("X-Other", "o");
        res.with_header("Set-Cookie", "c=3");
        co_return res;
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    LoopbackClient client;
    auto r = run_sync(client.request(*port, "POST", "/headers", {{"X-Multi", "one"}, {"X-Multi", "two"}, {"x-multi", "three"}},
                                "payload", 5s));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 202);
    EXPECT_EQ(r->body, "one;two;three;|payload");
    EXPECT_EQ(pm::net::find_headers(r->headers, "set-cookie"), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
    server.stop_blocking();
}

TEST(LoopbackClient, ErrorsSayWhatHappened) {
    HttpServerOptions options;
    // The /slow handler sleeps for 10 s, far longer than the client waits, so it can still be
    // asleep when the server is told to stop.
    options.stop_grace = 50ms;
    HttpServer server(options);
    server.route("GET", "/slow", [](HttpRequest&) -> awaitable<HttpResponse> {
        co_await rt::sleep_for_real(10s);
        co_return HttpResponse::text(200, "late");
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    LoopbackClient client;

    // The bound of 2 s lies well above the client's 150 ms limit and well below the handler's 10
    // s, so passing it shows that the client gave up by itself and did not wait for the answer.
    auto began = std::chrono::steady_clock::now();
    auto slow = run_sync(client.get(*port, "/slow", 150ms));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    ASSERT_FALSE(slow);
    // The message carries the limit passed to get(), not the time measured, which is why an exact
    // comparison works.
    EXPECT_EQ(slow.error(), "request timed out after 150 ms");

    uint16_t dead = pm::test::unused_port();
    auto refused = run_sync(client.get(dead, "/", 1s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "connection refused: 127.0.0.1:" + std::to_string(dead));

    // The probe is tried both ways: true for the port the server listens on, false for the dead
    // one.
    EXPECT_TRUE(run_sync(client.connect_probe(*port, 1s)));
    EXPECT_FALSE(run_sync(client.connect_probe(dead, 1s)));

    // A peer that closes in the middle of its answer.
    pm::test::OneShotServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    // The head promises 100 bytes and only the 9 of "only part" follow before the close. The
    // client has to report an error here instead of returning a short body as if it were whole.
    auto partial = run_sync(client.get(cut.port(), "/", 2s));
    ASSERT_FALSE(partial);
    // rfind(prefix, 0) can match only at position 0, so this is a starts-with test. The reason
    // after the prefix is left open and printed if the test fails.
    EXPECT_EQ(partial.error().rfind("response from 127.0.0.1:" + std::to_string(cut.port()) + " failed: ", 0), 0u)
        << partial.error();
    server.stop_blocking();
}

TEST(LoopbackClient, ResponseWithoutContentLengthIsReadUntilClose) {
    // With no Content-Length the close marks the end of the body. The CRLF inside "hello\r\nworld"
    // comes after the blank line that ends the head, so it must arrive as plain body bytes.
    pm::test::OneShotServer peer("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nhello\r\nworld");
    auto r = run_sync(LoopbackClient().get(peer.port(), "/plain?x=1", 2s));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello\r\nworld");
    // The query must reach the peer as part of the target, unchanged.
    EXPECT_EQ(peer.request().rfind("GET /plain?x=1 HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(peer.request().find("Host: 127.0.0.1:" + std::to_string(peer.port())), std::string::npos);

    // This reply has neither a length nor a Connection header, yet the peer's close must still
    // count as a normal end of the stream, not as a cut answer.
    pm::test::OneShotServer streamed("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: a\n\ndata: b\n\n");
    std::string body;
    auto ended = run_sync(LoopbackClient().stream(streamed.port(), "GET", "/", {}, {}, nullptr, [&](std::string_view c) {
        body.append(c);
        // Returning true asks for more; a callback that returns false ends the stream.
        return true;
    }));
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(body, "data: a\n\ndata: b\n\n");
}

// A HEAD answer names the length of a body it never sends: the stream ends at the head.
TEST(LoopbackClient, StreamedHeadResponseEndsAtItsHead) {
    // The head announces 5 bytes and the peer sends none. A client that waited for them would see
    // the close as a truncated body, so success with zero chunks shows that it took the method
    // into account.
    pm::test::OneShotServer peer("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n");
    int status = 0;
    int chunks = 0;
    auto ended = run_sync(LoopbackClient().stream(peer.port(), "HEAD", "/file", {}, {},
                                             [&](int s, const Headers&) { status = s; },
                                             [&](std::string_view) { return ++chunks > 0; }));
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(chunks, 0);
    EXPECT_EQ(peer.request().rfind("HEAD /file HTTP/1.1\r\n", 0), 0u);
}

TEST(LoopbackClient, LargeBinaryBodyRoundTrip) {
    HttpServerOptions options;
    // The limit of 80 MiB leaves room for the 64 MiB body sent below.
    options.max_body_bytes = 80ull << 20;
    HttpServer server(options);
    server.route("PUT", "/echo", [](HttpRequest& r) -> awaitable<HttpResponse> {
        co_return HttpResponse::bytes(200, "application/octet-stream", std::move(r.body));
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    std::string body(64ull << 20, '\0');
    // Sets one byte in every 4093 and leaves the rest zero, so embedded NULs are tested too. The
    // stride does not line up with power-of-two buffers: offset 0 gets 0 and offset 4093 gets 4093
    // * 31 % 251 = 128. A block that is lost or moved therefore shifts the pattern.
    for (std::size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>(i * 31 % 251);
    auto r = run_sync(LoopbackClient().request(*port, "PUT", "/echo", {}, body, 60s));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), body.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of 64 MiB, as
    // EXPECT_EQ would.
    EXPECT_TRUE(r->body == body);
    server.stop_blocking();
}

TEST(LoopbackClient, BodyWrittenPieceByPieceArrivesWholeOrEndsTheRequest) {
    HttpServer server;
    std::atomic<int> answered{0};
    // The answer starts with the Content-Length the server received, or "-" if there was none, so
    // the test checks the declared size together with the bytes.
    server.route("POST", "/echo", [&](HttpRequest& r) -> awaitable<HttpResponse> {
        ++answered;
        co_return HttpResponse::bytes(200, "application/octet-stream",
                                      r.header("content-length").value_or("-") + "|" + r.body);
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    // Bytes made from their offset, so a piece written twice or skipped shows.
    auto byte_at = [](std::uint64_t i) { return static_cast<char>(i * 131 % 251); };
    // One body to be written: how long it claims to be, how the writer cuts it up, and where the
    // writer runs out.
    struct Case {
        const char* name;
        std::uint64_t size;
        std::size_t most_per_call;   // the writer's own cap on a piece
        std::uint64_t stops_at;      // the writer has nothing more past this offset
        const char* error;           // empty: the body arrives whole
    };
    // A stops_at of ~0 never takes effect, because the smaller of size and stops_at is used. In
    // the last case 262,144 is 64 * 4096, so when the buffer has room for full pieces the writer
    // runs dry after 64 calls, with 37,856 bytes still owed.
    const Case cases[] = {
        {"empty", 0, 1, 0, ""},
        {"one byte at a time", 1000, 1, 1000, ""},
        {"many pieces of an odd size", (600u << 10) + 7, 7777, ~0ull, ""},
        {"whole room every call", (1u << 20) + 1, ~std::size_t{0}, ~0ull, ""},
        {"stops short", 300'000, 4096, 262'144, "request body ended after 262144 of 300000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The offset lives behind a shared_ptr because the closure is stored in the writer and
        // moved into the client. Its call operator is const, so a counter captured by value could
        // not be advanced, while the pointed-to one can.
        auto at = std::make_shared<std::uint64_t>(0);
        pm::net::LoopbackBodyWriter body{c.size, [&, at](char* room, std::size_t n) {
                                             // Never underflows: *at starts at 0 and grows by k,
                                             // which is at most left.
                                             const auto left = std::min<std::uint64_t>(c.size, c.stops_at) - *at;
                                             const auto k = static_cast<std::size_t>(
                                                 std::min<std::uint64_t>({n, c.most_per_call, left}));
                                             for (std::size_t i = 0; i < k; ++i) room[i] = byte_at(*at + i);
                                             *at += k;
                                             // Returning 0 says there is nothing more. That is a
                                             // normal end if c.size bytes have been handed over,
                                             // and otherwise makes the request fail with the
                                             // counts from the error text.
                                             return k;
                                         }};
        // The counter runs on across the cases, so a failing case is compared with its value just
        // before the request.
        const int before = answered.load();
        auto r = run_sync(LoopbackClient().request_streamed(*port, "POST", "/echo", {{"Content-Type", "x/y"}},
                                                            std::move(body), 30s));
        if (*c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(answered.load(), before);   // a cut body never reaches a handler
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        std::string expected = std::to_string(c.size) + "|";
        // Rebuilds the body from offsets alone, independent of how it was cut. The values repeat
        // every 251 bytes; a piece of 4096 that is skipped or doubled shifts the rest by 4096 %
        // 251 = 80 places and so shows up.
        for (std::uint64_t i = 0; i < c.size; ++i) expected += byte_at(i);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(r->body == expected) << r->body.size() << " bytes";
    }
    server.stop_blocking();
}

TEST(LoopbackClient, StreamStopsWhenTheReaderSaysSoOrTheTaskIsAborted) {
    HttpServer server;
    std::atomic<int> handlers_ended{0};
    server.stream_route("GET", "/ticks", [&](HttpRequest&, ResponseStream& out) -> awaitable<void> {
        // Counts in its destructor, so the handler is recorded as ended both when it returns and
        // when its coroutine frame is destroyed while suspended.
        struct Mark {
            std::atomic<int>& n;
            ~Mark() { ++n; }
        } mark{handlers_ended};
        for (int i = 0;; ++i) {
            // The loop has no bound of its own; a failed send, once the client has gone, is what
            // lets the handler finish.
            if (!co_await out.send_event("tick", std::to_string(i))) co_return;
            co_await rt::sleep_for_real(5ms);
        }
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    LoopbackClient client;

    int chunks = 0;
    // The callback returns true for chunks 1 and 2 and false for 3. Stopping this way is the
    // reader's choice, so the call must report success, and no fourth chunk may be delivered.
    auto stopped = run_sync(client.stream(*port, "GET", "/ticks", {}, {}, nullptr, [&](std::string_view) { return ++chunks < 3; }));
    EXPECT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(chunks, 3);

    // Atomic because the spawned task increments it while this thread polls it.
    std::atomic<int> seen{0};
    std::optional<Result<void>> outcome;
    // Named, so the closure outlives the task that runs it.
    auto follow = [&]() -> awaitable<void> {
        outcome = co_await client.stream(*port, "GET", "/ticks", {}, {}, nullptr, [&](std::string_view) {
            ++seen;
            return true;
        });
    };
    auto task = rt::spawn(follow());
    // Waits up to about 1 s (500 * 2 ms) for two chunks, so that the abort hits a stream already
    // delivering and not one still connecting.
    for (int i = 0; i < 500 && seen < 2; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_GE(seen.load(), 2);
    task.abort();
    // abort() is followed by a join so that the task has ended before the count is read. The
    // closure called here is a temporary, which is enough because block_on returns before the full
    // expression ends.
    rt::block_on([&]() -> awaitable<void> { co_await task.join(); }());
    EXPECT_TRUE(task.is_finished());
    int after = seen;
    // At one tick every 5 ms, about ten more events would be due in this pause, so a stream still
    // alive would change the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.load(), after);  // nothing is delivered after the abort
    // Both server handlers noticed their clients leaving.
    for (int i = 0; i < 200 && handlers_ended < 2; ++i) std::this_thread::sleep_for(5ms);
    // One handler belongs to the stream stopped by its callback, the other to the aborted task.
    EXPECT_EQ(handlers_ended.load(), 2);
    server.stop_blocking();
}

TEST(LoopbackClient, StreamIdleTimeoutAndHeadTimeout) {
    HttpServerOptions options;
    options.stop_grace = 50ms;
    HttpServer server(options);
    server.stream_route("GET", "/quiet", [](HttpRequest&, ResponseStream& out) -> awaitable<void> {
        // EXPECT and not ASSERT: the ASSERT macros leave with a plain return, which a coroutine
        // does not allow. The coroutines further down use co_return on failure for the same
        // reason.
        EXPECT_TRUE(co_await out.send_event("one", "1"));
        co_await rt::sleep_for_real(10s);
    });
    server.route("GET", "/no-head", [](HttpRequest&) -> awaitable<HttpResponse> {
        co_await rt::sleep_for_real(10s);
        co_return HttpResponse::text(200, "");
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    pm::net::LoopbackStreamOptions opts;
    opts.idle_timeout = 100ms;
    int status = 0;
    auto idle = run_sync(LoopbackClient().stream(*port, "GET", "/quiet", {}, {}, [&](int s, const Headers&) { status = s; },
                                            [](std::string_view) { return true; }, opts));
    // The status was recorded, so the head had arrived and the timeout that follows belongs to the
    // wait for the body.
    EXPECT_EQ(status, 200);
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error(), "request timed out after 100 ms");

    // opts is reused, so the idle limit of 100 ms stays set beside the head limit. The handler
    // sends nothing for 10 s, so no callback is needed for this call.
    opts.head_timeout = 100ms;
    auto head = run_sync(LoopbackClient().stream(*port, "GET", "/no-head", {}, {}, nullptr, nullptr, opts));
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), "request timed out after 100 ms");
    server.stop_blocking();
}

// The idle limit counts how long a read waits, never the caller's time between two reads. The
// reads after the pause wait for the server's next write, due every 10 ms, which a loaded machine
// has held back by 60 ms and more: the limit leaves room for that, and the pause is twice it.
TEST(LoopbackClient, BodyReaderIdleLimitCountsOnlyTheReads) {
    HttpServerOptions options;
    options.stop_grace = 50ms;
    HttpServer server(options);
    server.stream_route("GET", "/trickle", [](HttpRequest&, ResponseStream& out) -> awaitable<void> {
        for (int i = 0;; ++i) {
            if (!co_await out.send_event("t", std::to_string(i))) co_return;
            co_await rt::sleep_for_real(10ms);
        }
    });
    server.stream_route("GET", "/quiet", [](HttpRequest&, ResponseStream& out) -> awaitable<void> {
        if (!co_await out.send_event("one", "1")) co_return;
        co_await rt::sleep_for_real(10s);
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    // Returns one entry per read: "piece" for a success, or the error text, which is then the last
    // entry. The list stays empty if the connection could not be opened. An empty piece would also
    // be listed as "piece", since only success is tested.
    auto read_with_pause = [&](std::string target, int pieces) {
        std::vector<std::string> outcomes;
        rt::block_on([&]() -> awaitable<void> {
            pm::net::LoopbackOpenOptions opts;
            opts.idle_timeout = 200ms;
            std::string method = "GET", body;
            Headers headers;
            // The client is a temporary that is gone after this statement, so the reader has to
            // work without it in all the next() calls below.
            auto opened = co_await LoopbackClient().open(*port, std::move(method), std::move(target),
                                                         std::move(headers), std::move(body), opts);
            if (!opened) co_return;
            for (int i = 0; i < pieces; ++i) {
                auto piece = co_await opened->next();
                outcomes.push_back(piece ? "piece" : piece.error());
                if (!piece) break;
                // Pausing after the first piece only puts the 400 ms between two reads. If the 200
                // ms limit ran on during the pause, the second read would fail at once.
                if (i == 0) co_await rt::sleep_for_real(400ms);   // longer than the limit, between reads
            }
        }());
        return outcomes;
    };
    EXPECT_EQ(read_with_pause("/trickle", 4), (std::vector<std::string>{"piece", "piece", "piece", "piece"}));
    // The first event is read, the pause passes without harm, and the next read then waits on a
    // silent server until its own 200 ms are over.
    auto quiet = read_with_pause("/quiet", 3);
    // Must stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(quiet.empty());
    EXPECT_EQ(quiet.back(), "request timed out after 200 ms");
    server.stop_blocking();
}

TEST(LoopbackClient, BodyReaderHandsOutPiecesAndKeepsItsLimits) {
    HttpServerOptions options;
    options.stop_grace = 50ms;
    HttpServer server(options);
    const std::string big(300 * 1024, 'b');
    server.route("GET", "/big", [&big](HttpRequest&) -> awaitable<HttpResponse> {
        co_return HttpResponse::text(201, big);
    });
    server.stream_route("GET", "/trickle", [](HttpRequest&, ResponseStream& out) -> awaitable<void> {
        for (int i = 0;; ++i) {
            if (!co_await out.send_event("t", std::to_string(i))) co_return;
            co_await rt::sleep_for_real(20ms);
        }
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    LoopbackClient client;

    // The whole body, piece by piece, then an empty piece.
    std::string got;
    int status = 0;
    std::string reason;
    rt::block_on([&]() -> awaitable<void> {
        pm::net::LoopbackOpenOptions opts;
        std::string method = "GET", target = "/big", body;
        Headers headers;
        auto opened = co_await client.open(*port, std::move(method), std::move(target), std::move(headers),
                                           std::move(body), opts);
        if (!opened) co_return;
        status = opened->status();
        reason = opened->reason();
        for (;;) {
            auto piece = co_await opened->next();
            // An error and the regular end both leave the loop; comparing got with big afterwards
            // tells them apart, as a cut body would be shorter.
            if (!piece || piece->empty()) break;
            got.append(*piece);
        }
    }());
    EXPECT_EQ(status, 201);
    EXPECT_EQ(reason, "Created");
    EXPECT_EQ(got, big);

    // One total limit covers head and body, however busy the stream is.
    std::optional<std::string> failure;
    rt::block_on([&]() -> awaitable<void> {
        pm::net::LoopbackOpenOptions opts;
        // Events are due every 20 ms, so each single read is short. The 150 in the expected
        // message comes from this limit, which must keep counting from one read to the next.
        opts.total_timeout = 150ms;
        std::string method = "GET", target = "/trickle", body;
        Headers headers;
        auto opened = co_await client.open(*port, std::move(method), std::move(target), std::move(headers),
                                           std::move(body), opts);
        if (!opened) co_return;
        for (;;) {
            auto piece = co_await opened->next();
            if (!piece) {
                // failure stays empty if the stream ends in any other way, and then the comparison
                // below fails.
                failure = piece.error();
                break;
            }
            if (piece->empty()) break;
        }
    }());
    EXPECT_EQ(failure, "request timed out after 150 ms");

    rt::block_on([&]() -> awaitable<void> {
        pm::net::LoopbackOpenOptions opts;
        std::string method = "GET", target = "/", body;
        Headers headers;
        // Port 1 is used as one where nothing listens, so open() itself must fail and no reader is
        // handed out.
        auto refused = co_await client.open(1, std::move(method), std::move(target), std::move(headers),
                                            std::move(body), opts);
        EXPECT_EQ(refused.error(), "connection refused: 127.0.0.1:1");
    }());
    server.stop_blocking();
}

// Pieces gather what has arrived of a burst of chunks, and hand out every byte that has arrived
// without waiting for the stream's next write. Only a piece that ended full says more is waiting.
TEST(LoopbackClient, BodyReaderHandsOutABurstWithoutWaitingForMore) {
    HttpServer server;
    // 250 * 4096 is 1,024,000 bytes. Three pieces of 252 KiB would hold 774,144 of them and leave
    // 249,856, so the last piece of the burst is expected to end short of full.
    constexpr int kChunks = 250;   // not a whole number of the reader's pieces
    constexpr std::size_t kChunk = 4096;
    std::atomic<bool> burst_read{false}, gave_up{false};
    server.stream_route("GET", "/burst", [&](HttpRequest&, ResponseStream& out) -> awaitable<void> {
        for (int i = 0; i < kChunks; ++i)
            if (!co_await out.write(std::string(kChunk, static_cast<char>('a' + i % 26)))) co_return;
        // The last write waits until the reader has had the whole burst (or long enough to tell).
        for (int i = 0; i < 5000 && !burst_read; ++i) co_await rt::sleep_for_real(1ms);
        // True if about 5000 sleeps of 1 ms passed without the reader having the whole burst. A
        // reader that held back bytes until more arrived would get stuck here, since "end" is
        // written only after this wait.
        gave_up = !burst_read;
        (void)co_await out.write("end");
        (void)co_await out.finish();
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    std::string got;
    // Both start as true: the first is cleared by a single counterexample, and the second still
    // fails the check at the end if the burst's last byte is never seen.
    bool full_when_more = true, more_after_burst = true;
    std::size_t last_burst_piece = 0;
    rt::block_on([&]() -> awaitable<void> {
        pm::net::LoopbackOpenOptions opts;
        std::string method = "GET", target = "/burst", body;
        Headers headers;
        auto opened = co_await LoopbackClient().open(*port, std::move(method), std::move(target), std::move(headers),
                                                     std::move(body), opts);
        if (!opened) co_return;
        for (;;) {
            auto piece = co_await opened->next();
            if (!piece || piece->empty()) break;
            got.append(*piece);
            // more_waiting() may be true only after a full piece; 252 KiB is the least size the
            // test accepts as full.
            if (opened->more_waiting() && piece->size() < 252 * 1024) full_when_more = false;
            // The sum can be hit exactly because the server holds "end" back until burst_read is
            // set, so no piece mixes the burst's tail with those last bytes.
            if (got.size() == kChunks * kChunk) {
                more_after_burst = opened->more_waiting();
                last_burst_piece = piece->size();
                burst_read = true;
            }
        }
    }());
    EXPECT_FALSE(gave_up);
    EXPECT_TRUE(full_when_more);
    // The burst's last piece ended on a socket run dry, unless it happened to fill up too.
    if (last_burst_piece < 252 * 1024) EXPECT_FALSE(more_after_burst);
    // The 3 are the bytes of "end". The size is asserted first so that the substr calls below stay
    // within range.
    ASSERT_EQ(got.size(), kChunks * kChunk + 3);
    for (int i = 0; i < kChunks; ++i)
        ASSERT_EQ(got.substr(i * kChunk, kChunk), std::string(kChunk, static_cast<char>('a' + i % 26))) << i;
    EXPECT_EQ(got.substr(kChunks * kChunk), "end");
    server.stop_blocking();
}

// The piece reader takes the body's framing off itself: every way a body may be framed or cut
// short, as a server on a real socket sends it, with what the reader hands out and how it ends.
TEST(LoopbackClient, BodyReaderTakesOffEachFraming) {
    // One raw reply with what must come out of it. body and ends are checked together, since the
    // bytes that arrive before a fault are still handed out ahead of the error.
    struct Case {
        const char* what;
        std::string reply;
        std::string body;
        std::string ends;   // "" for a complete body, else the error after `body`
    };
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string big(300 * 1024, 'q');   // more than one piece
    char size[16];
    // Gives the chunk size in hexadecimal as the framing wants it: 300 * 1024 = 307,200 becomes
    // "4b000".
    std::snprintf(size, sizeof size, "%zx", big.size());
    // Some cases in numbers: "a" announces 10 bytes and 4 arrive, so "half" is followed by an
    // error; a Content-Length of 2 before "hello" yields "he" and a clean end. The bare newline in
    // "5;a\nb" spoils the chunk's size line, so none of its data comes out. Extensions and the
    // X-Sum trailer never show up in the body.
    const std::vector<Case> cases = {
        {"chunks", head + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", ""},
        {"extensions and trailers", head + "5;a=b\r\nhello\r\n0;z\r\nX-Sum: 5\r\n\r\n", "hello", ""},
        {"a chunk larger than a piece", head + size + "\r\n" + big + "\r\n0\r\n\r\n", big, ""},
        {"bad chunk size", head + "5\r\nhello\r\nzz\r\nmore\r\n0\r\n\r\n", "hello", "bad chunk"},
        {"bad chunk extension", head + "5;a\nb\r\nhello\r\n0\r\n\r\n", "", "bad chunk extension"},
        {"ends inside a chunk", head + "a\r\nhalf", "half", "partial message"},
        {"ends before its last chunk", head + "5\r\nhello\r\n", "hello", "partial message"},
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", ""},
        {"bytes past the content length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", "he", ""},
        {"ends inside its content length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", "hello",
         "partial message"},
        {"empty content length", "HTTP/1.1 204 No Content\r\n\r\n", "", ""},
        {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, big, ""},
    };
    for (const auto& c : cases) {
        pm::test::OneShotServer peer(c.reply);
        // Each way out of the coroutine overwrites this text: with the open error, with a read
        // error, or with "" for a complete body.
        std::string got, ended = "(not opened)";
        rt::block_on([&]() -> awaitable<void> {
            std::string method = "GET", target = "/", no_body;
            auto opened = co_await LoopbackClient().open(peer.port(), std::move(method), std::move(target), {},
                                                         std::move(no_body), pm::net::LoopbackOpenOptions{});
            if (!opened) {
                ended = opened.error();
                co_return;
            }
            for (;;) {
                auto piece = co_await opened->next();
                if (!piece) {
                    ended = piece.error();
                    break;
                }
                if (piece->empty()) {
                    ended.clear();
                    break;
                }
                got.append(*piece);
            }
        }());
        EXPECT_TRUE(got == c.body) << c.what << ": got " << got.size() << " bytes";
        const std::string failed = "response from 127.0.0.1:" + std::to_string(peer.port()) + " failed: ";
        EXPECT_EQ(ended, c.ends.empty() ? std::string() : failed + c.ends) << c.what;
    }
}

TEST(LoopbackClient, KeepsAConnectionForTheNextRequestsToItsPort) {
    HttpServer server;
    for (const char* method : {"GET", "POST"})
        server.route(method, "/peer", [](HttpRequest& r) -> awaitable<HttpResponse> {
            // The client's port as the server sees it identifies the connection: the same number
            // twice means that the connection was used again.
            co_return HttpResponse::text(200, std::to_string(r.remote_port));
        });
    auto port = server.start();
    ASSERT_TRUE(port);
    auto peer_of = [&](const LoopbackClient& client, const char* method) {
        auto r = run_sync(client.request(*port, method, "/peer", {}, {}, 5s));
        return r ? r->body : r.error();
    };
    LoopbackClient client;
    // A copy is expected to share the kept connection with its source, even across methods.
    const LoopbackClient copy = client;
    const std::string first = peer_of(client, "GET");
    EXPECT_EQ(peer_of(client, "POST"), first);
    EXPECT_EQ(peer_of(copy, "GET"), first);

    // With keep_idle at zero nothing is kept, so two requests in a row must come from different
    // ports.
    const LoopbackClient closing(LoopbackClient::Options{.keep_idle = 0ms});
    const std::string once = peer_of(closing, "GET");
    EXPECT_NE(once, first);
    EXPECT_NE(peer_of(closing, "GET"), once);
    server.stop_blocking();
}

namespace {

// Serves the connections it accepts one after another, each by its own list of answers: one per
// request read from it, "" closing the connection without an answer; the connection is closed
// once its list is used up. Records which connection carried each request.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<std::vector<std::string>> scripts) : scripts_(std::move(scripts)) {
        // Sets port_ and the listening socket before the thread starts. Starting the thread in the
        // body also means that the mutex and the list declared after thread_ already exist when
        // serve() runs.
        listener_ = pm::test::loopback_listener(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        // The order matters: the flag lets serve() leave its loop, the join waits for that, and
        // only then is the socket it polls closed.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // "<connection>:<method> <target>" per request, in arrival order.
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Raised after the socket is closed, so a caller that sees the new count knows the close has
    // already been made.
    int closed() const { return closed_; }

private:
    void serve() {
        // No step in the loop header: connection moves on only after a client has been served, so
        // a poll that times out tries again for the same script. The 50 ms timeout is what lets
        // stop_ be noticed while no client comes.
        for (std::size_t connection = 0; connection < scripts_.size() && !stop_;) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            pm::test::RawSocket peer(::accept(listener_, nullptr, nullptr));
            for (const auto& answer : scripts_[connection]) {
                const std::string head = peer.read_until("\r\n\r\n");
                if (head.empty()) break;
                std::string lower = head;
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                // lower has the same length as head, so the position fits both; 15 is the length
                // of "content-length:", and stoul skips the space after it. The body has to be
                // read off, or its bytes would be taken for the start of the next request.
                if (auto at = lower.find("content-length:"); at != std::string::npos)
                    peer.read_exact(std::stoul(head.substr(at + 15)));
                {
                    // Recorded before the answer goes out, so a client that has its answer will
                    // find its request in seen().
                    std::lock_guard lock(mutex_);
                    const std::string line = head.substr(0, head.find("\r\n"));
                    // Cuts the line at its last space to drop the protocol version: "GET /one
                    // HTTP/1.1" on the first connection becomes "0:GET /one".
                    seen_.push_back(std::to_string(connection) + ":" + line.substr(0, line.rfind(' ')));
                }
                if (answer.empty() || !peer.send_all(answer)) break;
            }
            peer.close();
            ++closed_;
            ++connection;
        }
    }

    std::vector<std::vector<std::string>> scripts_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> closed_{0};
    // Guards seen_, which the serving thread appends to while the test may copy it; mutable so
    // that the const seen() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

} // namespace

// A kept connection the server has closed meanwhile is left for a fresh one. One it closes only
// on the next request is met by that request: a safe one is sent once more on a fresh
// connection, any other fails as a cut answer does and is never sent again.
TEST(LoopbackClient, AKeptConnectionTheServerClosedIsNotTrustedWithARequest) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    struct Case {
        const char* what;
        const char* method;
        std::vector<std::vector<std::string>> scripts;
        bool second_answered;
        std::vector<std::string> seen;   // request lines, "<connection>:<method> <target>"
    };
    // The third case traced: /one is answered on connection 0, /two is read there but meets "" and
    // a close, is sent again on connection 1, and /three follows on that same connection. In the
    // POST version /two appears once and fails, so connection 1 needs just one answer, for /three.
    const std::vector<Case> cases = {
        {"closed after its answer, GET", "GET", {{ok}, {ok, ok}}, true, {"0:GET /one", "1:GET /two", "1:GET /three"}},
        {"closed after its answer, POST", "POST", {{ok}, {ok, ok}}, true, {"0:POST /one", "1:POST /two", "1:GET /three"}},
        {"closed on the next request, GET", "GET", {{ok, ""}, {ok, ok}}, true,
         {"0:GET /one", "0:GET /two", "1:GET /two", "1:GET /three"}},
        {"closed on the next request, POST", "POST", {{ok, ""}, {ok}}, false,
         {"0:POST /one", "0:POST /two", "1:GET /three"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.scripts);
        LoopbackClient client;
        auto send = [&](const char* method, const char* target) {
            return run_sync(client.request(server.port(), method, target, {}, {}, 5s));
        };
        auto first = send(c.method, "/one");
        ASSERT_TRUE(first) << first.error();
        // A close after the answer has reached the client's socket before it asks again.
        if (c.scripts[0].size() == 1) ASSERT_TRUE(pm::test::eventually([&] { return server.closed() == 1; }));
        auto second = send(c.method, "/two");
        if (c.second_answered) {
            ASSERT_TRUE(second) << second.error();
            EXPECT_EQ(second->body, "ok");
        } else {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().rfind("response from 127.0.0.1:" + std::to_string(server.port()) + " failed: ", 0), 0u)
                << second.error();
        }
        // Sent as GET in each case: whether the second request succeeded or failed, the client
        // must still be usable afterwards.
        auto third = send("GET", "/three");
        EXPECT_TRUE(third) << third.error();
        EXPECT_EQ(server.seen(), c.seen);
    }
}
