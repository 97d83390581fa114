/*
 * Runs the GLib loop between a Ready and an Exit event, and lets other threads and Unix signals
 * reach it through the queue. An exit request becomes a queued task that fires ExitRequested;
 * unless the program sets prevent_exit, that task records the code and quits the loop, and run
 * then returns the code.
 */
#include "shell/gtk/main_loop.hpp"

#include <csignal>
#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>

namespace pm::shell::gtk {

Result<void> MainLoop::open_display(const std::string& display) {
    static bool initialised = false;
    if (!initialised) {
        if (!gtk_init_check(nullptr, nullptr))
            return error("cannot open the display (DISPLAY=" + display + "): the GTK shell needs a desktop session");
        initialised = true;
    }
    claim_thread();
    return ok();
}

Result<void> MainLoop::post(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return ok();
    }
    if (!queue_->post(std::move(fn))) return error("the event loop has ended");
    return ok();
}

int MainLoop::run() {
    claim_thread();
    loop_ = g_main_loop_new(nullptr, FALSE);
    queue_->post_front([this] {
        RunEvent ready{RunEvent::Kind::Ready, std::nullopt, false};
        fire_(ready);
    });
    // An exit accepted before run found loop_ null and had nothing to quit; the flag keeps the
    // loop from starting at all.
    if (!exit_accepted_) g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    RunEvent exit{RunEvent::Kind::Exit, exit_code_, false};
    fire_(exit);
    return exit_code_;
}

void MainLoop::request_exit(std::optional<int> code) {
    (void)queue_->post([this, code] { exit_requested(code); });
}

void MainLoop::exit_requested(std::optional<int> code) {
    // The first accepted exit stands: later requests neither fire the event again nor change the
    // code.
    if (exit_accepted_) return;
    RunEvent event{RunEvent::Kind::ExitRequested, code, false};
    fire_(event);
    if (event.prevent_exit) return;
    exit_accepted_ = true;
    exit_code_ = code.value_or(0);
    if (loop_) g_main_loop_quit(loop_);
}

void MainLoop::catch_signals() {
    for (std::size_t i = 0; i < kExitSignals.size(); ++i)
        signal_sources_[i] = g_unix_signal_add(kExitSignals[i], &MainLoop::on_signal, this);
}

void MainLoop::release_signals() {
    for (auto& source : signal_sources_) {
        if (source) g_source_remove(source);
        source = 0;
    }
}

int MainLoop::on_signal(void* self) {
    // GLib calls this from the loop and not inside the signal handler itself, so locking the queue
    // and allocating a task are allowed here.
    static_cast<MainLoop*>(self)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

} // namespace pm::shell::gtk
