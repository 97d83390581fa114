/*
 * Decides whether a request goes through a proxy and turns proxy settings into a checked endpoint.
 * The functions keep no state between calls; each works on the text it is given. A NO_PROXY list
 * is cut at its commas, each piece is split into host and optional port, and the result is
 * compared with the request's host as a CIDR range, an exact address or a domain suffix. Both
 * sides have to be normalised before names are compared, since the comparison itself is plain byte
 * equality. Settings read from variables are only completed with a scheme here; parse_proxy_url is
 * what rejects a bad one.
 */
#include "net/proxy_rules.hpp"
#include "net/url_split.hpp"
#include "pm/strings.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pm::net {

namespace {

std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}


// Host as compared: no brackets, lower case, no trailing dot.
std::string normal_host(std::string_view host) {
    host = trim_blank(host);
    // The size check keeps a lone "[" from counting as both its own opening and closing bracket.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return lower_ascii(host);
}

struct Ip {
    int family = 0;  // AF_INET or AF_INET6
    // An IPv4 address fills the first 4 bytes and leaves the rest zero, so two addresses of the
    // same family can be compared as whole arrays.
    std::array<unsigned char, 16> bytes{};
};

// inet_pton returns 1 only for a complete address of the given family, so names, short forms such
// as "127.1" and text with a prefix length give nullopt.
std::optional<Ip> parse_ip(const std::string& text) {
    Ip ip;
    if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
        ip.family = AF_INET;
        return ip;
    }
    if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
        ip.family = AF_INET6;
        return ip;
    }
    return std::nullopt;
}

