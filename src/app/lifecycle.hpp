// app/lifecycle.hpp: the run-loop, window and menu handlers, and the front end's exit
// confirmation. Closing a window never quits; the first exit request runs the exit steps in
// their fixed order on the main thread.
#pragma once
#include "app/page_owners.hpp"
#include "app/shared_state.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include <optional>
#include <string>
#include <vector>

namespace pm::app {

// "app-restart" for the shell's restart code, "app-exit" otherwise.
std::string exit_reason(std::optional<int> code);

struct Lifecycle {
    shell::Shell* shell = nullptr;
    SharedState& state;
    // What the front end's documents hold of the session sidecars; none: nothing is tracked.
    std::shared_ptr<PageOwners> page_owners;

    void on_run_event(shell::RunEvent& event);
    void on_window_event(shell::WindowEvent& event);
    // A document of a window is over (destroyed with its window, or replaced): the sidecar owners
    // only it held are released.
    void on_document_end(const shell::DocumentEnd& end);
    void on_menu_event(const std::string& item_id);
    void on_confirm_exit(const shell::PageEvent& event);

    // The exit steps; only the first call does anything.
    void run_exit_cleanup(std::optional<int> code);
};

// After the exit steps: the threads the program started for its work that still run (each has an
// owner that ends and joins it before the exit gets here), in one Warn line "[App] threads still
// running at exit: <n> (<name> [<id>], ...)"; nothing when none is left, so that no line of its
// own follows the exit's summary. The runtime's loops and pool, the log's writer and every
// library's threads are not among them.
void log_threads_left_at_exit(const runtime::RuntimeHandle& runtime);

} // namespace pm::app
