// After an orderly exit no thread the program started is left running: the readers of a
// sidecar's output and the worker that ends its group, a workspace watch, the sessions.json and
// search watchers and a terminal's reader are all joined before the exit's summary line, and the
// count of threads left says nothing when none is. The threads of libraries (the resolver a
// chat's connections start, say) are not the program's to count.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"

#include <algorithm>
#include <csignal>

namespace fs = std::filesystem;
using namespace pm;
using namespace std::chrono_literals;
using test::Program;
using test::read_file;
using test::wait_until;

namespace {

class ExitThreads : public test::TempHomeTest {};

TEST_F(ExitThreads, NoThreadOfTheProgramOutlivesAnOrderlyExit) {
    auto out = home.path() / "stdout.txt";
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    Program program(home.path(), out, {}, true);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto log_has = [&](const std::string& needle) {
        return test::read_unified_log(home.data_dir()).find(needle) != std::string::npos;
    };
    // The watchers that start-up starts.
    const char* started[] = {"[session-metadata] projection watcher started", "[search] session watcher started"};
    ASSERT_TRUE(wait_until([&] { return std::ranges::all_of(started, log_has); }))
        << test::read_unified_log(home.data_dir());

    test::WindowPage page(*address, "main");
    auto sidecar = page.call("cmd_ensure_session_sidecar", {{"sessionId", "threads"},
                                                            {"workspacePath", workspace.string()},
                                                            {"ownerType", "tab"},
                                                            {"ownerId", "t1"}});
    ASSERT_EQ(sidecar["ok"], true) << sidecar.dump();
    // Its output readers have read the runtime's first lines.
    ASSERT_TRUE(wait_until([&] { return log_has("[bun-out][session:threads]"); })) << test::read_unified_log(home.data_dir());
    auto watch = page.call("cmd_workspace_watch_start", {{"workspace", workspace.string()}});
    ASSERT_EQ(watch["ok"], true) << watch.dump();
    auto terminal = page.call("cmd_terminal_create", {{"workspacePath", workspace.string()}, {"rows", 24}, {"cols", 80}});
    ASSERT_EQ(terminal["ok"], true) << terminal.dump();
    // A chat: its events relayed to the page, a turn sent and answered.
    const Json owner{{"sessionIdHint", "threads"}, {"sidecarOwnerType", "tab"}, {"sidecarOwnerId", "t1"}};
    Json relay = owner;
    relay["connectionKey"] = "relay-threads";
    ASSERT_EQ(page.call("start_sse_proxy", relay)["ok"], true);
    // The relay takes the turn's events once it has reached the sidecar's stream.
    ASSERT_TRUE(wait_until([&] { return log_has("Subscription relay-threads transport connected"); }))
        << test::read_unified_log(home.data_dir());
    Json turn = owner;
    turn["request"] = {{"path", "/chat/send"}, {"method", "POST"},
                       {"body", Json{{"message", "hi"}, {"turnId", "turn-threads"}}.dump()}};
    // The turn's end may come before the request's answer: both are waited for together.
    page.send({{"id", 1000}, {"cmd", "session_sidecar_http_request"}, {"args", turn}});
    Json sent;
    bool ended = false;
    page.wait([&](const Json& m) {
        if (m.value("id", 0) == 1000) sent = m;
        ended = ended || m.value("event", "") == "sse:relay-threads:chat:message-complete";
        return ended && !sent.is_null();
    });
    ASSERT_EQ(sent["ok"], true) << sent.dump();
    ASSERT_TRUE(ended) << "the turn did not end\n" << test::read_unified_log(home.data_dir());

    ::kill(program.pid(), SIGTERM);
    auto code = program.wait_exit(60s);
    ASSERT_TRUE(code) << "the program did not exit";
    EXPECT_EQ(*code, 0) << read_file(out);
    const auto log = test::read_unified_log(home.data_dir());
    EXPECT_NE(log.find("[App] app_lifecycle event=cleanup_complete reason=app-exit"), std::string::npos) << log;
    EXPECT_EQ(log.find("threads still running at exit"), std::string::npos) << log;
}

} // namespace
