// The request proxy against real sidecars (the stand-in agent runtime started by the supervisor):
// dispatch waits, header and body handling, spilling with refs served back, and analytics.
#include "bridges/http_proxy.hpp"

#include "bridges/commands.hpp"
#include "bridges_test_util.hpp"
#include "chat_fixture.hpp"
#include "net/http_client.hpp"
#include "net/loopback_client.hpp"
#include "pm/base64.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"
#include "sidecar/shutdown.hpp"
#include "support/blocking.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace pm::bridges {
namespace {

using namespace std::chrono_literals;
using test::ChatTest;
namespace fs = std::filesystem;

// ---- Pieces ----

TEST(HttpProxyPieces, BinaryContentTypes) {
    // The check ignores letter case ("Audio/mpeg") and cuts off parameters ("application/pdf; x=1"
    // still counts as binary). An empty type counts as not binary.
    const std::pair<std::string_view, bool> cases[] = {
        {"image/png", true}, {"Audio/mpeg", true}, {"video/mp4", true}, {"application/octet-stream", true},
        {"application/pdf; x=1", true}, {"application/json", false}, {"text/plain", false}, {"", false}};
    for (auto [type, binary] : cases) EXPECT_EQ(is_binary_content_type(type), binary) << type;
}

TEST(HttpProxyPieces, TimeoutsAndQuietPaths) {
    // The longer timeout hangs on the whole path with its query cut off: "?u=x" still gives 360,
    // while one more segment, "/x", falls back to 120.
    EXPECT_EQ(request_timeout_for("http://127.0.0.1:1/api/skill/install-from-url").count(), 360);
    EXPECT_EQ(request_timeout_for("http://127.0.0.1:1/api/skill/install-from-url?u=x").count(), 360);
    EXPECT_EQ(request_timeout_for("http://127.0.0.1:1/api/skill/install-from-url/x").count(), 120);
    // A query after /sessions does not matter, but a path below it does: /sessions/abc is not
    // quiet. /agent/dir matches even behind another leading segment.
    EXPECT_TRUE(is_quiet_path("http://127.0.0.1:1/sessions?limit=3"));
    EXPECT_TRUE(is_quiet_path("http://127.0.0.1:1/api/unified-log"));
    EXPECT_TRUE(is_quiet_path("http://127.0.0.1:1/x/agent/dir"));
    EXPECT_FALSE(is_quiet_path("http://127.0.0.1:1/sessions/abc"));
}

TEST(HttpProxyPieces, RequestArgumentForms) {
    // The object form is read by field name. The lower-case method is accepted here as it stands;
    // it turns to upper case by the time it is sent, as SendsMethodHeadersAndBody shows.
    auto object = read_sidecar_http_request(
        nlohmann::json::parse(R"({"path":"/a","method":"get","headers":{"X":"1"},"body":"b"})"));
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->path, "/a");
    EXPECT_EQ(object->headers->at(0), (std::pair<std::string, std::string>{"X", "1"}));
    // The array form goes by position: path, method, headers, body. A null in the third place
    // leaves the headers unset, not empty, and the body is still taken from the fourth.
    auto array = read_sidecar_http_request(nlohmann::json::parse(R"(["/a","POST",null,"b"])"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array->body, "b");
    EXPECT_FALSE(array->headers);
    // The exact wording matters: the command layer puts this text behind its own "invalid args"
    // prefix, which CommandsAnswerOverIpc compares in full.
    EXPECT_EQ(read_sidecar_http_request(nlohmann::json::parse(R"({"method":"GET"})")).error(), "missing field `path`");
    // Header values have to be strings. The number 1 is not converted; it makes the whole request
    // unreadable.
    EXPECT_FALSE(read_sidecar_http_request(nlohmann::json::parse(R"({"path":"/","method":"GET","headers":{"a":1}})")));
    EXPECT_EQ(read_http_request(nlohmann::json::parse(R"({"path":"/","method":"GET"})")).error(), "missing field `url`");
}

TEST(HttpProxyPieces, ReplyKeysAreSnakeCaseInOrder) {
    HttpResponse r;
    r.status = 200;
    // The headers go in as b, a and have to come out as a, b, whatever order they were added in.
    r.headers["b"] = "2";
    r.headers["a"] = "1";
    r.ref_url = "http://127.0.0.1/refs/x";
    r.ref_mimetype = "text/plain";
    r.ref_size_bytes = 5;
    // An ordered_json keeps keys in the order they were added. A plain nlohmann::json would sort
    // them and hide a change in the order in which the conversion writes the fields.
    nlohmann::ordered_json j = r;
    EXPECT_EQ(j.dump(), R"({"status":200,"body":"","headers":{"a":"1","b":"2"},"is_base64":false,)"
                        R"("ref_url":"http://127.0.0.1/refs/x","ref_mimetype":"text/plain","ref_size_bytes":5})");
}

// ---- Against real sidecars ----

class HttpProxyTest : public ChatTest {
protected:
    // Each test starts with one running sidecar for session "s1" and owner "t1". The base fixture
    // has to be set up first, since ensure() works on what it prepares.
    void SetUp() override {
        ChatTest::SetUp();
        port_ = ensure("s1", "t1");
    }
    // Gives back the Result unchecked, so that a test can look at the error of a refused request
    // as well as at a reply.
    Result<HttpResponse> get(const std::string& path) { return session_request("s1", "t1", req("GET", path)); }
    // The reply body is a JSON account of the request as the sidecar received it. This function
    // returns a value, so it cannot use ASSERT: a failed request is recorded with EXPECT and gives
    // a null JSON value.
    nlohmann::json echo(SidecarHttpRequest r) {
        auto reply = session_request("s1", "t1", std::move(r));
        EXPECT_TRUE(reply) << reply.error();
        return reply ? nlohmann::json::parse(reply->body) : nlohmann::json();
    }
    // The port of the sidecar started in SetUp. Tests need it to build the full URLs that they
    // expect in log lines and refs.
    std::uint16_t port_ = 0;
};

TEST_F(HttpProxyTest, SendsMethodHeadersAndBody) {
    // "post" has to arrive as "POST" and the query has to stay on the path. The caller names no
    // Content-Type, so the application/json found below was added by the proxy because there is a
    // body.
    auto sent = echo(req("post", "/__test/echo?x=1", R"({"a":1})", RequestHeaders{{"X-One", "1"}}));
    EXPECT_EQ(sent["method"], "POST");
    EXPECT_EQ(sent["path"], "/__test/echo?x=1");
    EXPECT_EQ(sent["headers"]["x-one"], "1");
    EXPECT_EQ(sent["headers"]["content-type"], "application/json");
    EXPECT_EQ(sent["body"], R"({"a":1})");

    // The caller's Content-Type, in any letter case, is the only one sent.
    auto own = echo(req("PUT", "/__test/echo", "plain", RequestHeaders{{"content-TYPE", "text/plain"}}));
    // The echoed headers object has room for one value per name, so it would not show a repeat.
    // rawHeaders is a flat list of name, value, name, value; stepping by two looks at names only,
    // and i + 1 < size also holds up for an empty list.
    int content_types = 0;
    for (std::size_t i = 0; i + 1 < own["rawHeaders"].size(); i += 2)
        if (lower_ascii(own["rawHeaders"][i].get<std::string>()) == "content-type") ++content_types;
    EXPECT_EQ(content_types, 1);
    EXPECT_EQ(own["headers"]["content-type"], "text/plain");

    // Without a body no Content-Type is added.
    EXPECT_FALSE(echo(req("get", "/__test/echo")).at("headers").contains("content-type"));

    // CR LF ends a header line in HTTP/1.1, so this value would go out as two headers. The request
    // fails instead, and the error names the header but not its value.
    auto smuggled = session_request("s1", "t1", req("GET", "/__test/echo", std::nullopt,
                                                    RequestHeaders{{"X-A", "1\r\nX-Injected: 2"}}));
    EXPECT_EQ(smuggled.error(), "invalid HTTP header value for X-A");
}

TEST_F(HttpProxyTest, StatusesHeadersAndEncodings) {
    // An HTTP error status is still a reply: the Result holds a value and the 404 sits in its
    // status field. A Result error is left for requests that got no usable answer.
    auto missing = get("/__test/status/404");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(log_.has("[proxy] GET http://127.0.0.1:" + std::to_string(port_) + "/__test/status/404 -> 404 ("));

    // Ten plain letters would fit in a JSON string, yet they come back as base64, because the
    // declared type alone decides it here.
    auto image = get("/__test/bytes?size=10&type=image/png");
    ASSERT_TRUE(image) << image.error();
    EXPECT_TRUE(image->is_base64);
    EXPECT_EQ(base64_decode(image->body).value(), "abcdefghij");

    // The bytes 0xff and 0xfe occur in no UTF-8 text, so this body cannot go into a JSON string as
    // it is. Decoding has to give back the same bytes, with nothing replaced.
    auto invalid = get("/__test/invalid-utf8");
    ASSERT_TRUE(invalid);
    EXPECT_TRUE(invalid->is_base64);
    EXPECT_EQ(base64_decode(invalid->body).value(), "ok\xff\xfe!");

    auto text = get("/__test/bytes?size=5&type=text/plain");
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->is_base64);
    EXPECT_EQ(text->body, "abcde");

    // The reply holds one string per header name, so of a repeated header the last value is kept.
    // One header that cannot be passed on drops out alone; the others still arrive.
    auto repeated = get("/__test/repeat-headers");
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->headers.at("x-dup"), "last");
    EXPECT_FALSE(repeated->headers.contains("x-latin"));
    EXPECT_EQ(repeated->headers.at("content-type"), "application/json");
}

