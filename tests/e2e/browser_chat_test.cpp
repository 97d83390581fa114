// The test console in a real browser: Debian's Chromium opens the headless shell's page.
// - A chat end to end: the console ensures a session sidecar, relays its event stream and posts
//   a turn through the request proxy; the echo comes back as sse:<key>:<event> events and the
//   finished turn is handed to the notifications once.
// - What a person sees: the page's resource syncs install the command-line tool, the console
//   lists every event (the log's only on request), offers every command by name, shows a send on
//   its way on its Send button and sends the message as it was when Send was pressed, and its
//   window hides on a close and comes back from the tray and the summon shortcut.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "pm/json.hpp"

#include <fstream>

namespace fs = std::filesystem;
using namespace pm;
using namespace std::chrono_literals;
using test::Program;
using test::read_file;
using test::occurrences;
using test::wait_until;

namespace {

// Runs argv with stdout and stderr to files; the exit code, or none when it outlived `limit`
// (it is killed then).
std::optional<int> run_child(std::vector<std::string> argv, const fs::path& out, const fs::path& err,
                             std::chrono::milliseconds limit) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return std::nullopt;
    std::optional<int> code;
    wait_until([&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return true;
    }, limit);
    if (!code) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return code;
}

// The program with its page, and the scripts of tests/e2e/browser/ run against that page.
class BrowserTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        before_start();
        program.emplace(home.path(), out, environment());
        address = test::wait_for_page_address(home.data_dir());
        ASSERT_TRUE(address) << read_file(out);
    }

    // What the script printed, parsed; null JSON after a failure (reported).
    Json run_script(const std::string& name, std::vector<std::string> args = {}) {
        auto page = "http://127.0.0.1:" + std::to_string(address->port) + "/?token=" + address->token;
        auto script = test::source_dir() / "tests/e2e/browser" / name;
        auto node = test::build_dir() / "Resources/nodejs/bin/node";
        args.insert(args.begin(), {node.string(), script.string(), page});
        auto printed = home.path() / (name + ".json");
        auto browser_log = home.path() / (name + ".txt");
        auto code = run_child(std::move(args), printed, browser_log, 120s);
        if (!code || *code != 0) {
            // The program's log shows what it did meanwhile; its last lines are the ones that matter.
            auto log = test::read_unified_log(home.data_dir());
            std::size_t from = log.size();
            for (int lines = 0; lines < 150 && from != std::string::npos && from > 0; ++lines) from = log.rfind('\n', from - 1);
            if (from == std::string::npos) from = 0;
            ADD_FAILURE() << name << (code ? " failed" : " did not end") << "\n" << read_file(browser_log) << read_file(out)
                          << "the program's log, last lines:\n" << log.substr(from);
            return Json();
        }
        return Json::parse(read_file(printed));
    }

    virtual void before_start() {}
    // What the program's environment has beside the test's own.
    virtual std::vector<std::string> environment() { return {}; }

    // The session sidecars the program runs now.
    std::size_t session_sidecars() const {
        std::size_t n = 0;
        for (const auto& process : test::processes_carrying(program->marker()))
            n += process.command.find("--sidecar-role session") != std::string::npos;
        return n;
    }

    fs::path out = home.path() / "stdout.txt";
    std::optional<Program> program;
    std::optional<test::PageAddress> address;
};

class BrowserChat : public BrowserTest {};

TEST_F(BrowserChat, EchoArrivesAsEventsAndTheTurnIsHandedOnOnce) {
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    auto answer = run_script("chat.mjs", {workspace.string(), "hello from chromium"});
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["text"], "echo: hello from chromium");
    EXPECT_EQ(answer["ended"], "chat:message-complete");
    bool chunk_seen = false;
    for (const auto& event : answer["events"])
        if (event.get<std::string>().find(":chat:message-chunk {") != std::string::npos) chunk_seen = true;
    EXPECT_TRUE(chunk_seen) << answer.dump(2);

    ::kill(program->pid(), SIGTERM);
    auto exit_code = program->wait_exit(30s);
    ASSERT_TRUE(exit_code);
    EXPECT_EQ(*exit_code, 0);

    auto log = test::read_unified_log(home.data_dir());
    EXPECT_EQ(occurrences(log, "emitting critical event: chat:message-complete"), 1u) << log;
    // The turn reaches the notifications once: a toast, or its suppression for a focused window.
    EXPECT_EQ(occurrences(log, "[Notification] Showing toast title='Pellomarix - ") +
                  occurrences(log, "[Notification] Session completion toast suppressed while main window is focused: session=") +
                  occurrences(log, "[Notification] Generic session completion suppressed by owner/origin: session="),
              1u)
        << log;
}

class BrowserConsole : public BrowserTest {};

