/*
 * Checks two name cleaners on raw UTF-8 bytes. safe_local_filename turns forbidden characters into
 * underscores and may return nothing, while safe_local_name reduces text to lower-case ASCII with
 * hyphens and falls back to "item".
 */
#include "space/attachments/names.hpp"

#include <gtest/gtest.h>
#include <string_view>

using pm::space::safe_local_filename;
using pm::space::safe_local_name;

struct NameCase {
    std::string_view input;
    std::string_view expected;
};

TEST(SpaceNames, SafeLocalFilename) {
    constexpr NameCase kCases[] = {
        {"  a:b?.txt. ", "a_b_.txt"},
        {"...", ""},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"x\"*/<>\\|y", "x_______y"},
        {"\xE3\x80\x80.hidden \xE3\x80\x80", "hidden"},  // ideographic spaces count as white space
        {"tab\tkept", "tab\tkept"},                         // other control characters stay
    };
    for (auto [input, expected] : kCases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(safe_local_filename(input), expected);
    }
    // The explicit length keeps the NUL inside the view; a plain literal would end at "a".
    EXPECT_EQ(safe_local_filename(std::string_view("a\0b", 3)), "a_b");
}

TEST(SpaceNames, SafeLocalName) {
    // Each inner blank gives its own hyphen, hence "a--b". The literal is split before "Bar"
    // because the hex escape would otherwise swallow "Ba".
    constexpr NameCase kCases[] = {
        {"My Issue #12", "my-issue-12"},
        {"  __x__  ", "x"},
        {"\xE4\xB8\xAD\xE6\x96\x87", "item"},
        {"a  b", "a--b"},
        {"Caf\xC3\xA9\xC2\xA0" "Bar", "caf-bar"},  // no-break space is a blank, é is dropped
        {"", "item"},
        {"-._", "item"},
    };
    for (auto [input, expected] : kCases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(safe_local_name(input), expected);
    }
}
