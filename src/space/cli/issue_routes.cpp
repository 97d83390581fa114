/*
 * Turns parsed command input into HTTP calls on Issues, comments, claims, Goals and attachments,
 * acting with the base URL, bearer token and Space id of a resolved context. A typical operation
 * resolves that context, builds a path and JSON body, and hands both to a small set of send
 * helpers; an error at any step returns early, so later steps never run. Calls with files take a
 * longer path: the files are prepared off the coroutine, packed with the body into a multipart
 * form, then posted. The query, payload and assignee builders are plain functions without I/O. No
 * state is kept between calls.
 */
#include "space/cli/issue_routes.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/envelope.hpp"
#include "space/agents/record.hpp"
#include "space/attachments/prepare.hpp"
#include "space/cli/context.hpp"

#include <algorithm>

namespace pm::space {

namespace {

std::string routes_trim(std::string_view text) { return std::string(core::text::trim(text)); }

// Folds absent, empty and whitespace-only text into nullopt, so callers test one condition; " g1 "
// comes back as "g1".
std::optional<std::string> routes_non_blank(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto trimmed = routes_trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Trims before encoding, otherwise stray spaces around a pasted id would be encoded into the path
// and become part of the id.
std::string routes_segment(std::string_view id) { return url_component(routes_trim(id)); }

// The fallback passes through the clamp too. With fallback 30: absent gives 30, 0 gives 1, 500
// gives 100.
std::uint32_t routes_clamp(std::optional<std::uint32_t> limit, std::uint32_t fallback) {
    return std::clamp<std::uint32_t>(limit.value_or(fallback), 1, 100);
}

// Takes cloud and ctx by reference into a coroutine, so both must outlive it. Callers meet this by
// awaiting it at once while ctx sits in their own frame. A nullopt body means the request has
// none, which differs from a JSON null.
awaitable<Result<OrderedJson>> routes_send(const SpaceCloud& cloud, const SpaceCliContext& ctx, std::string method,
                                           std::string path, std::optional<Json> body) {
    co_return co_await authorized_json_data_request_scoped(cloud, std::move(method), std::move(path), std::move(body),
                                                           ctx.base_url, ctx.bearer_token, ctx.space_id);
}

awaitable<Result<OrderedJson>> routes_send_form(const SpaceCloud& cloud, const SpaceCliContext& ctx, std::string path,
                                                std::vector<net::MultipartPart> form) {
    co_return co_await authorized_multipart_method_data_request_scoped(cloud, "POST", std::move(path), std::move(form),
                                                                       ctx.base_url, ctx.bearer_token, ctx.space_id);
}

// Runs file preparation through runtime::blocking because it is synchronous work that would
// otherwise hold up the coroutine's thread. The lambda captures by reference, which holds only
// because the result is awaited here, keeping ctx and paths alive until it finishes.
awaitable<Result<std::vector<PreparedAttachment>>> routes_prepare(const SpaceCloud& cloud, const SpaceCliContext& ctx,
                                                                 const std::vector<std::string>& paths) {
    co_return co_await runtime::blocking(
        [&] { return prepare_cli_attachments(ctx.workspace_root, paths, cloud.protected_files()); });
}

// JSON when no file is attached, else the body as the form's payload with the files.
awaitable<Result<OrderedJson>> routes_send_with_files(const SpaceCloud& cloud, const SpaceCliContext& ctx,
                                                      std::string path, Json body,
                                                      const std::vector<std::string>& file_paths) {
    if (file_paths.empty()) co_return co_await routes_send(cloud, ctx, "POST", std::move(path), std::move(body));
    // Preparation and form building both come before the send, so a rejected file ends the call
    // with nothing posted.
    PM_CO_TRY(auto files, co_await routes_prepare(cloud, ctx, file_paths));
    PM_CO_TRY(auto form, attachment_form(body, std::move(files)));
    co_return co_await routes_send_form(cloud, ctx, std::move(path), std::move(form));
}

} // namespace

// ---- Reads ----

std::string space_cli_issue_list_query(const SpaceCliIssueListInput& input) {
    // A vector of pairs, not a map, keeps the parameters in the order they are added here.
    std::vector<std::pair<std::string, std::string>> pairs;
    if (auto v = routes_non_blank(input.goal_id)) pairs.emplace_back("goalId", *v);
    if (auto v = routes_non_blank(input.state)) pairs.emplace_back("state", *v);
    // Optional flags have three states: an explicit false is sent as "false", while an absent flag
    // is left out so the service decides.
    if (input.include_subtree) pairs.emplace_back("includeSubtree", *input.include_subtree ? "true" : "false");
    if (input.human_only) pairs.emplace_back("humanOnly", *input.human_only ? "true" : "false");
    if (auto v = routes_non_blank(input.query)) pairs.emplace_back("q", *v);
    if (auto v = routes_non_blank(input.cursor)) pairs.emplace_back("cursor", *v);
    // The limit is added on every call, so the result is never empty and the caller can append it
    // straight after a "?".
    pairs.emplace_back("limit", std::to_string(routes_clamp(input.limit, 30)));
    std::string out;
    // For goal " g1 ", limit 500 and nothing else set, the loop yields "goalId=g1&limit=100". Keys
    // are fixed literals, so only values are encoded.
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        out += key + "=" + url_component(value);
    }
    return out;
}

std::string space_cli_comment_page_query(const SpaceCliIssueCommentsInput& input) {
    std::string out = "limit=" + std::to_string(routes_clamp(input.limit, 20));
    if (auto cursor = routes_non_blank(input.cursor)) out += "&cursor=" + url_component(*cursor);
    return out;
}

// Rebuilds each candidate from a fixed set of fields instead of copying it, so anything else the
// service sends is dropped. A new field must be added here before callers can see it.
OrderedJson reduce_assignee_candidates(const OrderedJson& data) {
    OrderedJson items = OrderedJson::array();
    // Stays null when data is not an object or its "items" is missing or not an array; the result
    // is then an empty list, not an error.
    const OrderedJson* source = nullptr;
    if (data.is_object())
        if (auto it = data.find("items"); it != data.end() && it->is_array()) source = &*it;
    if (source) {
        for (const auto& item : *source) {
            if (!item.is_object()) continue;
            auto id = item.find("assigneeId");
            auto type = item.find("type");
            // A malformed entry is skipped by itself and the rest of the list survives. The checks
            // also guard the get<std::string>() calls below, which need string values.
            if (id == item.end() || !id->is_string() || type == item.end() || !type->is_string()) continue;
            Json candidate;
            candidate["assigneeId"] = id->get<std::string>();
            candidate["type"] = type->get<std::string>();
            auto name = item.find("name");
            // The name is optional: a missing one becomes null, and a present one is passed on
            // whatever its JSON type.
            candidate["name"] = name == item.end() ? Json(nullptr) : to_sorted_json(*name);
            auto self = item.find("isSelf");
            // True only for a real JSON true; a missing value, null or the string "true" all give
            // false.
            candidate["isSelf"] = self != item.end() && self->is_boolean() && self->get<bool>();
            // Agents always get an "owner" object, with a null name when the owner is unknown,
            // while other types have no such key. Just the owner's name is kept.
            if (type->get<std::string>() == "registered_agent") {
                Json owner_name = nullptr;
                auto owner = item.find("owner");
                if (owner != item.end() && owner->is_object())
                    if (auto n = owner->find("name"); n != owner->end()) owner_name = to_sorted_json(*n);
                candidate["owner"] = Json{{"name", std::move(owner_name)}};
            }
            items.push_back(to_ordered_json(candidate));
        }
    }
    OrderedJson out = OrderedJson::object();
    out["items"] = std::move(items);
    return out;
}

// Input is taken by value so the coroutine frame owns it across suspensions. The context has to
// come first because the path needs the slug it resolves.
awaitable<Result<OrderedJson>> space_cli_issue_list(const SpaceCloud& cloud, SpaceCliIssueListInput input) {
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input.context));
    auto path = "/api/spaces/" + url_component(ctx.space_slug) + "/issues?" + space_cli_issue_list_query(input);
    co_return co_await routes_send(cloud, ctx, "GET", std::move(path), std::nullopt);
}

