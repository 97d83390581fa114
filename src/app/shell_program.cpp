/*
 * Picks the program this run becomes and, when that is the desktop program, replaces the process
 * with it. The decision weighs the file beside the executable against the forced choice and
 * reports a mismatch as an error. The caller reads its own path from /proc/self/exe, passes it in,
 * and turns the answer into an exit, a plain return or execv.
 */
#include "app/shell_program.hpp"

#include "shell/select.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace pm::app {

namespace fs = std::filesystem;

Result<std::optional<fs::path>> desktop_program_for(const std::optional<std::string>& forced, bool display,
                                                    const fs::path& executable) {
    auto desktop = executable.parent_path() / kDesktopProgramName;
    std::error_code ec;
    // With an empty `executable` the joined path is only the bare program name, which would be
    // looked up in the working directory; testing for empty first keeps that from counting as
    // present.
    const bool present = !executable.empty() && fs::is_regular_file(desktop, ec);
    bool installed = present && ::access(desktop.c_str(), X_OK) == 0;
    if (!installed && forced && *forced == "gtk") {
        if (executable.empty())
            return error("PELLOMARIX_SHELL=gtk, but the desktop program " + std::string(kDesktopProgramName) +
                         " cannot be found: the location of this program is unknown");
        if (present) return error("PELLOMARIX_SHELL=gtk, but the desktop program " + desktop.string() + " is not executable");
        return error("PELLOMARIX_SHELL=gtk, but the desktop program " + std::string(kDesktopProgramName) +
                     " is missing: it was looked for at " + desktop.string());
    }
    auto kind = PM_TRY(shell::choose_shell_kind(forced, display, installed));
    if (kind != shell::ShellKind::Gtk) return std::optional<fs::path>();
    return std::optional<fs::path>(desktop);
}

void become_desktop_program_if_chosen(char** argv, const Environment& environment) {
    const auto& forced = environment.forced_shell;
    std::error_code ec;
    auto executable = fs::read_symlink("/proc/self/exe", ec);
    auto program = desktop_program_for(forced, environment.display, ec ? fs::path() : executable);
    if (!program) {
        std::fprintf(stderr, "pellomarix: cannot start the window shell: %s\n", program.error().c_str());
        std::exit(1);
    }
    if (!*program) return;
    ::execv((*program)->c_str(), argv);
    // execv returns only when it failed; errno is saved at once because fprintf may change it.
    int failure = errno;
    // An empty forced value counts as not forced here, so it falls back to headless.
    if (forced && !forced->empty()) {
        std::fprintf(stderr, "pellomarix: cannot start %s: %s\n", (*program)->c_str(), std::strerror(failure));
        std::exit(1);
    }
    std::fprintf(stderr, "pellomarix: cannot start %s (%s); starting the headless shell instead\n",
                 (*program)->c_str(), std::strerror(failure));
}

} // namespace pm::app
