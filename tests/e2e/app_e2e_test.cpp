// Starts the real program with a temporary HOME, drives its headless shell over the page
// WebSocket and quits it through the front end's exit confirmation.
#include "e2e/program.hpp"
#include "core/utils/file_io.hpp"
#include "e2e/page_socket.hpp"
#include "fakes/telegram_bot_api.hpp"
#include "net/loopback_client.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "runtime/runtime.hpp"
#include "support/small_file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest-spi.h>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using test::wait_until;
using test::read_until;
using namespace std::chrono_literals;

namespace {

class AppEndToEnd : public test::TempHomeTest {};

TEST_F(AppEndToEnd, InvokesCommandsAndQuitsThroughTheFrontEnd) {
    auto out = home.path() / "stdout.txt";
    fs::create_directories(home.data_dir() / "attachments");
    std::ofstream(home.data_dir() / "attachments" / "e2e.txt") << "attached";
    Program program(home.path(), out);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto [port, token] = *address;
    EXPECT_EQ((fs::status(home.data_dir() / "headless-shell.json").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(wait_until([&] { return read_file(out).find(token) != std::string::npos; })) << "address printed";
    EXPECT_TRUE(wait_until([&] { return read_file(home.data_dir() / "app.lock") == std::to_string(program.pid()); }));

    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto options = test::page_socket_options(port, token);
        auto connected = co_await net::WebSocketClient::connect(options);
        EXPECT_TRUE(connected) << (connected ? "" : connected.error());
        if (!connected) co_return;
        auto& ws = **connected;
        auto reply_to = [](int id) { return [id](const Json& m) { return m.contains("id") && m["id"] == id; }; };

        EXPECT_TRUE(co_await ws.send_text(R"({"id":1,"cmd":"cmd_get_platform","args":{}})"));
        auto platform = co_await read_until(ws, reply_to(1));
        EXPECT_EQ(platform["ok"], true) << platform.dump();
        EXPECT_EQ(platform["result"], "linux-x86_64");

        EXPECT_TRUE(co_await ws.send_text(
            R"({"id":2,"cmd":"cmd_record_renderer_boot_event","args":{"stage":"native-init-script","windowLabel":"main","detail":"e2e-probe"}})"));
        auto boot = co_await read_until(ws, reply_to(2));
        EXPECT_EQ(boot["ok"], true) << boot.dump();

        EXPECT_TRUE(co_await ws.send_text(
            R"({"id":3,"cmd":"cmd_browser_create","args":{"tabId":"e2e","url":"https://example.org/","x":0,"y":0,"width":320,"height":240}})"));
        auto pane = co_await read_until(ws, reply_to(3));
        EXPECT_EQ(pane["ok"], true) << pane.dump();

        net::LoopbackClient http;
        auto fetch = http.get(static_cast<std::uint16_t>(port), "/__pm/scheme/pellomarix/attachment/e2e.txt?token=" + token, 10s);
        auto attachment = co_await std::move(fetch);
        EXPECT_TRUE(attachment && attachment->status == 200 && attachment->body == "attached")
            << (attachment ? attachment->body : attachment.error());

        EXPECT_TRUE(co_await ws.send_text(R"({"window":"close"})"));
        auto closing = co_await read_until(ws, [](const Json& m) { return m.value("event", "") == "window:close-requested"; });
        EXPECT_TRUE(closing.is_object()) << "window:close-requested was not seen";
        EXPECT_TRUE(closing["payload"].is_null());

        EXPECT_TRUE(co_await ws.send_text(R"({"menu":"cmd-w-close"})"));
        auto cmd_w = co_await read_until(ws, [](const Json& m) { return m.value("event", "") == "window:cmd-w"; });
        EXPECT_TRUE(cmd_w.is_object()) << "window:cmd-w was not seen";

        EXPECT_TRUE(co_await ws.send_text(R"({"emit":"tray:confirm-exit","payload":null})"));
    }());

    auto code = program.wait_exit(20s);
    ASSERT_TRUE(code) << "the program did not exit";
    EXPECT_EQ(*code, 0) << read_file(out);
    EXPECT_EQ(read_file(home.data_dir() / "last-exit.json"), R"({"clean":true})");
    EXPECT_FALSE(fs::exists(home.data_dir() / "app.lock"));
    EXPECT_FALSE(fs::exists(home.data_dir() / "headless-shell.json"));

    auto log = test::read_unified_log(home.data_dir());
    EXPECT_NE(log.find("e2e-probe"), std::string::npos);
    EXPECT_NE(log.find("[boot] v=0.4.4"), std::string::npos);
    EXPECT_NE(log.find("os=linux-x86_64"), std::string::npos);
    EXPECT_NE(log.find("[App] app_lifecycle event=cleanup_complete reason=app-exit creation_gate_ok=true sidecars_ok=true"),
              std::string::npos);
    EXPECT_NE(log.find("[browser] Closed 1 browser(s) on shutdown"), std::string::npos);
}

// The exit cuts the chat streams itself: a relay still running when its sidecar is stopped would
// log a lost transport and a wait for a sidecar that is not coming back.
TEST_F(AppEndToEnd, ExitStopsTheEventRelaysBeforeTheirSidecars) {
    auto out = home.path() / "stdout.txt";
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    Program program(home.path(), out);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto [port, token] = *address;

    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto options = test::page_socket_options(port, token);
        auto connected = co_await net::WebSocketClient::connect(options);
        EXPECT_TRUE(connected) << (connected ? "" : connected.error());
        if (!connected) co_return;
        auto& ws = **connected;
        auto reply_to = [](int id) { return [id](const Json& m) { return m.contains("id") && m["id"] == id; }; };

        Json ensure = {{"id", 1},
                       {"cmd", "cmd_ensure_session_sidecar"},
                       {"args", {{"sessionId", "e2e-relay"}, {"workspacePath", workspace.string()},
                                 {"ownerType", "tab"}, {"ownerId", "t1"}}}};
        EXPECT_TRUE(co_await ws.send_text(ensure.dump()));
        auto ensured = co_await read_until(ws, reply_to(1));
        EXPECT_EQ(ensured["ok"], true) << ensured.dump();

        Json relay = {{"id", 2},
                      {"cmd", "start_sse_proxy"},
                      {"args", {{"connectionKey", "relay-1"}, {"sessionIdHint", "e2e-relay"},
                                {"sidecarOwnerType", "tab"}, {"sidecarOwnerId", "t1"}}}};
        EXPECT_TRUE(co_await ws.send_text(relay.dump()));
        auto relayed = co_await read_until(ws, reply_to(2));
        EXPECT_EQ(relayed["ok"], true) << relayed.dump();
    }());
    EXPECT_TRUE(wait_until([&] {
        return test::read_unified_log(home.data_dir()).find("Subscription relay-1 transport connected") != std::string::npos;
    })) << test::read_unified_log(home.data_dir());

    ::kill(program.pid(), SIGTERM);
    auto code = program.wait_exit(30s);
    ASSERT_TRUE(code) << "the program did not exit";
    EXPECT_EQ(*code, 0) << read_file(out);

    auto log = test::read_unified_log(home.data_dir());
    auto exit_at = log.find("event=exit_requested");
    ASSERT_NE(exit_at, std::string::npos) << log;
    auto exit_log = log.substr(exit_at);
    EXPECT_NE(exit_log.find("[sse-proxy] Stopped subscription relay-1"), std::string::npos) << exit_log;
    EXPECT_NE(exit_log.find("event=cleanup_complete"), std::string::npos) << exit_log;
    EXPECT_EQ(exit_log.find("transport disconnected"), std::string::npos) << exit_log;
    EXPECT_EQ(exit_log.find("waiting for Sidecar"), std::string::npos) << exit_log;
}

TEST_F(AppEndToEnd, CrashedRunIsRecoveredAndSigtermExitsInOrder) {
    auto out = home.path() / "stdout.txt";
    fs::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "app.lock") << "garbage";
    std::ofstream(home.data_dir() / "last-exit.json") << R"({"clean":true})";
    Program program(home.path(), out);
    ASSERT_TRUE(wait_until([&] { return read_file(home.data_dir() / "app.lock") == std::to_string(program.pid()); }));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(home.data_dir() / "last-exit.json"); }));
    ASSERT_TRUE(wait_until([&] { return fs::exists(home.data_dir() / "headless-shell.json"); }));

    // A second launch hands over to the running instance and exits without touching the lock.
    Program second(home.path(), home.path() / "second-stdout.txt");
    auto second_code = second.wait_exit(20s);
    ASSERT_TRUE(second_code);
    EXPECT_EQ(*second_code, 0);
    EXPECT_EQ(read_file(home.data_dir() / "app.lock"), std::to_string(program.pid()));
    // The running instance has acted on the hand-over when the second launch exits.
    const std::string activated = "[App] single-instance activation, showing main window";
    EXPECT_TRUE(wait_until([&] { return test::read_unified_log(home.data_dir()).find(activated) != std::string::npos; }));

    ::kill(program.pid(), SIGTERM);
    auto code = program.wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(fs::exists(home.data_dir() / "app.lock"));
    EXPECT_EQ(read_file(home.data_dir() / "last-exit.json"), R"({"clean":true})");
    auto log = test::read_unified_log(home.data_dir());
    EXPECT_NE(log.find("prior=CrashRecovery"), std::string::npos);
    EXPECT_NE(log.find(activated), std::string::npos);
}


