// What a page of the headless shell held of the session sidecars goes when its document does: its
// window closed, a new document of the window, or its socket gone and not back in 30 s (program
// time). The sidecar no one holds then stops ("Last owner removed"), but a turn under way
// completes first.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "pm/json.hpp"

#include <fstream>

namespace fs = std::filesystem;
using namespace pm;
using namespace std::chrono_literals;
using test::occurrences;
using test::read_file;
using test::wait_until;

namespace {

class ClosedPage : public test::TempHomeTest {
protected:
    // The floating ball is on: its window's socket plays the desktop while the main window is gone.
    void start(std::vector<std::string> env = {}) {
        fs::create_directories(home.data_dir());
        std::ofstream(home.data_dir() / "config.json") << R"({"floatingBallEnabled":true})";
        fs::create_directories(workspace);
        env.push_back("PELLOMARIX_STANDIN_TEST=1");
        program.emplace(home.path(), out, std::move(env));
        auto found = test::wait_for_page_address(home.data_dir());
        ASSERT_TRUE(found) << read_file(out);
        address = *found;
    }

    std::string log() const { return test::read_unified_log(home.data_dir()); }
    bool logged(const std::string& line, std::size_t times = 1, std::chrono::milliseconds limit = 45s) const {
        return wait_until([&] { return occurrences(log(), line) >= times; }, limit);
    }

    std::size_t session_sidecars() const {
        std::size_t n = 0;
        for (const auto& process : test::processes_carrying(program->marker()))
            n += process.command.find("--sidecar-role session") != std::string::npos;
        return n;
    }

    // The session's sidecar for the tab `tab` of `page`, with a relay of its events, and a turn.
    void chat(test::WindowPage& page, const std::string& session, const std::string& tab) {
        auto ensured = page.call("cmd_ensure_session_sidecar", {{"sessionId", session}, {"workspacePath", workspace.string()},
                                                                {"ownerType", "tab"}, {"ownerId", tab}});
        ASSERT_EQ(ensured["ok"], true) << ensured.dump();
        Json owner{{"sessionIdHint", session}, {"sidecarOwnerType", "tab"}, {"sidecarOwnerId", tab}};
        auto relay = owner;
        relay["connectionKey"] = "relay-" + session;
        ASSERT_EQ(page.call("start_sse_proxy", relay)["ok"], true);
        auto turn = owner;
        turn["request"] = {{"path", "/chat/send"}, {"method", "POST"}, {"body", Json{{"message", "hi " + session}}.dump()}};
        auto sent = page.call("session_sidecar_http_request", turn);
        ASSERT_EQ(sent["ok"], true) << sent.dump();
        ASSERT_EQ(sent["result"]["status"], 200) << sent.dump();
    }

    // The page closes its window: the call has no answer, its socket goes with the window.
    static void close_window(test::WindowPage& page) { page.send({{"id", 999}, {"cmd", "plugin:window|close"}, {"args", Json::object()}}); }

    fs::path out = home.path() / "out.txt";
    fs::path workspace = home.path() / "workspace";
    std::optional<test::Program> program;
    test::PageAddress address;
};

TEST_F(ClosedPage, ThreeRoundsOfChatThenCloseLeaveNoSidecar) {
    start();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto session = "closing-" + std::to_string(round);
        {
            test::WindowPage main(address, "main", "document-" + std::to_string(round));
            chat(main, session, "tab-" + std::to_string(round));
            EXPECT_EQ(session_sidecars(), 1u);
            close_window(main);
            ASSERT_TRUE(logged("Last owner removed from session " + session + ", stopping Sidecar")) << log();
        }
        EXPECT_TRUE(logged("[sse-proxy] Stopped subscription relay-" + session)) << log();
        EXPECT_TRUE(wait_until([&] { return session_sidecars() == 0; }, 30s)) << session_sidecars();
        // The tray's Open brings the window back for the next round.
        test::WindowPage desktop(address, "fb-ball");
        desktop.send({{"tray", "open"}});
        ASSERT_TRUE(logged("[Tray] show_main_window: main window is missing, opening it again", static_cast<std::size_t>(round))) << log();
        ASSERT_TRUE(logged("[Tray] show_main_window end", static_cast<std::size_t>(round))) << log();
    }
    auto text = log();
    EXPECT_EQ(occurrences(text, "Last owner removed from session closing-"), 3u) << text;
    EXPECT_EQ(occurrences(text, "window_lifecycle event=document-ended label=main document="), 3u) << text;
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait_exit(30s), 0);
}

