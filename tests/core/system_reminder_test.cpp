/*
 * Checks removal of system-reminder blocks from the front of a message, and reading the tag name
 * that opens the first block. Both are tables of input and expected output, with no state between
 * cases.
 */
#include "core/utils/system_reminder.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace pm::core::utils;

namespace {

std::string blocks(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<system-reminder>r" + std::to_string(i) + "</system-reminder>\n";
    return s;
}

TEST(SystemReminder, StripTable) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Text without a leading block comes back untouched, spaces included; after a removal the rest
    // is trimmed. An unclosed block swallows everything. One call removes at most eight blocks, so
    // of nine the last, r8, stays.
    const Case cases[] = {
        {"  plain text  ", "  plain text  "},
        {"hi <system-reminder>x</system-reminder> there ", "hi <system-reminder>x</system-reminder> there "},
        {blocks(2) + "  user line  \n", "user line"},
        {"\n <system-reminder>never closed", ""},
        {"<system-reminder>", ""},
        {"<system-reminde", "<system-reminde"},
        {blocks(8) + "tail", "tail"},
        {blocks(9) + "tail", "<system-reminder>r8</system-reminder>\ntail"},
        {"<System-Reminder>x</System-Reminder>y", "<System-Reminder>x</System-Reminder>y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(strip_leading_system_reminder(c.input), c.expected);
    }
}

TEST(SystemReminder, KindTable) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // The name ends at white space or at the closing bracket, so attributes are cut off:
    // "task-note a=1" gives "task-note". The block itself need not be closed.
    const Case cases[] = {
        {"<system-reminder>\n  <MEMORY_UPDATE>\nbody</MEMORY_UPDATE></system-reminder>", "MEMORY_UPDATE"},
        {"  <system-reminder><task-note a=1>", "task-note"},
        {"<system-reminder>plain text first</system-reminder>", std::nullopt},
        {"<system-reminder><>", std::nullopt},
        {"<system-reminder><abc", std::nullopt},  // the text ends inside the name
        {"hello <system-reminder><x>", std::nullopt},
        {"<system-reminder>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto kind = leading_system_reminder_kind(c.input);
        if (c.expected) {
            ASSERT_TRUE(kind.has_value());
            EXPECT_EQ(*kind, *c.expected);
        } else {
            EXPECT_FALSE(kind.has_value());
        }
    }
}

} // namespace
