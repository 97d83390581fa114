// The `/api/space/` routes: each reads its record, runs one Dazo Zerer command and answers HTTP
// 200 through space_result (the attachment download shapes its own reply).
#include "management_api/envelope.hpp"
#include "management_api/routes.hpp"
#include "management_api/space_result.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "space/attachments/download.hpp"
#include "space/cli/context.hpp"
#include "space/cli/issue_routes.hpp"
#include "space/cli/records.hpp"

#include <array>

namespace pm::management_api {

using runtime::awaitable;

namespace {

// Both members are views, so a hint must point at text that lives as long as the program, as the
// literals in this file do.
struct SpaceHint {
    std::string_view suggestion;
    std::string_view command;  // empty: none
};

// Named because two places use it, the table's permission row and the fallback in space_hint, and
// both must give the same advice.
constexpr std::string_view kWhoamiHint =
    "Verify the effective actor with space whoami; retry only with a User or Registered Agent that has permission "
    "for this action.";
constexpr std::string_view kWhoamiCommand = "brantovo space whoami --space <slug> --json";
constexpr std::string_view kNotFoundHint = "Re-read the current Space or Issue state, copy a current stable ID, and retry.";

// One piece of advice for a group of codes. The codes are compared whole, not as prefixes.
struct SpaceHintRow {
    std::vector<std::string_view> codes;
    SpaceHint hint;
};

// Built on first use and then only read. A code belongs in one row: space_hint takes the first
// match, so a repeat further down would have no effect.
const std::vector<SpaceHintRow>& space_hint_table() {
    static const std::vector<SpaceHintRow> table = {
        {{"SPACE_REQUIRED", "SPACE_NOT_AVAILABLE"},
         {"Run `brantovo space list --json`, then retry with one returned slug.", "brantovo space list --json"}},
        {{"GOAL_NOT_FOUND", "GOAL_IS_ARCHIVED", "GOAL_ID_REQUIRED"},
         {"List active Goals for the selected Space and copy a current data.items[].id.",
          "brantovo space goal list --space <slug> --json"}},
        {{"ISSUE_MUTATION_CONFLICT"},
         {"Re-read the authoritative Issue, then retry only after reconciling the concurrent change.",
          "brantovo space issue view <issueId> --space <slug> --json"}},
        {{"FORBIDDEN", "PERMISSION", "NOT_AUTHORIZED", "SESSION_EXPIRED", "NOT_AUTHENTICATED",
          "THIS_ISSUE_IS_HUMAN_ONLY", "REGISTERED_AGENT_TOKEN_MISSING", "REGISTERED_AGENT_TOKEN_IS_INVALID_OR_REVOKED",
          "REGISTERED_AGENT_OWNER_MUST_BE_A_SPACE_OWNER_OR_ADMIN",
          "THIS_ISSUE_IS_OUTSIDE_THIS_REGISTERED_AGENT_SUBSCRIPTION",
          "ONLY_OWNER_ADMIN_OR_THE_CREATOR_OF_AN_OPEN_ISSUE_CAN_EDIT_IT"},
         {kWhoamiHint, kWhoamiCommand}},
        {{"NOT_FOUND"}, {kNotFoundHint, ""}},
        {{"WORKSPACE_REQUIRED"},
         {"Run the command from the intended workspace or pass --workspacePath <path>.", ""}},
        {{"ASSIGNEE_ID_INVALID"},
         {"List valid typed assignee IDs for the selected Space, then retry with one returned assigneeId.", ""}},
        {{"ATTACHMENT_REQUIRED"}, {"Add one or more workspace files with repeated --file flags.", ""}},
        {{"COMMENT_CONTENT_REQUIRED"}, {"Add --body-file <path>, one or more --attachment <path> flags, or both.", ""}},
        {{"ATTACHMENT_COUNT_EXCEEDED"}, {"Send at most five files in one command.", ""}},
        {{"ATTACHMENT_TOO_LARGE"}, {"Choose a file no larger than 25 MB, then retry.", ""}},
        {{"ATTACHMENT_NOT_FILE", "ATTACHMENT_NOT_FOUND", "ATTACHMENT_PATH_INVALID", "ATTACHMENT_SYMLINK_REJECTED",
          "ATTACHMENT_OUTSIDE_WORKSPACE"},
         {"Choose a regular, non-symlink file inside the current workspace, then retry.", ""}},
        {{"SPACE_CONTEXT_INVALID", "SPACE_CONTEXT_MISMATCH", "SPACE_AGENT_BINDING_INVALID"},
         {"Verify the selected Space and current identity with `brantovo space whoami --space <slug> --json`.", ""}},
        {{"SPACE_AGENT_BINDING_AMBIGUOUS", "SPACE_AGENT_WORKSPACE_AMBIGUOUS"},
         {"Remove duplicate Registered Agent bindings in Space settings, then run space whoami again.", ""}},
    };
    return table;
}

// Exact codes win over the word search below. ATTACHMENT_NOT_FOUND is in the table and gets the
// advice about choosing a workspace file; searched by word first, it would match NOT_FOUND and be
// told to re-read the Issue.
SpaceHint space_hint(std::string_view code) {
    for (const auto& row : space_hint_table())
        for (auto c : row.codes)
            if (c == code) return row.hint;
    // For codes the table does not list, a word inside the code picks the advice, and the order of
    // the tests matters. COMMENT_NOT_FOUND ends at the NOT_FOUND line, while a code holding both
    // PERMISSION and NOT_FOUND gets the permission advice because that test comes first.
    auto has = [&](std::string_view part) { return code.find(part) != std::string_view::npos; };
    if (has("PERMISSION") || has("FORBIDDEN")) return {kWhoamiHint, kWhoamiCommand};
    if (has("NOT_FOUND")) return {kNotFoundHint, ""};
    if (has("QUOTA") || has("LIMIT")) return {"Reduce the requested payload or free Space capacity before retrying.", ""};
    // The last resort, so there is a suggestion for every code. SPACE_COMMAND_FAILED, the code for
    // text without a recognizable one, contains none of the words above and ends here.
    return {"Run the exact command with --help, verify the current Space state, and retry only after correcting the "
            "reported error.",
            ""};
}

// A failed command is also status 200; clients tell success from failure by `ok` in the body.
net::HttpResponse space_reply(const Result<OrderedJson>& outcome) {
    return net::HttpResponse::json(200, dump_compact(space_result(outcome)));
}

// The service the routes talk to; none only before start-up hands it over.
const space::SpaceCloud* space_cloud_of(RouteContext& ctx, std::shared_ptr<const space::SpaceCloud>& hold) {
    // The returned pointer borrows from hold. The caller must keep hold alive for as long as it
    // uses the pointer, so the handlers declare it in their coroutine frame, where it survives the
    // co_await of the command.
    hold = ctx.state.space_cloud();
    return hold.get();
}

// The text holds no ": ", so split_space_error files it under SPACE_COMMAND_FAILED with the whole
// text as the message.
constexpr const char* kSpaceNotReady = "Dazo Zerer is not available in this build";

// The records of a Space route as its refusals name them: the route's own and the nested ones
// that every record may carry.
struct SpaceRecordNames {
    // The empty path stands for the record itself, the other two for the fields of those names.
    // Only the first entry varies between routes. The extra braces are needed to initialize a
    // std::array of aggregates.
    explicit SpaceRecordNames(std::string_view record)
        : names{{{"", record},
                 {"sessionOrigin", "struct SpaceCliRegisteredAgentOrigin"},
                 {"goalUpdate", "internally tagged enum SpaceCliIssueGoalUpdate"}}} {}
    std::array<RecordName, 3> names;
};

// The common path of the Space routes that read a body: parse the record, find the service, run
// op, wrap the result. Reader and op are taken by value, so the coroutine frame holds them while
// it is suspended, whereas ctx and request are references that must outlive the returned
// awaitable.
template <class Record, class Reader, class Op>
awaitable<net::HttpResponse> space_route(RouteContext& ctx, net::HttpRequest& request, std::string_view name, Reader reader,
                                         Op op) {
    const SpaceRecordNames names(name);
    auto record = read_body<Record>(request, reader, names.names);
    // A refused body is returned as read_body built it, without the code and suggestion that
    // space_result adds.
    if (!record) co_return std::move(record.error());
    std::shared_ptr<const space::SpaceCloud> hold;
    const auto* cloud = space_cloud_of(ctx, hold);
    if (!cloud) co_return space_reply(error(kSpaceNotReady));
    // hold stays in the frame until op has finished, so the service cannot disappear during the
    // command even if the shared state drops it.
    co_return space_reply(co_await op(*cloud, std::move(*record)));
}

} // namespace

// "FORBIDDEN: no access" gives the code FORBIDDEN and the message "no access". "Request failed:
// timeout" has lower-case letters and a space before the separator, so the whole text becomes the
// message. Only the first separator counts: "NOT_FOUND: issue: gone" keeps "issue: gone" as its
// message.
std::pair<std::string, std::string> split_space_error(std::string_view text) {
    auto sep = text.find(": ");
    // The test for a position above 0 is needed because an empty prefix would pass the character
    // loop and yield an empty code.
    if (sep != std::string_view::npos && sep > 0) {
        auto prefix = text.substr(0, sep);
        bool coded = true;
        for (char c : prefix)
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) coded = false;
        if (coded) return {std::string(prefix), std::string(text.substr(sep + 2))};
    }
    return {"SPACE_COMMAND_FAILED", std::string(text)};
}

