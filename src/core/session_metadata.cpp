/*
 * Reads the session list from sessions.json, reduces it to the entries and fields that may be
 * shown, and announces changes to it. The same projection serves the list command and the watcher,
 * which keeps a snapshot by session id, reads again after a relevant file event and emits the
 * agent directories that the difference touches. SessionMetadataWatcher runs that loop on its own
 * thread, starting it again after a pause until it is stopped.
 */
#include "core/session_metadata.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "core/session_visibility.hpp"
#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "core/workspace_path.hpp"
#include "platform/fs_watcher.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "runtime/runtime.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>

namespace pm::core::session_metadata {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// The start-up log text below spells this value out, so the two have to change together.
constexpr auto kDebounce = 300ms;

// Without a handle there is nobody to tell, which counts as success, so the watcher also runs
// without an app.
Result<void> emit(const std::shared_ptr<AppHandle>& handle, const SessionMetadataChangedPayload& payload) {
    if (!handle) return ok();
    return handle->emit_all(kMetadataChangedEvent, payload.to_json());
}

// The filter must already be a normalised identity, since only the entry's side is normalised
// here. An entry without a string agentDir is dropped when a filter is given but kept without one.
Json project_entries(const Json& entries, const fs::path& sessions_dir, const std::optional<std::string>& filter_identity) {
    Json out = Json::array();
    for (const auto& entry : entries) {
        if (!entry.is_object()) continue;
        if (filter_identity) {
            auto dir = entry.find("agentDir");
            if (dir == entry.end() || !dir->is_string()) continue;
            if (workspace_path::normalize_workspace_path_identity(dir->get_ref<const std::string&>()) != *filter_identity)
                continue;
        }
        if (!session_visibility::is_history_visible_session(entry, sessions_dir)) continue;
        if (auto st = entry.find("materializationState");
            st != entry.end() && st->is_string() && st->get_ref<const std::string&>() == "prepared")
            continue;
        Json kept = entry;
        // Replaced before the entry reaches any caller. The snapshots hold the placeholder too, so
        // a change of this value alone does not count as a change in diff_snapshots.
        if (kept.contains("providerEnvJson")) kept["providerEnvJson"] = "[redacted]";
        if (auto stats = kept.find("stats"); stats != kept.end() && stats->is_object() && stats->contains("messageCount")) {
            // The count is copied out before the erase destroys it. Stats of {"messageCount": 4}
            // become {"turnCount": 4}, and a turnCount already present is overwritten.
            Json count = (*stats)["messageCount"];
            stats->erase("messageCount");
            (*stats)["turnCount"] = std::move(count);
        }
        out.push_back(std::move(kept));
    }
    return out;
}

} // namespace

Json SessionMetadataChangedPayload::to_json() const { return Json{{"agentDirs", agent_dirs}}; }

Result<fs::path> sessions_path(const AppDirs& dirs) {
    auto data = dirs.home_data();
    if (!data) return error("无法定位Pellomarix数据目录");
    return *data / "sessions.json";
}

// A missing file is an empty list, whereas one that cannot be read, parsed or is not an array is
// an error. The watcher relies on that difference: an error keeps its old snapshot, but an empty
// list reports the sessions as removed.
Result<Json> read_session_metadata(const AppDirs& dirs, const std::optional<std::string>& agent_dir) {
    fs::path path = PM_TRY(sessions_path(dirs));
    // A FIFO in its place must not stop the reader until someone writes to it.
    auto in = utils::open_regular_file(path, O_RDONLY);
    if (!in) {
        if (in.error().code == ENOENT || in.error().code == ENOTDIR) return Json::array();
        return error("读取 sessions.json 失败：" + path.string() + " (" + in.error().reason() + ")");
    }
    auto content = utils::read_to_end(in->get());
    if (!content) return error("读取 sessions.json 失败：" + path.string() + " (read error)");
    std::string_view body = utils::strip_bom(*content);
    auto parsed = parse_json(body);
    if (!parsed) return error("解析 sessions.json 失败：" + path.string() + " (" + parsed.error() + ")");
    Json entries = std::move(*parsed);
    if (!entries.is_array())
        return error("解析 sessions.json 失败：" + path.string() + " (expected an array, found " +
                     std::string(entries.type_name()) + ")");
    fs::path sessions_dir = path.has_parent_path() ? path.parent_path() / "sessions" : fs::path(".") / "sessions";
    std::optional<std::string> filter;
    if (agent_dir) {
        auto identity = workspace_path::normalize_workspace_path_identity(*agent_dir);
        // A directory that normalises to nothing sets no filter, so the answer then covers all
        // directories.
        if (!identity.empty()) filter = std::move(identity);
    }
    return project_entries(entries, sessions_dir, filter);
}

