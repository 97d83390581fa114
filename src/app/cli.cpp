/*
 * Decides whether the arguments ask for command-line use and, if so, runs the installed script
 * with the bundled Node.js as a child process. The run first finds Node.js beside the executable,
 * then the script in the data folder, and stops with a message and exit code 1 if either is
 * missing. A recorded port, when there is a usable one, is handed over through the environment.
 * The child's exit code becomes the program's own.
 */
#include "app/cli.hpp"

#include "app/app_context.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "platform/spawn.hpp"
#include "shell/single_instance.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <sys/wait.h>

namespace pm::app::cli {

namespace fs = std::filesystem;

namespace {

// The size has to equal the number of words. A larger one would leave empty entries at the end,
// and an empty argument would then count as a command.
constexpr std::array<std::string_view, 23> kCommandWords = {
    "im",    "-h",    "mcp",    "cron",   "goal",   "task",    "tool",   "model",
    "agent", "skill", "space",  "vision", "config", "status",  "reload", "plugin",
    "widget", "--help", "runtime", "version", "thought", "session", "diagnose",
};

constexpr std::string_view kNoProxy = "localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]";

std::optional<fs::path> current_executable() {
    // The link names the running binary itself, so the result does not depend on the working
    // directory, PATH or how the program was called.
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

// Our variables on top of the inherited environment (replacing inherited values).
platform::EnvironmentChanges child_environment(const std::optional<std::string>& port) {
    platform::EnvironmentChanges env;
    if (port) env.set("BRANTOVO_PORT", *port);
    // Both spellings are set because programs differ in which one they read. Without them a proxy
    // configured by the user could catch the tool's calls to the local port.
    env.set("NO_PROXY", kNoProxy);
    env.set("no_proxy", kNoProxy);
    return env;
}

} // namespace

// A word counts at any position but only as an exact match: "--verbose status" selects
// command-line mode, "Status" does not.
bool is_cli_mode(const std::vector<std::string>& args) {
    for (const auto& arg : args)
        for (auto word : kCommandWords)
            if (arg == word) return true;
    return false;
}

std::optional<fs::path> resources_dir_for(const fs::path& executable) {
    auto dir = executable.parent_path();
    if (dir.empty()) return std::nullopt;
    auto parent = dir.parent_path();
    // An executable in "/opt/app/bin" gives "/opt/app/Resources". At the root, or with a one-part
    // relative folder, there is no level above to use, so "/tool" gives "/Resources" and
    // "bin/tool" gives "bin/Resources".
    if (parent.empty() || parent == dir) return dir / "Resources";
    return parent / "Resources";
}

// The number is parsed only to check it; what goes back is the trimmed text as written. "8080"
// with a line break gives "8080", "+8080" keeps its sign, and "70000", "80 80" or an empty file
// gives none.
std::optional<std::string> read_port_text(const fs::path& port_file) {
    auto text = core::utils::read_whole_file(port_file);
    if (!text) return std::nullopt;
    std::string trimmed(core::text::trim(*text));
    std::string_view digits(trimmed);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
    return trimmed;
}

int run(const core::AppDirs& dirs, const std::vector<std::string>& args) {
    // The version is the program's own: it needs neither the tool nor Node.js.
    if (!args.empty() && args.front() == "version") {
        // The precision argument bounds the output because a string_view promises no terminating
        // zero.
        std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
        return 0;
    }
    std::optional<fs::path> node;
    if (auto exe = current_executable())
        if (auto resources = resources_dir_for(*exe)) node = *resources / "nodejs" / "bin" / "node";
    std::error_code ec;
    // The error_code overload reports a failed check as false instead of throwing, so an
    // unreadable path ends in the same message as a missing file.
    if (!node || !fs::exists(*node, ec)) {
        std::fputs("Error: Cannot find bundled Node.js runtime.\n", stderr);
        return 1;
    }

    const auto data = dirs.home_data();
    auto script = data ? std::optional<fs::path>(*data / "bin" / "brantovo") : std::nullopt;
    if (!script || !fs::exists(*script, ec)) {
        std::fputs("Error: CLI script not found at ~/.pelloMarix/bin/brantovo\n", stderr);
        // The program installs the tool once its page has loaded: in a window at its start, in
        // the headless shell when a browser first opens the address it printed.
        if (auto page = data ? shell::running_instance_page(*data) : std::nullopt)
            std::fprintf(stderr, "Pellomarix is running: open %s once to install the CLI, then try again.\n",
                         page->c_str());
        else
            std::fputs("Please launch the pelloMarix app (make run, or build/bin/pellomarix) and open its page once to "
                       "initialize the CLI.\n",
                       stderr);
        return 1;
    }

    // A missing or malformed port file is no error: the tool is started all the same, and
    // BRANTOVO_PORT is left as inherited.
    auto port = data ? read_port_text(*data / "sidecar.port") : std::nullopt;

    platform::SpawnRequest request;
    // Node.js comes first, then the script, then the user's arguments unchanged and in order, so
    // "status --json" reaches the script as its own two arguments.
    request.argv = {node->string(), script->string()};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    // The tool is the user's command in this terminal: it reads the keyboard, and Ctrl+C reaches it.
    request.group = platform::ProcessGroup::Ours;
    request.in = platform::Stream::Inherit;
    request.stands_in = true;
    request.env = child_environment(port);
    auto child = platform::spawn_child(request);
    if (!child) {
        std::fprintf(stderr, "Error: Failed to execute CLI: %s\n", child.error().text().c_str());
        return 1;
    }
    auto status = platform::wait_for_child(child->pid);
    if (!status) return 1;
    // Only a normal exit has a code to pass on; a child ended by a signal is reported as 1.
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    return 1;
}

} // namespace pm::app::cli