awaitable<Result<OrderedJson>> space_cli_issue_get(const SpaceCloud& cloud, SpaceCliIssueGetInput input) {
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input.context));
    co_return co_await routes_send(cloud, ctx, "GET", "/api/issues/" + routes_segment(input.issue_id), std::nullopt);
}

awaitable<Result<OrderedJson>> space_cli_issue_comments(const SpaceCloud& cloud, SpaceCliIssueCommentsInput input) {
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input.context));
    auto path = "/api/issues/" + routes_segment(input.issue_id) + "/comments?" + space_cli_comment_page_query(input);
    co_return co_await routes_send(cloud, ctx, "GET", std::move(path), std::nullopt);
}

awaitable<Result<OrderedJson>> space_cli_issue_comment_get(const SpaceCloud& cloud, SpaceCliIssueCommentGetInput input) {
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input.context));
    auto path = "/api/issues/" + routes_segment(input.issue_id) + "/comments/" + routes_segment(input.comment_id);
    co_return co_await routes_send(cloud, ctx, "GET", std::move(path), std::nullopt);
}

awaitable<Result<OrderedJson>> space_cli_assignee_list(const SpaceCloud& cloud, SpaceCliContextInput input) {
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input));
    PM_CO_TRY(auto data, co_await routes_send(cloud, ctx, "GET",
                                              "/api/spaces/" + url_component(ctx.space_slug) + "/assignee-candidates",
                                              std::nullopt));
    // Unlike the other reads, which pass the service's data through, this one returns the reduced
    // form.
    co_return reduce_assignee_candidates(data);
}

