// search/watcher.hpp: follows sessions.json and the transcripts in sessions/ with a debounced
// file-system watcher on a thread of its own, reindexing the sessions a settled batch names and
// deleting those that went away.
#pragma once
#include "pm/result.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace pm::search {

class SessionIndex;

// id -> (title, lastActiveAt) of each element of sessions.json with a text id.
using SessionSnapshot = std::map<std::string, std::pair<std::string, std::string>>;
SessionSnapshot read_snapshot(const std::filesystem::path& sessions_json);

// The running watcher. The program never stops it; tests do, so no thread outlives its test.
class SessionWatcher {
public:
    struct Shared;
    explicit SessionWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void stop();
    // Waits until the watches are in place (or starting failed); false on time-out.
    bool wait_started(std::chrono::milliseconds timeout);

private:
    std::shared_ptr<Shared> shared_;
};

// Starts the thread "search-session-watcher" and returns at once.
Result<std::shared_ptr<SessionWatcher>> spawn_session_watcher(const std::filesystem::path& data_dir,
                                                              std::shared_ptr<SessionIndex> index);

} // namespace pm::search
