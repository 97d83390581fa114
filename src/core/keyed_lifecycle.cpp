#include "core/keyed_lifecycle.hpp"

#include <algorithm>

namespace pm::core {

KeyedLifecycleGuard& KeyedLifecycleGuard::operator=(KeyedLifecycleGuard&& other) noexcept {
    if (this != &other) {
        release();
        held_ = std::move(other.held_);
        other.held_.clear();
    }
    return *this;
}

void KeyedLifecycleGuard::release() {
    for (auto& h : held_) h.guard.unlock();
    held_.clear();
}

std::vector<std::shared_ptr<runtime::AsyncMutex>>
KeyedLifecycleRegistry::locks_for(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    std::vector<std::shared_ptr<runtime::AsyncMutex>> out;
    out.reserve(keys.size());
    std::lock_guard lock(mutex_);
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    for (auto& key : keys) {
        auto& slot = locks_[key];
        auto live = slot.lock();
        if (!live) {
            live = std::make_shared<runtime::AsyncMutex>();
            slot = live;
        }
        out.push_back(std::move(live));
    }
    return out;
}

runtime::awaitable<KeyedLifecycleGuard> KeyedLifecycleRegistry::acquire(std::vector<std::string> keys) {
    auto locks = locks_for(std::move(keys));
    KeyedLifecycleGuard guard;
    guard.held_.reserve(locks.size());
    for (auto& lock : locks) {
        auto held = co_await lock->lock();
        guard.held_.push_back(KeyedLifecycleGuard::Held{std::move(lock), std::move(held)});
    }
    co_return guard;
}

std::size_t KeyedLifecycleRegistry::entries() const {
    std::lock_guard lock(mutex_);
    return locks_.size();
}

} // namespace pm::core
