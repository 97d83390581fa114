// The command-line tool's own table of commands (resources/cli/brantovo.js), which its help prints,
// against the routes that answer them: each command names a route of this server by the method the
// tool sends, each group the tool lists has no route the table leaves out, and the fields the help
// calls required and optional are the ones the route's reader takes.
#include "management_fixture.hpp"

#include "management_api/routes.hpp"

#include <cctype>
#include <cstdio>
#include <set>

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

class CliCommandTable : public test::ManagementFixture {
protected:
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

} // namespace
} // namespace pm::management_api
