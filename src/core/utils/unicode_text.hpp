// core/utils/unicode_text.hpp: the few Unicode text operations the core needs (trimming by
// Unicode white space, full lower-case mapping, counting characters, lossy UTF-8 repair).
#pragma once
#include "pm/strings.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace pm::core::text {

// Unicode White_Space property.
bool is_white_space(char32_t c);
// Decodes one scalar at `pos` (advancing it); invalid bytes decode as U+FFFD, one byte each.
char32_t decode_at(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

using ::pm::is_valid_utf8;
// Invalid sequences become U+FFFD.
std::string to_valid_utf8(std::string_view s);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full lower-case mapping of every character (a character may map to several).
std::string to_lower_full(std::string_view s);
// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);
// The first `n` scalar values.
std::string_view first_chars(std::string_view s, std::size_t n);

} // namespace pm::core::text
