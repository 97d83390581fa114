/*
 * Runs one thread that turns debounced file events into index updates. The watcher's callback
 * pushes batches into a queue in the shared state; the thread pops them, sorts the session ids
 * they name into changed and deleted, and calls the index for each. Changes to sessions.json are
 * found by comparing it with the snapshot kept from the previous read. Stopping goes in a fixed
 * order: stop the watcher, close the queue, join the thread.
 */
#include "search/watcher.hpp"

#include "core/logger.hpp"
#include "core/perf_trace.hpp"
#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "platform/fs_watcher.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"
#include "runtime/runtime.hpp"
#include "search/schema.hpp"

#include <condition_variable>
#include <pthread.h>
#include <set>
#include <thread>

namespace pm::search {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;

namespace {
// The start-up log line spells out 5s by itself, so a new value has to be put there too.
constexpr std::chrono::seconds kDebounce{5};
}

// State that the handle and the thread both hold through a shared_ptr. The mutex guards started,
// stopped and watcher; the queue is used without it.
struct SessionWatcher::Shared {
    platform::FsBatchQueue queue;
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool stopped = false;
    std::unique_ptr<platform::FsWatcher> watcher;
};

SessionWatcher::SessionWatcher(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

SessionWatcher::~SessionWatcher() { stop(); }

void SessionWatcher::stop() {
    std::unique_ptr<platform::FsWatcher> watcher;
    {
        // The watcher is moved out under the lock but stopped after it is released, so the mutex
        // is not held during that call. With stopped set, a thread that has not yet handed its
        // watcher over gives up instead.
        std::lock_guard lock(shared_->mutex);
        shared_->stopped = true;
        watcher = std::move(shared_->watcher);
    }
    if (watcher) watcher->stop();
    shared_->queue.close();
    // Concurrent callers queue here: the first joins, and the next finds the thread no longer
    // joinable and returns.
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) thread_.join();
}

bool SessionWatcher::wait_started(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    // The predicate is tested before waiting, so a start that already happened returns at once.
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->started; });
}

SessionSnapshot read_snapshot(const fs::path& sessions_json) {
    SessionSnapshot snapshot;
    auto text = core::utils::read_whole_file(sessions_json);
    // An unreadable file, bad JSON and a value that is not an array all give the same empty map as
    // an empty array.
    if (!text) return snapshot;
    auto parsed = parse_json(core::utils::strip_bom(*text));
    if (!parsed || !parsed->is_array()) return snapshot;
    // A missing or non-text field reads as an empty string, so going from absent to "" does not
    // count as a change.
    auto text_of = [](const Json& obj, const char* key) {
        auto it = obj.find(key);
        return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const Json& element : *parsed) {
        if (!element.is_object()) continue;
        auto id = element.find("id");
        if (id == element.end() || !id->is_string()) continue;
        // When an id occurs twice, the later element replaces the earlier one.
        snapshot[id->get<std::string>()] = {text_of(element, "title"), text_of(element, "lastActiveAt")};
    }
    return snapshot;
}