// A document's socket that comes back within 30 s speaks for the same document, which keeps what
// it holds; a new document of the window ends it at once; a socket gone for good ends its
// document after 30 s.
TEST_F(ClosedPage, ADocumentEndsWhenReplacedOrWhenItsPageStaysAway) {
    // 30 s of program time are 3 s here.
    start({"PELLOMARIX_TEST_TIME_SCALE=0.1"});
    {
        test::WindowPage page(address, "main", "returning");
        chat(page, "returning", "tab-r");
    }
    {
        test::WindowPage again(address, "main", "returning");
        EXPECT_EQ(again.call("cmd_get_platform")["ok"], true);
        std::this_thread::sleep_for(5s);
        EXPECT_EQ(occurrences(log(), "Last owner removed from session returning"), 0u) << log();
    }
    {
        test::WindowPage replacing(address, "main", "replacing");
        EXPECT_TRUE(logged("Last owner removed from session returning, stopping Sidecar", 1, 2s)) << log();
        chat(replacing, "staying-away", "tab-s");
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(occurrences(log(), "Last owner removed from session staying-away"), 0u) << log();
    EXPECT_TRUE(logged("Last owner removed from session staying-away, stopping Sidecar", 1, 20s)) << log();
    EXPECT_TRUE(wait_until([&] { return session_sidecars() == 0; }, 30s)) << session_sidecars();
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait_exit(30s), 0);
}

// Two pages of the main window (two browser tabs) hold the same owner: the one that goes leaves it
// to the other, and the sidecar stops only when that one goes too.
TEST_F(ClosedPage, AnOwnerAnotherDocumentHoldsStays) {
    start();
    test::WindowPage second(address, "main", "second");
    {
        test::WindowPage first(address, "main", "first");
        chat(first, "shared", "tab-x");
        auto ensured = second.call("cmd_ensure_session_sidecar", {{"sessionId", "shared"}, {"workspacePath", workspace.string()},
                                                                  {"ownerType", "tab"}, {"ownerId", "tab-x"}});
        ASSERT_EQ(ensured["ok"], true) << ensured.dump();
    }
    ASSERT_TRUE(logged("window_lifecycle event=document-ended label=main document=")) << log();
    EXPECT_TRUE(logged("[sse-proxy] Stopped subscription relay-shared")) << log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(occurrences(log(), "Removing owner Tab(\"tab-x\") from session shared"), 0u) << log();
    EXPECT_EQ(session_sidecars(), 1u);
    close_window(second);
    EXPECT_TRUE(logged("Last owner removed from session shared, stopping Sidecar")) << log();
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait_exit(30s), 0);
}

// A window closed while its session's turn runs: the background-completion owner keeps the
// sidecar while the turn runs; once it has completed (and is notified), the sidecar stops.
TEST_F(ClosedPage, ATurnUnderWayCompletesBeforeTheSidecarStops) {
    start({"PELLOMARIX_STANDIN_CHAT_DELAY_MS=2000", "PELLOMARIX_TEST_TIME_SCALE=0.1"});
    test::WindowPage main(address, "main", "busy");
    chat(main, "busy", "tab-b");
    close_window(main);
    ASSERT_TRUE(logged("[bg-completion] Session busy background completion finished, sidecar_stopped: true", 1, 60s)) << log();
    ASSERT_TRUE(logged("[Notification] Showing toast title='Pellomarix - ")) << log();
    auto text = log();
    auto in_order = [&](std::vector<std::string> lines) {
        std::size_t at = 0;
        for (const auto& line : lines) {
            auto found = text.find(line, at);
            if (found == std::string::npos) return ::testing::AssertionFailure() << "not after the line before: " << line;
            at = found + line.size();
        }
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(in_order({"[bg-completion] Added BackgroundCompletion owner to logical session busy",
                          "[sidecar] Released owner Tab(\"tab-b\") from session busy, Sidecar continues running",
                          "[bg-completion] Session busy still active (state: running), continuing poll",
                          "[sidecar] Last owner removed from session busy, stopping Sidecar",
                          "[bg-completion] Session busy finished on generation 1 (state: idle)",
                          "[Notification] Showing toast title='Pellomarix - "}))
        << text;
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait_exit(30s), 0);
}

} // namespace
