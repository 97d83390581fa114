// The real program in a real window: a private X server and session bus, the GTK shell, the
// stand-in agent runtime. A person's keys (xdotool) type a message into the test console, whose
// message field has the focus on load; the finished turn is handed on once; the screen is not
// blank; SIGTERM ends the program with a clean exit record. A main window closed through the
// facility comes back for a second launch.
#include "e2e/program.hpp"
#include "support/display_session.hpp"

#include <fstream>
#include <regex>
#include <spawn.h>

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
    // Runs a command from the console's command field (six fields before the message field,
    // which has the focus).
    static void type_command(const test::DisplaySession& session, const std::string& command) {
        session.output_of("xdotool search --sync --onlyvisible --name '^Pellomarix' windowfocus --sync key "
                          "shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab ctrl+a type --delay 5 '" +
                          command + "'");
        session.output_of("xdotool key Return");
    }
    std::size_t log_count(const std::string& needle) const {
        return fs::exists(home.data_dir() / "logs") ? occurrences(test::read_unified_log(home.data_dir()), needle) : 0;
    }
    bool logged(const std::string& needle, std::size_t times, std::chrono::milliseconds limit = 90s) const {
        return wait_until([&] { return log_count(needle) >= times; }, limit);
    }
    // The program's tray as a panel finds it on the session bus: the connection serving its menu.
    static std::string tray_owner(const test::DisplaySession& session) {
        auto names = session.output_of("gdbus call --session --timeout 5 --dest org.freedesktop.DBus "
                                       "--object-path /org/freedesktop/DBus --method org.freedesktop.DBus.ListNames");
        static const std::regex unique("':[0-9]+\\.[0-9]+'");
        for (std::sregex_iterator it(names.begin(), names.end(), unique), end; it != end; ++it) {
            auto name = it->str().substr(1, it->str().size() - 2);
            if (tray_layout(session, name).find("'label'") != std::string::npos) return name;
        }
        return {};
    }
    static std::string tray_layout(const test::DisplaySession& session, const std::string& owner) {
        return session.output_of("gdbus call --session --timeout 2 --dest " + owner + " --object-path " + kTrayPath +
                                 "/Menu --method com.canonical.dbusmenu.GetLayout -- 0 -1 \"['label']\"");
    }
    // A panel's click on the tray menu's item `label`.
    static void click_tray_item(const test::DisplaySession& session, const std::string& owner, const std::string& label) {
        auto layout = tray_layout(session, owner);
        static const std::regex item("\\(([0-9]+), \\{'label': <'([^']*)'>");
        for (std::sregex_iterator it(layout.begin(), layout.end(), item), end; it != end; ++it) {
            if ((*it)[2] != label) continue;
            session.output_of("gdbus call --session --timeout 5 --dest " + owner + " --object-path " + kTrayPath +
                              "/Menu --method com.canonical.dbusmenu.Event -- " + (*it)[1].str() + " clicked '<0>' 0");
            return;
        }
        ADD_FAILURE() << "no tray item " << label << " in " << layout;
    }
    static constexpr const char* kTrayPath = "/org/ayatana/NotificationItem/pellomarix_main";
    static constexpr const char* kMapped = "timeout 30 xdotool search --sync --onlyvisible --name '^Pellomarix'";

    std::size_t session_sidecars(const test::Program& program) const {
        std::size_t n = 0;
        for (const auto& process : test::processes_carrying(program.marker()))
            n += process.command.find("--sidecar-role session") != std::string::npos;
        return n;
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
    // The toolkit logs the destruction as it asks the display server to unmap; the server may
    // take a moment more on a loaded machine.
    EXPECT_TRUE(wait_until([&] { return session.output_of("xdotool search --onlyvisible --name '^Pellomarix'").empty(); }, 10s))
        << session.output_of("xdotool search --onlyvisible --name '^Pellomarix'");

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

// Each round chats in the window, then closes it through the facility, and the tray's Open brings it
// back: the closed window's page let go of its session, whose sidecar stopped.
TEST_F(DesktopWindow, ThreeRoundsOfChatThenCloseLeaveNoSidecar) {
    test::DisplaySession session;
    ASSERT_TRUE(session.ready()) << session.error();
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out, window_environment(session), true);
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    std::string tray;
    ASSERT_TRUE(wait_until([&] { return !(tray = tray_owner(session)).empty(); }, 90s)) << read_file(out);
    for (std::size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(logged("stage=native-page-load-finished window=main url=pmapp://localhost/", round)) << read_file(out);
        ASSERT_NE(session.output_of(kMapped), "") << "no window";
        type_chat(session, workspace, "round " + std::to_string(round));
        ASSERT_TRUE(logged("emitting critical event: chat:message-complete", round, 120s))
            << test::read_unified_log(home.data_dir()) << read_file(out);
        type_command(session, "plugin:window|close");
        ASSERT_TRUE(logged("window_lifecycle event=destroyed label=main", round)) << test::read_unified_log(home.data_dir());
        ASSERT_TRUE(logged("Last owner removed from session console-", round)) << test::read_unified_log(home.data_dir());
        EXPECT_TRUE(wait_until([&] { return session_sidecars(program) == 0; }, 30s)) << session_sidecars(program);
        click_tray_item(session, tray, "Open Pellomarix");
        ASSERT_TRUE(logged("[Tray] Open menu clicked", round)) << test::read_unified_log(home.data_dir());
    }
    auto log = test::read_unified_log(home.data_dir());
    EXPECT_EQ(occurrences(log, "Last owner removed from session console-"), 3u) << log;
    EXPECT_EQ(occurrences(log, "window_lifecycle event=document-ended label=main"), 3u) << log;
    ::kill(program.pid(), SIGTERM);
    auto exit_code = program.wait_exit(60s);
    ASSERT_TRUE(exit_code) << read_file(out);
    EXPECT_EQ(*exit_code, 0) << read_file(out);
}

