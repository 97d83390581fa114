/*
 * Runs a channel's periodic heartbeat: on a timer tick or an outside wake it asks the sidecar of a
 * private chat whether anything needs attention and pushes the answer to that chat. run_loop()
 * decides when, run_once() decides whether, by settings, active hours, transport gate and a
 * one-at-a-time flag, and turn() does the work. Inside a turn the peer's session lock is held to
 * the end, while the shared router's mutex is taken only for short steps, so router state is read
 * again before it is relied on. Each run's bool feeds the loop's error count, which pauses the
 * heartbeat when it grows too high.
 */
#include "im/router/heartbeat.hpp"

#include "core/logger.hpp"
#include "im/adapter/reply_router.hpp"
#include "im/router/session_identity.hpp"
#include "im/router/sidecar_ensure.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "pm/time_arithmetic.hpp"

#include <charconv>
#include <ctime>
#include <date/tz.h>

namespace pm::im {
namespace {

using core::LogLevel;
using core::unified_log;

// Upper bound on the HTTP call in turn(). The peer's session lock stays held for that whole wait,
// so a longer limit also blocks other users of that lock for longer.
constexpr auto kHeartbeatTimeout = std::chrono::seconds(330);
// Ends in "Current time: " because heartbeat_prompt() appends the timestamp straight after it.
constexpr std::string_view kPromptHead =
    "This is a heartbeat from the system.\nRead HEARTBEAT.md if it exists (workspace context). Follow it strictly.\n"
    "Do not infer or repeat old tasks from prior chats.\nIf there is nothing that needs attention, reply exactly: "
    "HEARTBEAT_OK\nIf something needs attention, do NOT include \"HEARTBEAT_OK\"\n\nCurrent time: ";

// Accepts decimal digits with one optional leading plus: "+7" gives 7, while "", "+", "-1" and "
// 7" give none. A number past 32 bits, such as 4294967296, makes from_chars report an error and
// gives none as well.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string hb_first8(const std::string& id) { return id.substr(0, std::min<std::size_t>(8, id.size())); }

// The limit counts bytes, not characters; utf8_floor chooses the cut so that multi-byte text is
// not split inside a character.
std::string hb_cut_bytes(const std::string& text, std::size_t limit) {
    return text.substr(0, utf8_floor(text, limit));
}

// Counts the runner in flight on the transport gate for as long as it lives.
class GateEntry {
public:
    // A null gate is allowed and means there is nothing to count on. The shared_ptr keeps the gate
    // alive until the destructor has taken the count back.
    explicit GateEntry(std::shared_ptr<ChannelModelWorkGate> gate) : gate_(std::move(gate)) {
        if (gate_) gate_->in_flight.fetch_add(1, std::memory_order_acq_rel);
    }
    ~GateEntry() {
        if (gate_) gate_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
    }
    // A copy would run the destructor's decrement a second time for a single increment and leave
    // the count too low.
    GateEntry(const GateEntry&) = delete;
    GateEntry& operator=(const GateEntry&) = delete;

private:
    std::shared_ptr<ChannelModelWorkGate> gate_;
};

// Any reason other than the plain timer counts as high priority. Such a wake ignores the enabled
// switch and the active hours, and waits for a running heartbeat instead of giving way to it.
bool high_priority(const HeartbeatWake& w) { return w.reason.kind != WakeReason::Kind::Interval; }

} // namespace

// Turns "H:M" into minutes since midnight: "08:30" gives 8 * 60 + 30 = 510, and "24:00" gives
// 1440, which works as an end of day. Text without exactly two numeric parts, such as "8" or
// "08:30:00", gives none.
std::optional<std::uint32_t> parse_hhmm(std::string_view text) {
    const auto parts = split(text, ':');
    if (parts.size() != 2) return std::nullopt;
    const auto h = parse_u32(parts[0]);
    const auto m = parse_u32(parts[1]);
    if (!h || !m) return std::nullopt;
    return *h * 60 + *m;
}

// The start is inclusive and the end exclusive, both read as wall-clock time in the configured
// zone. Taking `now` as a parameter lets a caller ask about any instant.
bool is_in_active_hours_at(const ActiveHours& hours, std::chrono::system_clock::time_point now) {
    const date::time_zone* zone = nullptr;
    try {
        // locate_zone throws for a name the time zone database does not have. The heartbeat then
        // counts as active, so a mistyped zone does not silence it.
        zone = date::locate_zone(hours.timezone);
    } catch (const std::exception&) {
        unified_log(LogLevel::Warn, "[heartbeat] Invalid timezone '" + hours.timezone + "', assuming active");
        return true;
    }
    const auto local = zone->to_local(std::chrono::time_point_cast<std::chrono::seconds>(now));
    const auto day = date::floor<date::days>(local);
    const auto minutes = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::minutes>(local - day).count());
    // A bound that cannot be parsed falls back to its end of the day, 0 or 1440, and so stops
    // limiting that side. If both are unreadable the whole day is active.
    const std::uint32_t start = parse_hhmm(hours.start).value_or(0);
    const std::uint32_t end = parse_hhmm(hours.end).value_or(1440);
    // Equal bounds land here and give an empty window, so no minute is active: 540 <= m and m <
    // 540 cannot both hold.
    if (start <= end) return start <= minutes && minutes < end;
    // The window runs past midnight. With 22:00 to 06:00 the bounds are 1320 and 360: 23:30 is
    // 1410 and passes the first test, 05:00 is 300 and passes the second, and 12:00 is 720 and
    // fails both.
    return minutes >= start || minutes < end;
}