// Compares the first `bits` bits, a byte at a time. For 12 bits the first byte uses mask 0xFF and
// the second takes 4 bits, mask 0xF0. Zero bits match everything. The caller must have checked
// that both families are equal and that `bits` fits the family.
bool prefix_matches(const Ip& a, const Ip& b, unsigned bits) {
    for (unsigned i = 0; i < 16 && bits > 0; ++i) {
        unsigned take = bits >= 8 ? 8 : bits;
        auto mask = static_cast<unsigned char>(0xFFu << (8 - take));
        if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

bool parse_port(std::string_view text, uint16_t& out) {
    // At most five digits keeps the value at 99999 or below, so the sum cannot overflow before the
    // range check. `out` is written only on success.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    out = static_cast<uint16_t>(value);
    return true;
}

// One NO_PROXY entry split into its host part and optional port.
struct Entry {
    std::string host;
    std::optional<uint16_t> port;
    // False for a malformed entry, which makes proxy_bypassed skip it and go on with the rest of
    // the list.
    bool valid = true;
};

Entry split_entry(std::string_view entry) {
    Entry out;
    // The entry must not be empty, because front() is undefined on an empty view; proxy_bypassed
    // drops blank entries before calling.
    if (entry.front() == '[') {
        auto close = entry.find(']');
        if (close == std::string_view::npos) return {{}, {}, false};
        out.host = std::string(entry.substr(1, close - 1));
        auto rest = entry.substr(close + 1);
        // "[fd00::]/8" keeps its prefix length with the address.
        if (!rest.empty() && rest.front() == '/') {
            // "[fd00::]/8:443" becomes host "fd00::/8" and port 443. With no colon, the whole rest
            // is the prefix length and no port remains.
            auto colon = rest.find(':');
            out.host += std::string(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
        }
        if (!rest.empty()) {
            uint16_t port = 0;
            if (rest.front() != ':' || !parse_port(rest.substr(1), port)) return {{}, {}, false};
            out.port = port;
        }
        return out;
    }
    auto first = entry.find(':');
    // Exactly one colon means host:port. Two or more mean an unbracketed IPv6 address, so
    // "fd00::/8" is kept whole and its last group is not taken for a port.
    if (first != std::string_view::npos && entry.find(':', first + 1) == std::string_view::npos) {
        uint16_t port = 0;
        if (!parse_port(entry.substr(first + 1), port)) return {{}, {}, false};
        out.host = std::string(entry.substr(0, first));
        out.port = port;
        return out;
    }
    out.host = std::string(entry);  // a name, an IPv4 address or a bare IPv6 address
    return out;
}

bool entry_matches(const Entry& entry, const std::string& host, const std::optional<Ip>& host_ip) {
    auto slash = entry.host.find('/');
    if (slash != std::string::npos) {
        auto net = parse_ip(entry.host.substr(0, slash));
        auto bits_text = std::string_view(entry.host).substr(slash + 1);
        // Addresses of different families do not match, and a host that is a name does not match a
        // range, as nothing is resolved here. Three digits at most keep the prefix length below
        // 1000, so it cannot overflow.
        if (!net || !host_ip || net->family != host_ip->family || bits_text.empty() || bits_text.size() > 3) {
            return false;
        }
        unsigned bits = 0;
        for (char c : bits_text) {
            if (c < '0' || c > '9') return false;
            bits = bits * 10 + static_cast<unsigned>(c - '0');
        }
        if (bits > (net->family == AF_INET ? 32u : 128u)) return false;
        return prefix_matches(*net, *host_ip, bits);
    }
    // Comparing bytes makes different spellings equal: "::1" matches "0:0:0:0:0:0:0:1".
    if (auto ip = parse_ip(entry.host)) {
        return host_ip && host_ip->family == ip->family && host_ip->bytes == ip->bytes;
    }
    std::string_view name = entry.host;
    if (name.starts_with("*.")) name.remove_prefix(2);
    else if (name.starts_with(".")) name.remove_prefix(1);
    std::string domain = normal_host(name);
    // An address host must not reach the suffix test below: an entry ".0.0.1" would otherwise
    // match 10.0.0.1.
    if (domain.empty() || host_ip) return false;
    if (host == domain) return true;
    // The dot before the suffix marks a label boundary. For domain "example.com",
    // "api.example.com" has '.' at index 3 and matches, while "badexample.com" has 'd' at index 2
    // and does not.
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// A variable holding only blanks counts as unset, so the upper-case name still gets its turn.
std::string first_set(const ProxyVariables& variables, std::string_view lower_name, std::string_view upper_name) {
    if (auto v = variables.get(lower_name); v && !trim_blank(*v).empty()) return std::string(trim_blank(*v));
    if (auto v = variables.get(upper_name); v && !trim_blank(*v).empty()) return std::string(trim_blank(*v));
    return {};
}

} // namespace

bool is_loopback_host(std::string_view host) {
    std::string h = normal_host(host);
    if (h == "localhost") return true;
    auto ip = parse_ip(h);
    if (!ip) return false;
    if (ip->family == AF_INET) return ip->bytes[0] == 127;
    static constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (ip->bytes == kLoopback6) return true;
    // ::ffff:127.x.x.x
    static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // In an IPv4-mapped address bytes 12 to 15 hold the IPv4 address, so byte 12 is its first
    // number.
    return std::memcmp(ip->bytes.data(), kMapped.data(), kMapped.size()) == 0 && ip->bytes[12] == 127;
}

bool proxy_bypassed(std::string_view host, std::string_view no_proxy, std::optional<uint16_t> port) {
    // Tested before the list is read, so an empty or malformed list cannot send loopback traffic
    // to a proxy.
    if (is_loopback_host(host)) return true;
    std::string h = normal_host(host);
    auto host_ip = parse_ip(h);
    while (!no_proxy.empty()) {
        auto comma = no_proxy.find(',');
        auto raw = trim_blank(no_proxy.substr(0, comma));
        // The view moves past this entry before any `continue` below; otherwise a skipped entry
        // would be read again without end.
        no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
        if (raw.empty()) continue;
        if (raw == "*") return true;
        Entry entry = split_entry(raw);
        if (!entry.valid) continue;
        // An entry with a port needs a known, equal port: "host:8080" does not match when the
        // caller gives none.
        if (entry.port && (!port || *port != *entry.port)) continue;
        if (entry_matches(entry, h, host_ip)) return true;
    }
    return false;
}

Result<ProxyEndpoint> parse_proxy_url(std::string_view url) {
    std::string text(trim_blank(url));
    // The scheme is settled before split_url runs, so an unknown one gets the message listing the
    // supported schemes instead of a parse error.
    auto scheme_end = text.find("://");
    if (scheme_end == std::string::npos) {
        return error("Unsupported proxy URL '" + text + "': expected http://, https://, socks5:// or socks5h://");
    }
    std::string scheme = lower_ascii(std::string_view(text).substr(0, scheme_end));
    ProxyEndpoint out;
    if (scheme == "http") out.scheme = ProxyScheme::http;
    else if (scheme == "https") out.scheme = ProxyScheme::https;
    else if (scheme == "socks5") out.scheme = ProxyScheme::socks5;
    else if (scheme == "socks5h") out.scheme = ProxyScheme::socks5h;
    else return error("Unsupported proxy URL '" + text + "': expected http://, https://, socks5:// or socks5h://");

    auto split = split_url(text);
    if (!split) return error("Invalid proxy URL '" + text + "': " + split.error());
    if (split->host.empty()) return error("Invalid proxy URL '" + text + "': no host");
    out.host = split->host;
    if (out.host.size() >= 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
    if (split->port) {
        // The port is still text here; parse_port refuses 0, values above 65535 and anything but
        // digits.
        if (!parse_port(*split->port, out.port)) return error("Invalid proxy URL '" + text + "': bad port " + *split->port);
    } else {
        out.port = out.scheme == ProxyScheme::https ? 443 : 1080;
    }
    return out;
}

// Names are matched exactly, case included. A variable that is set but empty gives an empty
// string, not nullopt; first_set treats the two alike.
std::optional<std::string> ProxyVariables::get(std::string_view name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

ProxySettings proxy_from_variables(const ProxyVariables& variables, std::string_view scheme) {
    std::string s = lower_ascii(scheme);
    ProxySettings out;
    // Schemes other than https and wss, unknown ones included, use the http variables.
    if (s == "https" || s == "wss") out.url = first_set(variables, "https_proxy", "HTTPS_PROXY");
    else out.url = first_set(variables, "http_proxy", "HTTP_PROXY");
    // Only a fallback: all_proxy is not looked at when the scheme's own variable holds a value.
    if (out.url.empty()) out.url = first_set(variables, "all_proxy", "ALL_PROXY");
    // A bare "host:port" in a variable means an HTTP proxy.
    if (!out.url.empty() && out.url.find("://") == std::string::npos) out.url = "http://" + out.url;
    out.no_proxy = first_set(variables, "no_proxy", "NO_PROXY");
    return out;
}

} // namespace pm::net