TEST_F(HttpProxyTest, PathsAndMethodsAreChecked) {
    // A path is appended to the sidecar's address, so it has to start with exactly one slash; in a
    // URL reference, "//evil" would name a host. The error ends with the path as given, which for
    // the empty path means it ends after ": ".
    for (std::string path : {"nope", "//evil", ""})
        EXPECT_EQ(get(path).error(), "Sidecar request path must start with one '/': " + path);
    // A lone "/" passes the check. The 404 is the sidecar's own answer and shows that the request
    // got there.
    auto root = get("/");
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(root->status, 404);
    // HEAD, an empty owner id and an unknown owner type all end in an error that names the bad
    // part, although a sidecar for this session is running.
    EXPECT_EQ(session_request("s1", "t1", req("HEAD", "/")).error(), "[proxy] Unsupported method: HEAD");
    EXPECT_EQ(session_request("s1", "", req("GET", "/")).error(), "SSE sidecar owner id must not be empty");
    EXPECT_EQ(session_request("s1", "t1", req("GET", "/"), "pane").error(), "Unsupported SSE sidecar owner type: pane");
}

TEST_F(HttpProxyTest, LargeBodiesSpillAndAreServedBack) {
    // Spills are refused until this is called, as SpillingClosedStillServesSmallBodies shows.
    open_spilling();
    // The inline limit is inclusive: 1048576 bytes (1024 * 1024) stay in the body, and the next
    // case, one byte longer, spills. With length=0 no length is declared, so the limit has to be
    // found by counting.
    auto inline_body = get("/__test/bytes?size=1048576&type=text/plain&length=0");
    ASSERT_TRUE(inline_body) << inline_body.error();
    EXPECT_EQ(inline_body->body.size(), 1048576u);
    EXPECT_FALSE(inline_body->ref_url);

    // The first case crosses the limit by one byte while the body is being read; the second
    // declares its length up front. Both have to end in the same kind of ref.
    for (std::string query : {"size=1048577&length=0", "size=2000000&length=1"}) {
        SCOPED_TRACE(query);
        auto spilled = get("/__test/bytes?type=text/plain&" + query);
        ASSERT_TRUE(spilled) << spilled.error();
        EXPECT_EQ(spilled->body, "");
        EXPECT_FALSE(spilled->is_base64);
        ASSERT_TRUE(spilled->ref_url);
        const std::string prefix = "http://127.0.0.1:" + std::to_string(port_) + "/refs/";
        // rfind(prefix, 0) looks at position 0 only, so it is a test for "starts with". It is an
        // ASSERT because the id below is cut off by the length of the prefix.
        ASSERT_EQ(spilled->ref_url->rfind(prefix, 0), 0u);
        EXPECT_EQ(*spilled->ref_mimetype, "text/plain");
        const auto size = *spilled->ref_size_bytes;
        EXPECT_EQ(size, query.starts_with("size=1048577") ? 1048577u : 2000000u);
        // The sidecar serves the ref from the shared data directory.
        auto id = spilled->ref_url->substr(prefix.size());
        net::LoopbackClient client;
        net::LoopbackResponse served;
        // The port and target are copied into the coroutine, and the two references stay valid
        // because block_on returns only when the coroutine is done. A failed request leaves
        // `served` untouched, which the checks below then catch.
        runtime::block_on([](net::LoopbackClient& c, std::uint16_t port, std::string target,
                             net::LoopbackResponse& out) -> runtime::awaitable<void> {
            auto r = co_await c.get(port, std::move(target), std::chrono::seconds(30));
            if (r) out = std::move(*r);
        }(client, port_, "/refs/" + id, served));
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.body.size(), size);
        EXPECT_EQ(served.body.substr(0, 4), "abcd");
        EXPECT_EQ(served.header("content-type").value_or(""), "text/plain");
        // A body is written under a ".part" name at first. Once the reply carries the ref, that
        // name has to be gone.
        EXPECT_FALSE(fs::exists(home_.data_dir() / "refs" / (id + ".part")));
    }
}

