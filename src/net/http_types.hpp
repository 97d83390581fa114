// net/http_types.hpp: header lists and small helpers shared by the loopback server and clients.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::net {

// Header fields in wire order; repeated names are kept as separate entries.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of `name`, compared case-insensitively.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
// Every value of `name` in order.
std::vector<std::string> find_headers(const Headers& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);
// Tab and visible ASCII (space included) only; an empty value passes.
bool is_printable_header_value(std::string_view value);
// The standard reason phrase of a status code ("Not Found"), empty for codes without one.
std::string_view reason_phrase(int status);
// "<code> <reason phrase>", or the code alone when it has no phrase.
std::string status_with_reason(int status);

// The Content-Type of a file by its extension (images, audio, video, PDF, JSON and plain text);
// application/octet-stream for any other.
std::string content_type_for_file(std::string_view file_name);

// Percent-decoding of a query component; `plus_is_space` for form-style queries. A '%' not
// followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space = false);
// The value of one hex digit, -1 for any other character.
int hex_digit_value(char c);
// Appends `c` as %XX, upper-case hex.
void append_percent_escaped(std::string& out, char c);
// Everything but the unreserved characters (letters, digits, "-._~") as %XX, upper-case hex.
std::string percent_encode_path_segment(std::string_view text);
// One path segment that may be handed to a peer: not empty, not ".", and without "..",
// separators or control characters.
bool is_safe_path_segment(std::string_view segment);

} // namespace pm::net
