// shell/gtk/main_loop.hpp: the GTK shell's main thread: the GLib loop `run` turns, the queue other
// threads hand work to it through, the exit a request ends the loop with unless the program
// prevents it, and the exit signals as exit requests. Any thread, unless a function says.
#pragma once
#include "pm/result.hpp"
#include "shell/exit_signals.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/shell.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

struct _GMainLoop;

namespace pm::shell::gtk {

class MainLoop {
public:
    // `fire` hears the run events (Ready, ExitRequested, Exit) on the main thread.
    explicit MainLoop(std::function<void(RunEvent&)> fire) : fire_(std::move(fire)) {}
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Opens the display once per process (a clear error without one); the calling thread becomes
    // the main thread.
    // `display`: the DISPLAY the program was started with, for the error text.
    Result<void> open_display(const std::string& display);
    // The calling thread becomes the main thread.
    void claim_thread() { main_thread_ = std::this_thread::get_id(); }
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }
    MainQueue& queue() { return *queue_; }
    const std::shared_ptr<MainQueue>& shared_queue() const { return queue_; }

    // Runs fn on the main thread and answers its result (gtk::on_main).
    template <class F>
    auto on_main(F fn) -> decltype(fn()) {
        return gtk::on_main<decltype(fn())>(*queue_, main_thread_.load(), std::move(fn));
    }
    // At once on the main thread, else queued; an error once the loop has ended.
    Result<void> post(std::function<void()> fn);

    // Turns the loop on the calling thread, Ready first, until an exit is accepted; Exit after.
    // Answers the exit code.
    int run();
    void request_exit(std::optional<int> code);
    // Main thread: asks the program (ExitRequested), then ends the loop unless it prevented that.
    void exit_requested(std::optional<int> code);

    // The exit signals request an exit with 0 until `release_signals`.
    void catch_signals();
    void release_signals();

private:
    static int on_signal(void* self);

    std::function<void(RunEvent&)> fire_;
    std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
    std::atomic<std::thread::id> main_thread_{};
    _GMainLoop* loop_ = nullptr;  // main thread
    bool exit_accepted_ = false;
    int exit_code_ = 0;
    std::array<unsigned, kExitSignals.size()> signal_sources_{};
};

} // namespace pm::shell::gtk
