// space/cli/issue_routes.hpp: the Issue, comment, claim, Goal, assignee and attachment operations
// behind the `/api/space/` routes. Each resolves the CLI context, sends one request to the service
// as the effective actor (with the Space id as its context header) and returns the service's data
// or a coded error text.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "space/cli/records.hpp"

#include <optional>
#include <string>

namespace pm::space {

class SpaceCloud;
using runtime::awaitable;

// ---- Reads ----
std::string space_cli_issue_list_query(const SpaceCliIssueListInput& input);
std::string space_cli_comment_page_query(const SpaceCliIssueCommentsInput& input);
// {"items": [...]} of the candidates with a string assigneeId and type, in the service's order.
OrderedJson reduce_assignee_candidates(const OrderedJson& data);

awaitable<Result<OrderedJson>> space_cli_issue_list(const SpaceCloud& cloud, SpaceCliIssueListInput input);
awaitable<Result<OrderedJson>> space_cli_issue_get(const SpaceCloud& cloud, SpaceCliIssueGetInput input);
awaitable<Result<OrderedJson>> space_cli_issue_comments(const SpaceCloud& cloud, SpaceCliIssueCommentsInput input);
awaitable<Result<OrderedJson>> space_cli_issue_comment_get(const SpaceCloud& cloud, SpaceCliIssueCommentGetInput input);
awaitable<Result<OrderedJson>> space_cli_assignee_list(const SpaceCloud& cloud, SpaceCliContextInput input);
awaitable<Result<OrderedJson>> space_cli_goal_list(const SpaceCloud& cloud, SpaceCliGoalListInput input);

// ---- Changes ----
// None, {"type","id"}, or an ASSIGNEE_ID_INVALID text.
Result<std::optional<Json>> parse_cli_assignee(const std::optional<std::string>& text);
Result<Json> space_cli_issue_update_payload(const SpaceCliIssueUpdateInput& input);

awaitable<Result<OrderedJson>> space_cli_issue_create(const SpaceCloud& cloud, SpaceCliIssueCreateInput input);
awaitable<Result<OrderedJson>> space_cli_issue_update(const SpaceCloud& cloud, SpaceCliIssueUpdateInput input);
awaitable<Result<OrderedJson>> space_cli_issue_status(const SpaceCloud& cloud, SpaceCliIssueStatusInput input);
awaitable<Result<OrderedJson>> space_cli_issue_comment(const SpaceCloud& cloud, SpaceCliIssueCommentInput input);
awaitable<Result<OrderedJson>> space_cli_issue_claim(const SpaceCloud& cloud, SpaceCliIssueClaimInput input);
// `action` is "close", "complete" or "cancel-claim".
awaitable<Result<OrderedJson>> space_cli_issue_action(const SpaceCloud& cloud, SpaceCliIssueActionInput input,
                                                      std::string action, std::optional<Json> body);
awaitable<Result<OrderedJson>> space_cli_issue_close(const SpaceCloud& cloud, SpaceCliIssueActionInput input);
awaitable<Result<OrderedJson>> space_cli_issue_complete(const SpaceCloud& cloud, SpaceCliIssueActionInput input);
awaitable<Result<OrderedJson>> space_cli_issue_cancel_claim(const SpaceCloud& cloud, SpaceCliIssueActionInput input);
awaitable<Result<OrderedJson>> space_cli_claim_local_task(const SpaceCloud& cloud, SpaceCliClaimLocalTaskInput input);

// ---- Attachments ----
awaitable<Result<OrderedJson>> space_cli_attachment_add(const SpaceCloud& cloud, SpaceCliAttachmentAddInput input);
awaitable<Result<OrderedJson>> space_cli_attachment_inspect(const SpaceCloud& cloud, SpaceCliAttachmentAddInput input);

} // namespace pm::space
