#include "support/blocking.hpp"
#include "net/websocket_client.hpp"
#include "net/support/outbound_fixtures.hpp"
#include "support/temp_home.hpp"

#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace rt = pm::runtime;
namespace net = pm::net;
using pm::nettest::FakeOrigin;
using pm::nettest::FakeProxy;
using Kind = net::WsMessage::Kind;

namespace {
using pm::test::closed_port;

// Connect options, field by field.
struct Opts {
    net::WebSocketConnectOptions o;
    explicit Opts(std::string url) { o.url = std::move(url); }
    Opts& headers(net::Headers h) { o.headers = std::move(h); return *this; }
    Opts& proxy(std::string url, std::string no_proxy) { o.proxy = {std::move(url), std::move(no_proxy)}; return *this; }
    Opts& ca(std::filesystem::path p) { o.ca_file = std::move(p); return *this; }
    Opts& timeout(std::chrono::milliseconds t) { o.connect_timeout = t; return *this; }
    Opts& resolve(std::vector<std::string> r) { o.resolve = std::move(r); return *this; }
    operator net::WebSocketConnectOptions() const { return o; }
};

template <class F>
auto run(F f) {
    using R = typename decltype(f())::value_type;
    std::optional<R> out;
    rt::block_on([&]() -> rt::awaitable<void> { out.emplace(co_await f()); }());
    return std::move(*out);
}

std::unique_ptr<net::WebSocketClient> connect_ok(net::WebSocketConnectOptions options) {
    auto client = run([&] { return net::WebSocketClient::connect(options); });
    EXPECT_TRUE(client) << client.error();
    return client ? std::move(*client) : nullptr;
}

pm::Result<net::WsMessage> read(net::WebSocketClient& ws, std::chrono::milliseconds timeout = 5s) {
    return run([&] { return ws.read(timeout); });
}

pm::Result<void> send_text(net::WebSocketClient& ws, std::string text) {
    return run([&] { return ws.send_text(text); });
}

std::string ws_url(uint16_t port, std::string_view path = "/chat") {
    return "ws://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// Sends `text` and expects it back.
void expect_echo(net::WebSocketClient& ws, const std::string& text) {
    ASSERT_TRUE(send_text(ws, text));
    auto reply = read(ws);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->kind, Kind::text);
    EXPECT_EQ(reply->data, text);
}

void expect_binary_echo(net::WebSocketClient& ws, const std::string& bytes) {
    ASSERT_TRUE(run([&] { return ws.send_binary(bytes); }));
    auto reply = read(ws);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->kind, Kind::binary);
    EXPECT_EQ(reply->data, bytes);
}

} // namespace

class WebSocketClientTest : public pm::test::TempHomeTest {
protected:
    FakeOrigin origin;
};

TEST_F(WebSocketClientTest, EchoesTextAndBinaryWithUpgradeHeaders) {
    auto ws = connect_ok(Opts(ws_url(origin.port()) + "?token=t1").headers({{"X-Token", "abc"}}));
    ASSERT_TRUE(ws);
    EXPECT_TRUE(ws->is_open());
    EXPECT_EQ(origin.requests(), (std::vector<std::string>{"GET /chat?token=t1"}));
    expect_echo(*ws, "hello");

    expect_binary_echo(*ws, std::string("\x00\x01\xff", 3));

    ASSERT_TRUE(send_text(*ws, "header:x-token"));
    auto reply = read(*ws);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->data, "abc");
}

TEST_F(WebSocketClientTest, ReportsThePeersCloseCodeAndReason) {
    auto ws = connect_ok(Opts(ws_url(origin.port())));
    ASSERT_TRUE(ws);
    ASSERT_TRUE(send_text(*ws, "close:4001:going away"));
    auto reply = read(*ws);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->kind, Kind::close);
    EXPECT_EQ(reply->close_code, 4001);
    EXPECT_EQ(reply->close_reason, "going away");
    EXPECT_FALSE(ws->is_open());
    reply = read(*ws);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "WebSocket is closed");
    auto sent = send_text(*ws, "late");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "WebSocket is closed");
}

TEST_F(WebSocketClientTest, OurCloseEndsTheConnection) {
    auto ws = connect_ok(Opts(ws_url(origin.port())));
    ASSERT_TRUE(ws);
    auto closed = run([&] { return ws->close(1000, "bye"); });
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_FALSE(ws->is_open());
    auto sent = send_text(*ws, "after");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "WebSocket is closed");
}

