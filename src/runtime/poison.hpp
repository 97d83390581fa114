// runtime/poison.hpp: a value behind a std::mutex that remembers when a holder left it in the
// middle of a failure. Later lockers get an error instead of a value that may be half updated.
// A synchronous lock: never hold a Guard across co_await.
#pragma once
#include "pm/result.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace pm::runtime {

namespace detail {
const std::string& poisoned_lock_message();
}

template <class T>
class Poisonable {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            // Destroyed by unwinding from an exception thrown while it was held.
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
                owner_->poisoned_ = true;
            }
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        T& get() const { return owner_->value_; }

    private:
        friend class Poisonable;
        explicit Guard(Poisonable& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Poisonable() = default;
    explicit Poisonable(T value) : value_(std::move(value)) {}
    // For a value that can be neither copied nor moved.
    template <class... Args>
    explicit Poisonable(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    Result<Guard> lock() {
        Guard guard(*this);
        if (poisoned_) return error(detail::poisoned_lock_message());
        return Result<Guard>(std::move(guard));
    }

    // For callers that take a poisoned value over and use it as it is.
    Guard lock_taking_over() { return Guard(*this); }

    bool is_poisoned() const { return poisoned_; }
    // For an owner that has repaired the value.
    void clear_poison() { poisoned_ = false; }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

} // namespace pm::runtime
