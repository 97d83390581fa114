// net/proxy_rules.hpp: proxy settings as the outbound clients take them, NO_PROXY matching, and
// the proxy that the program's proxy variables name.
#pragma once
#include "pm/result.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pm::net {

// One proxy for a client or a request. An empty `url` means a direct connection (no proxy at
// all, environment variables included). `no_proxy` is a NO_PROXY-style list of hosts that are
// reached directly; loopback hosts are always reached directly whatever the list says.
struct ProxySettings {
    std::string url;       // "http://h:p", "https://h:p", "socks5://h:p", "socks5h://h:p" or ""
    std::string no_proxy;  // "example.com,.internal,10.0.0.0/8,host:8080,*"
};

// True when `host` must not go through a proxy under `no_proxy`.
// Entries are separated by commas and trimmed. "*" alone matches every host. A name matches
// itself and every name below it ("example.com" and ".example.com" both match
// "api.example.com"; "*.example.com" is read as ".example.com"). IPv4 and IPv6 addresses match
// exactly or by CIDR prefix ("10.0.0.0/8", "fd00::/8"); IPv6 may be written with brackets. An
// entry may end in ":port" ("[::1]:8080" for IPv6); it then matches only requests to that port,
// so it never matches when `port` is unknown. Names compare case-insensitively, and a trailing
// dot is ignored. 127.0.0.0/8, ::1 and "localhost" always match.
bool proxy_bypassed(std::string_view host, std::string_view no_proxy,
                    std::optional<uint16_t> port = std::nullopt);

// 127.0.0.0/8, ::1 (also IPv4-mapped loopback) and "localhost", brackets and case ignored.
bool is_loopback_host(std::string_view host);

enum class ProxyScheme { http, https, socks5, socks5h };

struct ProxyEndpoint {
    ProxyScheme scheme = ProxyScheme::http;
    std::string host;  // without IPv6 brackets
    uint16_t port = 0;
};

// Checks a proxy URL. Without a port: 443 for https, 1080 otherwise.
// Errors: "Unsupported proxy URL '<url>': expected http://, https://, socks5:// or socks5h://"
// and "Invalid proxy URL '<url>': <reason>".
Result<ProxyEndpoint> parse_proxy_url(std::string_view url);

// The proxy variables the program was started with, read once at start-up: the proxy of
// requests that name none, and what children learn they inherited.
struct ProxyVariables {
    static constexpr std::array<std::string_view, 8> kNames = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy",
                                                               "ALL_PROXY",  "all_proxy",   "NO_PROXY",   "no_proxy"};
    // Those of kNames that are set, with their values.
    std::map<std::string, std::string, std::less<>> values;

    std::optional<std::string> get(std::string_view name) const;
};

// The proxy that `variables` name for a request of URL scheme `scheme` ("http", "https", "ws",
// "wss"): http_proxy / https_proxy, else all_proxy (the lower-case name first, then the
// upper-case one), with no_proxy / NO_PROXY. An empty url when none is set.
ProxySettings proxy_from_variables(const ProxyVariables& variables, std::string_view scheme);

} // namespace pm::net
