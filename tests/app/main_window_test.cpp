/*
 * Checks the window's navigation rules, its start-up script and colour, and the one-line boot
 * summary built from the data folder. The first three groups pass plain values in and compare what
 * comes back. The boot tests write config.json and tasks.jsonl into a temporary home first and
 * then call boot_line, which reads them from the folder it is given. The files must therefore be
 * complete on disk before that call.
 */
#include "app/main_window.hpp"
#include "app/startup.hpp"
#include "ipc/shell_commands.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"
#include "tasks/task.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace pm;
using app::NavigationClass;

namespace {

#ifdef NDEBUG
// The build= text expected below follows the NDEBUG setting this test is compiled with, so it
// matches only when the code behind boot_line is built the same way.
constexpr const char* kProfile = "release";
#else
constexpr const char* kProfile = "debug";
#endif

TEST(Navigation, Classification) {
    struct Case {
        std::string_view url;
        NavigationClass expected;
    };
    const Case cases[] = {
        {"http://localhost:5173/route", NavigationClass::Allow},
        {"http://127.0.0.1:41234/?token=x", NavigationClass::Allow},
        {"http://ipc.localhost/cmd", NavigationClass::Allow},
        {"https://example.com/page", NavigationClass::OpenExternally},
        {"https://user@example.com:8443/", NavigationClass::OpenExternally},
        {"mailto:someone@example.com", NavigationClass::OpenExternally},
        {"tel:123", NavigationClass::OpenExternally},
        {"about:blank", NavigationClass::Allow},
        {"pellomarix://localhost/a.png", NavigationClass::Allow},
        {"brantovo-internal://x", NavigationClass::Allow},
        {"file:///etc/passwd", NavigationClass::Block},
        {"javascript:alert(1)", NavigationClass::Block},
        {"no-scheme-here", NavigationClass::Block},
    };
    for (const auto& c : cases) {
        // Names the URL in a failure, since every row shares the one expectation.
        SCOPED_TRACE(c.url);
        EXPECT_EQ(app::classify_navigation(c.url), c.expected);
    }
}

TEST(Navigation, GuardOpensOutsideLinksExternally) {
    // True lets the window navigate. False stops it in two different ways, and only the list tells
    // them apart: the https link reaches the opener, the file URL is dropped silently. Comparing
    // the whole list also shows that the allowed local address was not opened as well.
    std::vector<std::string> opened;
    auto open = [&](const std::string& url) { opened.push_back(url); };
    EXPECT_TRUE(app::navigation_guard("http://localhost:1/", "", open));
    EXPECT_FALSE(app::navigation_guard("https://example.com/", "", open));
    EXPECT_FALSE(app::navigation_guard("file:///tmp/x", "", open));
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});
}

