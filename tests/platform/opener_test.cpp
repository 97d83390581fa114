#include "platform/opener.hpp"
#include "platform/process_info.hpp"

#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace pm::platform {
namespace {
namespace fs = std::filesystem;

// A stand-in for xdg-open that appends its argument to a file, so the real child process runs.
fs::path make_recorder(const fs::path& dir) {
    fs::path script = dir / "fake-open";
    fs::path log = dir / "opened.log";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
    fs::permissions(script, fs::perms(0755));
    return script;
}

std::string wait_for_lines(const fs::path& log, std::size_t lines) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(log);
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<timed out>";
}

// Children of ours by that name, running or ended but not yet waited for.
// Zombies count: a child nobody reaped still has its entry.
std::size_t children_named(const std::string& name) {
    std::size_t count = 0;
    for (pid_t child : child_pids(::getpid()))
        if (auto info = read_process(child); info && info->name == name) ++count;
    return count;
}

TEST(XdgOpener, StartsTheHandlerWithOneArgumentEach) {
    pm::test::TempHome home;
    XdgOpener opener(make_recorder(home.path()).string());
    ASSERT_TRUE(opener.open_path(home.path() / "a file; $(rm -rf x).txt"));
    EXPECT_EQ(wait_for_lines(home.path() / "opened.log", 1), (home.path() / "a file; $(rm -rf x).txt").string() + "\n");
    ASSERT_TRUE(opener.reveal(home.path() / "dir" / "item.txt"));
    // The handler is not waited for, so each start waits for the previous line to keep the order.
    (void)wait_for_lines(home.path() / "opened.log", 2);
    ASSERT_TRUE(opener.open_url("https://example.invalid/?q=1&r=2"));
    EXPECT_EQ(wait_for_lines(home.path() / "opened.log", 3),
              (home.path() / "a file; $(rm -rf x).txt").string() + "\n" + (home.path() / "dir").string() +
                  "\nhttps://example.invalid/?q=1&r=2\n");
    // Nobody waits for the handlers, yet each is reaped once it ends: none stays behind as a zombie.
    for (int i = 0; i < 500 && children_named("fake-open") > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(children_named("fake-open"), 0u);
}

TEST(XdgOpener, MissingProgramIsAnError) {
    XdgOpener opener("/nonexistent/xdg-open");
    auto started = opener.open_path("/tmp");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace pm::platform
