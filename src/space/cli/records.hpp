// space/cli/records.hpp: the request records of the `/api/space/` routes of the management API,
// read from the JSON bodies the `brantovo space` commands send. Every record carries the context
// keys; texts are kept exactly as sent (the routes trim and check them).
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pm::space {

struct SpaceCliRegisteredAgentOrigin {
    std::string space_id;
    std::string registered_agent_id;
};

// The context keys, also the whole record of whoami and assignee-list.
struct SpaceCliContextInput {
    std::string space_slug;
    std::optional<std::string> session_id;  // read by no route
    std::optional<SpaceCliRegisteredAgentOrigin> session_origin;
    std::optional<std::string> workspace_id;
    std::optional<std::string> workspace_path;
    std::optional<std::string> agent_id;
};

struct SpaceCliGoalListInput {
    SpaceCliContextInput context;
    bool include_archived = false;
};

struct SpaceCliIssueListInput {
    SpaceCliContextInput context;
    std::optional<std::string> goal_id;
    std::optional<std::string> state;
    std::optional<bool> include_subtree;
    std::optional<bool> human_only;
    std::optional<std::string> query;
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> limit;
};

struct SpaceCliIssueGetInput {
    SpaceCliContextInput context;
    std::string issue_id;
    std::optional<std::string> comments_cursor;
    std::optional<std::uint32_t> comments_limit;
};

struct SpaceCliIssueCommentsInput {
    SpaceCliContextInput context;
    std::string issue_id;
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> limit;
};

struct SpaceCliIssueCommentGetInput {
    SpaceCliContextInput context;
    std::string issue_id;
    std::string comment_id;
};

struct SpaceCliIssueCreateInput {
    SpaceCliContextInput context;
    std::string title;
    std::string body;
    std::optional<std::string> goal_id;
    std::optional<std::string> assignee_id;
    std::optional<bool> human_only;
    std::vector<std::string> file_paths;
};

// "set" with a Goal, or "clear".
struct SpaceCliIssueGoalUpdate {
    bool clear = false;
    std::string goal_id;
};

struct SpaceCliIssueUpdateInput {
    SpaceCliContextInput context;
    std::string issue_id;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<SpaceCliIssueGoalUpdate> goal_update;
    std::optional<bool> human_only;
};

struct SpaceCliIssueStatusInput {
    SpaceCliContextInput context;
    std::string issue_id;
    std::string state;  // also sent as `status`
};

struct SpaceCliIssueCommentInput {
    SpaceCliContextInput context;
    std::string issue_id;
    std::string body;
    std::vector<std::string> file_paths;
};

struct SpaceCliIssueClaimInput {
    SpaceCliContextInput context;
    std::string issue_id;
    std::optional<std::string> delivery_id;
};

// close, complete and cancel-claim.
struct SpaceCliIssueActionInput {
    SpaceCliContextInput context;
    std::string issue_id;
    std::optional<std::string> result_comment;
    std::optional<std::string> operation_key;
    std::optional<std::string> operation_key_subject;
    std::optional<bool> rollback;
    std::optional<std::int64_t> expected_notification_version;
    std::vector<std::string> file_paths;
};

struct SpaceCliClaimLocalTaskInput {
    SpaceCliContextInput context;
    std::string claim_id;
    std::string local_task_id;
    std::string local_session_id;
};

// attachment-add and attachment-inspect.
struct SpaceCliAttachmentAddInput {
    SpaceCliContextInput context;
    std::string issue_id;
    std::vector<std::string> file_paths;
};

struct SpaceCliAttachmentDownloadInput {
    SpaceCliContextInput context;
    std::string attachment_id;
    std::optional<std::string> issue_id;
    std::optional<std::string> output;
};

// Readers of one parsed body (an object). Errors name the key path in the shared reader's form
// ("limit: expected …", "sessionOrigin.spaceId: missing", "duplicate key state", "goalUpdate:
// unknown variant …"); the management API turns them into its 422 refusal.
Result<SpaceCliContextInput> read_space_cli_context_input(const Json& body);
Result<SpaceCliGoalListInput> read_space_cli_goal_list_input(const Json& body);
Result<SpaceCliIssueListInput> read_space_cli_issue_list_input(const Json& body);
Result<SpaceCliIssueGetInput> read_space_cli_issue_get_input(const Json& body);
Result<SpaceCliIssueCommentsInput> read_space_cli_issue_comments_input(const Json& body);
Result<SpaceCliIssueCommentGetInput> read_space_cli_issue_comment_get_input(const Json& body);
Result<SpaceCliIssueCreateInput> read_space_cli_issue_create_input(const Json& body);
Result<SpaceCliIssueUpdateInput> read_space_cli_issue_update_input(const Json& body);
Result<SpaceCliIssueStatusInput> read_space_cli_issue_status_input(const Json& body);
Result<SpaceCliIssueCommentInput> read_space_cli_issue_comment_input(const Json& body);
Result<SpaceCliIssueClaimInput> read_space_cli_issue_claim_input(const Json& body);
Result<SpaceCliIssueActionInput> read_space_cli_issue_action_input(const Json& body);
Result<SpaceCliClaimLocalTaskInput> read_space_cli_claim_local_task_input(const Json& body);
Result<SpaceCliAttachmentAddInput> read_space_cli_attachment_add_input(const Json& body);
Result<SpaceCliAttachmentDownloadInput> read_space_cli_attachment_download_input(const Json& body);

} // namespace pm::space
