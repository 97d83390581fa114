// The command-line tool run from a terminal drives the running program through its management
// API: it is no child of the program, so it finds the address and the token in
// management-api.json, which the program removes when it exits.
#include "e2e/program.hpp"
#include "pm/base64.hpp"
#include "pm/json.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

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


// The fixture adds nothing to the temporary home, so each test installs the tool itself, runs it
// through test::run_program_cli and judges the exit code and the text it left in a file. Two of
// the tests start the program first; the help and mistakes tests leave it off on purpose.
class ManagementCliEndToEnd : public test::TempHomeTest {};

// The tool as the program installs it.
void install_cli(const fs::path& data_dir) {
    // create_directories accepts a directory that is already there, but copy_file throws when its
    // target exists, so this helper can run only once for each home.
    fs::create_directories(data_dir / "bin");
    fs::copy_file(test::source_dir() / "resources" / "cli" / "brantovo.js", data_dir / "bin" / "brantovo");
    ::chmod((data_dir / "bin" / "brantovo").c_str(), 0755);
}

// What an unknown command's answer lists.
const std::string kCommands = "task, cron, goal, thought, im, agent, session, space, plugin, mcp, runtime and version";

// One program serves the whole table of commands, then the help is compared with what the tool
// really answers, and last the program is ended to see that the address file goes and the tool
// notices.
TEST_F(ManagementCliEndToEnd, ThoughtsAndTasksFromATerminal) {
    install_cli(home.data_dir());

    auto out = home.path() / "program.log";
    Program program(home.path(), out);
    auto address_file = home.data_dir() / "management-api.json";
    // The file may exist for a moment before its content does, so the wait asks for both. Running
    // the tool earlier could find no address to use.
    ASSERT_TRUE(wait_until([&] { return fs::exists(address_file) && !read_file(address_file).empty(); }, 30s))
        << read_file(out);
    // The word struct is needed here, since stat is also the name of the function called on the
    // next line.
    struct stat st {};
    ASSERT_EQ(::stat(address_file.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. What remains must be read and write for the
    // owner alone, because the file holds the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Here code is the exit status of the tool, and contains is a piece of text that may stand
    // anywhere in its answer, error messages included.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string contains;
    };
    // The rows run in order against one program and build on each other. The thought made with
    // #cli is found by the tag CLI, so case does not matter; the empty task list has to be asked
    // for before the first create-direct; and cron list later shows that same task. In the
    // intervalMinutes row the missing quotes around 5 prove a number, and the comma after it rules
    // out 50.
    const Case cases[] = {
        {{"thought", "create", "--content", "from the terminal #cli"}, 0, "\"content\": \"from the terminal #cli\""},
        {{"thought", "list", "--tag", "CLI"}, 0, "from the terminal #cli"},
        {{"task", "list"}, 0, "\"tasks\": []"},
        {{"task", "create-direct", "--json",
          R"({"name":"from cli","executor":"agent","workspaceId":"w","workspacePath":"/tmp","taskMdContent":"t","executionMode":"once"})"},
         0, "\"name\": \"from cli\""},
        {{"task", "list", "--status", "todo"}, 0, "\"name\": \"from cli\""},
        {{"task", "get"}, 1, "Error: brantovo task get needs --id <text>\n"},
        {{"task", "get", "--id", "nope"}, 1, "\"ok\": false"},
        {{"cron", "list"}, 0, "\"name\": \"from cli\""},
        // A number field's flag goes as a number.
        {{"task", "create-direct", "--name", "every five minutes", "--executor", "agent", "--workspaceId", "w",
          "--workspacePath", "/tmp", "--taskMdContent", "t", "--executionMode", "recurring", "--intervalMinutes", "5"},
         0, "\"intervalMinutes\": 5,"},
        {{"im", "channels"}, 0, "\"channels\": []"},
        {{"agent", "runtime-status"}, 0, "\"agents\": {}"},
        {{"mcp", "remove-references", "--serverId", "fs"}, 0, "\"taskUpdated\": 0"},
        {{"plugin", "list"}, 0, "\"plugins\": []"},
        {{"agent", "stop-channel", "--agentId", "a1", "--channelId", "c1"}, 0, "\"stopped\": false"},
        {{"agent", "stop-channels", "--agentId", "a1"}, 0, "\"stoppedChannels\": 0"},
        {{"im", "mirror", "--sessionId", "s1", "--role", "user", "--text", "hi"}, 0, "\"mirrored\": false"},
        // Words the program has no route for.
        {{"task", "creat"}, 1, "Error: unknown command 'task creat'; the commands are " + kCommands + "; see pellomarix --help\n"},
        {{"task", "create", "--name", "x"}, 1, "Error: unknown command 'task create'; the commands are " + kCommands + "; see pellomarix --help\n"},
        {{"space", "issue", "frob", "--space", "s"}, 1, "Error: unknown command 'space issue frob'; the commands are " + kCommands + "; see pellomarix --help\n"},
        {{"status"}, 1, "Error: unknown command 'status'; the commands are " + kCommands + "; see pellomarix --help\n"},
        {{"task"}, 1, "Error: 'task' needs a command word, e.g. brantovo task list\n"},
        // The reserved words without commands say which words there are.
        {{"status"}, 1, "; the commands are " + kCommands},
        {{"tool"}, 1, "; the commands are " + kCommands},
        {{"model"}, 1, "; the commands are " + kCommands},
        {{"skill"}, 1, "; the commands are " + kCommands},
        {{"vision"}, 1, "; the commands are " + kCommands},
        {{"config"}, 1, "; the commands are " + kCommands},
        {{"reload"}, 1, "; the commands are " + kCommands},
        {{"widget"}, 1, "; the commands are " + kCommands},
        {{"diagnose"}, 1, "; the commands are " + kCommands},
        {{"version"}, 0, "0.4.4\n"},
    };
    // The checks in the loop are EXPECT_ macros, so a failing row does not hide the results of the
    // rows after it.
    for (const auto& c : cases) {
        // Some rows have a single word, so the second is read only when it exists. The first is
        // read unchecked, which means that a row needs at least one word.
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        auto answer = home.path() / "cli.txt";
        EXPECT_EQ(test::run_program_cli(home.path(), c.args, answer), c.code) << read_file(answer);
        EXPECT_NE(read_file(answer).find(c.contains), std::string::npos) << read_file(answer);
    }
    EXPECT_NE(test::read_unified_log(home.data_dir()).find("[App] Management API started on port "), std::string::npos);

    // The help lists only words that answer: each alone is a command or asks for one.
    auto help = home.path() / "help.txt";
    ASSERT_EQ(test::run_program_cli(home.path(), {"--help"}, help), 0) << read_file(help);
    std::istringstream lines(read_file(help));
    std::vector<std::string> listed;
    bool in_commands = false;
    // The words are taken from the block between the Commands: heading and the next empty line.
    // Each entry starts after two blanks and ends at the next blank: in "  space    Dazo Zerer"
    // the search from position 2 finds 7, so five characters are cut out, "space". An entry with
    // no further blank is taken to its end.
    for (std::string line; std::getline(lines, line);) {
        if (line == "Commands:") in_commands = true;
        else if (line.empty()) in_commands = false;
        else if (in_commands) listed.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    // Without this floor, a changed heading or layout would leave the list empty and the loop
    // below would pass without checking a word.
    EXPECT_GE(listed.size(), 10u) << read_file(help);
    for (const auto& word : listed) {
        SCOPED_TRACE(word);
        auto answer = home.path() / "word.txt";
        // The exit code is left out of the judgement, because a group word alone, such as task,
        // rightly ends with 1 while asking for a command word.
        test::run_program_cli(home.path(), {word}, answer);
        EXPECT_EQ(read_file(answer).find("unknown command"), std::string::npos) << read_file(answer);
    }
    // These words were refused as unknown in the table above, so the help must not offer them.
    for (const char* word : {"status", "reload", "diagnose", "config", "model", "tool"})
        EXPECT_EQ(std::find(listed.begin(), listed.end(), word), listed.end()) << word;

    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(program.wait_exit(20s));
    // The file is looked for only after the exit has been waited for, since it is removed as part
    // of ending.
    EXPECT_FALSE(fs::exists(address_file));
    auto after = home.path() / "after.txt";
    // The same command answered 0 while the program ran. Now 2 stands for no running program,
    // apart from the 1 of a command that was refused.
    EXPECT_EQ(test::run_program_cli(home.path(), {"task", "list"}, after), 2) << read_file(after);
}

// `--help` or `-h` anywhere asks for help, which needs no running program: after a group it lists
// the group's commands, after a command that command's fields.
TEST_F(ManagementCliEndToEnd, HelpOfTheToolItsGroupsAndItsCommands) {
    install_cli(home.data_dir());
    // Unlike the table of the first test, a row here holds several pieces of text, and every one
    // of them must appear in the answer.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> contains;
    };
    // A help flag wins over running the command: the view row has its issue and space and still
    // prints usage, and --name x does not take --name off the Required list. A mistake still ends
    // with 1, followed by the usage of the nearest level that is known: the group for "task
    // creat", the whole tool for "status", the command for "task get t1". Pieces that begin with a
    // line break pin the text to the start of a line.
    const Case cases[] = {
        {{"--help"}, 0, {"Usage: brantovo <command> [options]\n", "\n  space    Dazo Zerer"}},
        {{"--verbose", "-h"}, 0, {"Usage: brantovo <command> [options]\n",
                                   "  --<key> <value>     a field of the request: a number or true|false where the "
                                   "command's field\n                      is one and the value parses so, otherwise text\n"}},
        {{"task", "--help"}, 0, {"Usage: brantovo task <command>", "\n  create-direct  ", "\n  turn authorize  "}},
        {{"space", "issue", "--help"}, 0, {"Usage: brantovo space issue <command>", "\n  view <issueId>  ", "\n  comment get  "}},
        {{"space", "issue", "view", "--help"}, 0,
         {"Usage: brantovo space issue view <issueId>", "Required:\n  --issueId <text>  (or in place of <issueId>)\n  --space <slug>\n"}},
        {{"space", "issue", "view", "ISSUE-1", "--space", "s", "-h"}, 0, {"Usage: brantovo space issue view <issueId>"}},
        {{"task", "create-direct", "--name", "x", "-h"}, 0,
         {"Required:\n  --name <text>\n  --executor user|agent\n  --workspaceId <text>\n  --workspacePath <text>\n"
          "  --taskMdContent <text>\n  --executionMode once|scheduled|recurring|loop\n\nOptional:\n  --description <text>\n",
          "A --key value field goes as a number or true|false where its field is one and the value parses\nso, "
          "otherwise as text; lists and objects go in --json"}},
        {{"cron", "runs", "--help"}, 0, {"Required:\n  --taskId <text>\n\nOptional:\n  --limit <number>\n"}},
        {{"task", "creat", "--help"}, 1, {"Error: unknown command 'task creat'\n", "Usage: brantovo task <command>"}},
        {{"status", "--help"}, 1, {"Error: unknown command 'status'\n", "Usage: brantovo <command> [options]\n"}},
        {{"task", "get", "t1", "--help"}, 1, {"Error: extra argument 't1' after brantovo task get\n", "Usage: brantovo task get "}},
    };
    for (const auto& c : cases) {
        // The whole argument list is printed on a failure, because many rows share their first two
        // words.
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto answer = home.path() / "help.txt";
        EXPECT_EQ(test::run_program_cli(home.path(), c.args, answer), c.code) << read_file(answer);
        for (const auto& text : c.contains) EXPECT_NE(read_file(answer).find(text), std::string::npos) << read_file(answer);
    }
}

// A command of the tool's table is checked before anything is sent: words after it (and its value)
// are extra arguments, and a required field left out is named by the flag its help shows; either
// way the command's help follows. With no program running, a request sent would answer exit code 2.
TEST_F(ManagementCliEndToEnd, MistakesInACommandAreNamedBeforeAnythingIsSent) {
    install_cli(home.data_dir());
    const std::string not_running = "Error: the Pellomarix desktop program is not running (no management API address); "
                                    "start it with `make run` or build/bin/pellomarix\n";
    // The text is compared from its first character, so nothing may be printed ahead of the error.
    // Code 1 means the tool refused the command by itself; code 2 means it got as far as looking
    // for the program.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string starts;
    };
    // Fields count wherever they are given. In the create-direct row the JSON brings three and a
    // flag the fourth, so only taskMdContent and executionMode are named as left out. In "issue
    // view i1 i2" the first word fills issueId and only i2 is extra; in the update row t1 belongs
    // to --id, so the extras start at now. "task frob" ends with 2, as a command outside the table
    // is not refused here but left for the program to answer.
    const Case cases[] = {
        {{"space", "whoami", "--json"}, 1,
         "Error: brantovo space whoami needs --space <slug>\n\nUsage: brantovo space whoami [--key value]"},
        {{"space", "issue", "complete", "i1", "--space", "s"}, 1,
         "Error: extra argument 'i1' after brantovo space issue complete\n\nUsage: brantovo space issue complete [--key value]"},
        {{"space", "issue", "view", "i1", "i2", "--space", "s"}, 1,
         "Error: extra argument 'i2' after brantovo space issue view <issueId>\n\nUsage: brantovo space issue view <issueId>"},
        {{"space", "issue", "view", "--space", "s"}, 1, "Error: brantovo space issue view needs --issueId <text>\n\n"},
        {{"space", "attachment", "add", "--space", "s", "--issueId", "i1"}, 1,
         "Error: brantovo space attachment add needs --file <path>\n\n"},
        {{"space", "issue", "comment", "--issueId", "i1", "--json"}, 1,
         "Error: brantovo space issue comment needs --body <text>, --space <slug>\n\n"},
        {{"task", "get", "t1"}, 1, "Error: extra argument 't1' after brantovo task get\n\nUsage: brantovo task get [--key value]"},
        {{"task", "update", "--id", "t1", "now", "please"}, 1, "Error: extra arguments 'now', 'please' after brantovo task update\n\n"},
        {{"goal", "turn", "finalize", "--sessionId", "s", "--goalId", "g", "--queueId", "q"}, 1,
         "Error: brantovo goal turn finalize needs --success true|false\n\n"},
        {{"task", "create-direct", "--json", R"({"name":"x","executor":"agent","workspaceId":"w"})", "--workspacePath", "/tmp"},
         1, "Error: brantovo task create-direct needs --taskMdContent <text>, --executionMode once|scheduled|recurring|loop\n\n"},
        // A file that cannot be read, a number that is none, a flag given twice.
        {{"space", "issue", "create", "--space", "s", "--title", "T", "--body-file", "nope.md"}, 1,
         "Error: cannot read --body-file nope.md: no such file\n"},
        {{"cron", "create", "--message", "m", "--workspacePath", "/tmp", "--intervalMinutes", "abc"}, 1,
         "Error: --intervalMinutes needs a number\n\nUsage: brantovo cron create"},
        {{"task", "list", "--includeDeleted", "maybe"}, 1, "Error: --includeDeleted needs true or false\n"},
        {{"task", "get", "--id", "a", "--id", "b"}, 1, "Error: --id is given twice\n"},
        {{"space", "issue", "create", "--space", "s", "--space", "t", "--title", "T"}, 1, "Error: --space is given twice\n"},
        // Complete commands go on to be sent; the files of an upload repeat on purpose.
        {{"space", "attachment", "add", "--space", "s", "--issueId", "i1", "--file", "a.txt", "--file", "b.txt"}, 2,
         not_running},
        {{"space", "issue", "view", "i1", "--space", "s"}, 2, not_running},
        {{"space", "attachment", "add", "--space", "s", "--issueId", "i1", "--file", "a.txt"}, 2, not_running},
        {{"task", "get", "--json", R"({"id":"t1"})"}, 2, not_running},
        {{"task", "frob", "t1"}, 2, not_running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto answer = home.path() / "cli.txt";
        EXPECT_EQ(test::run_program_cli(home.path(), c.args, answer), c.code) << read_file(answer);
        // The texts end early on purpose in most rows, often at the start of the usage that
        // follows, so the rest of the help can change without touching this table.
        EXPECT_TRUE(read_file(answer).starts_with(c.starts)) << read_file(answer);
    }
}

// A plugin channel of an agent runs on the bridge's test platform; from a terminal the tool lists
// it, reports it and sends a picture into one of its chats, which the bridge receives whole.
TEST_F(ManagementCliEndToEnd, PluginChannelFromATerminal) {
    const fs::path workspace = home.path() / "ws";
    fs::create_directories(workspace);
    install_cli(home.data_dir());
    // The stream is a temporary, closed at the end of this statement, so config.json is complete
    // on disk before the program starts and reads its agent and channel.
    std::ofstream(home.data_dir() / "config.json")
        << R"({"agents":[{"id":"a1","name":"Helper","enabled":true,"workspacePath":")" + workspace.string() +
               R"(","channels":[{"id":"oc1","type":"openclaw:wx","enabled":true,"openclawPluginId":"wx"}]}]})";
    const auto bridge_log = home.path() / "bridge.jsonl";
    auto out = home.path() / "program.log";
    Program program(home.path(), out, {"PELLOMARIX_STANDIN_TEST=1", "PELLOMARIX_STANDIN_BRIDGE_LOG=" + bridge_log.string()});
    const auto answer = home.path() / "cli.txt";
    // Each call runs the tool to its end and gives back the exit code with the text. The calls
    // share one answer file, so the failure messages that read it show the latest call.
    auto cli = [&](std::vector<std::string> args) {
        int code = test::run_program_cli(home.path(), args, answer);
        return std::make_pair(code, read_file(answer));
    };
    // The channel comes online some time after the start, so the tool is asked again and again for
    // up to 60 seconds. With only one channel configured, any online status in the answer is that
    // channel's.
    ASSERT_TRUE(wait_until([&] { return cli({"im", "channels"}).second.find("\"status\": \"online\"") != std::string::npos; },
                           60s))
        << read_file(answer) << read_file(out);
    auto [listed_code, listed] = cli({"im", "channels"});
    EXPECT_EQ(listed_code, 0);
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object. The assertion then prints the text instead of the parser throwing out of the test.
    auto channels = nlohmann::json::parse(listed, nullptr, false);
    ASSERT_TRUE(channels.is_object()) << listed;
    // Comparing the whole dump also catches an extra channel or field. It works as plain text
    // because nlohmann::json keeps object keys sorted and dump() without arguments adds no blanks.
    // The botId is the channel's id, oc1, while the name is the agent's.
    EXPECT_EQ(channels["channels"].dump(),
              R"([{"agentName":"Helper","botId":"oc1","name":"Helper","platform":"openclaw:wx","status":"online"}])");
    auto [status_code, status] = cli({"agent", "runtime-status"});
    EXPECT_EQ(status_code, 0);
    auto agents = nlohmann::json::parse(status, nullptr, false);
    ASSERT_TRUE(agents.is_object()) << status;
    // On a value that is not const, operator[] adds a null for a key that is absent, so a missing
    // agent or channel shows up as a failed comparison.
    EXPECT_EQ(agents["agents"]["a1"]["channels"][0]["channelType"], "openclaw:wx") << status;

    // A small PNG, whose Base64 the bridge's request log keeps whole.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
    const auto picture = home.path() / "pic.png";
    // Binary mode keeps the bytes as they are, and the temporary stream is closed before the tool
    // is told to read the file.
    std::ofstream(picture, std::ios::binary) << png;
    auto [sent_code, sent] = cli({"im", "send-media", "--botId", "oc1", "--chatId", "chat-1", "--platform", "openclaw:wx",
                                  "--filePath", picture.string(), "--caption", "look"});
    EXPECT_EQ(sent_code, 0) << sent;
    EXPECT_NE(sent.find("\"fileName\": \"pic.png\""), std::string::npos) << sent;
    EXPECT_NE(sent.find("\"fileSize\": 33"), std::string::npos) << sent;
    std::optional<nlohmann::json> media;
    // Each round reads the log again from its start, since the bridge may still be writing. A last
    // line caught half written does not parse and is passed over until a later round finds it
    // whole.
    ASSERT_TRUE(wait_until([&] {
        std::ifstream in(bridge_log);
        for (std::string line; std::getline(in, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            // The object check has to come first, because value() throws on anything else, a
            // discarded line included.
            if (entry.is_object() && entry.value("path", "") == "/send-media") media = entry["body"];
        }
        return media.has_value();
    })) << read_file(bridge_log);
    EXPECT_EQ((*media)["chatId"], "chat-1");
    EXPECT_EQ((*media)["type"], "image");
    EXPECT_EQ((*media)["filename"], "pic.png");
    EXPECT_EQ((*media)["caption"], "look");
    auto bytes = pm::base64_decode((*media).value("data", ""));
    ASSERT_TRUE(bytes.has_value()) << media->dump();
    // Comparing the decoded bytes with the source shows that nothing was cut or changed on the way
    // through the tool, the program and the bridge.
    EXPECT_EQ(*bytes, png);

    // The program's own settings and the home's secrets never leave.
    fs::create_directories(home.path() / ".ssh");
    std::ofstream(home.path() / ".ssh" / "notes.txt") << "PRIVATE KEY";
    // Both files exist and can be read, so the refusal is about where they lie or what they hold,
    // not about a missing file.
    for (const auto& secret : {home.data_dir() / "config.json", home.path() / ".ssh" / "notes.txt"}) {
        SCOPED_TRACE(secret.string());
        auto [refused_code, refused] = cli({"im", "send-media", "--botId", "oc1", "--chatId", "chat-1", "--platform", "x",
                                            "--filePath", secret.string()});
        EXPECT_EQ(refused_code, 1);
        EXPECT_NE(refused.find("Permission denied (protected application file)"), std::string::npos) << refused;
    }
    // The count is taken after both refused commands have answered. A total of 1 means neither of
    // them reached the bridge, which the error text alone would not prove.
    std::size_t media_sent = 0;
    std::ifstream log_in(bridge_log);
    for (std::string line; std::getline(log_in, line);) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        // The condition is a bool, so a matching line adds 1 and any other line adds 0.
        media_sent += entry.is_object() && entry.value("path", "") == "/send-media";
    }
    EXPECT_EQ(media_sent, 1u);  // the picture alone

    // Stopping the running channel shuts its bridge down; config.json still enables it, so the
    // channel monitor starts it again.
    auto [stop_code, stopped] = cli({"agent", "stop-channel", "--agentId", "a1", "--channelId", "oc1"});
    EXPECT_EQ(stop_code, 0) << stopped;
    // In the first test the same command answered false, as no such channel was running there;
    // true shows that a live one was found and stopped.
    EXPECT_NE(stopped.find("\"stopped\": true"), std::string::npos) << stopped;
    EXPECT_TRUE(wait_until([&] { return cli({"im", "channels"}).second.find("\"status\": \"online\"") != std::string::npos; },
                           60s))
        << read_file(answer) << read_file(out);

    ::kill(program.pid(), SIGTERM);
    // The program has to end within 20 seconds even with a plugin channel online.
    EXPECT_TRUE(program.wait_exit(20s));
}

} // namespace
