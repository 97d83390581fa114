// im/router/session_router.hpp: which agent session each chat of a channel talks to, and on
// which port that session's sidecar listens. Bindings are keyed by the chat's session key, kept
// across idle periods, persisted as the channel's active sessions and restored after a restart.
#pragma once
#include "im/model/channel_view.hpp"
#include "im/model/health.hpp"
#include "im/model/messages.hpp"
#include "im/model/types.hpp"
#include "net/loopback_client.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pm::sidecar {
class SidecarRegistry;
struct SidecarNeighbours;
} // namespace pm::sidecar

namespace pm::im {

using runtime::awaitable;

struct PeerSession {
    std::string session_key;
    std::string session_id;
    std::filesystem::path workspace;
    std::string source_id;
    std::optional<std::string> source_display_name;
    std::optional<std::string> last_sender_name;
    runtime::Clock::time_point last_active;
    std::uint32_t message_count = 0;
    std::uint16_t sidecar_port = 0;  // 0: no sidecar attached
    // When that sidecar last answered this chat: a turn that came back, or a health check.
    std::optional<runtime::Clock::time_point> sidecar_answered_at;
    ImSourceType source_type = ImSourceType::Private;
    bool metadata_birth_pending = false;
    bool metadata_indexed = false;
};


// The error of the IM path's calls to a sidecar.
struct RouteError {
    enum class Kind { Message, SidecarUnavailable, SidecarStatus };
    Kind kind = Kind::Message;
    std::string text;
    std::uint16_t status = 0;  // SidecarStatus
    static RouteError message(std::string t) { return {Kind::Message, std::move(t), 0}; }
    static RouteError unavailable(std::string t) { return {Kind::SidecarUnavailable, std::move(t), 0}; }
    static RouteError sidecar_status(std::uint16_t s, std::string body) { return {Kind::SidecarStatus, std::move(body), s}; }
    std::string display() const;
};

std::pair<ImSourceType, std::string> parse_session_key(std::string_view key);
std::string session_key_to_source_str(std::string_view key);

class SessionRouter {
public:
    static constexpr std::chrono::seconds kIdleAfter{1800};
    static constexpr std::chrono::seconds kSidecarRequestTimeout{300};

    explicit SessionRouter(std::filesystem::path default_workspace);
    SessionRouter(std::filesystem::path default_workspace, std::string agent_id);

    const std::filesystem::path& default_workspace() const { return default_workspace_; }
    const std::optional<std::string>& agent_id() const { return agent_id_; }
    const net::LoopbackClient& client() const { return client_; }

    // "agent:<agent>:<platform>:<kind>:<chat>", or "im:..." for a stand-alone bot.
    std::string session_key(const ImMessage& message) const;

    // ---- Lookups ----
    const PeerSession* get_peer_session(const std::string& key) const;
    PeerSession* get_peer_session_mut(const std::string& key);
    bool has_peer_session(const std::string& key) const { return peers_.contains(key); }
    // The first binding (map order) of that session id, byte for byte.
    const PeerSession* find_by_session_id(std::string_view session_id) const;
    std::optional<PeerSession> peer_session_snapshot(const std::string& key) const;
    std::optional<std::filesystem::path> peer_session_workspace(const std::string& key) const;
    std::vector<std::string> bound_session_ids() const;
    std::vector<std::uint16_t> active_sidecar_ports() const;
    // Newest first (stable by the lastActive text).
    std::vector<ImActiveSession> active_sessions() const;
    std::optional<std::string> most_recent_peer_session_key() const;
    std::optional<HeartbeatPeerTarget> get_private_peer_session_target(const std::string& key) const;
    std::optional<HeartbeatPeerTarget> latest_private_peer_session_target() const;
    std::optional<std::uint16_t> active_private_peer_session_port(const std::string& key) const;
    std::optional<std::uint16_t> latest_active_private_peer_session_port() const;
    static HeartbeatPeerTarget peer_to_heartbeat_target(const PeerSession& peer);
    std::size_t size() const { return peers_.size(); }

    // ---- Updates of one binding (a missing key is ignored) ----
    void touch_session_activity(const std::string& key);
    void record_response(const std::string& key);
    void update_peer_metadata_from_message(const std::string& key, const ImMessage& message);
    bool mark_metadata_birth_consumed_if_session(const std::string& key, std::string_view session_id);
    // Inserts or replaces a binding (the ensure path).
    void insert_peer_session(PeerSession peer);
    // Drops a binding (a handover moving the session elsewhere); false when there was none.
    bool remove_peer_session(const std::string& key) { return peers_.erase(key) > 0; }
    // Test and migration hook: moves the activity instant.
    void set_last_active(const std::string& key, runtime::Clock::time_point when);

    // ---- Bulk operations ----
    std::vector<std::string> collect_idle_sessions(sidecar::SidecarRegistry& supervisor);
    Result<std::size_t> release_all(sidecar::SidecarRegistry& supervisor);
    void release_all_sidecars_preserve_bindings(sidecar::SidecarRegistry& supervisor);
    awaitable<void> restore_sessions(std::vector<ImActiveSession> records, const sidecar::SidecarNeighbours& neighbours);
    // `data_dir`: the data folder whose session list tells which sessions exist (none: no home).
    void restore_sessions_with_metadata_lookup(std::vector<ImActiveSession> records,
                                               const std::optional<std::filesystem::path>& data_dir);

private:
    std::filesystem::path default_workspace_;
    std::optional<std::string> agent_id_;
    std::unordered_map<std::string, PeerSession> peers_;
    net::LoopbackClient client_;
};

// One router per running channel, shared by its tasks.
struct SharedSessionRouter {
    explicit SharedSessionRouter(SessionRouter r) : router(std::move(r)) {}
    runtime::AsyncMutex mutex;
    SessionRouter router;
};
using SessionRouterHandle = std::shared_ptr<SharedSessionRouter>;

// Under the router's lock: the sidecar port of the private chat of `session_key`, or (none) of the
// most recently active private chat with a sidecar; none when there is no such chat.
awaitable<std::optional<std::uint16_t>> private_session_port(SharedSessionRouter& router,
                                                             std::optional<std::string> session_key);

} // namespace pm::im
