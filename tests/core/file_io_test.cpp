#include "core/utils/file_io.hpp"
#include "support/temp_home.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <unistd.h>

using namespace pm::core::utils;
namespace fs = std::filesystem;

namespace {

class FileIoTest : public pm::test::TempHomeTest {
protected:
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path path = home.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

// The reader stops one byte past the limit, so a caller can tell "exactly the limit" from "over it",
// across the 64 KiB pieces it reads in.
TEST_F(FileIoTest, ReadUpToStopsOneBytePastTheLimit) {
    const std::string content(200 * 1024 + 7, 'x');
    const fs::path path = write("big.bin", content);
    struct Case {
        std::uint64_t limit;
        std::size_t expected;
    };
    const Case cases[] = {
        {0, 1},
        {10, 11},
        {65535, 65536},
        {65536, 65537},
        {content.size() - 1, content.size()},
        {content.size(), content.size()},
        {content.size() + 100, content.size()},
        {std::numeric_limits<std::uint64_t>::max(), content.size()},
    };
    for (const auto& c : cases) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto read = read_up_to(fd, c.limit);
        ::close(fd);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->size(), c.expected) << "limit " << c.limit;
        EXPECT_EQ(*read, content.substr(0, c.expected)) << "limit " << c.limit;
    }
}

TEST_F(FileIoTest, WholeFileReadsTellMissingFromUnreadable) {
    const fs::path file = write("note.txt", "hello\n");
    auto present = read_file_if_present(file);
    ASSERT_TRUE(present) << present.error();
    ASSERT_TRUE(present->has_value());
    EXPECT_EQ(**present, "hello\n");

    auto missing = read_file_if_present(home.path() / "absent.txt");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->has_value());

    auto folder = read_file_if_present(home.path());
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().find("(os error "), std::string::npos) << folder.error();

    EXPECT_EQ(read_whole_file(file), "hello\n");
    EXPECT_FALSE(read_whole_file(home.path() / "absent.txt"));
    EXPECT_FALSE(read_whole_file(home.path()));
}

} // namespace