awaitable<Result<OrderedJson>> space_cli_goal_list(const SpaceCloud& cloud, SpaceCliGoalListInput input) {
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input.context));
    auto path = "/api/spaces/" + url_component(ctx.space_slug) + "/goals";
    // Otherwise no query string is sent at all, leaving the choice to the service.
    if (input.include_archived) path += "?includeArchived=true";
    co_return co_await routes_send(cloud, ctx, "GET", std::move(path), std::nullopt);
}

// ---- Changes ----

Result<std::optional<Json>> parse_cli_assignee(const std::optional<std::string>& text) {
    // Absent or blank text is a success holding an empty optional, meaning no assignee; callers
    // must tell that apart from the error result.
    if (!text) return std::optional<Json>{};
    auto trimmed = routes_trim(*text);
    if (trimmed.empty()) return std::optional<Json>{};
    // Splits at the first colon, so later colons stay in the id: "agent:a:b" gives id "a:b".
    auto colon = trimmed.find(':');
    if (colon == std::string::npos)
        return error("ASSIGNEE_ID_INVALID: Use a typed ID returned by `brantovo space assignee list --json`, such as "
                     "agent:<id> or user:<id>.");
    auto id = routes_trim(std::string_view(trimmed).substr(colon + 1));
    if (id.empty()) return error("ASSIGNEE_ID_INVALID: Assignee ID is empty.");
    // The prefix is compared exactly, case included, and is not trimmed after the split. "agent:
    // 42" gives type "registered_agent" and id "42", but "agent :42" is refused. The id was
    // checked first, so "foo:" reports an empty id, not a bad prefix.
    auto prefix = trimmed.substr(0, colon);
    std::string type;
    if (prefix == "user") type = "user";
    else if (prefix == "agent") type = "registered_agent";
    else return error("ASSIGNEE_ID_INVALID: Assignee ID must start with agent: or user:.");
    return std::optional<Json>(Json{{"type", type}, {"id", id}});
}

// Builds a partial update: only supplied fields enter the body, so the keys present are exactly
// the changes requested.
Result<Json> space_cli_issue_update_payload(const SpaceCliIssueUpdateInput& input) {
    Json body = Json::object();
    // Tests presence, not content: an empty title or body counts as supplied and is sent
    // untrimmed.
    if (input.title) body["title"] = *input.title;
    if (input.body) body["body"] = *input.body;
    if (input.goal_update) {
        // The clear flag wins over any goal_id given with it. An explicit null asks for removal,
        // whereas omitting the key requests no change.
        if (input.goal_update->clear) {
            body["goalId"] = nullptr;
        } else {
            auto goal = routes_trim(input.goal_update->goal_id);
            if (goal.empty()) return error("GOAL_ID_REQUIRED: --goal requires a non-empty Goal ID.");
            body["goalId"] = goal;
        }
    }
    if (input.human_only) body["humanOnly"] = *input.human_only;
    if (body.empty()) return error("ISSUE_UPDATE_EMPTY: Provide at least one Issue metadata field to update.");
    return body;
}