bool is_in_active_hours(const ActiveHours& hours) { return is_in_active_hours_at(hours, runtime::wall_now()); }

// The event's target is carried over as it is. Without one, turn() falls back to the latest
// private peer.
HeartbeatWake wake_for_pending_cron_event(const PendingCronEvent& event) {
    return HeartbeatWake{event.target_session_key, WakeReason::cron_complete(event.task_id, event.content)};
}

// Gives at most one event, the first in queue order that fits the session; an event without a
// target fits any session. Shipping one at a time lets turn() acknowledge exactly that event after
// its push and then wake itself for the next. The caller must hold the mutex of the queue.
std::vector<PendingCronEvent> snapshot_pending_cron_event_for_session(const std::deque<PendingCronEvent>& pending,
                                                                      const std::string& key) {
    for (const auto& e : pending)
        if (!e.target_session_key || *e.target_session_key == key) return {e};
    return {};
}

// Formats the local time of the machine, which need not be the zone of the active hours, and adds
// its UTC offset so the reader can place it.
std::string heartbeat_prompt(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &tm);
    const long offset = tm.tm_gmtoff / 60;
    char zone[16];
    // The sign is printed apart from the digits, because the hour part alone would lose it for
    // offsets under an hour. An offset of 19800 seconds is 330 minutes and prints as +05:30; -210
    // minutes prints as -03:30.
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
    return std::string(kPromptHead) + stamp + " (" + zone + ")";
}

// `pending`, `transport_gate` and `wake_sender` may be null: the runner then ships no cron events,
// skips the gate checks, or sends no follow-up wake. The configuration goes into a cell, so each
// run and each pass of the loop reads its current value.
HeartbeatRunner::HeartbeatRunner(std::string label, std::string host_interaction, HeartbeatConfig config,
                                 HeartbeatAiCells ai, std::shared_ptr<PendingCronEvents> pending,
                                 std::shared_ptr<ChannelModelWorkGate> transport_gate, HeartbeatWakeSender wake_sender)
    : label_(std::move(label)),
      host_interaction_(std::move(host_interaction)),
      config_(make_cell(std::move(config))),
      ai_(std::move(ai)),
      pending_(std::move(pending)),
      gate_(std::move(transport_gate)),
      wake_sender_(std::move(wake_sender)) {}

awaitable<std::optional<std::string>> HeartbeatRunner::last_error() {
    auto guard = co_await last_error_mutex_.lock();
    co_return last_error_;
}

// None clears the stored error. run_loop() takes the value out when it reports a pause; a
// successful turn leaves it in place.
awaitable<void> HeartbeatRunner::set_last_error(std::optional<std::string> error) {
    auto guard = co_await last_error_mutex_.lock();
    last_error_ = std::move(error);
}

