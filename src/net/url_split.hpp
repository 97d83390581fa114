// net/url_split.hpp: the parts of an absolute URL that the outbound clients route and connect
// by, read without libcurl: a URL is checked on an event loop, where loading that library (and
// the thirty-odd it brings) would stall every task of the loop.
#pragma once
#include "pm/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pm::net {

struct UrlSplit {
    std::string scheme;               // lower case
    std::string host;                 // as written, percent-decoded; IPv6 in brackets ("[::1]")
    std::optional<std::string> port;  // the digits, when the URL gives any
    std::string path;                 // "/" when the URL has none
    std::optional<std::string> query; // without the "?"
};

// Errors, in the words libcurl's parser used for them: "Malformed input to a URL function" and
// "Port number was not a decimal number between 0 and 65535".
Result<UrlSplit> split_url(std::string_view url);

} // namespace pm::net