// Indexes the unfiltered projection by session id for comparison. Entries without a string id are
// left out, and of two entries with the same id the later one stays.
Result<ProjectionSnapshot> read_projection_snapshot(const AppDirs& dirs) {
    Json projection = PM_TRY(read_session_metadata(dirs, std::nullopt));
    ProjectionSnapshot snapshot;
    for (auto& entry : projection) {
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_string()) continue;
        // The key is a copy because the next statement moves the whole entry, id included.
        std::string key = id->get<std::string>();
        snapshot.insert_or_assign(std::move(key), std::move(entry));
    }
    return snapshot;
}

// Judges by names alone, so it also works for a file that was just deleted. "/d/sessions/a.jsonl"
// counts, "/d/a.jsonl" and "/d/sessions/x/a.jsonl" do not.
bool is_session_projection_path(const fs::path& path) {
    if (path.filename() == "sessions.json") return true;
    return path.filename().string().ends_with(".jsonl") && path.parent_path().filename() == "sessions";
}

// Gives the directories touched by added, changed and removed sessions, sorted and without
// duplicates, or none when the snapshots are equal. A changed entry without an agentDir still
// gives a payload, with an empty list, which is why the change is tracked apart from the
// directories.
std::optional<SessionMetadataChangedPayload> diff_snapshots(const ProjectionSnapshot& before,
                                                            const ProjectionSnapshot& after) {
    std::set<std::string> dirs;
    bool changed = false;
    auto add_dir = [&](const Json& entry) {
        auto dir = entry.find("agentDir");
        if (dir != entry.end() && dir->is_string()) dirs.insert(dir->get<std::string>());
    };
    for (const auto& [id, entry] : after) {
        auto old = before.find(id);
        if (old == before.end()) {
            changed = true;
            add_dir(entry);
        } else if (old->second != entry) {
            changed = true;
            add_dir(entry);
            // A session that moved from /a to /b concerns both, as the list for /a has to lose it.
            add_dir(old->second);
        }
    }
    for (const auto& [id, entry] : before) {
        if (!after.contains(id)) {
            changed = true;
            add_dir(entry);
        }
    }
    if (!changed) return std::nullopt;
    return SessionMetadataChangedPayload{{dirs.begin(), dirs.end()}};
}

// Blocks its thread until the queue closes, then returns success; an error means that the setup
// failed. The caller decides whether to run it again.
Result<void> run_session_metadata_watcher(const AppDirs& dirs, std::shared_ptr<AppHandle> handle,
                                          std::stop_token stop) {
    fs::path path = PM_TRY(sessions_path(dirs));
    if (!path.has_parent_path()) return error("sessions.json 缺少父目录");
    const fs::path data_dir = path.parent_path();
    const fs::path sessions_dir = data_dir / "sessions";
    if (auto made = utils::create_private_folders(sessions_dir); !made)
        return error("创建 Session 目录失败：" + made.error().reason());

    // Shared by the watcher's callback and the stop callback, so neither can outlive the queue it
    // uses.
    auto queue = std::make_shared<platform::FsBatchQueue>();
    auto created = platform::FsWatcher::create(kDebounce, [queue](platform::FsWatchBatch batch) { queue->push(std::move(batch)); });
    if (!created) return error("创建 Session metadata watcher 失败：" + created.error());
    auto watcher = std::move(*created);
    // Both watches are in place before the first read, so a change made during that read leads to
    // another one.
    if (auto r = watcher->watch(sessions_dir, false); !r) return error("监听 Session 消息目录失败：" + r.error());
    if (auto r = watcher->watch(data_dir, false); !r) return error("监听 sessions.json 失败：" + r.error());
    // Closing the queue is what ends the pop loop below. If the stop was already requested, this
    // runs at once, here in the constructor.
    std::stop_callback on_stop(stop, [queue] { queue->close(); });

    ProjectionSnapshot snapshot;
    // After a failed first read the snapshot stays empty, so the next good read reports the
    // sessions it finds as new.
    if (auto first = read_projection_snapshot(dirs)) {
        snapshot = std::move(*first);
    } else {
        unified_log(LogLevel::Warn, "[session-metadata] initial projection read failed; waiting for repair: " + first.error());
    }
    unified_log(LogLevel::Info, "[session-metadata] projection watcher started (debounce=300ms)");
    // The payload with no directories tells listeners that watching has begun. It is sent again
    // after each restart that gets this far.
    if (auto r = emit(handle, SessionMetadataChangedPayload{}); !r)
        unified_log(LogLevel::Warn, "[session-metadata] projection-ready event emit failed: " + r.error());

    while (auto batch = queue->pop()) {
        if (!batch->errors.empty()) {
            for (const auto& e : batch->errors) unified_log(LogLevel::Warn, "[session-metadata] watcher event error: " + e);
            continue;
        }
        bool relevant = false;
        for (const auto& ev : batch->events)
            if (is_session_projection_path(ev.path)) relevant = true;
        if (!relevant) continue;
        auto next = read_projection_snapshot(dirs);
        // The old snapshot stays, so the next successful read is compared with the last known
        // state and also reports what changed in between.
        if (!next) {
            unified_log(LogLevel::Warn, "[session-metadata] projection read failed: " + next.error());
            continue;
        }
        if (auto payload = diff_snapshots(snapshot, *next)) {
            if (auto r = emit(handle, *payload); !r)
                unified_log(LogLevel::Warn, "[session-metadata] projection event emit failed: " + r.error());
        }
        snapshot = std::move(*next);
    }
    return ok();
}