TEST_F(AppEndToEnd, TheAddressIsTheLastStartUpLineAndASecondLaunchOnlySaysSo) {
    auto out = home.path() / "terminal.txt";
    Program program(home.path(), out, {}, /*merge_stderr=*/true);
    const std::string address_line = "Pellomarix headless shell: open http://127.0.0.1:";
    ASSERT_TRUE(wait_until([&] { return read_file(out).find(address_line) != std::string::npos; })) << read_file(out);
    std::vector<std::string> lines;
    {
        std::istringstream in(read_file(out));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    auto index_of = [&](std::string_view text) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
        return -1L;
    };
    auto address_at = index_of(address_line);
    // Every line of the start-up came before the address, so the address is what stays on screen.
    for (auto startup_line : {"[app-lock] Lock acquired", "[boot] v=", "[App] Setup complete"}) {
        SCOPED_TRACE(startup_line);
        auto at = index_of(startup_line);
        EXPECT_GE(at, 0);
        EXPECT_LT(at, address_at);
    }
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("start-up step") != std::string::npos) EXPECT_LT(static_cast<long>(i), address_at) << lines[i];

    auto second_out = home.path() / "second-terminal.txt";
    Program second(home.path(), second_out, {}, /*merge_stderr=*/true);
    auto code = second.wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    // It points to the running instance's page.
    auto page = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(page);
    auto said = read_file(second_out);
    EXPECT_EQ(said, "Pellomarix is already running; open http://127.0.0.1:" + std::to_string(page->port) +
                        "/?token=" + page->token + "\n");
    EXPECT_EQ(said.find("Stopping all instances"), std::string::npos) << said;
    EXPECT_EQ(said.find(address_line), std::string::npos) << said;
    EXPECT_TRUE(wait_until([&] {
        return test::read_unified_log(home.data_dir()).find("[App] single-instance activation") != std::string::npos;
    }));
    EXPECT_EQ(test::read_unified_log(home.data_dir()).find("Stopping all instances"), std::string::npos);

    ::kill(program.pid(), SIGTERM);
    auto first_code = program.wait_exit(20s);
    ASSERT_TRUE(first_code);
    EXPECT_EQ(*first_code, 0);
}

