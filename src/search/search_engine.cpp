/*
 * Holds the process's search side: the setup and teardown of the session and workspace indexes,
 * and task and thought searches that walk the stores without an index. The engine is built in full
 * before it is handed out, then one background task indexes the sessions and starts the watcher.
 * That task and the exit meet in a shared state block under one mutex, where a stop flag decides
 * who deals with the watcher. File searches are passed to worker threads, with exceptions turned
 * into error results. Task and thought searches lower-case query and fields alike, stop at the
 * limit and are logged with their duration.
 */
#include "search/search_engine.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/strings.hpp"
#include "search/file_indexer.hpp"
#include "search/schema.hpp"
#include "search/segmenter.hpp"
#include "search/watcher.hpp"
#include "tasks/task_docs.hpp"
#include "tasks/task_store.hpp"
#include "tasks/thought_store.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>

namespace pm::search {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using Clock = std::chrono::steady_clock;


// What the background task shares with the engine. It sits behind a shared_ptr that the task
// copies, so it outlives an engine released while indexing still runs. The mutex guards each of
// the other fields; both are mutable so that code reaching them through a const object can still
// lock and wait.
struct SearchEngine::Background {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool done = false;
    bool stopped = false;   // the program is ending: no watcher is kept
    std::shared_ptr<SessionWatcher> watcher;
};

// Builds the parts in order of dependence: the segmenter first, as both indexes take it, then the
// root folder, then the indexes below it. The first failure ends the creation, so a caller gets a
// complete engine or an error. Nothing is indexed here; that waits for start_background_indexing.
Result<std::shared_ptr<SearchEngine>> SearchEngine::create(const fs::path& data_dir, const fs::path& segmenter_data,
                                                           const fs::path& home) {
    auto segmenter = PM_TRY(Segmenter::open(segmenter_data));
    const fs::path root = data_dir / "search_index";
    if (auto made = core::utils::create_private_folders(root); !made)
        return error("Failed to create search index dir: " + made.error().text());
    auto sessions = SessionIndex::create(root / "sessions", data_dir, segmenter);
    if (!sessions) return error("Failed to create session index: " + sessions.error());
    // make_shared cannot reach the private constructor, hence the plain new.
    std::shared_ptr<SearchEngine> engine(new SearchEngine());
    engine->data_dir_ = data_dir;
    engine->sessions_ = std::move(*sessions);
    engine->files_ = std::make_shared<FileIndexManager>(root / "workspaces", segmenter, home);
    engine->background_ = std::make_shared<Background>();
    return engine;
}

SearchEngine::~SearchEngine() = default;

// An engine already set is returned without waiting. Otherwise the read lock is granted only after
// the guard from creating() is released, and the slot is looked at again. The result is still
// empty when that creation failed or none was begun, so callers must test it.
runtime::awaitable<std::shared_ptr<SearchEngine>> SearchEngineSlot::ready() const {
    if (auto engine = get()) co_return engine;
    auto made = co_await creation_.read();
    co_return get();
}

// Returns at once; the work goes on in the spawned task. The task gets its own copies of the path
// and the shared pointers and does not touch the engine itself.
void SearchEngine::start_background_indexing() {
    auto data_dir = data_dir_;
    auto index = sessions_;
    auto background = background_;
    // The lambda takes its data as parameters, not captures: parameters are moved into the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement, long before the task ends.
    runtime::spawn(
        [](fs::path data_dir, std::shared_ptr<SessionIndex> index, std::shared_ptr<Background> background)
            -> runtime::awaitable<void> {
            unified_log(LogLevel::Info, "[search] Starting background session indexing...");
            auto start = Clock::now();
            auto sessions_exist = [&data_dir] {
                std::error_code ec;
                // With the error code the check does not throw; a path that cannot be examined
                // counts as absent.
                return fs::exists(data_dir / "sessions.json", ec);
            };
            if (!co_await runtime::blocking(sessions_exist)) {
                unified_log(LogLevel::Info, "[search] No sessions.json found, skipping initial indexing");
            } else {
                // A failed result and an exception are both only logged. The watcher below must
                // start and `done` must be set in either case, or wait_indexing_done would run to
                // its timeout.
                try {
                    auto result = co_await runtime::blocking([&] { return index->index_all_sessions(data_dir); });
                    if (result) {
                        double secs = std::chrono::duration<double>(Clock::now() - start).count();
                        unified_log(LogLevel::Info, "[search] Background indexing complete: " + std::to_string(*result) +
                                                        " sessions indexed in " + one_decimal(secs) + "s");
                    } else {
                        unified_log(LogLevel::Error, "[search] Background indexing failed: " + result.error());
                    }
                } catch (const std::exception& e) {
                    unified_log(LogLevel::Error, std::string("[search] Background indexing task panicked: ") + e.what());
                }
            }
            // Started under the lock the exit's stop takes, so that the exit either finds the
            // watcher to join or keeps it from starting: none runs on past the program's end.
            {
                std::lock_guard lock(background->mutex);
                if (!background->stopped) {
                    auto watcher = spawn_session_watcher(data_dir, index);
                    if (watcher) background->watcher = *watcher;
                    else unified_log(LogLevel::Error, "[search] " + watcher.error());
                }
                // Set even when no watcher was started, since waiters ask for the end of the pass
                // and not for its success. The change is made under the mutex, so a waiter cannot
                // miss it between its test and its sleep.
                background->done = true;
                background->cv.notify_all();
            }
        }(std::move(data_dir), std::move(index), std::move(background)),
        "search-indexing");
}

std::shared_ptr<SessionWatcher> SearchEngine::watcher() const {
    std::lock_guard lock(background_->mutex);
    return background_->watcher;
}

// The flag is set and the watcher taken out in one locked step, but stop() joins a thread and so
// runs after the unlock, leaving the mutex free for other callers. A second call finds no watcher
// and does nothing.
void SearchEngine::stop_background() {
    std::shared_ptr<SessionWatcher> watcher;
    {
        std::lock_guard lock(background_->mutex);
        background_->stopped = true;
        watcher = std::move(background_->watcher);
    }
    if (watcher) watcher->stop();
}

// Storing the engine and reading the flag under one lock pairs with stop_background, which sets
// the flag and reads the engine under the same lock. Whichever comes second sees the other's
// write, so an engine set during the exit is stopped in either order.
void SearchEngineSlot::set(std::shared_ptr<SearchEngine> engine) {
    bool stopped = false;
    {
        std::lock_guard lock(mutex_);
        engine_ = engine;
        stopped = stopped_;
    }
    if (stopped && engine) engine->stop_background();
}

void SearchEngineSlot::stop_background() {
    std::shared_ptr<SearchEngine> engine;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        engine = engine_;
    }
    if (engine) engine->stop_background();
}

