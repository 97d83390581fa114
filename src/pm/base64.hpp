// pm/base64.hpp: strict Base64, standard and URL-safe alphabets.
// Decoders refuse characters outside the alphabet (white space included), wrong or misplaced padding,
// a length that cannot be Base64, and non-zero unused bits in the last character, so every accepted
// text is the one canonical encoding of its bytes.
#pragma once
#include "pm/result.hpp"
#include <cstddef>
#include <string>
#include <string_view>

namespace pm {

std::string base64_encode(std::string_view bytes);           // "+/", padded with '='
void base64_encode_append(std::string& out, std::string_view bytes);  // the same, after `out`'s text
std::size_t base64_encoded_size(std::size_t bytes);                   // its length for that many bytes
void base64_encode_to(char* out, std::string_view bytes);            // writes base64_encoded_size(bytes.size())
Result<std::string> base64_decode(std::string_view text);    // padding required

std::string base64url_encode(std::string_view bytes);        // "-_", padded with '='
Result<std::string> base64url_decode(std::string_view text); // padding required

std::string base64url_encode_unpadded(std::string_view bytes);        // "-_", no '='
Result<std::string> base64url_decode_unpadded(std::string_view text); // '=' refused

} // namespace pm