awaitable<Result<OrderedJson>> space_cli_issue_create(const SpaceCloud& cloud, SpaceCliIssueCreateInput input) {
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input.context));
    PM_CO_TRY(auto assignee, parse_cli_assignee(input.assignee_id));
    // In contrast to the update payload, all five keys are always sent; a missing goal or assignee
    // goes out as null and a missing humanOnly as false.
    Json body{{"title", input.title},
              {"body", input.body},
              {"goalId", json_or_null(input.goal_id)},
              {"assignee", assignee ? *assignee : Json(nullptr)},
              {"humanOnly", input.human_only.value_or(false)}};
    auto path = "/api/spaces/" + url_component(ctx.space_slug) + "/issues";
    co_return co_await routes_send_with_files(cloud, ctx, std::move(path), std::move(body), input.file_paths);
}

awaitable<Result<OrderedJson>> space_cli_issue_update(const SpaceCloud& cloud, SpaceCliIssueUpdateInput input) {
    // The payload is checked before the context is resolved, so an empty update fails without
    // touching the session.
    PM_CO_TRY(auto body, space_cli_issue_update_payload(input));
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input.context));
    co_return co_await routes_send(cloud, ctx, "PATCH", "/api/issues/" + routes_segment(input.issue_id), std::move(body));
}

awaitable<Result<OrderedJson>> space_cli_issue_status(const SpaceCloud& cloud, SpaceCliIssueStatusInput input) {
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input.context));
    co_return co_await routes_send(cloud, ctx, "POST", "/api/issues/" + routes_segment(input.issue_id) + "/status",
                                   Json{{"state", input.state}});
}

awaitable<Result<OrderedJson>> space_cli_issue_comment(const SpaceCloud& cloud, SpaceCliIssueCommentInput input) {
    // Whitespace-only text counts as missing but is accepted alongside a file. The trimmed copy
    // serves just this test; the body is sent as typed.
    if (routes_trim(input.body).empty() && input.file_paths.empty())
        co_return error("COMMENT_CONTENT_REQUIRED: Provide comment text, at least one attachment, or both.");
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input.context));
    auto path = "/api/issues/" + routes_segment(input.issue_id) + "/comments";
    co_return co_await routes_send_with_files(cloud, ctx, std::move(path), Json{{"body", input.body}}, input.file_paths);
}

awaitable<Result<OrderedJson>> space_cli_issue_claim(const SpaceCloud& cloud, SpaceCliIssueClaimInput input) {
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input.context));
    co_return co_await routes_send(cloud, ctx, "POST", "/api/issues/" + routes_segment(input.issue_id) + "/claim",
                                   Json{{"deliveryId", json_or_null(input.delivery_id)}});
}

// Shared path for close, complete and cancel-claim. The action becomes the last path segment
// unencoded, so it must be a fixed literal and not user text.
awaitable<Result<OrderedJson>> space_cli_issue_action(const SpaceCloud& cloud, SpaceCliIssueActionInput input,
                                                      std::string action, std::optional<Json> body) {
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input.context));
    auto path = "/api/issues/" + routes_segment(input.issue_id) + "/" + action;
    // Only completion with files goes on to the multipart branch; for other actions file_paths is
    // not read.
    if (action != "complete" || input.file_paths.empty())
        co_return co_await routes_send(cloud, ctx, "POST", std::move(path), std::move(body));
    PM_CO_TRY(auto files, co_await routes_prepare(cloud, ctx, input.file_paths));
    Json payload = body ? std::move(*body) : Json::object();
    // A caller's own operation key takes precedence, with the separate subject as the substitute.
    // Without either there is nothing to derive the key from, so the call stops before sending.
    auto subject = input.operation_key ? input.operation_key : input.operation_key_subject;
    if (!subject)
        co_return error("OPERATION_KEY_REQUIRED: Issue completion with attachments requires an idempotency subject.");
    // The key is derived from the subject and the prepared files together, and must be computed
    // before the files are moved into the form below.
    auto key = complete_operation_key_for_attachments(*subject, files);
    // Overwrites the operationKey that space_cli_issue_complete placed in the body, which may be
    // null.
    payload["operationKey"] = key;
    PM_CO_TRY(auto form, attachment_form(payload, std::move(files)));
    PM_CO_TRY(auto data, co_await routes_send_form(cloud, ctx, std::move(path), std::move(form)));
    // The derived key differs from what the caller passed in, so it is added to the reply to show
    // which one was used. A reply that is not an object is returned unchanged.
    if (data.is_object()) data["operationKey"] = key;
    co_return data;
}

