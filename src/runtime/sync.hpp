// runtime/sync.hpp: locks and signals for coroutines. All of them wait without blocking a
// worker, and every wait is abortable: an aborted waiter leaves the queue and never gets the
// lock, permit or signal it was waiting for.
#pragma once
#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace pm::runtime {

// A mutex that may be held across co_await. Fair: under contention it is granted strictly in
// the order lock() was called, handed straight from the releaser to the next waiter.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock();
        bool owns_lock() const { return mutex_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    awaitable<Guard> lock();
    std::optional<Guard> try_lock();
    // Tasks queued for the lock (diagnostics and tests).
    std::size_t waiting() const;

private:
    void release_locked();

    mutable std::mutex mutex_;
    bool locked_ = false;
    detail::WaitQueue waiters_;
};

// Readers share, a writer is alone. Fair: once a writer waits, new readers queue behind it.
class AsyncRwLock {
public:
    enum class Mode { Read, Write };
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept
            : lock_(std::exchange(other.lock_, nullptr)), mode_(other.mode_) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock();
        bool owns_lock() const { return lock_ != nullptr; }

    private:
        friend class AsyncRwLock;
        Guard(AsyncRwLock* lock, Mode mode) : lock_(lock), mode_(mode) {}
        AsyncRwLock* lock_ = nullptr;
        Mode mode_ = Mode::Read;
    };
    using ReadGuard = Guard;
    using WriteGuard = Guard;

    AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;
    ~AsyncRwLock();

    awaitable<ReadGuard> read();
    awaitable<WriteGuard> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();
    std::size_t waiting() const;

private:
    bool try_acquire_locked(Mode mode);
    void release_locked(Mode mode);
    void grant_locked();

    mutable std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    detail::WaitQueue waiters_;
};

// Wakes waiting tasks. notify_one() with nobody waiting stores one permit, which the next
// notified() takes at once; notify_all() wakes those waiting now and stores nothing.
class Notify {
public:
    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;
    ~Notify();

    void notify_one();
    void notify_all();
    awaitable<void> notified();

private:
    void notify_one_locked();

    std::mutex mutex_;
    bool permit_ = false;
    detail::WaitQueue waiters_;
};

class CancellationToken;
namespace detail {
awaitable<bool> finishes_before_cancel(awaitable<void> op, CancellationToken token);
}

// Shared cancellation flag. Copies share one state; a child is cancelled with its parent (and
// may be cancelled alone).
class CancellationToken {
public:
    CancellationToken();
    void cancel() const;
    bool is_cancelled() const;
    // Returns once the token is cancelled. Abortable.
    awaitable<void> cancelled() const;
    CancellationToken child() const;

    struct State;

private:
    friend awaitable<bool> detail::finishes_before_cancel(awaitable<void> op, CancellationToken token);
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// ---- Races ----
namespace detail {
// True when `op` ended first; otherwise `op` is aborted. Exceptions of `op` propagate.
awaitable<bool> finishes_within(awaitable<void> op, Duration real);
awaitable<bool> finishes_before_cancel(awaitable<void> op, CancellationToken token);

template <class T>
awaitable<void> store_result(awaitable<T> op, std::optional<T>* out) {
    out->emplace(co_await std::move(op));
}
} // namespace detail

// Runs every op at once and returns the index of the first to end. The others are aborted and
// have ended when this returns, so whatever they finished before the abort (a value taken off a
// channel, say) is already stored by them. An exception of the winner propagates.
awaitable<std::size_t> first_to_end(std::vector<awaitable<void>> ops);

// Runs `op` for at most `real` (real time: this is for I/O against a live peer; scale program
// waits with runtime::scaled first). nullopt on time-out, after `op` has been aborted.
template <class T>
    requires(!std::is_void_v<T>)
awaitable<std::optional<T>> with_timeout(awaitable<T> op, Duration real) {
    std::optional<T> out;
    co_await detail::finishes_within(detail::store_result(std::move(op), &out), real);
    co_return out;
}
// False on time-out.
inline awaitable<bool> with_timeout(awaitable<void> op, Duration real) {
    return detail::finishes_within(std::move(op), real);
}

// Runs `op` until `token` is cancelled. nullopt when the token won, after `op` has been aborted.
template <class T>
    requires(!std::is_void_v<T>)
awaitable<std::optional<T>> with_cancellation(awaitable<T> op, CancellationToken token) {
    std::optional<T> out;
    co_await detail::finishes_before_cancel(detail::store_result(std::move(op), &out), std::move(token));
    co_return out;
}
// False when the token won.
inline awaitable<bool> with_cancellation(awaitable<void> op, CancellationToken token) {
    return detail::finishes_before_cancel(std::move(op), std::move(token));
}

} // namespace pm::runtime
