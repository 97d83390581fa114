// The real program in a real window: a private X server and session bus, the GTK shell, the
// stand-in agent runtime. A person's keys (xdotool) type a message into the test console, whose
// message field has the focus on load; the finished turn is handed on once; the screen is not
// blank; SIGTERM ends the program with a clean exit record. A main window closed through the
// facility comes back for a second launch.
#include "e2e/program.hpp"
#include "support/display_session.hpp"


namespace fs = std::filesystem;
using namespace pm;
using namespace std::chrono_literals;
using test::Program;
using test::read_file;
using test::occurrences;
using test::wait_until;

namespace {

class DesktopWindow : public test::TempHomeTest {
protected:
    // The program's environment in `session`: the window, the page's console on standard output.
    std::vector<std::string> window_environment(const test::DisplaySession& session) const {
        auto env = session.environment();
        env.push_back("PELLOMARIX_SHELL=gtk");
        env.push_back("PELLOMARIX_DEVTOOLS=1");
        env.push_back("LSAN_OPTIONS=suppressions=" + (test::source_dir() / "tests/display/lsan.supp").string() +
                      ":print_suppressions=0");
        return env;
    }
    bool log_has(const std::string& needle) const {
        return fs::exists(home.data_dir() / "logs") && test::read_unified_log(home.data_dir()).find(needle) != std::string::npos;
    }
    // Types a message into the test console of the window (its message field has the focus on
    // load, the workspace field is the one before it) and sends it with Enter.
    static void type_chat(const test::DisplaySession& session, const fs::path& workspace, const std::string& message) {
        session.output_of("xdotool search --sync --onlyvisible --name '^Pellomarix' windowfocus --sync "
                          "key shift+Tab ctrl+a type --delay 5 '" + workspace.string() + "'");
        session.output_of("xdotool key Tab ctrl+a type --delay 5 '" + message + "'");
        session.output_of("xdotool key Return");
    }
};

TEST_F(DesktopWindow, KeysTypedIntoTheWindowRunATurnAndSigtermExitsCleanly) {
    test::DisplaySession session;
    ASSERT_TRUE(session.ready()) << session.error();
    auto out = home.path() / "stdout.txt";
    // The page's console goes to the program's output, so a failure shows what the page saw.
    Program program(home.path(), out, window_environment(session), true);
    ASSERT_TRUE(wait_until([&] { return log_has("stage=native-page-load-finished window=main url=pmapp://localhost/"); }, 90s))
        << read_file(out);
    ASSERT_FALSE(session.output_of("xdotool search --sync --name '^Pellomarix'").empty()) << "no window";
    // The window is the desktop program's, which the started process became.
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/exe", ec).filename(), "pellomarix-gtk");

    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    type_chat(session, workspace, "hello from the keyboard");

    ASSERT_TRUE(wait_until([&] { return log_has("emitting critical event: chat:message-complete"); }, 120s))
        << test::read_unified_log(home.data_dir()) << read_file(out);
    // The hand-off comes right after the completion.
    wait_until([&] {
        auto log = test::read_unified_log(home.data_dir());
        return occurrences(log, "[Notification] ") > 0;
    }, 10s);
    auto log = test::read_unified_log(home.data_dir());
    EXPECT_EQ(occurrences(log, "emitting critical event: chat:message-complete"), 1u) << log << read_file(out);
    EXPECT_EQ(occurrences(log, "[Notification] Showing toast title='Pellomarix - ") +
                  occurrences(log, "[Notification] Session completion toast suppressed while main window is focused: session=") +
                  occurrences(log, "[Notification] Generic session completion suppressed by owner/origin: session="),
              1u)
        << log;

    auto shot = home.path() / "screen.png";
    session.output_of("import -window root " + shot.string());
    ASSERT_TRUE(fs::exists(shot));
    auto colours = session.output_of("identify -format %k " + shot.string());
    EXPECT_GT(std::atoi(colours.c_str()), 16) << "the screenshot is blank";

    ::kill(program.pid(), SIGTERM);
    auto exit_code = program.wait_exit(60s);
    ASSERT_TRUE(exit_code) << read_file(out);
    EXPECT_EQ(*exit_code, 0) << read_file(out);
    EXPECT_EQ(read_file(home.data_dir() / "last-exit.json"), R"({"clean":true})");
}

// The main window closed through the facility comes back for a second launch as the start-up
// made it (its size, the initialisation script with this run's id, so its theme bootstrap is
// skipped), and the launch says it was brought to the front only once it is: when the launch
// has exited, the window is mapped and its page answers, so a chat typed into it runs.
TEST_F(DesktopWindow, ASecondLaunchOpensTheClosedMainWindowAgain) {
    test::DisplaySession session;
    ASSERT_TRUE(session.ready()) << session.error();
    auto out = home.path() / "stdout.txt";
    const auto env = window_environment(session);
    Program program(home.path(), out, env, true);
    ASSERT_TRUE(wait_until([&] { return log_has("stage=native-page-load-finished window=main url=pmapp://localhost/"); }, 90s))
        << read_file(out);
    const std::string mapped = "timeout 30 xdotool search --sync --onlyvisible --name '^Pellomarix' getwindowgeometry";
    auto geometry = session.output_of(mapped);
    ASSERT_NE(geometry.find("Geometry: "), std::string::npos) << geometry;
    geometry = geometry.substr(geometry.find("Geometry: "));
    EXPECT_TRUE(log_has("[boot] stage=theme-native-bootstrap-complete window=main")) << test::read_unified_log(home.data_dir());

    // The console's command field is six fields before the message field, which has the focus.
    session.output_of("xdotool search --sync --onlyvisible --name '^Pellomarix' windowfocus --sync key "
                      "shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab ctrl+a type --delay 5 'plugin:window|close'");
    session.output_of("xdotool key Return");
    ASSERT_TRUE(wait_until([&] { return log_has("window_lifecycle event=destroyed label=main"); }, 60s))
        << test::read_unified_log(home.data_dir()) << read_file(out);
    EXPECT_EQ(session.output_of("xdotool search --onlyvisible --name '^Pellomarix'"), "");

    auto second_out = home.path() / "second-stdout.txt";
    Program second(home.path(), second_out, env);
    auto second_code = second.wait_exit(60s);
    ASSERT_TRUE(second_code) << read_file(second_out);
    EXPECT_EQ(*second_code, 0);
    EXPECT_EQ(read_file(second_out), "Pellomarix is already running; its window was brought to the front.\n");
    auto again = session.output_of(mapped);
    ASSERT_NE(again.find("Geometry: "), std::string::npos) << again << test::read_unified_log(home.data_dir());
    EXPECT_EQ(again.substr(again.find("Geometry: ")), geometry);
    auto log = test::read_unified_log(home.data_dir());
    EXPECT_EQ(occurrences(log, "[Tray] show_main_window: main window is missing, opening it again"), 1u) << log;
    EXPECT_EQ(occurrences(log, "[Tray] show_main_window requested but main window is missing"), 0u) << log;

    ASSERT_TRUE(wait_until([&] { return log_has("stage=theme-native-bootstrap-skipped window=main"); }, 60s))
        << test::read_unified_log(home.data_dir()) << read_file(out);
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    type_chat(session, workspace, "hello again");
    ASSERT_TRUE(wait_until([&] { return log_has("emitting critical event: chat:message-complete"); }, 120s))
        << test::read_unified_log(home.data_dir()) << read_file(out);

    ::kill(program.pid(), SIGTERM);
    auto exit_code = program.wait_exit(60s);
    ASSERT_TRUE(exit_code) << read_file(out);
    EXPECT_EQ(*exit_code, 0) << read_file(out);
}

} // namespace
