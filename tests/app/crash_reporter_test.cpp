/*
 * Checks the crash report's name and layout, then the whole path from an uncaught exception to a
 * file on disk. The first test renders a report from fixed values. The second lets a forked child
 * die and reads what it left in the shared temporary home.
 */
#include "app/crash_reporter.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace pm;

namespace {

TEST(CrashReport, FileNameAndLines) {
    auto at = std::chrono::system_clock::now();
    auto name = app::crash_file_name(at, 4242);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(panic-\d{8}-\d{6}\.\d{3}-4242\.log)"))) << name;
    // No location is given, which must print as None and not drop the line.
    auto text = app::render_crash_report({"boom", std::nullopt}, at, 4242, "0# main\n");
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^TIME: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d\n)"))) << text;
    EXPECT_NE(text.find("\nPID: 4242\nINFO: boom\nLOCATION: None\n\nBACKTRACE:\n0# main\n"), std::string::npos) << text;
}

class CrashFile : public test::TempHomeTest {};

TEST_F(CrashFile, UncaughtExceptionWritesThePanicFile) {
    GTEST_FLAG_SET(death_test_style, "fast");  // forked: the child keeps this home
    // The reporter is installed inside the statement, so only the child gets it and the test
    // process keeps its own handlers.
    EXPECT_DEATH(
        {
            app::install_crash_reporter(home.dirs());
            // Escaping a thread ends in std::terminate with the exception still current.
            std::thread([] { throw std::runtime_error("escaped on purpose"); }).join();
        },
        "PANIC-HOOK\\] wrote");
    // The file name holds the child's process id and time, unknown here, so every log in the
    // folder is read.
    std::string found;
    for (const auto& entry : fs::directory_iterator(home.data_dir() / "logs")) {
        std::ifstream in(entry.path());
        std::stringstream s;
        s << in.rdbuf();
        found += s.str();
    }
    EXPECT_NE(found.find("INFO: uncaught exception: escaped on purpose"), std::string::npos) << found;
    EXPECT_NE(found.find("BACKTRACE:"), std::string::npos);
}

} // namespace
