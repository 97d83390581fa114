/*
 * Checks lower-casing of UTF-8 text and cutting it by characters. Lower-casing should load the
 * system locale only when a character needs it. That can be seen just once per process, so one
 * test starts this same binary again to run a single child test and reads its output.
 */
#include "core/utils/unicode_text.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

namespace text = pm::core::text;
namespace fs = std::filesystem;

TEST(ToLowerFull, MapsEveryCharacterWhereverItStands) {
    struct Case {
        std::string in, out;
    };
    // Literals are split after an escape where a letter such as C or E follows, because a hex
    // escape would otherwise take that letter as another digit.
    const std::vector<Case> cases{
        {"", ""},
        {"Hello World 42!", "hello world 42!"},
        {"\xC3\x89" "COLE", "\xC3\xA9" "cole"},                          // ÉCOLE: the first character needs the locale
        {"caf\xC3\x89 AU LAIT", "caf\xC3\xA9 au lait"},                   // one after ASCII
        {"\xCE\x91\xCE\x92\xCE\x93", "\xCE\xB1\xCE\xB2\xCE\xB3"},         // ΑΒΓ
        {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},         // МИР
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                          // İ: i and a combining dot
        {"\xE4\xB8\xAD\xE6\x96\x87 ABC", "\xE4\xB8\xAD\xE6\x96\x87 abc"}, // ideographs have no case
        {"Stra\xC3\x9F" "E", "stra\xC3\x9F" "e"},                         // ß is already lower case
    };
    for (const auto& c : cases) EXPECT_EQ(text::to_lower_full(c.in), c.out) << c.in;
}

constexpr const char* kLocaleChild = "PM_UNICODE_LOCALE_CHILD";

// The C library maps its locale files into memory when it loads them, so their names in the
// process map show whether that has happened.
bool locale_mapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/LC_CTYPE") != std::string::npos || line.find("locale-archive") != std::string::npos) return true;
    return false;
}

// Run only as the child of the test below: a process of its own, so no earlier test has loaded
// the locale already.
TEST(ToLowerFullChild, LoadsTheLocaleOnlyForTextBeyondAscii) {
    // In an ordinary run the variable is unset and the test skips itself.
    if (!std::getenv(kLocaleChild)) GTEST_SKIP() << "only run as a child of ToLowerFull.LeavesTheLocaleUnloadedForAsciiText";
    ASSERT_FALSE(locale_mapped()) << "the locale was loaded before the test";
    EXPECT_EQ(text::to_lower_full("Only ASCII Here, 123"), "only ascii here, 123");
    EXPECT_EQ(text::to_lower_full("\xE4\xB8\xAD\xE6\x96\x87"), "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_FALSE(locale_mapped()) << "ASCII and ideographs loaded the locale's tables";
    // É is the first character here that needs the tables, so the mapping must appear after this
    // call and not before.
    EXPECT_EQ(text::to_lower_full("\xC3\x89"), "\xC3\xA9");
    EXPECT_TRUE(locale_mapped()) << "the lower case of \xC3\x89 came from somewhere other than the locale";
}

TEST(ToLowerFull, LeavesTheLocaleUnloadedForAsciiText) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env;
    // The child is one test, never a shard of the parent's run.
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("GTEST_", 0) != 0) env.emplace_back(*e);
    env.push_back(std::string(kLocaleChild) + "=1");
    std::vector<char*> envp;
    // These pointers refer into the strings of env, which must not change or grow until the child
    // has been spawned.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=ToLowerFullChild.LoadsTheLocaleOnlyForTextBeyondAscii";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    char log_name[] = "/tmp/pm-unicode-child-XXXXXX";
    int log = ::mkstemp(log_name);
    ASSERT_GE(log, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output and errors share one log, so a failure in the child can be shown whole in the
    // parent's message.
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(log);
    int status = 0;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    std::ifstream in(log_name);
    std::stringstream output;
    output << in.rdbuf();
    ::unlink(log_name);
    // Checked only after the log is closed and unlinked, so an early return leaves no file behind.
    ASSERT_EQ(spawned, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output.str();
    // Exit status 0 is not enough: a skipped test, or a filter that matches nothing, ends with 0
    // too.
    EXPECT_NE(output.str().find("[  PASSED  ] 1 test"), std::string::npos) << output.str();
}

TEST(FirstChars, CutsAtCharactersNotBytes) {
    EXPECT_EQ(text::first_chars("abc", 8), "abc");
    // Each ideograph takes three bytes, so eight characters are 24 bytes. The emoji below takes
    // four bytes and still counts as one.
    EXPECT_EQ(text::first_chars("任务一二三四五六七八", 8), "任务一二三四五六");
    EXPECT_EQ(text::first_chars("ab😀cdefgh", 3), "ab😀");
}

} // namespace