namespace {

Result<void> run_watcher(const fs::path& data_dir, const std::shared_ptr<SessionIndex>& index,
                         const std::shared_ptr<SessionWatcher::Shared>& shared) {
    auto mark_started = [&] {
        std::lock_guard lock(shared->mutex);
        shared->started = true;
        shared->cv.notify_all();
    };
    // Runs mark_started on every way out, so an early error return also wakes wait_started. After
    // a normal start it runs a second time and merely sets the same flag again.
    struct Started {
        std::function<void()> done;
        ~Started() { done(); }
    } started_on_exit{mark_started};

    const fs::path sessions_dir = data_dir / "sessions";
    const fs::path metadata = data_dir / "sessions.json";
    if (auto made = core::utils::create_private_folders(sessions_dir); !made)
        return error("create sessions dir failed: " + made.error().text());
    // Read before the watches exist. An edit that falls between this read and the watch raises no
    // event, but shows up as a difference at the next change of sessions.json.
    SessionSnapshot snapshot = read_snapshot(metadata);
    // Rounding up and the floor of 1 ms keep a scaled-down window from reaching zero: 0.4 ms
    // becomes 1 ms.
    const auto window = std::max(std::chrono::ceil<std::chrono::milliseconds>(runtime::scaled(kDebounce)), 1ms);
    auto created = platform::FsWatcher::create(window, [shared](platform::FsWatchBatch batch) {
        shared->queue.push(std::move(batch));
    });
    if (!created) return error("create debouncer failed: " + created.error());
    // Watches are added while this thread still owns the watcher: once handed over, a stop may
    // destroy it at any moment.
    std::unique_ptr<platform::FsWatcher> watcher = std::move(*created);
    if (auto w = watcher->watch(sessions_dir, false); !w) return error("watch sessions dir failed: " + w.error());
    if (auto w = watcher->watch(data_dir, false); !w) return error("watch data dir failed: " + w.error());
    {
        std::lock_guard lock(shared->mutex);
        // stop() came first and found no watcher to take, so this one must not be installed. It is
        // destroyed on return, and the join in stop() can finish.
        if (shared->stopped) return ok();
        shared->watcher = std::move(watcher);
    }
    unified_log(LogLevel::Info, "[search] session watcher started (debounce=5s, dir=" + debug_quoted(sessions_dir.string()) + ")");
    mark_started();

    // An empty result from pop() ends the loop and with it the thread.
    while (auto batch = shared->queue.pop()) {
        if (!batch->errors.empty()) {
            for (const auto& e : batch->errors) unified_log(LogLevel::Warn, "[search] watcher event error: " + e);
            // A batch can carry errors and events together; only one without events is skipped.
            if (batch->events.empty()) continue;
        }
        auto start = std::chrono::steady_clock::now();
        std::set<std::string> changed, deleted;
        bool metadata_changed = false;
        for (const auto& event : batch->events) {
            const fs::path& path = event.path;
            std::string name = path.filename().string();
            if (name.empty() || !is_valid_utf8(name)) continue;
            // Both watches feed this loop, so the parent folder is checked to keep a .jsonl file
            // in the data folder itself from being taken for a transcript.
            if (name == "sessions.json") {
                metadata_changed = true;
            } else if (name.size() > 6 && name.ends_with(".jsonl") && path.parent_path().filename() == "sessions") {
                // Drops the 6 characters of ".jsonl": "abc.jsonl" gives "abc". A file named just
                // ".jsonl" fails the size test above, so the id is not empty.
                std::string id = name.substr(0, name.size() - 6);
                std::error_code exists_ec;
                // The present state of the disk decides, not the kind of event: a transcript
                // created and removed within one window ends up in deleted.
                if (fs::exists(path, exists_ec)) changed.insert(id);
                else deleted.insert(id);
            }
        }
        if (metadata_changed) {
            // With A and C in the old snapshot, and A retitled, B added and C gone in the new one,
            // changed gets A and B and deleted gets C.
            SessionSnapshot fresh = read_snapshot(metadata);
            for (const auto& [id, values] : fresh) {
                auto old = snapshot.find(id);
                if (old == snapshot.end() || old->second != values) changed.insert(id);
            }
            for (const auto& [id, values] : snapshot)
                if (!fresh.contains(id)) deleted.insert(id);
            snapshot = std::move(fresh);
        }
        // Counted before the loop below erases ids, so an id in both sets is part of both numbers.
        const std::size_t changed_count = changed.size();
        std::size_t errors = 0;
        for (const auto& id : deleted) {
            // Deletion wins when a batch puts an id in both sets, for example a transcript written
            // to while its entry left sessions.json; reindexing it afterwards would undo the
            // deletion.
            changed.erase(id);
            if (auto done = index->delete_session(id); !done) {
                unified_log(LogLevel::Warn, "[search] delete_session(" + id + ") failed: " + done.error());
                ++errors;
            }
        }
        for (const auto& id : changed) {
            // A failure is logged and counted, and the loop goes on to the next session; one
            // failure is enough to give the trace the status "error".
            if (auto done = index->reindex_session(id, sessions_dir); !done) {
                unified_log(LogLevel::Warn, "[search] reindex_session(" + id + ") failed: " + done.error());
                ++errors;
            }
        }
        core::PerfTrace trace(core::PerfTraceKind::BackgroundJob, "search_watcher_batch");
        trace.duration_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        trace.status = errors == 0 ? "ok" : "error";
        trace.count = changed_count + deleted.size();
        trace.detail("changed", changed_count);
        trace.detail("deleted", deleted.size());
        trace.detail("errors", errors);
        core::emit_perf_trace(trace);
    }
    return ok();
}

} // namespace

Result<std::shared_ptr<SessionWatcher>> spawn_session_watcher(const fs::path& data_dir, std::shared_ptr<SessionIndex> index) {
    auto shared = std::make_shared<SessionWatcher::Shared>();
    std::thread thread;
    try {
        // The closure copies its arguments, so the thread does not depend on the caller's
        // variables or on the SessionWatcher made below. std::thread reports a failed start by
        // throwing, which becomes an error result here.
        thread = std::thread(runtime::entering_this_runtime([data_dir, index, shared] {
            // Linux keeps 15 bytes of a thread's name.
            pthread_setname_np(pthread_self(), std::string("search-session-watcher").substr(0, 15).c_str());
            if (auto run = run_watcher(data_dir, index, shared); !run)
                unified_log(LogLevel::Error, "[search] session watcher terminated: " + run.error());
        }));
    } catch (const std::system_error& e) {
        return error(std::string("failed to spawn session watcher thread: ") + e.what());
    }
    return std::make_shared<SessionWatcher>(shared, std::move(thread));
}

} // namespace pm::search
