#include "im/adapter/dedup_file.hpp"

#include "support/log_capture.hpp"
#include "support/nonregular_files.hpp"
#include "support/temp_home.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>

namespace pm::im {
namespace {

std::string dedup_text_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A power loss can cut the journal's last line short: that id alone is lost (its message is
// still held, so its redelivery is taken as the message held), the ids written after the next
// start still read, and the fold gives one compact dedup.json of what lives, mode 0600.
TEST(DedupFileTest, ALineCutShortLosesOnlyItselfAndTheFoldWritesTheWholeFile) {
    ::pm::test::TempHome home;
    const auto path = home.path() / "ch" / "dedup.json";
    const auto journal = DedupFile::journal_path(path);
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "{\"kept\":" << now - 10 << ",\"stale\":" << now - 259200 << "}";
    std::ofstream(journal) << "{\"a\":" << now << "}\n{\"b\":" << now;

    DedupFile file(path, "[test]", 259200);
    EXPECT_EQ(file.journal_entries(), (std::vector<DedupFile::Entry>{{"a", now}}));
    ASSERT_TRUE(file.append("c", now + 1));
    ASSERT_TRUE(file.append("a", now + 2));  // accepted again later: the later time counts
    EXPECT_EQ(file.journal_entries(), (std::vector<DedupFile::Entry>{{"a", now}, {"c", now + 1}, {"a", now + 2}}));

    EXPECT_EQ(file.fold(), Result<std::size_t>(3));
    EXPECT_EQ(dedup_text_of(path), "{\"a\":" + std::to_string(now + 2) + ",\"c\":" + std::to_string(now + 1) +
                                       ",\"kept\":" + std::to_string(now - 10) + "}");
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(std::filesystem::exists(journal));
    ASSERT_TRUE(file.append("d", now));
    EXPECT_EQ(dedup_text_of(journal), "{\"d\":" + std::to_string(now) + "}\n");
    EXPECT_EQ(std::filesystem::status(journal).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// What lies at the journal's or the file's name (a FIFO, a link to a file outside, a folder) is
// never waited on nor written through: the append or the fold fails at once, or goes around it,
// and the file outside stays as it was.
TEST(DedupFileTest, WhatLiesAtItsNamesIsNeverWaitedOnNorWrittenThrough) {
    ::pm::test::TempHome home;
    const auto outside = home.path() / "victim.txt";
    std::ofstream(outside) << "the user's own";
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    for (const auto kind : ::pm::test::kPlantedKinds) {
        for (const bool at_journal : {true, false}) {
            SCOPED_TRACE(std::string(kind) + (at_journal ? " at the journal" : " at dedup.json"));
            const auto path = home.path() / (std::string(kind) + (at_journal ? "-j" : "-f")) / "dedup.json";
            ::pm::test::plant(kind, at_journal ? DedupFile::journal_path(path) : path, outside);
            const auto started = std::chrono::steady_clock::now();
            DedupFile file(path, "[test]", 259200);
            (void)file.append("m1", now);
            (void)file.fold();
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
            EXPECT_EQ(dedup_text_of(outside), "the user's own");
        }
    }
}

} // namespace
} // namespace pm::im
