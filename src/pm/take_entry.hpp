// pm/take_entry.hpp: moving one entry out of a map that a mutex guards, so that what it holds is
// ended after the lock is let go.
#pragma once
#include <mutex>
#include <optional>

namespace pm {

// The value under `key`, moved out of `map` and erased while `mutex` is held; none when absent.
template <class Mutex, class Map, class Key>
std::optional<typename Map::mapped_type> take_entry(Mutex& mutex, Map& map, const Key& key) {
    std::lock_guard lock(mutex);
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    std::optional<typename Map::mapped_type> taken(std::move(it->second));
    map.erase(it);
    return taken;
}

} // namespace pm
