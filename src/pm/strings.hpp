// pm/strings.hpp: small text helpers (ASCII-only; Unicode-aware work goes through ICU).
#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm {

// Strips ' ', '\t', '\n', '\r', '\f', '\v' at both ends.
std::string_view trim_ascii(std::string_view text);

// Every piece, empty ones included: split("a,,b", ',') -> {"a", "", "b"}; split("", ',') -> {""}.
std::vector<std::string> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);

std::string lower_ascii(std::string_view text);
// A decimal number of ASCII digits only (no sign, no space), at most `max`; none when empty,
// holding anything else, or too large.
std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max = UINT64_MAX);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to); // `from` empty: unchanged

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// `position` lowered to the start of the UTF-8 character it falls inside (the text's size at most),
// so a cut there never splits a character.
std::size_t utf8_floor(std::string_view text, std::size_t position);

// Double-quoted, with quotes, backslashes and control characters escaped ("\u{1b}"), as debugging
// dumps write a text in log lines and error texts.
std::string debug_quoted(std::string_view text);
// "Some(<value>)" or "None", as the same dumps write an optional value (a text quoted as above).
std::string debug_optional(const std::optional<std::string>& text);
template <class Integer>
std::string debug_optional(const std::optional<Integer>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// What a thrown exception says: its what(), or `unknown` when it is no std::exception.
std::string exception_text(std::exception_ptr failure, std::string_view unknown);

// Bytes as lower-case hex.
std::string hex_lower(std::string_view bytes);

// An outside service's base address: `configured` when it is set and not empty, else `built_in`,
// without trailing slashes, so paths append with one.
std::string service_base(const std::optional<std::string>& configured, std::string_view built_in);

} // namespace pm
