// im/feishu/dedup.cpp: the ids of accepted messages for 72 hours, so a redelivered event reaches
// the bot once; each new id goes into the channel's dedup.json journal before its event is
// acknowledged, and the journal is folded into dedup.json at shutdown.
#include "core/logger.hpp"
#include "im/feishu/adapter.hpp"
#include "im/feishu/adapter_state.hpp"

namespace pm::im::feishu {

using core::LogLevel;
using core::unified_log;

namespace {

constexpr std::size_t kDedupPruneAbove = 5000;
constexpr auto kFailedWriteRetry = std::chrono::seconds(1);

bool is_live(std::uint64_t stored, std::uint64_t now) {
    return (now > stored ? now - stored : 0) < kDedupLifetimeSeconds;
}

} // namespace

awaitable<bool> FeishuAdapter::is_duplicate_and_record(std::string message_id) {
    auto& s = *impl_;
    std::uint64_t now = 0;
    {
        auto guard = co_await s.dedup_lock.lock();
        now = wall_seconds();
        if (s.dedup_cache.size() > kDedupPruneAbove || s.dedup_cache.size() % 100 == 0) {
            std::erase_if(s.dedup_cache, [now](const auto& entry) { return !is_live(entry.second, now); });
        }
        if (auto it = s.dedup_cache.find(message_id); it != s.dedup_cache.end() && is_live(it->second, now)) {
            co_return true;
        }
        s.dedup_cache[message_id] = now;
    }
    // On disk before the event is acknowledged, so a redelivery after a crash is still refused.
    while (s.dedup_file) {
        auto written = co_await runtime::blocking([file = s.dedup_file, id = message_id, now] { return file->append(id, now); });
        if (written) break;
        co_await runtime::sleep_for(kFailedWriteRetry);
    }
    co_return false;
}

awaitable<bool> FeishuAdapter::is_duplicate(std::string message_id) {
    auto guard = co_await impl_->dedup_lock.lock();
    auto it = impl_->dedup_cache.find(message_id);
    co_return it != impl_->dedup_cache.end() && is_live(it->second, wall_seconds());
}

awaitable<void> FeishuAdapter::flush_dedup_cache() {
    auto& s = *impl_;
    if (!s.dedup_file) co_return;
    auto folded = co_await runtime::blocking([file = s.dedup_file] { return file->fold(); });
    if (folded) unified_log(LogLevel::Info, "[feishu] Dedup cache flushed to disk (" + std::to_string(*folded) + " entries)");
}

awaitable<std::size_t> FeishuAdapter::dedup_size() {
    auto guard = co_await impl_->dedup_lock.lock();
    co_return impl_->dedup_cache.size();
}

} // namespace pm::im::feishu
