// The goal routes: thin over the session goal manager. Every reply is HTTP 200 with one object
// whose keys are in alphabetical order; goal errors carry their code, their display text and the
// goal concerned (or null).
#include "core/utils/unicode_text.hpp"
#include "core/workspace_path.hpp"
#include "management_api/envelope.hpp"
#include "management_api/routes.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "session_goal/manager.hpp"

namespace pm::management_api {

using runtime::awaitable;
using session_goal::GoalMutationError;
using session_goal::SessionGoal;

namespace {

using OptGoal = std::optional<SessionGoal>;

// Returns an owned string, so the result does not depend on the request text it was cut from.
std::string goals_trim(std::string_view text) { return std::string(core::text::trim(text)); }

OrderedJson goals_view_or_null(const OptGoal& goal) {
    return goal ? session_goal::goal_view(*goal) : OrderedJson(nullptr);
}

// A missing goal is still a success and is sent as `goal` null. The ordered object keeps insertion
// order, so the alphabetical order of the reply comes from the order of these assignments.
net::HttpResponse goals_success(const OptGoal& goal) {
    OrderedJson out = OrderedJson::object();
    out["goal"] = goals_view_or_null(goal);
    out["ok"] = true;
    return ordered_reply(out);
}

// Takes the goal apart from the error because the caller decides which state to show: the one it
// compared against, one read afterwards, or none.
OrderedJson goal_error_json(const GoalMutationError& e, const OptGoal& goal) {
    OrderedJson out = OrderedJson::object();
    out["code"] = std::string(e.code());
    out["error"] = e.display();
    out["goal"] = goals_view_or_null(goal);
    out["ok"] = false;
    return out;
}

net::HttpResponse goals_error(const GoalMutationError& e, const OptGoal& goal) { return ordered_reply(goal_error_json(e, goal)); }

net::HttpResponse goals_unavailable() {
    // Goes out with status 200 like the other coded failures, so callers recognise a missing
    // manager by its code.
    return json_reply(coded_failure("management_unavailable", "Session Goal manager is not initialized"));
}

net::HttpResponse goals_no_registry() {
    return json_reply(coded_failure("management_unavailable", "Sidecar manager is not initialized"));
}

// Fetches the goal to attach to an error reply. A failed lookup and an unknown id both give an
// empty result, so trouble here cannot replace the error being reported.
awaitable<OptGoal> goal_snapshot(session_goal::SessionGoalManager& goals, std::string goal_id) {
    auto found = co_await goals.get(std::move(goal_id));
    co_return found ? *found : std::nullopt;
}

// An empty optional inside a successful result means the session has no goal; callers have to tell
// that apart from a failed lookup.
awaitable<session_goal::GoalResult<OptGoal>> find_current_goal(session_goal::SessionGoalManager& goals,
                                                               std::string session_id,
                                                               std::optional<std::string> workspace_path) {
    co_return co_await goals.get_for_session(std::move(session_id), std::move(workspace_path), false);
}

// Used by abort, finalize and pause, which look a goal up by id and must then prove it belongs to
// the caller's session. The session and workspace are references held across a suspension, so
// callers must keep them alive and await at once, as the handlers do with their own request
// records.
awaitable<session_goal::GoalResult<SessionGoal>> validate_goal_identity(session_goal::SessionGoalManager& goals,
                                                                        std::string goal_id, const std::string& session_id,
                                                                        const std::optional<std::string>& workspace_path) {
    auto found = co_await goals.get(std::move(goal_id));
    if (!found) co_return session_goal::goal_fail(found.error());
    // Without a workspace in the request, any workspace matches. Otherwise both paths are
    // normalized first, so two spellings with the same normal form are equal.
    auto same_workspace = [&](const SessionGoal& g) {
        return !workspace_path || core::workspace_path::normalize_workspace_path_identity(*workspace_path) ==
                                      core::workspace_path::normalize_workspace_path_identity(g.workspace_path);
    };
    // The empty case is tested first, which makes the dereferences after it valid. An unknown id,
    // a foreign session and a different workspace all get the same answer.
    if (!*found || (*found)->session_id != session_id || !same_workspace(**found))
        co_return session_goal::goal_fail(GoalMutationError::goal_changed("Goal identity changed"));
    co_return **found;
}

// ---- Records ----

struct GoalSessionQuery {
    std::string session_id;
    std::optional<std::string> workspace_path;
};
// The session a request names its goal by, and the goal where it names one: the same keys in
// every goal request.
template <class Request>
Result<void> read_goal_session(const JsonFields& r, Request& out) {
    // Works for any record that has a `session_id` text and an optional `workspace_path`. Goal
    // creation reads its own fields instead, since there the workspace is required.
    out.session_id = PM_TRY(r.string("sessionId"));
    out.workspace_path = PM_TRY(r.opt_string("workspacePath"));
    return ok();
}
// Reads the session before the goal id, so a body lacking both is refused for `sessionId`.
template <class Request>
Result<void> read_goal_target(const JsonFields& r, Request& out) {
    PM_TRY_VOID(read_goal_session(r, out));
    out.goal_id = PM_TRY(r.string("goalId"));
    return ok();
}

Result<GoalSessionQuery> goal_session_query(const Json& q) {
    JsonFields r(q, "");
    GoalSessionQuery out;
    PM_TRY_VOID(read_goal_session(r, out));
    return out;
}

struct GoalCreateRequest {
    std::string session_id, workspace_path, objective;
    // Keeps its default value when the body has no `endConditions`.
    session_goal::GoalEndConditions end_conditions;
};
Result<GoalCreateRequest> goal_create_request(const Json& v) {
    JsonFields r(v, "");
    GoalCreateRequest out;
    out.session_id = PM_TRY(r.string("sessionId"));
    out.workspace_path = PM_TRY(r.string("workspacePath"));
    out.objective = PM_TRY(r.string("objective"));
    // The key is passed along so that errors inside the nested object name their full place in the
    // body.
    if (auto end = PM_TRY(r.opt_object("endConditions")))
        out.end_conditions = PM_TRY(session_goal::end_conditions_from_json(*end, "endConditions"));
    return out;
}

// Identifies one queued turn of one goal. Abort and pause use it as the whole body; claim and
// finalize embed it.
struct GoalTurnIdentityRequest {
    std::string session_id;
    std::optional<std::string> workspace_path;
    std::string goal_id, queue_id;
};
Result<GoalTurnIdentityRequest> goal_identity_request(const Json& v) {
    JsonFields r(v, "");
    GoalTurnIdentityRequest out;
    PM_TRY_VOID(read_goal_target(r, out));
    out.queue_id = PM_TRY(r.string("queueId"));
    return out;
}

struct GoalTurnClaimRequest {
    GoalTurnIdentityRequest identity;
    std::string kind;
    std::uint64_t expected_control_revision = 0;
};
// The identity is nested in the record but flat in the JSON: both readers work on the same object.
// Its fields are checked first, so a missing `queueId` is reported before a missing `kind`.
Result<GoalTurnClaimRequest> goal_claim_request(const Json& v) {
    GoalTurnClaimRequest out;
    out.identity = PM_TRY(goal_identity_request(v));
    JsonFields r(v, "");
    // Kept as text here; the handler parses it, so an unknown kind is answered with a coded
    // failure and not with a 422.
    out.kind = PM_TRY(r.string("kind"));
    out.expected_control_revision = PM_TRY(r.uint64("expectedControlRevision"));
    return out;
}

struct GoalTurnFinalizeRequest {
    GoalTurnIdentityRequest identity;
    session_goal::TurnOutcome outcome;
};
Result<GoalTurnFinalizeRequest> goal_finalize_request(const Json& v) {
    GoalTurnFinalizeRequest out;
    out.identity = PM_TRY(goal_identity_request(v));
    JsonFields r(v, "");
    // The only outcome field that must be present; a turn cannot be finalized without saying
    // whether it succeeded.
    out.outcome.success = PM_TRY(r.boolean("success"));
    out.outcome.error = PM_TRY(r.opt_string("error"));
    out.outcome.output_text = PM_TRY(r.opt_string("outputText"));
    // Absent measurements count as 0 and an absent delivery flag as false: a body with only
    // `success` yields duration 0, tokens 0 and no expected delivery. The manager therefore cannot
    // tell an absent figure from a reported zero.
    out.outcome.duration_ms = PM_TRY(r.opt_uint64("durationMs")).value_or(0);
    out.outcome.consumed_tokens = PM_TRY(r.opt_uint64("consumedTokens")).value_or(0);
    out.outcome.channel_delivery_expected = PM_TRY(r.opt_boolean("channelDeliveryExpected")).value_or(false);
    return out;
}

struct GoalObjectiveRequest {
    std::string session_id;
    std::optional<std::string> workspace_path;
    std::string goal_id, objective;
    // Required in the body, so a caller cannot change the objective without naming the revision it
    // started from.
    std::uint64_t expected_revision = 0;
};
Result<GoalObjectiveRequest> goal_objective_request(const Json& v) {
    JsonFields r(v, "");
    GoalObjectiveRequest out;
    PM_TRY_VOID(read_goal_target(r, out));
    out.objective = PM_TRY(r.string("objective"));
    out.expected_revision = PM_TRY(r.uint64("expectedRevision"));
    return out;
}

struct GoalUpdateRequest {
    std::string session_id;
    std::optional<std::string> workspace_path;
    std::string goal_id, status;
    // Optional in the record although the handler insists on `queue_id`: its absence is then
    // answered as a goal error with the current goal attached, instead of a 422.
    std::optional<std::string> reason, queue_id;
};
Result<GoalUpdateRequest> goal_update_request(const Json& v) {
    JsonFields r(v, "");
    GoalUpdateRequest out;
    PM_TRY_VOID(read_goal_target(r, out));
    out.status = PM_TRY(r.string("status"));
    out.reason = PM_TRY(r.opt_string("reason"));
    out.queue_id = PM_TRY(r.opt_string("queueId"));
    return out;
}

} // namespace

awaitable<net::HttpResponse> goal_get_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_query<GoalSessionQuery>(request, goal_session_query);
    if (!in) co_return in.error();
    auto goals = ctx.services.goals;
    // Tested before any use of the manager; without it the route answers with a code instead of
    // dereferencing null.
    if (!goals) co_return goals_unavailable();
    if (core::text::trim(in->session_id).empty()) co_return json_reply(plain_failure("sessionId is required"));
    auto found = co_await find_current_goal(*goals, in->session_id, in->workspace_path);
    if (!found) co_return goals_error(found.error(), std::nullopt);
    // A session without a goal ends here too, as `ok` true with a null goal.
    co_return goals_success(*found);
}

