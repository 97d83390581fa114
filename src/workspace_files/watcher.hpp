// workspace_files/watcher.hpp: recursive, debounced watches of workspace folders for the front
// end. One file-system watcher and one thread per canonical root, shared by every caller through
// a reference count; each start call gets a token of its own, and the last stop ends the watch.
// Each settled batch of changes emits "workspace:files-changed:<event key>" with the root.
#pragma once
#include "platform/fs_watcher.hpp"
#include "pm/result.hpp"
#include "runtime/poison.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pm::core {
class AppHandle;
}

namespace pm::workspace_files {

inline constexpr std::string_view kFilesChangedEventPrefix = "workspace:files-changed:";

struct WatcherEntry {
    // The thread that emits the settled batches. Declared first, so it is joined last: dropping
    // the debouncer ends the watch and closes the thread's queue, which ends the thread.
    std::jthread thread;
    std::unique_ptr<platform::FsWatcher> debouncer;
    std::uint64_t refs = 1;
};

// One per process, created empty at start-up and kept in the shared state.
struct WorkspaceWatchers {
    runtime::Poisonable<std::map<std::string, WatcherEntry>> watchers;  // by event key; taken first
    runtime::Poisonable<std::map<std::uint64_t, std::string>> tokens;   // token -> event key; taken second
    std::atomic<std::uint64_t> next_token{0};
};

struct WatchHandle {
    std::string token;      // 16 lower-case hexadecimal digits
    std::string event_key;  // 16 lower-case hexadecimal digits
};

// SipHash with `c` rounds per block and `d` finalisation rounds, over `bytes`.
std::uint64_t sip_hash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d);
// SipHash-1-3 with a zero key over the text's bytes and one 0xFF byte, as 16 hex digits.
std::string event_key_for_workspace(std::string_view root);
// An optional '+', then hexadecimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_watch_token(std::string_view text);

// Both are blocking (the first watch of a large tree walks it): run them on the blocking pool.
// `app` receives the events; without one they go nowhere.
Result<WatchHandle> workspace_watch_start(WorkspaceWatchers& state, std::shared_ptr<core::AppHandle> app,
                                          const std::string& workspace, const std::filesystem::path& home);
Result<void> workspace_watch_stop(WorkspaceWatchers& state, const std::string& token);
// At exit: ends every watch and joins its thread, whatever tokens are still out.
void workspace_watch_stop_all(WorkspaceWatchers& state);

} // namespace pm::workspace_files