TEST(InitScript, ValuesAreSubstitutedAsJsonOnce) {
    // The appearance value itself contains the label's placeholder. Substituting one placeholder
    // after another over the whole text would turn it into "main" inside the value, so the script
    // has to be filled in a single pass.
    auto script = app::render_init_script("da\"rk __BRANTOVO_WINDOW_LABEL__", "run-1", "main");
    EXPECT_EQ(script.find("__BRANTOVO_APPEARANCE_MODE__"), std::string::npos);
    EXPECT_EQ(script.find("__BRANTOVO_BOOTSTRAP_RUN_ID__"), std::string::npos);
    // The quote comes out as \" and the placeholder inside the value survives. For that reason the
    // label's placeholder cannot be tested for absence as the other two are.
    EXPECT_NE(script.find(R"("da\"rk __BRANTOVO_WINDOW_LABEL__")"), std::string::npos);
    EXPECT_NE(script.find(R"(var label = "main";)"), std::string::npos);
    EXPECT_NE(script.find(R"("run-1")"), std::string::npos);
    EXPECT_NE(script.find("cmd_record_renderer_boot_event"), std::string::npos);
}

TEST(StartupSurface, DarkOnlyForDark) {
    EXPECT_EQ(app::startup_surface("dark"), app::kDarkSurface);
    EXPECT_EQ(app::startup_surface("light"), app::kLightSurface);
    // "system" is not resolved here: it gets the light surface whatever the desktop uses.
    EXPECT_EQ(app::startup_surface("system"), app::kLightSurface);
}

class BootLine : public test::TempHomeTest {};

TEST_F(BootLine, CountsFromSettingsAndTasks) {
    auto data = home.data_dir();
    std::filesystem::create_directories(data);
    // The file opens with a UTF-8 byte order mark, which must not stop the settings from being
    // read. Channels are summed over the agents, 2 + 1 + 0 = 3, and the agent without a channel
    // list still counts among the three. The temporary stream closes at the end of the statement,
    // so the text is on disk before boot_line runs.
    std::ofstream(data / "config.json")
        << "\xEF\xBB\xBF" R"({"defaultProviderId":"p1","mcpEnabledServers":["a","b"],
        "agents":[{"channels":[1,2]},{"channels":[3]},{}],"proxySettings":{"enabled":true}})";
    // Lines as the store writes them count as the others do; one that is no JSON (bytes that are no
    // UTF-8, a runtime configuration cut short) does not.
    auto written = [](tasks::TaskStatus status, tasks::TaskExecutionMode mode, auto change) {
        auto task = tasks::parse_task(R"({"id":"t","name":"n","executor":"agent","workspaceId":"w",)"
                                      R"("executionMode":"once","status":"todo","createdAt":1,"updatedAt":2,)"
                                      R"("dispatchOrigin":"direct"})")
                        .value();
        task.status = status;
        task.execution_mode = mode;
        // Runs after status and mode are set, so a caller's change has the last word before the
        // task is serialised.
        change(task);
        return tasks::task_to_compact_json(task);
    };
    using tasks::TaskExecutionMode;
    using tasks::TaskStatus;
    auto as_it_is = [](tasks::Task&) {};
    std::string bad_bytes = written(TaskStatus::running, TaskExecutionMode::recurring, as_it_is);
    // The three characters "n" with both quotes match the name's value and not the key "name",
    // which goes on after its n.
    bad_bytes.replace(bad_bytes.find(R"("n")"), 3, "\"n\xff\"");
    std::string cut_config = written(TaskStatus::running, TaskExecutionMode::recurring,
                                     [](tasks::Task& t) { t.runtime_config = R"({"a":1})"; });
    // Drops the 1 and the closing brace, which leaves a key without a value, so the whole line no
    // longer parses.
    cut_config.replace(cut_config.find(R"({"a":1})"), 7, R"({"a":)");
    std::ofstream(data / "tasks.jsonl") << R"({"status":"running","executionMode":"recurring"})" "\r\n"
                                        << R"({"status":"running","executionMode":"scheduled"})" "\n"
                                        << R"({"status":"running","executionMode":"once"})" "\n"
                                        << "{damaged\n"
                                        << written(TaskStatus::running, TaskExecutionMode::recurring, as_it_is) << "\n"
                                        << written(TaskStatus::running, TaskExecutionMode::scheduled, as_it_is) << "\r\n"
                                        << written(TaskStatus::running, TaskExecutionMode::once, as_it_is) << "\n"
                                        << written(TaskStatus::todo, TaskExecutionMode::recurring, as_it_is) << "\n"
                                        << bad_bytes << "\n"
                                        << cut_config << "\n"
                                        << written(TaskStatus::running, TaskExecutionMode::recurring,
                                                   [](tasks::Task& t) { t.runtime_config = R"({"a":1})"; });
    EXPECT_EQ(app::boot_line(data), std::string("[boot] v=0.4.4 build=") + kProfile +
                                        " os=" + std::string(ipc::build_platform()) +
                                        " provider=p1 mcp=2 agents=3 channels=3 scheduled_tasks=5 proxy=true dir=" +
                                        data.string());
}

TEST_F(BootLine, FallBacks) {
    auto none = app::boot_line(std::nullopt);
    // No folder at all gives "?" for provider and dir, whereas settings that name no provider give
    // "none" below.
    EXPECT_NE(none.find(" provider=? mcp=0 agents=0 channels=0 scheduled_tasks=0 proxy=false dir=?"), std::string::npos);
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "config.json") << "{}";
    EXPECT_NE(app::boot_line(home.data_dir()).find(" provider=none "), std::string::npos);
    // A fixed platform name, unlike the build_platform() call above, so this holds on x86-64 Linux
    // only.
    EXPECT_NE(none.find(" os=linux-x86_64 "), std::string::npos);
}

} // namespace