awaitable<net::HttpResponse> goal_create_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<GoalCreateRequest>(request, goal_create_request);
    if (!in) co_return in.error();
    auto goals = ctx.services.goals;
    if (!goals) co_return goals_unavailable();
    // Trimmed before the emptiness checks, so an objective of blanks only is refused, and the
    // trimmed texts are what the goal is created with.
    std::string session = goals_trim(in->session_id), workspace = goals_trim(in->workspace_path),
                objective = goals_trim(in->objective);
    if (session.empty()) co_return json_reply(plain_failure("sessionId is required"));
    if (workspace.empty()) co_return json_reply(plain_failure("workspacePath is required"));
    if (objective.empty()) co_return json_reply(plain_failure("objective is required"));
    session_goal::SessionGoalConfig config;
    config.session_id = session;
    config.workspace_path = workspace;
    config.objective = objective;
    config.end_conditions = in->end_conditions;
    auto created = co_await goals->create_goal_and_run(std::move(config));
    // On success the created goal is the reply; the code below runs only for a refused creation.
    if (created) co_return goals_success(*created);
    // Looks up what the session holds now, so that the refusal shows the goal that may be in the
    // way. If this lookup fails too, the creation error is still sent, with a null goal.
    auto current = co_await find_current_goal(*goals, session, workspace);
    co_return goals_error(created.error(), current ? *current : std::nullopt);
}

