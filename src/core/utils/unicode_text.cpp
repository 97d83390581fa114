/*
 * Everything here walks UTF-8 text through decode_at, which checks one sequence, returns its
 * scalar and moves the position on by at least one byte, so the loops built on it end even on
 * broken input. Trimming and prefix functions return views into the caller's text, which must
 * outlive them; repair and lower-casing build new strings. Only lower-casing of non-ASCII text
 * needs the C library, through a locale that is created once and shared.
 */
#include "core/utils/unicode_text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace pm::core::text {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Length of a valid sequence at pos, or 0.
std::size_t valid_sequence_length(std::string_view s, std::size_t pos) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and fail
    // the range tests.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    // Smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to 0,
    // which is below 0x80.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        min = 0x10000;
    } else {
        // A continuation byte, or a byte from 0xF8 up, cannot start a sequence.
        return 0;
    }
    // Must come before the loop, which reads up to pos + len - 1.
    if (pos + len > s.size()) return 0;
    // Keeps the payload bits of the lead byte: the mask is 0x1F for length 2, 0x0F for 3 and 0x07
    // for 4.
    char32_t c = b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // UTF-16 surrogates and values beyond the Unicode range are invalid even when their bit
    // patterns are well formed.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return len;
}
} // namespace

// `pos` must be below s.size(), since the first byte is read without a check.
char32_t decode_at(std::string_view s, std::size_t& pos) {
    std::size_t len = valid_sequence_length(s, pos);
    if (len == 0) {
        // Skips just the one byte, so a good character after it is not lost: E4 BD 41 gives
        // U+FFFD, U+FFFD, 'A'.
        ++pos;
        return kReplacement;
    }
    auto b0 = static_cast<unsigned char>(s[pos]);
    if (len == 1) {
        ++pos;
        return b0;
    }
    char32_t c = b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    pos += len;
    return c;
}

// Expects a scalar value and does not check it. U+00E9 takes the second branch: 0xC0 | 3 and 0x80
// | 0x29 give C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}


std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // The result can outgrow the input, as one bad byte becomes the three bytes of U+FFFD.
    out.reserve(s.size() + 8);
    for (std::size_t pos = 0; pos < s.size();) append_utf8(out, decode_at(s, pos));
    return out;
}

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Decoding moves a copy, so `pos` still points at the first character that is not white
        // space when the loop breaks.
        std::size_t next = pos;
        if (!is_white_space(decode_at(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Step back to the start of the last sequence.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        char32_t c = decode_at(s, pos);
        // The sequence must end exactly at `end`; a stray continuation byte decodes short of it
        // and stops the trimming. For 'a' E3 80 80, start goes back from 3 to 1, decoding reaches
        // 4, and U+3000 is cut to leave "a".
        if (pos != end || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {
locale_t utf8_locale() {
    // Created on first use and kept for the life of the process. It is null when the system lacks
    // this locale, and to_lower_full then copies non-ASCII characters unchanged, apart from
    // U+0130.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}
} // namespace

std::string to_lower_full(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t c = decode_at(s, pos);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        } else if (c == 0x0130) {
            // The one unconditional lower-case mapping to two characters: i + combining dot above.
            append_utf8(out, 'i');
            append_utf8(out, 0x0307);
        } else if (c >= 0x3000 && c <= 0x9FFF) {
            // CJK punctuation, kana and ideographs have no case; the locale lookup was most of the
            // time spent on Chinese text.
            append_utf8(out, c);
        } else if (locale_t loc = utf8_locale()) {
            // Looked up only here: ASCII-only text never loads the locale's tables.
            append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

// Each byte that is not part of a valid sequence counts as one character, in step with decode_at.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size(); ++n) decode_at(s, pos);
    return n;
}

// Cuts between characters, not inside one: for "éa" and n = 1 the view is two bytes long. A larger
// n than the text holds gives the whole text.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) decode_at(s, pos);
    return s.substr(0, pos);
}

} // namespace pm::core::text