// A FIFO where the start reads a file of the data folder (left by a tool, or made by mistake) is
// an unreadable file there: the program still answers within 10 s and says why where the file's
// reader reports it. A plain open of a FIFO would wait for a writer for good.
struct DataFolderFifo {
    const char* name;
    const char* fifo;         // in the data folder
    bool telegram_bot;        // config.json names a stand-alone Telegram bot "b1"
    const char* command;      // answered within 10 s
    const char* args;
    const char* reply_holds;  // "<data>" stands for the data folder
    const char* log_holds;    // "" for nothing
};
constexpr DataFolderFifo kDataFolderFifos[] = {
    {"tasks", "tasks.jsonl", false, "cmd_task_create_direct",
     R"({"input":{"name":"t","executor":"user","workspaceId":"ws","workspacePath":"/tmp","executionMode":"once","taskMdContent":"x"}})",
     "Task store is read-only because startup validation failed: read <data>/tasks.jsonl: Not a regular file",
     "[task] store is corrupt and will remain read-only: read <data>/tasks.jsonl: Not a regular file"},
    {"config", "config.json", false, "cmd_set_ui_language", R"({"value":"en"})",
     "[config-io] Cannot read config.json: Not a regular file",
     R"([proxy_config] Failed to read config file "<data>/config.json": Not a regular file. Check file permissions.)"},
    {"thought", "thoughts/2025-01/th-1.md", false, "cmd_thought_list", "{}", R"("result":[])",
     "[thought] loaded 0 thought(s) from disk"},
    {"buffer", "im_bots/b1/buffer.json", true, "cmd_get_platform", "{}", "linux-x86_64",
     "[im-buffer] Failed to read buffer file: Not a regular file"},
    {"sessions", "sessions.json", false, "cmd_list_session_metadata", "{}",
     "读取 sessions.json 失败：<data>/sessions.json (Not a regular file)", ""},
};