awaitable<Result<OrderedJson>> space_cli_issue_close(const SpaceCloud& cloud, SpaceCliIssueActionInput input) {
    co_return co_await space_cli_issue_action(cloud, std::move(input), "close", std::nullopt);
}

awaitable<Result<OrderedJson>> space_cli_issue_complete(const SpaceCloud& cloud, SpaceCliIssueActionInput input) {
    // Built as its own statement because input is moved away on the next line. With files
    // attached, the operationKey set here is replaced later.
    Json body{{"resultComment", json_or_null(input.result_comment)}, {"operationKey", json_or_null(input.operation_key)}};
    co_return co_await space_cli_issue_action(cloud, std::move(input), "complete", std::move(body));
}

awaitable<Result<OrderedJson>> space_cli_issue_cancel_claim(const SpaceCloud& cloud, SpaceCliIssueActionInput input) {
    // Both keys are always present, with null marking a value the caller did not supply.
    Json body{{"rollback", input.rollback ? Json(*input.rollback) : Json(nullptr)},
              {"expectedNotificationVersion",
               input.expected_notification_version ? Json(*input.expected_notification_version) : Json(nullptr)}};
    co_return co_await space_cli_issue_action(cloud, std::move(input), "cancel-claim", std::move(body));
}

// Addressed by claim id rather than Issue id, unlike the Issue operations above.
awaitable<Result<OrderedJson>> space_cli_claim_local_task(const SpaceCloud& cloud, SpaceCliClaimLocalTaskInput input) {
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input.context));
    co_return co_await routes_send(cloud, ctx, "POST", "/api/claims/" + routes_segment(input.claim_id) + "/local-task",
                                   Json{{"localTaskId", input.local_task_id}, {"localSessionId", input.local_session_id}});
}

// ---- Attachments ----

awaitable<Result<OrderedJson>> space_cli_attachment_add(const SpaceCloud& cloud, SpaceCliAttachmentAddInput input) {
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input.context));
    if (input.file_paths.empty()) co_return error("ATTACHMENT_REQUIRED: Provide at least one --file <path>.");
    PM_CO_TRY(auto files, co_await routes_prepare(cloud, ctx, input.file_paths));
    // The empty object stands in for the payload, since this upload carries files and no fields of
    // its own.
    PM_CO_TRY(auto form, attachment_form(Json::object(), std::move(files)));
    co_return co_await routes_send_form(cloud, ctx, "/api/issues/" + routes_segment(input.issue_id) + "/attachments",
                                        std::move(form));
}

// Runs the same preparation as space_cli_attachment_add but posts nothing, so it shows the name,
// size and type an upload would use, or the error it would hit. The context is still needed for
// the workspace root.
awaitable<Result<OrderedJson>> space_cli_attachment_inspect(const SpaceCloud& cloud, SpaceCliAttachmentAddInput input) {
    PM_CO_TRY(auto ctx, co_await resolve_space_cli_context(cloud, input.context));
    PM_CO_TRY(auto files, co_await routes_prepare(cloud, ctx, input.file_paths));
    Json items = Json::array();
    // A file path may hold bytes that are not UTF-8, which JSON text cannot carry, hence the
    // conversion of the path.
    for (const auto& file : files)
        items.push_back(Json{{"path", core::text::to_valid_utf8(file.path.string())},
                             {"name", file.name},
                             {"sizeBytes", file.size},
                             {"mimeType", file.mime_type}});
    co_return to_ordered_json(Json{{"items", std::move(items)}});
}

} // namespace pm::space
