/*
 * Works on text byte by byte: trimming, splitting, joining, replacing, number parsing, UTF-8
 * checks, escaping and hex. Character tests compare against literal ASCII values, so the process
 * locale does not change them. No function keeps state between calls, and the results are new
 * strings, except that trim_ascii returns a view into the caller's buffer. debug_optional wraps
 * what debug_quoted produces, so both escape a text in the same way.
 */
#include "pm/strings.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pm {
namespace {
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
} // namespace

// The result points into the memory behind `text` and is valid only as long as that memory is. A
// text of nothing but spaces is emptied by the first loop, and the second then has nothing to do.
std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    while (true) {
        auto at = text.find(separator);
        // On the last piece `at` is npos, and substr(0, npos) takes all that is left, so the piece
        // is stored before the loop decides to return.
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        // A separator at the very end leaves an empty view, which the next pass stores as a piece:
        // "a," gives {"a", ""}.
        text.remove_prefix(at + 1);
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // find() reports an empty `from` at position 0 each time and nothing would be consumed, so the
    // loop below would never end.
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    while (true) {
        auto at = text.find(from);
        if (at == std::string_view::npos) break;
        out.append(text.substr(0, at)).append(to);
        // Continues behind the match in the source, so inserted text is not searched again:
        // replacing "a" with "aa" ends, and "aaa" with "aa" -> "b" gives "ba".
        text.remove_prefix(at + from.size());
    }
    out.append(text);
    return out;
}

std::size_t utf8_floor(std::string_view text, std::size_t position) {
    if (position >= text.size()) return text.size();
    // A character is at most four bytes: a longer run of continuation bytes is not one character.
    for (std::size_t back = 0; back < 3 && position > 0; ++back) {
        // Continuation bytes have the form 10xxxxxx; any other byte starts a character. For the
        // three bytes E2 82 AC and position 2, the loop passes AC and 82 and stops at E2, position
        // 0.
        if ((static_cast<unsigned char>(text[position]) & 0xC0) != 0x80) break;
        --position;
    }
    return position;
}

// At the top of each pass `i` stands at the start of a character and everything before it has been
// checked. The wide steps skip only blocks that are pure ASCII, which keeps that true; a block
// with any other byte falls through to the check of a single character.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < n) {
#if defined(__SSE2__)
        if (i + 16 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
            // The mask collects the top bit of each of the sixteen bytes; zero means that all are
            // below 0x80.
            if (_mm_movemask_epi8(v) == 0) {
                i += 16;
                continue;
            }
        } else if (n >= 16) {
            // The last sixteen bytes, overlapping some already checked: if all are ASCII, so is
            // the rest from here.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + n - 16));
            if (_mm_movemask_epi8(v) == 0) return true;
        }
#endif
        // Runs of ASCII, eight bytes at a time.
        if (i + 8 <= n) {
            std::uint64_t word;
            // memcpy reads the eight bytes at any alignment, which a cast to a uint64_t pointer
            // would not allow.
            std::memcpy(&word, text.data() + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            // E0 9F BF would be U+07FF, which fits in two bytes.
            if (c == 0xe0) lo = 0xa0;        // overlong
            // ED A0 80 would be U+D800, the first surrogate.
            if (c == 0xed) hi = 0x9f;        // surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;        // overlong
            if (c == 0xf4) hi = 0x8f;        // above U+10FFFF
        } else {
            return false;
        }
        // Must come before the reads of the following bytes, or a character cut off at the end
        // would be read past the text.
        if (n - i < len) return false;
        if (byte(i + 1) < lo || byte(i + 1) > hi) return false;
        // Starts at the third byte: the range test above already held the second to a continuation
        // byte.
        for (std::size_t k = 2; k < len; ++k)
            if ((byte(i + k) & 0xc0) != 0x80) return false;
        i += len;
    }
    return true;
}

std::string debug_optional(const std::optional<std::string>& text) {
    return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

// An exception_ptr can be inspected only by throwing it again, so `failure` must not be null. The
// text is copied inside the handler, while the exception is certain to be alive.
std::string exception_text(std::exception_ptr failure, std::string_view unknown) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string(unknown);
    }
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        // char may be signed; without the cast a byte from 0x80 up could give a negative index.
        // 0xAF gives digits 10 and 15, "af".
        auto c = static_cast<unsigned char>(ch);
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Only ASCII control characters are escaped here. Bytes from 0x80 up pass through
            // unchanged, so UTF-8 text stays readable in the output.
            if (c < 0x20 || c == 0x7f) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string service_base(const std::optional<std::string>& configured, std::string_view built_in) {
    // The choice comes before the stripping, so `built_in` loses its trailing slashes as well.
    std::string base = configured && !configured->empty() ? *configured : std::string(built_in);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

} // namespace pm