void PrintTo(const DataFolderFifo& c, std::ostream* os) { *os << c.name; }

class DataFolderFifoStart : public test::TempHomeTest, public ::testing::WithParamInterface<DataFolderFifo> {};

TEST_P(DataFolderFifoStart, TheProgramAnswersWithin10Seconds) {
    const DataFolderFifo& c = GetParam();
    const fs::path data = home.data_dir();
    auto with_data = [&](std::string_view text) { return replace_all(text, "<data>", data.string()); };
    fakes::FakeTelegramApi telegram;
    telegram.cap_long_poll(200ms);
    const fs::path fifo = data / c.fifo;
    fs::create_directories(fifo.parent_path());
    if (c.telegram_bot) {
        const Json bot{{"id", "b1"}, {"botToken", telegram.token()}, {"allowedUsers", Json::array()},
                       {"permissionMode", "plan"}, {"enabled", true}, {"defaultWorkspacePath", home.path().string()}};
        std::ofstream(data / "config.json") << Json{{"imBotConfigs", Json::array({bot})}}.dump();
    }
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const auto out = home.path() / "stdout.txt";
    const auto started = std::chrono::steady_clock::now();
    Program program(home.path(), out, {"DBUS_SESSION_BUS_ADDRESS=", "PELLOMARIX_TELEGRAM_API_URL=" + telegram.base_url()},
                    true);
    auto address = test::wait_for_page_address(data);
    ASSERT_TRUE(address) << read_file(out);
    Json reply;
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connection = co_await test::connect_page(address->port, address->token);
        if (!connection) co_return;
        reply = co_await connection->page.call(c.command, Json::parse(c.args));
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_NE(reply.dump().find(with_data(c.reply_holds)), std::string::npos) << reply.dump();
    if (*c.log_holds) {
        EXPECT_TRUE(wait_until([&] { return read_file(out).find(with_data(c.log_holds)) != std::string::npos; }, 10s))
            << read_file(out);
    }
    // The channel got past its buffer to its platform.
    if (c.telegram_bot) EXPECT_TRUE(wait_until([&] { return !telegram.calls("getUpdates").empty(); }, 10s)) << read_file(out);
    ::kill(program.pid(), SIGTERM);
    auto code = program.wait_exit(30s);
    ASSERT_TRUE(code) << read_file(out);
    EXPECT_EQ(*code, 0) << read_file(out);
}

INSTANTIATE_TEST_SUITE_P(Files, DataFolderFifoStart, ::testing::ValuesIn(kDataFolderFifos),
                         [](const auto& info) { return std::string(info.param.name); });

// What a launch finds in the data folder, but for the log and the caches the running instance
// refreshes on its own clock: every entry's kind, and each file's bytes.
std::map<std::string, std::string> data_folder_contents(const fs::path& data_dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(data_dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto relative = fs::relative(it->path(), data_dir).string();
        if (relative == "logs" || relative == "cache") {
            it.disable_recursion_pending();
            continue;
        }
        const auto status = it->symlink_status();
        out[relative] = fs::is_regular_file(status) ? "file:" + read_file(it->path())
                                                    : "kind " + std::to_string(static_cast<int>(status.type()));
    }
    return out;
}

// The entries that were added, removed or changed, one a line.
std::string changed_entries(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [name, content] : after) {
        auto it = before.find(name);
        if (it == before.end()) out += "added " + name + "\n";
        else if (it->second != content) out += "changed " + name + "\n";
    }
    for (const auto& [name, content] : before)
        if (!after.contains(name)) out += "removed " + name + "\n";
    return out;
}

