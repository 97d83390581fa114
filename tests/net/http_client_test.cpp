/*
 * Exercises the curl-based HTTP client and its proxy rules against servers on the loopback
 * interface. Most tests build a request with get(), run it to its end with send(), and compare the
 * reply with what FakeOrigin or FakeProxy recorded. The pure rule tables for bypass lists, proxy
 * URLs and proxy variables come first and need no server. The libcurl and event loop tests spawn
 * tasks on chosen loops instead, because they check where transfers run and when the library is
 * loaded and let go. Those tasks borrow objects of the test, so they are joined before these go
 * out of scope.
 */
#include "support/blocking.hpp"
#include "support/scoped_runtime.hpp"
#include "net/curl_library.hpp"
#include "runtime/blocking_check.hpp"
#include "net/http_client.hpp"
#include "net/proxy_rules.hpp"
#include "net/support/outbound_fixtures.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_env.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <netinet/in.h>
#include <unistd.h>

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace rt = pm::runtime;
namespace net = pm::net;
using pm::nettest::FakeOrigin;
using pm::nettest::FakeProxy;

namespace {
using pm::test::closed_port;

// Turns the coroutine call into a blocking one for the test thread. The request is taken by value,
// so a test can send the same object again after changing a field.
pm::Result<net::HttpClientResponse> send(net::HttpClient& client, net::HttpClientRequest request) {
    std::optional<pm::Result<net::HttpClientResponse>> out;
    // block_on returns only when the coroutine has ended. The closure lives until the end of this
    // statement, so its captures by reference hold, and `out` is set afterwards.
    rt::block_on([&]() -> rt::awaitable<void> { out = co_await client.send(std::move(request)); }());
    return std::move(*out);
}

// An empty ProxySettings means a direct connection. Leaving the field unset would let the client's
// default or its proxy variables decide, which is what the default proxy test relies on.
net::HttpClientRequest get(std::string url) {
    net::HttpClientRequest r;
    r.url = std::move(url);
    r.proxy = net::ProxySettings{};  // direct unless a test says otherwise
    return r;
}

// Waits for a spawned task to end.
void join(const rt::TaskHandle& task) {
    // The handle is passed as a parameter, so the coroutine owns a copy instead of reaching into a
    // closure.
    rt::block_on([](rt::TaskHandle h) -> rt::awaitable<void> { co_await h.join(); }(task));
}

// The client's linger after its last transfer lasts milliseconds on a runtime of the test's own.
struct ShortLinger : pm::test::ScopedRuntime {
    // The argument scales the runtime's delays: a linger of fifteen seconds becomes fifteen
    // milliseconds.
    ShortLinger() : ScopedRuntime(0.001) {}
};

std::string local(uint16_t port, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// A loopback port with nothing listening on it.

} // namespace

// ---- NO_PROXY rules ----

TEST(ProxyBypassed, FollowsNoProxyRules) {
    // An empty `port` means that the port of the request is not known; a list entry that names a
    // port then does not match.
    struct Case {
        std::string_view host;
        std::optional<uint16_t> port;
        std::string_view no_proxy;
        bool bypassed;
    };
    const Case cases[] = {
        // loopback, whatever the list
        {"127.0.0.1", 80, "", true},
        {"127.10.20.30", {}, "", true},
        {"localhost", {}, "", true},
        {"LOCALHOST.", {}, "", true},
        {"::1", {}, "", true},
        {"[::1]", 443, "", true},
        {"::ffff:127.0.0.1", {}, "", true},
        {"example.com", 80, "", false},
        // wildcard
        {"example.com", 80, "*", true},
        {"example.com", 80, " * ", true},
        {"example.com", 80, "a.org,*", true},
        {"example.com", 80, "*.org", false},
        // domains: the name itself and every name below it, case-insensitive
        {"example.com", {}, "example.com", true},
        {"api.example.com", {}, "example.com", true},
        {"api.example.com", {}, ".example.com", true},
        {"api.example.com", {}, "*.example.com", true},
        {"example.com", {}, ".example.com", true},
        {"API.Example.COM.", {}, "example.com", true},
        {"notexample.com", {}, "example.com", false},
        {"example.com.evil.org", {}, "example.com", false},
        {"example.com", {}, "api.example.com", false},
        {"b.org", {}, " a.org , b.org ", true},
        {"b.org", {}, "a.org,,b.org,", true},
        // ports
        {"example.com", 8080, "example.com:8080", true},
        {"example.com", 443, "example.com:8080", false},
        {"example.com", {}, "example.com:8080", false},
        // IPv4 and CIDR
        {"10.1.2.3", {}, "10.1.2.3", true},
        {"10.1.2.4", {}, "10.1.2.3", false},
        {"10.1.2.3", {}, "10.0.0.0/8", true},
        {"11.1.2.3", {}, "10.0.0.0/8", false},
        {"192.168.1.77", {}, "192.168.1.0/24", true},
        {"192.168.2.1", {}, "192.168.1.0/24", false},
        {"10.1.2.3", {}, "0.0.0.0/0", true},
        {"10.1.2.3", {}, "10.1.2.3/40", false},
        {"10.1.2.3", 3128, "10.1.2.3:3128", true},
        {"10.1.2.3", {}, "10.1", false},
        // IPv6
        {"fd00::1", {}, "fd00::1", true},
        {"[fd00::1]", {}, "[fd00::1]", true},
        {"fd00::1", 8080, "[fd00::1]:8080", true},
        {"fd00::1", 80, "[fd00::1]:8080", false},
        {"fd00::abcd", {}, "fd00::/16", true},
        {"fe80::1", {}, "fd00::/16", false},
        {"fd00::abcd", {}, "[fd00::]/16", true},
        {"10.0.0.1", {}, "::/0", false},
        // a name entry never matches an address and the other way round
        {"10.1.2.3", {}, "example.com", false},
        // the fixed loopback exemption list of the proxy settings
        {"api.example.com", 443, "localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]", false},
        {"localhost.localdomain", 443, "localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::proxy_bypassed(c.host, c.no_proxy, c.port), c.bypassed)
            << "host '" << c.host << "' port " << (c.port ? std::to_string(*c.port) : "-") << " no_proxy '"
            << c.no_proxy << "'";
    }
}

// A missing port is filled in from the scheme: 443 for https and 1080 for SOCKS. Brackets are
// taken off an IPv6 host. 99999 is refused because a port ends at 65535.
TEST(ProxyUrl, ParsesSupportedSchemesAndRefusesOthers) {
    // No `scheme` means that the URL must be refused; host and port are then not looked at.
    struct Case {
        std::string_view url;
        std::optional<net::ProxyScheme> scheme;
        std::string_view host;
        uint16_t port;
    };
    const Case cases[] = {
        {"http://127.0.0.1:7890", net::ProxyScheme::http, "127.0.0.1", 7890},
        {"HTTP://proxy.lan:3128/", net::ProxyScheme::http, "proxy.lan", 3128},
        {"https://proxy.lan", net::ProxyScheme::https, "proxy.lan", 443},
        {"socks5://[::1]:1080", net::ProxyScheme::socks5, "::1", 1080},
        {"socks5h://proxy.lan", net::ProxyScheme::socks5h, "proxy.lan", 1080},
        {"socks4://proxy.lan:1080", std::nullopt, "", 0},
        {"proxy.lan:3128", std::nullopt, "", 0},
        {"http://", std::nullopt, "", 0},
        {"http://proxy.lan:99999", std::nullopt, "", 0},
    };
    for (const auto& c : cases) {
        auto parsed = net::parse_proxy_url(c.url);
        ASSERT_EQ(parsed.has_value(), c.scheme.has_value()) << c.url;
        // The assertion above has already settled that a refusal was expected, and there is no
        // value to compare.
        if (!parsed) continue;
        EXPECT_EQ(parsed->scheme, *c.scheme) << c.url;
        EXPECT_EQ(parsed->host, c.host) << c.url;
        EXPECT_EQ(parsed->port, c.port) << c.url;
    }
    EXPECT_EQ(net::parse_proxy_url("socks4://proxy.lan:1080").error(),
              "Unsupported proxy URL 'socks4://proxy.lan:1080': expected http://, https://, socks5:// or socks5h://");
}

TEST(ProxyFromVariables, PicksTheVariableOfTheScheme) {
    net::ProxyVariables vars{{{"http_proxy", "http://h.lan:1"},
                              {"HTTP_PROXY", "http://upper.lan:9"},
                              {"HTTPS_PROXY", "s.lan:2"},
                              {"all_proxy", "socks5h://all.lan:3"},
                              {"no_proxy", "internal.lan"},
                              {"NO_PROXY", "ignored.lan"}}};
    EXPECT_EQ(net::proxy_from_variables(vars, "http").url, "http://h.lan:1");
    EXPECT_EQ(net::proxy_from_variables(vars, "ws").url, "http://h.lan:1");
    EXPECT_EQ(net::proxy_from_variables(vars, "https").url, "http://s.lan:2");
    EXPECT_EQ(net::proxy_from_variables(vars, "https").no_proxy, "internal.lan");
    // Both spellings have to go before all_proxy is the only one left for http.
    vars.values.erase("http_proxy");
    vars.values.erase("HTTP_PROXY");
    EXPECT_EQ(net::proxy_from_variables(vars, "http").url, "socks5h://all.lan:3");
    // With no variables at all the URL is empty, which stands for no proxy.
    EXPECT_EQ(net::proxy_from_variables({}, "http").url, "");
}

// ---- Requests against a loopback origin ----

class HttpClientTest : public pm::test::TempHomeTest {
protected:
    net::CurlHttpClient client;
    FakeOrigin origin;
};

// /echo answers with the request as text: a method line, the headers with lower-case names, an
// empty line and the body. The checks below are therefore about what really went over the wire.
TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
    auto request = get(local(origin.port(), "/echo"));
    request.method = "PUT";
    request.headers = {{"X-One", "1"}, {"X-Many", "a"}, {"X-Many", "b"}, {"Content-Type", "application/json"}};
    request.body = R"({"k":1})";
    auto reply = send(client, request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_THAT(reply->body, HasSubstr("method=PUT\n"));
    EXPECT_THAT(reply->body, HasSubstr("x-one: 1\n"));
    // A repeated header stays as two lines in the order given; it is neither merged nor
    // overwritten.
    EXPECT_THAT(reply->body, HasSubstr("x-many: a\nx-many: b\n"));
    EXPECT_THAT(reply->body, HasSubstr("content-type: application/json\n"));
    EXPECT_THAT(reply->body, HasSubstr("\n\n{\"k\":1}"));
    // libcurl can add an Expect header of its own to requests with a body, which would make it
    // wait for an interim answer first.
    EXPECT_THAT(reply->body, Not(HasSubstr("expect:")));
    EXPECT_EQ(net::find_header(reply->headers, "content-type"), "text/plain");
    EXPECT_EQ(reply->effective_url, local(origin.port(), "/echo"));

    // A POST without a type goes out unlabelled rather than as a form.
    auto post = get(local(origin.port(), "/echo"));
    post.method = "POST";
    post.body = "raw";
    reply = send(client, post);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_THAT(reply->body, HasSubstr("method=POST\n"));
    // libcurl labels a POST body as a URL-encoded form unless told otherwise, so the missing
    // header has to be brought about by the client.
    EXPECT_THAT(reply->body, Not(HasSubstr("content-type:")));
    EXPECT_THAT(reply->body, HasSubstr("\n\nraw"));
}

// Callers must look at the status themselves: an error result means that no usable answer came,
// not that the server said no.
TEST_F(HttpClientTest, ErrorStatusIsAResponseNotAnError) {
    auto reply = send(client, get(local(origin.port(), "/status/503")));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "status 503");
}

// /redirect/3 leads through 2 and 1 to 0, which makes three redirects and four requests.
TEST_F(HttpClientTest, FollowsARedirectChainWithinItsLimit) {
    auto reply = send(client, get(local(origin.port(), "/redirect/3")));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "landed");
    EXPECT_EQ(reply->effective_url, local(origin.port(), "/redirect/0"));
    // The recorded lines show that each hop was really requested, in order.
    EXPECT_EQ(origin.requests(), (std::vector<std::string>{"GET /redirect/3", "GET /redirect/2", "GET /redirect/1",
                                                           "GET /redirect/0"}));

