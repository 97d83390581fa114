/*
 * Tests how the current branch of a workspace is found, against repositories made by the real git.
 * Where a case needs a repository the git helper prepares it, and then run_git_branch or the
 * command's JSON reply is compared. Having no answer is a null branch, while a bad workspace path
 * is an error.
 */
#include "workspace_files/git_branch.hpp"

#include "command_call.hpp"
#include "platform/trash.hpp"
#include "support/recording_opener.hpp"
#include "support/scoped_env.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

class GitBranch : public test::WorkspaceTest {
protected:
    // Runs the real git in the workspace; identity and config come from here, not the machine.
    void git(const std::string& args) {
        // args is pasted into a shell line, so it must already be quoted where the shell needs it.
        // The output is thrown away and only the exit status counts.
        const std::string command = "cd '" + ws.string() + "' && git -c user.name=t -c user.email=t@example.invalid " +
                                    args + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << args;
    }
    std::string branch_reply() {
        ipc::Registry registry;
        pm::test::RecordingOpener opener;
        platform::FreedesktopTrash trash{home.path() / "Trash"};
        WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
        register_workspace_file_commands(registry, services);
        return test::ok_dump(test::call_command(registry, "cmd_workspace_git_branch", {{"workspace", ws.string()}}));
    }
    // No repository above the temporary home is ever found.
    pm::test::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", fs::temp_directory_path().string()};
    // Both variables are set in the test process, so a git started by the code under test inherits
    // them just as the helper's does.
    pm::test::ScopedEnv no_system_config{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST_F(GitBranch, NotARepository) {
    EXPECT_EQ(run_git_branch(ws), std::nullopt);
    EXPECT_EQ(branch_reply(), R"({"branch":null})");
}

TEST_F(GitBranch, BranchAndDetachedHead) {
    // Naming the branch here makes the result independent of git's default name. The detach
    // further down needs the commit, since HEAD must then point at one.
    git("init -q -b trunk");
    git("commit -q --allow-empty -m first");
    EXPECT_EQ(run_git_branch(ws), "trunk");
    write(ws / "sub" / "f.txt", "x");
    EXPECT_EQ(run_git_branch(ws / "sub"), "trunk");
    EXPECT_EQ(branch_reply(), R"({"branch":"trunk"})");
    git("checkout -q --detach");
    EXPECT_EQ(run_git_branch(ws), "HEAD");
}

TEST_F(GitBranch, WithoutGitOnThePath) {
    git("init -q -b trunk");
    git("commit -q --allow-empty -m first");
    fs::create_directories(home.path() / "empty-bin");
    // Set only after the repository exists, because the helper finds git through PATH too. The
    // empty result then comes from the missing program, not from a missing repository.
    pm::test::ScopedEnv path{"PATH", (home.path() / "empty-bin").string()};
    EXPECT_EQ(run_git_branch(ws), std::nullopt);
}

TEST_F(GitBranch, RootIsValidatedFirst) {
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    WorkspaceFileServices services{opener, trash, {}, {}, {}, home.path()};
    register_workspace_file_commands(registry, services);
    // A missing folder is an error, not the null branch that a plain folder gets.
    EXPECT_EQ(test::error_of(test::call_command(registry, "cmd_workspace_git_branch",
                                                {{"workspace", (home.path() / "missing").string()}})),
              "Workspace path is not a directory or does not exist: " + (home.path() / "missing").string());
}

} // namespace
} // namespace pm::workspace_files