TEST_F(WebSocketClientTest, ReadTimesOutAndTheConnectionStaysUsable) {
    auto ws = connect_ok(Opts(ws_url(origin.port())));
    ASSERT_TRUE(ws);
    ASSERT_TRUE(send_text(*ws, "silent"));
    auto started = std::chrono::steady_clock::now();
    auto reply = read(*ws, 100ms);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "WebSocket read timed out after 100 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    expect_echo(*ws, "still here");
}

TEST_F(WebSocketClientTest, AnswersPingsWithoutAPendingRead) {
    auto ws = connect_ok(Opts(ws_url(origin.port())));
    ASSERT_TRUE(ws);
    ASSERT_TRUE(send_text(*ws, "ping-me"));
    EXPECT_TRUE(pm::nettest::wait_until([&] { return origin.pongs_seen() >= 1; }));
    auto pinged = run([&] { return ws->ping("hi"); });
    ASSERT_TRUE(pinged) << pinged.error();
    auto too_long = run([&] { return ws->ping(std::string(200, 'x')); });
    ASSERT_FALSE(too_long);
    expect_echo(*ws, "after ping");
}

TEST_F(WebSocketClientTest, ControlFramesCountAsReceiptAndAreReportedOnRequest) {
    auto quiet = connect_ok(Opts(ws_url(origin.port())));
    ASSERT_TRUE(quiet);
    auto before = quiet->last_receipt();
    ASSERT_TRUE(send_text(*quiet, "ping-me"));
    EXPECT_TRUE(pm::nettest::wait_until([&] { return quiet->last_receipt() > before; }));
    expect_echo(*quiet, "no ping in the queue");  // not reported unless asked

    net::WebSocketConnectOptions options = Opts(ws_url(origin.port()));
    options.report_control_frames = true;
    auto ws = connect_ok(options);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(send_text(*ws, "ping-me"));
    auto ping = read(*ws);
    ASSERT_TRUE(ping) << ping.error();
    EXPECT_EQ(ping->kind, Kind::ping);
    EXPECT_TRUE(pm::nettest::wait_until([&] { return origin.pongs_seen() >= 2; }));  // still answered
    auto at_ping = ws->last_receipt();
    ASSERT_TRUE(send_text(*ws, "pong-me"));
    auto pong = read(*ws);
    ASSERT_TRUE(pong) << pong.error();
    EXPECT_EQ(pong->kind, Kind::pong);
    EXPECT_GT(ws->last_receipt(), at_ping);
    expect_echo(*ws, "after control frames");
}

TEST_F(WebSocketClientTest, ClosesWithOrWithoutAStatusCode) {
    auto plain = connect_ok(Opts(ws_url(origin.port())));
    ASSERT_TRUE(plain);
    auto closed = run([&] { return plain->close_without_code(); });
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_FALSE(plain->is_open());
    auto coded = connect_ok(Opts(ws_url(origin.port())));
    ASSERT_TRUE(coded);
    ASSERT_TRUE(run([&] { return coded->close(4000, "done"); }));
    EXPECT_TRUE(pm::nettest::wait_until([&] { return origin.close_codes().size() == 2; }));
    EXPECT_EQ(origin.close_codes(), (std::vector<int>{0, 4000}));
}

TEST_F(WebSocketClientTest, ConcurrentSendsDoNotInterleave) {
    auto ws = connect_ok(Opts(ws_url(origin.port())));
    ASSERT_TRUE(ws);
    constexpr int kCount = 40;
    std::atomic<int> sent{0};
    std::vector<rt::TaskHandle> tasks;
    for (int i = 0; i < kCount; ++i) {
        // Coroutine lambdas take what they use as parameters: the closure is gone once spawned.
        tasks.push_back(rt::spawn(
            [](net::WebSocketClient& client, std::string text, std::atomic<int>& count) -> rt::awaitable<void> {
                if (co_await client.send_text(std::move(text))) ++count;
            }(*ws, "message-" + std::to_string(i) + std::string(5000, '.'), sent)));
    }
    for (auto& t : tasks) rt::block_on([](rt::TaskHandle h) -> rt::awaitable<void> { co_await h.join(); }(t));
    EXPECT_EQ(sent, kCount);
    std::set<std::string> seen;
    for (int i = 0; i < kCount; ++i) {
        auto reply = read(*ws);
        ASSERT_TRUE(reply) << reply.error();
        seen.insert(reply->data);
    }
    EXPECT_EQ(seen.size(), std::size_t(kCount));
}