// Returns false only for a failed turn or a high-priority wake that waited too long. Every skip
// returns true, so in run_loop() a skipped run resets the error count just as a successful one
// does.
awaitable<bool> HeartbeatRunner::run_once(const HeartbeatChannel& channel, HeartbeatWake wake) {
    // One copy of the settings serves the whole run, so a change made meanwhile takes effect from
    // the next run on.
    const HeartbeatConfig config = co_await config_->get();
    if (!high_priority(wake)) {
        if (!config.enabled) {
            unified_log(LogLevel::Debug, "[heartbeat] Skipped: disabled");
            co_return true;
        }
        if (config.active_hours && !is_in_active_hours(*config.active_hours)) {
            unified_log(LogLevel::Debug, "[heartbeat] Skipped: outside active hours");
            co_return true;
        }
    }
    if (gate_ && !gate_->is_open()) {
        unified_log(LogLevel::Debug, "[heartbeat] Skipped: channel transport is reconnecting");
        co_return true;
    }
    // Counted before the gate is looked at again: the gate may close between the first check and
    // the increment, and the second check catches that. The count drops when this coroutine ends,
    // whichever way it returns.
    GateEntry entry(gate_);
    if (gate_ && !gate_->is_open()) {
        unified_log(LogLevel::Debug, "[heartbeat] Skipped: channel transport is reconnecting");
        co_return true;
    }
    if (!high_priority(wake)) {
        // A timer heartbeat gives way at once when another run is active, since the next tick will
        // come anyway. Test and set happen under one lock, so two runs cannot both claim the flag.
        auto guard = co_await executing_mutex_.lock();
        if (executing_) {
            unified_log(LogLevel::Debug, "[heartbeat] Skipped: previous heartbeat still executing");
            co_return true;
        }
        executing_ = true;
    } else {
        // A high-priority wake polls for the flag every 500 ms and gives up after 60 seconds. The
        // guard ends before each sleep; otherwise the running heartbeat could not take the mutex
        // to clear the flag.
        const auto started = runtime::now();
        while (true) {
            {
                auto guard = co_await executing_mutex_.lock();
                if (!executing_) {
                    executing_ = true;
                    break;
                }
            }
            if (runtime::now() - started > std::chrono::seconds(60)) {
                unified_log(LogLevel::Warn, "[heartbeat] High-priority wake timed out waiting for concurrent execution");
                co_return false;
            }
            co_await runtime::sleep_for(std::chrono::milliseconds(500));
        }
    }
    // The flag, not its mutex, marks the run as active during the turn, so others can look at it
    // and skip or time out instead of blocking on the mutex.
    const bool ok = co_await turn(channel, wake, config);
    {
        auto guard = co_await executing_mutex_.lock();
        executing_ = false;
    }
    co_return ok;
}

