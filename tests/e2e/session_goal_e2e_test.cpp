// A session goal through the real program's IPC socket: created paused, resumed, run for one
// turn by the stand-in runtime, and announced complete with goal:changed.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using test::read_until;
using namespace std::chrono_literals;

namespace {

// Takes one session goal from creation to completion through the page socket of a running program.
// The id returned at creation is used by the later calls and compared with the one in the
// completion event. The test waits for the goal manager's log line before it connects, and it ends
// the program by an event on the socket instead of a signal. The log and the stored goals are read
// after the exit.
class SessionGoalEndToEnd : public test::TempHomeTest {};

TEST_F(SessionGoalEndToEnd, CreateResumeAndTheStandInsTurn) {
    auto out = home.path() / "stdout.txt";
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    Program program(home.path(), out);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto [port, token] = *address;
    // The page is served before the manager is given the app handle that a resume needs.
    ASSERT_TRUE(test::wait_until([&] {
        return test::read_unified_log(home.data_dir()).find("[Goal] Session Goal manager initialized") != std::string::npos;
    })) << read_file(out);

    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connection = co_await test::connect_page(port, token);
        if (!connection) co_return;
        auto& ws = *connection->socket;
        auto& page = connection->page;
        auto call = [&](std::string cmd, Json args) { return page.call(std::move(cmd), std::move(args)); };

        Json config = {{"workspacePath", workspace.string()}, {"sessionId", "e2e-goal"}, {"objective", "say hello"}};
        auto created = co_await call("cmd_create_session_goal", {{"config", config}});
        EXPECT_EQ(created["ok"], true) << created.dump();
        EXPECT_EQ(created["result"]["status"], "paused");
        std::string id = created["result"].value("id", "");
        // A user may cancel a goal but not declare it complete. The refusal must leave the goal as
        // it was, because the next call still resumes it.
        auto refused = co_await call("cmd_mark_session_goal_terminal", {{"goalId", id}, {"status", "complete"}});
        EXPECT_EQ(refused["error"], "User Goal control may only cancel the Goal") << refused.dump();
        auto resumed = co_await call("cmd_resume_session_goal", {{"goalId", id}});
        EXPECT_EQ(resumed["result"]["status"], "active") << resumed.dump();
        // Other messages may arrive before the completion, so they are passed over. The event name
        // is tested first because the payload of other messages need not hold a goal, and indexing
        // a const value by a missing key is undefined.
        auto complete = co_await read_until(ws, [](const Json& m) {
            return m.value("event", "") == "goal:changed" && m["payload"]["goal"].value("status", "") == "complete";
        });
        EXPECT_EQ(complete["payload"]["goalId"], id) << complete.dump();
        EXPECT_EQ(complete["payload"]["goal"]["terminalReason"], "echo agent finished");
        // A finished goal is no longer the session's current one, so the plain lookup gives null;
        // the next call finds it by asking for terminal goals as well.
        auto active = co_await call("cmd_get_session_goal", {{"sessionId", "e2e-goal"}});
        EXPECT_TRUE(active["result"].is_null()) << active.dump();
        auto ended = co_await call("cmd_get_session_goal", {{"sessionId", "e2e-goal"}, {"includeTerminal", true}});
        EXPECT_EQ(ended["result"]["status"], "complete") << ended.dump();
        auto snapshot = co_await call("cmd_get_user_scheduler_lifecycle_snapshot", Json::object());
        EXPECT_EQ(snapshot["result"]["runningTaskCount"], 0) << snapshot.dump();

        (void)co_await ws.send_text(R"({"emit":"tray:confirm-exit","payload":null})");
    }());

    auto code = program.wait_exit(30s);
    // The exit code is optional and empty on a timeout, so it is checked before it is
    // dereferenced.
    ASSERT_TRUE(code) << "the program did not exit";
    EXPECT_EQ(*code, 0) << read_file(out);
    auto log = test::read_unified_log(home.data_dir());
    EXPECT_NE(log.find("[Goal] Session Goal manager initialized"), std::string::npos);
    EXPECT_NE(log.find("[Goal] Dispatching continuation"), std::string::npos);
    // This is a text match, so it depends on the space after the colon in the stored JSON as well
    // as on the status.
    EXPECT_NE(read_file(home.data_dir() / "session_goals.json").find("\"status\": \"complete\""), std::string::npos);
}

} // namespace
