#include "pm/base64.hpp"

#include "pm/ids.hpp"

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
        EXPECT_EQ(base64url_encode(c.bytes), c.padded);
        EXPECT_EQ(base64url_decode(c.padded), c.bytes);
        EXPECT_EQ(base64url_encode_unpadded(c.bytes), c.unpadded);
        EXPECT_EQ(base64url_decode_unpadded(c.unpadded), c.bytes);
    }
}

TEST(Base64, AlphabetsDiffer) {
    const std::string bytes("\xfb\xff\xbf", 3);
    EXPECT_EQ(base64_encode(bytes), "+/+/");
    EXPECT_EQ(base64url_encode(bytes), "-_-_");
    EXPECT_FALSE(base64_decode("-_-_"));
    EXPECT_FALSE(base64url_decode("+/+/"));
}

TEST(Base64, RoundTripsRandomBytes) {
    for (std::size_t n = 0; n < 40; ++n) {
        std::string bytes = random_bytes(n);
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
        EXPECT_EQ(base64url_decode_unpadded(base64url_encode_unpadded(bytes)), bytes);
    }
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
    struct Case {
        std::string_view text, why;
    };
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
        {"Zh==", "non-zero trailing bits"},   // 'h' leaves bits set after one byte
        {"Zm9=", "non-zero trailing bits"},
    };
    for (const auto& c : padded) {
        SCOPED_TRACE(std::string(c.text));
        auto r = base64_decode(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "invalid Base64: " + std::string(c.why));
    }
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
