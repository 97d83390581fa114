/*
 * Hands out one mutex per channel key and uses it to replace a running stand-alone bot.
 * start_im_bot holds the bot's lifecycle lock to its end, takes the filed instance out of the map,
 * shuts it down, then creates the successor and files it, so two starts of one id run one after
 * the other. The map's own mutex covers just the lookup and the insert, not the slow steps between
 * them.
 */
#include "im/bot/lifecycle.hpp"

#include "core/logger.hpp"
#include "im/model/running.hpp"
#include "sidecar/shutdown.hpp"

#include <algorithm>

namespace pm::im::bot {

using core::LogLevel;
using core::unified_log;

std::shared_ptr<runtime::AsyncMutex> LifecycleLockTable::lifecycle_lock(const std::string& key) {
    std::lock_guard lock(mutex_);
    prune_locked();
    if (auto it = table_.find(key); it != table_.end()) {
        // Handles die without the table's mutex, so the last one may go after the pruning; lock()
        // then gives null and a fresh mutex takes the entry over.
        if (auto live = it->second.lock()) return live;
    }
    auto fresh = std::make_shared<runtime::AsyncMutex>();
    table_[key] = fresh;
    return fresh;
}

std::size_t LifecycleLockTable::entry_count() {
    std::lock_guard lock(mutex_);
    prune_locked();
    return table_.size();
}

void LifecycleLockTable::prune_locked() {
    std::erase_if(table_, [](const auto& entry) { return entry.second.expired(); });
}

std::vector<std::string> agent_channel_ids_for_stop(std::vector<std::string> first, std::vector<std::string> second) {
    first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
    std::stable_sort(first.begin(), first.end());
    // std::unique drops adjacent repeats only, hence the sort: {b, a} and {b} become a, b, b, then
    // a, b.
    first.erase(std::unique(first.begin(), first.end()), first.end());
    return first;
}

awaitable<Result<ImBotStatus>> start_im_bot(BotEnvironmentPtr env, std::shared_ptr<core::AppHandle> app,
                                            ImBotStatePtr bots, sidecar::SharedSidecarState sidecars,
                                            std::string bot_id, ImConfig config) {
    auto lifecycle = env->locks->lifecycle_lock(legacy_bot_lifecycle_key(bot_id));
    auto held = co_await lifecycle->lock();

    ChannelViewPtr previous;
    {
        auto map = co_await bots->mutex.lock();
        if (auto it = bots->bots.find(bot_id); it != bots->bots.end()) {
            previous = std::move(it->second);
            bots->bots.erase(it);
        }
    }
    std::shared_ptr<PendingCronEvents> pending;
    if (previous) {
        pending = previous->pending_cron_events();
        unified_log(LogLevel::Info, "[im] Stopping existing IM Bot " + bot_id + " before restart");
        if (auto old = as_bot_instance(previous)) (void)co_await shutdown_bot_instance(old, sidecars, bot_id);
        previous.reset();
    }

    // A failure from here on returns with the old instance stopped and nothing filed under the id.
    auto permit = PM_CO_TRY(sidecar::begin_spawn_permit(sidecars));
    PM_CO_TRY(auto created, co_await create_bot_instance_with_pending_cron_events(env, std::move(app), bot_id, std::move(config),
                                                                                 std::nullopt, sidecars, permit, pending));
    {
        auto map = co_await bots->mutex.lock();
        bots->bots[bot_id] = created.instance;
    }
    co_return std::move(created.status);
}

} // namespace pm::im::bot
