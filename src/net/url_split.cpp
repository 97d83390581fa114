/*
 * Parses an absolute URL with Boost.URL and copies its parts into strings of their own, so the
 * result does not depend on the caller's text.
 */
#include "net/url_split.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace pm::net {

Result<UrlSplit> split_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return error(std::string("Malformed input to a URL function"));
    const boost::urls::url_view& u = *parsed;
    UrlSplit out;
    out.scheme = std::string(u.scheme());
    // Only ASCII letters change, whatever the locale: "WSS" becomes "wss".
    for (char& c : out.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    out.host = u.host();
    if (u.has_port() && !u.port().empty()) {
        const std::string_view digits = u.port();
        // The length test comes first, so stoul cannot overflow: "65536" fails by value, "000080"
        // by length.
        if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535)
            return error(std::string("Port number was not a decimal number between 0 and 65535"));
        out.port = std::string(digits);
    }
    out.path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) out.query = std::string(u.encoded_query());
    return out;
}

} // namespace pm::net
