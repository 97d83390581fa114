#include "commands/url.hpp"

#include "pm/strings.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <vector>

namespace pm::commands {

namespace {

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::string hex_escape(unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    return {'%', kHex[c >> 4], kHex[c & 15]};
}

// Characters a browser percent-encodes in the path, query and fragment.
std::string encode_rest(std::string_view rest, bool special) {
    std::string out;
    enum { Path, Query, Fragment } part = Path;
    for (char ch : rest) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '#' && part != Fragment) {
            part = Fragment;
            out += ch;
            continue;
        }
        if (ch == '?' && part == Path) {
            part = Query;
            out += ch;
            continue;
        }
        bool encode = c < 0x20 || c >= 0x7F || ch == ' ' || ch == '"' || ch == '<' || ch == '>';
        if (part == Path && (ch == '`' || ch == '{' || ch == '}')) encode = true;
        if (part == Query && special && ch == '\'') encode = true;
        if (part == Fragment && ch == '`') encode = true;
        out += encode ? hex_escape(c) : std::string(1, ch);
    }
    return out;
}

std::string remove_dot_segments(std::string_view path) {
    if (path.empty()) return {};
    bool absolute = path.front() == '/';
    std::vector<std::string> out;
    auto pieces = split(absolute ? path.substr(1) : path, '/');
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto lowered = lower_ascii(pieces[i]);
        bool last = i + 1 == pieces.size();
        if (lowered == "." || lowered == "%2e") {
            if (last) out.emplace_back();
            continue;
        }
        if (lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e") {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
            continue;
        }
        out.push_back(pieces[i]);
    }
    std::string joined = join(out, "/");
    return absolute ? "/" + joined : joined;
}

bool has_non_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

} // namespace

Result<ParsedUrl> parse_url(std::string_view input) {
    // What browsers do before parsing: outer spaces and controls go, tabs and line breaks anywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    auto colon = text.find(':');
    auto valid_scheme = [&] {
        if (colon == std::string::npos || colon == 0) return false;
        if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
        for (std::size_t i = 1; i < colon; ++i) {
            char c = text[i];
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
        }
        return true;
    };
    if (!valid_scheme()) return error(std::string("Invalid URL: relative URL without a base"));
    ParsedUrl out;
    out.scheme = lower_ascii(std::string_view(text).substr(0, colon));
    std::string rest = text.substr(colon + 1);
    bool special = is_special(out.scheme);

    std::string authority;
    bool has_authority = false;
    if (special) {
        auto end_of_path = rest.find_first_of("?#");
        for (std::size_t i = 0; i < std::min(end_of_path, rest.size()); ++i)
            if (rest[i] == '\\') rest[i] = '/';
        // Any number of slashes may stand before the authority of a special scheme.
        std::size_t slashes = rest.find_first_not_of('/');
        rest = slashes == std::string::npos ? std::string() : rest.substr(slashes);
        has_authority = true;
    } else if (rest.starts_with("//")) {
        rest = rest.substr(2);
        has_authority = true;
    }
    if (has_authority) {
        auto end = rest.find_first_of("/?#");
        authority = rest.substr(0, end);
        rest = end == std::string::npos ? std::string() : rest.substr(end);
        if (has_non_ascii(authority)) return error(std::string("Invalid URL: host names outside ASCII are not supported"));
        if (special && (authority.empty() || authority.back() == '@'))
            return error(std::string("Invalid URL: empty host"));
    }
    std::string rebuilt = out.scheme + ":" + (has_authority ? "//" + authority : std::string()) + encode_rest(rest, special);

    auto parsed = boost::urls::parse_uri(rebuilt);
    if (!parsed) return error("Invalid URL: " + parsed.error().message());
    const auto& u = *parsed;

    std::string href = out.scheme + ":";
    if (u.has_authority()) {
        href += "//";
        if (u.has_userinfo()) href += std::string(u.encoded_userinfo()) + "@";
        std::string host;
        if (u.host_type() == boost::urls::host_type::ipv6) host = "[" + u.host_ipv6_address().to_string() + "]";
        else if (special) host = lower_ascii(u.encoded_host());
        else host = std::string(u.encoded_host());
        if (special && host.empty()) return error(std::string("Invalid URL: empty host"));
        out.host = host;
        href += host;
        if (u.has_port() && !u.port().empty()) {
            auto digits = u.port();
            unsigned long value = 0;
            for (char c : digits) {
                value = value * 10 + static_cast<unsigned long>(c - '0');
                if (value > 65535) return error(std::string("Invalid URL: port out of range"));
            }
            if (default_port(out.scheme) != value) {
                out.port = static_cast<std::uint16_t>(value);
                href += ":" + std::to_string(value);
            }
        }
    }
    std::string path = std::string(u.encoded_path());
    if (u.has_authority() || path.starts_with("/")) path = remove_dot_segments(path);
    if (special && path.empty()) path = "/";
    href += path;
    if (u.has_query()) href += "?" + std::string(u.encoded_query());
    if (u.has_fragment()) href += "#" + std::string(u.encoded_fragment());
    out.href = std::move(href);
    return out;
}

bool is_loopback_http_url(const ParsedUrl& url) {
    if (url.host.empty()) return false;
    std::string_view host = url.host;
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    auto name = lower_ascii(host);
    if (name == "localhost" || name == "localhost.localdomain" || name.ends_with(".localhost")) return true;
    unsigned char v4[4];
    if (::inet_pton(AF_INET, name.c_str(), v4) == 1) return v4[0] == 127;
    unsigned char v6[16];
    if (::inet_pton(AF_INET6, name.c_str(), v6) == 1) {
        for (int i = 0; i < 15; ++i)
            if (v6[i] != 0) return false;
        return v6[15] == 1;
    }
    return false;
}

std::string redact_url(std::string_view url) {
    std::string out;
    auto scheme_end = url.find("://");
    std::string_view rest = url;
    if (scheme_end != std::string_view::npos) {
        out = std::string(url.substr(0, scheme_end + 3));
        rest = url.substr(scheme_end + 3);
        auto end = rest.find_first_of("/?#");
        auto authority = rest.substr(0, end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        out += authority;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    auto q = rest.find('?');
    if (q == std::string_view::npos) return out + std::string(rest);
    out += rest.substr(0, q + 1);
    auto query = rest.substr(q + 1);
    std::string_view fragment;
    if (auto hash = query.find('#'); hash != std::string_view::npos) {
        fragment = query.substr(hash);
        query = query.substr(0, hash);
    }
    auto pairs = split(query, '&');
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += '&';
        auto eq = pairs[i].find('=');
        out += eq == std::string::npos ? pairs[i] : pairs[i].substr(0, eq) + "=***";
    }
    return out + std::string(fragment);
}

std::string redact_urls_in(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto sep = text.find("://", at);
        if (sep == std::string_view::npos) break;
        // Back over the scheme's letters to where the URL starts.
        auto start = sep;
        while (start > at && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                              text[start - 1] == '-' || text[start - 1] == '.'))
            --start;
        auto end = text.find_first_of(" \t\r\n'\"<>()", sep);
        if (end == std::string_view::npos) end = text.size();
        out += text.substr(at, start - at);
        out += redact_url(text.substr(start, end - start));
        at = end;
    }
    out += text.substr(std::min(at, text.size()));
    return out;
}

} // namespace pm::commands
