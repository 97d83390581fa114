#include "im/router/session_router.hpp"

#include "core/logger.hpp"
#include "im/adapter/message_text.hpp"
#include "pm/ids.hpp"
#include "pm/strings.hpp"
#include "sidecar/runtime_identity.hpp"
#include "sidecar/session_lifecycle.hpp"

#include <algorithm>

namespace pm::im {
namespace {

using core::LogLevel;
using core::unified_log;

std::string first8(const std::string& id) { return id.substr(0, std::min<std::size_t>(8, id.size())); }

std::string last_active_text(runtime::Clock::time_point last_active) {
    const auto now = runtime::now();
    const auto wall = runtime::wall_now();
    const auto elapsed = now > last_active ? now - last_active : runtime::Duration::zero();
    // Program time elapsed, shown on the wall clock.
    const auto stamp = wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
    return im_record_time_text(stamp);
}

std::optional<std::string> trimmed_name(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    const auto t = trim_unicode(*name);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

template <class Pred>
const PeerSession* latest(const std::unordered_map<std::string, PeerSession>& peers, Pred pred) {
    const PeerSession* best = nullptr;
    for (const auto& [key, peer] : peers) {
        if (!pred(peer)) continue;
        if (!best || !(best->last_active > peer.last_active)) best = &peer;
    }
    return best;
}

} // namespace

std::string RouteError::display() const {
    switch (kind) {
    case Kind::Message: return text;
    case Kind::SidecarUnavailable: return "Sidecar unavailable: " + text;
    case Kind::SidecarStatus: return "Sidecar returned " + std::to_string(status) + ": " + text;
    }
    return text;
}

std::pair<ImSourceType, std::string> parse_session_key(std::string_view key) {
    const auto parts = split(key, ':');
    if (parts.size() < 4) return {ImSourceType::Private, std::string(key)};
    const std::size_t start = parts.size() >= 5 && parts[0] == "agent" ? 2 : 1;
    for (std::size_t i = start; i < parts.size(); ++i) {
        if (parts[i] != "private" && parts[i] != "group") continue;
        std::vector<std::string> rest(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1, parts.end());
        return {parts[i] == "group" ? ImSourceType::Group : ImSourceType::Private, join(rest, ":")};
    }
    return {ImSourceType::Private, std::string(key)};
}

std::string session_key_to_source_str(std::string_view key) {
    const auto has = [&](std::string_view s) { return key.find(s) != std::string_view::npos; };
    if (has("telegram") && has("private")) return "telegram_private";
    if (has("telegram") && has("group")) return "telegram_group";
    if (has("feishu") && has("private")) return "feishu_private";
    if (has("feishu") && has("group")) return "feishu_group";
    return "telegram_private";
}

SessionRouter::SessionRouter(std::filesystem::path default_workspace)
    : default_workspace_(std::move(default_workspace)) {}

SessionRouter::SessionRouter(std::filesystem::path default_workspace, std::string agent_id)
    : default_workspace_(std::move(default_workspace)), agent_id_(std::move(agent_id)) {}

std::string SessionRouter::session_key(const ImMessage& message) const {
    return im_session_key(agent_id_, message.platform, message.source_type, message.chat_id);
}

const PeerSession* SessionRouter::get_peer_session(const std::string& key) const {
    const auto it = peers_.find(key);
    return it == peers_.end() ? nullptr : &it->second;
}

PeerSession* SessionRouter::get_peer_session_mut(const std::string& key) {
    const auto it = peers_.find(key);
    return it == peers_.end() ? nullptr : &it->second;
}

const PeerSession* SessionRouter::find_by_session_id(std::string_view session_id) const {
    for (const auto& [key, peer] : peers_)
        if (peer.session_id == session_id) return &peer;
    return nullptr;
}

std::optional<PeerSession> SessionRouter::peer_session_snapshot(const std::string& key) const {
    if (const auto* p = get_peer_session(key)) return *p;
    return std::nullopt;
}

std::optional<std::filesystem::path> SessionRouter::peer_session_workspace(const std::string& key) const {
    if (const auto* p = get_peer_session(key)) return p->workspace;
    return std::nullopt;
}

std::vector<std::string> SessionRouter::bound_session_ids() const {
    std::vector<std::string> ids;
    for (const auto& [key, peer] : peers_) ids.push_back(peer.session_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<std::uint16_t> SessionRouter::active_sidecar_ports() const {
    std::vector<std::uint16_t> ports;
    for (const auto& [key, peer] : peers_)
        if (peer.sidecar_port != 0 && std::find(ports.begin(), ports.end(), peer.sidecar_port) == ports.end())
            ports.push_back(peer.sidecar_port);
    return ports;
}

std::vector<ImActiveSession> SessionRouter::active_sessions() const {
    std::vector<ImActiveSession> out;
    out.reserve(peers_.size());
    for (const auto& [key, peer] : peers_) {
        ImActiveSession s;
        s.session_key = peer.session_key;
        s.session_id = peer.session_id;
        s.source_type = peer.source_type;
        s.source_id = peer.source_id;
        s.source_display_name = peer.source_display_name;
        s.last_sender_name = peer.last_sender_name;
        s.workspace_path = peer.workspace.string();
        s.message_count = peer.message_count;
        s.metadata_birth_pending = peer.metadata_birth_pending;
        s.metadata_indexed = peer.metadata_indexed;
        s.last_active = last_active_text(peer.last_active);
        out.push_back(std::move(s));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ImActiveSession& a, const ImActiveSession& b) { return a.last_active > b.last_active; });
    return out;
}

std::optional<std::string> SessionRouter::most_recent_peer_session_key() const {
    const auto* p = latest(peers_, [](const PeerSession&) { return true; });
    if (!p) return std::nullopt;
    return p->session_key;
}

HeartbeatPeerTarget SessionRouter::peer_to_heartbeat_target(const PeerSession& peer) {
    return HeartbeatPeerTarget{peer.session_key, session_key_to_source_str(peer.session_key), peer.source_id, peer.last_active};
}

std::optional<HeartbeatPeerTarget> SessionRouter::get_private_peer_session_target(const std::string& key) const {
    const auto* p = get_peer_session(key);
    if (!p || p->source_type != ImSourceType::Private) return std::nullopt;
    return peer_to_heartbeat_target(*p);
}

std::optional<HeartbeatPeerTarget> SessionRouter::latest_private_peer_session_target() const {
    const auto* p = latest(peers_, [](const PeerSession& s) { return s.source_type == ImSourceType::Private; });
    if (!p) return std::nullopt;
    return peer_to_heartbeat_target(*p);
}

std::optional<std::uint16_t> SessionRouter::active_private_peer_session_port(const std::string& key) const {
    const auto* p = get_peer_session(key);
    if (!p || p->source_type != ImSourceType::Private || p->sidecar_port == 0) return std::nullopt;
    return p->sidecar_port;
}

std::optional<std::uint16_t> SessionRouter::latest_active_private_peer_session_port() const {
    const auto* p = latest(peers_, [](const PeerSession& s) {
        return s.source_type == ImSourceType::Private && s.sidecar_port != 0;
    });
    if (!p) return std::nullopt;
    return p->sidecar_port;
}

void SessionRouter::touch_session_activity(const std::string& key) {
    if (auto* p = get_peer_session_mut(key)) p->last_active = runtime::now();
}

void SessionRouter::record_response(const std::string& key) {
    if (auto* p = get_peer_session_mut(key)) {
        p->message_count += 1;
        p->metadata_birth_pending = false;
        p->metadata_indexed = true;
        p->last_active = runtime::now();
        if (p->sidecar_port != 0) p->sidecar_answered_at = p->last_active;
    }
}

void SessionRouter::update_peer_metadata_from_message(const std::string& key, const ImMessage& message) {
    auto* p = get_peer_session_mut(key);
    if (!p) return;
    const auto sender = trimmed_name(message.sender_name);
    if (message.source_type == ImSourceType::Private) {
        p->source_display_name = sender ? *sender : message.sender_id;
    } else {
        const auto group = trimmed_name(message.hint_group_name);
        p->source_display_name = group ? *group : message.chat_id;
    }
    p->last_sender_name = sender;
}

bool SessionRouter::mark_metadata_birth_consumed_if_session(const std::string& key, std::string_view session_id) {
    auto* p = get_peer_session_mut(key);
    if (!p || p->session_id != session_id || !p->metadata_birth_pending) return false;
    p->metadata_birth_pending = false;
    p->metadata_indexed = true;
    return true;
}

void SessionRouter::insert_peer_session(PeerSession peer) {
    auto key = peer.session_key;
    peers_.insert_or_assign(std::move(key), std::move(peer));
}

void SessionRouter::set_last_active(const std::string& key, runtime::Clock::time_point when) {
    if (auto* p = get_peer_session_mut(key)) p->last_active = when;
}

std::vector<std::string> SessionRouter::collect_idle_sessions(sidecar::SidecarRegistry& supervisor) {
    const auto now = runtime::now();
    std::vector<std::string> keys;
    for (auto& [key, peer] : peers_) {
        if (peer.sidecar_port == 0) continue;
        const auto idle = now > peer.last_active
                              ? std::chrono::duration_cast<std::chrono::seconds>(now - peer.last_active)
                              : std::chrono::seconds(0);
        if (idle < kIdleAfter) continue;
        unified_log(LogLevel::Info, "[im-router] Collecting idle session " + key + " (inactive for " +
                                        std::to_string(idle.count()) + "s, preserving session_id=" + peer.session_id + ")");
        (void)sidecar::release_session_sidecar(supervisor, peer.session_id, sidecar::SidecarOwner::agent(key));
        peer.sidecar_port = 0;
        keys.push_back(key);
    }
    return keys;
}

Result<std::size_t> SessionRouter::release_all(sidecar::SidecarRegistry& supervisor) {
    const std::size_t total = peers_.size();
    std::vector<std::string> keys;
    for (const auto& [key, peer] : peers_) keys.push_back(key);
    std::size_t dropped = 0;
    std::vector<std::string> failures;
    for (const auto& key : keys) {
        const auto it = peers_.find(key);
        if (it == peers_.end()) continue;
        auto released = sidecar::release_session_sidecar(supervisor, it->second.session_id, sidecar::SidecarOwner::agent(key));
        if (released) {
            peers_.erase(it);
            ++dropped;
        } else {
            failures.push_back(it->second.session_id + ": " + released.error());
        }
    }
    if (dropped > 0)
        unified_log(LogLevel::Info, "[im-router] release_all: dropped " + std::to_string(dropped) +
                                        " peer_session(s) and released their sidecars");
    if (!failures.empty())
        return Unexpected("failed to release " + std::to_string(failures.size()) + " of " + std::to_string(total) +
                          " Sidecar owner(s): " + join(failures, "; "));
    return dropped;
}

void SessionRouter::release_all_sidecars_preserve_bindings(sidecar::SidecarRegistry& supervisor) {
    std::size_t count = 0;
    for (auto& [key, peer] : peers_) {
        (void)sidecar::release_session_sidecar(supervisor, peer.session_id, sidecar::SidecarOwner::agent(key));
        peer.sidecar_port = 0;
        ++count;
    }
    if (count != 0)
        unified_log(LogLevel::Info, "[im-router] Released " + std::to_string(count) + " sidecar(s); " +
                                        std::to_string(peers_.size()) + " peer_session binding(s) preserved for resume");
}

awaitable<void> SessionRouter::restore_sessions(std::vector<ImActiveSession> records,
                                                const sidecar::SidecarNeighbours& neighbours) {
    for (auto& record : records) {
        auto owned = co_await sidecar::has_persisted_session_owner(neighbours, record.session_id);
        if (!owned || *owned) {
            if (!owned)
                unified_log(LogLevel::Warn, "[im-router] Preserving restored Session identity " + first8(record.session_id) +
                                                " because owner lookup failed: " + owned.error());
            record.metadata_birth_pending = true;
            record.metadata_indexed = false;
        }
    }
    // Each session's runtime identity is read from disk.
    co_await runtime::blocking([&] { restore_sessions_with_metadata_lookup(std::move(records), neighbours.data_dir); });
}

void SessionRouter::restore_sessions_with_metadata_lookup(std::vector<ImActiveSession> records,
                                                          const std::optional<std::filesystem::path>& data_dir) {
    if (records.empty()) return;
    const std::size_t count = records.size();
    for (auto& record : records) {
        std::string key = record.session_key;
        if (agent_id_ && key.starts_with("im:")) {
            std::string migrated = "agent:" + *agent_id_ + ":" + key.substr(3);
            unified_log(LogLevel::Info, "[im-router] Migrated session key: " + key + " → " + migrated);
            key = std::move(migrated);
        }
        auto [kind, chat] = parse_session_key(key);
        PeerSession peer;
        peer.session_key = key;
        peer.session_id = record.session_id;
        peer.message_count = record.message_count;
        if (sidecar::resolve_session_runtime_identity_full(data_dir, record.session_id)) {
            peer.metadata_birth_pending = false;
            peer.metadata_indexed = true;
        } else if (record.metadata_birth_pending && !record.metadata_indexed) {
            peer.metadata_birth_pending = true;
            peer.metadata_indexed = false;
        } else {
            peer.session_id = uuid_v4();
            peer.message_count = 0;
            peer.metadata_birth_pending = true;
            peer.metadata_indexed = false;
            unified_log(LogLevel::Info, "[im-router] Rotated stale restored peer session: " + first8(record.session_id) +
                                            " -> " + first8(peer.session_id) + " (session_key=" + key + ")");
        }
        peer.workspace = default_workspace_;
        peer.source_id = std::move(chat);
        peer.source_type = kind;
        peer.source_display_name = record.source_display_name;
        peer.last_sender_name = record.last_sender_name;
        peer.last_active = runtime::now();
        peer.sidecar_port = 0;
        peers_.insert_or_assign(key, std::move(peer));
    }
    unified_log(LogLevel::Info, "[im-router] Restored " + std::to_string(count) +
                                    " peer session(s) from previous run (workspace=" + default_workspace_.string() + ")");
}

awaitable<std::optional<std::uint16_t>> private_session_port(SharedSessionRouter& router,
                                                             std::optional<std::string> session_key) {
    auto guard = co_await router.mutex.lock();
    co_return session_key ? router.router.active_private_peer_session_port(*session_key)
                          : router.router.latest_active_private_peer_session_port();
}

} // namespace pm::im