// A second launch hands over before it opens a store: a task the running instance is running
// stays as it is (a store opening would take it for a run a crash cut off and block it), and no
// file of the data folder nor a line of the log comes from that launch.
// The headless shell takes the same way back: a main window closed through the facility is opened
// again for a second launch, which points to its page, and a page of it answers again.
TEST_F(AppEndToEnd, ASecondLaunchOpensTheClosedMainWindowAgain) {
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out);
    auto page = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(page) << read_file(out);
    // The page ends with its window, before a reply could reach it.
    test::WindowPage(*page, "main").send({{"id", 1}, {"cmd", "plugin:window|close"}, {"args", Json::object()}});
    ASSERT_TRUE(wait_until([&] {
        return test::read_unified_log(home.data_dir()).find("window_lifecycle event=destroyed label=main") != std::string::npos;
    })) << test::read_unified_log(home.data_dir());

    auto second_out = home.path() / "second-stdout.txt";
    Program second(home.path(), second_out);
    auto code = second.wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(read_file(second_out), "Pellomarix is already running; open http://127.0.0.1:" + std::to_string(page->port) +
                                         "/?token=" + page->token + "\n");
    auto visible = test::WindowPage(*page, "main").call("plugin:window|is_visible");
    EXPECT_EQ(visible["result"], true) << visible.dump() << test::read_unified_log(home.data_dir());
    EXPECT_NE(test::read_unified_log(home.data_dir()).find("[Tray] show_main_window: main window is missing, opening it again"),
              std::string::npos);

    ::kill(program.pid(), SIGTERM);
    auto first_code = program.wait_exit(20s);
    ASSERT_TRUE(first_code);
    EXPECT_EQ(*first_code, 0);
}

TEST_F(AppEndToEnd, ASecondLaunchLeavesTheRunningInstancesDataAsItIs) {
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    Program program(home.path(), home.path() / "stdout.txt");
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(home.path() / "stdout.txt");
    // The running instance's own start-up writes are done first: each of them logs once its
    // files are written (the skills sync, the search index and its watcher, the management API's
    // address file, the scheduler's recovery and the goal manager after it). The task is made
    // only then: a recovery that came after it would find it running and run it.
    const char* started[] = {"[system-skills] Synced v", "[App] SearchEngine initialized",
                             "[search] session watcher started", "[management-api] Started on",
                             "[task-scheduler] startup recovery complete", "[Goal] Session Goal manager initialized"};
    ASSERT_TRUE(wait_until([&] {
        const auto log = test::read_unified_log(home.data_dir());
        return std::ranges::all_of(started, [&](const char* line) { return log.find(line) != std::string::npos; });
    })) << test::read_unified_log(home.data_dir());
    {
        test::WindowPage page(*address, "main");
        Json input = {{"name", "long job"}, {"executor", "user"}, {"workspaceId", "ws"},
                      {"workspacePath", workspace.string()}, {"executionMode", "once"}, {"taskMdContent", "work"}};
        auto created = page.call("cmd_task_create_direct", {{"input", input}});
        ASSERT_EQ(created["ok"], true) << created.dump();
        const std::string id = created["result"]["id"];
        auto running = page.call("cmd_task_update_status", {{"input", {{"id", id}, {"status", "running"}}}});
        ASSERT_EQ(running["ok"], true) << running.dump();
    }
    ASSERT_NE(read_file(home.data_dir() / "tasks.jsonl").find(R"("status":"running")"), std::string::npos);
    const auto before = data_folder_contents(home.data_dir());
    const auto log_before = test::read_unified_log(home.data_dir());

    auto second_out = home.path() / "second-stdout.txt";
    Program second(home.path(), second_out, {}, /*merge_stderr=*/true);
    auto code = second.wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(read_file(second_out), "Pellomarix is already running; open http://127.0.0.1:" +
                                         std::to_string(address->port) + "/?token=" + address->token + "\n");
    const std::string activated = "[App] single-instance activation, showing main window";
    ASSERT_TRUE(wait_until([&] { return test::read_unified_log(home.data_dir()).find(activated) != std::string::npos; }));

    EXPECT_EQ(changed_entries(before, data_folder_contents(home.data_dir())), "");
    const auto log = test::read_unified_log(home.data_dir());
    for (auto opened : {"[task] loaded", "[thought] loaded", "[app-lock]", "[boot]"}) {
        SCOPED_TRACE(opened);
        EXPECT_EQ(test::occurrences(log, opened), test::occurrences(log_before, opened));
    }

    ::kill(program.pid(), SIGTERM);
    auto first_code = program.wait_exit(20s);
    ASSERT_TRUE(first_code);
    EXPECT_EQ(*first_code, 0);
}

