// A web process that dies under a view is reported with the view's label, so the program can tell
// the user and reload, rather than leaving a blank window.
#include "shell/gtk/gtk_shell_harness.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using namespace pm::test;
namespace shell = pm::shell;

// This process's children whose command name starts with `prefix`.
std::vector<pid_t> web_children(const std::string& prefix) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        // Process directories have names of digits only; the rest of /proc is passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may hold a ')' itself, so the last one ends
        // it. A process that ended since the listing leaves an empty line, which has none and is
        // skipped.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        auto open = line.find('(');
        std::string comm = line.substr(open + 1, close - open - 1);
        // Two characters on, past the parenthesis and the blank, come the state and then the
        // parent's id.
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && comm.rfind(prefix, 0) == 0) out.push_back(std::stoi(name));
    }
    return out;
}

TEST(GtkWebProcess, AKilledWebProcessIsReportedWithTheViewsLabel) {
    GtkHarness h;
    ASSERT_TRUE(h.shell) << h.error;
    h.add_asset("/index.html", html("<script>__PM__.emit('ready', {});</script>"));
    std::vector<std::string> terminated;
    h.shell->webviews().set_web_content_terminated_handler([&](const std::string& label) { terminated.push_back(label); });
    h.record("ready");
    int killed = 0;
    int code = h.run([&] {
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html", .title = "Test"}));
        h.when([&] { return !h.events("ready").empty(); }, [&] {
            // Linux keeps 15 characters of a command name, which is where this one stops. Only
            // kills that succeeded are counted.
            for (pid_t pid : web_children("WebKitWebProces")) killed += ::kill(pid, SIGKILL) == 0;
            h.when([&] { return !terminated.empty(); }, [&] { h.finish(); });
        });
    });
    // Checked before the exit code, so a run that found nothing to kill is not taken for a report
    // that never came.
    ASSERT_GT(killed, 0) << "no web process found";
    ASSERT_EQ(code, 0) << "the termination was not reported";
    EXPECT_EQ(terminated, (std::vector<std::string>{"main"}));
}

} // namespace
