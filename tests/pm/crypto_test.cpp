/*
 * Checks the hashing helpers against published digests and against each other. The hex and raw
 * forms must agree, and the digest of a file must equal that of the same bytes in memory. The
 * remaining tests cover a file that cannot be opened and the comparison meant for secrets, for
 * which only the results are checked, not the timing.
 */
#include "pm/crypto.hpp"

#include "pm/strings.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace pm {
namespace {

TEST(Crypto, Sha256Vectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex_lower(sha256_bytes("abc")), sha256_hex("abc"));
    EXPECT_EQ(sha256_bytes("abc").size(), 32u);
}

// RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (case 5 tests truncated output).
TEST(Crypto, HmacSha256Rfc4231Vectors) {
    struct Case {
        std::string key, data;
        std::string_view mac;
    };
    // The 25 bytes 0x01 to 0x19. None of them is zero, so the plain literal is not cut short.
    const std::string key4 = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
                             "\x16\x17\x18\x19";
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // The 131-byte keys are longer than the 64-byte block of SHA-256, so HMAC hashes them first;
    // the shorter ones are filled up with zeros.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.substr(0, 20));
        EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.mac);
        EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)), c.mac);
    }
    // An empty key and an empty message are valid input and have a fixed result.
    EXPECT_EQ(hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

class Sha256File : public pm::test::TempHomeTest {};

TEST_F(Sha256File, MatchesTheDigestOfTheBytes) {
    // Larger than one read chunk, so the streaming path is exercised.
    std::string content;
    // The cast keeps the low byte. As 7 is odd, every byte value occurs in each run of 256, zero
    // and newline included, so treating the file as text would show.
    for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7);
    auto path = home.path() / "blob.bin";
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // it is hashed.
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(sha256_file_hex(path), sha256_hex(content));

    // Opening the stream is enough to create an empty file, which must hash like the empty string.
    std::ofstream(home.path() / "empty");
    EXPECT_EQ(sha256_file_hex(home.path() / "empty"), sha256_hex(""));

    auto missing = sha256_file_hex(home.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("cannot open"), std::string::npos) << missing.error();
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("token", "token"));
    // Differs in the last character only, so a comparison that stopped short would miss it; the
    // next line has an equal beginning but another length.
    EXPECT_FALSE(constant_time_equal("token", "tokem"));
    EXPECT_FALSE(constant_time_equal("token", "token2"));
}

} // namespace
} // namespace pm
