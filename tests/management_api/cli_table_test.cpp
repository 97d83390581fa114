// The command-line tool's own table of commands (resources/cli/brantovo.js), which its help prints,
// against the routes that answer them: each command names a route of this server by the method the
// tool sends, each group the tool lists has no route the table leaves out, and the fields the help
// calls required and optional are the ones the route's reader takes; and the tool itself, run
// against this server, sends a --key value of a number or boolean field as one.
#include "management_fixture.hpp"

#include "management_api/routes.hpp"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace pm::management_api {
namespace {

using nlohmann::json;
using test::Reply;

// The table as the tool holds it: node requires the script, which then only exports it.
json tool_commands() {
    const auto script = (pm::test::source_dir() / "resources/cli/brantovo.js").string();
    const std::string line = "/usr/bin/node -e 'process.stdout.write(JSON.stringify(require(process.argv[1]).commands))' '" +
                             script + "'";
    std::string out;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    return json::parse(out, nullptr, false);
}

std::string percent_encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
    }
    return out;
}

// A value the reader takes for a field of `type`: enumerated words give their first.
json valid_value(const std::string& type) {
    if (type == "number") return 1;
    if (type == "boolean") return true;
    if (type == "list") return json::array();
    if (type == "object" || type == "json") return json::object();
    if (type == "text") return "x";
    return type.substr(0, type.find('|'));
}

// A value of another kind, which the reader refuses; none for a field that takes any JSON, or
// for text in a query (which is all text).
std::optional<json> wrong_value(const std::string& type, bool query) {
    if (type == "json") return std::nullopt;
    if (type == "number" || type == "boolean" || type == "list" || type == "object") return "x";
    if (query) return std::nullopt;
    return 12345;
}

struct ToolAnswer {
    int code = -1;
    std::string out, err;
};

class CliCommandTable : public test::ManagementFixture {
protected:
    // The tool run by node from a terminal of this home, which finds this server.
    ToolAnswer tool(std::vector<std::string> args) {
        const auto out = home_.path() / "tool-out.txt", err = home_.path() / "tool-err.txt";
        args.insert(args.begin(), {"/usr/bin/node", (pm::test::source_dir() / "resources/cli/brantovo.js").string()});
        std::vector<std::string> env{"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin",
                                     "BRANTOVO_MANAGEMENT_PORT=" + std::to_string(port_)};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        ToolAnswer answer;
        if (spawned != 0) return answer;
        int status = 0;
        ::waitpid(pid, &status, 0);
        answer.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        auto read = [](const std::filesystem::path& file) {
            std::ostringstream text;
            text << std::ifstream(file).rdbuf();
            return text.str();
        };
        answer.out = read(out);
        answer.err = read(err);
        return answer;
    }

    Reply send(const json& command, const json& fields) {
        const std::string path = command["path"];
        if (command["method"] == "POST") return post(path, fields);
        std::string query;
        for (const auto& [key, value] : fields.items()) {
            const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
            query += (query.empty() ? "?" : "&") + key + "=" + percent_encoded(text);
        }
        return get(path + query);
    }
};

TEST_F(CliCommandTable, EveryCommandIsARouteAndItsHelpNamesTheRoutesFields) {
    const json commands = tool_commands();
    ASSERT_TRUE(commands.is_array() && commands.size() > 50) << commands.dump();

    std::set<std::pair<std::string, std::string>> named;
    std::set<std::string> groups;
    for (const auto& command : commands) {
        const std::string words = command["words"].dump();
        SCOPED_TRACE(words);
        groups.insert(command["words"][0].get<std::string>());
        if (!command.contains("path")) continue;  // answered by the tool itself
        const std::string method = command["method"], path = command["path"];
        named.insert({method, path});
        const auto& table = management_route_table();
        auto route = std::find_if(table.begin(), table.end(),
                                  [&](const RouteSpec& r) { return r.method == method && r.path == path; });
        ASSERT_NE(route, table.end()) << method << " " << path;
        EXPECT_NE(route->input, RouteInput::unavailable) << path;

        const bool query = method == "GET";
        json base = json::object();
        for (const auto& field : command["required"]) base[field["name"].get<std::string>()] = valid_value(field["type"]);
        if (query)
            for (auto& [key, value] : base.items())
                if (!value.is_string()) value = value.dump();

        for (const auto& field : command["required"]) {
            const std::string name = field["name"];
            SCOPED_TRACE("without " + name);
            json fields = base;
            fields.erase(name);
            Reply reply = send(command, fields);
            EXPECT_TRUE(reply.status == 400 || reply.status == 422) << reply.status << " " << reply.body;
            EXPECT_NE(reply.body.find("missing field `" + name + "`"), std::string::npos) << reply.body;
        }
        for (const auto& list : {command["required"], command["optional"]}) {
            for (const auto& field : list) {
                const std::string name = field["name"];
                auto wrong = wrong_value(field["type"], query);
                if (!wrong) continue;
                SCOPED_TRACE(name + " of another kind");
                json fields = base;
                fields[name] = *wrong;
                Reply reply = send(command, fields);
                EXPECT_TRUE(reply.status == 400 || reply.status == 422) << reply.status << " " << reply.body;
                EXPECT_NE(reply.body.find(name + ": "), std::string::npos) << reply.body;
            }
        }
    }

    // The groups' routes the table leaves out.
    for (const auto& route : management_route_table()) {
        const std::string path(route.path);
        const std::string group = path.substr(5, path.find('/', 5) - 5);  // after "/api/"
        if (groups.contains(group))
            EXPECT_TRUE(named.contains({std::string(route.method), path})) << route.method << " " << path;
    }
}

