// search/search_engine.hpp: the SearchEngine (the session index and the workspace file
// indexes of the process, created once at start-up), the index-free task and thought
// searches, and the snippet they share.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "search/searcher.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::tasks {
class TaskStore;
class ThoughtStore;
}  // namespace pm::tasks

namespace pm::workspace_files {
class ProtectedIdentities;
}

namespace pm::search {

class FileIndexManager;
class Segmenter;
class SessionIndex;
class SessionWatcher;

class SearchEngine {
public:
    // `segmenter_data`: the converted dictionary file; missing data fails, naming it. `protect`:
    // the process's protected files, which the workspace search never shows under another name
    // (none: a set of its own for those of `home`).
    static Result<std::shared_ptr<SearchEngine>> create(const std::filesystem::path& data_dir,
                                                        const std::filesystem::path& segmenter_data,
                                                        const std::filesystem::path& home,
                                                        std::shared_ptr<workspace_files::ProtectedIdentities> protect = {});
    ~SearchEngine();

    // Indexes sessions.json in the background, then starts the session watcher.
    void start_background_indexing();

    runtime::awaitable<Result<FileSearchResult>> search_files(std::string query, std::string workspace, std::size_t limit,
                                                              std::size_t lines_per_file);
    runtime::awaitable<Result<std::pair<std::uint64_t, std::uint64_t>>> refresh_workspace_file_index(std::string workspace);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    std::filesystem::path search_root() const { return data_dir_ / "search_index"; }
    const std::shared_ptr<SessionIndex>& sessions() const { return sessions_; }
    const std::shared_ptr<FileIndexManager>& files() const { return files_; }

    // The watcher, once the start-up pass has started it (tests stop it).
    std::shared_ptr<SessionWatcher> watcher() const;
    // At exit: the watcher ends and its thread is joined; one the start-up pass starts later
    // ends at once.
    void stop_background();
    // Waits (real time) until the start-up pass has ended and the watcher was started.
    bool wait_indexing_done(std::chrono::milliseconds timeout) const;

private:
    SearchEngine() = default;
    std::filesystem::path data_dir_;
    std::shared_ptr<SessionIndex> sessions_;
    std::shared_ptr<FileIndexManager> files_;
    struct Background;
    std::shared_ptr<Background> background_;
};

// Where the commands find the engine: empty until start-up made one (or for good, when that failed).
// Start-up makes it off the main thread, holding `creating()` meanwhile; a command that comes
// first waits for it in `ready()` instead of finding no engine.
class SearchEngineSlot {
public:
    // After stop_background, the engine's background work ends at once.
    void set(std::shared_ptr<SearchEngine> engine);
    // At exit: the background work of the engine, and of one set later, ends.
    void stop_background();
    std::shared_ptr<SearchEngine> get() const {
        std::lock_guard lock(mutex_);
        return engine_;
    }
    // Held while the engine is made; none when a creation holds it already.
    std::optional<runtime::AsyncRwLock::WriteGuard> creating() { return creation_.try_write(); }
    // The engine once no creation is in progress (empty when none was made).
    runtime::awaitable<std::shared_ptr<SearchEngine>> ready() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<SearchEngine> engine_;
    bool stopped_ = false;
    mutable runtime::AsyncRwLock creation_;
};

// ---- Task and thought search ----
struct TaskSearchHit {
    std::string id;
    std::string name;
    std::string snippet;
    std::string status;
    std::string workspace_id;
    std::int64_t updated_at = 0;
};
struct TaskSearchResult {
    std::vector<TaskSearchHit> hits;
    std::uint64_t total = 0;
};
struct ThoughtSearchHit {
    std::string id;
    std::string snippet;
    std::vector<std::string> tags;
    std::int64_t updated_at = 0;
};
struct ThoughtSearchResult {
    std::vector<ThoughtSearchHit> hits;
    std::uint64_t total = 0;
};
void to_json(nlohmann::ordered_json& j, const TaskSearchResult& result);
void to_json(nlohmann::ordered_json& j, const ThoughtSearchResult& result);

// A window of `text` around the first occurrence of `query` (trimmed and lower-cased), `width`
// characters wide when nothing matches, "…" where the text was cut.
std::string make_snippet(std::string_view text, std::string_view query, std::size_t width);

// Trimmed, then lower-cased with the full mapping.
std::string normalise_query(std::string_view query);

runtime::awaitable<TaskSearchResult> search_tasks(std::shared_ptr<tasks::TaskStore> store, std::string query,
                                                  std::optional<std::string> workspace_id, std::uint64_t limit);
runtime::awaitable<ThoughtSearchResult> search_thoughts(std::shared_ptr<tasks::ThoughtStore> store, std::string query,
                                                        std::uint64_t limit);

} // namespace pm::search
