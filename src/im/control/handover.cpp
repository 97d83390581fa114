/*
 * Moves a chat of an agent's channel onto a desktop session, or gives a chat a new session in
 * place of its present one. A handover first makes the chat an owner of the session's sidecar,
 * then freezes the settings of the chat's previous session, and then swaps the binding under the
 * router lock if it is still the one seen at the start. A failed freeze or a changed binding gives
 * the new ownership back; after the swap, failures to release a sidecar or to notify the chat are
 * logged and the handover still succeeds. The migration finds the channel that binds the key and
 * leaves the change itself to reset_session.
 */
#include "im/control/handover.hpp"

#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "core/workspace_path.hpp"
#include "im/control/control_view.hpp"
#include "im/control/file_lock_freeze.hpp"
#include "im/control/snapshot.hpp"
#include "im/model/running.hpp"
#include "im/router/channel_control.hpp"
#include "im/router/channel_parts.hpp"
#include "net/http_types.hpp"
#include "runtime/runtime.hpp"
#include "net/loopback_client.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "sidecar/session_lifecycle.hpp"

#include <algorithm>

namespace pm::im {
namespace {

using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;
// How long the handover waits for the prior session's runtime to freeze it: a deadline of the
// handover's own, so it follows the test clock, but never below what a live runtime needs to
// answer at all.
constexpr auto kFreezeCurrentWait = 30s;
// Kept outside the clock scaling, so a fast test clock cannot push the wait below it.
constexpr auto kFreezeCurrentWaitFloor = 3s;

// For log lines and the notice to the chat; lookups use the full id. "abcdefghij" gives
// "abcdefgh", and "abc" stays "abc".
std::string short_id(const std::string& id) { return id.substr(0, std::min<std::size_t>(8, id.size())); }

// What the later steps need of one channel, copied out under the agents lock. `health` and
// `consumers` may be null and are tested before use; `router` is set in the entries that the
// handover collects.
struct ChannelRuntimeRefs {
    std::string channel_id;
    SessionRouterHandle router;
    std::shared_ptr<HealthManager> health;
    std::shared_ptr<ConsumerMap> consumers;
};

// Just the session and the port count: a binding that differs in last_active or message_count is
// still the same one. Two missing bindings are equal, while a missing and a present one differ.
bool same_binding(const std::optional<PeerSession>& before, const std::optional<PeerSession>& now) {
    if (!before) return !now;
    return now && now->session_id == before->session_id && now->sidecar_port == before->sidecar_port;
}

// Takes back the ownership attached in step4. The result is dropped because the callers are
// already returning an error of their own.
void release_owner(const sidecar::SharedSidecarState& sidecars, const std::string& session_id, const std::string& key) {
    if (sidecars) (void)sidecar::release_session_sidecar(*sidecars, session_id, sidecar::SidecarOwner::agent(key));
}

// Removes and cancels the key's reply consumer; true when there was one.
runtime::awaitable<bool> cancel_consumer(const std::shared_ptr<ConsumerMap>& consumers, const std::string& key) {
    if (!consumers) co_return false;
    auto guard = co_await consumers->mutex.lock();
    auto it = consumers->map.find(key);
    if (it == consumers->map.end()) co_return false;
    // Cancelled before the erase, which destroys the entry holding the cancel handle. The mutex
    // covers both steps, so no one else finds a cancelled consumer still in the map.
    it->second.cancel.cancel();
    consumers->map.erase(it);
    co_return true;
}

} // namespace

OrderedJson handover_result_json(const HandoverResult& result) {
    OrderedJson o = OrderedJson::object();
    o["ok"] = result.ok;
    o["sessionKey"] = result.session_key;
    o["notified"] = result.notified;
    o["statePersisted"] = result.state_persisted;
    // The member is left out when there is no warning; it is not written as null.
    if (result.warning) o["warning"] = *result.warning;
    return o;
}

runtime::awaitable<Result<void>> freeze_current_via_sidecar(const net::LoopbackClient& client, std::uint16_t port,
                                                            bool metadata_birth_pending, bool metadata_indexed) {
    const Json body{{"metadataBirthPending", metadata_birth_pending}, {"metadataIndexed", metadata_indexed}};
    // The scaled wait or the floor, whichever is longer: 30 s at normal speed gives 30000 ms,
    // while a clock scaled to a hundredth would give 300 ms and is raised to 3000 ms.
    const auto wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(runtime::scaled(kFreezeCurrentWait)),
                               std::chrono::milliseconds(kFreezeCurrentWaitFloor));
    auto reply = co_await client.post(port, "/api/session/freeze-current", "application/json", dump_compact(body), wait);
    if (!reply) co_return Unexpected("freeze-current HTTP send failed: " + reply.error());
    // A reply outside 200 to 299 is an error too, with the body in its text, so the caller does
    // not take an answered refusal for a frozen session.
    if (reply->status < 200 || reply->status > 299)
        co_return Unexpected("freeze-current returned " + std::to_string(reply->status) + " " +
                             std::string(net::reason_phrase(reply->status)) + ": " + reply->body);
    co_return Result<void>{};
}

