// The routes that reach other sessions (inbox delivery, fresh session start, session watch) and
// the thought routes. The session routes answer `ok` true for every attempt and carry its
// outcome; `ok` false means nothing could be attempted.
#include "management_api/envelope.hpp"
#include "management_api/routes.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "tasks/inbox/deliver.hpp"
#include "tasks/inbox/watch.hpp"
#include "tasks/thought.hpp"
#include "tasks/thought_store.hpp"

namespace pm::management_api {

using runtime::awaitable;

namespace {

// What a delivery request carries: the message, and optionally the workspace path that
// deliver_with_resume receives along with it.
struct InboxDeliverRequest {
    tasks::inbox::PendingInboxMessage message;
    std::optional<std::string> resume_workspace_path;
};

// PM_TRY leaves at the first field that fails, so a refusal names one problem at a time and a
// half-filled request is never returned.
Result<InboxDeliverRequest> inbox_deliver_request(const Json& value) {
    JsonFields r(value, "");
    InboxDeliverRequest out;
    const Json* message = PM_TRY(r.object("message"));
    auto read = tasks::inbox::inbox_message_from_json(*message);
    // The nested reader knows only its own fields, so its error is prefixed to give the full path:
    // a complaint about `x` reaches the caller as `message.x`.
    if (!read) return error("message." + read.error());
    out.message = std::move(*read);
    out.resume_workspace_path = PM_TRY(r.opt_string("resumeWorkspacePath"));
    return out;
}

struct ThoughtListQuery {
    tasks::ThoughtListFilter filter;
};

// Fits the reader signature that read_query expects, turning the query's fields into the store's
// filter.
Result<ThoughtListQuery> thought_list_query(const Json& q) {
    JsonFields r(q, "");
    ThoughtListQuery out;
    out.filter.tag = PM_TRY(r.opt_string("tag"));
    out.filter.query = PM_TRY(r.opt_string("query"));
    out.filter.limit = PM_TRY(query_opt_uint(q, "limit"));
    auto archived = PM_TRY(r.opt_string("archived"));
    // Only two words change the filter: `archived=archived` selects the archived thoughts and
    // `archived=all` selects both kinds. An absent or different value is not refused; it leaves
    // the filter's default in place.
    if (archived == "archived") out.filter.archived = tasks::ThoughtArchiveFilter::archived;
    else if (archived == "all") out.filter.archived = tasks::ThoughtArchiveFilter::all;
    return out;
}

// Calls to_json directly on an OrderedJson, so the fields keep the order in which to_json writes
// them.
OrderedJson thought_ordered(const tasks::Thought& thought) {
    OrderedJson out;
    tasks::to_json(out, thought);
    return out;
}

// Two conditions, because the callable can be set and still return null, as the server's default
// does. It is asked again on each request, so a handle that appears later is picked up.
bool session_app_handle_ready(const RouteContext& ctx) {
    return ctx.services.app_handle && ctx.services.app_handle() != nullptr;
}

} // namespace

awaitable<net::HttpResponse> thought_list_handler(RouteContext& ctx, net::HttpRequest& request) {
    // The query is read before the store is looked at, so a malformed query gets its own refusal
    // even when there is no store. On failure q.error() is already the finished reply.
    auto q = read_query<ThoughtListQuery>(request, thought_list_query);
    if (!q) co_return q.error();
    if (!ctx.services.thoughts) co_return json_reply(plain_failure("thought store not initialized"));
    auto thoughts = co_await ctx.services.thoughts->list(std::move(q->filter));
    OrderedJson list = OrderedJson::array();
    // The list starts as an explicit array, so no matching thoughts gives `[]` rather than null.
    for (const auto& thought : thoughts) list.push_back(thought_ordered(thought));
    OrderedJson out;
    out["ok"] = true;
    out["thoughts"] = std::move(list);
    co_return ordered_reply(out);
}

awaitable<net::HttpResponse> thought_create_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<tasks::ThoughtCreateInput>(request,
                                                   [](const Json& j) { return tasks::thought_create_input_from_json(j); });
    if (!in) co_return in.error();
    if (!ctx.services.thoughts) co_return json_reply(plain_failure("thought store not initialized"));
    auto created = co_await ctx.services.thoughts->create(std::move(*in));
    // An error from the store is passed on as the failure text; the thought in a successful reply
    // is the one the store returned, not the input.
    if (!created) co_return json_reply(plain_failure(created.error()));
    OrderedJson out;
    out["ok"] = true;
    out["thought"] = thought_ordered(*created);
    co_return ordered_reply(out);
}

// The three preconditions are tested before anything is moved out of the request: a readable body,
// the sidecar manager, and a live app handle. A failure in one of them means that no delivery was
// attempted.
awaitable<net::HttpResponse> inbox_deliver_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<InboxDeliverRequest>(request, inbox_deliver_request);
    if (!in) co_return in.error();
    auto sidecars = ctx.state.sidecar_state();
    if (!sidecars) co_return json_reply(plain_failure("sidecar manager not initialized"));
    if (!session_app_handle_ready(ctx))
        co_return json_reply(plain_failure("global AppHandle not initialized — cannot deliver inbox message"));
    auto outcome = co_await tasks::inbox::deliver_with_resume(sidecars, std::move(in->message),
                                                              std::move(in->resume_workspace_path));
    OrderedJson out;
    out["ok"] = true;
    // The outcome is not inspected here. A delivery that did not get through still answers `ok`
    // true, so a client has to read `outcome` to know what happened.
    out["outcome"] = tasks::inbox::deliver_outcome_to_ordered(outcome);
    co_return ordered_reply(out);
}

// Same order of checks as inbox_deliver_handler; only the record, the refusal text and the
// operation differ.
awaitable<net::HttpResponse> inbox_start_session_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<tasks::inbox::FreshSessionStartRequest>(
        request, [](const Json& j) { return tasks::inbox::fresh_start_request_from_json(j); });
    if (!in) co_return in.error();
    // Taken into a local once, so the check and the call below work on the same handle.
    auto sidecars = ctx.state.sidecar_state();
    if (!sidecars) co_return json_reply(plain_failure("sidecar manager not initialized"));
    if (!session_app_handle_ready(ctx))
        co_return json_reply(plain_failure("global AppHandle not initialized — cannot start inbox Session"));
    auto outcome = co_await tasks::inbox::start_fresh_session(sidecars, std::move(*in));
    OrderedJson out;
    out["ok"] = true;
    out["outcome"] = tasks::inbox::fresh_start_outcome_to_ordered(outcome);
    co_return ordered_reply(out);
}

// Follows the two inbox handlers, except that the answer goes under `result` instead of `outcome`;
// clients depend on that key.
awaitable<net::HttpResponse> session_watch_handler(RouteContext& ctx, net::HttpRequest& request) {
    auto in = read_body<tasks::inbox::SessionWatchRequest>(
        request, [](const Json& j) { return tasks::inbox::session_watch_request_from_json(j); });
    if (!in) co_return in.error();
    auto sidecars = ctx.state.sidecar_state();
    if (!sidecars) co_return json_reply(plain_failure("sidecar manager not initialized"));
    if (!session_app_handle_ready(ctx))
        co_return json_reply(plain_failure("global AppHandle not initialized — cannot register session watch"));
    auto result = co_await tasks::inbox::register_session_watch(sidecars, std::move(*in));
    OrderedJson out;
    out["ok"] = true;
    out["result"] = tasks::inbox::session_watch_result_to_ordered(result);
    co_return ordered_reply(out);
}

} // namespace pm::management_api