    auto limited = get(local(origin.port(), "/redirect/3"));
    // Three redirects are needed and two allowed, so the third one is the failure.
    limited.max_redirects = 2;
    reply = send(client, limited);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "HTTP request failed: too many redirects (more than 2)");

    auto manual = get(local(origin.port(), "/redirect/3"));
    manual.follow_redirects = false;
    reply = send(client, manual);
    ASSERT_TRUE(reply) << reply.error();
    // With following turned off the 302 itself is the answer, and its Location is given as sent,
    // still relative.
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(net::find_header(reply->headers, "location"), "/redirect/2");
}

// Both host names lead to the same server through `resolve`, so only the name separates the
// origins. That is enough for credentials to be dropped.
TEST_F(HttpClientTest, RedirectsChangeMethodAndDropCredentialsAcrossOrigins) {
    std::string port = std::to_string(origin.port());
    // Each entry reads host:port:address and replaces the name lookup for that host and port
    // alone.
    std::vector<std::string> resolve = {"a.test:" + port + ":127.0.0.1", "b.test:" + port + ":127.0.0.1"};

    // 303 turns a POST into a GET without its body; 307 repeats it as it was.
    auto post = get("http://a.test:" + port + "/redirect-to/303?/echo");
    post.method = "POST";
    post.body = "payload";
    post.headers = {{"Content-Type", "text/plain"}};
    post.resolve = resolve;
    auto reply = send(client, post);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_THAT(reply->body, HasSubstr("method=GET\n"));
    EXPECT_THAT(reply->body, Not(HasSubstr("payload")));

    // The body and the type are still set from before, because send() worked on a copy.
    post.url = "http://a.test:" + port + "/redirect-to/307?/echo";
    reply = send(client, post);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_THAT(reply->body, HasSubstr("method=POST\n"));
    EXPECT_THAT(reply->body, HasSubstr("\n\npayload"));

    // Same origin keeps Authorization; another host does not get it.
    auto authed = get("http://a.test:" + port + "/redirect-to/302?/echo");
    authed.headers = {{"Authorization", "Bearer secret"}};
    authed.resolve = resolve;
    reply = send(client, authed);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_THAT(reply->body, HasSubstr("authorization: Bearer secret\n"));

    // The port and the address are unchanged; the other host name alone makes this a different
    // origin.
    authed.url = "http://a.test:" + port + "/redirect-to/302?http://b.test:" + port + "/echo";
    reply = send(client, authed);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->effective_url, "http://b.test:" + port + "/echo");
    // The Host header has to follow the redirect as well, or the second server would be asked for
    // the wrong site.
    EXPECT_THAT(reply->body, HasSubstr("host: b.test:" + port + "\n"));
    EXPECT_THAT(reply->body, Not(HasSubstr("authorization")));

    // Nowhere but http and https.
    authed.url = "http://a.test:" + port + "/redirect-to/302?file:///etc/passwd";
    reply = send(client, authed);
    ASSERT_FALSE(reply);
    // The target is refused as a URL, so the redirect cannot make the client read a local file.
    EXPECT_THAT(reply.error(), HasSubstr("unsupported URL 'file:///etc/passwd'"));
}

