#include "pm/strings.hpp"

#include <gtest/gtest.h>

namespace pm {
namespace {

TEST(Strings, TrimSplitJoinLowerReplace) {
    EXPECT_EQ(trim_ascii(" \t\r\n a b \v\f"), "a b");
    EXPECT_EQ(trim_ascii("   "), "");
    EXPECT_EQ(trim_ascii("\xc2\xa0x"), "\xc2\xa0x");  // non-ASCII space is kept

    using V = std::vector<std::string>;
    EXPECT_EQ(split("a,,b", ','), (V{"a", "", "b"}));
    EXPECT_EQ(split("", ','), (V{""}));
    EXPECT_EQ(split(",", ','), (V{"", ""}));
    EXPECT_EQ(join(V{"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(join(V{}, ","), "");
    EXPECT_EQ(join(split("x/y/z", '/'), "/"), "x/y/z");

    EXPECT_EQ(lower_ascii("MiXeD 09 \xc3\x84"), "mixed 09 \xc3\x84");
    EXPECT_EQ(replace_all("aaa", "a", "bb"), "bbbbbb");
    EXPECT_EQ(replace_all("abcabc", "bc", ""), "aa");
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
    EXPECT_EQ(hex_lower(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Strings, Utf8Validity) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9", true},                 // é
        {"\xe4\xb8\xad\xe6\x96\x87", true}, // 中文
        {"\xf0\x9f\x98\x80", true},         // emoji
        {"\xf4\x8f\xbf\xbf", true},         // U+10FFFF
        {"\xed\x9f\xbf", true},             // U+D7FF
        {"\x80", false},                    // lone continuation
        {"\xc3", false},                    // truncated
        {"\xc0\xaf", false},                // overlong '/'
        {"\xe0\x80\xaf", false},            // overlong
        {"\xed\xa0\x80", false},            // surrogate
        {"\xf4\x90\x80\x80", false},        // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"a\xe4\xb8", false},               // truncated at the end
        // Runs of ASCII are skipped a word at a time: bytes past them, and across a word's edge.
        {"01234567\xff", false},
        {"0123456789abcdef\x80tail", false},
        {"1234567\xe4\xb8\xad" "89012345", true},
        {"0123456789abcde\xe4\xb8", false},
        // Sixteen at a time, then the last sixteen overlapping: a bad byte or a cut character in
        // the tail, and a valid one there.
        {"0123456789abcdef0123\xff", false},
        {"0123456789abcdef01234567890\xe4\xb8", false},
        {"0123456789abcdef012\xc3\xa9", true},
        {"\xc3\xa9" "0123456789abcdef0123", true},
        {"\xc3\xa9" "0123456789abcdef012\xc3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    }
}

} // namespace
} // namespace pm
