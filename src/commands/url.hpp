// commands/url.hpp: URLs read and written the way browsers and Node's URL class do, for the
// provider addresses users type into the settings: scheme and host lower-cased, default ports
// dropped, "." and ".." segments resolved, characters a URL cannot hold percent-encoded, and an
// empty path of http, https, ws, wss and ftp written as "/". Host names outside ASCII are refused
// (no IDNA).
#pragma once
#include "pm/result.hpp"
#include <optional>
#include <string>
#include <string_view>

namespace pm::commands {

struct ParsedUrl {
    std::string href;     // the serialisation
    std::string scheme;   // lower case, no ':'
    std::string host;     // lower case for special schemes; IPv6 in brackets; empty when none
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
};

// Errors: "Invalid URL: <reason>".
Result<ParsedUrl> parse_url(std::string_view input);

// The URL's host is localhost, localhost.localdomain, a name under .localhost, 127.0.0.0/8 or ::1.
bool is_loopback_http_url(const ParsedUrl& url);

// For log lines: the URL without user-info and with every query value written as ***; a text
// that does not parse comes back with the same treatment applied as far as it can be.
std::string redact_url(std::string_view url);
// The same for every URL ("scheme://...") inside a longer text (a client's error quoting its URL).
std::string redact_urls_in(std::string_view text);

} // namespace pm::commands
