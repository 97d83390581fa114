// sidecar/background.hpp: background completion. A BackgroundCompletion owner keeps a busy
// session's sidecar alive after the user left it; one task per session polls the sidecar's
// session state every 2 s and, once the turn is over, releases that owner, notifies the
// completion once and tells the front end with "session:background-complete".
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::sidecar {

inline constexpr std::chrono::seconds kBackgroundPollInterval{2};
inline constexpr std::chrono::seconds kBackgroundSafetyTimeout{3600};
inline constexpr std::uint32_t kBackgroundFailureLimit = 3;

struct BackgroundCompletionResult {
    bool started = false;
    std::string session_id;
    static BackgroundCompletionResult make(std::string session_id) { return {true, std::move(session_id)}; }
    bool operator==(const BackgroundCompletionResult&) const = default;
};
// {"started": b, "sessionId": "..."} in that order.
void to_json(nlohmann::ordered_json& j, const BackgroundCompletionResult& result);

// The reply of GET /api/session-state.
struct SidecarSessionSnapshot {
    std::string session_state;
    bool is_busy = false;
    // The completion record as JSON text, and the ids it names.
    std::optional<std::string> completion_terminal;
    std::optional<TurnCompletion> completion;

    // isBusy, or a "running" / "starting" state.
    bool busy() const { return is_busy || session_state == "running" || session_state == "starting"; }
};
// Reads a snapshot from a reply body; nothing when it is not a valid snapshot.
std::optional<SidecarSessionSnapshot> parse_session_snapshot(std::string_view body);
// Blocking GET with a 3 s whole-request time-out; nothing on any failure.
std::optional<SidecarSessionSnapshot> check_sidecar_session_snapshot(std::uint16_t port);
// Blocking: true at the first port whose sessionState is exactly "running" or "starting".
bool scan_turn_activity(const std::vector<std::uint16_t>& ports);

Result<BackgroundCompletionResult> cmd_start_background_completion(SharedSidecarState state, const std::string& session_id);
Result<BackgroundCompletionResult> start_headless_background_completion(SharedSidecarState state,
                                                                        const std::string& session_id);
Result<bool> cmd_cancel_background_completion(SidecarRegistry& registry, std::string_view session_id);
Result<std::vector<std::string>> cmd_get_background_sessions(SidecarRegistry& registry);

// The poll: a task that reads the session's state every 2 s until the background completion ends.
runtime::awaitable<void> poll_background_completion(SharedSidecarState state, std::string session_id,
                                                    std::optional<std::uint64_t> starting_generation);

// The polls under way, kept by the registry so that the exit ends them.
class BackgroundPolls {
public:
    // Drops the handles of polls that have ended.
    void add(runtime::TaskHandle poll);
    std::vector<runtime::TaskHandle> take_all();

private:
    std::mutex mutex_;
    std::vector<runtime::TaskHandle> polls_;
};
// At exit: aborts every poll and waits until each has ended (a state read under way ends first,
// within its 3 s).
runtime::awaitable<void> stop_background_polls(SidecarRegistry& registry);
void finish_background_completion(const core::AppHandleSlot& app, std::string_view session_id, bool sidecar_stopped);

} // namespace pm::sidecar
