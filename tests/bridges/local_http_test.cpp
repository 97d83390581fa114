/*
 * Starts a real server on loopback and calls it once with the JSON client and once with the
 * outbound client, while the proxy settings lead nowhere, so an answer proves that the call went
 * direct.
 */
#include "bridges/local_http.hpp"

#include "bridges_test_util.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"

#include <gtest/gtest.h>

namespace pm::bridges {
namespace {

using namespace std::chrono_literals;
using test::BridgeTest;

class LocalHttpTest : public BridgeTest {};

TEST_F(LocalHttpTest, LoopbackCallsIgnoreEveryProxy) {
    // Both the program's proxy variables and the user's proxy point at a port where nothing listens.
    write_config(R"({"proxySettings":{"enabled":true,"port":9}})");

    net::HttpServer server;
    server.route("GET", "/ping", [](net::HttpRequest&) -> net::awaitable<net::HttpResponse> {
        co_return net::HttpResponse::json(200, R"({"ok":true})");
    });
    auto port = server.start();
    ASSERT_TRUE(port) << port.error();

    runtime::block_on([](std::uint16_t p, std::string base) -> runtime::awaitable<void> {
        auto client = local_http::json_client(5s);
        auto reply = co_await client.get(p, "/ping");
        EXPECT_TRUE(reply && reply->status == 200);

        auto request = local_http::builder();
        request.url = base + "/ping";
        request.total_timeout = 5000ms;
        net::CurlHttpClient outbound;
        outbound.set_proxy_variables({{{"HTTP_PROXY", "http://127.0.0.1:9"}, {"http_proxy", "http://127.0.0.1:9"}}});
        auto sent = co_await outbound.send(std::move(request));
        // ASSERT would return from the function, which a coroutine does not allow. EXPECT records
        // the failure, and the plain `if` keeps the body from being read when there is none.
        EXPECT_TRUE(sent) << (sent ? "" : sent.error());
        if (sent) {
            EXPECT_EQ(sent->body, R"({"ok":true})");
        }
    }(*port, server.base_url()));
    // block_on has returned, so both calls are finished and no request is under way when the
    // server stops.
    server.stop_blocking();

    EXPECT_EQ(local_http::sse_stream_options().idle_timeout, 300s);
}

} // namespace
} // namespace pm::bridges
