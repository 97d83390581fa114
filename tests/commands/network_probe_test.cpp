#include "support/blocking.hpp"
#include "commands/network_probe.hpp"

#include "commands/commands_fixture.hpp"
#include "fakes/forward_proxy.hpp"
#include "fakes/model_provider.hpp"
#include "pm/json.hpp"
#include "support/full_backlog_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pm::commands {
namespace {

using namespace test;
using pm::test::run_sync;
using pm::test::closed_port;
using namespace std::chrono_literals;

class NetworkProbe : public ResourcesTest {
protected:
    void proxy_setting(const std::string& protocol, std::uint16_t port) {
        write(data() / "config.json", R"({"proxySettings":{"enabled":true,"protocol":")" + protocol +
                                          R"(","host":"127.0.0.1","port":)" + std::to_string(port) + "}}");
    }
    net::CurlHttpClient client;
    // The built-in check address; a typed proxy that does not answer fails before it is reached.
    std::string check_url = connectivity_check_url(std::nullopt);
};

TEST(ClassifyRequestError, LibcurlTexts) {
    using K = net::HttpErrorKind;
    struct Case {
        K kind;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {K::TimedOut, "HTTP request failed: Timeout was reached (Resolving timed out after 8000 milliseconds)", "timeout"},
        {K::Connect, "HTTP request failed: Couldn't resolve host name (Could not resolve host: api.example.test)", "dns_error"},
        {K::Connect, "HTTP request failed: Couldn't resolve proxy name (Could not resolve proxy: proxy.lan)", "dns_error"},
        {K::Other, "HTTP request failed: SSL peer certificate or SSH remote key was not OK (SSL certificate problem: self-signed certificate)", "tls_error"},
        {K::Other, "HTTP request failed: SSL connect error (OpenSSL/3.0.11: error:0A00010B:SSL routines::wrong version number)", "tls_error"},
        {K::Other, "HTTP request failed: Failure when receiving data from the peer (Received HTTP code 403 from proxy after CONNECT)", "proxy_error"},
        {K::Other, "HTTP request failed: Proxy handshake error (SOCKS5 connect to 1.2.3.4:443 (via 127.0.0.1:1080) failed.)", "proxy_error"},
        {K::Connect, "HTTP request failed: Couldn't connect to server (Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused)", "connect_error"},
        {K::Request, "HTTP request failed: unsupported URL 'ftp://x/' (only http and https)", "invalid_url"},
        {K::Other, "HTTP request failed: Failure when receiving data from the peer (Recv failure: Connection reset by peer)", "network_error"},
        {K::Other, "HTTP request failed: Server returned nothing (no headers, no data) (Empty reply from server)", "network_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(classify_request_error(net::HttpError{c.kind, c.text}), c.expected);
    }
}

TEST_F(NetworkProbe, ProxyArgumentsAreCheckedFirst) {
    auto upper = run_sync(probe_proxy(client, check_url, " HTTPS ", " 127.0.0.1 ", closed_port()));
    EXPECT_EQ(upper.url.rfind("https://127.0.0.1:", 0), 0u) << upper.url;
    EXPECT_EQ(upper.stage, "local_proxy");

    auto socks5h = run_sync(probe_proxy(client, check_url, "socks5h", "127.0.0.1", 7890));
    EXPECT_FALSE(socks5h.ok);
    EXPECT_EQ(socks5h.kind, "invalid_proxy");
    EXPECT_EQ(socks5h.message, "代理协议无效，请选择 HTTP、HTTPS 或 SOCKS5");
    EXPECT_EQ(socks5h.detail, std::nullopt);

    auto port0 = run_sync(probe_proxy(client, check_url, "http", "127.0.0.1", 0));
    EXPECT_EQ(port0.kind, "invalid_proxy");
    EXPECT_EQ(port0.message, "代理地址或端口无效");
    EXPECT_EQ(port0.url, "http://127.0.0.1:0");
    EXPECT_EQ(run_sync(probe_proxy(client, check_url, "http", "  ", 80)).message, "代理地址或端口无效");
    EXPECT_EQ(count_logged("[network-probe] Probing proxy"), 1u);   // only the HTTPS one got that far
}

TEST_F(NetworkProbe, DeadAndHangingProxies) {
    auto port = closed_port();
    auto refused = run_sync(probe_proxy(client, check_url, "http", "127.0.0.1", port));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.kind, "proxy_unreachable");
    EXPECT_EQ(refused.message, "当前代理地址或端口没有检测到可用代理，请确认端口号与本地代理软件一致");
    EXPECT_EQ(refused.detail, std::optional<std::string>("Connection refused (os error 111)"));
    EXPECT_EQ(refused.http_status, std::nullopt);
    EXPECT_EQ(refused.url, "http://127.0.0.1:" + std::to_string(port));

    pm::test::FullBacklogListener stuck;
    auto started = std::chrono::steady_clock::now();
    auto hung = run_sync(probe_proxy(client, check_url, "socks5", "127.0.0.1", stuck.port()));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(hung.kind, "timeout");
    EXPECT_EQ(hung.stage, "local_proxy");
    EXPECT_EQ(hung.message, "当前代理地址或端口连接超时，请确认端口号与本地代理软件一致");
    EXPECT_EQ(hung.detail, std::nullopt);
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 4s);
}