// Both failures arrive as error texts with a common beginning, followed by libcurl's own
// description.
TEST_F(HttpClientTest, TimesOutAndReportsConnectFailures) {
    auto slow = get(local(origin.port(), "/slow/3000"));
    // The server waits 3000 ms and the limit is 200 ms. The bound of two seconds further down lies
    // between them, so it shows that the client gave up on its own.
    slow.total_timeout = 200ms;
    auto started = std::chrono::steady_clock::now();
    auto reply = send(client, slow);
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error(), HasSubstr("HTTP request failed: Timeout was reached"));
    // Checked apart from the text above because the milliseconds in the message vary from run to
    // run.
    EXPECT_THAT(reply.error(), HasSubstr("timed out after"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    reply = send(client, get(local(closed_port(), "/")));
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error(), HasSubstr("HTTP request failed: Couldn't connect to server ("));
}

// The kind lets a caller tell a timeout, a failed connection and a request that could not be built
// apart without reading the message.
TEST_F(HttpClientTest, FailuresCarryTheirKind) {
    // The same blocking wrapper as send(), but around send_classified(), whose error holds a kind
    // beside the message.
    auto classified = [&](net::HttpClientRequest request) {
        std::optional<net::HttpOutcome> out;
        rt::block_on([&]() -> rt::awaitable<void> { out = co_await client.send_classified(std::move(request)); }());
        return std::move(*out);
    };
    auto slow = get(local(origin.port(), "/slow/3000"));
    slow.total_timeout = 200ms;
    auto timed_out = classified(slow);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, net::HttpErrorKind::TimedOut);
    EXPECT_THAT(timed_out.error().message, HasSubstr("HTTP request failed: Timeout was reached"));

    auto refused = classified(get(local(closed_port(), "/")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, net::HttpErrorKind::Connect);

    // Nothing is contacted here: an unsupported scheme, like the empty header name below, is a
    // fault of the request itself.
    auto ftp = get("ftp://127.0.0.1/x");
    auto unbuilt = classified(ftp);
    ASSERT_FALSE(unbuilt);
    EXPECT_EQ(unbuilt.error().kind, net::HttpErrorKind::Request);
    auto header = get(local(origin.port(), "/echo"));
    header.headers = {{"", "x"}};
    EXPECT_EQ(classified(header).error().kind, net::HttpErrorKind::Request);

    auto fine = classified(get(local(origin.port(), "/echo")));
    EXPECT_TRUE(fine);
}

