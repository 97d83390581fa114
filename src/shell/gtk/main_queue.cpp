/*
 * Hands closures from any thread to the GLib main context. A post stores its task under the mutex
 * and makes sure one source is scheduled to run drain, which takes tasks out one at a time and
 * runs them with the mutex released, so a task may itself post.
 */
#include "shell/gtk/main_queue.hpp"

#include <glib.h>

namespace pm::shell::gtk {

bool MainQueue::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(fn));
    schedule_locked();
    return true;
}

void MainQueue::post_front(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    tasks_.push_front(std::move(fn));
    schedule_locked();
}

void MainQueue::close() {
    // Destroyed after the inner block has released the mutex: dropping a task runs the destructors
    // of its captures, such as the promise of on_main, whose waiter then wakes with an error.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
    }
}

void MainQueue::schedule_locked() {
    if (scheduled_) return;
    scheduled_ = true;
    // The source owns this reference, so the queue lives on until GLib removes the source, even if
    // its other owners let go first.
    auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
    g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainQueue::drain), keep,
                    [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
}

// Runs what was queued when it started; later work waits for the next turn of the loop, so a
// stream of posts cannot starve drawing and input.
int MainQueue::drain(void* data) {
    auto& self = **static_cast<std::shared_ptr<MainQueue>*>(data);
    std::size_t budget;
    {
        std::lock_guard lock(self.mutex_);
        budget = self.tasks_.size();
    }
    while (budget-- > 0) {
        std::function<void()> task;
        {
            std::lock_guard lock(self.mutex_);
            if (self.tasks_.empty()) break;
            task = std::move(self.tasks_.front());
            self.tasks_.pop_front();
        }
        task();
    }
    // Emptiness is tested and scheduled_ cleared under one lock, so a concurrent post is either
    // seen here or adds a new source; no task is left waiting without one.
    std::lock_guard lock(self.mutex_);
    if (!self.tasks_.empty() && !self.closed_) return G_SOURCE_CONTINUE;
    self.scheduled_ = false;
    return G_SOURCE_REMOVE;
}

void post_to_main_context(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace pm::shell::gtk
