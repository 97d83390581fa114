// core/session_metadata.hpp: the front end's view of sessions.json: the history list
// (cmd_list_session_metadata) and a watcher thread that emits `session:metadata-changed` with
// the agent folders whose list changed. Both use one projection of the file.
#pragma once
#include "core/app_dirs.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace pm::core {

class AppHandle;

namespace session_metadata {

inline constexpr const char* kMetadataChangedEvent = "session:metadata-changed";

struct SessionMetadataChangedPayload {
    std::vector<std::string> agent_dirs;  // sorted, unique, as written in the entries
    nlohmann::json to_json() const;       // {"agentDirs": [...]}
};

// Session id to projected entry.
using ProjectionSnapshot = std::map<std::string, nlohmann::json>;

// <data>/sessions.json; an error when no home is known.
Result<std::filesystem::path> sessions_path(const AppDirs& dirs);
// The visible sessions in file order, optionally only those of one agent folder; a missing file
// is an empty list.
Result<nlohmann::json> read_session_metadata(const AppDirs& dirs, const std::optional<std::string>& agent_dir);
Result<ProjectionSnapshot> read_projection_snapshot(const AppDirs& dirs);
// sessions.json itself, or a .jsonl file directly inside a folder named "sessions".
bool is_session_projection_path(const std::filesystem::path& path);

// The agent folders that differ between two snapshots; none when nothing was added, changed or removed.
std::optional<SessionMetadataChangedPayload> diff_snapshots(const ProjectionSnapshot& before,
                                                            const ProjectionSnapshot& after);

// The watcher's body. Returns when `stop` is requested (without error) or on a set-up failure.
// With a null handle nothing is sent.
Result<void> run_session_metadata_watcher(const AppDirs& dirs, std::shared_ptr<AppHandle> handle,
                                          std::stop_token stop = {});
// The watcher thread, which runs the body and restarts it 2 s after it ends, until stop().
class SessionMetadataWatcher {
public:
    SessionMetadataWatcher() = default;
    // stop()
    ~SessionMetadataWatcher();
    SessionMetadataWatcher(const SessionMetadataWatcher&) = delete;
    SessionMetadataWatcher& operator=(const SessionMetadataWatcher&) = delete;
    // Starts the thread once (none after stop); a thread that cannot be made is logged.
    void start(AppDirs dirs, std::shared_ptr<AppHandle> handle);
    // Ends the body (after the batch it is working on) and the pause, and joins the thread.
    // Idempotent.
    void stop();
    bool running() const;

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::stop_source stop_;
    std::thread thread_;
};

// Starts `watcher`'s thread, which the watcher's owner stops at exit.
void spawn_session_metadata_watcher(SessionMetadataWatcher& watcher, AppDirs dirs, std::shared_ptr<AppHandle> handle);

// IPC command: argument `agentDir` (optional); replies the projection as a JSON array.
runtime::awaitable<Result<nlohmann::json>> cmd_list_session_metadata(AppDirs dirs, std::optional<std::string> agent_dir);

} // namespace session_metadata
} // namespace pm::core
