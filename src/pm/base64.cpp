/*
 * Turns bytes into Base64 text and back for two alphabets, which differ only in their last two
 * characters. The public functions at the end just choose alphabet, padding and error name; the
 * work is done by encode_to and decode. Encoding computes the exact length first and then fills
 * the buffer through a table of character pairs. Decoding checks length and padding, converts
 * whole groups quickly, and leaves the tail or a faulty group to a slower loop that can say what
 * is wrong. The lookup tables are built on first use and never change afterwards.
 */
#include "pm/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace pm {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two output characters per lookup (12 input bits): large payloads (files sent as Base64) are
// encoded at several hundred megabytes a second rather than a quarter of that.
using PairTable = std::array<std::uint16_t, 4096>;

// Entry v holds the characters for its upper and lower six bits: 0x4D6 splits into 19 and 22,
// giving "TW". The pair is copied in and out as bytes, so the order of the characters does not
// depend on the machine's byte order.
PairTable pair_table(std::string_view alphabet) {
    PairTable table{};
    for (std::size_t v = 0; v < table.size(); ++v) {
        const char pair[2] = {alphabet[v >> 6], alphabet[v & 63]};
        std::memcpy(&table[v], pair, 2);
    }
    return table;
}

const PairTable& pairs_for(std::string_view alphabet) {
    static const PairTable standard = pair_table(kStandard);
    static const PairTable url_safe = pair_table(kUrlSafe);
    // Compares the text of the alphabet; everything other than kStandard gets the URL-safe table.
    return alphabet == kStandard ? standard : url_safe;
}

// One leftover byte needs two characters and two need three, or four in either case with padding.
// For n = 4 that is 8 padded and 6 unpadded.
std::size_t encoded_size(std::size_t n, bool pad) {
    const std::size_t rest = n % 3;
    return n / 3 * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1));
}

// Writes encoded_size(bytes.size(), pad) characters at `o`.
void encode_to(char* o, std::string_view bytes, std::string_view alphabet, bool pad) {
    const PairTable& pairs = pairs_for(alphabet);
    const std::size_t full = bytes.size() / 3;
    const std::size_t rest = bytes.size() - full * 3;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    // Three bytes make 24 bits, looked up as two halves of 12: "Man" is 0x4D616E, whose halves
    // 0x4D6 and 0x16E give "TW" and "Fu".
    for (std::size_t k = 0; k < full; ++k, in += 3, o += 4) {
        std::uint32_t v = std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8 | in[2];
        std::memcpy(o, &pairs[v >> 12], 2);
        std::memcpy(o + 2, &pairs[v & 0xfff], 2);
    }
    // The missing bytes count as zero, so the last character carries zero bits at its end, which
    // decode insists on. "M" gives "TQ==" and "Ma" gives "TWE=".
    if (rest == 1) {
        std::uint32_t v = std::uint32_t(in[0]) << 16;
        o[0] = alphabet[v >> 18 & 63];
        o[1] = alphabet[v >> 12 & 63];
        if (pad) o[2] = o[3] = '=';
    } else if (rest == 2) {
        std::uint32_t v = std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8;
        o[0] = alphabet[v >> 18 & 63];
        o[1] = alphabet[v >> 12 & 63];
        o[2] = alphabet[v >> 6 & 63];
        if (pad) o[3] = '=';
    }
}

void encode_into(std::string& out, std::string_view bytes, std::string_view alphabet, bool pad) {
    // Taken before the resize, which keeps the existing text and may move the buffer; `bytes` must
    // therefore not point into `out`.
    const std::size_t start = out.size();
    out.resize(start + encoded_size(bytes.size(), pad));
    encode_to(out.data() + start, bytes, alphabet, pad);
}

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    encode_into(out, bytes, alphabet, pad);
    return out;
}

std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
    std::array<std::int8_t, 256> table{};
    // Values run from 0 to 63, so -1 can mark every byte outside the alphabet.
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

Result<std::string> decode(std::string_view text, std::string_view alphabet, bool padded, std::string_view name) {
    static const auto standard = reverse_table(kStandard);
    static const auto url_safe = reverse_table(kUrlSafe);
    const auto& table = alphabet == kStandard ? standard : url_safe;
    auto fail = [&](std::string what) { return error("invalid " + std::string(name) + ": " + what); };

    std::size_t data_len = text.size();
    if (padded) {
        if (text.size() % 4 != 0) return fail("length is not a multiple of 4");
        std::size_t pads = 0;
        // Strips two '=' at most. In "T===" the third stays among the data and is refused by the
        // slow loop.
        while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
            --data_len;
            ++pads;
        }
    }
    // Two or three characters may end the text; a single one cannot carry a whole byte.
    if (data_len % 4 == 1) return fail(padded ? "bad padding" : "bad length");
    if (padded && text.size() - data_len != (4 - data_len % 4) % 4) return fail("bad padding");

    // A tail of two characters yields one byte and a tail of three yields two: six characters give
    // 3 + 1 = 4 bytes. The size is exact, so the writes below need no bounds check.
    std::string out(data_len / 4 * 3 + (data_len % 4 == 0 ? 0 : data_len % 4 - 1), '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::int8_t* values = table.data();
    char* o = out.data();
    // Whole groups of four characters at once (payloads of files run to megabytes); a group with
    // a character outside the alphabet is left to the loop below, which names it.
    std::size_t i = 0;
    for (; i + 4 <= data_len; i += 4, o += 3) {
        const int a = values[in[i]], b = values[in[i + 1]], c = values[in[i + 2]], d = values[in[i + 3]];
        // A single -1 makes the combined value negative, so one test covers four characters.
        // Breaking here leaves i and o at the start of the group, and the slow loop reports the
        // true offset.
        if ((a | b | c | d) < 0) break;
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8 & 0xff);
        o[2] = static_cast<char>(v & 0xff);
    }
    std::uint32_t acc = 0;
    // Counts the bits in acc not yet written out. For "TQ==" the T brings 6 and the Q makes 12;
    // one byte goes out and 4 zero bits remain. "TR==" would leave 0001 and is refused below.
    int bits = 0;
    for (; i < data_len; ++i) {
        unsigned char c = in[i];
        int v = values[c];
        if (v < 0) {
            if (c == '=') return fail("bad padding");
            return fail("bad character at offset " + std::to_string(i));
        }
        acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *o++ = static_cast<char>(acc >> bits & 0xff);
        }
    }
    // The leftover bits of the last character must be zero, or two texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("non-zero trailing bits");
    return out;
}

} // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
void base64_encode_append(std::string& out, std::string_view bytes) { encode_into(out, bytes, kStandard, true); }
std::size_t base64_encoded_size(std::size_t bytes) { return encoded_size(bytes, true); }
void base64_encode_to(char* out, std::string_view bytes) { encode_to(out, bytes, kStandard, true); }
Result<std::string> base64_decode(std::string_view text) { return decode(text, kStandard, true, "Base64"); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, true); }
Result<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlSafe, true, "Base64url"); }
std::string base64url_encode_unpadded(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }
Result<std::string> base64url_decode_unpadded(std::string_view text) {
    // Without the padded flag no '=' is stripped, so one that gets past the length check reaches
    // the slow loop and fails as bad padding.
    return decode(text, kUrlSafe, false, "Base64url");
}

} // namespace pm
