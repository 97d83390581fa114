// The running program installs the command-line tool on the front end's request; afterwards the
// executable's command-line mode runs the installed tool.
#include "e2e/program.hpp"
#include "e2e/page_socket.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using test::wait_until;
using namespace std::chrono_literals;

namespace {

// Drives a started program over its page socket and then checks what it left on disk. Numbered
// JSON requests go out one at a time, and each waits for the answer with its own id before the
// next is sent. Once the program has ended, the test reads the installed file, the version marker
// and the workspace, then runs the executable's command-line mode on the same HOME.
runtime::awaitable<Json> reply_to(net::WebSocketClient& ws, int id) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = co_await ws.read(2s);
        // An empty read or a non-text message costs one turn and does not fail the request. The
        // deadline is tested only between reads, so a wait begun at 14.9s can last until about
        // 16.9s.
        if (!message || message->kind != net::WsMessage::Kind::text) continue;
        auto value = Json::parse(message->data, nullptr, false);
        // Anything without this id, such as an event, is read and dropped.
        if (!value.is_discarded() && value.contains("id") && value["id"] == id) co_return value;
    }
    // A null value makes the callers' field checks fail with a message, because indexing a
    // non-const null yields null again.
    co_return Json();
}


class ResourceSyncEndToEnd : public test::TempHomeTest {};

TEST_F(ResourceSyncEndToEnd, InstalledToolRunsFromTheCommandLine) {
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto [port, token] = *address;

    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto options = test::page_socket_options(port, token);
        auto connected = co_await net::WebSocketClient::connect(options);
        EXPECT_TRUE(connected) << (connected ? "" : connected.error());
        // The ASSERT macros use a plain return, which a coroutine does not allow, so the failure
        // is recorded by EXPECT and the coroutine is left by hand.
        if (!connected) co_return;
        auto& ws = **connected;
        EXPECT_TRUE(co_await ws.send_text(R"({"id":1,"cmd":"cmd_sync_cli","args":{}})"));
        auto first = co_await reply_to(ws, 1);
        EXPECT_EQ(first["ok"], true) << first.dump();
        EXPECT_EQ(first["result"], true) << first.dump();
        // The same command again must answer false, since the first call has already installed the
        // tool.
        EXPECT_TRUE(co_await ws.send_text(R"({"id":2,"cmd":"cmd_sync_cli","args":{}})"));
        auto second = co_await reply_to(ws, 2);
        EXPECT_EQ(second["result"], false) << second.dump();
        EXPECT_TRUE(co_await ws.send_text(R"({"id":3,"cmd":"cmd_initialize_bundled_workspace","args":{}})"));
        auto workspace = co_await reply_to(ws, 3);
        EXPECT_EQ(workspace["result"]["is_new"], true) << workspace.dump();
    }());
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(program.wait_exit(20s));

    struct stat st {};
    ASSERT_EQ(::stat((home.data_dir() / "bin" / "brantovo").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions alone to compare.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(read_file(home.data_dir() / ".cli-version"), "49");
    EXPECT_TRUE(fs::exists(home.data_dir() / "projects" / "dorv" / "CLAUDE.md"));

    auto help = home.path() / "help.txt";
    EXPECT_EQ(test::run_program_cli(home.path(), {"--help"}, help), 0) << read_file(help);
    EXPECT_EQ(read_file(help).rfind("Usage: brantovo <command> [options]", 0), 0u) << read_file(help);
    auto version = home.path() / "version.txt";
    EXPECT_EQ(test::run_program_cli(home.path(), {"version"}, version), 0);
    EXPECT_EQ(read_file(version), "0.4.4\n");
    auto task = home.path() / "task.txt";
    EXPECT_EQ(test::run_program_cli(home.path(), {"task", "list"}, task), 2);
    // The program has exited, and with it its management-api.json.
    EXPECT_EQ(read_file(task), "Error: the Pellomarix desktop program is not running (no management API address); "
                               "start it with `make run` or build/bin/pellomarix\n");
}

} // namespace
