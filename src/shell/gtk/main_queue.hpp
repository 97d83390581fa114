// shell/gtk/main_queue.hpp: work for the GTK main thread, run in the order it was queued, from
// any thread. Closing drops what is still queued and refuses more.
#pragma once
#include "pm/result.hpp"

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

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

// Runs fn on the main thread and answers its result: at once there, else once the queue ran it;
// "the window shell has stopped" when the queue is closed before.
template <class R, class F>
R on_main(MainQueue& queue, std::thread::id main_thread, F fn) {
    if (std::this_thread::get_id() == main_thread) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    if (!queue.post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); }))
        return R(error("the window shell has stopped"));
    promise.reset();
    try {
        return future.get();
    } catch (const std::future_error&) {
        return R(error("the window shell has stopped"));
    }
}

// Runs fn on the default GLib main context (the GTK main thread), independent of any shell.
void post_to_main_context(std::function<void()> fn);

} // namespace pm::shell::gtk