// Performs one heartbeat for one peer: choose the peer, lock its session, bring its sidecar up,
// post the prompt and deal with the reply. `wake` selects the peer and sets the priority flag in
// the request.
awaitable<bool> HeartbeatRunner::turn(const HeartbeatChannel& channel, const HeartbeatWake& wake, const HeartbeatConfig& config) {
    std::optional<HeartbeatPeerTarget> target;
    {
        auto guard = co_await channel.router->mutex.lock();
        // A wake with a target is bound to that peer: if the peer is gone, the turn is skipped and
        // not redirected to the latest chat. A missing peer counts as success in both cases,
        // because no heartbeat was attempted.
        target = wake.target_session_key ? channel.router->router.get_private_peer_session_target(*wake.target_session_key)
                                         : channel.router->router.latest_private_peer_session_target();
    }
    if (!target) {
        if (!wake.target_session_key)
            unified_log(LogLevel::Debug, "[heartbeat] No private peer sessions for " + label_ + ", skipping");
        else
            unified_log(LogLevel::Warn, "[heartbeat] Explicit private target missing for " + label_ + " agent=" + channel.agent_id +
                                            " session_key=" + *wake.target_session_key + " reason=" +
                                            std::string(wake.reason.log_name()) + ", skipping");
        co_return true;
    }
    const std::string key = target->session_key;
    std::shared_ptr<runtime::AsyncMutex> session_lock;
    {
        auto guard = co_await channel.session_locks->mutex.lock();
        // Creates the session's lock on first use. The shared_ptr copy keeps the lock alive
        // independently of the map, and the map's mutex is released before waiting on it, so a
        // busy session does not hold up lookups for others.
        auto& slot = channel.session_locks->locks[key];
        if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
        session_lock = slot;
    }
    // Held until the turn returns, so the sidecar setup, the HTTP call and the push to the chat
    // form one unit towards other holders of this lock.
    auto held = co_await session_lock->lock();
    unified_log(LogLevel::Debug, "[heartbeat] Acquired peer lock for " + key);

    // Read after the wait for the session lock, which may have been long, so the turn works with
    // the settings in force when it really starts.
    const std::string runtime_type = co_await ai_.runtime->get();
    const auto runtime_config = co_await ai_.runtime_config->get();
    std::optional<std::string> runtime_source;
    if (runtime_config && runtime_config->get().is_object())
        if (auto s = runtime_config->get().find("source"); s != runtime_config->get().end() && s->is_string())
            runtime_source = s->get<std::string>();
    // Filled by the identity check and handed to prepare_ensure_sidecar() below. An empty session
    // id means the check recorded nothing, and a null pointer is passed instead.
    SessionEntrySeen seen;
    {
        std::optional<SessionIdChange> reset;
        {
            auto guard = co_await channel.router->mutex.lock();
            // Must come before the sidecar is prepared: a session made for another runtime or
            // source is reset here first, so the steps below work with the new session id.
            auto drift = co_await check_and_reset_on_runtime_identity_drift(channel.router->router, key, runtime_type,
                                                                           runtime_source, channel.supervisor, &seen);
            if (!drift) {
                unified_log(LogLevel::Error, "[heartbeat] Could not reconcile Session identity for " + key + ": " + drift.error());
                co_return false;
            }
            reset = *drift;
        }
        if (reset) {
            unified_log(LogLevel::Info, "[heartbeat] Runtime drift reset peer " + key + " before heartbeat: " + hb_first8(reset->first) +
                                            " -> " + hb_first8(reset->second) + " (" + runtime_type + ")");
            co_await persist_router_active_sessions(*channel.health, *channel.router, "heartbeat-runtime-drift");
        }
    }
    std::uint16_t port = 0;
    bool is_new = false;
    {
        PrepareEnsureResult prepared;
        {
            auto guard = co_await channel.router->mutex.lock();
            prepared = co_await prepare_ensure_sidecar(channel.router->router, key, channel.supervisor,
                                                       seen.session_id.empty() ? nullptr : &seen);
        }
        if (auto* ready = std::get_if<EnsureReady>(&prepared)) {
            port = ready->port;
        } else {
            // The router's mutex is free while the sidecar is being created, so a slow start does
            // not stall other chats. The result is entered into the router afterwards under a
            // fresh lock.
            auto info = std::get<EnsureSidecarInfo>(prepared).with_runtime_identity(runtime_type, runtime_source);
            auto created = co_await create_sidecar_blocking(info, channel.supervisor);
            if (!created) {
                unified_log(LogLevel::Warn, "[heartbeat] Failed to ensure sidecar for " + key + ": " + created.error());
                co_return false;
            }
            auto guard = co_await channel.router->mutex.lock();
            commit_ensure_sidecar(channel.router->router, key, info, created->port, channel.supervisor.get());
            port = created->port;
            is_new = created->is_new;
        }
        co_await persist_router_active_sessions(*channel.health, *channel.router, "heartbeat-ensure-sidecar");
    }
    // Only a newly started sidecar is given the provider, model and MCP settings here; one that
    // was already running is used as it is.
    if (is_new) {
        const auto provider_env = co_await ai_.provider_env->get();
        const auto model = co_await ai_.model->get();
        const auto mcp = co_await ai_.mcp_servers_json->get();
        {
            auto guard = co_await channel.router->mutex.lock();
            co_await sync_ai_config(channel.router->router, port, runtime_type,
                                    runtime_config ? std::optional<Json>(runtime_config->get()) : std::nullopt,
                                    provider_env ? std::optional<Json>(provider_env->get()) : std::nullopt, model, mcp);
        }
        unified_log(LogLevel::Info, "[heartbeat] Woke up sidecar for " + key + " on port " + std::to_string(port));
    }
    {
        auto guard = co_await channel.router->mutex.lock();
        channel.router->router.touch_session_activity(key);
    }
    co_await persist_router_active_sessions(*channel.health, *channel.router, "heartbeat-touch");

    std::vector<PendingCronEvent> shipped;
    if (pending_) {
        auto guard = co_await pending_->mutex.lock();
        // The event is copied and stays in the queue. It is removed only after its result has been
        // pushed, so a turn that fails before then leaves it for a later one.
        shipped = snapshot_pending_cron_event_for_session(pending_->events, key);
        if (!shipped.empty()) {
            std::size_t count = 0;
            // Counts the events that fit this session for the log line only; the condition has to
            // match the one in snapshot_pending_cron_event_for_session().
            for (const auto& e : pending_->events) count += (!e.target_session_key || *e.target_session_key == key) ? 1 : 0;
            unified_log(LogLevel::Info, "[heartbeat] Shipping cron event task_id=" + shipped[0].task_id + " to sidecar for session " +
                                            key + " (1 of " + std::to_string(count) + " pending for this session)");
        }
    }
    // The router was unlocked between the steps above, so the binding may have been dropped or
    // moved to another port since. Both cases end the turn as failed before anything is sent to a
    // sidecar that no longer belongs to this peer.
    std::optional<PeerSession> binding;
    {
        auto guard = co_await channel.router->mutex.lock();
        binding = channel.router->router.peer_session_snapshot(key);
    }
    if (!binding) {
        unified_log(LogLevel::Warn, "[heartbeat] Peer binding disappeared before dispatch for " + key);
        co_return false;
    }
    if (binding->sidecar_port != port) {
        unified_log(LogLevel::Warn, "[heartbeat] Peer binding rotated before dispatch for " + key + " (ensured_port=" +
                                        std::to_string(port) + ", current_port=" + std::to_string(binding->sidecar_port) + ")");
        co_return false;
    }
    OrderedJson body = OrderedJson::object();
    body["prompt"] = heartbeat_prompt(runtime::wall_now());
    body["source"] = target->source;
    body["sourceId"] = target->source_id;
    body["ackMaxChars"] = config.ack_max_chars.value_or(300);
    body["isHighPriority"] = high_priority(wake);
    body["runtime"] = runtime_type;
    body["runtimeConfig"] = runtime_config ? to_ordered_json(runtime_config->get()) : OrderedJson(nullptr);
    body["hostInteraction"] = OrderedJson{{"askUserQuestion", host_interaction_}};
    // Taken from the same snapshot as the session id used after the reply, so the flag sent and
    // the flag consumed belong to one session.
    body["metadataBirthPending"] = binding->metadata_birth_pending;
    body["pendingCronEvents"] = OrderedJson::array();
    for (const auto& e : shipped) body["pendingCronEvents"].push_back(pending_cron_event_json(e));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/im/heartbeat";
    unified_log(LogLevel::Debug, "[heartbeat] Calling " + url + " (reason=\"" + std::string(wake.reason.log_name()) + "\")");
    auto reply = co_await http_client_.post(port, "/api/im/heartbeat", "application/json", dump_compact(body), kHeartbeatTimeout);
    if (!reply) {
        unified_log(LogLevel::Warn, "[heartbeat] HTTP call failed: " + reply.error());
        co_await set_last_error("HTTP call failed: " + reply.error());
        co_return false;
    }
    // A body that is not JSON becomes a null value, which fails the object test below and is
    // reported like any other misshapen reply.
    const Json parsed = parse_json(reply->body).value_or(Json());
    // "status" must be a string; "text" may be missing or null and "messageEnqueued" may be
    // missing. The reads further down depend on this check, because the JSON library throws when a
    // value has another type than the one asked for.
    const bool shaped = parsed.is_object() && parsed.contains("status") && parsed["status"].is_string() &&
                        (!parsed.contains("text") || parsed["text"].is_string() || parsed["text"].is_null()) &&
                        (!parsed.contains("messageEnqueued") || parsed["messageEnqueued"].is_boolean());
    const std::string status_text = std::to_string(reply->status);
    if (!shaped) {
        unified_log(LogLevel::Warn, "[heartbeat] Failed to parse response: not a heartbeat response (status=" + status_text +
                                        ", body=" + hb_cut_bytes(reply->body, 300) + ")");
        co_await set_last_error("Response parse error (status=" + status_text + ")");
        co_return false;
    }
    // The flag is consumed only when the sidecar says the message was enqueued; otherwise it stays
    // pending and is sent again with the next turn. Comparing the session id keeps a late reply
    // from consuming the flag of a session that replaced this one.
    if (binding->metadata_birth_pending && parsed.value("messageEnqueued", false)) {
        bool consumed = false;
        {
            auto guard = co_await channel.router->mutex.lock();
            consumed = channel.router->router.mark_metadata_birth_consumed_if_session(key, binding->session_id);
        }
        if (consumed) {
            co_await persist_router_active_sessions(*channel.health, *channel.router, "heartbeat-birth-consumed");
            unified_log(LogLevel::Info, "[heartbeat] Consumed metadata birth after Sidecar accepted turn for " + key + " (" +
                                            binding->session_id + ")");
        } else {
            unified_log(LogLevel::Warn, "[heartbeat] Ignored metadata birth ACK for stale session " + key + " (" + binding->session_id + ")");
        }
    }
    const std::string status = parsed["status"].get<std::string>();
    const std::optional<std::string> text =
        parsed.contains("text") && parsed["text"].is_string() ? std::optional<std::string>(parsed["text"].get<std::string>()) : std::nullopt;
    bool ok = true;
    bool cascade = false;
    if (status == "silent") {
        unified_log(LogLevel::Debug, "[heartbeat] AI responded HEARTBEAT_OK (silent)");
    } else if (status == "content") {
        if (text) {
            bool pushed = false;
            {
                auto guard = co_await last_pushed_mutex_.lock();
                // Text equal to the last push is dropped only when no cron event was shipped,
                // since a cron result has to be delivered and acknowledged even if it reads the
                // same as before. The mutex stays held during the push, so two turns cannot both
                // pass this comparison.
                if (shipped.empty() && last_pushed_text_ == text) {
                    unified_log(LogLevel::Debug, "[heartbeat] Dedup suppressed (same content as last push)");
                } else {
                    unified_log(LogLevel::Info, "[heartbeat] Pushing content to IM (len=" + std::to_string(text->size()) + ")");
                    auto sent = co_await push_text_preferring_stream(channel.adapter, target->source_id, *text);
                    if (sent) {
                        // Remembered only after a successful send, so the same text is tried again
                        // if this push failed. A failed push is logged and leaves the turn's
                        // result true.
                        last_pushed_text_ = text;
                        pushed = true;
                    } else {
                        unified_log(LogLevel::Warn, "[heartbeat] Failed to send IM message: " + sent.error());
                    }
                }
            }
            if (!shipped.empty()) {
                if (pushed) {
                    auto guard = co_await pending_->mutex.lock();
                    const auto& s = shipped[0];
                    const auto before = pending_->events.size();
                    // The queue was unlocked during the HTTP call and may have changed, so the
                    // event is found by task id, timestamp and target rather than by position.
                    // Identical duplicates go together, which is why the number removed can exceed
                    // one.
                    std::erase_if(pending_->events, [&](const PendingCronEvent& e) {
                        return e.task_id == s.task_id && e.timestamp == s.timestamp && e.target_session_key == s.target_session_key;
                    });
                    const auto removed = before - pending_->events.size();
                    if (removed > 0) {
                        unified_log(LogLevel::Info, "[heartbeat] Acked " + std::to_string(removed) + " cron event(s); " +
                                                        std::to_string(pending_->events.size()) + " still pending");
                        // Set only when the queue really shrank, so each follow-up wake stands for
                        // progress and the chain ends once the queue is empty or a push fails.
                        cascade = true;
                    }
                } else {
                    unified_log(LogLevel::Warn, "[heartbeat] Cron event task_id=" + shipped[0].task_id + " held in pending — push not confirmed");
                }
            }
        }
    } else if (status == "error") {
        unified_log(LogLevel::Warn, "[heartbeat] Heartbeat returned error: " + (text ? "Some(\"" + *text + "\")" : std::string("None")));
        // An error reply without text clears the stored error, so a pause notice then goes out
        // without an error detail.
        co_await set_last_error(text);
        ok = false;
    } else {
        unified_log(LogLevel::Warn, "[heartbeat] Unknown status: " + status);
        ok = false;
    }
    if (cascade && pending_) {
        std::optional<HeartbeatWake> next;
        {
            auto guard = co_await pending_->mutex.lock();
            // Takes the front of the whole queue, whichever session it is for; the wake carries
            // that event's target, so the next turn may serve another peer.
            if (!pending_->events.empty()) next = wake_for_pending_cron_event(pending_->events.front());
        }
        if (next && wake_sender_) {
            // Sending must not wait here, because this turn still holds the peer's session lock
            // and the runner's executing flag. When the queue is full, a separate task does the
            // waiting.
            switch (wake_sender_->try_send(*next)) {
            case runtime::TrySend::Sent: unified_log(LogLevel::Info, "[heartbeat] Cascade-wake scheduled for next cron event"); break;
            case runtime::TrySend::Closed: unified_log(LogLevel::Debug, "[heartbeat] Cascade-wake skipped: wake channel closed"); break;
            case runtime::TrySend::Full:
                // The sender and the wake are passed as parameters, which are copied into the
                // coroutine's frame. Captures would live in the temporary lambda and be gone by
                // the time the task resumes.
                runtime::spawn([](HeartbeatWakeSender s, HeartbeatWake w) -> awaitable<void> { (void)co_await s->send(std::move(w)); }(
                                   wake_sender_, *next),
                               "heartbeat-cascade-wake");
                break;
            }
        }
    }
    co_return ok;
}

