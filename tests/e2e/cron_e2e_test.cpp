// Scheduled tasks through the real program: intervals whose next run lies past the clock's range
// (the year 2262) are refused on every road that creates, changes or starts a task, the longest
// one taken runs and shows a next run a century ahead, and a home whose saved task carries such an
// interval starts and keeps running.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "net/loopback_client.hpp"
#include "pm/json.hpp"
#include "pm/time_text.hpp"

#include <csignal>

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using test::wait_until;
using namespace std::chrono_literals;

namespace {

class CronEndToEnd : public test::TempHomeTest {};

constexpr std::uint32_t kLongest = 52'560'000;  // 100 years of minutes: the longest interval taken
constexpr const char* kLongestRefused = "must be at most 52560000 (100 years); got 4294967295";

// The management API as the command-line tool reaches it from a terminal: its address and token
// from management-api.json.
class ManagementApi {
public:
    explicit ManagementApi(const fs::path& data_dir) {
        auto file = data_dir / "management-api.json";
        EXPECT_TRUE(wait_until([&] { return Json::parse(read_file(file), nullptr, false).is_object(); }, 30s));
        auto record = Json::parse(read_file(file), nullptr, false);
        if (!record.is_object()) return;
        port_ = record.value("port", 0);
        token_ = record.value("token", "");
    }
    Json post(const std::string& path, const Json& body) const {
        auto reply = net::LoopbackClient().request_blocking(
            static_cast<std::uint16_t>(port_), "POST", path,
            {{"Content-Type", "application/json"}, {"x-brantovo-management-token", token_}}, body.dump(), 30s);
        EXPECT_TRUE(reply) << (reply ? "" : reply.error());
        return reply ? Json::parse(reply->body, nullptr, false) : Json();
    }

private:
    int port_ = 0;
    std::string token_;
};

// A next run is absent, or a real instant no later than the longest interval from now.
void expect_next_run_valid(const Json& task) {
    SCOPED_TRACE(task.dump());
    auto next = task.find("nextExecutionAt");
    if (next == task.end() || next->is_null()) return;
    ASSERT_TRUE(next->is_string());
    auto at = parse_rfc3339(next->get<std::string>());
    ASSERT_TRUE(at) << at.error();
    EXPECT_LE(*at, std::chrono::system_clock::now() + std::chrono::minutes(kLongest) + std::chrono::hours(24));
}

bool is_alive(const Program& program) { return ::kill(program.pid(), 0) == 0; }

TEST_F(CronEndToEnd, IntervalsPastTheClockAreRefusedAndAHomeThatHoldsOneStillStarts) {
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    const std::string ws = workspace.string();
    std::vector<std::string> longest_ids;
    {
        auto out = home.path() / "first.txt";
        Program program(home.path(), out, {}, true);
        auto address = test::wait_for_page_address(home.data_dir());
        ASSERT_TRUE(address) << read_file(out);
        test::WindowPage page(*address, "main");
        ManagementApi api(home.data_dir());

        // The management API's create, with either form of the interval.
        const auto create = [&](const Json& interval) {
            Json body = interval;
            body["message"] = "m";
            body["workspacePath"] = ws;
            return api.post("/api/cron/create", body);
        };
        for (const Json& refused : {Json{{"intervalMinutes", 4294967295u}},
                                    Json{{"schedule", {{"kind", "every"}, {"minutes", 4294967295u}}}}}) {
            SCOPED_TRACE(refused.dump());
            auto answer = create(refused);
            EXPECT_EQ(answer["ok"], false) << answer.dump();
            EXPECT_NE(answer.value("error", "").find(kLongestRefused), std::string::npos) << answer.dump();
            EXPECT_NE(answer.value("error", "").find(refused.contains("schedule") ? "schedule.minutes" : "intervalMinutes"),
                      std::string::npos);
        }
        for (const Json& taken : {Json{{"intervalMinutes", kLongest}}, Json{{"schedule", {{"kind", "every"}, {"minutes", kLongest}}}}}) {
            SCOPED_TRACE(taken.dump());
            auto answer = create(taken);
            ASSERT_EQ(answer["ok"], true) << answer.dump();
            longest_ids.push_back(answer["taskId"].get<std::string>());
        }

        // The page's create, update and start.
        Json config = {{"workspacePath", ws}, {"sessionId", uuid_v4()}, {"prompt", "p"}, {"intervalMinutes", 4294967295u}};
        auto created = page.call("cmd_create_cron_task", {{"config", config}});
        EXPECT_EQ(created["ok"], false) << created.dump();
        EXPECT_NE(created.dump().find(std::string("intervalMinutes ") + kLongestRefused), std::string::npos) << created.dump();
        config["intervalMinutes"] = kLongest;
        created = page.call("cmd_create_cron_task", {{"config", config}});
        ASSERT_EQ(created["ok"], true) << created.dump();
        const std::string page_id = created["result"]["id"];
        auto started = page.call("cmd_start_cron_task", {{"taskId", page_id}});
        ASSERT_EQ(started["ok"], true) << started.dump();
        longest_ids.push_back(page_id);
        for (const Json& change : {Json{{"intervalMinutes", 4294967295u}},
                                   Json{{"schedule", {{"kind", "every"}, {"minutes", 4294967295u}}}}}) {
            SCOPED_TRACE(change.dump());
            Json args = change;
            args["taskId"] = page_id;
            auto updated = page.call("cmd_update_cron_task_fields", args);
            EXPECT_EQ(updated["ok"], false) << updated.dump();
            EXPECT_NE(updated.dump().find(kLongestRefused), std::string::npos) << updated.dump();
        }
        // A task the task commands keep as they are told (they check no interval) is not started.
        Json input = {{"name", "every 8000 years"}, {"executor", "agent"}, {"workspaceId", "w"}, {"workspacePath", ws},
                      {"taskMdContent", "t"}, {"executionMode", "recurring"}, {"intervalMinutes", 4294967295u}};
        auto direct = page.call("cmd_task_create_direct", {{"input", input}});
        ASSERT_EQ(direct["ok"], true) << direct.dump();
        auto start = page.call("cmd_start_cron_task", {{"taskId", direct["result"]["id"]}});
        EXPECT_EQ(start["ok"], false) << start.dump();
        EXPECT_NE(start.dump().find(std::string("intervalMinutes ") + kLongestRefused), std::string::npos) << start.dump();

        // Each task taken runs once; its next run is a century ahead, a real instant.
        auto run_once = [&] {
            auto listed = page.call("cmd_get_cron_tasks");
            int ahead = 0;
            for (const auto& task : listed["result"])
                if (auto at = parse_rfc3339(task.value("nextExecutionAt", ""));
                    at && *at > std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 50))
                    ++ahead;
            return ahead == 3;
        };
        EXPECT_TRUE(wait_until(run_once, 60s)) << page.call("cmd_get_cron_tasks").dump();
        auto listed = page.call("cmd_get_cron_tasks");
        for (const auto& task : listed["result"]) expect_next_run_valid(task);
        EXPECT_TRUE(is_alive(program));

        ::kill(program.pid(), SIGTERM);
        auto code = program.wait_exit(60s);
        ASSERT_TRUE(code) << read_file(out);
        EXPECT_EQ(*code, 0) << read_file(out);
    }