TEST_F(NetworkProbe, ThroughAWorkingProxy) {
    fakes::FakeForwardProxy proxy;
    check_url = "http://connectivity.test/generate_204";
    auto reached = run_sync(probe_proxy(client, check_url, "http", "127.0.0.1", proxy.port()));
    EXPECT_TRUE(reached.ok);
    EXPECT_EQ(reached.stage, "external_http");
    EXPECT_EQ(reached.kind, "http_reachable");
    EXPECT_EQ(reached.message, "代理可用，已能访问全球互联网");
    EXPECT_EQ(reached.http_status, std::optional<std::uint16_t>(204));
    EXPECT_EQ(reached.url, "http://connectivity.test/generate_204");
    EXPECT_EQ(proxy.seen(), std::vector<std::string>{"GET http://connectivity.test/generate_204"});
    EXPECT_TRUE(logged("[network-probe] Probing proxy http://127.0.0.1:" + std::to_string(proxy.port()) +
                       " via http://connectivity.test/generate_204"));

    // The proxy refuses the tunnel an https check needs: the upstream row.
    check_url = "https://connectivity.test/generate_204";
    auto blocked = run_sync(probe_proxy(client, check_url, "http", "127.0.0.1", proxy.port()));
    EXPECT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.stage, "external_http");
    // libcurl words a refused tunnel "CONNECT tunnel failed, response 400": no rule names it.
    EXPECT_EQ(blocked.kind, "network_error") << blocked.detail.value_or("");
    EXPECT_EQ(blocked.message, "已检测到本地代理，但无法访问全球互联网，请检查代理软件节点或规则");
    EXPECT_TRUE(blocked.detail);
    EXPECT_EQ(blocked.url, "https://connectivity.test/generate_204");
}

TEST_F(NetworkProbe, ProviderUrls) {
    fakes::FakeModelProvider provider;
    provider.serve("/", 401, R"({"error":"no key"})");
    // A dead proxy in the settings: loopback providers never go through it.
    proxy_setting("http", closed_port());
    auto url = "http://127.0.0.1:" + std::to_string(provider.port());
    auto answered = run_sync(probe_provider_network(client, home.data_dir(), "local", url + "?key=secret"));
    EXPECT_TRUE(answered.ok) << answered.detail.value_or("");
    EXPECT_EQ(answered.kind, "http_reachable");
    EXPECT_EQ(answered.message, "网络连接正常");
    EXPECT_EQ(answered.http_status, std::optional<std::uint16_t>(401));
    EXPECT_EQ(answered.url, url + "/?key=secret");   // the bare host gained "/"
    ASSERT_EQ(provider.requests().size(), 1u);
    EXPECT_EQ(net::find_header(provider.requests()[0].headers, "User-Agent"),
              std::optional<std::string>("pelloMarix-Network-Probe/1.0"));
    EXPECT_TRUE(logged("[network-probe] Probing provider URL " + url + "/?key=*** provider=local"));
    EXPECT_FALSE(logged("secret"));

    auto ftp = run_sync(probe_provider_network(client, home.data_dir(), "p", "ftp://files.example.com"));
    EXPECT_EQ(ftp.kind, "invalid_url");
    EXPECT_EQ(ftp.message, "供应商 Base URL 必须使用 http 或 https");
    EXPECT_EQ(ftp.detail, std::nullopt);
    EXPECT_EQ(ftp.url, "ftp://files.example.com");
    auto garbage = run_sync(probe_provider_network(client, home.data_dir(), "p", " not a url"));
    EXPECT_EQ(garbage.kind, "invalid_url");
    EXPECT_EQ(garbage.message, "供应商 Base URL 无效");
    EXPECT_TRUE(garbage.detail);
    EXPECT_EQ(garbage.url, " not a url");

    // Other hosts follow the provider's proxy rule: the fake proxy answers for the made-up name.
    fakes::FakeForwardProxy proxy;
    proxy_setting("http", proxy.port());
    auto proxied = run_sync(probe_provider_network(client, home.data_dir(), "p", "http://provider.test/v1"));
    EXPECT_TRUE(proxied.ok) << proxied.detail.value_or("");
    EXPECT_EQ(proxy.seen(), std::vector<std::string>{"GET http://provider.test/v1"});

    proxy_setting("ftp", proxy.port());
    auto unusable = run_sync(probe_provider_network(client, home.data_dir(), "p", "http://provider.test/v1"));
    EXPECT_EQ(unusable.kind, "proxy_config_error");
    EXPECT_EQ(unusable.message, "网络代理配置无效，请检查代理设置");
    EXPECT_EQ(unusable.detail, std::optional<std::string>("Invalid proxy protocol 'ftp'. Supported: http, https, socks5"));
    EXPECT_EQ(unusable.url, "http://provider.test/v1");

    auto dead = run_sync(probe_provider_network(client, home.data_dir(), "p", "http://127.0.0.1:" + std::to_string(closed_port())));
    EXPECT_FALSE(dead.ok);
    EXPECT_EQ(dead.kind, "connect_error");
    EXPECT_EQ(dead.message, "当前网络无法连接供应商，请检查网络或配置代理");
}