// A --key value flag of a number or boolean field goes as a number or a boolean where its text
// is one, so the route's reader takes it; a text that is none is refused before anything is sent,
// naming the flag and its type, but for an integer too large to be exact, which goes as text for
// the reader to refuse. A text field keeps a number's text, and --json's values go as they are
// written.
TEST_F(CliCommandTable, FlagsOfNumberAndBooleanFieldsGoAsTheirType) {
    const ToolAnswer created = tool({"task", "create-direct", "--name", "5", "--executor", "agent", "--workspaceId", "w",
                                     "--workspacePath", workspace_, "--taskMdContent", "t", "--executionMode", "recurring",
                                     "--intervalMinutes", "30"});
    ASSERT_EQ(created.code, 0) << created.err << created.out;
    const json task = json::parse(created.out, nullptr, false)["task"];
    EXPECT_EQ(task["name"], "5") << created.out;
    EXPECT_EQ(task["intervalMinutes"], 30) << created.out;
    const std::string id = task.value("id", "");
    const std::string space_ws = "--workspacePath=" + workspace_;
    // A Space body the reader took reaches the Space service, which this server has not.
    const std::string space_off = "\"error\": \"Dazo Zerer is not available in this build\"";

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string contains;
    };
    const Case cases[] = {
        {{"task", "update", "--id", id, "--intervalMinutes", "5"}, 0, R"("intervalMinutes": 5,)"},
        {{"task", "update", "--id", id, "--intervalMinutes=7", "--name", "10"}, 0, R"("intervalMinutes": 7,)"},
        {{"task", "update", "--id", id, "--intervalMinutes", "five"}, 1, "Error: --intervalMinutes needs a number\n"},
        {{"task", "update", "--id", id, "--intervalMinutes", "99999999999999999999"}, 1,
         R"(intervalMinutes: invalid type: string "99999999999999999999")"},
        {{"task", "update", "--id", id, "--json", R"({"intervalMinutes":"5"})"}, 1, R"(intervalMinutes: invalid type: string "5")"},
        {{"task", "update", "--id", id, "--json", R"({"intervalMinutes":"5"})", "--intervalMinutes", "6"}, 0,
         R"("intervalMinutes": 6,)"},
        {{"task", "update", "--id", id, "--clearProviderOverride", "true"}, 0, R"("ok": true)"},
        {{"task", "update", "--id", id, "--clearProviderOverride", "yes"}, 1,
         "Error: --clearProviderOverride needs true or false\n"},
        {{"space", "issue", "list", "--space", "s", space_ws, "--limit", "5", "--humanOnly", "false"}, 1, space_off},
        {{"space", "issue", "list", "--space", "s", space_ws, "--limit", "five"}, 1, "Error: --limit needs a number\n"},
        {{"space", "goal", "list", "--space", "s", space_ws, "--includeArchived"}, 1, space_off},
        {{"space", "goal", "list", "--space", "s", space_ws, "--includeArchived", "no"}, 1,
         "Error: --includeArchived needs true or false\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ToolAnswer answer = tool(c.args);
        EXPECT_EQ(answer.code, c.code) << answer.err << answer.out;
        EXPECT_NE((answer.out + answer.err).find(c.contains), std::string::npos) << answer.err << answer.out;
    }
    const Reply updated = get("/api/task/get?id=" + id);
    EXPECT_EQ(updated.json()["task"].value("name", ""), "10") << updated.body;
    EXPECT_EQ(updated.json()["task"].value("intervalMinutes", 0), 6) << updated.body;
}

} // namespace
} // namespace pm::management_api
