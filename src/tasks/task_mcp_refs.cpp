/*
 * Takes one server id out of every stored task that lists it and returns how many tasks changed.
 * The edits go into a working map under the write lock and are committed together.
 */
#include "tasks/task_store.hpp"

#include <algorithm>

namespace pm::tasks {

runtime::awaitable<Result<std::size_t>> TaskStore::remove_mcp_server_references(std::string server_id) {
    if (auto writable = ensure_writable(); !writable) co_return error(writable.error());
    auto guard = co_await lock_write();
    TaskMap next = tasks_locked();
    std::size_t changed = 0;
    const std::int64_t now = now_ms();
    for (auto& [id, stored] : next) {
        // Only a line with the key holds a list: the others are not read back.
        if (stored->line.find("\"mcpEnabledServers\":[") == std::string::npos) continue;
        Task task = stored->task();
        const auto& servers = task.mcp_enabled_servers;
        // The key can also occur inside a runtimeConfig value, so the list itself is checked
        // again.
        if (!servers || std::find(servers->begin(), servers->end(), server_id) == servers->end()) continue;
        // Removes repeats too; an emptied list stays present as [].
        std::erase(*task.mcp_enabled_servers, server_id);
        task.updated_at = now;
        auto record = PM_CO_TRY(make_stored_task(task));
        stored = std::move(record);
        ++changed;
    }
    if (changed == 0) co_return changed;
    if (auto committed = co_await commit_locked(guard, std::move(next)); !committed) co_return error(committed.error());
    co_return changed;
}

} // namespace pm::tasks
