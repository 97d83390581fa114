/*
 * Generates identifiers and random tokens, matches their form against regular expressions and
 * checks that repeated calls give different results.
 */
#include "pm/ids.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <set>

namespace pm {
namespace {

TEST(Ids, UuidV4IsCanonicalAndUnique) {
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = uuid_v4();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, RandomTokenIsHexOfTheAskedLength) {
    // The star lets the empty token for n = 0 match; otherwise a byte becomes two digits, so 16
    // gives 32 characters.
    const std::regex hex("[0-9a-f]*");
    for (std::size_t n : {0u, 1u, 16u, 32u}) {
        std::string token = random_token(n);
        EXPECT_EQ(token.size(), 2 * n);
        EXPECT_TRUE(std::regex_match(token, hex)) << token;
        EXPECT_EQ(random_bytes(n).size(), n);
    }
    EXPECT_NE(random_token(16), random_token(16));
}

} // namespace
} // namespace pm