// Gives false on a timeout. The predicate is tested before the first sleep, so a call after the
// pass has ended returns at once.
bool SearchEngine::wait_indexing_done(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(background_->mutex);
    return background_->cv.wait_for(lock, timeout, [&] { return background_->done; });
}

// The strings are taken by value and so live in the coroutine frame; the worker's references to
// them hold while this coroutine is suspended. The local copy of the manager keeps it alive even
// if the engine goes meanwhile.
runtime::awaitable<Result<FileSearchResult>> SearchEngine::search_files(std::string query, std::string workspace,
                                                                       std::size_t limit, std::size_t lines_per_file) {
    auto files = files_;
    try {
        co_return co_await runtime::blocking([&] { return files->search(query, workspace, limit, lines_per_file); });
    } catch (const std::exception& e) {
        co_return error(std::string("file search task panicked: ") + e.what());
    }
}

runtime::awaitable<Result<std::pair<std::uint64_t, std::uint64_t>>> SearchEngine::refresh_workspace_file_index(
    std::string workspace) {
    auto files = files_;
    try {
        co_return co_await runtime::blocking([&] { return files->refresh_or_create(workspace); });
    } catch (const std::exception& e) {
        co_return error(std::string("workspace index refresh task panicked: ") + e.what());
    }
}