TEST_F(WebSocketClientTest, AbortingTheTaskEndsAPendingRead) {
    auto ws = connect_ok(Opts(ws_url(origin.port())));
    ASSERT_TRUE(ws);
    std::atomic<bool> returned{false};
    auto task = rt::spawn([](net::WebSocketClient& client, std::atomic<bool>& done) -> rt::awaitable<void> {
        (void)co_await client.read(60s);
        done = true;
    }(*ws, returned));
    std::this_thread::sleep_for(50ms);
    auto started = std::chrono::steady_clock::now();
    task.abort();
    rt::block_on([](rt::TaskHandle h) -> rt::awaitable<void> { co_await h.join(); }(task));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(returned);
    expect_echo(*ws, "next");
}

// A cancellation that reaches a read just as it completes must find the read's state still there
// (under the sanitizers, a late cancellation written into freed memory ends the test program).
TEST_F(WebSocketClientTest, CancellingReadsAsTheyCompleteLeavesTheClientUsable) {
    auto ws = connect_ok(Opts(ws_url(origin.port())));
    ASSERT_TRUE(ws);
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(send_text(*ws, "m" + std::to_string(i)));
        auto task = rt::spawn([](net::WebSocketClient& client) -> rt::awaitable<void> {
            (void)co_await client.read(60s);
        }(*ws));
        volatile int sink = 0;
        for (int spin = 0; spin < (i % 50) * 200; ++spin) sink = spin;
        (void)sink;
        task.abort();
        rt::block_on([](rt::TaskHandle h) -> rt::awaitable<void> { co_await h.join(); }(task));
    }
    ASSERT_TRUE(send_text(*ws, "last"));
    bool seen = false;
    for (int i = 0; i < 400 && !seen; ++i) {
        auto reply = read(*ws);
        ASSERT_TRUE(reply) << reply.error();
        seen = reply->data == "last";
    }
    EXPECT_TRUE(seen);
}

TEST_F(WebSocketClientTest, ConnectFailuresSayWhy) {
    struct Case {
        net::WebSocketConnectOptions options;
        std::string error;
    };
    std::string peer = "127.0.0.1:" + std::to_string(origin.port());
    uint16_t nobody = closed_port();
    const Case cases[] = {
        {Opts(ws_url(origin.port(), "/refuse")),
         "WebSocket connect to " + peer + " failed: server answered the upgrade with HTTP 403"},
        {Opts(ws_url(origin.port(), "/mute")).timeout(200ms),
         "WebSocket connect to " + peer + " timed out after 200 ms"},
        {Opts(ws_url(nobody)),
         "WebSocket connect to 127.0.0.1:" + std::to_string(nobody) + " failed: Connection refused"},
        {Opts("http://127.0.0.1/"), "WebSocket connect failed: the URL must start with ws:// or wss://"},
        {Opts("ws://x.test/").proxy("https://127.0.0.1:1", ""),
         "WebSocket connect to x.test:80 failed: https:// proxies are not supported here"},
        {Opts("ws://x.test/").resolve({"x.test"}), "bad resolve entry 'x.test'"},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto client = run([&] { return net::WebSocketClient::connect(c.options); });
        ASSERT_FALSE(client) << c.error;
        EXPECT_THAT(client.error(), HasSubstr(c.error));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.error;
    }
}

TEST_F(WebSocketClientTest, TunnelsThroughAConnectProxyUnlessBypassed) {
    FakeProxy proxy(FakeProxy::Kind::http);
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    std::string port = std::to_string(origin.port());

    auto ws = connect_ok(Opts("ws://ws.test:" + port + "/chat").proxy(proxy_url, "other.test"));
    ASSERT_TRUE(ws);
    expect_echo(*ws, "through the tunnel");
    ASSERT_TRUE(send_text(*ws, "header:host"));
    auto host = read(*ws);
    ASSERT_TRUE(host) << host.error();
    EXPECT_EQ(host->data, "ws.test:" + port);
    EXPECT_EQ(proxy.seen(), (std::vector<std::string>{"CONNECT ws.test:" + port}));

    auto direct = connect_ok(Opts("ws://ws.test:" + port + "/chat")
                                  .proxy(proxy_url, "ws.test")
                                  .resolve({"ws.test:" + port + ":127.0.0.1"}));
    ASSERT_TRUE(direct);
    expect_echo(*direct, "direct");
    auto loopback = connect_ok(Opts(ws_url(origin.port())).proxy(proxy_url, ""));
    ASSERT_TRUE(loopback);
    EXPECT_EQ(proxy.seen().size(), 1u);
}