// An OrderedJson keeps insertion order, so the ascending order of the keys comes from the order of
// these assignments. A new key has to be inserted at its alphabetical place.
OrderedJson space_result(const Result<OrderedJson>& outcome) {
    OrderedJson out = OrderedJson::object();
    if (outcome) {
        out["data"] = *outcome;
        out["ok"] = true;
        return out;
    }
    auto [code, message] = split_space_error(outcome.error());
    auto hint = space_hint(code);
    out["code"] = code;
    out["error"] = message;
    out["ok"] = false;
    // The key is left out when there is no command, so its presence tells a client that there is
    // one to show; the suggestion is present on every failure.
    if (!hint.command.empty()) out["suggestedCommand"] = std::string(hint.command);
    out["suggestion"] = std::string(hint.suggestion);
    return out;
}

// Takes no input, so it does not go through space_route: there is no record to read, and the table
// row asks for none.
awaitable<net::HttpResponse> space_list_handler(RouteContext& ctx, net::HttpRequest&) {
    std::shared_ptr<const space::SpaceCloud> hold;
    const auto* cloud = space_cloud_of(ctx, hold);
    if (!cloud) co_return space_reply(error(kSpaceNotReady));
    co_return space_reply(co_await space::space_cli_list(*cloud));
}

// Written out instead of using the macro below because it passes its record as an lvalue, while
// the macro moves it. The record is a parameter of the lambda's coroutine and so lives until the
// command returns.
awaitable<net::HttpResponse> space_whoami_handler(RouteContext& ctx, net::HttpRequest& request) {
    return space_route<space::SpaceCliContextInput>(
        ctx, request, "struct SpaceCliContextInput", space::read_space_cli_context_input,
        [](const space::SpaceCloud& cloud, space::SpaceCliContextInput in) -> awaitable<Result<OrderedJson>> {
            co_return co_await space::space_cli_whoami(cloud, in);
        });
}

