// The command-line tool run from a terminal drives the running program through its management
// API: it is no child of the program, so it finds the address and the token in
// management-api.json, which the program removes when it exits.
#include "e2e/program.hpp"
#include "pm/json.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using test::wait_until;
using namespace std::chrono_literals;

namespace {


class ManagementCliEndToEnd : public test::TempHomeTest {};

TEST_F(ManagementCliEndToEnd, ThoughtsAndTasksFromATerminal) {
    // The tool as the program installs it.
    fs::create_directories(home.data_dir() / "bin");
    fs::copy_file(test::source_dir() / "resources" / "cli" / "brantovo.js", home.data_dir() / "bin" / "brantovo");
    ::chmod((home.data_dir() / "bin" / "brantovo").c_str(), 0755);

    auto out = home.path() / "program.log";
    Program program(home.path(), out);
    auto address_file = home.data_dir() / "management-api.json";
    ASSERT_TRUE(wait_until([&] { return fs::exists(address_file) && !read_file(address_file).empty(); }, 30s))
        << read_file(out);
    struct stat st {};
    ASSERT_EQ(::stat(address_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string contains;
    };
    const Case cases[] = {
        {{"thought", "create", "--content", "from the terminal #cli"}, 0, "\"content\": \"from the terminal #cli\""},
        {{"thought", "list", "--tag", "CLI"}, 0, "from the terminal #cli"},
        {{"task", "list"}, 0, "\"tasks\": []"},
        {{"task", "create-direct", "--json",
          R"({"name":"from cli","executor":"agent","workspaceId":"w","workspacePath":"/tmp","taskMdContent":"t","executionMode":"once"})"},
         0, "\"name\": \"from cli\""},
        {{"task", "list", "--status", "todo"}, 0, "\"name\": \"from cli\""},
        {{"task", "get"}, 1, "Failed to deserialize query string: missing field `id`"},
        {{"task", "get", "--id", "nope"}, 1, "\"ok\": false"},
        {{"cron", "list"}, 0, "\"name\": \"from cli\""},
        {{"im", "channels"}, 0, "\"channels\": []"},
        {{"agent", "runtime-status"}, 0, "\"agents\": {}"},
        {{"mcp", "remove-references", "--serverId", "fs"}, 0, "\"taskUpdated\": 0"},
        {{"plugin", "list"}, 0, "\"plugins\": []"},
        {{"agent", "stop-channel", "--agentId", "a1", "--channelId", "c1"}, 0, "\"stopped\": false"},
        {{"agent", "stop-channels", "--agentId", "a1"}, 0, "\"stoppedChannels\": 0"},
        {{"im", "mirror", "--sessionId", "s1", "--role", "user", "--text", "hi"}, 0, "\"mirrored\": false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        auto answer = home.path() / "cli.txt";
        EXPECT_EQ(test::run_program_cli(home.path(), c.args, answer), c.code) << read_file(answer);
        EXPECT_NE(read_file(answer).find(c.contains), std::string::npos) << read_file(answer);
    }
    EXPECT_NE(test::read_unified_log(home.data_dir()).find("[App] Management API started on port "), std::string::npos);

    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(program.wait_exit(20s));
    EXPECT_FALSE(fs::exists(address_file));
    auto after = home.path() / "after.txt";
    EXPECT_EQ(test::run_program_cli(home.path(), {"task", "list"}, after), 2) << read_file(after);
}

} // namespace