TEST_F(HttpClientTest, RefusesMalformedRequests) {
    // `change` is applied to a request that would succeed, so the fault it puts in is the reason
    // for the failure.
    struct Case {
        std::function<void(net::HttpClientRequest&)> change;
        std::string_view error;
    };
    std::string url = local(origin.port(), "/echo");
    // The proxy case also moves to example.test: loopback hosts bypass the proxy whatever the
    // settings say, so with the usual URL the bad proxy address would not matter.
    const Case cases[] = {
        {[](auto& r) { r.url = "ftp://127.0.0.1/x"; }, "unsupported URL 'ftp://127.0.0.1/x'"},
        {[](auto& r) { r.url = "not a url"; }, "invalid URL"},
        {[](auto& r) { r.headers = {{"X-Bad", "a\r\nInjected: 1"}}; }, "invalid header 'X-Bad'"},
        {[](auto& r) { r.method = "GET /x"; }, "invalid method"},
        {[](auto& r) {
             // Either of the two would make up the request body, so giving both is refused rather
             // than one being chosen.
             r.body = "x";
             r.multipart = {{"a", "b", {}, {}, {}}};
         },
         "either a body or multipart parts"},
        {[](auto& r) { r.resolve = {"a.test:80"}; }, "bad resolve entry 'a.test:80'"},
        {[](auto& r) { r.multipart = {{"f", "", {}, {}, std::filesystem::path("/nonexistent/file")}}; },
         "cannot read /nonexistent/file"},
        {[](auto& r) { r.proxy = net::ProxySettings{"ftp://proxy.lan:21", ""}; r.url = "http://example.test/"; },
         "Unsupported proxy URL 'ftp://proxy.lan:21'"},
    };
    for (const auto& c : cases) {
        auto request = get(url);
        c.change(request);
        auto reply = send(client, request);
        ASSERT_FALSE(reply) << c.error;
        EXPECT_THAT(reply.error(), HasSubstr(std::string(c.error)));
        EXPECT_THAT(reply.error(), ::testing::StartsWith("HTTP request failed: "));
    }
    // Shows that the refusals came before anything was sent, since the same server was the target
    // of most cases.
    EXPECT_TRUE(origin.requests().empty());
}

TEST_F(HttpClientTest, AbortingTheTaskCancelsTheRequest) {
    std::atomic<bool> finished{false};
    auto request = get(local(origin.port(), "/slow/5000"));
    // Coroutine lambdas take what they use as parameters: the closure is gone once spawned.
    auto task = rt::spawn([](net::HttpClient& c, net::HttpClientRequest r, std::atomic<bool>& done) -> rt::awaitable<void> {
        (void)co_await c.send(std::move(r));
        // Reached only if the coroutine continues after send(), so it stays false when the abort
        // ends it there.
        done = true;
    }(client, request, finished));
    // The abort must meet a request already in flight. Without this wait it could end the task
    // before anything was sent.
    ASSERT_TRUE(pm::nettest::wait_until([&] { return origin.requests().size() == 1; }));
    auto started = std::chrono::steady_clock::now();
    task.abort();
    // The task holds references to the client and to `finished`, so it has to be over before the
    // test looks at the flag or returns.
    join(task);
    // Far below the five seconds of the server's answer, so the abort did not wait for the
    // transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(finished);

    // The client carries on.
    auto reply = send(client, get(local(origin.port(), "/status/204")));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 204);
}

TEST_F(HttpClientTest, ConcurrentRequestsShareTheClient) {
    constexpr int kCount = 20;
    std::atomic<int> ok{0};
    std::vector<rt::TaskHandle> tasks;
    for (int i = 0; i < kCount; ++i) {
        // Each request asks for its own size, 1000 to 1019 bytes, so a body handed to the wrong
        // request would be noticed.
        auto request = get(local(origin.port(), "/bytes/" + std::to_string(1000 + i)));
        tasks.push_back(rt::spawn(
            [](net::HttpClient& c, net::HttpClientRequest r, std::size_t size, std::atomic<int>& count) -> rt::awaitable<void> {
                auto reply = co_await c.send(std::move(r));
                if (reply && reply->body.size() == size) ++count;
            }(client, request, std::size_t(1000 + i), ok)));
    }
    // All tasks borrow `client` and `ok`; the count is final only after the last join.
    for (auto& t : tasks) join(t);
    EXPECT_EQ(ok, kCount);
}

// libcurl is mapped while the client works and for a short linger after, then unloaded with the
// libraries it brought; the next request loads it again.
TEST_F(HttpClientTest, UnloadsLibcurlOnceIdleAndLoadsItAgainForTheNextRequest) {
    // Asks the system which files are mapped into the process, so the unloading is checked apart
    // from the client's own account of it. This relies on /proc, which is a Linux facility.
    auto libcurl_mapped = [] {
        std::ifstream maps("/proc/self/maps");
        std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        return text.find("libcurl.so") != std::string::npos;
    };
    ShortLinger linger;
    // The second round starts with the library unloaded, which proves that a request can bring it
    // back.
    for (int round = 0; round < 2; ++round) {
        auto reply = send(client, get(local(origin.port(), "/status/204")));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->status, 204);
        EXPECT_TRUE(pm::nettest::wait_until([&] { return !net::curl_library_loaded(); })) << "round " << round;
        EXPECT_FALSE(libcurl_mapped()) << "round " << round;
    }
    // A URL is parsed without libcurl: a check on an event loop loads nothing.
    EXPECT_TRUE(net::parse_proxy_url("http://proxy.lan:3128"));
    // Taken right after the parse, with no request in between that could have loaded the library.
    EXPECT_FALSE(net::curl_library_loaded());
}

// The last client's end lets go of libcurl at once, even when a new client is made before the loop
// that ran the transfers gets to it: the new one may never send, and the old one's loop held the
// library for its whole linger (fifteen seconds at this runtime's scale).
TEST(CurlLibrary, TheLastClientsEndLetsGoThoughANewClientCameMeanwhile) {
    // With a single loop, the task that blocks below is sure to hold up the loop that ran the
    // transfer.
    pm::test::ScopedRuntime one_loop(rt::RuntimeOptions{.loops = 1});
    FakeOrigin origin;
    auto first = std::make_unique<net::CurlHttpClient>();
    auto reply = send(*first, get(local(origin.port(), "/status/204")));
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(net::curl_library_loaded());
    // The loop is held up while the first client goes and the second comes.
    std::promise<void> release;
    // Blocks the loop's thread on purpose. Whatever the first client leaves for the loop to do has
    // to wait until the promise is set.
    auto held = rt::spawn(rt::next_loop(), [](std::shared_future<void> go) -> rt::awaitable<void> {
        go.wait();
        co_return;
    }(release.get_future().share()));
    first.reset();
    net::CurlHttpClient second;
    // Only now may the loop go on, with the first client gone and the second already there.
    // Setting it earlier would leave the order of the two to chance.
    release.set_value();
    join(held);
    // The second client has not sent anything yet, so its mere existence must not keep the library
    // loaded.
    EXPECT_TRUE(pm::nettest::wait_until([] { return !net::curl_library_loaded(); }));
    // The new client has to work after the unloading, by loading the library again for itself.
    reply = send(second, get(local(origin.port(), "/status/204")));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 204);
}

