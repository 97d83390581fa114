// A new user on an English system: the program started twice on a fresh HOME with LANG=en_US.UTF-8.
// Nothing at start-up or exit writes a settings file of its own, so the UI language follows the
// system at both starts: the page is told system/en-US, and the window's tray reads English. In
// the window, the default summon shortcut answers a real key press.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "support/display_session.hpp"

#include <csignal>
#include <regex>

namespace fs = std::filesystem;
using namespace pm;
using namespace std::chrono_literals;
using test::Program;
using test::read_file;
using test::wait_until;

namespace {

// English from the environment only: the variables read before LANG are empty.
const std::vector<std::string> kEnglishSystem = {"LANG=en_US.UTF-8", "LC_ALL=", "LC_MESSAGES=", "LANGUAGE="};

std::vector<std::string> joined_env(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Ends the program as the desktop does at log-out, and waits for its clean exit.
void stop_cleanly(Program& program, const fs::path& out) {
    ::kill(program.pid(), SIGTERM);
    auto code = program.wait_exit(60s);
    ASSERT_TRUE(code) << read_file(out);
    EXPECT_EQ(*code, 0) << read_file(out);
}

class FreshHome : public test::TempHomeTest {};

TEST_F(FreshHome, ThePageIsToldTheSystemLanguageAtEveryStart) {
    std::string last_token;
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        auto out = home.path() / ("stdout-" + std::to_string(start) + ".txt");
        Program program(home.path(), out, kEnglishSystem);
        auto address = test::wait_for_page_address(home.data_dir(), last_token);
        ASSERT_TRUE(address) << read_file(out);
        last_token = address->token;
        Json state;
        runtime::block_on([&]() -> runtime::awaitable<void> {
            auto connection = co_await test::connect_page(address->port, address->token);
            if (!connection) co_return;
            state = co_await connection->page.call("cmd_get_ui_language_state", Json::object());
        }());
        EXPECT_EQ(state["result"], (Json{{"uiLanguage", "system"}, {"locale", "en-US"}})) << state.dump();
        // The start-up work spawned last has run (the update check, a minute scaled down, fails
        // on its closed port) before the program is stopped.
        EXPECT_TRUE(wait_until([&] {
            return test::read_unified_log(home.data_dir()).find("[Updater] Starting background update check") != std::string::npos;
        }, 30s));
        stop_cleanly(program, out);
        EXPECT_FALSE(fs::exists(home.data_dir() / "config.json")) << read_file(home.data_dir() / "config.json");
    }
    auto log = test::read_unified_log(home.data_dir());
    EXPECT_EQ(test::occurrences(log, "[App] Sidecar terminal-event forwarder spawned"), 2u) << log;
    EXPECT_EQ(log.find("not built in this build"), std::string::npos) << log;
}

// The tray menu's layout as a panel reads it over the session bus (the program's connection is
// the one that serves the menu); empty until it is there.
std::string tray_menu(const test::DisplaySession& session) {
    auto names = session.output_of("gdbus call --session --timeout 5 --dest org.freedesktop.DBus "
                                   "--object-path /org/freedesktop/DBus --method org.freedesktop.DBus.ListNames");
    static const std::regex unique("':[0-9]+\\.[0-9]+'");
    for (std::sregex_iterator it(names.begin(), names.end(), unique), end; it != end; ++it) {
        auto layout = session.output_of("gdbus call --session --timeout 2 --dest " + it->str() +
                                        " --object-path /org/ayatana/NotificationItem/pellomarix_main/Menu"
                                        " --method com.canonical.dbusmenu.GetLayout -- 0 -1 \"['label']\"");
        if (layout.find("'label'") != std::string::npos) return layout;
    }
    return {};
}

TEST_F(FreshHome, TheWindowsTrayIsEnglishAtEveryStartAndTheDefaultShortcutAnswers) {
    test::DisplaySession session;
    ASSERT_TRUE(session.ready()) << session.error();
    auto env = joined_env(session.environment(), kEnglishSystem);
    env.push_back("PELLOMARIX_SHELL=gtk");
    env.push_back("LSAN_OPTIONS=suppressions=" + (test::source_dir() / "tests/display/lsan.supp").string() +
                  ":print_suppressions=0");
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        auto out = home.path() / ("window-" + std::to_string(start) + ".txt");
        Program program(home.path(), out, env, true);
        std::string menu;
        ASSERT_TRUE(wait_until([&] { return !(menu = tray_menu(session)).empty(); }, 90s)) << read_file(out);
        for (const char* label : {"'Open Pellomarix'", "'Settings'", "'Prevent computer sleep'", "'Quit'"})
            EXPECT_NE(menu.find(label), std::string::npos) << label << " in " << menu;

        auto log = [&] { return test::read_unified_log(home.data_dir()); };
        ASSERT_TRUE(wait_until([&] { return log().find("[global-shortcut] registered 'CmdOrCtrl+Shift+M'") != std::string::npos; }, 30s));
        auto answered = [](const std::string& text) {
            return test::occurrences(text, "[global-shortcut] hide (already visible+focused)") +
                   test::occurrences(text, "[global-shortcut] summon (");
        };
        auto before = answered(log());
        session.output_of("xdotool key ctrl+shift+m");
        EXPECT_TRUE(wait_until([&] { return answered(log()) == before + 1; }, 30s)) << log();
        stop_cleanly(program, out);
        EXPECT_FALSE(fs::exists(home.data_dir() / "config.json")) << read_file(home.data_dir() / "config.json");
    }
}

} // namespace
