/*
 * Maps each bot id to its running channel's entry, under one async mutex that each method holds
 * while it touches the map. Results are copies, so no reference into the map outlives the lock.
 * Questions about a plugin walk the entries, because the map is keyed by bot.
 */
#include "im/plugin_bridge/senders.hpp"

namespace pm::im::plugin_bridge {

runtime::awaitable<void> BridgeSenders::register_bridge_sender(std::string bot_id, BridgeSenderEntry entry) {
    // Declared outside the locked block, so the old entry and its inbox reference are released
    // after the lock.
    BridgeSenderEntry replaced;
    {
        auto guard = co_await mutex_.lock();
        // Passes a copy, which leaves `entry` whole for the exchange when the id is taken.
        auto [it, inserted] = entries_.try_emplace(std::move(bot_id), entry);
        if (!inserted) replaced = std::exchange(it->second, std::move(entry));
    }
}

runtime::awaitable<void> BridgeSenders::unregister_bridge_sender(std::string bot_id) {
    std::optional<BridgeSenderEntry> removed;
    {
        auto guard = co_await mutex_.lock();
        auto it = entries_.find(bot_id);
        if (it == entries_.end()) co_return;
        removed = std::move(it->second);
        entries_.erase(it);
    }
}

runtime::awaitable<std::optional<BridgeSenderEntry>> BridgeSenders::lookup(std::string bot_id) {
    auto guard = co_await mutex_.lock();
    auto it = entries_.find(bot_id);
    if (it == entries_.end()) co_return std::nullopt;
    co_return it->second;
}

runtime::awaitable<bool> BridgeSenders::is_plugin_in_use(std::string plugin_id) {
    auto guard = co_await mutex_.lock();
    for (const auto& [bot, entry] : entries_)
        if (entry.plugin_id == plugin_id) co_return true;
    co_return false;
}

runtime::awaitable<std::vector<std::string>> BridgeSenders::get_bot_ids_using_plugin(std::string plugin_id) {
    auto guard = co_await mutex_.lock();
    std::vector<std::string> bots;
    for (const auto& [bot, entry] : entries_)
        if (entry.plugin_id == plugin_id) bots.push_back(bot);
    co_return bots;
}

} // namespace pm::im::plugin_bridge