// Loading libcurl blocks (thirty-odd libraries, OpenSSL's configuration file): in debug and
// sanitized builds it aborts on an event loop, and a loop only takes a hold on a loaded library.
TEST(CurlLibrary, LoadsOnlyOffTheEventLoops) {
    // The first half expects the process to die, which happens only where the check is set to
    // abort.
    if (rt::blocking_check() != rt::BlockingCheck::Abort) GTEST_SKIP() << "the checks do not abort in this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");   // the child needs the runtime's threads
    const pm::test::UnsymbolizedDeathTests unsymbolized;
    rt::Runtime runtime({.loops = 2, .blocking_threads = 2});
    // The loading runs directly on an event loop here. The death happens in a child process, so
    // the runtime of this process stays usable for the second half.
    EXPECT_DEATH(runtime.block_on([]() -> rt::awaitable<void> {
                     (void)net::CurlLibraryHold::loading();
                     co_return;
                 }()),
                 "net::curl_library load blocks the event loop thread pm-loop-[0-9]+: run it through runtime::blocking");
    runtime.block_on([]() -> rt::awaitable<void> {
        // The permitted way: the loading runs on a blocking thread while the loop stays free, and
        // the hold is handed back to the coroutine.
        auto held = co_await rt::blocking([] { return net::CurlLibraryHold::loading(); });
        // Taking a further hold on a loaded library needs no blocking, so it is done on the loop
        // itself. This one is a temporary and is gone at the end of the statement.
        EXPECT_TRUE(net::CurlLibraryHold::if_loaded().has_value());
        EXPECT_FALSE(co_await rt::blocking([] { return net::unload_curl_if_unheld(); })) << "still held";
        { auto gone = std::move(held); }
        // The moved hold died with the inner scope, so nothing keeps the library any more and the
        // unloading reports success.
        EXPECT_TRUE(co_await rt::blocking([] { return net::unload_curl_if_unheld(); }));
        EXPECT_FALSE(net::CurlLibraryHold::if_loaded().has_value());
    }());
}

// The last hold on a client can be let go of on an event loop while a request it made is still
// running: the request ends normally, the loop goes on, and once idle libcurl is let go of.
TEST_F(HttpClientTest, ALoopReleasingTheClientLetsItsRequestFinish) {
    ShortLinger linger;
    struct Seen {
        std::atomic<bool> headed{false}, answered{false}, probed{false};
    };
    // Shared by the callback and the tasks, so that each can set its flag however long it lives.
    auto seen = std::make_shared<Seen>();
    // A client of its own, because the fixture's client could not be destroyed in the middle of
    // the test.
    auto owned = std::make_shared<net::CurlHttpClient>();
    auto request = get(local(origin.port(), "/slow/200"));
    request.on_head = [seen](int, const net::Headers&) {
        seen->headed = true;
        return true;
    };
    auto loop = rt::next_loop();
    // The task gets a plain reference and no share in the ownership. Otherwise it would keep the
    // client alive, and the release below would not be the last.
    auto task = rt::spawn(loop, [](net::CurlHttpClient& client, net::HttpClientRequest r,
                                   std::shared_ptr<Seen> s) -> rt::awaitable<void> {
        s->answered = (co_await client.send(std::move(r))).has_value();
    }(*owned, std::move(request), seen));
    // The request has to be at the server first, so that the client goes away during the transfer
    // and not before it.
    ASSERT_TRUE(pm::nettest::wait_until([&] { return origin.requests().size() == 1; }));
    // The last hold goes on the loop, before the request has its answer.
    rt::spawn(loop, [](std::shared_ptr<net::CurlHttpClient> last) -> rt::awaitable<void> {
        // Destroys the client on the very loop that drives its transfer. Waiting here for the
        // request would block the loop the request needs, and neither could finish.
        last.reset();
        co_return;
    }(std::move(owned)));
    join(task);
    EXPECT_TRUE(seen->headed);
    EXPECT_TRUE(seen->answered);
    // A fresh task on the same loop: if it runs, the release did not leave the loop stuck.
    rt::spawn(loop, [](std::shared_ptr<Seen> s) -> rt::awaitable<void> {
        s->probed = true;
        co_return;
    }(seen));
    EXPECT_TRUE(pm::nettest::wait_until([&] { return seen->probed.load(); }));
    EXPECT_TRUE(pm::nettest::wait_until([] { return !net::curl_library_loaded(); }));
}

