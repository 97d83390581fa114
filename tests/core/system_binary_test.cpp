/*
 * Checks how programs are found: the folders of PATH come first, then bundled, standard and home
 * folders, then those the user's login shell reports. Small shell scripts stand in for the login
 * shell, so results do not depend on the machine's real profile. The probe is tested directly
 * first, then through a search object, which asks the shell on first use and shares the answer
 * with its copies.
 */
#include "core/system_binary.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

using namespace pm::core::system_binary;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The stream is closed before the permissions are set and the script is run; Linux refuses to
// execute a file that is still open for writing. Without the executable flag the owner gets read
// and write only.
fs::path write_script(const fs::path& path, const std::string& body, bool executable = true) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return path;
}

// A login shell whose profile prints a banner and sets PATH, then runs the probe's script.
std::string shell_body(const std::string& path, const std::string& tail = "") {
    // The probe's script is taken from the fourth shell argument. The tail runs after it, so it
    // can spoil the exit status once the output is already right. The path goes between single
    // quotes and must not contain one.
    return "echo 'Welcome banner __not_a_marker__'\nPATH='" + path + "'\neval \"$4\"\n" + tail;
}

class SystemBinary : public pm::test::TempHomeTest {
protected:
    // The process id in the folder name keeps test processes that run at the same time from
    // overwriting each other's shell.
    void SetUp() override {
        // A search asks the login shell on first use: every test here installs a fake one.
        shell_ = write_script(fs::temp_directory_path() / ("pm-coreb-shell-" + std::to_string(getpid())) / "sh",
                              shell_body("/fake/shell/bin:/usr/bin"));
    }
    void TearDown() override {
        // With an error code a failed removal is ignored instead of throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(shell_.parent_path(), ec);
    }
    // What the program would read from PATH and SHELL.
    ProgramSearch search(std::optional<std::string> path) const {
        return ProgramSearch(home.path(), std::move(path), shell_.string());
    }
    fs::path shell_;
};