TEST_F(HttpProxyTest, DeclaredLengthsPastTheLimitAreRefusedUnread) {
    open_spilling();
    // The limit is 512 * 1024 * 1024 = 536870912 bytes and holds even where spilling is open. The
    // error quotes the declared length, so the decision rests on the header and not on a count of
    // bytes.
    EXPECT_EQ(get("/__test/bytes?size=600000000&length=1").error(),
              "[proxy] response Content-Length 600000000 exceeds 536870912 byte limit");
    EXPECT_TRUE(log_.has("[proxy] response Content-Length 600000000 exceeds 536870912 byte limit"));
}

TEST_F(HttpProxyTest, SpillingClosedStillServesSmallBodies) {
    // open_spilling() is left out here. A body one byte over the inline limit needs a ref and is
    // refused, while one of 100 bytes never touches the ref store.
    EXPECT_EQ(get("/__test/bytes?size=1048577&length=0").error(),
              "[proxy] startup ref inventory is incomplete; refusing new spill");
    EXPECT_TRUE(get("/__test/bytes?size=100"));
}

TEST_F(HttpProxyTest, TheLeaseIsHeldUntilTheBodyIsRead) {
    // A stop drains the process's requests before it ends the process: one that is still waiting
    // for its answer holds the stop off and is answered in full.
    Result<HttpResponse> answered = error(std::string("not run"));
    // The second thread has to enter this test's runtime before it can send a request. It alone
    // writes `answered`, which is read only after join(); the "not run" value keeps a request that
    // never ran from passing.
    std::thread slow(pm::runtime::entering_this_runtime([&] { answered = get("/__test/slow?ms=400"); }));
    ASSERT_TRUE(pm::test::eventually([&] {
        for (auto& e : standin_.entries_of("request"))
            if (e.value("path", "").starts_with("/__test/slow")) return true;
        return false;
    }));
    // The answer is still up to 400 ms away when the stop begins. A stop that ended the process at
    // once would leave `answered` with an error and not the full body checked below.
    ASSERT_TRUE(sidecar::stop_all_sidecars(*sidecars_, "test"));
    slow.join();
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body, R"({"slow":true})");
}