awaitable<net::HttpResponse> goal_turn_abort_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<GoalTurnIdentityRequest>(request, goal_identity_request);
    if (!in) co_return in.error();
    auto goals = ctx.services.goals;
    if (!goals) co_return goals_unavailable();
    // Must come before the abort: that call receives only the goal and queue ids, so this is where
    // the session and workspace are compared.
    auto identity = co_await validate_goal_identity(*goals, in->goal_id, in->session_id, in->workspace_path);
    // The goal is read again for the reply because the failed check returns only an error, not the
    // goal it looked at.
    if (!identity) co_return goals_error(identity.error(), co_await goal_snapshot(*goals, in->goal_id));
    auto aborted = co_await goals->abort_turn(in->goal_id, in->queue_id);
    if (!aborted) co_return goals_error(aborted.error(), co_await goal_snapshot(*goals, in->goal_id));
    co_return goals_success(*aborted);
}

awaitable<net::HttpResponse> goal_turn_claim_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<GoalTurnClaimRequest>(request, goal_claim_request);
    if (!in) co_return in.error();
    auto goals = ctx.services.goals;
    if (!goals) co_return goals_unavailable();
    std::string session = goals_trim(in->identity.session_id), goal_id = goals_trim(in->identity.goal_id),
                queue_id = goals_trim(in->identity.queue_id);
    // The reader guarantees that the keys exist, not that they hold anything, so blank ids are
    // caught here after trimming.
    if (session.empty() || goal_id.empty() || queue_id.empty())
        co_return json_reply(coded_failure("invalid_request", "sessionId, goalId, and queueId are required"));
    auto kind = session_goal::parse_turn_kind(in->kind);
    if (!kind) co_return json_reply(coded_failure("invalid_request", "kind must be user_query or continuation"));
    // Starts from the session rather than from the goal id: a turn is admitted only for the goal
    // the session holds now.
    auto current = co_await find_current_goal(*goals, session, in->identity.workspace_path);
    if (!current) co_return goals_error(current.error(), std::nullopt);
    // The outer result says whether the lookup worked, the inner optional whether there is a goal.
    // Both must be tested before the dereferences below.
    if (!*current) co_return goals_error(GoalMutationError::terminal("No active Goal in current session"), std::nullopt);
    // The reply carries the goal that is current now, so a caller with an old id can see what took
    // its place.
    if ((*current)->id != goal_id)
        co_return goals_error(GoalMutationError::goal_changed("Goal identity changed before turn admission"), *current);
    // Taken from the request headers, not from the body. The error is already a JSON object and
    // needs no wrapping.
    auto generation = request_sidecar_generation(request.headers);
    if (!generation) co_return json_reply(generation.error());
    auto sidecars = ctx.state.sidecar_state();
    if (!sidecars) co_return goals_no_registry();
    // The goal was read in an earlier await and may have changed since, so the expected control
    // revision, session and generation go along with the claim for the manager to use.
    auto claimed = co_await goals->claim_turn_from_sidecar(goal_id, queue_id, *kind, in->expected_control_revision,
                                                           session, *generation, sidecars);
    // A fresh snapshot is sent rather than `current`, which was read before the claim was tried.
    if (!claimed) co_return goals_error(claimed.error(), co_await goal_snapshot(*goals, goal_id));
    OrderedJson out = OrderedJson::object();
    // The claim returns a pair: the goal after the claim, then the turn with its queue id and
    // number.
    out["goal"] = session_goal::goal_view(claimed->first);
    out["ok"] = true;
    OrderedJson turn = OrderedJson::object();
    turn["queueId"] = claimed->second.queue_id;
    turn["turnNumber"] = claimed->second.turn_number;
    out["turn"] = std::move(turn);
    co_return ordered_reply(out);
}

