// shell/gtk/main_queue.hpp: work for the GTK main thread, run in the order it was queued, from
// any thread. Closing drops what is still queued and refuses more.
#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace pm::shell::gtk {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    // False once closed (fn is dropped unrun).
    bool post(std::function<void()> fn);
    // Ahead of everything queued (the loop's first event).
    void post_front(std::function<void()> fn);
    void close();

private:
    void schedule_locked();
    static int drain(void* self);
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;
    bool closed_ = false;
};

// Runs fn on the default GLib main context (the GTK main thread), independent of any shell.
void post_to_main_context(std::function<void()> fn);

} // namespace pm::shell::gtk
