/*
 * Checks the command-line mode at two levels. Mode selection, the resources folder and port
 * parsing are called as functions, while the rest runs the built program through the shell in a
 * temporary home. There a fixture tool takes the place of the installed one and records its
 * arguments and environment as JSON in the file named by PM_CLI_OUT, which the test reads back.
 * Tests that expect the tool to run must call install_tool first.
 */
#include "app/app_context.hpp"
#include "app/cli.hpp"
#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;
using namespace pm;

namespace {

TEST(CliMode, CommandWordsAnywhereSelectCliMode) {
    struct Case {
        std::vector<std::string> args;
        bool cli;
    };
    // Words are compared whole and by case, so tasks and Task do not count, and an unknown flag in
    // front does not hide a command. The word version selects this mode, while --version does not.
    const Case cases[] = {
        {{}, false},
        {{"task"}, true},
        {{"--unknown", "task"}, true},
        {{"--help"}, true},
        {{"x", "-h"}, true},
        {{"--version"}, false},
        {{"version"}, true},
        {{"tasks"}, false},
        {{"Task"}, false},
        {{"diagnose", "--json"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(app::is_cli_mode(c.args), c.cli);
    }
}

TEST(CliMode, ResourcesBesideTheExecutableFolder) {
    // Goes up two levels and adds Resources: /opt/app/bin/pellomarix gives /opt/app. The parent of
    // the root is the root itself, and a bare name has no folder to start from.
    EXPECT_EQ(app::cli::resources_dir_for("/opt/app/bin/pellomarix"), fs::path("/opt/app/Resources"));
    EXPECT_EQ(app::cli::resources_dir_for("/pellomarix"), fs::path("/Resources"));
    EXPECT_EQ(app::cli::resources_dir_for("pellomarix"), std::nullopt);
}

class CliRun : public test::TempHomeTest {
protected:
    // Both files sit beside the data folder, not in it, so capturing output does not create that
    // folder.
    fs::path out = home.path() / "cli-out.json";
    fs::path err = home.path() / "cli-err.txt";

    void install_tool() {
        fs::create_directories(home.data_dir() / "bin");
        fs::copy_file(test::source_dir() / "tests/app/fixtures/brantovo", home.data_dir() / "bin/brantovo");
    }
    // Runs the real program; returns its exit status (-1 for a signal).
    int run(const std::string& args, const std::string& env = "") {
        // Both proxy variables start as example.org, so a test can tell replacing the list from
        // adding to it. The env text comes later and can override these settings; args is left
        // unquoted so that the shell splits it and honours redirections.
        std::string cmd = "env HOME='" + home.path().string() + "' PM_CLI_OUT='" + out.string() +
                          "' NO_PROXY=example.org no_proxy=example.org " + env + " '" +
                          (test::build_dir() / "bin/pellomarix").string() + "' " + args + " 2>'" + err.string() +
                          "' </dev/null";
        int status = std::system(cmd.c_str());
        // The shell call returns a wait status, not an exit code: exit 3 arrives as 768 and has to
        // be unpacked.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    Json recorded() {
        std::ifstream in(out);
        std::stringstream s;
        s << in.rdbuf();
        return Json::parse(s.str());
    }
    std::string stderr_text() {
        std::ifstream in(err);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write_port(const std::string& text) {
        fs::create_directories(home.data_dir());
        std::ofstream(home.data_dir() / "sidecar.port") << text;
    }
};

TEST_F(CliRun, PassesArgumentsPortAndLoopbackNoProxy) {
    install_tool();
    // The newline must be trimmed, since the tool is expected to see exactly 31415.
    write_port("31415\n");
    EXPECT_EQ(run("--verbose task list"), 0);
    auto r = recorded();
    EXPECT_EQ(r["args"], Json::array({"--verbose", "task", "list"}));
    EXPECT_EQ(r["port"], "31415");
    const std::string loopback = "localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]";
    EXPECT_EQ(r["noProxy"], loopback);
    EXPECT_EQ(r["noProxyLower"], loopback);
}

TEST_F(CliRun, InvalidPortFilesLeaveThePortUnset) {
    install_tool();
    // One value above 65535, one negative, one that is no number and one empty. A bad port file
    // must not stop the tool, so the run still ends with 0.
    for (std::string text : {"70000", "-5", "abc", ""}) {
        SCOPED_TRACE(text);
        write_port(text);
        EXPECT_EQ(run("status", "BRANTOVO_PORT="), 0);
        EXPECT_EQ(app::cli::read_port_text(home.data_dir() / "sidecar.port"), std::nullopt);
    }
    // Surrounding blanks go, but the sign stays: the text is passed on as written, not as a
    // reformatted number.
    write_port(" +8080 \n");
    EXPECT_EQ(app::cli::read_port_text(home.data_dir() / "sidecar.port"), std::optional<std::string>("+8080"));
}

TEST_F(CliRun, ExitCodesOfTheTool) {
    install_tool();
    EXPECT_EQ(run("task --exit 3"), 3);
    // A tool ended by a signal is reported as 1. The helper would give -1 if the program itself
    // had been killed.
    EXPECT_EQ(run("task --kill"), 1);
}

// Before the tool is installed it says how to install it; the version needs no tool.
TEST_F(CliRun, MissingScriptGivesTheTwoLineMessage) {
    EXPECT_EQ(run("--help"), 1);
    EXPECT_EQ(stderr_text(),
              "Error: CLI script not found at ~/.pelloMarix/bin/brantovo\n"
              "Please launch the pelloMarix app (make run, or build/bin/pellomarix) and open its page once to "
              "initialize the CLI.\n");
    // The redirection travels inside the arguments and sends the version to the file the tool
    // would otherwise use.
    EXPECT_EQ(run("version >'" + out.string() + "'"), 0);
    std::ifstream printed(out);
    std::string version;
    std::getline(printed, version);
    EXPECT_EQ(version, app::kVersion);
    // Neither run may leave a log folder or take the application's lock.
    EXPECT_FALSE(fs::exists(home.data_dir() / "logs"));
    EXPECT_FALSE(fs::exists(home.data_dir() / "app.lock"));
}

} // namespace
