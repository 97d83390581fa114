/*
 * Registers the search commands, each a coroutine holding shared pointers to the slot or store it
 * uses. The session and workspace commands await the engine from the slot and, except for the
 * invalidation, answer a null engine with an error. Index lookups and workspace checks made here
 * go through runtime::blocking, with lambdas that refer to the coroutine's locals while it is
 * suspended.
 */
#include "search/commands.hpp"

#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "search/file_indexer.hpp"
#include "search/search_engine.hpp"
#include "search/schema.hpp"
#include "workspace_files/path_safety.hpp"

namespace pm::search {

using core::LogLevel;
using core::unified_log;
using ipc::awaitable;

namespace {

constexpr const char* kNoEngine = "Search engine is not available";

struct IndexStatus {
    std::uint64_t session_doc_count = 0;
    std::string index_dir;
};
// Starting from a fresh object drops whatever `j` held before.
void to_json(OrderedJson& j, const IndexStatus& s) {
    j = OrderedJson::object();
    j["session_doc_count"] = s.session_doc_count;
    j["index_dir"] = s.index_dir;
}

} // namespace

void register_search_commands(ipc::Registry& r, std::shared_ptr<SearchEngineSlot> slot,
                              std::shared_ptr<tasks::TaskStore> tasks, std::shared_ptr<tasks::ThoughtStore> thoughts,
                              std::filesystem::path home) {
    r.async("cmd_search_index_status", ipc::args(), [slot]() -> awaitable<Result<IndexStatus>> {
        auto engine = co_await slot->ready();
        if (!engine) co_return error(kNoEngine);
        // The lambda borrows `engine`, which the coroutine's frame keeps alive until the await
        // ends.
        auto count = co_await runtime::blocking([&] { return engine->sessions()->doc_count(); });
        if (!count) co_return error(std::move(count).error());
        co_return IndexStatus{*count, engine->search_root().string()};
    });

    r.async("cmd_search_sessions", ipc::args(ipc::str("query"), ipc::opt_u64("limit")),
            [slot](std::string query, std::optional<std::uint64_t> limit) -> awaitable<Result<SessionSearchResult>> {
                std::string trimmed(core::text::trim(query));
                // A blank query gets an empty result rather than an error, and gets it without
                // waiting for the engine.
                if (trimmed.empty()) co_return SessionSearchResult{};
                auto engine = co_await slot->ready();
                if (!engine) co_return error(kNoEngine);
                // The default fills in only a missing limit: no limit gives 50, while an explicit
                // 0 is passed on as 0.
                auto n = static_cast<std::size_t>(limit.value_or(50));
                co_return co_await runtime::blocking([&] { return engine->sessions()->search(trimmed, n); });
            });

    r.async("cmd_search_workspace_files",
            ipc::args(ipc::str("query"), ipc::str("workspace"), ipc::opt_u64("limit"), ipc::opt_u64("maxMatchesPerFile")),
            [slot, home](std::string query, std::string workspace, std::optional<std::uint64_t> limit,
                         std::optional<std::uint64_t> lines) -> awaitable<Result<FileSearchResult>> {
                std::string trimmed(core::text::trim(query));
                if (trimmed.empty()) co_return FileSearchResult{};
                // Checked before the engine is awaited, so a refused workspace is reported as such
                // even when there is no engine. From here on the validated root is used, not the
                // caller's string.
                auto root = PM_CO_TRY(co_await runtime::blocking(
                    [&] { return workspace_files::validate_workspace_root(workspace, home); }));
                auto engine = co_await slot->ready();
                if (!engine) co_return error(kNoEngine);
                // A path may hold bytes that are not UTF-8. The refresh command converts its root
                // in the same way, so both hand the engine the same string for one workspace.
                co_return co_await engine->search_files(trimmed, core::text::to_valid_utf8(root.string()),
                                                        static_cast<std::size_t>(limit.value_or(50)),
                                                        static_cast<std::size_t>(lines.value_or(10)));
            });

    r.async("cmd_refresh_workspace_index", ipc::args(ipc::str("workspace")),
            [slot, home](std::string workspace) -> awaitable<Result<std::vector<std::uint64_t>>> {
                auto root = PM_CO_TRY(co_await runtime::blocking(
                    [&] { return workspace_files::validate_workspace_root(workspace, home); }));
                auto engine = co_await slot->ready();
                if (!engine) co_return error(kNoEngine);
                PM_CO_TRY(auto counts, co_await engine->refresh_workspace_file_index(core::text::to_valid_utf8(root.string())));
                // The pair goes out as a list of two in the same order: counts of 12 and 3 become
                // [12, 3].
                co_return std::vector<std::uint64_t>{counts.first, counts.second};
            });

    // The caller gets null whatever happens: a missing engine ends the command quietly, and a
    // failure is only logged.
    r.async("cmd_invalidate_workspace_index", ipc::args(ipc::str("workspace")),
            [slot](std::string workspace) -> awaitable<std::nullptr_t> {
                auto engine = co_await slot->ready();
                if (!engine) co_return nullptr;
                auto files = engine->files();
                try {
                    auto done = co_await runtime::blocking([&] { return files->invalidate_index(workspace); });
                    if (!done) unified_log(LogLevel::Error, "[search] Failed to invalidate workspace index: " + done.error());
                } catch (const std::exception& e) {
                    // Reached when the work throws; an error it returns is logged above.
                    unified_log(LogLevel::Error, std::string("[search] Workspace index invalidation task panicked: ") + e.what());
                }
                co_return nullptr;
            });

    // Needs no engine and so never waits for the slot. The query is passed on untrimmed, which
    // leaves a blank one to search_tasks; the thought search does the same.
    r.async("cmd_search_tasks", ipc::args(ipc::str("query"), ipc::opt_str("workspaceId"), ipc::opt_u64("limit")),
            [tasks](std::string query, std::optional<std::string> workspace_id,
                    std::optional<std::uint64_t> limit) -> awaitable<TaskSearchResult> {
                co_return co_await search_tasks(tasks, std::move(query), std::move(workspace_id), limit.value_or(50));
            });

    r.async("cmd_search_thoughts", ipc::args(ipc::str("query"), ipc::opt_u64("limit")),
            [thoughts](std::string query, std::optional<std::uint64_t> limit) -> awaitable<ThoughtSearchResult> {
                co_return co_await search_thoughts(thoughts, std::move(query), limit.value_or(50));
            });
}

} // namespace pm::search