// ---- Task and thought search ----
std::string normalise_query(std::string_view query) { return core::text::to_lower_full(core::text::trim(query)); }

// `query` must already be normalised, since only the text is lower-cased here. An empty query or
// no match gives the first `width` characters, without an ellipsis. Otherwise half the width is
// kept on both sides of the match, counted in bytes and moved to character starts.
std::string make_snippet(std::string_view text, std::string_view query, std::size_t width) {
    auto head = [&] { return std::string(core::text::first_chars(text, width)); };
    if (text.empty() || query.empty()) return head();
    std::string lower = core::text::to_lower_full(text);
    std::size_t match = lower.find(query);
    if (match == std::string::npos) return head();
    const std::size_t half = width / 2;
    auto is_cont = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    // The start of the last character beginning at or before `pos`.
    auto char_start = [&](std::size_t pos) {
        // The position comes from the lower-cased copy, whose length can differ from the text's.
        // Pulling it back to the last byte keeps the indexing here and the substr below in range.
        if (pos >= text.size()) pos = text.size() - 1;
        while (pos > 0 && is_cont(pos)) --pos;
        return pos;
    };
    std::size_t start = match < half ? 0 : char_start(match - half);
    // With width 180, a 5-byte query at byte 200 of a 1000-byte ASCII text gives start 110 and end
    // point 295. The character at the end point is kept whole, so bytes 110 to 295 are shown, with
    // an ellipsis on both sides.
    std::size_t end_point = match + query.size() + half;
    std::size_t end;
    if (end_point >= text.size()) {
        end = text.size();
    } else {
        end = char_start(end_point) + 1;
        while (end < text.size() && is_cont(end)) ++end;
    }
    std::string out;
    if (start != 0) out += "\u2026";
    out.append(text.substr(start, end - start));
    if (end < text.size()) out += "\u2026";
    return out;
}

namespace {

// Lower-cases the field only, so the query must come from normalise_query. An empty query would
// match every field; callers test for it first.
bool contains_normalised(std::string_view field, std::string_view query) {
    return core::text::to_lower_full(field).find(query) != std::string::npos;
}

} // namespace

// Without a store the result is empty. A blank query matches each task with an empty snippet, so
// it lists tasks up to the limit.
runtime::awaitable<TaskSearchResult> search_tasks(std::shared_ptr<tasks::TaskStore> store, std::string query,
                                                  std::optional<std::string> workspace_id, std::uint64_t limit) {
    TaskSearchResult result;
    if (!store) co_return result;
    auto start = Clock::now();
    tasks::TaskListFilter filter;
    filter.workspace_id = std::move(workspace_id);
    // Each task is read back only when the walk reaches it.
    auto list = co_await store->list_stored(std::move(filter));
    const std::string q = normalise_query(query);
    // A task whose fields miss the query is looked for in its task.md, on disk.
    auto match = [&] {
        // The tests run from cheap to costly, and the first that matches chooses the snippet: the
        // whole name, the whole description, or all tags. The file is read only when these miss,
        // which is why the walk runs on a blocking worker.
        for (const auto& record : list) {
            if (result.hits.size() >= limit) break;
            const tasks::Task read = record->task();
            const tasks::Task* task = &read;
            std::optional<std::string> snippet;
            if (q.empty()) {
                snippet = std::string();
            } else if (contains_normalised(task->name, q)) {
                snippet = task->name;
            } else if (task->description && contains_normalised(*task->description, q)) {
                snippet = *task->description;
            } else if (std::any_of(task->tags.begin(), task->tags.end(), [&](const std::string& t) { return contains_normalised(t, q); })) {
                snippet = "tags: " + join(task->tags, ", ");
            } else if (auto dir = tasks::task_docs_dir(store->docs_data_dir(), task->id)) {
                auto doc = core::utils::read_whole_file(*dir / "task.md");
                // A document that is missing or not valid UTF-8 is passed over as no match; the
                // snippet ends up in JSON, whose text has to be UTF-8.
                if (doc && is_valid_utf8(*doc) && contains_normalised(*doc, q)) snippet = make_snippet(*doc, q, 180);
            }
            if (!snippet) continue;
            result.hits.push_back({task->id, task->name, std::move(*snippet), std::string(tasks::to_string(task->status)),
                                   task->workspace_id, task->updated_at});
        }
    };
    co_await runtime::blocking(match);
    // Counts the hits returned, so it does not exceed `limit` and does not tell whether more tasks
    // would match.
    result.total = result.hits.size();
    unified_log(LogLevel::Info, "[search] task query=" + debug_quoted(query) + " \u2192 " + std::to_string(result.total) +
                                    " hits (" + one_decimal(ms_since(start)) + "ms)");
    co_return result;
}

