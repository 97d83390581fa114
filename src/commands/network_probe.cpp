/*
 * Checks whether a typed proxy or a provider's URL can be reached, and fetches a provider's model
 * list as JSON. Both probes validate their input, build a request with its limits, and hand it to
 * send_probe_request, which does the GET and names a failure through classify_request_error. The
 * model fetch sends its own request, as it needs the body and reports failure as an error instead
 * of a probe result. Provider requests to a loopback address do not read the proxy config; others
 * read it on the blocking pool first. No state is kept here between calls.
 */
#include "commands/network_probe.hpp"

#include "bridges/local_http.hpp"
#include "bridges/proxy_config.hpp"
#include "commands/url.hpp"
#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "net/proxy_rules.hpp"
#include "net/tcp_probe.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"

#include <cstdlib>

namespace pm::commands {

using namespace std::chrono_literals;
using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

// Per-request limits keep real time: they bound what the user waits for.
constexpr auto kProxyConnectDeadline = 1500ms;
constexpr auto kProbeTimeout = 8000ms;
constexpr auto kModelListTimeout = 15000ms;
constexpr int kProbeRedirects = 5;
constexpr const char* kUserAgent = "pelloMarix-Network-Probe/1.0";
constexpr std::size_t kErrorBodyChars = 2048;

// Case matters in this substring search, so callers pass text that is already lowered, with
// lower-case needles.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (auto needle : needles)
        if (text.find(needle) != std::string_view::npos) return true;
    return false;
}

// The HTTP status stays empty because these failures are found before a request is sent through
// the proxy.
NetworkProbeResult local_proxy_failure(std::string kind, std::string message, std::optional<std::string> detail,
                                       const std::string& url) {
    return network_probe_result(false, "local_proxy", std::move(kind), std::move(message), std::move(detail),
                                std::nullopt, url);
}

} // namespace

NetworkProbeResult network_probe_result(bool ok, std::string stage, std::string kind, std::string message,
                                        std::optional<std::string> detail, std::optional<std::uint16_t> http_status,
                                        std::string url) {
    return NetworkProbeResult{ok,     std::move(stage), std::move(kind), std::move(message), std::move(detail),
                              http_status, std::move(url)};
}

std::string connectivity_check_url(const std::optional<std::string>& configured) {
    if (configured && !configured->empty()) return *configured;
    return "https://www.gstatic.com/generate_204";
}

// The order decides the answer when several words match. The typed timeout wins over the text, the
// text wins over the Connect and Request kinds, and TLS words come before proxy words. So a
// Connect error reading "SSL handshake with proxy failed" gives tls_error, not proxy_error or
// connect_error.
std::string classify_request_error(const net::HttpError& error) {
    if (error.kind == net::HttpErrorKind::TimedOut) return "timeout";
    auto text = lower_ascii(error.message);
    if (contains_any(text, {"dns", "resolve", "name or service"})) return "dns_error";
    if (contains_any(text, {"certificate", "tls", "ssl"})) return "tls_error";
    if (contains_any(text, {"proxy", "socks"})) return "proxy_error";
    if (error.kind == net::HttpErrorKind::Connect) return "connect_error";
    if (error.kind == net::HttpErrorKind::Request) return "invalid_url";
    return "network_error";
}

