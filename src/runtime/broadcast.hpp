// runtime/broadcast.hpp: one-to-many notices over a fixed ring. Senders never wait; a receiver
// that falls more than the ring behind is told how many notices it missed and goes on from the
// oldest one kept.
#pragma once
#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace pm::runtime {

// Exactly one of: a value, a lag count (> 0), or closed.
template <class T>
struct BroadcastRecv {
    std::optional<T> value;
    std::uint64_t lagged = 0;
    bool closed = false;
};

template <class T>
class Broadcast {
    struct Shared {
        explicit Shared(std::size_t cap) : capacity(cap) {}
        std::mutex mutex;
        detail::WaitQueue waiters{mutex};
        std::deque<T> ring;
        std::uint64_t next_seq = 0;  // sequence number the next notice gets
        const std::size_t capacity;
        std::size_t receivers = 0;
        bool closed = false;

        std::uint64_t oldest_seq() const { return next_seq - ring.size(); }
    };

public:
    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), next_(other.next_) {}
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                release();
                shared_ = std::move(other.shared_);
                next_ = other.next_;
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { release(); }

        // The next notice, the number missed, or closed once the sender closed and this
        // receiver has seen everything still kept. Abortable.
        awaitable<BroadcastRecv<T>> recv() {
            BroadcastRecv<T> out;
            auto attempt = [&] { return take(out); };
            for (;;) {
                {
                    std::lock_guard lock(shared_->mutex);
                    if (attempt()) break;
                }
                if (co_await shared_->waiters.wait_unless(attempt) == detail::WaitQueue::Wait::Ready) break;
            }
            co_return out;
        }

    private:
        friend class Broadcast;
        explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
            std::lock_guard lock(shared_->mutex);
            ++shared_->receivers;
            next_ = shared_->next_seq;
        }

        void release() {
            if (!shared_) return;
            std::lock_guard lock(shared_->mutex);
            --shared_->receivers;
        }

        // Under the mutex.
        bool take(BroadcastRecv<T>& out) {
            auto& s = *shared_;
            if (next_ < s.oldest_seq()) {
                out.lagged = s.oldest_seq() - next_;
                next_ = s.oldest_seq();
                return true;
            }
            if (next_ < s.next_seq) {
                out.value.emplace(s.ring[static_cast<std::size_t>(next_ - s.oldest_seq())]);
                ++next_;
                return true;
            }
            if (s.closed) {
                out.closed = true;
                return true;
            }
            return false;
        }

        std::shared_ptr<Shared> shared_;
        std::uint64_t next_ = 0;
    };

    explicit Broadcast(std::size_t capacity)
        : shared_(std::make_shared<Shared>(std::max<std::size_t>(capacity, 1))) {}
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    ~Broadcast() { close(); }

    // Never waits. Returns the number of live receivers (0 once closed: the notice is dropped).
    std::size_t send(T value) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed) return 0;
        shared_->ring.push_back(std::move(value));
        if (shared_->ring.size() > shared_->capacity) shared_->ring.pop_front();
        ++shared_->next_seq;
        shared_->waiters.wake_all();
        return shared_->receivers;
    }

    // A receiver sees the notices sent after it subscribed.
    Receiver subscribe() { return Receiver(shared_); }

    void close() {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        shared_->waiters.wake_all();
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->receivers;
    }

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace pm::runtime