TEST_F(WebSocketClientTest, TunnelsThroughSocks5) {
    FakeProxy socks(FakeProxy::Kind::socks5);
    std::string socks_port = std::to_string(socks.port());
    std::string port = std::to_string(origin.port());
    auto remote = connect_ok(Opts("ws://ws.test:" + port + "/").proxy("socks5h://127.0.0.1:" + socks_port, ""));
    ASSERT_TRUE(remote);
    expect_echo(*remote, "socks5h");
    auto local_dns = connect_ok(Opts("ws://ws.test:" + port + "/")
                                     .proxy("socks5://127.0.0.1:" + socks_port, "")
                                     .resolve({"ws.test:" + port + ":127.0.0.1"}));
    ASSERT_TRUE(local_dns);
    expect_echo(*local_dns, "socks5");
    EXPECT_EQ(socks.seen(), (std::vector<std::string>{"SOCKS name ws.test:" + port, "SOCKS ip 127.0.0.1:" + port}));
}

TEST_F(WebSocketClientTest, SecureWebSocketWithATestCertificate) {
    auto pki = pm::test::make_loopback_pki(home.path() / "pki", {"secure.test"});
    FakeOrigin tls_origin(&pki);
    std::string port = std::to_string(tls_origin.port());
    std::string url = "wss://secure.test:" + port + "/feed";
    std::vector<std::string> resolve = {"secure.test:" + port + ":127.0.0.1"};

    auto ws = connect_ok(Opts(url).ca(pki.ca_cert).resolve(resolve));
    ASSERT_TRUE(ws);
    expect_echo(*ws, "secure");

    // Through a CONNECT proxy, TLS runs inside the tunnel.
    FakeProxy proxy(FakeProxy::Kind::http);
    auto tunnelled = connect_ok(
        Opts(url).proxy("http://127.0.0.1:" + std::to_string(proxy.port()), "").ca(pki.ca_cert));
    ASSERT_TRUE(tunnelled);
    expect_echo(*tunnelled, "secure tunnel");
    EXPECT_EQ(proxy.seen(), (std::vector<std::string>{"CONNECT secure.test:" + port}));

    // Untrusted without the CA, and the name must match.
    auto untrusted = run([&] { return net::WebSocketClient::connect(Opts(url).resolve(resolve)); });
    ASSERT_FALSE(untrusted);
    EXPECT_THAT(untrusted.error(), HasSubstr("WebSocket connect to secure.test:" + port + " failed: TLS: "));
    auto wrong_name = run([&] {
        return net::WebSocketClient::connect(
            Opts("wss://other.test:" + port + "/").ca(pki.ca_cert).resolve({"other.test:" + port + ":127.0.0.1"}));
    });
    ASSERT_FALSE(wrong_name);
    EXPECT_THAT(wrong_name.error(), HasSubstr("failed: TLS: "));
}

// Close handshakes over TLS, begun by either side. Ours ends with a close_notify: without one the
// origin's close fails and it records no close code.
TEST_F(WebSocketClientTest, SecureWebSocketClosesCleanlyEitherWay) {
    auto pki = pm::test::make_loopback_pki(home.path() / "pki", {"secure.test"});
    FakeOrigin tls_origin(&pki);
    std::string port = std::to_string(tls_origin.port());
    auto options = Opts("wss://secure.test:" + port + "/feed").ca(pki.ca_cert).resolve({"secure.test:" + port + ":127.0.0.1"});

    auto ours = connect_ok(options);
    ASSERT_TRUE(ours);
    expect_binary_echo(*ours, std::string("\x00\x01\xff", 3));
    auto closed = run([&] { return ours->close(4002, "done"); });
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_FALSE(ours->is_open());
    EXPECT_TRUE(pm::nettest::wait_until([&] { return tls_origin.close_codes().size() == 1; }));
    EXPECT_EQ(tls_origin.close_codes(), (std::vector<int>{4002}));

    auto theirs = connect_ok(options);
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(send_text(*theirs, "close:4001:going away"));
    auto reply = read(*theirs);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->kind, Kind::close);
    EXPECT_EQ(reply->close_code, 4001);
    EXPECT_EQ(reply->close_reason, "going away");
    reply = read(*theirs);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "WebSocket is closed");
}
