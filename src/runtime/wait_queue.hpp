// runtime/wait_queue.hpp: the non-template core under every waiting primitive (channels, locks,
// notifications, tokens). Callers park coroutines in a FIFO guarded by the owner's std::mutex;
// only wait_queue.cpp instantiates Asio operations.
#pragma once
#include "runtime/runtime.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace pm::runtime::detail {

struct Waiter;

class WaitQueue {
public:
    // Runs under the owner's mutex when a queued waiter is aborted. `woken` tells whether it had
    // already been woken (with `reason`) and so holds whatever the wake handed it, which the
    // owner must pass on (release a lock, wake the next receiver).
    using AbandonFn = std::function<void(int tag, bool woken, int reason)>;

    explicit WaitQueue(std::mutex& owner, AbandonFn on_abandon = {});
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    ~WaitQueue();

    enum class Wait { Ready, Woken };

    // Call WITHOUT the owner's mutex. Under it, runs `try_now`: true means the caller may go on
    // (Ready). Otherwise the caller is queued with `tag` and suspends until woken (Woken).
    // Aborting the caller's task removes it from the queue and throws operation_aborted.
    awaitable<Wait> wait_unless(std::function<bool()> try_now, int tag = 0);

    // The members below are called with the owner's mutex held.
    // Tag of the oldest live waiter.
    std::optional<int> front_tag();
    // Pops the oldest waiter and wakes it; false when it had just been aborted.
    bool wake_front(int reason = 0);
    // Wakes the oldest live waiter; false when there is none.
    bool wake_one(int reason = 0);
    std::size_t wake_all(int reason = 0);
    std::size_t waiting() const;
    bool empty() const { return waiting() == 0; }

private:
    friend void cancel_waiter(const std::shared_ptr<Waiter>& w);
    void erase(const Waiter* w);

    std::mutex* owner_;
    AbandonFn on_abandon_;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

} // namespace pm::runtime::detail