// The window's small ends, one case each: with the floating ball on, nothing the exit stops logs
// after its summary; a middle click on the tray icon is the tray's Open; a GTK start without a display leaves no
// single-instance socket; a missing desktop program is named with the place it was looked for.
TEST_F(DesktopWindow, TheWindowsSmallEnds) {
    const auto data = home.data_dir();
    {
        SCOPED_TRACE("the last lines with the floating ball on");
        fs::create_directories(data);
        std::ofstream(data / "config.json") << R"({"floatingBallEnabled":true})";
        auto out = home.path() / "ball.txt";
        Program program(home.path(), out);
        ASSERT_TRUE(logged("[fb] hover poller started", 1)) << read_file(out);
        ::kill(program.pid(), SIGTERM);
        ASSERT_EQ(program.wait_exit(60s), 0) << read_file(out);
        auto log = test::read_unified_log(data);
        auto stopped = log.rfind("[fb] hover poller stopped");
        auto complete = log.rfind("[App] app_lifecycle event=cleanup_complete reason=app-exit");
        ASSERT_NE(stopped, std::string::npos) << log;
        ASSERT_NE(complete, std::string::npos) << log;
        EXPECT_LT(stopped, complete);
        // Nothing the exit stops logs after its summary. (Start-up work the quick exit overtook,
        // a first index pass or a skills sync, may still finish behind it.)
        const auto after = log.substr(complete);
        for (const char* part : {"[fb]", "[sidecar]", "[sidecar-global]", "[app-lock]", "[management-api]", "[App] threads"})
            EXPECT_EQ(after.find(part), std::string::npos) << part << " after the summary:\n" << after;
        fs::remove(data / "config.json");
    }
    {
        SCOPED_TRACE("a middle click on the tray icon");
        test::DisplaySession session;
        ASSERT_TRUE(session.ready()) << session.error();
        auto out = home.path() / "click.txt";
        Program program(home.path(), out, window_environment(session), true);
        std::string tray;
        ASSERT_TRUE(wait_until([&] { return !(tray = tray_owner(session)).empty(); }, 90s)) << read_file(out);
        ASSERT_TRUE(logged("stage=native-page-load-finished window=main url=pmapp://localhost/", 1)) << read_file(out);
        type_command(session, "plugin:window|hide");
        ASSERT_TRUE(wait_until([&] { return session.output_of("xdotool search --onlyvisible --name '^Pellomarix'").empty(); }, 30s));
        auto opened = log_count("[Tray] Open menu clicked");
        session.output_of("gdbus call --session --timeout 5 --dest " + tray + " --object-path " + kTrayPath +
                          " --method org.kde.StatusNotifierItem.SecondaryActivate 10 10");
        EXPECT_TRUE(logged("[Tray] Open menu clicked", opened + 1)) << test::read_unified_log(data);
        EXPECT_NE(session.output_of(kMapped), "") << "the window did not come back";
        ::kill(program.pid(), SIGTERM);
        EXPECT_EQ(program.wait_exit(60s), 0) << read_file(out);
    }
    {
        SCOPED_TRACE("a GTK start without a display");
        auto out = home.path() / "no-display.txt";
        Program program(home.path(), out, {"PELLOMARIX_SHELL=gtk"}, true);
        EXPECT_EQ(program.wait_exit(60s), 1) << read_file(out);
        EXPECT_NE(read_file(out).find("pellomarix: cannot start the window shell: "), std::string::npos) << read_file(out);
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / "pellomarix.sock"))) << read_file(out);
    }
    {
        SCOPED_TRACE("the desktop program missing");
        // The headless program alone in a folder of its own.
        auto bin = home.path() / "lone-bin";
        fs::create_directories(bin);
        std::error_code ec;
        fs::create_hard_link(test::build_dir() / "bin/pellomarix", bin / "pellomarix", ec);
        if (ec) fs::copy_file(test::build_dir() / "bin/pellomarix", bin / "pellomarix");
        auto err = home.path() / "missing.txt";
        std::vector<std::string> env{"HOME=" + home.path().string(), "PELLOMARIX_SHELL=gtk", "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = (bin / "pellomarix").string();
        char* argv[] = {exe.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(read_file(err), "pellomarix: cannot start the window shell: PELLOMARIX_SHELL=gtk, but the desktop program "
                                  "pellomarix-gtk is missing: it was looked for at " + (bin / "pellomarix-gtk").string() + "\n");
    }
}

} // namespace
