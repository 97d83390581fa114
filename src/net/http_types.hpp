// net/http_types.hpp: header lists and small helpers shared by the loopback server and clients.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::net {

// Header fields in wire order; repeated names are kept as separate entries.
// Note: GCC 12 rejects a braced Headers list written inside a co_await expression ("array used as
// initializer"); build the list in a variable first.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of `name`, compared case-insensitively.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
// Every value of `name` in order.
std::vector<std::string> find_headers(const Headers& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);

// The standard reason phrase of a status code ("Not Found" for 404); empty for an unknown code.
std::string_view reason_phrase(int status);

// Percent-decoding of a query component; `plus_is_space` for form-style queries.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

} // namespace pm::net