TEST_F(BrowserConsole, ThePageInstallsTheToolListsEveryEventAndHidesOnClose) {
    const auto cli = home.path() / "cli.txt";
    // Start-up syncs nothing: until a page has loaded, the tool is not there, and the answer
    // points to the page.
    EXPECT_EQ(test::run_program_cli(home.path(), {"task", "list"}, cli), 1);
    EXPECT_EQ(read_file(cli), "Error: CLI script not found at ~/.pelloMarix/bin/brantovo\n"
                              "Pellomarix is running: open http://127.0.0.1:" + std::to_string(address->port) +
                                  "/?token=" + address->token + " once to install the CLI, then try again.\n");

    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    auto seen = run_script("console.mjs", {workspace.string()});
    ASSERT_TRUE(seen.is_object());
    auto has_line = [&](const char* list, std::string_view start) {
        for (const auto& line : seen[list])
            if (line.get<std::string>().starts_with(start)) return true;
        return false;
    };
    // Each sync answered (the system skills may be current already: start-up syncs them too).
    for (auto sync : {"cmd_sync_cli → true", "cmd_sync_system_skills → ", "cmd_sync_admin_agent → true"})
        EXPECT_TRUE(has_line("replies", sync)) << sync << seen["replies"].dump(2);
    EXPECT_EQ(seen["shown"], Json::parse("[true, false, true, false, true]"));
    for (auto start : {"window:close-requested null", "ui-language-changed {"})
        EXPECT_TRUE(has_line("events", start)) << start;
    // The log's events are listed all the while, and shown only while "show log lines" is ticked.
    EXPECT_FALSE(has_line("events", "log:")) << seen["events"].dump(2);
    EXPECT_GT(seen["log"]["listed"].get<int>(), 0);
    bool log_shown = false;
    for (const auto& line : seen["log"]["withLog"]) log_shown |= line.get<std::string>().starts_with("log:core {");
    EXPECT_TRUE(log_shown) << seen["log"].dump(2);
    EXPECT_EQ(seen["log"]["shownAfter"], 0);
    // The command box offers every command of the table.
    EXPECT_EQ(seen["commands"].size(), 277u);
    for (auto name : {"cmd_get_platform", "cmd_sync_cli", "cmd_fb_snap_ball"})
        EXPECT_NE(std::find(seen["commands"].begin(), seen["commands"].end(), name), seen["commands"].end()) << name;
    // While a send is on its way, Send shows it waits and no second send goes out; the message it
    // sends is the one Send was pressed on.
    EXPECT_EQ(seen["chat"], Json::parse(R"({"pending": "Sending… disabled", "sentFirst": 1, "answered": "echo: first",
                                            "sent": 2})"));

    EXPECT_EQ(test::run_program_cli(home.path(), {"task", "list"}, cli), 0) << read_file(cli);
    EXPECT_NE(read_file(cli).find("\"tasks\": []"), std::string::npos) << read_file(cli);

    ::kill(program->pid(), SIGTERM);
    EXPECT_TRUE(program->wait_exit(30s));
}

// Each load of the console is a document of its own: a reload ends the one before, whose session
// sidecar stops then, and the last one ends once the browser has gone; four loads that chat leave
// no sidecar, and each one released is logged.
class BrowserReload : public BrowserTest {};

TEST_F(BrowserReload, EachReloadLetsTheSessionOfTheLoadBeforeGo) {
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    auto seen = run_script("reload.mjs", {workspace.string()});
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["answers"], Json::parse(R"(["echo: load 0", "echo: load 1", "echo: load 2", "echo: load 3"])"));
    std::string log;
    EXPECT_TRUE(wait_until([&] {
        log = test::read_unified_log(home.data_dir());
        return occurrences(log, "Last owner removed from session console-") >= 4;
    }, 30s)) << log;
    EXPECT_TRUE(wait_until([&] { return session_sidecars() == 0; }, 30s)) << session_sidecars();
    log = test::read_unified_log(home.data_dir());
    EXPECT_EQ(occurrences(log, "Last owner removed from session console-"), 4u) << log;
    EXPECT_EQ(occurrences(log, "window_lifecycle event=document-ended label=main document="), 4u) << log;
    EXPECT_EQ(occurrences(log, " owners=1\n"), 4u) << log;
    ::kill(program->pid(), SIGTERM);
    EXPECT_TRUE(program->wait_exit(30s));
}

// A main window closed and opened again, by the tray's Settings and by the companion's hand-off:
// the new page's listener, registered a second after its load, hears the event once.
class BrowserReopen : public BrowserTest {
protected:
    void before_start() override {
        fs::create_directories(home.data_dir());
        std::ofstream(home.data_dir() / "config.json") << R"({"floatingBallEnabled":true})";
    }
    // In real time: nothing here waits on the program's clock (the page keeps an event for a late
    // listener by its own), and the floating ball's hover poll, scaled down, asked the main
    // thread over a thousand times a second, half the test's CPU.
    std::vector<std::string> environment() override { return {"PELLOMARIX_TEST_TIME_SCALE=1"}; }
};

TEST_F(BrowserReopen, TheReopenedMainPageHearsWhatItWasOpenedFor) {
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    auto heard = run_script("reopen.mjs", {workspace.string()});
    ASSERT_TRUE(heard.is_object());
    EXPECT_EQ(heard["settings"], Json::parse("[null]"));
    EXPECT_EQ(heard["sessions"], (Json::array({{{"sessionId", "sess-42"}, {"workspacePath", workspace.string()},
                                                {"preview", nullptr}}})));
    auto log = test::read_unified_log(home.data_dir());
    EXPECT_EQ(occurrences(log, "[Tray] Settings menu clicked"), 1u) << log;
    EXPECT_EQ(occurrences(log, "[Tray] show_main_window: main window is missing, opening it again"), 2u) << log;
    ::kill(program->pid(), SIGTERM);
    EXPECT_TRUE(program->wait_exit(30s));
}

} // namespace