awaitable<net::HttpResponse> goal_turn_finalize_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<GoalTurnFinalizeRequest>(request, goal_finalize_request);
    if (!in) co_return in.error();
    auto goals = ctx.services.goals;
    if (!goals) co_return goals_unavailable();
    // Refers into `in`, which lives in the coroutine's frame, so it stays valid across the awaits
    // below.
    const auto& id = in->identity;
    // Runs ahead of the header and sidecar checks, so a caller with the wrong goal learns that
    // first, whatever its headers say.
    auto identity = co_await validate_goal_identity(*goals, id.goal_id, id.session_id, id.workspace_path);
    if (!identity) co_return goals_error(identity.error(), co_await goal_snapshot(*goals, id.goal_id));
    auto generation = request_sidecar_generation(request.headers);
    if (!generation) co_return json_reply(generation.error());
    auto sidecars = ctx.state.sidecar_state();
    if (!sidecars) co_return goals_no_registry();
    auto finalized = co_await goals->finalize_turn_from_sidecar(sidecars, id.goal_id, id.queue_id, in->outcome, *generation);
    if (!finalized) co_return goals_error(finalized.error(), co_await goal_snapshot(*goals, id.goal_id));
    OrderedJson out = OrderedJson::object();
    // Reported apart from `ok`: a finalize that the manager accepted but did not apply is still a
    // successful reply, with `applied` false and the goal as it stands.
    out["applied"] = finalized->applied;
    out["goal"] = session_goal::goal_view(finalized->goal);
    out["ok"] = true;
    co_return ordered_reply(out);
}