class ModelList : public NetworkProbe {
protected:
    Result<Json> fetch(std::string url, std::string name = "Authorization", std::string value = "Bearer k",
                       std::optional<std::map<std::string, std::string>> extra = std::nullopt) {
        return run_sync(fetch_provider_models(client, home.data_dir(), "p", std::move(url), std::move(name), std::move(value), std::move(extra)));
    }
    fakes::FakeModelProvider provider;
};

TEST_F(ModelList, PassesTheDocumentThrough) {
    proxy_setting("http", closed_port());   // loopback is fetched directly anyway
    provider.serve("/v1/models", 200, R"([{"id":"b"},{"id":"a"},{"id":"a"}])");
    provider.serve("/v2/models", 200, R"({"data":{"odd":[1,2]},"x":null})");
    auto base = provider.base_url();
    EXPECT_EQ(fetch(base + "/v1/models").value(), Json::parse(R"([{"id":"b"},{"id":"a"},{"id":"a"}])"));
    EXPECT_EQ(fetch(base + "/v2/models", "x-api-key", "k2", std::map<std::string, std::string>{{"anthropic-version", "1"}})
                  .value(),
              Json::parse(R"({"data":{"odd":[1,2]},"x":null})"));
    auto seen = provider.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(net::find_header(seen[0].headers, "Authorization"), std::optional<std::string>("Bearer k"));
    EXPECT_EQ(net::find_header(seen[0].headers, "anthropic-version"), std::nullopt);
    EXPECT_EQ(net::find_header(seen[1].headers, "x-api-key"), std::optional<std::string>("k2"));
    EXPECT_EQ(net::find_header(seen[1].headers, "anthropic-version"), std::optional<std::string>("1"));
    EXPECT_TRUE(logged("[model-discovery] Success from " + base + "/v1/models"));
}

TEST_F(ModelList, FailuresAndTheirTexts) {
    auto base = provider.base_url();
    provider.serve("/html", 200, "<html>", "text/html");
    EXPECT_EQ(fetch(base + "/html").error().rfind("Invalid JSON response: ", 0), 0u);

    std::string long_body(5000, 'x');
    long_body.replace(0, 3, "\xC3\xA9z");   // counted in characters, not bytes
    provider.serve("/denied", 401, long_body, "text/plain");
    auto denied = fetch(base + "/denied").error();
    EXPECT_EQ(denied, "HTTP 401: " + long_body.substr(0, 2049));
    EXPECT_TRUE(logged("[model-discovery] HTTP 401 from " + base + "/denied"));

    auto before = provider.requests().size();
    EXPECT_EQ(fetch(base + "/v1/models", "").error().rfind("Network error: ", 0), 0u);
    EXPECT_EQ(provider.requests().size(), before);   // nothing reached the provider
    EXPECT_EQ(fetch("nope").error().rfind("Invalid model list URL: ", 0), 0u);

    auto ftp = fetch("ftp://files.example.com/models?key=secret");
    EXPECT_EQ(ftp.error().rfind("Network error: ", 0), 0u);
    EXPECT_NE(ftp.error().find("key=secret"), std::string::npos);   // the answer is unchanged
    EXPECT_TRUE(logged("[model-discovery] Network error for ftp://files.example.com/models?key=***: "));

    (void)fetch(base + "/v1/models?key=secret&x=1");  // only its log line matters here
    EXPECT_TRUE(logged("[model-discovery] Fetching models from " + base + "/v1/models?key=***&x=*** provider=p"));
    for (const auto& line : logs())
        if (line.find("[model-discovery]") != std::string::npos) EXPECT_EQ(line.find("secret"), std::string::npos) << line;

    proxy_setting("ftp", 1);
    EXPECT_EQ(fetch("http://provider.test/models").error(), "Invalid proxy protocol 'ftp'. Supported: http, https, socks5");
}

} // namespace
} // namespace pm::commands