// Record is given without its namespace because it is used twice: as the type and, through
// #Record, as the name shown in refusals, such as "struct SpaceCliIssueGetInput". The lambda
// captures nothing, so its coroutine depends only on its parameters.
#define PM_SPACE_ROUTE(handler, Record, reader, op)                                                               \
    awaitable<net::HttpResponse> handler(RouteContext& ctx, net::HttpRequest& request) {                         \
        return space_route<space::Record>(ctx, request, "struct " #Record, space::reader,                          \
                                          [](const space::SpaceCloud& cloud,                                      \
                                             space::Record in) -> awaitable<Result<OrderedJson>> {               \
                                              co_return co_await space::op(cloud, std::move(in));                 \
                                          });                                                                     \
    }

// Some handlers share a record and differ only in the command: close, complete and cancel-claim
// take the action record, add and inspect take the attachment-add record. A change to one of those
// readers therefore affects several routes.
PM_SPACE_ROUTE(space_assignee_list_handler, SpaceCliContextInput, read_space_cli_context_input, space_cli_assignee_list)
PM_SPACE_ROUTE(space_goal_list_handler, SpaceCliGoalListInput, read_space_cli_goal_list_input, space_cli_goal_list)
PM_SPACE_ROUTE(space_issue_create_handler, SpaceCliIssueCreateInput, read_space_cli_issue_create_input, space_cli_issue_create)
PM_SPACE_ROUTE(space_issue_update_handler, SpaceCliIssueUpdateInput, read_space_cli_issue_update_input, space_cli_issue_update)
PM_SPACE_ROUTE(space_issue_list_handler, SpaceCliIssueListInput, read_space_cli_issue_list_input, space_cli_issue_list)
PM_SPACE_ROUTE(space_issue_get_handler, SpaceCliIssueGetInput, read_space_cli_issue_get_input, space_cli_issue_get)
PM_SPACE_ROUTE(space_issue_comment_handler, SpaceCliIssueCommentInput, read_space_cli_issue_comment_input, space_cli_issue_comment)
PM_SPACE_ROUTE(space_issue_comments_handler, SpaceCliIssueCommentsInput, read_space_cli_issue_comments_input, space_cli_issue_comments)
PM_SPACE_ROUTE(space_issue_comment_get_handler, SpaceCliIssueCommentGetInput, read_space_cli_issue_comment_get_input,
               space_cli_issue_comment_get)