// Each request runs on the loop that makes it: its callbacks and its completion run there, while
// other loops run theirs at the same time, and an aborted one leaves the others of its loop alone.
TEST_F(HttpClientTest, ManyTransfersOnSeveralLoopsEachRunOnTheirOwnLoop) {
    constexpr int kLoops = 3;
    constexpr int kPerLoop = 8;
    struct Tally {
        // `elsewhere` counts callbacks and completions that ran on a thread other than their
        // loop's, and `aborted_finished` counts cancelled requests that carried on after send().
        std::atomic<int> answered{0}, elsewhere{0}, aborted_finished{0};
    };
    auto tally = std::make_shared<Tally>();
    std::vector<rt::TaskHandle> tasks, slow;
    for (int l = 0; l < kLoops; ++l) {
        auto loop = rt::next_loop();
        // A request to cancel, in flight beside the others.
        slow.push_back(rt::spawn(loop, [](net::HttpClient& c, std::string url, std::shared_ptr<Tally> t) -> rt::awaitable<void> {
            (void)co_await c.send(get(url));
            ++t->aborted_finished;
        }(client, local(origin.port(), "/slow/5000"), tally)));
        for (int i = 0; i < kPerLoop; ++i) {
            // No two transfers share a size: loop 2 with i = 7 asks for 22007 bytes. A mix-up
            // between transfers would therefore spoil the count.
            const std::size_t size = 20000 + 1000 * l + i;
            tasks.push_back(rt::spawn(loop, [](net::HttpClient& c, rt::Loop loop, std::string url, std::size_t size,
                                               std::shared_ptr<Tally> t) -> rt::awaitable<void> {
                auto request = get(url);
                std::size_t streamed = 0;
                request.on_head = [loop, t](int, const net::Headers&) {
                    if (!loop.runs_this_thread()) ++t->elsewhere;
                    return true;
                };
                // `streamed` is a local of the coroutine. It can be captured by reference because
                // the coroutine stays suspended in send() while the chunks arrive.
                request.on_body_chunk = [loop, t, &streamed](std::string_view chunk) {
                    if (!loop.runs_this_thread()) ++t->elsewhere;
                    streamed += chunk.size();
                    return true;
                };
                auto reply = co_await c.send(std::move(request));
                // The coroutine itself must also be back on its own loop after the wait, not just
                // its callbacks.
                if (!loop.runs_this_thread()) ++t->elsewhere;
                // The size is taken from the chunks, since a streamed body is not gathered in the
                // reply.
                if (reply && reply->status == 200 && streamed == size) ++t->answered;
            }(client, loop, local(origin.port(), "/bytes/" + std::to_string(size)), size, tally)));
        }
    }
    // Waits until every request to be cancelled has reached the server, so that all the aborts hit
    // running transfers.
    ASSERT_TRUE(pm::nettest::wait_until([&] {
        auto seen = origin.requests();
        return std::count(seen.begin(), seen.end(), "GET /slow/5000") == kLoops;
    }));
    auto started = std::chrono::steady_clock::now();
    // All are aborted before the first is joined, so the time measured covers them together.
    for (auto& t : slow) t.abort();
    for (auto& t : slow) join(t);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    for (auto& t : tasks) join(t);
    // Three loops with eight requests each give 24 answers; the cancelled neighbours must not have
    // cost any of them.
    EXPECT_EQ(tally->answered, kLoops * kPerLoop);
    EXPECT_EQ(tally->elsewhere, 0);
    EXPECT_EQ(tally->aborted_finished, 0);
}

// A coroutine run by a thread of its own (here on an io_context of that thread, which entered the
// runtime) has its request run by a loop of the runtime and continues on its own thread.
TEST_F(HttpClientTest, ARequestFromAThreadOfNoLoopRunsOnALoopOfItsRuntime) {
    std::optional<pm::Result<net::HttpClientResponse>> reply;
    bool resumed_here = false;
    std::thread plain(rt::entering_this_runtime([&] {
        boost::asio::io_context io;
        // Remembered before the request so that the thread that continues afterwards can be
        // compared with it.
        const auto self = std::this_thread::get_id();
        boost::asio::co_spawn(io, [&]() -> rt::awaitable<void> {
            reply = co_await client.send(get(local(origin.port(), "/status/204")));
            resumed_here = std::this_thread::get_id() == self;
        }, boost::asio::detached);
        // Drives the coroutine on this thread. The transfer is done elsewhere, and its result has
        // to be posted back here for `resumed_here` to become true.
        io.run();
    }));
    // `reply` and `resumed_here` are written by the other thread, so they are read only after the
    // join.
    plain.join();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(*reply) << reply->error();
    EXPECT_EQ((*reply)->status, 204);
    EXPECT_TRUE(resumed_here);
}

// Every loop lets go of libcurl on its own linger: the library stays while one still works.
TEST_F(HttpClientTest, KeepsLibcurlWhileAnyLoopStillWorks) {
    ShortLinger linger;
    auto first = rt::next_loop();
    auto second = rt::next_loop();
    // The test needs two different loops; on a single one the busy request would simply keep that
    // loop from becoming idle.
    ASSERT_FALSE(first == second);
    auto busy = rt::spawn(second, [](net::HttpClient& c, std::string url) -> rt::awaitable<void> {
        (void)co_await c.send(get(url));
    }(client, local(origin.port(), "/slow/800")));
    auto quick = rt::spawn(first, [](net::HttpClient& c, std::string url) -> rt::awaitable<void> {
        (void)co_await c.send(get(url));
    }(client, local(origin.port(), "/status/204")));
    // From here the first loop has nothing left to do and its short linger begins.
    join(quick);
    // Well past the first loop's linger, the second is still in its request.
    std::this_thread::sleep_for(200ms);
    // The slow answer takes 800 ms and the sleep 200 ms. This confirms that the request was still
    // running, without which the next check would say nothing.
    EXPECT_FALSE(busy.is_finished());
    EXPECT_TRUE(net::curl_library_loaded());
    join(busy);
    // Once the second loop is idle too, no loop holds the library and it has to go.
    EXPECT_TRUE(pm::nettest::wait_until([] { return !net::curl_library_loaded(); }));
}

TEST_F(HttpClientTest, SendsMultipartParts) {
    auto file = home.path() / "report.csv";
    // The stream is a temporary and closes at once, so the file is complete when the request reads
    // it.
    std::ofstream(file) << "a,b\n1,2\n";
    auto request = get(local(origin.port(), "/echo"));
    request.method = "POST";
    // Each part gives name, value, file name, content type and file path, in that order. The last
    // one takes its content from a file and names no file name.
    request.multipart = {
        {"field", "plain value", {}, {}, {}},
        {"blob", "\x01\x02", "blob.bin", "application/octet-stream", {}},
        {"upload", "", {}, "text/csv", file},
    };
    auto reply = send(client, request);
    ASSERT_TRUE(reply) << reply.error();
    const auto& body = reply->body;
    EXPECT_THAT(body, HasSubstr("content-type: multipart/form-data; boundary="));
    // A plain field gets neither a file name nor a content type of its own.
    EXPECT_THAT(body, HasSubstr("Content-Disposition: form-data; name=\"field\"\r\n\r\nplain value\r\n"));
    EXPECT_THAT(body, HasSubstr("Content-Disposition: form-data; name=\"blob\"; filename=\"blob.bin\"\r\n"
                                "Content-Type: application/octet-stream\r\n\r\n\x01\x02\r\n"));
    // The file name comes from the path. The content ends with its own line feed, and the CRLF
    // after it belongs to the multipart framing.
    EXPECT_THAT(body, HasSubstr("Content-Disposition: form-data; name=\"upload\"; filename=\"report.csv\"\r\n"
                                "Content-Type: text/csv\r\n\r\na,b\n1,2\n\r\n"));
}