    // What an earlier build let through: running tasks that ran once, with the longest interval
    // there is. Computing their next run at every start killed the program.
    const auto store = home.data_dir() / "tasks.jsonl";
    std::string lines = read_file(store);
    const std::string longest = "\"intervalMinutes\":" + std::to_string(kLongest);
    ASSERT_EQ(test::occurrences(lines, longest), 3u) << lines;
    for (auto at = lines.find(longest); at != std::string::npos; at = lines.find(longest, at))
        lines.replace(at, longest.size(), "\"intervalMinutes\":4294967295");
    {
        std::ofstream rewrite(store, std::ios::binary | std::ios::trunc);
        rewrite << lines;
    }

    auto out = home.path() / "second.txt";
    Program program(home.path(), out, {}, true);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    test::WindowPage page(*address, "main");
    ASSERT_TRUE(wait_until([&] { return test::read_unified_log(home.data_dir()).find("[task-scheduler] failed to restore task ") != std::string::npos; }, 30s))
        << test::read_unified_log(home.data_dir());
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(is_alive(program)) << read_file(out);
    auto listed = page.call("cmd_get_cron_tasks");
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    for (const auto& task : listed["result"]) expect_next_run_valid(task);
    for (const auto& id : longest_ids) {
        SCOPED_TRACE(id);
        auto got = page.call("cmd_task_get", {{"id", id}});
        EXPECT_EQ(got["result"]["status"], "blocked") << got.dump();
        EXPECT_NE(got.dump().find(std::string("intervalMinutes ") + kLongestRefused), std::string::npos) << got.dump();
    }
    ::kill(program.pid(), SIGTERM);
    auto code = program.wait_exit(60s);
    ASSERT_TRUE(code) << read_file(out);
    EXPECT_EQ(*code, 0) << read_file(out);
}

} // namespace
