/*
 * Checks the Base64 encoders and decoders, standard and URL-safe, padded and unpadded. Fixed
 * vectors pin the exact text, random bytes check that decoding undoes encoding, and a plain
 * bit-by-bit encoder serves as the reference for a large input. That input is also encoded in
 * pieces, which must join to the same text. The last test fixes which malformed texts are refused
 * and with what message.
 */
#include "pm/base64.hpp"

#include "pm/ids.hpp"

#include <cstdint>
#include <gtest/gtest.h>

namespace pm {
namespace {

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        std::string_view bytes, padded, unpadded;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        EXPECT_EQ(base64_encode(c.bytes), c.padded);
        EXPECT_EQ(base64_decode(c.padded), c.bytes);
        // The vectors use none of the characters in which the two alphabets differ, so the padded
        // column serves both.
        EXPECT_EQ(base64url_encode(c.bytes), c.padded);
        EXPECT_EQ(base64url_decode(c.padded), c.bytes);
        EXPECT_EQ(base64url_encode_unpadded(c.bytes), c.unpadded);
        EXPECT_EQ(base64url_decode_unpadded(c.unpadded), c.bytes);
    }
}

TEST(Base64, AlphabetsDiffer) {
    // These 24 bits split into 62, 63, 62, 63, the two values for which the alphabets have
    // different characters.
    const std::string bytes("\xfb\xff\xbf", 3);
    EXPECT_EQ(base64_encode(bytes), "+/+/");
    EXPECT_EQ(base64url_encode(bytes), "-_-_");
    EXPECT_FALSE(base64_decode("-_-_"));
    EXPECT_FALSE(base64url_decode("+/+/"));
}

TEST(Base64, RoundTripsRandomBytes) {
    // Covers empty input and each remainder of the length modulo 3, which decides the padding.
    for (std::size_t n = 0; n < 40; ++n) {
        std::string bytes = random_bytes(n);
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
        EXPECT_EQ(base64url_decode_unpadded(base64url_encode_unpadded(bytes)), bytes);
    }
}

// Six bits at a time, as the alphabet reads: the reference for the table-driven encoder.
std::string reference_base64(std::string_view bytes) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Never cleared: bits already used stay above the ones still pending, and the mask with 63
    // drops them.
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = acc << 8 | c;
        bits += 8;
        while (bits >= 6) out += kAlphabet[acc >> (bits -= 6) & 63];
    }
    // Two or four bits can be left; they are moved to the top of a last group and filled with
    // zeros. For "f" (01100110) the first six bits give 25, 'Z'; the remaining 10 becomes 100000,
    // which is 32, 'g'. Padding then makes "Zg==".
    if (bits > 0) out += kAlphabet[acc << (6 - bits) & 63];
    while (out.size() % 4) out += '=';
    return out;
}

TEST(Base64, EveryGroupEncodesAsTheAlphabetSaysAndPiecesJoin) {
    // Each 12-bit half of a group takes every value, paired with a different other half.
    std::string bytes;
    for (std::uint32_t v = 0; v < 4096; ++v) {
        // The product wraps at 32 bits and its top 12 bits become the lower half. For v = 1 that
        // is 0x9e3, so the group is 0x0019e3, written as the bytes 00 19 e3.
        const std::uint32_t group = v << 12 | (v * 2654435761u >> 20);
        bytes += static_cast<char>(group >> 16);
        bytes += static_cast<char>(group >> 8);
        bytes += static_cast<char>(group);
        // Swaps the halves, so the lower one runs through every value as well: 0x0019e3 becomes
        // 0x9e3001.
        const std::uint32_t flipped = (group & 0xfff) << 12 | group >> 12;
        bytes += static_cast<char>(flipped >> 16);
        bytes += static_cast<char>(flipped >> 8);
        bytes += static_cast<char>(flipped);
    }
    // The loop wrote 4096 times 6 bytes, a multiple of 3. These two leave a remainder, so the text
    // ends in one '='.
    bytes += "\xff\x80";   // and a padded end
    const std::string expected = reference_base64(bytes);
    EXPECT_EQ(base64_encode(bytes), expected);
    EXPECT_EQ(base64_decode(expected), bytes);
    // Written piece by piece (whole groups, the rest last) into room of the announced size.
    ASSERT_EQ(base64_encoded_size(bytes.size()), expected.size());
    // '#' is in neither alphabet, so a position that was never written shows up in the comparison.
    std::string out(expected.size(), '#');
    std::size_t at = 0, written = 0;
    // Each piece is a multiple of 3, as any other length would put padding in the middle. The
    // empty piece must write nothing. Together they take 3012 bytes and fill 4016 characters.
    for (std::size_t piece : {std::size_t{0}, std::size_t{3}, std::size_t{3000}, std::size_t{9}}) {
        base64_encode_to(out.data() + written, std::string_view(bytes).substr(at, piece));
        written += base64_encoded_size(piece);
        at += piece;
    }
    base64_encode_to(out.data() + written, std::string_view(bytes).substr(at));
    EXPECT_EQ(out, expected);
    for (std::size_t n : {0, 1, 2, 3, 4}) EXPECT_EQ(base64_encoded_size(n), base64_encode(std::string(n, 'x')).size());
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
    struct Case {
        std::string_view text, why;
    };
    // The length is judged before the characters: "Zm9v" with a newline is reported for its five
    // characters. Offsets count from the start of the text, not of the group. In "Zm9=" the '9' is
    // 61, or 111101, and its last two bits belong to no byte, so they would have to be zero.
    const Case padded[] = {
        {"Zg", "length is not a multiple of 4"},
        {"Zg=", "length is not a multiple of 4"},
        {"Zg===", "length is not a multiple of 4"},
        {"Z===", "bad padding"},
        {"====", "bad padding"},
        {"Zg=a", "bad padding"},
        {"Z=g=", "bad padding"},
        {"Zm9v\n", "length is not a multiple of 4"},
        {"Zm 9", "bad character at offset 2"},
        {"Zm9*", "bad character at offset 3"},
        {"Zm9vYm*y", "bad character at offset 6"},
        {"Zm9vY=Fy", "bad padding"},
        {"Zh==", "non-zero trailing bits"},   // 'h' leaves bits set after one byte
        {"Zm9=", "non-zero trailing bits"},
    };
    for (const auto& c : padded) {
        SCOPED_TRACE(std::string(c.text));
        auto r = base64_decode(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid Base64: " + std::string(c.why));
    }
    // A single character carries six bits, too few for a byte, so that length cannot occur. Here
    // '=' is refused, and so is '+', which belongs to the other alphabet.
    const Case unpadded[] = {
        {"Z", "bad length"},
        {"Zg==", "bad padding"},
        {"Zh", "non-zero trailing bits"},
        {"Zm+v", "bad character at offset 2"},
    };
    for (const auto& c : unpadded) {
        SCOPED_TRACE(std::string(c.text));
        auto r = base64url_decode_unpadded(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid Base64url: " + std::string(c.why));
    }
}

} // namespace
} // namespace pm
