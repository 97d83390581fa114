// search/watcher.hpp: follows sessions.json and the transcripts in sessions/ with a debounced
// file-system watcher on a thread of its own, reindexing the sessions a settled batch names and
// deleting those that went away.
#pragma once
#include "pm/result.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace pm::search {

class SessionIndex;

// id -> (title, lastActiveAt) of each element of sessions.json with a text id.
using SessionSnapshot = std::map<std::string, std::pair<std::string, std::string>>;
SessionSnapshot read_snapshot(const std::filesystem::path& sessions_json);

// The running watcher and its thread, which it ends: at the program's exit, at a test's end.
class SessionWatcher {
public:
    struct Shared;
    SessionWatcher(std::shared_ptr<Shared> shared, std::thread thread);
    // stop()
    ~SessionWatcher();
    SessionWatcher(const SessionWatcher&) = delete;
    SessionWatcher& operator=(const SessionWatcher&) = delete;
    // Ends the watch and joins the thread (after the batch it is working on). Idempotent.
    void stop();
    // Waits until the watches are in place (or starting failed); false on time-out.
    bool wait_started(std::chrono::milliseconds timeout);

private:
    std::shared_ptr<Shared> shared_;
    std::mutex thread_mutex_;
    std::thread thread_;
};

// Starts the thread "search-session-watcher" and returns at once.
Result<std::shared_ptr<SessionWatcher>> spawn_session_watcher(const std::filesystem::path& data_dir,
                                                              std::shared_ptr<SessionIndex> index);

} // namespace pm::search
