// The real program in a real window: a private X server and session bus, the GTK shell, the
// stand-in agent runtime. A person's keys (xdotool) type a message into the test console, whose
// message field has the focus on load; the finished turn is handed on once; the screen is not
// blank; SIGTERM ends the program with a clean exit record.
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

class DesktopWindow : public test::TempHomeTest {};

TEST_F(DesktopWindow, KeysTypedIntoTheWindowRunATurnAndSigtermExitsCleanly) {
    test::DisplaySession session;
    ASSERT_TRUE(session.ready()) << session.error();
    auto out = home.path() / "stdout.txt";
    auto env = session.environment();
    env.push_back("PELLOMARIX_SHELL=gtk");
    // The page's console goes to the program's output, so a failure shows what the page saw.
    env.push_back("PELLOMARIX_DEVTOOLS=1");
    env.push_back("LSAN_OPTIONS=suppressions=" + (test::source_dir() / "tests/display/lsan.supp").string() +
                  ":print_suppressions=0");
    Program program(home.path(), out, env, true);
    auto log_has = [&](const std::string& needle) {
        return fs::exists(home.data_dir() / "logs") && test::read_unified_log(home.data_dir()).find(needle) != std::string::npos;
    };
    ASSERT_TRUE(wait_until([&] { return log_has("stage=native-page-load-finished window=main url=pmapp://localhost/"); }, 90s))
        << read_file(out);
    ASSERT_FALSE(session.output_of("xdotool search --sync --name '^Pellomarix'").empty()) << "no window";
    // The window is the desktop program's, which the started process became.
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/exe", ec).filename(), "pellomarix-gtk");

    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    // The message field has the focus: the field before it gets the workspace, then the message
    // is typed and sent with Enter.
    std::string keys = "xdotool search --sync --name '^Pellomarix' windowfocus --sync "
                       "key shift+Tab ctrl+a type --delay 5 '" + workspace.string() + "'";
    session.output_of(keys);
    session.output_of("xdotool key Tab ctrl+a type --delay 5 'hello from the keyboard'");
    session.output_of("xdotool key Return");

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

} // namespace
