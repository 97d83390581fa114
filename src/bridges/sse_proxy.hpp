// bridges/sse_proxy.hpp: the relay of each session sidecar's chat event stream to the front end.
// One supervisor task per subscription (named by the front end's connection key) finds the
// sidecar of its session and owner, reads GET /chat/stream, cuts it into events and emits each as
// "sse:<key>:<event>", reconnecting with back-off for as long as the subscription exists. Every
// emission is checked against the subscription's generation under the map's lock, so nothing of a
// stopped or replaced subscription reaches the front end once the command has returned.
#pragma once
#include "bridges/session_completion.hpp"
#include "core/app_handle.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace pm::core {
class AppHandle;
}

namespace pm::bridges {

inline constexpr std::string_view kSseStreamPath = "/chat/stream";
inline constexpr std::size_t kSseEventBudget = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kSseReadTimeout{60};
inline constexpr std::chrono::milliseconds kSseBackoffBase{250};
inline constexpr std::chrono::milliseconds kSseBackoffCap{5000};

struct SseConnection {
    sidecar::SidecarOwner owner;
    std::string session_hint;
    std::shared_ptr<std::atomic<bool>> active;
    std::uint64_t generation = 0;
    std::optional<runtime::TaskHandle> task;
};

// The subscriptions by connection key, behind one mutex. Nothing awaits while holding it (every
// section under it is short and synchronous), so a busy lock passes straight to the next thread
// instead of waking a waiting task for each holder in turn.
struct SseProxyState {
    // The application handle a relay started without one of its own sends through; unset: none.
    core::SharedAppHandle app;
    std::mutex mutex;
    std::unordered_map<std::string, SseConnection> connections;   // guarded by `mutex`
    // Where claimed turn completions go (the desktop notifications); unset drops them.
    SessionCompletionSubmitter submit_session_completion;
    // The next subscription's generation and the next transport's: a subscription or a stream
    // opened by this state never reuses one of its numbers.
    std::atomic<std::uint64_t> next_subscription_generation{1};
    std::atomic<std::uint64_t> next_transport_generation{1};
};

// "tab" / "companion" with a non-empty id (the id is tested first).
Result<sidecar::SidecarOwner> frontend_sidecar_owner(std::string_view owner_type, std::string owner_id);

// Event framing: one event text, more bytes needed, or over budget with the observed byte count.
struct SseNeedMore {};
struct SseOverBudget {
    std::size_t observed = 0;
};
using SseTake = std::variant<SseNeedMore, std::string, SseOverBudget>;
SseTake take_next_sse_event(std::string& buffer, std::size_t budget);

struct ParsedSseEvent {
    std::string name;
    std::string data;
    bool operator==(const ParsedSseEvent&) const = default;
};
// Nothing for a block without data lines.
std::optional<ParsedSseEvent> parse_sse_event(std::string_view block);

// The relay's cutting of a stream into events, fed the pieces as they arrive: each event with
// data, its data as the body of a JSON string (UTF-8 repaired, escaped), up to an event over the
// budget, which ends it.
struct SseSplitEvent {
    std::string name;
    std::string data_json;
    bool operator==(const SseSplitEvent&) const = default;
};
using SseSplit = std::variant<SseSplitEvent, SseOverBudget>;
// `scan_width`: the bytes the scan for an event's end looks at a step, one of sse_scan_widths()
// (those this CPU runs); 0, as the relay does, the widest.
std::vector<SseSplit> split_sse_pieces(const std::vector<std::string_view>& pieces, std::size_t budget,
                                       std::size_t scan_width = 0);
// The same into `out`, emptied first: a caller that splits many times keeps its room.
void split_sse_pieces_into(std::vector<SseSplit>& out, const std::vector<std::string_view>& pieces, std::size_t budget,
                           std::size_t scan_width = 0);
std::vector<std::size_t> sse_scan_widths();

// 250 ms << min(attempt - 1, 20), at most 5 s (program time).
std::chrono::milliseconds sse_backoff_delay(std::uint32_t attempt);

// The commands. Events go to `handle` (null: the state's application handle, as it is when
// each piece arrives).
runtime::awaitable<Result<void>> start_sse_proxy(std::shared_ptr<SseProxyState> state,
                                                 sidecar::SharedSidecarState sidecars,
                                                 std::shared_ptr<core::AppHandle> handle, std::string connection_key,
                                                 std::string session_hint, std::string owner_type,
                                                 std::string owner_id);
runtime::awaitable<void> stop_sse_proxy(std::shared_ptr<SseProxyState> state, std::string connection_key);
runtime::awaitable<void> stop_all_sse_proxies(std::shared_ptr<SseProxyState> state);

} // namespace pm::bridges
