// runtime/channel.hpp: a bounded multi-producer multi-consumer channel. Usually held in a
// shared_ptr by both ends; the waiting is done by the non-template WaitQueue.
#pragma once
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/wait_queue.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace pm::runtime {

enum class TrySend { Sent, Full, Closed };

template <class T>
class Channel {
public:
    // A capacity of 0 is taken as 1: every send needs a slot to land in.
    explicit Channel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Waits while the channel is full. False when it is (or becomes) closed; the value is dropped.
    awaitable<bool> send(T value) {
        int outcome = -1;  // 0 closed, 1 sent
        std::shared_ptr<Notify> bell;  // rung once the lock is let go
        auto attempt = [&] {
            if (closed_) {
                outcome = 0;
                return true;
            }
            if (items_.size() >= capacity_) return false;
            items_.push_back(std::move(value));
            receivers_.wake_one();
            bell = bell_;
            outcome = 1;
            return true;
        };
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (attempt()) break;
            }
            if (co_await senders_.wait_unless(attempt) == detail::WaitQueue::Wait::Ready) break;
        }
        if (bell) bell->notify_one();
        co_return outcome == 1;
    }

    // Never waits.
    TrySend try_send(T value) {
        std::shared_ptr<Notify> bell;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return TrySend::Closed;
            if (items_.size() >= capacity_) return TrySend::Full;
            items_.push_back(std::move(value));
            receivers_.wake_one();
            bell = bell_;
        }
        if (bell) bell->notify_one();
        return TrySend::Sent;
    }

    // `bell` is notified after every value sent and at the close, for a receiver that serves
    // several sources with try_recv and waits on one bell between them. One bell at a time.
    void ring_on_send(std::shared_ptr<Notify> bell) {
        std::lock_guard lock(mutex_);
        bell_ = std::move(bell);
    }

    // The next value; nullopt once the channel is closed and drained. Abortable.
    awaitable<std::optional<T>> recv() {
        std::optional<T> out;
        bool done = false;
        auto attempt = [&] {
            done = take(out);
            return done;
        };
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (attempt()) break;
            }
            if (co_await receivers_.wait_unless(attempt) == detail::WaitQueue::Wait::Ready) break;
        }
        co_return out;
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(mutex_);
        std::optional<T> out;
        take(out);
        return out;
    }

    // As try_recv; `ended` tells apart, when no value comes back, a channel closed and drained
    // from one that is only empty.
    std::optional<T> try_recv(bool& ended) {
        std::lock_guard lock(mutex_);
        std::optional<T> out;
        ended = take(out) && !out;
        return out;
    }

    // Wakes every waiter: senders fail, receivers drain what is left, then get nullopt.
    void close() {
        std::shared_ptr<Notify> bell;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            senders_.wake_all();
            receivers_.wake_all();
            bell = bell_;
        }
        if (bell) bell->notify_one();
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    std::size_t capacity() const { return capacity_; }

private:
    // Under mutex_: true when the receiver is done (a value, or closed and empty).
    bool take(std::optional<T>& out) {
        if (!items_.empty()) {
            out.emplace(std::move(items_.front()));
            items_.pop_front();
            senders_.wake_one();
            return true;
        }
        return closed_;
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    const std::size_t capacity_;
    bool closed_ = false;
    std::shared_ptr<Notify> bell_;
    // A waiter aborted after its wake passes the wake on, so no free slot or value goes unseen.
    detail::WaitQueue senders_{mutex_, [this](int, bool woken, int) {
                                   if (woken) senders_.wake_one();
                               }};
    detail::WaitQueue receivers_{mutex_, [this](int, bool woken, int) {
                                     if (woken) receivers_.wake_one();
                                 }};
};

} // namespace pm::runtime