namespace {

// What ends one wait of the heartbeat loop.
struct LoopEvent {
    enum class Kind { Shutdown, Tick, Wake, WakesClosed };
    Kind kind = Kind::Tick;
    // Set only when the kind is Wake.
    std::optional<HeartbeatWake> wake;
};

// The first of: the shutdown, the timer reaching `next_tick`, a wake (while the queue is open).
awaitable<LoopEvent> next_loop_event(const ShutdownReceiver& shutdown, const HeartbeatWakeSender& wakes, bool wakes_open,
                                     runtime::Clock::time_point next_tick) {
    using Kind = LoopEvent::Kind;
    if (shutdown.is_cancelled()) co_return LoopEvent{Kind::Shutdown, {}};
    const auto now = runtime::now();
    // A due tick goes before waiting wakes, which stay in the queue for the next call.
    if (now >= next_tick) co_return LoopEvent{Kind::Tick, {}};
    // Receiving from a closed queue would end at once each time and make the loop spin, so only
    // the timer and the shutdown are awaited.
    if (!wakes_open) {
        const bool slept = co_await runtime::with_cancellation(runtime::sleep_for(next_tick - now), shutdown);
        co_return LoopEvent{slept ? Kind::Tick : Kind::Shutdown, {}};
    }
    // The result is nested three deep: the outer level is empty when the shutdown was cancelled,
    // the middle one when the time ran out, and the inner one when the queue is closed. They must
    // be unwrapped in this order.
    auto got = co_await runtime::with_cancellation(runtime::with_timeout(wakes->recv(), runtime::scaled(next_tick - now)),
                                                   shutdown);
    if (!got) co_return LoopEvent{Kind::Shutdown, {}};
    if (!*got) co_return LoopEvent{Kind::Tick, {}};
    if (!**got) co_return LoopEvent{Kind::WakesClosed, {}};
    co_return LoopEvent{Kind::Wake, std::move(***got)};
}

// A batch keeps the wake carrying a cron result, then one with a target; the later among equals.
const HeartbeatWake& merged_wake(const std::vector<HeartbeatWake>& batch) {
    // The batch must not be empty. The returned reference points into it, so the batch has to
    // outlive its use.
    const HeartbeatWake* chosen = &batch[0];
    auto rank = [](const HeartbeatWake& w) {
        // Pairs compare the cron flag first. For a plain wake (false, false), a cron wake without
        // target (true, false) and a targeted wake of another kind (false, true), the cron wake
        // wins, although it names no peer.
        return std::pair(w.reason.kind == WakeReason::Kind::CronComplete, w.target_session_key.has_value());
    };
    for (const auto& w : batch)
        if (rank(w) >= rank(*chosen)) chosen = &w;
    return *chosen;
}

} // namespace