TEST_F(HttpClientTest, StreamsTheBodyAsItArrives) {
    std::mutex mutex;
    std::vector<std::string> chunks;
    std::optional<int> head_status;
    auto request = get(local(origin.port(), "/gated/3"));
    // The return value decides whether the transfer goes on, so a head without chunked encoding
    // would stop it here.
    request.on_head = [&](int status, const net::Headers& headers) {
        std::lock_guard lock(mutex);
        head_status = status;
        return net::find_header(headers, "transfer-encoding") == "chunked";
    };
    // The server sends each chunk only after the previous one was seen here.
    request.on_body_chunk = [&](std::string_view chunk) {
        std::lock_guard lock(mutex);
        chunks.emplace_back(chunk);
        // Lets the server send the next chunk. A client that gathered the body before passing it
        // on would wait for a chunk that is not coming.
        origin.release_chunk();
        return true;
    };
    auto started = std::chrono::steady_clock::now();
    auto reply = send(client, request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(head_status, 200);
    // Three separate entries show that the chunks came one at a time and were not joined.
    EXPECT_EQ(chunks, (std::vector<std::string>{"chunk-0;", "chunk-1;", "chunk-2;"}));
    // A body that went to the callback is not kept a second time in the reply.
    EXPECT_TRUE(reply->body.empty());

    // A consumer can stop the stream.
    request.on_body_chunk = [](std::string_view) { return false; };
    // The same request again, with its head check still in place; only the chunk callback now
    // refuses the first piece.
    reply = send(client, request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "HTTP request failed: aborted by the caller");
}

// The download is written under the target's name with .part added and takes the final name when
// complete. The test looks at what is left on disk after a success, an error status and an
// interrupted transfer.
TEST_F(HttpClientTest, DownloadsToAFileWithProgress) {
    constexpr uint64_t kSize = 300000;
    auto target = home.path() / "download.bin";
    // A link left at the partial file's name is replaced, never written through.
    auto outside = home.path() / "victim.txt";
    std::ofstream(outside) << "the user's own";
    std::filesystem::create_symlink(outside, home.path() / "download.bin.part");
    uint64_t last_received = 0;
    std::optional<uint64_t> last_total;
    int calls = 0;
    auto request = get(local(origin.port(), "/bytes/" + std::to_string(kSize)));
    request.download_to = target;
    request.on_progress = [&](uint64_t received, std::optional<uint64_t> total) {
        // Progress may repeat a value but must not go back.
        EXPECT_GE(received, last_received);
        last_received = received;
        last_total = total;
        ++calls;
    };
    auto reply = send(client, request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->body.empty());
    EXPECT_EQ(std::filesystem::file_size(target), kSize);
    // symlink_status does not follow links, so this would notice a target that had itself become a
    // link.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home.path() / "download.bin.part")));
    // The text written above is 14 bytes long; any other size would mean that the download went
    // through the link.
    EXPECT_EQ(std::filesystem::file_size(outside), 14u);
    EXPECT_EQ(last_received, kSize);
    // The total is optional, and for this answer it has to be known and equal to the bytes
    // received.
    EXPECT_EQ(last_total, kSize);
    EXPECT_GE(calls, 1);
    std::ifstream in(target);
    std::string head(26, '\0');
    in.read(head.data(), 26);
    EXPECT_EQ(head, "abcdefghijklmnopqrstuvwxyz");

    // An error answer is not saved as the file; its text stays readable.
    auto missing = get(local(origin.port(), "/status/404"));
    missing.download_to = home.path() / "missing.bin";
    reply = send(client, missing);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, "status 404");
    // With a 404 the text goes into the reply's body and no file is made, so a caller cannot take
    // an error page for the download.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "missing.bin"));

    // A failed download leaves nothing behind.
    auto cut = get(local(origin.port(), "/bytes/" + std::to_string(kSize)));
    cut.download_to = home.path() / "cut.bin";
    // The callback works together with download_to here and serves to break off the transfer while
    // the partial file is in use.
    cut.on_body_chunk = [](std::string_view) { return false; };
    reply = send(client, cut);
    ASSERT_FALSE(reply);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "cut.bin"));
    // The partial file has to go as well, not just the final name.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "cut.bin.part"));
}

// ---- TLS ----

TEST_F(HttpClientTest, TrustsAnExtraCaFileForTls) {
    auto pki = pm::test::make_loopback_pki(home.path() / "pki", {"secure.test"});
    // Given certificates, the fake server speaks TLS; its port is used under several names below.
    FakeOrigin tls_origin(&pki);
    std::string port = std::to_string(tls_origin.port());

    auto request = get("https://secure.test:" + port + "/echo");
    // The name is needed for the certificate check, so the address is overridden here instead of
    // being put into the URL.
    request.resolve = {"secure.test:" + port + ":127.0.0.1"};
    request.ca_file = pki.ca_cert;
    auto reply = send(client, request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_THAT(reply->body, HasSubstr("host: secure.test:" + port + "\n"));

    // By IP address, the certificate's IP entry matches.
    auto by_ip = get("https://127.0.0.1:" + port + "/status/200");
    by_ip.ca_file = pki.ca_cert;
    reply = send(client, by_ip);
    ASSERT_TRUE(reply) << reply.error();

    // Without the CA the certificate is not trusted; under another name it does not match.
    request.ca_file.reset();
    // Name and address are the same as in the first request, so the missing CA is the only cause
    // of the failure.
    reply = send(client, request);
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error(), HasSubstr("HTTP request failed: SSL peer certificate or SSH remote key was not OK"));

    auto wrong = get("https://other.test:" + port + "/echo");
    // Leads to the same server with the CA in place, so the host name is the only thing that does
    // not fit.
    wrong.resolve = {"other.test:" + port + ":127.0.0.1"};
    wrong.ca_file = pki.ca_cert;
    reply = send(client, wrong);
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error(), HasSubstr("HTTP request failed: SSL peer certificate or SSH remote key was not OK"));
}

// ---- Proxies ----

