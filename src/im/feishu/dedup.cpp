// im/feishu/dedup.cpp: the ids of accepted messages for 72 hours, so a redelivered event reaches
// the bot once; saved to the channel's dedup.json in the background and at shutdown.
#include "core/logger.hpp"
#include "im/feishu/adapter.hpp"
#include "im/feishu/adapter_state.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"

#include <fstream>

namespace pm::im::feishu {

using core::LogLevel;
using core::unified_log;

namespace {

constexpr std::size_t kDedupPruneAbove = 5000;

bool is_live(std::uint64_t stored, std::uint64_t now) {
    return (now > stored ? now - stored : 0) < kDedupLifetimeSeconds;
}

// One snapshot onto disk, unless a newer one got there first.
void write_snapshot(const std::shared_ptr<DedupWriter>& writer, const std::filesystem::path& path,
                    const std::unordered_map<std::string, std::uint64_t>& cache, std::uint64_t generation) {
    std::lock_guard lock(writer->mutex);
    if (generation < writer->written_generation) return;
    save_dedup_cache_to_disk(path, cache);
    writer->written_generation = generation;
}

} // namespace

void save_dedup_cache_to_disk(const std::filesystem::path& path, const std::unordered_map<std::string, std::uint64_t>& cache) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::string text;
    try {
        Json object = Json::object();
        for (const auto& [id, seconds] : cache) object[id] = seconds;
        text = dump_compact(object);
    } catch (const std::exception& e) {
        unified_log(LogLevel::Warn, std::string("[feishu] Failed to serialize dedup cache: ") + e.what());
        return;
    }
    auto tmp = path;
    tmp.replace_extension("json.tmp.dedup");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            unified_log(LogLevel::Warn, "[feishu] Failed to write dedup cache tmp: " + tmp.string() + ": could not write");
            return;
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) unified_log(LogLevel::Warn, "[feishu] Failed to rename dedup cache: " + ec.message());
}

awaitable<bool> FeishuAdapter::is_duplicate_and_record(std::string message_id) {
    auto& s = *impl_;
    std::optional<std::unordered_map<std::string, std::uint64_t>> snapshot;
    std::uint64_t generation = 0;
    {
        auto guard = co_await s.dedup_lock.lock();
        const std::uint64_t now = wall_seconds();
        if (s.dedup_cache.size() > kDedupPruneAbove || s.dedup_cache.size() % 100 == 0) {
            std::erase_if(s.dedup_cache, [now](const auto& entry) { return !is_live(entry.second, now); });
        }
        if (auto it = s.dedup_cache.find(message_id); it != s.dedup_cache.end() && is_live(it->second, now)) {
            co_return true;
        }
        s.dedup_cache[message_id] = now;
        if (s.dedup_path) {
            const std::uint64_t now_ms = now * 1000;
            if ((now_ms > s.last_dedup_flush_ms ? now_ms - s.last_dedup_flush_ms : 0) >= 500) {
                s.last_dedup_flush_ms = now_ms;
                snapshot = s.dedup_cache;
                generation = ++s.dedup_generation;
            }
        }
    }
    if (snapshot) {
        // Not awaited: the event goes on at once. The job holds what it writes, not the adapter.
        runtime::spawn(
            [](std::shared_ptr<DedupWriter> writer, std::filesystem::path path,
               std::unordered_map<std::string, std::uint64_t> cache, std::uint64_t generation) -> awaitable<void> {
                co_await runtime::blocking([&] { write_snapshot(writer, path, cache, generation); });
            }(s.dedup_writer, *s.dedup_path, std::move(*snapshot), generation),
            "feishu-dedup-save");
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
    if (!s.dedup_path) co_return;
    std::unordered_map<std::string, std::uint64_t> copy;
    std::uint64_t generation = 0;
    {
        auto guard = co_await s.dedup_lock.lock();
        copy = s.dedup_cache;
        generation = ++s.dedup_generation;
    }
    const std::size_t count = copy.size();
    // Waits for a save in progress (the writer's lock), then writes this newest snapshot.
    co_await runtime::blocking([&] { write_snapshot(s.dedup_writer, *s.dedup_path, copy, generation); });
    unified_log(LogLevel::Info, "[feishu] Dedup cache flushed to disk (" + std::to_string(count) + " entries)");
}

awaitable<std::size_t> FeishuAdapter::dedup_size() {
    auto guard = co_await impl_->dedup_lock.lock();
    co_return impl_->dedup_cache.size();
}

} // namespace pm::im::feishu