TEST_F(HttpProxyTest, MissingSidecarsAreWaitedForThenReported) {
    // Nothing was started for this owner. The error names both the owner and the session hint, so
    // a caller can tell which of its sidecars is missing.
    EXPECT_EQ(session_request("ghost", "t9", req("GET", "/")).error(),
              "Session Sidecar was not ready for owner Tab(\"t9\"): no session sidecar found for hint ghost and owner "
              "Tab(\"t9\")");
    Result<HttpResponse> global = error(std::string("not run"));
    runtime::block_on([](sidecar::SharedSidecarState st, std::shared_ptr<ProxySpillManager> spill,
                         Result<HttpResponse>& out) -> runtime::awaitable<void> {
        auto r = ChatTest::req("GET", "/health");
        out = co_await global_sidecar_http_request(st, spill, std::move(r));
    }(sidecars_, spill_, global));
    // The fixture starts session sidecars only, so there is no current generation of the global
    // one to send to.
    EXPECT_EQ(global.error(), "Global Sidecar was not ready: Global Sidecar has no current generation");
}

TEST_F(HttpProxyTest, CommandsAnswerOverIpc) {
    // The commands get the fixture's own objects, so they reach the sidecar that SetUp started and
    // their events arrive where the fixture listens.
    BridgeState state;
    state.sse_proxy = sse_;
    state.spill = spill_;
    state.sidecars = sidecars_;
    ipc::Registry registry;
    register_bridge_commands(registry, state);
    using test::call_command;
    auto reply = call_command(registry, "session_sidecar_http_request",
                              {{"sessionIdHint", "s1"}, {"sidecarOwnerType", "tab"}, {"sidecarOwnerId", "t1"},
                               {"request", {{"path", "/__test/status/201"}, {"method", "GET"}}}});
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Ok) << reply.value->dump();
    // Fields of a ref appear only when a body was spilled. For an inline reply the keys are left
    // out altogether and not written as null.
    std::vector<std::string> keys;
    for (auto it = reply.value->begin(); it != reply.value->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "body", "headers", "is_base64"}));
    EXPECT_EQ((*reply.value)["status"], 201);
    // No global sidecar runs here, so an error about the arguments, and not about a sidecar that
    // is not ready, shows that the arguments are read first.
    auto refused = call_command(registry, "global_sidecar_http_request", {{"request", {{"method", "GET"}}}});
    ASSERT_EQ(refused.kind, ipc::Reply::Kind::Error);
    EXPECT_EQ(*refused.value, "invalid args `request` for command `global_sidecar_http_request`: missing field `path`");
    auto started = call_command(registry, "start_sse_proxy",
                                {{"connectionKey", "ipc"}, {"sessionIdHint", "s1"}, {"sidecarOwnerType", "tab"},
                                 {"sidecarOwnerId", "t1"}});
    ASSERT_EQ(started.kind, ipc::Reply::Kind::Ok);
    EXPECT_TRUE(started.value->is_null());
    // The start command answers with null and says nothing about the connection. News of it comes
    // as an event whose name holds the connection key, "ipc", and which may arrive later, so the
    // test waits for it.
    EXPECT_TRUE(events_->wait_for_event("sse:ipc:chat:status", 10s));
    EXPECT_EQ(call_command(registry, "stop_sse_proxy", {{"connectionKey", "ipc"}}).kind, ipc::Reply::Kind::Ok);
    // Stopping everything is still Ok after the one connection has already been stopped.
    EXPECT_EQ(call_command(registry, "stop_all_sse_proxies", nlohmann::json::object()).kind, ipc::Reply::Kind::Ok);
}

