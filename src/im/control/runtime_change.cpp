/*
 * Works in two phases that share a set of counters and a map of pending notices. In the first,
 * under the router mutex, it visits the active session keys, freezes each old session over HTTP or
 * through the file lock, puts a new session id in its place and files a notice under the chat's
 * source id. In the second, with that mutex released, it persists the router's sessions, sends the
 * notices through the channel's adapter and logs the totals. A session whose owner lookup fails or
 * finds an owner drops out before the freeze.
 */
#include "im/control/runtime_change.hpp"

#include "core/logger.hpp"
#include "im/control/control_view.hpp"
#include "im/control/file_lock_freeze.hpp"
#include "im/router/channel_control.hpp"
#include "im/router/channel_parts.hpp"
#include "net/http_types.hpp"
#include "net/loopback_client.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "sidecar/session_lifecycle.hpp"

#include <map>

namespace pm::im {
namespace {

using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;

// Shortens an id for log lines and the chat notice; an id under 8 characters comes back whole, so
// "abc" stays "abc".
std::string sid8(const std::string& id) { return id.substr(0, std::min<std::size_t>(8, id.size())); }

// A notice waiting to be sent after the router mutex is released. source_type and last_active
// describe the old session and serve only to pick a winner when two sessions share a chat.
struct RuntimeChangeNotification {
    std::string chat_id;
    std::string text;
    std::string session_key;
    std::string new_session_id;
    ImSourceType source_type = ImSourceType::Private;
    runtime::Clock::time_point last_active;
};

// A failed freeze raises no freeze counter although the session still rotates, so via_sidecar +
// via_file_lock + skipped_missing can be less than rotated. via_file_lock covers sessions that had
// no sidecar port as well as those whose HTTP freeze failed.
struct RotationCounters {
    std::size_t bindings = 0, via_sidecar = 0, via_file_lock = 0, skipped_missing = 0, skipped_owner = 0, rotated = 0,
                targets = 0, notified = 0, deduped = 0;
};

// Turns the file-lock verdict into one log line and at most one counter. `fallback` affects only
// the wording: it tells whether an HTTP attempt came first.
void log_file_lock_result(const Result<PeerFileLockFreezeOutcome>& judged, bool fallback, const std::string& id,
                          RotationCounters& n) {
    const std::string path = fallback ? " (sidecar fallback)" : " (no HTTP path available)";
    if (!judged) {
        unified_log(LogLevel::Warn, (fallback ? "[runtime-change] file-lock freeze ALSO failed for session "
                                              : "[runtime-change] file-lock freeze failed for session ") +
                                        sid8(id) + ": " + judged.error());
        return;
    }
    switch (*judged) {
    case PeerFileLockFreezeOutcome::Frozen:
        ++n.via_file_lock;
        unified_log(LogLevel::Info, "[runtime-change] froze session " + sid8(id) + " via file lock" + path);
        break;
    case PeerFileLockFreezeOutcome::SkippedBirthPending:
        ++n.skipped_missing;
        unified_log(LogLevel::Info, "[runtime-change] skipped freeze for birth-pending session " + sid8(id) +
                                        " missing from SessionStore" + path);
        break;
    case PeerFileLockFreezeOutcome::SkippedUnindexed:
        ++n.skipped_missing;
        unified_log(LogLevel::Info, "[runtime-change] skipped freeze for unindexed peer session " + sid8(id) +
                                        " missing from SessionStore" + path);
        break;
    }
}

} // namespace

std::string runtime_change_notice(const std::string& old_label, const std::string& new_label, const std::string& new_session_id) {
    return "Agent 工作区 Runtime 从「" + old_label + "」更新为「" + new_label + "」，开始新会话（" + sid8(new_session_id) + "）";
}

runtime::awaitable<Result<void>> freeze_via_sidecar(const net::LoopbackClient& client, std::uint16_t port,
                                                    const std::string& session_id, const Json& snapshot) {
    const Json body{{"sessionId", session_id}, {"snapshot", snapshot}};
    // The caller awaits this while it holds the router mutex, so the 5 s limit also bounds how
    // long one silent sidecar can hold up other users of that router.
    auto reply = co_await client.post(port, "/api/session/freeze", "application/json", dump_compact(body), 5s);
    if (!reply) co_return Unexpected("freeze HTTP send failed: " + reply.error());
    // Any 2xx counts as frozen, so 204 passes while 302 or 404 becomes an error. The caller logs
    // that text and then tries the file lock.
    if (reply->status < 200 || reply->status > 299)
        co_return Unexpected("freeze returned " + std::to_string(reply->status) + " " +
                             std::string(net::reason_phrase(reply->status)) + ": " + reply->body);
    co_return Result<void>{};
}

// Parameters are taken by value because the coroutine frame must own them across its suspensions.
// Lock order is the router mutex first, then the lifecycle guard of one session at a time; code
// that takes both in the opposite order could deadlock with this loop.
runtime::awaitable<void> freeze_and_rotate_for_runtime_change(OwnedSessionSnapshot snapshot, std::string agent_id,
                                                              std::string channel_id, ChannelViewPtr channel,
                                                              std::string old_label, std::string new_label,
                                                              sidecar::SharedSidecarState sidecars,
                                                              std::optional<std::filesystem::path> data_dir) {
    // Without ChannelParts or a router there are no peer sessions to move, so the call ends
    // without a log line.
    auto* parts = dynamic_cast<ChannelParts*>(channel.get());
    if (!parts || !parts->router()) co_return;
    auto control = control_view_of(channel);
    const Json snapshot_json = snapshot.to_json();
    const net::LoopbackClient client;
    auto router = parts->router();
    auto health = parts->health();
    // A missing control view or adapter does not stop the rotation; it only makes each notice
    // below fail with "channel has no adapter".
    auto adapter = control ? control->adapter() : nullptr;
    RotationCounters n;
    // Keyed by source id, not session key, which is what limits a chat to one notice even when
    // several of its sessions rotate.
    std::map<std::string, RuntimeChangeNotification> targets;

    {
        auto router_guard = co_await router->mutex.lock();
        // The keys are copied out first because the loop calls insert_peer_session, and a walk
        // over the router's own containers must not overlap with that change.
        std::vector<std::string> keys;
        for (const auto& ts : router->router.active_sessions()) keys.push_back(ts.session_key);
        for (const auto& key : keys) {
            ++n.bindings;
            // A key with no peer session behind it still counts as a binding but is neither
            // frozen, rotated nor notified.
            auto peer = router->router.peer_session_snapshot(key);
            if (!peer) continue;
            const std::string old_id = peer->session_id;
            // Held to the end of this iteration, so the owner lookup, the freeze and the switch to
            // the new id all happen under the same guard.
            auto session_guard = co_await sidecar::acquire_session_lifecycle(sidecars, {old_id});
            // With no sidecar state there is nowhere to look up an owner, and the session is
            // treated as unowned.
            auto owned = sidecars ? co_await sidecar::has_persisted_session_owner(sidecars->neighbours(), old_id)
                                  : Result<bool>(false);
            // An unknown owner is handled like an existing one: the chat keeps its old session,
            // because rotating could take it away from a task or goal that still uses it.
            if (!owned) {
                ++n.skipped_owner;
                unified_log(LogLevel::Warn, "[runtime-change] preserving session " + sid8(old_id) +
                                                " because owner lookup failed: " + owned.error());
                continue;
            }
            if (*owned) {
                ++n.skipped_owner;
                unified_log(LogLevel::Info, "[runtime-change] preserving session " + sid8(old_id) +
                                                " while it has a persistent Goal/task owner");
                continue;
            }

            // The file lock is the default and only a successful HTTP freeze turns it off. Port 0
            // gives file lock with fallback false; port 4000 answering 200 gives no file lock;
            // port 4000 answering 500 gives file lock with fallback true.
            bool file_lock = true, fallback = false;
            if (peer->sidecar_port != 0) {
                auto frozen = co_await freeze_via_sidecar(client, peer->sidecar_port, old_id, snapshot_json);
                if (frozen) {
                    file_lock = false;
                    ++n.via_sidecar;
                    unified_log(LogLevel::Info, "[runtime-change] froze session " + sid8(old_id) + " via sidecar port " +
                                                    std::to_string(peer->sidecar_port));
                } else {
                    fallback = true;
                    unified_log(LogLevel::Warn, "[runtime-change] sidecar freeze failed (channel=" + channel_id + " session=" +
                                                    sid8(old_id) + "): " + frozen.error() + " — falling back to file lock");
                }
            }
            if (file_lock) {
                auto outcome = co_await freeze_via_file_lock_status(data_dir, old_id, snapshot);
                // The status alone does not settle the outcome: the old session's two metadata
                // flags go in as well. A failed attempt is carried on as an error so that one
                // function logs every case.
                Result<PeerFileLockFreezeOutcome> judged =
                    outcome ? resolve_peer_file_lock_freeze_outcome(*outcome, peer->metadata_birth_pending,
                                                                    peer->metadata_indexed, old_id)
                            : Result<PeerFileLockFreezeOutcome>(Unexpected(outcome.error()));
                log_file_lock_result(judged, fallback, old_id, n);
            }

            // A failed freeze is logged above; the chat still moves on to the new runtime.
            PeerSession rotated = *peer;
            // The copy keeps what belongs to the chat and resets what belonged to the old session.
            // Port 0 sends a later freeze to the file lock until a sidecar port is set, and the
            // two metadata flags mark the new id as not yet recorded.
            rotated.session_id = uuid_v4();
            rotated.message_count = 0;
            rotated.sidecar_port = 0;
            rotated.metadata_birth_pending = true;
            rotated.metadata_indexed = false;
            rotated.last_active = runtime::now();
            // Copied before `rotated` is moved into the router, since the log line and the notice
            // still need it.
            const std::string new_id = rotated.session_id;
            router->router.insert_peer_session(std::move(rotated));
            ++n.rotated;
            unified_log(LogLevel::Info, "[runtime-change] rotated peer_session " + sid8(old_id) + " → " + sid8(new_id) +
                                            " (channel=" + channel_id + ")");
            // Released under the old id and this session key, after the router has taken the new
            // id. The result is dropped because the rotation stands either way.
            if (sidecars) (void)sidecar::release_session_sidecar(*sidecars, old_id, sidecar::SidecarOwner::agent(key));

            // last_active comes from the old peer, not from `rotated`, whose time was just set to
            // now; using that would make the duplicate check below compare loop order instead of
            // real activity.
            RuntimeChangeNotification incoming{peer->source_id, runtime_change_notice(old_label, new_label, new_id), key,
                                               new_id, peer->source_type, peer->last_active};
            // `incoming` is passed as an lvalue and therefore copied, so it is still intact for
            // the comparison and logs when the chat already has an entry.
            auto [it, inserted] = targets.try_emplace(peer->source_id, incoming);
            if (!inserted) {
                ++n.deduped;
                auto& kept = it->second;
                // A private session beats a group one whatever the times; within one type the
                // later last_active wins and a tie keeps the first. Group 10:00 then Private 09:00
                // replaces; Private 09:00 then Group 10:00 keeps; Private 09:00 then Private 09:30
                // replaces.
                const bool replace = (kept.source_type == ImSourceType::Group && incoming.source_type == ImSourceType::Private) ||
                                     (kept.source_type == incoming.source_type && kept.last_active < incoming.last_active);
                if (replace) {
                    unified_log(LogLevel::Info, "[runtime-change] coalesced duplicate notification target channel=" + channel_id +
                                                    " chat=" + incoming.chat_id + " replacing session_key=" + kept.session_key +
                                                    " new_session=" + sid8(kept.new_session_id) + " with session_key=" +
                                                    incoming.session_key + " new_session=" + sid8(incoming.new_session_id));
                    // Must follow the log call, which still reads both entries.
                    kept = std::move(incoming);
                } else {
                    unified_log(LogLevel::Info, "[runtime-change] coalesced duplicate notification target channel=" + channel_id +
                                                    " chat=" + incoming.chat_id + " keeping session_key=" + kept.session_key +
                                                    " new_session=" + sid8(kept.new_session_id) + ", skipped session_key=" +
                                                    incoming.session_key + " new_session=" + sid8(incoming.new_session_id));
                }
            }
        }
    }

    // Runs before the notices, so slow sends do not delay storing the new ids.
    if (n.rotated > 0 && health) co_await persist_router_active_sessions(*health, *router, "runtime-change-rotation");
    n.targets += targets.size();
    for (const auto& [chat, target] : targets) {
        // A failed send is logged and the loop goes on to the next chat; the rotation is not
        // undone.
        Result<void> sent = adapter ? co_await adapter->send_message(target.chat_id, target.text)
                                    : Result<void>(Unexpected(std::string("channel has no adapter")));
        if (sent) {
            ++n.notified;
            unified_log(LogLevel::Info, "[runtime-change] notified channel=" + channel_id + " chat=" + target.chat_id +
                                            " session_key=" + target.session_key + " new_session=" + sid8(target.new_session_id));
        } else {
            unified_log(LogLevel::Warn, "[runtime-change] notification send failed (channel=" + channel_id + " chat=" +
                                            target.chat_id + " session_key=" + target.session_key + "): " + sent.error());
        }
    }
    // Each rotated session either opens a target or is deduplicated, so rotated = targets +
    // deduped. Three bindings, one owned and two in the same chat, give rotated=2, targets=1,
    // deduped=1.
    if (n.bindings != 0)
        unified_log(LogLevel::Info,
                    "[runtime-change] agent=" + agent_id + " " + old_label + " → " + new_label + ": bindings=" +
                        std::to_string(n.bindings) + " frozen(sidecar=" + std::to_string(n.via_sidecar) +
                        ", fallback=" + std::to_string(n.via_file_lock) + ") skipped_missing_unindexed=" +
                        std::to_string(n.skipped_missing) + " skipped_persistent_owner=" + std::to_string(n.skipped_owner) +
                        " rotated=" + std::to_string(n.rotated) + " notification_targets=" + std::to_string(n.targets) +
                        " notified=" + std::to_string(n.notified) + " deduped_notifications=" + std::to_string(n.deduped));
}

} // namespace pm::im
