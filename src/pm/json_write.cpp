#include "pm/json_write.hpp"

#include "pm/json.hpp"
#include "pm/strings.hpp"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pm {
namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// Whether any of eight bytes needs a look of its own: not ASCII, a control byte, '"' or '\\'.
bool needs_a_look(std::uint64_t v) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto has_zero = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    return (v & kHigh) | ((v - 0x20 * kOnes) & ~v & kHigh) | has_zero(v ^ (0x22 * kOnes)) | has_zero(v ^ (0x5C * kOnes));
}
} // namespace

std::string to_pretty_sorted(const Json& value, int indent) { return value.dump(indent, ' ', false, kReplace); }
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, kReplace); }
std::string dump_compact_ascii(const Json& value) { return value.dump(-1, ' ', true, kReplace); }
std::string to_pretty(const OrderedJson& value, int indent) { return value.dump(indent, ' ', false, kReplace); }
std::string dump_compact(const OrderedJson& value) { return value.dump(-1, ' ', false, kReplace); }

namespace {

// Appends the escaped text between the quotes; false when `text` has bytes that are no UTF-8 and
// was not known to be valid (what was appended is then the caller's to drop).
bool append_escaped(std::string& out, std::string_view text, bool checked) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t n = text.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < n;) {
#if defined(__SSE2__)
        // Sixteen bytes at a time: as signed bytes, those below 0x20 and those past ASCII are
        // both less than 0x20.
        if (i + 16 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
            const __m128i look = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                              _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(look));
            if (mask == 0) {
                i += 16;
                continue;
            }
            i += static_cast<std::size_t>(__builtin_ctz(mask));
        }
#endif
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (!needs_a_look(word)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (!checked && !is_valid_utf8(text.substr(i))) return false;
            checked = true;   // the bytes from the first one past ASCII on are valid UTF-8
            ++i;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(text.data() + run, i - run);
        run = ++i;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escaped, sizeof escaped);
        }
        }
    }
    out.append(text.data() + run, n - run);
    return true;
}

} // namespace

void append_json_string(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out += '"';
    if (!append_escaped(out, text, false)) {
        // Bytes that are no UTF-8 are replaced as dump() replaces them.
        out.resize(start);
        out += dump_compact(OrderedJson(std::string(text)));
        return;
    }
    out += '"';
}

std::string json_option_text(const std::optional<std::string>& text) {
    if (!text) return "None";
    std::string out = "Some(";
    append_json_string(out, *text);
    out += ')';
    return out;
}

void append_json_string_body(std::string& out, std::string_view valid_utf8) { append_escaped(out, valid_utf8, true); }

} // namespace pm
