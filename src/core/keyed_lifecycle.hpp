// core/keyed_lifecycle.hpp: one fair async lock per text key (a session, a task, an agent),
// created on first use and forgotten once nobody holds or waits for it. Several keys are always
// taken in ascending order, so overlapping sets never deadlock. Not re-entrant: a task must not
// acquire a key it already holds.
#pragma once
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pm::core {

// Holds every key of one acquire; releases them all (in ascending key order) when dropped.
// May be moved between tasks and dropped on any thread.
class KeyedLifecycleGuard {
public:
    KeyedLifecycleGuard() = default;
    KeyedLifecycleGuard(KeyedLifecycleGuard&&) noexcept = default;
    KeyedLifecycleGuard& operator=(KeyedLifecycleGuard&& other) noexcept;
    KeyedLifecycleGuard(const KeyedLifecycleGuard&) = delete;
    KeyedLifecycleGuard& operator=(const KeyedLifecycleGuard&) = delete;
    ~KeyedLifecycleGuard() { release(); }

    std::size_t size() const { return held_.size(); }
    void release();

private:
    friend class KeyedLifecycleRegistry;
    struct Held {
        std::shared_ptr<runtime::AsyncMutex> lock;  // declared first: outlives the guard below
        runtime::AsyncMutex::Guard guard;
    };
    std::vector<Held> held_;
};

class KeyedLifecycleRegistry {
public:
    KeyedLifecycleRegistry() = default;
    KeyedLifecycleRegistry(const KeyedLifecycleRegistry&) = delete;
    KeyedLifecycleRegistry& operator=(const KeyedLifecycleRegistry&) = delete;

    // Waits (without limit) until every distinct key is held. No keys: returns at once.
    runtime::awaitable<KeyedLifecycleGuard> acquire(std::vector<std::string> keys);

    // The locks of the distinct keys in ascending order, created where missing; prunes the
    // entries of dead locks first. The map is guarded by a plain mutex: nothing waits under it.
    std::vector<std::shared_ptr<runtime::AsyncMutex>> locks_for(std::vector<std::string> keys);

    // Map entries, live or not yet pruned (tests and diagnostics).
    std::size_t entries() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<runtime::AsyncMutex>> locks_;
};

} // namespace pm::core
