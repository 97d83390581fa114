// The management server over loopback: the order and texts of its refusals of unreadable
// input, the body limit, the caller check (Host, Origin, token, our own peers), the published
// address file, and the settings-change notice.
#include "management_fixture.hpp"

#include "core/process_cmd.hpp"
#include "management_api/caller_check.hpp"
#include "management_api/envelope.hpp"
#include "pm/json_read.hpp"
#include "support/blocking.hpp"

#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace pm::management_api {
namespace {

using namespace std::chrono_literals;
using test::Reply;

class ManagementServerTest : public test::ManagementFixture {};

TEST_F(ManagementServerTest, RefusesUnreadableRequestsInOrder) {
    struct Case {
        std::string_view method;
        std::string_view target;
        std::optional<std::string_view> content_type;
        std::string_view body;
        int status;
        std::string_view text;  // the whole body, or its start when it ends with "…"
    };
    const Case cases[] = {
        {"GET", "/api/nope", std::nullopt, "", 404, ""},
        {"GET", "/api/task/list/", std::nullopt, "", 404, ""},
        {"GET", "/api/task/create-direct", std::nullopt, "", 405, ""},
        {"POST", "/api/task/list", "text/plain", "{}", 405, ""},
        {"GET", "/api/space/list", std::nullopt, "", 405, ""},
        {"POST", "/api/task/delete", "text/plain", R"({"id":"x"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"POST", "/api/task/delete", std::nullopt, "", 415, "Expected request with `Content-Type: application/json`"},
        {"POST", "/api/task/delete", "application/json", R"({"id":)", 400,
         "Failed to parse the request body as JSON: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal at line 1 column 7"},
        {"POST", "/api/task/delete", "application/json", "{}", 422,
         "Failed to deserialize the JSON body into the target type: missing field `id` at line 1 column 2"},
        {"POST", "/api/task/delete", "application/json", R"({"id":1})", 422,
         "Failed to deserialize the JSON body into the target type: id: invalid type: integer `1`, expected a string at line 1 column 7"},
        {"POST", "/api/task/delete", "application/json", R"({"id":"a","id":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `id` at line 1 column 14"},
        {"POST", "/api/task/delete", "application/json", "[1]", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: array, expected an object at line 1 column 1"},
        {"POST", "/api/task/create-direct", "application/json", R"({"name":"n"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `executor` at line 1 column 12"},
        {"POST", "/api/task/create-direct", "application/json",
         R"({"name":"n","executor":"user","workspaceId":"w","workspacePath":"/w","taskMdContent":"t","executionMode":"once","tags":null})",
         422, "Failed to deserialize the JSON body into the target type: tags…"},
        {"POST", "/api/inbox/deliver", "application/json", R"({"message":{"messageId":1}})", 422,
         "Failed to deserialize the JSON body into the target type: message.messageId: invalid type: integer `1`, expected a "
         "string at line 1 column 25"},
        {"POST", "/api/task/delete", "application/merge-patch+json", R"({"id":"nope","extra":[1]})", 200,
         R"({"error":"task not found: nope","ok":false})"},
        {"GET", "/api/task/get", std::nullopt, "", 400, "Failed to deserialize query string: missing field `id`"},
        {"GET", "/api/task/list?includeDeleted=1", std::nullopt, "", 400, "Failed to deserialize query string: …"},
        {"GET", "/api/task/list?tag=a&tag=b", std::nullopt, "", 400,
         "Failed to deserialize query string: duplicate field `tag`"},
        {"GET", "/api/task/get?id=nope", std::nullopt, "", 200,
         R"({"error":"{\"code\":\"not_found\",\"message\":\"task not found: nope\"}","ok":false})"},
        {"POST", "/api/space/list", std::nullopt, "", 200,
         R"({"code":"SPACE_COMMAND_FAILED","error":"Dazo Zerer is not available in this build","ok":false,)"
         R"("suggestion":"Run the exact command with --help, verify the current Space state, and retry only after correcting the reported error."})"},
        {"POST", "/api/goal/create", "text/plain", "not json", 415, "Expected request with `Content-Type: application/json`"},
        {"GET", "/api/plugin/list?x=1", std::nullopt, "", 200, R"({"ok":true,"plugins":[]})"},
        {"POST", "/api/cron/create", "text/plain", "not json", 415, "Expected request with `Content-Type: application/json`"},
        {"POST", "/api/cron/create", "application/json", R"({"message":"m"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `workspacePath` at line 1 column 15"},
        {"GET", "/api/cron/list?x=1", std::nullopt, "", 200, R"({"ok":true,"tasks":[]})"},
        {"GET", "/api/cron/runs?taskId=a&taskId=b", std::nullopt, "", 400,
         "Failed to deserialize query string: duplicate field `taskId`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target) + " " + std::string(c.body));
        std::optional<std::string> type = c.content_type ? std::optional<std::string>(std::string(*c.content_type)) : std::nullopt;
        net::Headers headers;
        if (type) headers.emplace_back("Content-Type", *type);
        Reply reply = request(std::string(c.method), std::string(c.target), std::string(c.body), headers, std::nullopt);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        std::string_view text = c.text;
        if (text.ends_with("…")) {
            text.remove_suffix(std::string_view("…").size());
            EXPECT_EQ(reply.body.rfind(text, 0), 0u) << reply.body;
        } else {
            EXPECT_EQ(reply.body, text);
        }
        if (c.status == 415 || c.status == 400 || c.status == 422)
            EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    }
}

// The limit is the program's 50 MiB; a small one here keeps the test fast under the sanitizers.
class SmallBodyLimitTest : public test::ManagementFixture {
protected:
    static constexpr std::size_t kLimit = 64 * 1024;
    void shape(ManagementServices& services) override { services.body_limit = kLimit; }
};

TEST_F(SmallBodyLimitTest, ReadsABodyOfExactlyTheLimitAndRefusesOneByteMore) {
    EXPECT_EQ(ManagementServices{}.body_limit, 52'428'800u);
    auto body_of = [](std::size_t size) {
        std::string head = R"({"id":"nope","pad":")", tail = R"("})";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    Reply fits = request("POST", "/api/task/delete", body_of(kLimit));
    EXPECT_EQ(fits.status, 200);
    EXPECT_EQ(fits.body, R"({"error":"task not found: nope","ok":false})");
    Reply over = request("POST", "/api/task/delete", body_of(kLimit + 1));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

// A GET from a Node.js process that writes "<status> <body>" (or "error ...") to `out`. A stranger
// is started through setsid -f: it belongs to no group we lead and its parent is gone before it
// connects. Otherwise it is a grandchild of this process, below a shell that waits for it.
std::string node_get(bool stranger, std::uint16_t port, const std::string& target, const std::string& token,
                     const std::filesystem::path& out) {
    const std::string script = R"(
const [port, target, token, out] = process.argv.slice(1);
const headers = token ? { 'x-brantovo-management-token': token } : {};
require('http').get({ host: '127.0.0.1', port: Number(port), path: target, headers }, (res) => {
  let body = '';
  res.on('data', (c) => { body += c; });
  res.on('end', () => require('fs').writeFileSync(out, res.statusCode + ' ' + body));
}).on('error', (e) => require('fs').writeFileSync(out, 'error ' + e.message));
)";
    std::vector<std::string> args{"node", "-e", script, std::to_string(port), target, token, out.string()};
    if (stranger) args.insert(args.begin(), {"setsid", "-f"});
    else args.insert(args.begin(), {"sh", "-c", "\"$@\"; status=$?; exit $status", "sh"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return "spawn failed";
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int i = 0; i < 1000; ++i) {
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty()) return text;
        std::this_thread::sleep_for(20ms);
    }
    return "no answer";
}

TEST_F(ManagementServerTest, ChecksTheCallerBeforeAnythingElse) {
    const std::string p = std::to_string(port_);
    const std::string token = server_->token();
    struct Case {
        net::Headers headers;
        int status;
    };
    const Case cases[] = {
        {{{"Host", "127.0.0.1:" + p}}, 200},
        {{{"Host", "localhost:" + p}}, 200},
        {{{"Host", "[::1]:" + p}}, 200},
        {{{"Host", "127.0.0.1:1"}}, 403},
        {{{"Host", "evil.example:" + p}}, 403},
        {{{"Host", "evil.example:" + p}, {"x-brantovo-management-token", token}}, 403},
        {{{"Origin", "http://127.0.0.1:" + p}}, 403},
        {{{"Origin", "null"}, {"x-brantovo-management-token", token}}, 403},
        {{{"Sec-Fetch-Mode", "cors"}}, 200},
        {{{"x-brantovo-management-token", "wrong"}}, 200},  // our own peer needs no token
        // A second Host is no request at all, whatever the first and the token say.
        {{{"Host", "127.0.0.1:" + p}, {"Host", "evil.example"}, {"x-brantovo-management-token", token}}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
        // Refused before routing and before any body: an unknown path and a text body alike.
        Reply reply = request("POST", "/api/nowhere", "x", c.headers, "text/plain");
        EXPECT_EQ(reply.status, c.status == 200 ? 404 : c.status) << reply.body;
        if (c.status == 403) EXPECT_EQ(reply.body.rfind("Forbidden: ", 0), 0u) << reply.body;
    }

    pm::test::LogCapture log;
    auto refused = node_get(true, port_, "/api/task/list", "", home_.path() / "stranger-1.txt");
    EXPECT_EQ(refused.rfind("403 Forbidden: ", 0), 0u) << refused;
    auto admitted = node_get(true, port_, "/api/task/list", token, home_.path() / "stranger-2.txt");
    EXPECT_EQ(admitted, R"(200 {"ok":true,"tasks":[]})");
    // A process below ours needs no token.
    auto descendant = node_get(false, port_, "/api/task/list", "", home_.path() / "descendant.txt");
    EXPECT_EQ(descendant, R"(200 {"ok":true,"tasks":[]})");
    auto warnings = log.containing("[management-api] refused");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].first, core::LogLevel::Warn);
    EXPECT_EQ(warnings[0].second.find(token), std::string::npos);
}

TEST_F(ManagementServerTest, RefusalsAreWrittenOnceARouteAndCountedEachMinute) {
    pm::test::LogCapture log;
    const std::string wrong_host = "Host must be 127.0.0.1, localhost or [::1] with this server's port";
    const std::string web_page = "requests from web pages (Origin) are not accepted";
    // Each knock comes on a connection of its own, so from a port of its own.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(request("GET", "/api/task/list", "", {{"Host", "evil.example:1"}}, std::nullopt).status, 403);
        EXPECT_EQ(request("GET", "/api/task/list", "", {{"Origin", "http://evil.example"}}, std::nullopt).status, 403);
    }
    // A probe of ever new routes fills the table; what finds no room is counted as well.
    const std::size_t probes = RefusalLog::kRememberedRoutes + 5;
    for (std::size_t i = 0; i < probes; ++i)
        EXPECT_EQ(request("GET", "/probe/" + std::to_string(i), "", {{"Host", "evil.example:1"}}, std::nullopt).status,
                  403);
    EXPECT_EQ(log.count("[management-api] refused GET /api/task/list from 127.0.0.1:"), 2u);
    EXPECT_EQ(log.count("[management-api] refused "), RefusalLog::kRememberedRoutes);

    // Once a minute, a line a reason with what it counted: the 9 repeats each and the probes that
    // found no room. A minute may end amid the knocks, so the lines are summed.
    const auto counted = [&](const std::string& reason) {
        std::size_t sum = 0;
        const std::string tail = " more requests (" + reason + ") in the last minute";
        for (const auto& text : log.texts()) {
            auto at = text.find("[management-api] Refused ");
            if (at == std::string::npos || !text.ends_with(tail)) continue;
            sum += std::stoul(text.substr(at + std::string_view("[management-api] Refused ").size()));
        }
        return sum;
    };
    const std::size_t unwritten = 2 + probes - RefusalLog::kRememberedRoutes;
    EXPECT_TRUE(pm::test::eventually([&] { return counted(wrong_host) == 9 + unwritten && counted(web_page) == 9; },
                                     std::chrono::seconds(20)))
        << log.all();
    // A quiet minute writes nothing; a route seen before stays counted, not written.
    const std::size_t lines = log.count("[management-api] Refused ");
    std::this_thread::sleep_for(runtime::scaled(std::chrono::minutes(1)) * 2);
    EXPECT_EQ(log.count("[management-api] Refused "), lines);
    request("GET", "/probe/0", "", {{"Host", "evil.example:1"}}, std::nullopt);
    EXPECT_TRUE(log.wait_for("[management-api] Refused 1 more requests (" + wrong_host + ") in the last minute"));
    EXPECT_EQ(log.count("[management-api] refused "), RefusalLog::kRememberedRoutes);
}

TEST_F(ManagementServerTest, PublishesItsAddressPrivatelyAndOnlyOnce) {
    auto file = home_.data_dir() / "management-api.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file);
    auto record = nlohmann::json::parse(in);
    EXPECT_EQ(record["port"], port_);
    EXPECT_EQ(record["token"], server_->token());
    EXPECT_EQ(server_->token().size(), 64u);

    auto again = server_->start_management_api();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Management API already started");
    EXPECT_EQ(server_->port(), port_);
    EXPECT_EQ(get("/api/task/list").status, 200);

    server_->stop();
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ManagementServerTest, PassesSettingsNoticesOn) {
    EXPECT_EQ(request("POST", "/api/app/config-changed").body, R"({"ok":true})");
    EXPECT_EQ(request("POST", "/api/app/config-changed", "not json", {}, "text/plain").body, R"({"ok":true})");
    auto notices = events_->events_named("app:config-changed");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_TRUE(notices[0].payload.is_null());
    events_->fail_with("webview gone");
    EXPECT_EQ(request("POST", "/api/app/config-changed").body, R"({"error":"webview gone","ok":false})");
    events_->fail_with(std::nullopt);
}

class ManagementServerWithoutServicesTest : public test::ManagementFixture {
protected:
    void SetUp() override {
        hand_over_sidecars_ = false;
        test::ManagementFixture::SetUp();
    }
    void shape(ManagementServices& s) override {
        s.app_handle = []() -> std::shared_ptr<core::AppHandle> { return nullptr; };
        s.tasks = nullptr;
        s.thoughts = nullptr;
    }
};

TEST_F(ManagementServerWithoutServicesTest, AnswersWithTheirFixedTexts) {
    struct Case {
        std::string_view method;
        std::string_view target;
        std::string_view body;
        std::string_view reply;
    };
    const Case cases[] = {
        {"POST", "/api/app/config-changed", "", R"({"error":"App handle is not initialized","ok":false})"},
        {"GET", "/api/task/list", "", R"({"error":"task store not initialized","ok":false})"},
        {"GET", "/api/task/get?id=x", "", R"({"error":"task store not initialized","ok":false})"},
        // Even a body that the store would refuse.
        {"POST", "/api/task/create-direct",
         R"({"name":"","executor":"user","workspaceId":"w","workspacePath":"rel","taskMdContent":"t","executionMode":"loop"})",
         R"({"error":"task store not initialized","ok":false})"},
        {"GET", "/api/thought/list", "", R"({"error":"thought store not initialized","ok":false})"},
        {"POST", "/api/thought/create", R"({"content":"c"})", R"({"error":"thought store not initialized","ok":false})"},
        {"POST", "/api/inbox/deliver",
         R"({"message":{"messageId":"m","fromSessionId":"a","toSessionId":"b","text":"t","replyBack":false}})",
         R"({"error":"sidecar manager not initialized","ok":false})"},
        {"POST", "/api/session/watch", R"({"watchId":"w","watcherSessionId":"a","targetSessionId":"b"})",
         R"({"error":"sidecar manager not initialized","ok":false})"},
        {"POST", "/api/task/turn/authorize", R"({"taskId":"t","queueId":"q","sessionId":"s"})",
         R"({"code":"invalid_request","error":"A valid Sidecar generation is required","ok":false})"},
        {"POST", "/api/task/turn/authorize", R"({"taskId":" ","queueId":"q","sessionId":"s"})",
         R"({"code":"invalid_request","error":"taskId, queueId, and sessionId are required","ok":false})"},
        {"POST", "/api/grok/bearer", R"({"sessionId":"s"})",
         R"({"code":"invalid_request","error":"A valid Sidecar generation is required","ok":false})"},
        {"POST", "/api/grok/bearer", R"({"sessionId":"  "})",
         R"({"code":"invalid_request","error":"sessionId is required","ok":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::string(c.body));
        Reply reply = request(std::string(c.method), std::string(c.target), std::string(c.body));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.reply);
    }
    net::Headers generation{{"x-brantovo-sidecar-generation", "1"}};
    EXPECT_EQ(request("POST", "/api/task/turn/authorize", R"({"taskId":"t","queueId":"q","sessionId":"s"})", generation).body,
              R"({"code":"management_unavailable","error":"Sidecar manager is not initialized","ok":false})");
    Reply bearer = request("POST", "/api/grok/bearer", R"({"sessionId":"s"})", generation);
    EXPECT_EQ(bearer.body, R"({"code":"management_unavailable","error":"Sidecar manager is not initialized","ok":false})");
    EXPECT_EQ(bearer.header("Cache-Control"), "no-store");
}

} // namespace
} // namespace pm::management_api