TEST_F(HttpClientTest, GoesThroughAnHttpProxyUnlessBypassed) {
    // The proxy records the first line of each request it is given, so the length of seen() tells
    // whether a request used it.
    FakeProxy proxy(FakeProxy::Kind::http);
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    std::string port = std::to_string(origin.port());

    // Plain http goes as an absolute-form request.
    auto request = get("http://plain.test:" + port + "/echo");
    // The bypass entry does not fit this host. There is also no resolve entry, so the name can
    // reach the server only by way of the proxy.
    request.proxy = net::ProxySettings{proxy_url, "elsewhere.test"};
    auto reply = send(client, request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_THAT(reply->body, HasSubstr("host: plain.test:" + port + "\n"));
    EXPECT_EQ(proxy.seen(), (std::vector<std::string>{"GET http://plain.test:" + port + "/echo"}));

    // NO_PROXY and loopback go direct.
    auto bypass = get("http://plain.test:" + port + "/status/200");
    bypass.proxy = net::ProxySettings{proxy_url, ".test"};
    // Going direct means that the client needs the address itself; through the proxy it did not.
    bypass.resolve = {"plain.test:" + port + ":127.0.0.1"};
    reply = send(client, bypass);
    ASSERT_TRUE(reply) << reply.error();
    auto loopback = get(local(origin.port(), "/status/200"));
    loopback.proxy = net::ProxySettings{proxy_url, ""};
    reply = send(client, loopback);
    ASSERT_TRUE(reply) << reply.error();
    // Neither of the two direct requests was added to the one from the start.
    EXPECT_EQ(proxy.seen().size(), 1u);

    // https is tunnelled with CONNECT, and the TLS inside is checked as usual.
    auto pki = pm::test::make_loopback_pki(home.path() / "pki", {"secure.test"});
    FakeOrigin tls_origin(&pki);
    std::string tls_port = std::to_string(tls_origin.port());
    auto tunnelled = get("https://secure.test:" + tls_port + "/echo");
    tunnelled.proxy = net::ProxySettings{proxy_url, ""};
    tunnelled.ca_file = pki.ca_cert;
    reply = send(client, tunnelled);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    // The proxy learns just the host and port. The request itself travels inside the tunnel.
    EXPECT_EQ(proxy.seen().back(), "CONNECT secure.test:" + tls_port);

    // A redirect to a bypassed host leaves the proxy for that hop.
    auto hop = get("http://plain.test:" + port + "/redirect-to/302?http://direct.test:" + port + "/echo");
    // The bypass entry fits the target of the redirect but not the first host, so the choice has
    // to be made anew for each hop.
    hop.proxy = net::ProxySettings{proxy_url, "direct.test"};
    hop.resolve = {"direct.test:" + port + ":127.0.0.1"};
    auto before = proxy.seen().size();
    reply = send(client, hop);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_THAT(reply->body, HasSubstr("host: direct.test:" + port + "\n"));
    // Exactly one more: the first hop went through the proxy and the second did not.
    EXPECT_EQ(proxy.seen().size(), before + 1);
}

// A request that sets no proxy takes the client's default or its proxy variables. The number of
// requests seen by the proxy is carried through the whole test.
TEST_F(HttpClientTest, DefaultProxyComesFromTheClientOrTheProxyVariables) {
    FakeProxy proxy(FakeProxy::Kind::http);
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    std::string port = std::to_string(origin.port());
    std::string url = "http://env.test:" + port + "/status/200";

    {
        net::CurlHttpClient inherited;
        inherited.set_proxy_variables({{{"http_proxy", proxy_url}, {"no_proxy", "skip.test"}}});
        // Built by hand because get() would set a direct connection and hide the default.
        net::HttpClientRequest request;
        request.url = url;
        auto reply = send(inherited, request);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(proxy.seen().size(), 1u);

        // The variables' no_proxy applies too.
        request.url = "http://skip.test:" + port + "/status/200";
        request.resolve = {"skip.test:" + port + ":127.0.0.1"};
        reply = send(inherited, request);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(proxy.seen().size(), 1u);

        // An explicit direct setting beats the variables.
        request.url = url;
        request.resolve = {"env.test:" + port + ":127.0.0.1"};
        // Set but empty differs from unset: it asks for a direct connection. That is also why this
        // request needs a resolve entry.
        request.proxy = net::ProxySettings{};
        reply = send(inherited, request);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(proxy.seen().size(), 1u);
    }

    net::CurlHttpClient configured;
    configured.set_default_proxy(net::ProxySettings{proxy_url, ""});
    net::HttpClientRequest request;
    request.url = url;
    auto reply = send(configured, request);
    ASSERT_TRUE(reply) << reply.error();
    // The second request seen, and the first to come from the default set on the client.
    EXPECT_EQ(proxy.seen().size(), 2u);
}

// The two schemes differ in who looks up the name, and the proxy's record shows whether it was
// handed a name or an address.
TEST_F(HttpClientTest, GoesThroughASocks5Proxy) {
    FakeProxy socks(FakeProxy::Kind::socks5);
    std::string socks_port = std::to_string(socks.port());
    std::string port = std::to_string(origin.port());

    // socks5h: the proxy resolves the name.
    auto remote = get("http://upstream.test:" + port + "/echo");
    // No resolve entry is given, so the client has no address for this name and must leave it to
    // the proxy.
    remote.proxy = net::ProxySettings{"socks5h://127.0.0.1:" + socks_port, ""};
    auto reply = send(client, remote);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_THAT(reply->body, HasSubstr("host: upstream.test:" + port + "\n"));

    // socks5: the name is resolved here (to the override) and the proxy gets the address.
    auto local_dns = get("http://upstream.test:" + port + "/echo");
    local_dns.proxy = net::ProxySettings{"socks5://127.0.0.1:" + socks_port, ""};
    local_dns.resolve = {"upstream.test:" + port + ":127.0.0.1"};
    reply = send(client, local_dns);
    ASSERT_TRUE(reply) << reply.error();
    // One entry for each request, in order: the name for socks5h, then the overridden address for
    // socks5.
    EXPECT_EQ(socks.seen(), (std::vector<std::string>{"SOCKS name upstream.test:" + port,
                                                      "SOCKS ip 127.0.0.1:" + port}));
}