TEST_F(HttpProxyTest, AnalyticsGoesToTheGivenUrlAndNeverSpills) {
    // Each call builds its own client and a spill manager that is never opened, so a reply can
    // only come back inline or as an error. The request carries no headers, only the body "{}".
    auto analytics = [](std::string method, std::string url) {
        Result<HttpResponse> out = error(std::string("not run"));
        runtime::block_on([](std::string m, std::string u, Result<HttpResponse>& result) -> runtime::awaitable<void> {
            auto spill = std::make_shared<ProxySpillManager>("refs-unused");
            HttpRequest request{std::move(u), std::move(m), std::nullopt, std::string("{}")};
            result = co_await proxy_analytics_http_request(std::make_shared<net::CurlHttpClient>(), spill,
                                                           std::nullopt, std::move(request));
        }(std::move(method), std::move(url), out));
        return out;
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(analytics("GET", base + "/__test/echo").error(), "Analytics proxy only accepts POST requests");
    auto sent = analytics("post", base + "/__test/echo");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(nlohmann::json::parse(sent->body)["headers"]["content-type"], "application/json");
    // This limit is 8 * 1024 * 1024 = 8388608 bytes. A declared length is refused with its number;
    // without one (length=0) the count runs over while reading, and the text has no number to
    // quote.
    EXPECT_EQ(analytics("POST", base + "/__test/bytes?size=9000000").error(),
              "[proxy] response Content-Length 9000000 exceeds 8388608 byte limit");
    EXPECT_EQ(analytics("POST", base + "/__test/bytes?size=9000000&length=0").error(),
              "[proxy] response body exceeds 8388608 byte limit");
    // Only the start is compared, because the message goes on after the quoted URL.
    EXPECT_EQ(analytics("POST", "/relative").error().rfind("[proxy] Blocked relative URL: '/relative'.", 0), 0u);

    // Without the application's client nothing goes out (it must not be taken for a sidecar call).
    Result<HttpResponse> orphan = error(std::string("not run"));
    // The URL points at the running sidecar, which would answer. An error therefore shows that a
    // null client stops the request and that no other way of sending is tried.
    runtime::block_on([](std::string u, Result<HttpResponse>& result) -> runtime::awaitable<void> {
        HttpRequest request{std::move(u), "POST", std::nullopt, std::string("{}")};
        result = co_await proxy_analytics_http_request(nullptr, std::make_shared<ProxySpillManager>("refs-unused"),
                                                       std::nullopt, std::move(request));
    }(base + "/__test/echo", orphan));
    EXPECT_EQ(orphan.error(), "[proxy] Failed to create client: no outbound HTTP client");
}

} // namespace
} // namespace pm::bridges