awaitable<NetworkProbeResult> send_probe_request(net::HttpClient& client, net::HttpClientRequest request,
                                                 std::string stage, std::string failure_message) {
    request.method = "GET";
    request.headers.emplace_back("User-Agent", kUserAgent);
    // Copied out first: the request is moved into the client below, and both results still need
    // its URL.
    auto url = request.url;
    auto sending = client.send_classified(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return network_probe_result(false, std::move(stage), classify_request_error(sent.error()),
                                       std::move(failure_message), sent.error().message, std::nullopt, url);
    // The status is not judged: a 401 or 500 also proves that the server was reached, so it comes
    // back as ok with that status.
    co_return network_probe_result(true, std::move(stage), "http_reachable", "网络连接正常", std::nullopt,
                                   static_cast<std::uint16_t>(sent->status), url);
}

awaitable<NetworkProbeResult> probe_proxy(net::HttpClient& client, std::string check_url, std::string protocol,
                                          std::string host, std::uint16_t port) {
    // Trimmed and lowered before anything uses it, so " SOCKS5 " passes the check below as
    // "socks5".
    protocol = lower_ascii(core::text::trim(protocol));
    host = std::string(core::text::trim(host));
    // Built before the checks so that each failure can show the address as it was understood, even
    // an invalid one.
    std::string proxy_url = protocol + "://" + host + ":" + std::to_string(port);
    if (protocol != "http" && protocol != "https" && protocol != "socks5")
        co_return local_proxy_failure("invalid_proxy", "代理协议无效，请选择 HTTP、HTTPS 或 SOCKS5", std::nullopt, proxy_url);
    if (host.empty() || port == 0)
        co_return local_proxy_failure("invalid_proxy", "代理地址或端口无效", std::nullopt, proxy_url);

    unified_log(LogLevel::Info, "[network-probe] Probing proxy " + proxy_url + " via " + redact_url(check_url));
    // A plain TCP connect comes first to tell a dead port (stage local_proxy) from a proxy that
    // listens but cannot get out (stage external_http). It has its own 1500 ms; the GET after it
    // gets a separate 8000 ms.
    auto connecting = net::probe_tcp_connect(host, port, kProxyConnectDeadline);
    auto connected = co_await std::move(connecting);
    if (!connected) {
        if (connected.error().timed_out)
            co_return local_proxy_failure("timeout", "当前代理地址或端口连接超时，请确认端口号与本地代理软件一致", std::nullopt,
                                          proxy_url);
        co_return local_proxy_failure("proxy_unreachable",
                                      "当前代理地址或端口没有检测到可用代理，请确认端口号与本地代理软件一致",
                                      connected.error().message, proxy_url);
    }
    // The checks above cover only the scheme, an empty host and port 0. The URL put together from
    // them must also parse before it becomes the request's proxy.
    if (auto endpoint = net::parse_proxy_url(proxy_url); !endpoint)
        co_return local_proxy_failure("invalid_proxy", "代理配置无效，请检查协议、地址和端口", endpoint.error(), proxy_url);

    net::HttpClientRequest request;
    request.url = check_url;
    request.total_timeout = kProbeTimeout;
    request.max_redirects = kProbeRedirects;
    request.proxy = net::ProxySettings{proxy_url, std::string(bridges::kLoopbackNoProxy)};
    auto probing = send_probe_request(client, std::move(request), "external_http",
                                      "已检测到本地代理，但无法访问全球互联网，请检查代理软件节点或规则");
    auto probed = co_await std::move(probing);
    // A failure already carries its message and kind, so it goes back untouched; on success only
    // the general message is replaced by one about the proxy.
    if (!probed.ok) co_return probed;
    probed.message = "代理可用，已能访问全球互联网";
    co_return probed;
}

awaitable<NetworkProbeResult> probe_provider_network(net::HttpClient& client, std::optional<std::filesystem::path> data_dir,
                                                     std::string provider_id, std::string url) {
    auto parsed = parse_url(url);
    if (!parsed)
        co_return network_probe_result(false, "provider_http", "invalid_url", "供应商 Base URL 无效", parsed.error(),
                                       std::nullopt, url);
    if (parsed->scheme != "http" && parsed->scheme != "https")
        co_return network_probe_result(false, "provider_http", "invalid_url", "供应商 Base URL 必须使用 http 或 https",
                                       std::nullopt, std::nullopt, url);
    // Refers into `parsed`, which lives in the coroutine's frame, so it stays valid across the
    // awaits below.
    const auto& probe_url = parsed->href;
    unified_log(LogLevel::Info,
                "[network-probe] Probing provider URL " + redact_url(probe_url) + " provider=" + provider_id);

    net::HttpClientRequest request;
    // This branch must come before the URL and limits are set: builder() replaces the whole
    // request and would wipe them.
    if (is_loopback_http_url(*parsed)) {
        request = bridges::local_http::builder();
    } else {
        // The lambda holds references to this coroutine's parameters. They stay alive because the
        // coroutine is suspended, not finished, while the blocking pool runs it.
        auto read_proxy = [&] { return bridges::provider_client_proxy(data_dir, provider_id); };
        auto proxy = co_await runtime::blocking(read_proxy);
        if (!proxy)
            co_return network_probe_result(false, "provider_http", "proxy_config_error", "网络代理配置无效，请检查代理设置",
                                           proxy.error(), std::nullopt, probe_url);
        request.proxy = *proxy;
    }
    request.url = probe_url;
    request.total_timeout = kProbeTimeout;
    request.max_redirects = kProbeRedirects;
    auto probing = send_probe_request(client, std::move(request), "provider_http", "当前网络无法连接供应商，请检查网络或配置代理");
    co_return co_await std::move(probing);
}

awaitable<Result<Json>> fetch_provider_models(net::HttpClient& client, std::optional<std::filesystem::path> data_dir,
                                              std::string provider_id, std::string url,
                                              std::string auth_header_name, std::string auth_header_value,
                                              std::optional<std::map<std::string, std::string>> extra_headers) {
    // Providers put API keys into the query: log lines show neither those nor user-info.
    auto shown = redact_url(url);
    unified_log(LogLevel::Info, "[model-discovery] Fetching models from " + shown + " provider=" + provider_id);
    auto parsed = parse_url(url);
    if (!parsed) co_return error("Invalid model list URL: " + parsed.error());

    net::HttpClientRequest request;
    if (is_loopback_http_url(*parsed)) {
        request = bridges::local_http::builder();
    } else {
        auto read_proxy = [&] { return bridges::provider_client_proxy(data_dir, provider_id); };
        PM_CO_TRY(auto proxy, co_await runtime::blocking(read_proxy));
        request.proxy = proxy;
    }
    // The URL is sent as the caller gave it; the parsed form served only to reject a bad URL and
    // to detect loopback.
    request.url = url;
    request.total_timeout = kModelListTimeout;
    // Headers are appended, not merged: an extra header with the same name as the auth header is
    // added beside it and does not replace it.
    request.headers.emplace_back(std::move(auth_header_name), std::move(auth_header_value));
    if (extra_headers)
        for (auto& [name, value] : *extra_headers) request.headers.emplace_back(name, value);

    auto sending = client.send(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) {
        // The client's error text can contain the URL again, so it is redacted separately from
        // `shown`.
        unified_log(LogLevel::Error,
                    "[model-discovery] Network error for " + shown + ": " + redact_urls_in(sent.error()));
        co_return error("Network error: " + sent.error());
    }
    if (sent->status >= 200 && sent->status < 300) {
        auto value = parse_outside_json(sent->body);
        if (!value) {
            unified_log(LogLevel::Error, "[model-discovery] Invalid JSON from " + shown + ": " + value.error());
            co_return error("Invalid JSON response: " + value.error());
        }
        unified_log(LogLevel::Info, "[model-discovery] Success from " + shown);
        co_return std::move(*value);
    }
    // Repaired before the cut, so first_chars works on well-formed text; the caller gets at most
    // 2048 characters of the body, while the log line gets only the status.
    auto body = core::text::to_valid_utf8(sent->body);
    auto kept = std::string(core::text::first_chars(body, kErrorBodyChars));
    unified_log(LogLevel::Error, "[model-discovery] HTTP " + std::to_string(sent->status) + " from " + shown);
    co_return error("HTTP " + std::to_string(sent->status) + ": " + kept);
}

// Counts open brackets in one pass without recursion, then leaves real syntax checking to
// parse_json. With max_depth 2, "[[1]]" passes, while "[[[" is refused at the third bracket.
Result<Json> parse_outside_json(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        // Brackets inside strings do not nest, so {"a":"[[["} has depth 1. The escape flag keeps
        // the quote in \" from ending the string early.
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) return error("nesting deeper than " + std::to_string(max_depth) + " levels");
        } else if (c == ']' || c == '}') {
            // A stray closing bracket leaves the unsigned count at 0 instead of wrapping it;
            // parse_json then judges the malformed text.
            if (depth) --depth;
        }
    }
    return parse_json(text);
}

} // namespace pm::commands
