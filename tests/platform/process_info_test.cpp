#include "platform/process_info.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace pm::platform;

namespace {

TEST(ProcessInfo, ReadsAChildAndItsParent) {
    const char* argv[] = {"sleep", "30", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    std::optional<ProcessInfo> info;
    for (int i = 0; i < 200; ++i) {
        info = read_process(pid);
        if (info && info->args.size() == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(info);
    EXPECT_EQ(info->parent, getpid());
    EXPECT_EQ(info->name, "sleep");
    EXPECT_EQ(info->args, (std::vector<std::string>{"sleep", "30"}));
    ASSERT_TRUE(info->exe);
    EXPECT_TRUE(info->exe->ends_with("sleep"));
    auto children = child_pids(getpid());
    EXPECT_NE(std::find(children.begin(), children.end(), pid), children.end());
    EXPECT_TRUE(process_exists(pid));

    ASSERT_TRUE(kill_process(pid));
    int status;
    waitpid(pid, &status, 0);
    EXPECT_FALSE(read_process(pid));
    EXPECT_TRUE(refresh_existing({pid, getpid()}) == std::vector<pid_t>{getpid()});
    EXPECT_FALSE(kill_process(pid));

    auto all = list_processes();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const ProcessInfo& p) { return p.pid == getpid(); }));
}

TEST(ProcessInfo, SystemTexts) {
    EXPECT_TRUE(host_name().has_value());
    EXPECT_TRUE(os_version().has_value());
}

} // namespace