// Runs until the shutdown is cancelled. `self` is held by the coroutine and keeps the runner alive
// for as long as the loop runs.
awaitable<void> HeartbeatRunner::run_loop(std::shared_ptr<HeartbeatRunner> self, ShutdownReceiver shutdown,
                                          HeartbeatWakeSender wakes, HeartbeatChannel channel) {
    using Kind = LoopEvent::Kind;
    auto period_of = [](const HeartbeatConfig& c) {
        // A configured interval below kMinIntervalMinutes, zero included, is raised to it, so the
        // timer cannot fire without a pause in between.
        return std::chrono::minutes(std::max(c.interval_minutes, kMinIntervalMinutes));
    };
    auto period = period_of(co_await self->config_->get());
    // A period reaching past the clock's range never ticks, rather than overflowing it.
    const auto after_period = [&](runtime::Clock::time_point from) { return shifted_saturating(from, period); };
    auto next_tick = after_period(runtime::now());  // the immediate first tick runs no turn
    unified_log(LogLevel::Info, "[heartbeat] Runner started for " + self->label_ + " (interval=" +
                                    std::to_string(std::chrono::duration_cast<std::chrono::minutes>(period).count()) + "min)");
    // However the runner ends (its shutdown, an abort), a wake sent afterwards must fail instead of
    // waiting in the queue for nobody.
    struct CloseWakesOnExit {
        HeartbeatWakeSender wakes;
        ~CloseWakesOnExit() {
            if (wakes) wakes->close();
        }
    } close_wakes{wakes};
    int errors = 0;
    bool notified = false;
    bool wakes_open = true;
    const auto stopped = [&] {
        unified_log(LogLevel::Info, "[heartbeat] Runner stopped for " + self->label_);
    };
    // Keeps ticks on a fixed grid but does not make up for missed ones. With 30 minutes and a tick
    // due at 10:00, the next is 10:30; if it is already 10:47 by then, the timer starts afresh
    // from now and gives 11:17.
    const auto advance_timer = [&] {
        next_tick = after_period(next_tick);
        if (const auto now = runtime::now(); next_tick <= now) next_tick = after_period(now);
    };
    while (true) {
        // Read again on each pass, so a new interval is noticed once the current wait or run ends.
        // It restarts the timer and also lifts a pause by clearing the error count.
        const auto now_period = period_of(co_await self->config_->get());
        if (now_period != period) {
            period = now_period;
            unified_log(LogLevel::Info, "[heartbeat] Interval changed to " +
                                            std::to_string(std::chrono::duration_cast<std::chrono::minutes>(period).count()) + "min");
            next_tick = after_period(runtime::now());
            errors = 0;
            notified = false;
        }
        if (errors >= kPauseAfterErrors) {
            unified_log(LogLevel::Warn, "[heartbeat] " + std::to_string(errors) + " consecutive errors for " + self->label_ +
                                            ", pausing until config change or success");
            if (!notified) {
                // Set before the attempt, so a pause is announced at most once, even if no private
                // peer exists or the send fails.
                notified = true;
                std::optional<HeartbeatPeerTarget> target;
                {
                    auto guard = co_await channel.router->mutex.lock();
                    target = channel.router->router.latest_private_peer_session_target();
                }
                if (target) {
                    std::optional<std::string> error;
                    {
                        auto guard = co_await self->last_error_mutex_.lock();
                        // Taken out rather than copied, so a later pause does not repeat an error
                        // that was already reported.
                        error = std::exchange(self->last_error_, std::nullopt);
                    }
                    const std::string head = "[Brantovo] " + self->label_ + " 心跳连续 3 次失败，已暂停。";
                    std::string notice = head + "请在客户端重启该 Channel 或开始新对话以恢复。";
                    if (error) {
                        const std::string shown = error->size() > 200 ? hb_cut_bytes(*error, 200) + "..." : *error;
                        notice = head + "\n\n错误: " + shown + "\n\n请在客户端重启该 Channel 或开始新对话以恢复。";
                    }
                    auto sent = co_await push_text_preferring_stream(channel.adapter, target->source_id, notice);
                    if (!sent) unified_log(LogLevel::Warn, "[heartbeat] Failed to send pause notification: " + sent.error());
                }
            }
            // While paused the timer keeps ticking (the Warn line repeats); a wake only resumes.
            auto event = co_await next_loop_event(shutdown, wakes, wakes_open, next_tick);
            switch (event.kind) {
            case Kind::Shutdown: stopped(); co_return;
            case Kind::Tick: advance_timer(); break;
            case Kind::WakesClosed: wakes_open = false; break;
            case Kind::Wake:
                unified_log(LogLevel::Info, "[heartbeat] " + self->label_ + " resuming after wake signal");
                errors = 0;
                notified = false;
                // The wake is used up by resuming and starts no turn; the next one comes a full
                // period later, or sooner if another wake arrives.
                next_tick = after_period(runtime::now());
                break;
            }
            continue;
        }
        auto event = co_await next_loop_event(shutdown, wakes, wakes_open, next_tick);
        if (event.kind == Kind::Shutdown) {
            unified_log(LogLevel::Info, "[heartbeat] Shutdown signal received, exiting");
            stopped();
            co_return;
        }
        if (event.kind == Kind::WakesClosed) {
            wakes_open = false;  // the timer and the shutdown go on alone
            continue;
        }
        if (event.kind == Kind::Tick) {
            // Moved on before the run, so the length of a turn does not shift the grid: a
            // five-minute turn started at 10:00 still leaves the next tick at 10:30.
            advance_timer();
            const bool ok = co_await self->run_once(channel, HeartbeatWake{std::nullopt, WakeReason::interval()});
            errors = ok ? 0 : errors + 1;
            continue;
        }
        // Wakes often come in bursts, so the loop waits 250 ms and drains the queue, then runs one
        // turn for the whole batch. The wakes not chosen by merged_wake() are dropped.
        std::vector<HeartbeatWake> batch{std::move(*event.wake)};
        co_await runtime::sleep_for(std::chrono::milliseconds(250));
        while (auto more = wakes->try_recv()) batch.push_back(std::move(*more));
        const bool ok = co_await self->run_once(channel, merged_wake(batch));
        errors = ok ? 0 : errors + 1;
        // Counted from the end of the run, so a timer heartbeat does not follow shortly after one
        // that a wake has just caused.
        next_tick = after_period(runtime::now());
    }
}

} // namespace pm::im