// `ctx` is held by reference and must stay valid until the coroutine has finished; the strings are
// taken by value and live in its frame across the waits.
runtime::awaitable<Result<HandoverResult>> handover_session_to_channel(const ImBackground& ctx, std::string session_id,
                                                                       std::string agent_id, std::string channel_id,
                                                                       std::string workspace_path,
                                                                       std::optional<std::string> session_key) {
    const std::string sid = short_id(session_id);
    unified_log(LogLevel::Info, "[handover] start session=" + sid + " → agent=" + agent_id + " channel=" + channel_id);
    if (!ctx.agents) {
        unified_log(LogLevel::Warn, "[handover] step1 ManagedAgents state unavailable");
        co_return Unexpected(std::string("Agent state unavailable"));
    }
    if (!ctx.sidecars) {
        unified_log(LogLevel::Warn, "[handover] step1 ManagedSidecarManager state unavailable");
        co_return Unexpected(std::string("Sidecar manager unavailable"));
    }

    // The log lines number the stages below (step1 to step7), so that a handover can be followed
    // in the log.
    // First the channel, and the references that outlive the map lock.
    std::vector<ChannelRuntimeRefs> all;
    SessionRouterHandle router;
    std::shared_ptr<HealthManager> health;
    std::shared_ptr<AnyAdapter> adapter;
    std::string agent_workspace;
    SharedCellPtr<std::optional<LastActiveChannel>> last_active;
    SharedCellPtr<std::optional<LastActivePrivateTarget>> last_private;
    // The channel's live settings at the start of the handover, written into the previous session
    // if that one has no sidecar to freeze itself.
    OwnedSessionSnapshot snapshot;
    {
        // The agents lock ends with this block. The later waits on sidecars, files and the chat
        // may be long, and holding it through them would stall whatever else needs the agent map.
        auto guard = co_await ctx.agents->mutex.lock();
        auto agent = ctx.agents->agents.find(agent_id);
        if (agent == ctx.agents->agents.end()) {
            unified_log(LogLevel::Warn, "[handover] step1 agent " + agent_id + " not found in ManagedAgents");
            co_return Unexpected("Agent " + agent_id + " not found");
        }
        auto target = agent->second.channels.find(channel_id);
        // Two sides of the same channel are needed: ChannelParts for the router, health record and
        // consumers, and the control view for the settings cells and the adapter. An entry without
        // a bot casts to null and ends in the "not found" error below.
        auto* parts = target == agent->second.channels.end() ? nullptr : dynamic_cast<ChannelParts*>(target->second.bot.get());
        auto control = parts ? control_view_of(target->second.bot) : nullptr;
        // `control` is null whenever `parts` is, so the test on its left keeps parts->router()
        // from being reached through a null pointer.
        if (!control || !parts->router()) {
            unified_log(LogLevel::Warn, "[handover] step1 channel " + channel_id + " not found in agent " + agent_id);
            co_return Unexpected("Channel " + channel_id + " not found in agent " + agent_id);
        }
        snapshot = co_await build_snapshot_from_channel_state(control->started_provider_id(), control->live_cells());
        // The agent's other channels are collected as well, because step5b must look for this
        // session in their routers after the map lock is gone.
        for (const auto& [id, instance] : agent->second.channels)
            if (auto* p = dynamic_cast<ChannelParts*>(instance.bot.get()); p && p->router())
                all.push_back({id, p->router(), p->health(), p->consumers()});
        router = parts->router();
        health = parts->health();
        adapter = control->adapter();
        agent_workspace = agent->second.workspace_path;
        last_active = agent->second.last_active_channel;
        last_private = agent->second.last_active_private_target;
    }
    unified_log(LogLevel::Info, "[handover] step1 channel resolved");
    // Compared in normalized form, so two spellings of one folder that normalize alike are
    // accepted. The binding made later stores the path as the request spelled it.
    if (core::workspace_path::normalize_workspace_path_identity(agent_workspace) != core::workspace_path::normalize_workspace_path_identity(workspace_path)) {
        unified_log(LogLevel::Warn, "[handover] workspace mismatch: agent=" + agent_workspace + " request=" + workspace_path);
        co_return Unexpected("Workspace mismatch: agent workspace = " + agent_workspace +
                             ", session workspace = " + workspace_path);
    }

    // The target chat and its binding now.
    std::string key;
    {
        auto guard = co_await router->mutex.lock();
        // A blank key counts as none: "  " trims to nothing and falls back to the most recent
        // chat, while " k " is looked up as "k". An explicit key that the router does not know is
        // an error and does not fall back.
        const std::string explicit_key = session_key ? std::string(trim_ascii(*session_key)) : std::string();
        if (!explicit_key.empty()) {
            if (!router->router.has_peer_session(explicit_key)) {
                unified_log(LogLevel::Warn, "[handover] explicit sessionKey not found in channel router: channel=" + channel_id +
                                                " key=" + explicit_key);
                co_return Unexpected("目标聊天不存在或已离线：" + explicit_key);
            }
            key = explicit_key;
        } else {
            unified_log(LogLevel::Warn, "[handover] missing explicit sessionKey; falling back to most recent peer_session for channel " +
                                            channel_id);
            auto recent = router->router.most_recent_peer_session_key();
            if (!recent) {
                unified_log(LogLevel::Warn, "[handover] no prior peer_session for channel " + channel_id);
                co_return Unexpected(std::string("Channel 没有最近活跃的对话；请先在 IM 端发一条消息建立会话"));
            }
            key = *recent;
        }
    }
    unified_log(LogLevel::Info, "[handover] step2 target_session_key=" + key);
    // The binding as it stands before the waits on the sidecar and the freeze. Step5 compares the
    // router against this copy, and it may be empty if the chat lost its binding since the key was
    // chosen.
    std::optional<PeerSession> prior;
    {
        auto guard = co_await router->mutex.lock();
        prior = router->router.peer_session_snapshot(key);
    }

    // Whether the session's sidecar already runs is only logged.
    {
        auto present = ctx.sidecars->has_session_sidecar(session_id);
        // An error from the lookup does end the handover. No owner has been attached yet, so there
        // is nothing to give back.
        if (!present) {
            unified_log(LogLevel::Warn, "[handover] step3 manager lock poisoned: " + present.error());
            co_return Unexpected(present.error());
        }
        unified_log(LogLevel::Info, "[handover] step3 session " + sid + " sidecar_present=" + (*present ? "true" : "false"));
    }

    // The chat's owner joins the desktop session's sidecar.
    auto ensured = co_await sidecar::ensure_session_sidecar_with_lifecycle(ctx.sidecars, session_id, workspace_path,
                                                                          sidecar::SidecarOwner::agent(key));
    if (!ensured) {
        unified_log(LogLevel::Warn, "[handover] step4 ensure_session_sidecar failed for session " + sid + ": " + ensured.error());
        co_return Unexpected("Failed to attach Agent owner: " + ensured.error());
    }
    const std::uint16_t port = ensured->port;
    unified_log(LogLevel::Info, "[handover] step4 Agent owner attached to session " + sid + " (port=" + std::to_string(port) +
                                    ", is_new=" + (ensured->is_new ? "true" : "false") + ")");

    // The chat's previous session keeps the settings it ran with.
    const bool replaces_session = prior && prior->session_id != session_id;
    // False when the chat already holds this session. Freezing would then hit the session being
    // handed over, and the release in step6 would take away the very ownership attached in step4,
    // since both use the same session and key.
    if (replaces_session) {
        const std::string prior_short = short_id(prior->session_id);
        Result<void> frozen;
        // With a port, the running sidecar is asked to freeze its own session. Port 0 means there
        // is none to ask, so the channel's snapshot is written into the session's entry in
        // sessions.json instead.
        if (prior->sidecar_port != 0) {
            frozen = co_await freeze_current_via_sidecar(router->router.client(), prior->sidecar_port,
                                                         prior->metadata_birth_pending, prior->metadata_indexed);
            if (frozen)
                unified_log(LogLevel::Info, "[handover] step4b froze prior session " + prior_short + " via sidecar port " +
                                                std::to_string(prior->sidecar_port));
        } else {
            auto outcome = co_await freeze_via_file_lock_status(ctx.dirs.home_data(), prior->session_id, snapshot);
            // `frozen` starts out as success, so Frozen and the two skips let the handover go on.
            // An error from the edit, or a missing entry for a session marked as indexed, is put
            // into it and ends the handover below.
            auto judged = outcome ? resolve_peer_file_lock_freeze_outcome(*outcome, prior->metadata_birth_pending,
                                                                          prior->metadata_indexed, prior->session_id)
                                  : Result<PeerFileLockFreezeOutcome>(Unexpected(outcome.error()));
            if (!judged) {
                frozen = Unexpected(judged.error());
            } else if (*judged == PeerFileLockFreezeOutcome::Frozen) {
                unified_log(LogLevel::Info, "[handover] step4b froze idle prior session " + prior_short + " via file lock");
            } else if (*judged == PeerFileLockFreezeOutcome::SkippedBirthPending) {
                unified_log(LogLevel::Info, "[handover] step4b skipped freeze for birth-pending prior session " + prior_short +
                                                " missing from SessionStore");
            } else {
                unified_log(LogLevel::Info, "[handover] step4b skipped freeze for unindexed prior peer session " + prior_short +
                                                " missing from SessionStore");
            }
        }
        if (!frozen) {
            // Given back before the error is returned; otherwise the session's sidecar would keep
            // an owner for a chat that was not bound to it. The chat's old binding has not been
            // touched at this point.
            release_owner(ctx.sidecars, session_id, key);
            unified_log(LogLevel::Warn, "[handover] step4b freeze prior session " + prior_short +
                                            " failed; target owner released: " + frozen.error());
            co_return Unexpected("Failed to freeze prior channel session: " + frozen.error());
        }
    }

    // Rebind, unless a message or another handover changed the binding meanwhile.
    HandoverResult result;
    result.session_key = key;
    {
        auto guard = co_await router->mutex.lock();
        // The check and the insert share one hold of the lock, so the binding cannot change
        // between them. If the chat went from session A to B during the freeze, the router shows B
        // against A in `prior`, and the handover gives up without overwriting B.
        if (!same_binding(prior, router->router.peer_session_snapshot(key))) {
            release_owner(ctx.sidecars, session_id, key);
            unified_log(LogLevel::Warn, "[handover] step5 binding changed while freezing; target owner released key=" + key);
            co_return Unexpected(std::string("Channel binding changed during handover; please retry."));
        }
        auto [type, source_id] = parse_session_key(key);
        PeerSession bound;
        bound.session_key = key;
        bound.session_id = session_id;
        bound.workspace = workspace_path;
        bound.source_id = source_id;
        // The names are carried over from the chat's previous binding. Without a display name the
        // source id takes its place, so the field is filled either way; the last sender may stay
        // empty.
        bound.source_display_name = prior && prior->source_display_name ? prior->source_display_name : std::optional(source_id);
        bound.last_sender_name = prior ? prior->last_sender_name : std::nullopt;
        bound.last_active = runtime::now();
        // The count starts afresh with the new binding, while the names above survive it.
        bound.message_count = 0;
        bound.sidecar_port = port;
        bound.source_type = type;
        // These flags decide how a later freeze through the file treats a missing entry: not
        // birth-pending and indexed makes it an error, where other values would let it be skipped.
        bound.metadata_birth_pending = false;
        bound.metadata_indexed = true;
        router->router.insert_peer_session(std::move(bound));
    }
    unified_log(LogLevel::Info, "[handover] step5 peer_session upserted: chat_id=" + std::string(parse_session_key(key).second) +
                                    " prior_session=" + (prior ? short_id(prior->session_id) : std::string("none")));
    if (health) co_await persist_router_active_sessions(*health, *router, "handover-upsert");
    // A consumer started for the old session or port no longer fits the binding. Going from port
    // 4001 to 4002 with the same session is enough to cancel it; if both are unchanged, the
    // running consumer is kept.
    if (prior && (prior->session_id != session_id || prior->sidecar_port != port)) {
        ChannelRuntimeRefs* target = nullptr;
        for (auto& refs : all)
            if (refs.channel_id == channel_id) target = &refs;
        if (target && co_await cancel_consumer(target->consumers, key))
            unified_log(LogLevel::Info, "[handover] step5 cancelled stale target ImEventConsumer for " + key);
    }

    // No other chat of the agent stays bound to this session.
    std::size_t removed_count = 0;
    for (auto& refs : all) {
        std::vector<PeerSession> removed;
        {
            auto guard = co_await refs.router->mutex.lock();
            std::vector<std::string> keys;
            // The exception is the pair of target channel and key, so this session under another
            // key, or in another channel, counts as stale. The keys are gathered first and removed
            // in a second loop, so the router is not changed while its sessions are being walked.
            for (const auto& s : refs.router->router.active_sessions())
                if (s.session_id == session_id && !(refs.channel_id == channel_id && s.session_key == key)) keys.push_back(s.session_key);
            for (const auto& k : keys) {
                // Copied before the removal: the record's session id and key are still needed to
                // cancel the consumer and release the owner once the lock is gone.
                if (auto peer = refs.router->router.peer_session_snapshot(k)) removed.push_back(*peer);
                refs.router->router.remove_peer_session(k);
            }
        }
        // Nothing was removed from this channel, so its saved list of sessions needs no rewrite.
        if (removed.empty()) continue;
        if (refs.health) co_await persist_router_active_sessions(*refs.health, *refs.router, "handover-remove-stale-binding");
        for (const auto& record : removed) {
            ++removed_count;
            if (co_await cancel_consumer(refs.consumers, record.session_key))
                unified_log(LogLevel::Info, "[handover] step5b cancelled stale ImEventConsumer for " + record.session_key);
            // The owner is named by the removed chat's own key, so that chat's hold on the sidecar
            // is what goes. A failure is logged and the loop goes on with the next record.
            auto released = sidecar::release_session_sidecar(*ctx.sidecars, record.session_id,
                                                             sidecar::SidecarOwner::agent(record.session_key));
            if (released)
                unified_log(LogLevel::Info, "[handover] step5b removed stale channel binding " + record.session_key +
                                                " from session " + short_id(record.session_id) +
                                                " (sidecar_stopped=" + (*released ? "true" : "false") + ")");
            else
                unified_log(LogLevel::Warn, "[handover] step5b release stale binding " + record.session_key +
                                                " failed: " + released.error());
        }
    }
    if (removed_count > 0)
        unified_log(LogLevel::Info, "[handover] step5b removed " + std::to_string(removed_count) +
                                        " stale binding(s) for session " + sid);

    // The agent last talked here.
    if (last_active) co_await last_active->set(LastActiveChannel{channel_id, key, last_active_at_text(runtime::wall_now())});
    // Group chats become the last active channel but not the private target. The binding is read
    // again here, and if it has gone in the meantime the answer stays false.
    bool private_chat = false;
    {
        auto guard = co_await router->mutex.lock();
        auto peer = router->router.peer_session_snapshot(key);
        private_chat = peer && peer->source_type != ImSourceType::Group;
    }
    if (private_chat && last_private) co_await last_private->set(LastActivePrivateTarget{channel_id, key, last_active_at_text(runtime::wall_now())});
    unified_log(LogLevel::Info, "[handover] step5c lastActiveChannel updated: agent=" + agent_id + " channel=" + channel_id +
                                    " session_key=" + key);
    if (ctx.app) {
        OrderedJson payload = OrderedJson::object();
        payload["agentId"] = agent_id;
        payload["channelId"] = channel_id;
        payload["event"] = "handover";
        (void)ctx.app->emit_all("agent:status-changed", payload);
    }

    // The chat no longer holds its previous session's sidecar.
    if (replaces_session) {
        // Done after the swap: until then the chat still depends on its previous session, so an
        // earlier failure leaves it with both the old binding and that sidecar's owner.
        auto released = sidecar::release_session_sidecar(*ctx.sidecars, prior->session_id, sidecar::SidecarOwner::agent(key));
        if (released)
            unified_log(LogLevel::Info, "[handover] step6 released prior Agent owner from " + short_id(prior->session_id) +
                                            " (sidecar_stopped=" + (*released ? "true" : "false") + ")");
        else
            unified_log(LogLevel::Warn, "[handover] step6 release_session_sidecar(" + short_id(prior->session_id) +
                                            ") failed: " + released.error());
    }

    // The chat is told.
    const std::string chat = std::string(parse_session_key(key).second);
    unified_log(LogLevel::Info, "[handover] step7 sending notification to chat=" + chat + " via adapter");
    // The handover already stands here. A missing adapter is treated like a failed send: it is
    // logged, and `notified` is not set.
    Result<void> sent = adapter ? co_await adapter->send_message(chat, "当前会话切换至「" + sid + "」")
                                : Result<void>(Unexpected(std::string("channel has no adapter")));
    if (sent) {
        unified_log(LogLevel::Info, "[handover] step7 notification sent");
        result.notified = true;
    } else {
        unified_log(LogLevel::Warn, "[handover] step7 notification send failed: " + sent.error());
    }
    unified_log(LogLevel::Info, "[handover] done: session=" + sid + " now bound to " + key +
                                    " (notified=" + (result.notified ? "true" : "false") + ")");
    co_return result;
}

