/*
 * Parks a coroutine until it is woken or its task is cancelled; a state change under the waiter's
 * own mutex decides which of the two happened. wait_unless tests the caller's condition under the
 * owner's mutex and, if it fails, stores the completion handler in a waiter shared by the queue
 * and the cancellation slot. A wake or an abort moves the state on from Waiting, takes the handler
 * out and posts it. Where both mutexes are held, the owner's is taken first, so cancel_waiter lets
 * go of the waiter's before it locks the owner's.
 */
#include "runtime/wait_queue.hpp"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace pm::runtime::detail {

using Handler = asio::any_completion_handler<void(std::exception_ptr)>;

struct Waiter {
    enum class State { Waiting, Woken, Cancelled };
    std::mutex mutex;
    // Leaves Waiting at most once, under `mutex`; whoever makes that change takes the handler.
    State state = State::Waiting;
    std::optional<Handler> handler;
    Executor executor;  // the waiting coroutine's, where it resumes
    WaitQueue* queue = nullptr;  // cleared if the queue goes first
    int tag = 0;
    int reason = 0;
};

namespace {

[[noreturn]] void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

std::exception_ptr aborted() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

// Always through the waiter's own executor, never inline: callers hold the owner's mutex.
void complete(Handler h, const Executor& ex, std::exception_ptr e) {
    asio::post(ex, [h = std::move(h), e]() mutable { std::move(h)(e); });
}

// False means a cancellation got there first, which lets wake_one go on to the next waiter instead
// of losing the wake.
bool wake(Waiter& w, int reason) {
    std::optional<Handler> h;
    {
        std::lock_guard lock(w.mutex);
        if (w.state != Waiter::State::Waiting) return false;
        w.state = Waiter::State::Woken;
        w.reason = reason;
        // Emptying the waiter also breaks a cycle: the handler's slot holds a lambda that holds
        // this waiter.
        h.swap(w.handler);
    }
    if (h) complete(std::move(*h), w.executor, nullptr);
    return true;
}

bool is_waiting(Waiter& w) {
    std::lock_guard lock(w.mutex);
    return w.state == Waiter::State::Waiting;
}

} // namespace

// Runs from the cancellation slot, on the waiting task's strand. A wake that got there first wins.
void cancel_waiter(const std::shared_ptr<Waiter>& w) {
    std::optional<Handler> h;
    WaitQueue* queue;
    {
        std::lock_guard lock(w->mutex);
        if (w->state != Waiter::State::Waiting) return;
        w->state = Waiter::State::Cancelled;
        h.swap(w->handler);
        queue = w->queue;
    }
    // Null once the queue is destroyed; there is then no owner left to tell.
    if (queue) {
        std::lock_guard lock(*queue->owner_);
        // The waiter may have been popped since its state changed; erase then finds nothing.
        queue->erase(w.get());
        if (queue->on_abandon_) queue->on_abandon_(w->tag, false, 0);
    }
    if (h) complete(std::move(*h), w->executor, aborted());
}

WaitQueue::WaitQueue(std::mutex& owner, AbandonFn on_abandon)
    : owner_(&owner), on_abandon_(std::move(on_abandon)) {}

WaitQueue::~WaitQueue() {
    for (auto& w : queue_) {
        std::lock_guard lock(w->mutex);
        w->queue = nullptr;
    }
}

awaitable<WaitQueue::Wait> WaitQueue::wait_unless(std::function<bool()> try_now, int tag) {
    // Stays null unless the caller was queued, which is how Ready is told from Woken below.
    std::shared_ptr<Waiter> waiter;
    // Queueing happens inside the initiation so that an abort can never fall between being
    // queued and being able to hear the abort.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [this, &try_now, &waiter, tag](auto handler) {
            Executor ex = asio::get_associated_executor(handler, runtime::this_or_next_loop().executor());
            // Held from the test to the push, so a wake by another holder of this mutex cannot
            // fall between the two and be missed.
            std::unique_lock lock(*owner_);
            std::exception_ptr failure;
            bool ready = false;
            try {
                ready = try_now();
            } catch (...) {
                // Carried to the handler, so that the exception comes out of the co_await.
                failure = std::current_exception();
            }
            if (ready || failure) {
                lock.unlock();
                complete(Handler(std::move(handler)), ex, failure);
                return;
            }
            auto w = std::make_shared<Waiter>();
            w->queue = this;
            w->tag = tag;
            w->executor = ex;
            // Wrap first: the type-erased handler takes over the slot with a proxy of its own.
            w->handler.emplace(std::move(handler));
            auto slot = w->handler->get_cancellation_slot();
            if (slot.is_connected()) slot.assign([w](asio::cancellation_type) { cancel_waiter(w); });
            queue_.push_back(w);
            waiter = std::move(w);
        },
        asio::use_awaitable);
    if (!waiter) co_return Wait::Ready;
    auto state = co_await asio::this_coro::cancellation_state;
    state.slot().clear();
    // Example: a wake with reason 3 is posted, then the task is cancelled before it resumes.
    // cancel_waiter finds the state Woken and returns, so this branch calls on_abandon_(tag, true,
    // 3).
    if (state.cancelled() != asio::cancellation_type::none) {
        // Aborted after the wake was sent: this task never takes what the wake handed it.
        {
            std::lock_guard lock(*owner_);
            if (on_abandon_) on_abandon_(waiter->tag, true, waiter->reason);
        }
        throw_aborted();
    }
    co_return Wait::Woken;
}

// The answer may be out of date at once, because a cancellation changes the state without the
// owner's mutex; wake_front can still return false.
std::optional<int> WaitQueue::front_tag() {
    while (!queue_.empty()) {
        auto& w = *queue_.front();
        if (is_waiting(w)) return w.tag;
        queue_.pop_front();
    }
    return std::nullopt;
}

bool WaitQueue::wake_front(int reason) {
    if (queue_.empty()) return false;
    auto w = std::move(queue_.front());
    queue_.pop_front();
    return wake(*w, reason);
}

bool WaitQueue::wake_one(int reason) {
    while (!queue_.empty()) {
        if (wake_front(reason)) return true;
    }
    return false;
}

std::size_t WaitQueue::wake_all(int reason) {
    std::deque<std::shared_ptr<Waiter>> all;
    all.swap(queue_);
    std::size_t woken = 0;
    for (auto& w : all) woken += wake(*w, reason) ? 1 : 0;
    return woken;
}

// Counts states rather than taking the queue's size, since an aborted waiter stays queued until
// cancel_waiter gets the owner's mutex.
std::size_t WaitQueue::waiting() const {
    return static_cast<std::size_t>(std::count_if(queue_.begin(), queue_.end(),
                                                  [](const auto& w) { return is_waiting(*w); }));
}

void WaitQueue::erase(const Waiter* w) {
    auto it = std::find_if(queue_.begin(), queue_.end(), [w](const auto& p) { return p.get() == w; });
    if (it != queue_.end()) queue_.erase(it);
}

} // namespace pm::runtime::detail