awaitable<net::HttpResponse> goal_turn_pause_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<GoalTurnIdentityRequest>(request, goal_identity_request);
    if (!in) co_return in.error();
    auto goals = ctx.services.goals;
    if (!goals) co_return goals_unavailable();
    // Same gate as abort, but pausing also needs a sidecar generation and the sidecar registry,
    // which abort does not ask for.
    auto identity = co_await validate_goal_identity(*goals, in->goal_id, in->session_id, in->workspace_path);
    if (!identity) co_return goals_error(identity.error(), co_await goal_snapshot(*goals, in->goal_id));
    auto generation = request_sidecar_generation(request.headers);
    if (!generation) co_return json_reply(generation.error());
    auto sidecars = ctx.state.sidecar_state();
    if (!sidecars) co_return goals_no_registry();
    // Both the session and the generation are passed on, so the manager can tie the pause to the
    // sidecar that sent it.
    auto paused = co_await goals->pause_turn_from_sidecar(sidecars, in->goal_id, in->queue_id, in->session_id, *generation);
    if (!paused) co_return goals_error(paused.error(), co_await goal_snapshot(*goals, in->goal_id));
    co_return goals_success(*paused);
}

awaitable<net::HttpResponse> goal_objective_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<GoalObjectiveRequest>(request, goal_objective_request);
    if (!in) co_return in.error();
    auto goals = ctx.services.goals;
    if (!goals) co_return goals_unavailable();
    std::string session = goals_trim(in->session_id), goal_id = goals_trim(in->goal_id),
                objective = goals_trim(in->objective);
    if (session.empty() || goal_id.empty() || objective.empty())
        co_return json_reply(plain_failure("sessionId, goalId, and objective are required"));
    auto current = co_await find_current_goal(*goals, session, in->workspace_path);
    if (!current) co_return goals_error(current.error(), std::nullopt);
    // Answered without a code, unlike the claim route, which reports the same situation as a
    // terminal goal error.
    if (!*current) co_return json_reply(plain_failure("No active Goal in current session"));
    // Guards against an edit meant for an earlier goal reaching the one that replaced it in the
    // same session.
    if ((*current)->id != goal_id)
        co_return goals_error(GoalMutationError::goal_changed("Goal identity changed before objective update"), *current);
    // The expected revision travels with the write because another request may change the goal
    // after the lookup above; comparing it here, against that older copy, would leave a gap.
    auto updated = co_await goals->update_objective_cas(goal_id, objective, in->expected_revision);
    if (!updated) co_return goals_error(updated.error(), co_await goal_snapshot(*goals, goal_id));
    co_return goals_success(*updated);
}

awaitable<net::HttpResponse> goal_update_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<GoalUpdateRequest>(request, goal_update_request);
    if (!in) co_return in.error();
    auto goals = ctx.services.goals;
    if (!goals) co_return goals_unavailable();
    std::string session = goals_trim(in->session_id), goal_id = goals_trim(in->goal_id);
    if (session.empty() || goal_id.empty()) co_return json_reply(plain_failure("sessionId and goalId are required"));
    // Only a starting value: each branch that continues sets the status itself, and any other text
    // returns. The comparison is exact, so `Complete` is refused.
    auto status = session_goal::GoalStatus::complete;
    if (in->status == "complete")
        status = session_goal::GoalStatus::complete;
    else if (in->status == "blocked")
        status = session_goal::GoalStatus::blocked;
    else
        co_return json_reply(plain_failure("Unsupported Goal status '" + in->status + "'. Use complete or blocked."));
    // Reached only with a supported status, so a wrong word costs no lookup.
    auto current = co_await find_current_goal(*goals, session, in->workspace_path);
    if (!current) co_return goals_error(current.error(), std::nullopt);
    if (!*current) co_return json_reply(plain_failure("No active Goal in current session"));
    if ((*current)->id != goal_id)
        co_return goals_error(GoalMutationError::goal_changed("Goal identity changed before terminal update"), *current);
    // Ending a goal needs the id of the turn that asks for it. The check also makes the
    // dereference of `queue_id` below valid.
    if (!in->queue_id)
        co_return goals_error(GoalMutationError::stale_turn("Goal terminal update requires current turn authority"),
                              *current);
    auto generation = request_sidecar_generation(request.headers);
    if (!generation) co_return json_reply(generation.error());
    auto sidecars = ctx.state.sidecar_state();
    if (!sidecars) co_return goals_no_registry();
    // Bundles what the manager needs to judge the request: the queue id, the trimmed session and
    // the generation from the headers. The fields are filled by position, so their order must
    // match the struct.
    session_goal::SidecarTurnAuthority authority{*in->queue_id, session, *generation};
    auto ended = co_await goals->transition_terminal_authorized_from_sidecar(goal_id, status, in->reason,
                                                                             std::move(authority), sidecars);
    // The goal is fetched anew after a refusal, since it may have moved on since `current` was
    // read.
    if (!ended) co_return goals_error(ended.error(), co_await goal_snapshot(*goals, goal_id));
    co_return goals_success(*ended);
}

} // namespace pm::management_api