TEST_F(SystemBinary, ProbeTable) {
    auto dir = home.path() / "shells";
    struct Case {
        const char* label;
        std::string body;
        std::optional<std::string> expected;
    };
    // The answer must stand between two markers, be longer than ten bytes and come with exit
    // status 0. "/usr/bin" has 8 bytes and is dropped, while "/usr/bin:/bin" has 13 and is kept.
    // The last case prints one marker built from the shell's parent process id, which is not
    // enough.
    const std::vector<Case> cases = {
        {"banner around the markers", shell_body("/usr/bin:/bin"), "/usr/bin:/bin"},
        {"ten bytes or fewer is ignored", shell_body("/usr/bin"), std::nullopt},
        {"failure status", shell_body("/usr/bin:/bin", "exit 3"), std::nullopt},
        {"no markers", "echo /usr/bin:/bin", std::nullopt},
        {"one marker only", "echo \"__BRANTOVO_PATH_${PPID}__/usr/bin:/bin\"", std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new file name for each case avoids rewriting a script that has just been run.
        auto shell = write_script(dir / ("s" + std::to_string(n++)), c.body);
        EXPECT_EQ(probe_login_shell_path(shell.string(), 3000ms), c.expected);
    }
    // A shell that does not exist gives no value, like one that fails.
    EXPECT_EQ(probe_login_shell_path((dir / "missing").string(), 3000ms), std::nullopt);
}

TEST_F(SystemBinary, HangingShellIsKilledAtTheDeadline) {
    auto shell = write_script(home.path() / "hang", "sleep 30");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_login_shell_path(shell.string(), 200ms), std::nullopt);
    // The 2 s bound lies far above the 200 ms deadline and far below the 30 s sleep, so it tells a
    // killed shell from one that was waited for, even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The caller's PATH is kept as written, with its duplicate and its empty element. Later folders
// are added only if absent, so the shell's /usr/bin is dropped and just /fake/shell/bin ends the
// list.
TEST_F(SystemBinary, AugmentedPathOrder) {
    const std::string path = "/usr/bin:/custom::/usr/bin";
    const ProgramSearch search = this->search(path);
    const std::string home_dir = home.path().string();
    // Bundled folders are derived from the running executable. For a test binary in /b/tests they
    // are /b/Resources/nodejs/bin and then /b/tests/nodejs/bin.
    std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
    std::string head = "/usr/bin:/custom::/usr/bin:" + fs::path(exe_dir).parent_path().string() +
                       "/Resources/nodejs/bin:" + exe_dir + "/nodejs/bin:" +
                       "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/bin:";
    EXPECT_EQ(search.augmented_path(), head + home_dir + "/.pelloMarix/npm-global/bin:" + home_dir +
                                           "/.pelloMarix/bin:" + home_dir + "/.local/bin:" + home_dir +
                                           "/.bun/bin:/fake/shell/bin");
    // The shell's own answer is returned whole; duplicates are dropped only when the parts are
    // joined.
    EXPECT_EQ(search.login_shell_path(), "/fake/shell/bin:/usr/bin");
    // Without a home (none, or an empty one) no home folder is searched.
    EXPECT_EQ(ProgramSearch(std::nullopt, path, shell_.string()).augmented_path(), head + "/fake/shell/bin");
    EXPECT_EQ(ProgramSearch(fs::path(), path, shell_.string()).augmented_path(), head + "/fake/shell/bin");
}

TEST_F(SystemBinary, LoginShellIsAskedOncePerSearchAndItsCopies) {
    auto runs = home.path() / "runs";
    const auto counting = write_script(home.path() / "counting" / "sh",
                                       "echo run >> '" + runs.string() + "'\n" + shell_body("/counted/bin:/usr/bin"));
    // The counting shell appends one line per run, so the number of newlines is the number of
    // times it was asked.
    auto count = [&] {
        std::ifstream in(runs);
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };
    const ProgramSearch search(home.path(), std::nullopt, counting.string());
    // The copy is made before the shell has been asked, so one run in total proves that a later
    // answer reaches both objects.
    const ProgramSearch copy = search;
    EXPECT_EQ(search.login_shell_path(), "/counted/bin:/usr/bin");
    EXPECT_TRUE(copy.augmented_path().ends_with(":/counted/bin"));
    (void)copy.find("sh");
    EXPECT_EQ(count(), 1);
    // Another search asks again: nothing is kept for the whole process.
    EXPECT_EQ(ProgramSearch(home.path(), std::nullopt, counting.string()).login_shell_path(), "/counted/bin:/usr/bin");
    EXPECT_EQ(count(), 2);
}

// One bad byte discards the whole value, including the valid /bin in front of it. What remains is
// a single empty element, hence the leading colon.
TEST_F(SystemBinary, UnsetPathStartsWithEmptyElement) {
    // Unset, or not UTF-8 text.
    for (auto path : {std::optional<std::string>(), std::optional<std::string>("/bin:\xff")}) {
        const auto search = this->search(path);
        EXPECT_TRUE(search.augmented_path().starts_with(":")) << search.augmented_path();
    }
}

TEST_F(SystemBinary, FindSkipsRelativeEmptyAndNonExecutable) {
    auto tools = home.path() / "tools";
    auto first = home.path() / "first";
    write_script(first / "pm-coreb-tool", "exit 0", false);  // not executable: skipped
    write_script(tools / "pm-coreb-tool", "exit 0");
    // Folders usually carry the execute bit too, so that bit alone must not make one a program.
    fs::create_directories(tools / "pm-coreb-dir");
    // A tool planted in the current folder must not be picked through "." or an empty element.
    auto cwd = home.path() / "cwd";
    write_script(cwd / "pm-coreb-planted", "exit 0");
    auto saved_cwd = fs::current_path();
    fs::current_path(cwd);
    const ProgramSearch search = this->search(".::" + first.string() + ":" + tools.string());
    auto found = search.find("pm-coreb-tool");
    auto planted = search.find("pm-coreb-planted");
    auto dir = search.find("pm-coreb-dir");
    auto sh = search.find("sh");
    // The working folder belongs to the whole process. It is restored before the checks, because a
    // failing ASSERT leaves the test at once.
    fs::current_path(saved_cwd);
    EXPECT_EQ(found, tools / "pm-coreb-tool");
    EXPECT_EQ(planted, std::nullopt);
    EXPECT_EQ(dir, std::nullopt);
    ASSERT_TRUE(sh);  // from the standard folders
    EXPECT_TRUE(sh->is_absolute());
    EXPECT_EQ(search.find("pm-coreb-nowhere"), std::nullopt);
}

// Pushing skips empty and already present parts but leaves the existing list alone: the two "/a"
// and the leading empty element survive, and "/b" is added once though pushed as text and as a
// path.
TEST(SystemBinaryParts, PushRules) {
    std::vector<std::string> parts = {"", "/a", "/a"};
    push_path_string(parts, "");
    push_path_string(parts, "/a");
    push_path_string(parts, "/b");
    push_path_part(parts, fs::path("/b"));
    EXPECT_EQ(parts, (std::vector<std::string>{"", "/a", "/a", "/b"}));
}

} // namespace
