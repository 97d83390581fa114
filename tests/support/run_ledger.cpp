// The recording side of support/run_ledger.hpp.
#include "support/run_ledger.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace pm::test {

void record_for_run(std::string_view key) {
    std::string test = program_invocation_short_name;
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        test += std::string(" ") + info->test_suite_name() + "." + info->name();
    const auto ledger = run_ledger_path();
    std::error_code ec;
    std::filesystem::create_directories(ledger.parent_path(), ec);
    // One write of a short line to a file opened for appending: lines of test processes running
    // side by side never mix.
    const std::string line = std::string(key) + "\t" + std::to_string(::getpid()) + "\t" + test + "\n";
    const int fd = ::open(ledger.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

} // namespace pm::test