PM_SPACE_ROUTE(space_issue_status_handler, SpaceCliIssueStatusInput, read_space_cli_issue_status_input, space_cli_issue_status)
PM_SPACE_ROUTE(space_issue_claim_handler, SpaceCliIssueClaimInput, read_space_cli_issue_claim_input, space_cli_issue_claim)
PM_SPACE_ROUTE(space_issue_close_handler, SpaceCliIssueActionInput, read_space_cli_issue_action_input, space_cli_issue_close)
PM_SPACE_ROUTE(space_issue_complete_handler, SpaceCliIssueActionInput, read_space_cli_issue_action_input,
               space_cli_issue_complete)
PM_SPACE_ROUTE(space_issue_cancel_claim_handler, SpaceCliIssueActionInput, read_space_cli_issue_action_input,
               space_cli_issue_cancel_claim)
PM_SPACE_ROUTE(space_claim_local_task_handler, SpaceCliClaimLocalTaskInput, read_space_cli_claim_local_task_input,
               space_cli_claim_local_task)
PM_SPACE_ROUTE(space_attachment_add_handler, SpaceCliAttachmentAddInput, read_space_cli_attachment_add_input,
               space_cli_attachment_add)
PM_SPACE_ROUTE(space_attachment_inspect_handler, SpaceCliAttachmentAddInput, read_space_cli_attachment_add_input,
               space_cli_attachment_inspect)

#undef PM_SPACE_ROUTE

awaitable<net::HttpResponse> space_attachment_download_handler(RouteContext& ctx, net::HttpRequest& request) {
    // Repeats the steps of space_route because its reply must not pass through space_result. It
    // still uses the same record names, so a bad body is refused in the same terms as on the other
    // routes.
    const SpaceRecordNames names("struct SpaceCliAttachmentDownloadInput");
    auto record = read_body<space::SpaceCliAttachmentDownloadInput>(request, space::read_space_cli_attachment_download_input,
                                                                    names.names);
    if (!record) co_return std::move(record.error());
    std::shared_ptr<const space::SpaceCloud> hold;
    const auto* cloud = space_cloud_of(ctx, hold);
    // Only `error` and `ok` here: unlike the other Space routes, this one gives no code or
    // suggestion when the service is absent.
    if (!cloud) co_return net::HttpResponse::json(200, dump_compact(Json{{"error", kSpaceNotReady}, {"ok", false}}));
    // The command returns the complete reply object, which is sent as it stands, so its keys are
    // decided there and not in this file.
    auto reply = co_await space::space_cli_attachment_download(*cloud, std::move(*record));
    co_return net::HttpResponse::json(200, dump_compact(reply));
}

} // namespace pm::management_api