// A run that could keep nothing (no home, a data folder that cannot be written, even by root)
// says so in one line and stops before it writes anything or starts a window.
TEST(AppStart, ADataFolderThatCannotBeWrittenStopsTheStartWithOneLine) {
    struct Case {
        const char* name;
        // Makes the situation in `scratch`; answers the HOME to start with (empty: none).
        std::function<fs::path(const fs::path& scratch)> home;
        std::function<std::string(const fs::path& scratch)> line;
    };
    const Case cases[] = {
        {"no HOME", [](const fs::path&) { return fs::path(); },
         [](const fs::path&) {
             return std::string("pellomarix: no home folder is known (HOME is unset or empty), so there is no data "
                                "folder to keep anything in\n");
         }},
        {"the data folder is a file",
         [](const fs::path& scratch) {
             fs::create_directories(scratch / "home");
             std::ofstream(scratch / "home" / ".pelloMarix") << "a file";
             return scratch / "home";
         },
         [](const fs::path& scratch) {
             return "pellomarix: cannot write the data folder " + (scratch / "home" / ".pelloMarix").string() +
                    ": Not a directory\n";
         }},
        {"a file in the home's path",
         [](const fs::path& scratch) {
             std::ofstream(scratch / "file") << "a file";
             return scratch / "file" / "home";
         },
         [](const fs::path& scratch) {
             return "pellomarix: cannot write the data folder " + (scratch / "file" / "home" / ".pelloMarix").string() +
                    ": Not a directory\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome scratch;
        const auto home = c.home(scratch.path());
        const auto out = scratch.path() / "terminal.txt";
        Program program(home, out, {}, /*merge_stderr=*/true);
        auto code = program.wait_exit(30s);
        ASSERT_TRUE(code) << read_file(out);
        EXPECT_EQ(*code, 1);
        EXPECT_EQ(read_file(out), c.line(scratch.path()));
        // Without a home nothing went to the current folder either.
        EXPECT_FALSE(fs::exists(scratch.path() / ".pelloMarix"));
    }
}

// With the home on a full disk a config write fails at once with the disk's error and leaves no
// lock behind, so the next one within the lock's stale age fails at once too rather than waiting
// the lock's whole time-out; the exit record is then whole or absent, never an empty file.
TEST_F(AppEndToEnd, OnAFullDiskEachConfigWriteFailsAtOnceAndTheExitRecordIsWholeOrAbsent) {
    test::SmallFileSystem disk(home.path() / "disk");
    ASSERT_TRUE(disk.ready()) << disk.error();
    const fs::path program_home = disk.mount_point() / "home";
    fs::create_directories(disk.reach(program_home));
    const fs::path data = disk.reach(program_home / ".pelloMarix");
    auto out = home.path() / "stdout.txt";
    // Real time, so that a wait for the lock would take its real 5 s.
    Program program(program_home, out, {"PELLOMARIX_TEST_TIME_SCALE=1"}, true, disk.launcher());
    auto address = test::wait_for_page_address(data);
    ASSERT_TRUE(address) << read_file(out);
    test::WindowPage page(*address, "main");
    ASSERT_EQ(page.call("cmd_get_ui_language_state")["ok"], true);
    ASSERT_TRUE(disk.fill());

    for (const char* language : {"zh-CN", "en-US"}) {
        SCOPED_TRACE(language);
        // Whatever the program's background work freed meanwhile (a search index's log cut back
        // on a loaded machine) is taken again.
        ASSERT_TRUE(disk.fill());
        const auto began = std::chrono::steady_clock::now();
        auto set = page.call("cmd_set_ui_language", {{"value", language}});
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(set["ok"], false) << set.dump();
        EXPECT_NE(set.dump().find("No space left on device"), std::string::npos) << set.dump();
        EXPECT_LT(took, 500ms) << set.dump();
        EXPECT_FALSE(fs::exists(data / "config.json.lock"));
    }

    ::kill(program.pid(), SIGTERM);
    auto code = program.wait_exit(60s);
    ASSERT_TRUE(code) << "the program did not exit";
    EXPECT_EQ(*code, 0) << read_file(out);
    if (auto record = core::utils::read_whole_file(data / "last-exit.json"))
        EXPECT_TRUE(parse_json(*record).has_value()) << "last-exit.json holds '" << *record << "'";
    EXPECT_FALSE(fs::exists(data / "last-exit.json.tmp"));
}

// Started on a disk that is already full, the program cannot write headless-shell.json. Switching
// the forced wake lock then answers the disk's error and changes nothing, and a second launch is
// told the page's address by the running instance itself: it is never told a window came forward.
TEST_F(AppEndToEnd, OnAFullDiskTheWakeLockSwitchFailsAndASecondLaunchIsToldThePage) {
    test::SmallFileSystem disk(home.path() / "disk");
    ASSERT_TRUE(disk.ready()) << disk.error();
    const fs::path program_home = disk.mount_point() / "home";
    fs::create_directories(disk.reach(program_home / ".pelloMarix"));
    const fs::path data = disk.reach(program_home / ".pelloMarix");
    ASSERT_TRUE(disk.fill());
    auto out = home.path() / "stdout.txt";
    Program program(program_home, out, {}, true, disk.launcher());
    const std::string printed = "Pellomarix headless shell: open ";
    ASSERT_TRUE(wait_until([&] { return read_file(out).find(printed) != std::string::npos; })) << read_file(out);
    auto text = read_file(out);
    auto begin = text.find(printed) + printed.size();
    const std::string url = text.substr(begin, text.find('\n', begin) - begin);
    EXPECT_FALSE(fs::exists(data / "headless-shell.json"));
    const auto port_at = url.find(':', std::string("http://").size()) + 1;
    test::PageAddress address{std::stoi(url.substr(port_at)), url.substr(url.find("token=") + 6)};
    test::WindowPage page(address, "main");

    ASSERT_TRUE(disk.fill());  // what the start's work may have freed since
    auto set = page.call("cmd_set_force_wake_lock", {{"value", true}});
    EXPECT_EQ(set["ok"], false) << set.dump();
    EXPECT_NE(set.value("error", "").find("[force-wake-lock] persist failed: "), std::string::npos) << set.dump();
    EXPECT_NE(set.value("error", "").find("No space left on device"), std::string::npos) << set.dump();
    EXPECT_EQ(read_file(data / "config.json").find("forceWakeLock"), std::string::npos);
    EXPECT_EQ(test::read_unified_log(data).find("[force-wake-lock] acquired (user opted in)"), std::string::npos);

    auto second_out = home.path() / "second.txt";
    Program second(program_home, second_out, {}, true, disk.launcher());
    auto second_code = second.wait_exit(60s);
    ASSERT_TRUE(second_code) << read_file(second_out);
    EXPECT_EQ(*second_code, 0);
    EXPECT_EQ(read_file(second_out), "Pellomarix is already running; open " + url + "\n");

    ::kill(program.pid(), SIGTERM);
    auto code = program.wait_exit(60s);
    ASSERT_TRUE(code) << read_file(out);
    EXPECT_EQ(*code, 0) << read_file(out);
}

// A settings file someone else left whose top level is no object is never written over: from the
// start-up's Grok step on, every settings writer answers why (a writer whose reply says nothing
// yet logs it), the lock is released, and once the file holds an object again the next write goes
// through at once. A NUL after the object is no end of the file: every reader and writer refuses
// it and it stays as it is.
TEST_F(AppEndToEnd, ASettingsFileThatIsNoObjectIsNeverWrittenOverAndHoldsNoLock) {
    const fs::path data = home.data_dir();
    const fs::path config = data / "config.json";
    const std::string not_an_object = "[config-io] Cannot parse config.json: the top level is not an object";
    auto put = [&](const std::string& text) {
        std::ofstream(data / "config.next", std::ios::binary) << text;
        fs::rename(data / "config.next", config);
    };
    fs::create_directories(data);
    put("[1]");
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out, {"DBUS_SESSION_BUS_ADDRESS="}, true);
    auto address = test::wait_for_page_address(data);
    ASSERT_TRUE(address) << read_file(out);
    EXPECT_TRUE(wait_until([&] {
        return test::read_unified_log(data).find("[grok-auth] provider projection not saved: " + not_an_object) !=
               std::string::npos;
    })) << test::read_unified_log(data);
    EXPECT_EQ(read_file(config), "[1]");
    test::WindowPage page(*address, "main");

    struct Writer {
        const char* command;
        Json args;
        const char* logged;  // where the reply does not carry the text: the line that does
    };
    const Writer writers[] = {
        {"cmd_set_ui_language", {{"value", "en-US"}}, nullptr},
        {"cmd_set_force_wake_lock", {{"value", true}}, nullptr},
        {"cmd_set_global_summon_shortcut", {{"enabled", false}, {"accelerator", "CmdOrCtrl+Shift+K"}}, nullptr},
        {"cmd_grok_logout", Json::object(), "[grok-auth] provider projection not saved: "},
    };
    for (const char* root : {"[1]", R"("x")", "5", "true"}) {
        for (const auto& w : writers) {
            SCOPED_TRACE(std::string(w.command) + " over " + root);
            put(root);
            const auto logged = test::read_unified_log(data).size();
            const auto began = std::chrono::steady_clock::now();
            auto refused = page.call(w.command, w.args);
            EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << refused.dump();
            if (!w.logged) {
                EXPECT_EQ(refused["ok"], false) << refused.dump();
                EXPECT_NE(refused.dump().find(not_an_object), std::string::npos) << refused.dump();
            } else {
                EXPECT_TRUE(wait_until([&] {
                    return test::read_unified_log(data).find(w.logged + not_an_object, logged) != std::string::npos;
                })) << refused.dump();
            }
            EXPECT_EQ(read_file(config), root);
            EXPECT_FALSE(fs::exists(data / "config.json.lock"));

            put("{}");
            const auto again_began = std::chrono::steady_clock::now();
            auto written = page.call(w.command, w.args);
            EXPECT_LT(std::chrono::steady_clock::now() - again_began, 2s) << written.dump();
            EXPECT_EQ(written["ok"], true) << written.dump();
            EXPECT_TRUE(parse_json(read_file(config)).value().is_object());
            EXPECT_FALSE(fs::exists(data / "config.json.lock"));
        }
    }

    const std::string with_nul = std::string(R"({"uiLanguage":"en-US"})") + '\0' + R"({"precious":"data"})";
    put(with_nul);
    // The language reader's answer for a file it cannot read, not the text before the NUL.
    auto state = page.call("cmd_get_ui_language_state");
    EXPECT_EQ(state["result"]["uiLanguage"], "zh-CN") << state.dump();
    for (const auto& w : writers) {
        SCOPED_TRACE(std::string(w.command) + " over a NUL");
        const auto logged = test::read_unified_log(data).size();
        auto refused = page.call(w.command, w.args);
        const std::string unreadable = "[config-io] Cannot parse config.json: invalid JSON at line 1, column 23";
        if (!w.logged) {
            EXPECT_EQ(refused["ok"], false) << refused.dump();
            EXPECT_NE(refused.dump().find(unreadable), std::string::npos) << refused.dump();
        } else {
            EXPECT_TRUE(wait_until([&] {
                return test::read_unified_log(data).find(w.logged + unreadable, logged) != std::string::npos;
            })) << refused.dump();
        }
        EXPECT_EQ(read_file(config), with_nul);
        EXPECT_FALSE(fs::exists(data / "config.json.lock"));
    }

    ::kill(program.pid(), SIGTERM);
    auto code = program.wait_exit(60s);
    ASSERT_TRUE(code) << "the program did not exit";
    EXPECT_EQ(*code, 0) << read_file(out);
    EXPECT_EQ(read_file(config), with_nul);
}

// A sanitized program checks for leaks where it ends at once (std::_Exit skips the check at exit),
// and the harness fails a run whose standard error holds the report. The probe ends as the
// program does; asked to, it drops the only pointer to a block first.
TEST(ProgramEnd, ALeakBeforeTheEndIsReportedAndFailsTheRun) {
#if defined(__has_feature)
#if !__has_feature(address_sanitizer)
    GTEST_SKIP() << "only a sanitized build checks for leaks";
#endif
#endif
    test::TempHome home;
    struct Case {
        const char* argument;
        bool leaks;
    };
    for (const auto& run : {Case{"leak", true}, Case{"none", false}}) {
        SCOPED_TRACE(run.argument);
        const auto err = home.path() / (std::string(run.argument) + ".err");
        std::string probe = (test::build_dir() / "bin/pm_leak_probe").string();
        std::string argument = run.argument;
        char* argv[] = {probe.data(), argument.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const auto text = read_file(err);
        if (run.leaks) {
            EXPECT_NE(WEXITSTATUS(status), 0) << text;
            EXPECT_NE(text.find("4096 byte(s) leaked in 1 allocation(s)"), std::string::npos) << text;
            EXPECT_NONFATAL_FAILURE(test::expect_no_leak_report(text, "pm_leak_probe"),
                                    "pm_leak_probe ended with a leak report");
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0) << text;
            test::expect_no_leak_report(text, "pm_leak_probe");
        }
    }
}

} // namespace