runtime::awaitable<ThoughtSearchResult> search_thoughts(std::shared_ptr<tasks::ThoughtStore> store, std::string query,
                                                        std::uint64_t limit) {
    ThoughtSearchResult result;
    if (!store) co_return result;
    auto start = Clock::now();
    tasks::ThoughtListFilter filter;
    // Archived thoughts are searched along with the others.
    filter.archived = tasks::ThoughtArchiveFilter::all;
    auto list = co_await store->list(std::move(filter));
    const std::string q = normalise_query(query);
    for (const auto& thought : list) {
        if (result.hits.size() >= limit) break;
        bool hit = q.empty() || contains_normalised(thought.content, q) ||
                   std::any_of(thought.tags.begin(), thought.tags.end(), [&](const std::string& t) { return contains_normalised(t, q); });
        if (!hit) continue;
        // When only a tag matched, or the query is blank, make_snippet finds nothing to centre on
        // and gives the start of the content.
        result.hits.push_back({thought.id, make_snippet(thought.content, q, 180), thought.tags, thought.updated_at});
    }
    result.total = result.hits.size();
    unified_log(LogLevel::Info, "[search] thought query=" + debug_quoted(query) + " \u2192 " + std::to_string(result.total) +
                                    " hits (" + one_decimal(ms_since(start)) + "ms)");
    co_return result;
}

namespace {

// `{"hits": [...], "total": n}`, each hit written by `hit_json`.
template <class SearchResult, class HitJson>
void put_hits_and_total(OrderedJson& j, const SearchResult& result, HitJson&& hit_json) {
    OrderedJson hits = OrderedJson::array();
    for (const auto& h : result.hits) hits.push_back(hit_json(h));
    j = OrderedJson::object();
    j["hits"] = std::move(hits);
    j["total"] = result.total;
}

} // namespace

// The JSON library finds this overload by argument-dependent lookup, so it has to stay in the
// namespace of the result type.
void to_json(OrderedJson& j, const TaskSearchResult& result) {
    put_hits_and_total(j, result, [](const auto& h) {
        OrderedJson hit;
        hit["id"] = h.id;
        hit["name"] = h.name;
        hit["snippet"] = h.snippet;
        hit["status"] = h.status;
        hit["workspaceId"] = h.workspace_id;
        hit["updatedAt"] = h.updated_at;
        return hit;
    });
}

void to_json(OrderedJson& j, const ThoughtSearchResult& result) {
    put_hits_and_total(j, result, [](const auto& h) {
        OrderedJson hit;
        hit["id"] = h.id;
        hit["snippet"] = h.snippet;
        hit["tags"] = h.tags;
        hit["updatedAt"] = h.updated_at;
        return hit;
    });
}

} // namespace pm::search