// The session key alone decides which chat gets a new session; `old_session_id` serves the log
// lines. The result is the id of the new session.
runtime::awaitable<Result<std::string>> session_new_with_surface_migration(const ImBackground& ctx,
                                                                           std::string old_session_id,
                                                                           std::string session_key) {
    unified_log(LogLevel::Info, "[handover] surface migration: session=" + short_id(old_session_id) + " key=" + session_key);
    if (!ctx.agents) co_return Unexpected(std::string("Agent state unavailable"));
    if (!ctx.sidecars) co_return Unexpected(std::string("Sidecar manager unavailable"));
    std::vector<std::string> parts_of_key;
    // Splits at each colon and keeps empty parts: "a::b" gives "a", "" and "b", and a text without
    // a colon gives one part. The piece after the last colon is added before the loop ends.
    for (std::size_t start = 0;;) {
        auto colon = session_key.find(':', start);
        parts_of_key.push_back(session_key.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // "agent:a1:x:private:7" has five parts and names the agent "a1"; "im:x:private:7" is refused.
    // Further colons in the tail just add parts and are accepted.
    if (parts_of_key.size() < 5 || parts_of_key[0] != "agent")
        co_return Unexpected("Invalid session_key format: " + session_key);
    const std::string agent_id = parts_of_key[1];

    SessionRouterHandle found;
    std::shared_ptr<HealthManager> found_health;
    OwnedSessionSnapshot snapshot;
    {
        auto guard = co_await ctx.agents->mutex.lock();
        auto agent = ctx.agents->agents.find(agent_id);
        if (agent == ctx.agents->agents.end()) co_return Unexpected("Agent " + agent_id + " not found (channel may be offline)");
        for (const auto& [id, instance] : agent->second.channels) {
            auto* parts = dynamic_cast<ChannelParts*>(instance.bot.get());
            auto control = control_view_of(instance.bot);
            if (!parts || !parts->router() || !control) continue;
            bool binds = false;
            {
                // The router lock is taken inside the agents lock. Code that needs both must keep
                // this order, since taking them the other way round could deadlock with this loop.
                auto router_guard = co_await parts->router()->mutex.lock();
                binds = parts->router()->router.has_peer_session(session_key);
            }
            if (!binds) continue;
            // Built while the agents lock still holds the channel in place, and just for the
            // channel that binds the key; the search stops at this first match.
            snapshot = co_await build_snapshot_from_channel_state(control->started_provider_id(), control->live_cells());
            found = parts->router();
            found_health = parts->health();
            break;
        }
    }
    // Reached with no match when the agent runs but none of its usable channels has the chat in
    // its router.
    if (!found) co_return Unexpected("No active channel binds session_key " + session_key + "; cannot migrate");
    Result<std::string> reset;
    {
        // Held through the whole reset, including its waits, so others that take this lock do not
        // see the chat halfway between two sessions. The agents lock has already been released, so
        // the agent map stays usable meanwhile.
        auto guard = co_await found->mutex.lock();
        reset = co_await reset_session(found->router, session_key, ctx.sidecars, file_lock_session_freeze(ctx.dirs.home_data(), std::move(snapshot)));
    }
    if (!reset) co_return Unexpected(reset.error());
    // Saved at once, as the chat's own /new does: a restart must not bring the tab's old session
    // back to the chat.
    if (found_health) co_await persist_router_active_sessions(*found_health, *found, "surface-migration");
    unified_log(LogLevel::Info, "[handover] surface migration done: " + short_id(old_session_id) + " → " + short_id(*reset));
    co_return *reset;
}

} // namespace pm::im
