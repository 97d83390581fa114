/*
 * Translates goals, their parts and the settings for a new goal to and from JSON, and gives
 * statuses, turn kinds and errors their text. goal_to_json and goal_from_json form the stored
 * pair, so their keys must change together; goal_view is only written and shares its first keys
 * through types_head. The readers stop at the first bad field and name its path in the error.
 * Optional values that are unset are left out on writing instead of being written as null.
 */
#include "session_goal/types.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/time_text.hpp"

namespace pm::session_goal {

namespace {

// The order must follow the values of GoalStatus: status_name uses the value as an index and
// parse_goal_status casts the index back. "complete", for example, stands at index 2.
constexpr std::string_view kStatusNames[] = {"active", "paused", "complete", "blocked", "canceled"};

// An absent key gives an empty value, but a text that is present and does not parse is an error,
// so a damaged time is not taken for an unset one.
Result<std::optional<Instant>> types_opt_instant(const JsonFields& r, std::string_view key) {
    auto text = PM_TRY(r.opt_string(key));
    if (!text) return std::optional<Instant>{};
    auto parsed = parse_instant(*text);
    if (!parsed) return error(r.path_of(key) + ": " + parsed.error());
    return std::optional<Instant>(*parsed);
}

Result<Instant> types_instant(const JsonFields& r, std::string_view key) {
    auto text = PM_TRY(r.string(key));
    auto parsed = parse_instant(text);
    if (!parsed) return error(r.path_of(key) + ": " + parsed.error());
    return *parsed;
}

std::string types_u32_range(std::uint64_t value) { return std::to_string(value) + " is out of range for u32"; }

// Reads 64 bits first, so a value too large is refused instead of cut: 4294967296 would otherwise
// become 0.
Result<std::uint32_t> types_u32(const JsonFields& r, std::string_view key) {
    auto v = PM_TRY(r.uint64(key));
    if (v > UINT32_MAX) return error(r.path_of(key) + ": " + types_u32_range(v));
    return static_cast<std::uint32_t>(v);
}

// All five keys are required. A turn with one of them missing fails the whole goal, and with it
// the load of the store.
Result<GoalTurnAuthority> authority_from_json(const Json& value, const std::string& path) {
    PM_TRY_VOID(json_expect_object(value, path));
    JsonFields r(value, path);
    GoalTurnAuthority a;
    a.queue_id = PM_TRY(r.string("queueId"));
    auto kind = PM_TRY(r.string("kind"));
    auto parsed_kind = parse_turn_kind(kind);
    if (!parsed_kind) return error(r.path_of("kind") + ": " + parsed_kind.error());
    a.kind = *parsed_kind;
    a.turn_number = PM_TRY(types_u32(r, "turnNumber"));
    a.sidecar_generation = PM_TRY(r.uint64("sidecarGeneration"));
    a.created_at = PM_TRY(types_instant(r, "createdAt"));
    return a;
}

// Writes the five keys that authority_from_json requires; one renamed on this side only would make
// stored turns unreadable.
OrderedJson authority_to_json(const GoalTurnAuthority& a) {
    OrderedJson j = OrderedJson::object();
    j["queueId"] = a.queue_id;
    j["kind"] = std::string(turn_kind_name(a.kind));
    j["turnNumber"] = a.turn_number;
    j["sidecarGeneration"] = a.sidecar_generation;
    j["createdAt"] = instant_text(a.created_at);
    return j;
}

// The matching writer is the loop over delivery_outbox inside goal_to_json, not a function of its
// own.
Result<GoalDeliveryOutboxItem> outbox_item_from_json(const Json& value, const std::string& path) {
    PM_TRY_VOID(json_expect_object(value, path));
    JsonFields r(value, path);
    GoalDeliveryOutboxItem item;
    item.id = PM_TRY(r.string("id"));
    item.text = PM_TRY(r.string("text"));
    item.created_at = PM_TRY(types_instant(r, "createdAt"));
    return item;
}

// The keys the stored goal (goal_to_json) and the front end's view (goal_view) both begin with, in
// this order, from "id" to "controlRevision"; each adds its own after them.
void types_head(const SessionGoal& g, OrderedJson& j) {
    // A key added, renamed or moved here changes both the stored file and the front end's view.
    j["id"] = g.id;
    j["workspacePath"] = g.workspace_path;
    j["sessionId"] = g.session_id;
    j["objective"] = g.objective;
    j["status"] = std::string(status_name(g.status));
    j["endConditions"] = end_conditions_to_json(g.end_conditions);
    j["notifyEnabled"] = g.notify_enabled;
    j["permissionMode"] = g.permission_mode;
    j["turnCount"] = g.turn_count;
    j["createdAt"] = instant_text(g.created_at);
    j["updatedAt"] = instant_text(g.updated_at);
    j["totalDurationMs"] = g.total_duration_ms;
    j["totalTokens"] = g.total_tokens;
    if (g.last_executed_at) j["lastExecutedAt"] = instant_text(*g.last_executed_at);
    if (g.terminal_reason) j["terminalReason"] = *g.terminal_reason;
    j["revision"] = g.revision;
    j["controlRevision"] = g.control_revision;
}

Result<std::string> config_text(const Json& v, std::string_view path) { return json_as_string(v, path); }

} // namespace

// There is no range check, so the value must be one of the five named statuses.
std::string_view status_name(GoalStatus status) { return kStatusNames[static_cast<int>(status)]; }

Result<GoalStatus> parse_goal_status(std::string_view text) {
    // Names match exactly, so "Active" is refused. The bound 5 and the list in the error text have
    // to grow along with kStatusNames.
    for (int i = 0; i < 5; ++i)
        if (kStatusNames[i] == text) return static_cast<GoalStatus>(i);
    return error("unknown variant `" + std::string(text) +
                 "`, expected one of `active`, `paused`, `complete`, `blocked`, `canceled`");
}

// Paused does not count as an end: such a goal stays unfinished and keeps its deadline timer.
bool is_terminal(GoalStatus s) {
    return s == GoalStatus::complete || s == GoalStatus::blocked || s == GoalStatus::canceled;
}

std::string_view turn_kind_name(GoalTurnKind kind) {
    // Whatever is not user_query is written as "continuation", so a third kind would need its own
    // branch here and in parse_turn_kind.
    return kind == GoalTurnKind::user_query ? "user_query" : "continuation";
}

Result<GoalTurnKind> parse_turn_kind(std::string_view text) {
    if (text == "user_query") return GoalTurnKind::user_query;
    if (text == "continuation") return GoalTurnKind::continuation;
    return error("unknown variant `" + std::string(text) + "`, expected `user_query` or `continuation`");
}

// An ended goal can still be unfinished: one that is complete but has a single item in its outbox
// returns true until that item is gone and no turn is held.
bool SessionGoal::unfinished() const {
    return !is_terminal(status) || current_turn.has_value() || !delivery_outbox.empty();
}

std::string_view GoalMutationError::code() const {
    // There is no default label, so switch warnings can point out a kind added without a name. The
    // return after the switch covers a value outside the enum.
    switch (kind) {
    case GoalErrorKind::stale_revision: return "stale_revision";
    case GoalErrorKind::stale_turn: return "stale_turn";
    case GoalErrorKind::turn_conflict: return "turn_conflict";
    case GoalErrorKind::terminal: return "terminal";
    case GoalErrorKind::goal_changed: return "goal_changed";
    case GoalErrorKind::goal_error: return "goal_error";
    case GoalErrorKind::store_corrupt: return "store_corrupt";
    }
    return "goal_error";
}

// turn_conflict with "Goal is paused" reads "turn_conflict: Goal is paused", while a plain
// goal_error shows its message alone.
std::string GoalMutationError::display() const {
    if (kind == GoalErrorKind::goal_error) return message;
    return std::string(code()) + ": " + message;
}

// Times are written in UTC with the suffix Z, and parse_instant reads them back; the times in this
// file's JSON go through this pair.
std::string instant_text(Instant t) { return rfc3339_utc_exact(t, UtcSuffix::Z); }

Result<Instant> parse_instant(std::string_view text) { return parse_rfc3339_exact(text); }

OrderedJson end_conditions_to_json(const GoalEndConditions& c) {
    OrderedJson j = OrderedJson::object();
    if (c.deadline) j["deadline"] = instant_text(*c.deadline);
    if (c.max_executions) j["maxExecutions"] = *c.max_executions;
    // Written even when true, although a missing key would be read as true.
    j["aiCanExit"] = c.ai_can_exit;
    return j;
}

Result<GoalEndConditions> end_conditions_from_json(const Json& value, std::string_view path) {
    PM_TRY_VOID(json_expect_object(value, path));
    JsonFields r(value, std::string(path));
    GoalEndConditions c;
    c.deadline = PM_TRY(types_opt_instant(r, "deadline"));
    // Passes the same range text that types_u32 uses, so both report an oversized number in the
    // same words.
    c.max_executions = PM_TRY(r.opt_u32("maxExecutions", types_u32_range));
    // A missing key means the AI may end the goal; only an explicit false forbids it.
    c.ai_can_exit = PM_TRY(r.opt_boolean("aiCanExit")).value_or(true);
    return c;
}

OrderedJson goal_to_json(const SessionGoal& g) {
    OrderedJson j = OrderedJson::object();
    types_head(g, j);
    if (g.current_turn) j["currentTurn"] = authority_to_json(*g.current_turn);
    // An empty outbox leaves no key, and the reader takes the missing key as an empty outbox.
    if (!g.delivery_outbox.empty()) {
        OrderedJson items = OrderedJson::array();
        for (const auto& item : g.delivery_outbox) {
            OrderedJson i = OrderedJson::object();
            i["id"] = item.id;
            i["text"] = item.text;
            i["createdAt"] = instant_text(item.created_at);
            items.push_back(std::move(i));
        }
        j["deliveryOutbox"] = std::move(items);
    }
    // Written even when 0, because goal_from_json requires the key.
    j["consecutiveFailures"] = g.consecutive_failures;
    return j;
}

// Checks form only: a revision of 0 or a blank objective is accepted here and refused later by the
// store's validation.
Result<SessionGoal> goal_from_json(const Json& value, std::string_view path) {
    PM_TRY_VOID(json_expect_object(value, path));
    JsonFields r(value, std::string(path));
    SessionGoal g;
    g.id = PM_TRY(r.string("id"));
    g.workspace_path = PM_TRY(r.string("workspacePath"));
    g.session_id = PM_TRY(r.string("sessionId"));
    g.objective = PM_TRY(r.string("objective"));
    auto status = PM_TRY(r.string("status"));
    auto parsed_status = parse_goal_status(status);
    if (!parsed_status) return error(r.path_of("status") + ": " + parsed_status.error());
    g.status = *parsed_status;
    auto end = PM_TRY(r.object("endConditions"));
    g.end_conditions = PM_TRY(end_conditions_from_json(*end, r.path_of("endConditions")));
    g.notify_enabled = PM_TRY(r.boolean("notifyEnabled"));
    g.permission_mode = PM_TRY(r.string("permissionMode"));
    g.turn_count = PM_TRY(types_u32(r, "turnCount"));
    g.created_at = PM_TRY(types_instant(r, "createdAt"));
    g.updated_at = PM_TRY(types_instant(r, "updatedAt"));
    // Both totals may be missing and then count as 0, whereas turnCount, the revisions and
    // consecutiveFailures must be present.
    g.total_duration_ms = PM_TRY(r.opt_uint64("totalDurationMs")).value_or(0);
    g.total_tokens = PM_TRY(r.opt_uint64("totalTokens")).value_or(0);
    g.last_executed_at = PM_TRY(types_opt_instant(r, "lastExecutedAt"));
    g.terminal_reason = PM_TRY(r.opt_string("terminalReason"));
    g.revision = PM_TRY(r.uint64("revision"));
    g.control_revision = PM_TRY(r.uint64("controlRevision"));
    // A missing key means that no turn is held; a present one must be complete.
    if (auto turn = PM_TRY(r.opt_object("currentTurn")))
        g.current_turn = PM_TRY(authority_from_json(*turn, r.path_of("currentTurn")));
    if (auto outbox = PM_TRY(r.opt_array("deliveryOutbox")))
        for (std::size_t i = 0; i < outbox->size(); ++i)
            g.delivery_outbox.push_back(PM_TRY(outbox_item_from_json((*outbox)[i], r.path_of("deliveryOutbox", i))));
    g.consecutive_failures = PM_TRY(types_u32(r, "consecutiveFailures"));
    return g;
}

// Shows the turn without its queue id or sidecar generation: a held turn numbered 5 gives
// isExecuting true and executionNumber 5. The outbox and the failure count are left out, and
// without a turn there is no executionNumber.
OrderedJson goal_view(const SessionGoal& g) {
    OrderedJson j = OrderedJson::object();
    types_head(g, j);
    j["isExecuting"] = g.current_turn.has_value();
    if (g.current_turn) j["executionNumber"] = g.current_turn->turn_number;
    return j;
}

// Accepts two forms, an array by position or an object by key. The first three values are required
// in both; the other three keep the defaults of SessionGoalConfig when not given.
Result<SessionGoalConfig> goal_config_from_json(const Json& value) {
    SessionGoalConfig c;
    if (value.is_array()) {
        if (value.size() < 3) return error("invalid length " + std::to_string(value.size()) + ", expected 3 to 6 elements");
        if (value.size() > 6) return error("invalid length " + std::to_string(value.size()) + ", expected at most 6 elements");
        c.workspace_path = PM_TRY(config_text(value[0], "[0]"));
        c.session_id = PM_TRY(config_text(value[1], "[1]"));
        c.objective = PM_TRY(config_text(value[2], "[2]"));
        // Trailing elements may be left off but not skipped: an array of 4 sets the end
        // conditions, and setting permission_mode takes all 6.
        if (value.size() > 3) c.end_conditions = PM_TRY(end_conditions_from_json(value[3], "[3]"));
        if (value.size() > 4) c.notify_enabled = PM_TRY(json_as_bool(value[4], "[4]"));
        if (value.size() > 5) c.permission_mode = PM_TRY(config_text(value[5], "[5]"));
        return c;
    }
    PM_TRY_VOID(json_expect_object(value, ""));
    JsonFields r(value, "");
    c.workspace_path = PM_TRY(r.string("workspacePath"));
    c.session_id = PM_TRY(r.string("sessionId"));
    c.objective = PM_TRY(r.string("objective"));
    // Present keys must hold their type: null is refused here.
    if (value.contains("endConditions")) c.end_conditions = PM_TRY(end_conditions_from_json(value["endConditions"], "endConditions"));
    // contains() tells a missing key from a null one: the missing key keeps the default, while
    // null reaches json_as_bool and fails.
    if (value.contains("notifyEnabled")) c.notify_enabled = PM_TRY(json_as_bool(value["notifyEnabled"], "notifyEnabled"));
    if (value.contains("permissionMode")) c.permission_mode = PM_TRY(config_text(value["permissionMode"], "permissionMode"));
    return c;
}

} // namespace pm::session_goal
