// The task commands and an inbox delivery through the real program's IPC socket.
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
using test::wait_until;
using namespace std::chrono_literals;

namespace {

// Gives the test a home directory of its own, so the task list starts empty and the files read at
// the end come from this run alone.
class TasksEndToEnd : public test::TempHomeTest {};

// The steps build on each other: the id from the create call feeds the task calls that follow, and
// the session made later is the one the first message is addressed to.
TEST_F(TasksEndToEnd, TaskCommandsAndAnInboxDelivery) {
    auto out = home.path() / "stdout.txt";
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    Program program(home.path(), out);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto [port, token] = *address;

    // Checks inside this coroutine are EXPECT_*, because a failed ASSERT_* expands to a plain
    // return, which a coroutine may not contain.
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connection = co_await test::connect_page(port, token);
        // Without a connection nothing below runs, and that includes the event that asks the
        // program to exit.
        if (!connection) co_return;
        auto& ws = *connection->socket;
        auto& page = connection->page;
        auto call = [&](std::string cmd, Json args) { return page.call(std::move(cmd), std::move(args)); };

        Json input = {{"name", "e2e task"}, {"executor", "user"}, {"workspaceId", "ws"},
                      {"workspacePath", workspace.string()}, {"executionMode", "once"}, {"taskMdContent", "hello"}};
        auto created = co_await call("cmd_task_create_direct", {{"input", input}});
        EXPECT_EQ(created["ok"], true) << created.dump();
        // An object without an id gives an empty string here, so the lookups by id below would
        // then fail their own checks.
        std::string id = created["result"].value("id", "");

        auto listed = co_await call("cmd_task_list", Json::object());
        EXPECT_EQ(listed["ok"], true) << listed.dump();
        EXPECT_EQ(listed["result"].size(), 1u);
        auto got = co_await call("cmd_task_get", {{"id", id}});
        // The reply carries the document's path and not its text; the path holds the task's id, so
        // it also ties the file to the task just created.
        EXPECT_EQ(got["result"]["docs"]["taskMd"], (home.data_dir() / "tasks" / id / "task.md").string()) << got.dump();
        auto doc = co_await call("cmd_task_read_doc", {{"id", id}, {"doc", "task"}});
        EXPECT_EQ(doc["result"], "hello") << doc.dump();
        auto stats = co_await call("cmd_task_get_run_stats", {{"id", id}});
        EXPECT_EQ(stats["result"]["schedulerStatus"], "todo") << stats.dump();
        auto stopped = co_await call("cmd_task_update_status", {{"input", {{"id", id}, {"status", "stopped"}}}});
        EXPECT_EQ(stopped["ok"], false);
        EXPECT_EQ(stopped["error"], R"({"code":"invalid_transition","message":"invalid transition from todo to stopped"})")
            << stopped.dump();
        auto deleted = co_await call("cmd_task_delete", {{"id", id}});
        EXPECT_EQ(deleted["ok"], true) << deleted.dump();
        EXPECT_TRUE(deleted["result"].is_null());

        // This registers e2e-inbox as a session and must come before the delivery, which looks up
        // its receiver by that id.
        auto ensured = co_await call("cmd_ensure_session_sidecar",
                                     {{"sessionId", "e2e-inbox"}, {"workspacePath", workspace.string()},
                                      {"ownerType", "tab"}, {"ownerId", "t1"}});
        EXPECT_EQ(ensured["ok"], true) << ensured.dump();
        Json message = {{"messageId", "m-1"}, {"fromSessionId", "other"}, {"toSessionId", "e2e-inbox"},
                        {"text", "hi"}, {"replyBack", false}};
        auto delivered = co_await call("cmd_inbox_deliver", {{"message", message}});
        EXPECT_EQ(delivered["result"], Json({{"status", "delivered"}, {"message_id", "m-1"}})) << delivered.dump();
        // Nobody registered this receiver. The outcome is still a normal result with its own
        // status.
        auto missing = co_await call("cmd_inbox_deliver", {{"message", {{"messageId", "m-2"}, {"fromSessionId", "other"},
                                                                        {"toSessionId", "nobody"}, {"text", "hi"},
                                                                        {"replyBack", false}}}});
        EXPECT_EQ(missing["result"], Json({{"status", "session_not_found"}})) << missing.dump();

        (void)co_await ws.send_text(R"({"emit":"tray:confirm-exit","payload":null})");
    }());

    // Waiting for the exit first means that the log and the task file are read after the program
    // has stopped writing them.
    auto code = program.wait_exit(30s);
    ASSERT_TRUE(code) << "the program did not exit";
    EXPECT_EQ(*code, 0) << read_file(out);
    auto log = test::read_unified_log(home.data_dir());
    EXPECT_NE(log.find("[App] Automation control-plane initialization scheduled"), std::string::npos);
    EXPECT_NE(log.find("[inbox] delivered msg_id=m-1"), std::string::npos) << log;
    // Deleting a task leaves a record marked as deleted in the file. The search text has no space
    // after the colon, so it relies on compact JSON.
    auto tasks = read_file(home.data_dir() / "tasks.jsonl");
    EXPECT_NE(tasks.find("\"deleted\":true"), std::string::npos) << tasks;
}

} // namespace