namespace {

// The pause before a restart; a stop ends it.
void pause(const std::stop_token& stop, runtime::Duration length) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing notifies this local condition variable: only the stop token or the elapsed time ends
    // the wait, and the false predicate keeps a spurious wake-up from cutting it short.
    woken.wait_for(lock, stop, length, [] { return false; });
}

} // namespace

SessionMetadataWatcher::~SessionMetadataWatcher() { stop(); }

// Starts at most one thread per object; a second call, or one after stop, does nothing. A thread
// that cannot be created is only logged, and start may then be called again.
void SessionMetadataWatcher::start(AppDirs dirs, std::shared_ptr<AppHandle> handle) {
    std::lock_guard lock(mutex_);
    if (stopped_ || thread_.joinable()) return;
    try {
        // The closure holds copies and a stop token instead of this object, so the loop never
        // needs mutex_.
        thread_ = std::thread(runtime::entering_this_runtime([dirs = std::move(dirs), handle, stop = stop_.get_token()] {
            // Thread names are limited to 15 bytes on Linux.
            pthread_setname_np(pthread_self(), "session-metadat");
            while (!stop.stop_requested()) {
                auto r = run_session_metadata_watcher(dirs, handle, stop);
                // An orderly stop also makes the run return success, so this check must come
                // before the log lines that call the end unexpected.
                if (stop.stop_requested()) break;
                if (r) unified_log(LogLevel::Warn, "[session-metadata] projection watcher stopped unexpectedly");
                else unified_log(LogLevel::Warn, "[session-metadata] projection watcher terminated: " + r.error());
                pause(stop, runtime::scaled(2s));
            }
        }));
    } catch (const std::system_error& e) {
        unified_log(LogLevel::Warn, std::string("[session-metadata] failed to spawn projection watcher: ") + e.what());
    }
}

// Final, as stopped_ is never cleared. The thread is moved out under the lock and joined outside
// it, so start and running do not block during the join and a second stop finds nothing to join.
void SessionMetadataWatcher::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        stop_.request_stop();
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

// True from a successful start until stop takes the thread, including the pauses between restarts;
// it does not tell whether the watches are working.
bool SessionMetadataWatcher::running() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
}

void spawn_session_metadata_watcher(SessionMetadataWatcher& watcher, AppDirs dirs, std::shared_ptr<AppHandle> handle) {
    watcher.start(std::move(dirs), std::move(handle));
}

runtime::awaitable<Result<Json>> cmd_list_session_metadata(AppDirs dirs, std::optional<std::string> agent_dir) {
    // The closure captures by reference: its captures live in this coroutine's frame.
    std::optional<std::string> failure;
    // A placeholder that the awaited result replaces; if the await throws, the failure text is
    // returned instead.
    Result<Json> reply = error("");
    try {
        // The file is read on the blocking pool, away from the coroutine's own thread. Errors of
        // the read itself pass through unchanged; only an exception gets the task-failure prefix.
        reply = co_await runtime::blocking([&dirs, &agent_dir] { return read_session_metadata(dirs, agent_dir); });
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return error("读取会话元数据任务失败：" + *failure);
    co_return reply;
}

} // namespace pm::core::session_metadata
