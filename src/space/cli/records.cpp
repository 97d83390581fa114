/*
 * Turns parsed JSON request bodies into typed records, one public reader for each kind of request.
 * A reader wraps the body in a JsonFields with an empty base path, pulls out its own keys and lets
 * records_context fill the context part they share. Nested objects get their own JsonFields with a
 * longer path, so an error names the full key. PM_TRY hands the first failure straight back, so
 * the order of the reads decides which error a body with several bad keys reports.
 */
#include "space/cli/records.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"

namespace pm::space {

namespace {

// Wording given to opt_u32 for a number outside its range. The parameter is 64 bits wide so that
// the refused number can be printed whole: 4294967296 gives "invalid value: integer `4294967296`,
// expected u32".
std::string records_u32_range(std::uint64_t value) {
    return "invalid value: integer `" + std::to_string(value) + "`, expected u32";
}

// Both ids are required once the object is given. `path` is the key that held it and becomes the
// prefix of the errors raised here.
Result<SpaceCliRegisteredAgentOrigin> records_origin(const Json& value, const std::string& path) {
    JsonFields r(value, path);
    PM_TRY_VOID(r.check_object());
    SpaceCliRegisteredAgentOrigin out;
    out.space_id = PM_TRY(r.string("spaceId"));
    out.registered_agent_id = PM_TRY(r.string("registeredAgentId"));
    return out;
}

Result<SpaceCliIssueGoalUpdate> records_goal_update(const Json& value, const std::string& path) {
    JsonFields r(value, path);
    PM_TRY_VOID(r.check_object());
    auto action = PM_TRY(r.string("action"));
    // "clear" returns before goalId is looked at, so {"action":"clear","goalId":"g1"} is accepted
    // and leaves goal_id empty. Only "set" requires the id.
    if (action == "clear") return SpaceCliIssueGoalUpdate{true, {}};
    if (action == "set") return SpaceCliIssueGoalUpdate{false, PM_TRY(r.string("goalId"))};
    return error(path + ": unknown variant `" + action + "`, expected `set` or `clear`");
}

// Takes the caller's JsonFields instead of the body, so a reader can place the context at any
// point between its own keys. The object check is repeated here because the context, goal-list,
// issue-list and attachment-add readers make none of their own. Of the context keys only spaceSlug
// is required.
Result<SpaceCliContextInput> records_context(const JsonFields& r) {
    PM_TRY_VOID(r.check_object());
    SpaceCliContextInput out;
    out.space_slug = PM_TRY(r.string("spaceSlug"));
    out.session_id = PM_TRY(r.opt_string("sessionId"));
    // A null pointer means there is no origin to read, and session_origin stays empty. When there
    // is one, it must be complete, or the whole body is refused.
    if (const Json* origin = PM_TRY(r.opt_object("sessionOrigin")))
        out.session_origin = PM_TRY(records_origin(*origin, r.path_of("sessionOrigin")));
    out.workspace_id = PM_TRY(r.opt_string("workspaceId"));
    out.workspace_path = PM_TRY(r.opt_string("workspacePath"));
    out.agent_id = PM_TRY(r.opt_string("agentId"));
    return out;
}

} // namespace

Result<SpaceCliContextInput> read_space_cli_context_input(const Json& body) {
    return records_context(JsonFields(body, ""));
}

Result<SpaceCliGoalListInput> read_space_cli_goal_list_input(const Json& body) {
    JsonFields r(body, "");
    SpaceCliGoalListInput out;
    out.context = PM_TRY(records_context(r));
    // Only an absent key keeps the default of false. A key that is there goes through the strict
    // boolean read instead of being taken as not given.
    if (PM_TRY(r.presence("includeArchived")) != JsonPresence::absent) out.include_archived = PM_TRY(r.boolean("includeArchived"));
    return out;
}

Result<SpaceCliIssueListInput> read_space_cli_issue_list_input(const Json& body) {
    JsonFields r(body, "");
    SpaceCliIssueListInput out;
    out.context = PM_TRY(records_context(r));
    // The filters stay optional in the record, so a filter that was left out can still be told
    // from one sent as false or as an empty text.
    out.goal_id = PM_TRY(r.opt_string("goalId"));
    out.state = PM_TRY(r.opt_string("state"));
    out.include_subtree = PM_TRY(r.opt_boolean("includeSubtree"));
    out.human_only = PM_TRY(r.opt_boolean("humanOnly"));
    out.query = PM_TRY(r.opt_string("query"));
    out.cursor = PM_TRY(r.opt_string("cursor"));
    out.limit = PM_TRY(r.opt_u32("limit", records_u32_range));
    return out;
}

Result<SpaceCliIssueGetInput> read_space_cli_issue_get_input(const Json& body) {
    JsonFields r(body, "");
    // Has to come before the issueId read, since the check inside records_context runs only after
    // it. The issueId is read first so that its error is reported ahead of a bad context.
    PM_TRY_VOID(r.check_object());
    SpaceCliIssueGetInput out;
    out.issue_id = PM_TRY(r.string("issueId"));
    out.context = PM_TRY(records_context(r));
    out.comments_cursor = PM_TRY(r.opt_string("commentsCursor"));
    out.comments_limit = PM_TRY(r.opt_u32("commentsLimit", records_u32_range));
    return out;
}

Result<SpaceCliIssueCommentsInput> read_space_cli_issue_comments_input(const Json& body) {
    JsonFields r(body, "");
    PM_TRY_VOID(r.check_object());
    SpaceCliIssueCommentsInput out;
    out.issue_id = PM_TRY(r.string("issueId"));
    out.context = PM_TRY(records_context(r));
    out.cursor = PM_TRY(r.opt_string("cursor"));
    out.limit = PM_TRY(r.opt_u32("limit", records_u32_range));
    return out;
}

Result<SpaceCliIssueCommentGetInput> read_space_cli_issue_comment_get_input(const Json& body) {
    JsonFields r(body, "");
    PM_TRY_VOID(r.check_object());
    SpaceCliIssueCommentGetInput out;
    out.issue_id = PM_TRY(r.string("issueId"));
    // Both ids come before the context: a body lacking commentId and spaceSlug is refused for
    // commentId.
    out.comment_id = PM_TRY(r.string("commentId"));
    out.context = PM_TRY(records_context(r));
    return out;
}

Result<SpaceCliIssueCreateInput> read_space_cli_issue_create_input(const Json& body) {
    JsonFields r(body, "");
    SpaceCliIssueCreateInput out;
    PM_TRY_VOID(r.check_object());
    // Read ahead of the rest of the context so that a missing spaceSlug is reported before a
    // missing title or body. The full context read further down assigns the whole struct and sets
    // the same slug again.
    out.context.space_slug = PM_TRY(r.string("spaceSlug"));
    out.title = PM_TRY(r.string("title"));
    out.body = PM_TRY(r.string("body"));
    out.goal_id = PM_TRY(r.opt_string("goalId"));
    out.assignee_id = PM_TRY(r.opt_string("assigneeId"));
    out.human_only = PM_TRY(r.opt_boolean("humanOnly"));
    out.file_paths = PM_TRY(r.string_list_or_empty("filePaths"));
    // The other context keys come last, so a bad sessionOrigin is reported only when title, body
    // and filePaths have passed.
    out.context = PM_TRY(records_context(r));
    return out;
}

Result<SpaceCliIssueUpdateInput> read_space_cli_issue_update_input(const Json& body) {
    JsonFields r(body, "");
    PM_TRY_VOID(r.check_object());
    SpaceCliIssueUpdateInput out;
    out.issue_id = PM_TRY(r.string("issueId"));
    out.context = PM_TRY(records_context(r));
    out.title = PM_TRY(r.opt_string("title"));
    out.body = PM_TRY(r.opt_string("body"));
    // Gives three outcomes: no value when there is no update to read, clear = true, or clear =
    // false with the id of the new goal.
    if (const Json* update = PM_TRY(r.opt_object("goalUpdate")))
        out.goal_update = PM_TRY(records_goal_update(*update, r.path_of("goalUpdate")));
    out.human_only = PM_TRY(r.opt_boolean("humanOnly"));
    return out;
}

Result<SpaceCliIssueStatusInput> read_space_cli_issue_status_input(const Json& body) {
    JsonFields r(body, "");
    PM_TRY_VOID(r.check_object());
    SpaceCliIssueStatusInput out;
    out.issue_id = PM_TRY(r.string("issueId"));
    out.context = PM_TRY(records_context(r));
    // `status` is another name of `state`: both at once is one key given twice.
    bool has_state = body.contains("state");
    bool has_status = body.contains("status");
    // Refused even when both keys hold the same text. Contains() looks only at whether the key is
    // there, so a null under either name counts too.
    if (has_state && has_status) return error("duplicate key state");
    if (has_status) {
        auto status = get_string(body, "status", "");
        // Renames the key in the message, so callers see one name whichever was sent: "status:
        // missing" becomes "state: missing". This relies on get_string starting its message with
        // the key, because the first six characters are cut off unchecked.
        if (!status) return error("state" + status.error().substr(std::string_view("status").size()));
        out.state = std::move(*status);
    } else {
        // Also taken when neither key is there; the error then names `state`.
        out.state = PM_TRY(r.string("state"));
    }
    return out;
}

Result<SpaceCliIssueCommentInput> read_space_cli_issue_comment_input(const Json& body) {
    JsonFields r(body, "");
    PM_TRY_VOID(r.check_object());
    SpaceCliIssueCommentInput out;
    out.issue_id = PM_TRY(r.string("issueId"));
    out.body = PM_TRY(r.string("body"));
    out.context = PM_TRY(records_context(r));
    out.file_paths = PM_TRY(r.string_list_or_empty("filePaths"));
    return out;
}

Result<SpaceCliIssueClaimInput> read_space_cli_issue_claim_input(const Json& body) {
    JsonFields r(body, "");
    PM_TRY_VOID(r.check_object());
    SpaceCliIssueClaimInput out;
    out.issue_id = PM_TRY(r.string("issueId"));
    out.context = PM_TRY(records_context(r));
    out.delivery_id = PM_TRY(r.opt_string("deliveryId"));
    return out;
}

Result<SpaceCliIssueActionInput> read_space_cli_issue_action_input(const Json& body) {
    JsonFields r(body, "");
    PM_TRY_VOID(r.check_object());
    SpaceCliIssueActionInput out;
    out.issue_id = PM_TRY(r.string("issueId"));
    out.context = PM_TRY(records_context(r));
    // These keys are read independently of each other: an operationKeySubject without an
    // operationKey passes here, and so does a rollback without a version.
    out.result_comment = PM_TRY(r.opt_string("resultComment"));
    out.operation_key = PM_TRY(r.opt_string("operationKey"));
    out.operation_key_subject = PM_TRY(r.opt_string("operationKeySubject"));
    out.rollback = PM_TRY(r.opt_boolean("rollback"));
    out.expected_notification_version = PM_TRY(r.opt_int64("expectedNotificationVersion"));
    out.file_paths = PM_TRY(r.string_list_or_empty("filePaths"));
    return out;
}

Result<SpaceCliClaimLocalTaskInput> read_space_cli_claim_local_task_input(const Json& body) {
    JsonFields r(body, "");
    PM_TRY_VOID(r.check_object());
    SpaceCliClaimLocalTaskInput out;
    // All three ids are required and are checked before the context.
    out.claim_id = PM_TRY(r.string("claimId"));
    out.local_task_id = PM_TRY(r.string("localTaskId"));
    out.local_session_id = PM_TRY(r.string("localSessionId"));
    out.context = PM_TRY(records_context(r));
    return out;
}

Result<SpaceCliAttachmentAddInput> read_space_cli_attachment_add_input(const Json& body) {
    JsonFields r(body, "");
    SpaceCliAttachmentAddInput out;
    out.context = PM_TRY(records_context(r));
    out.issue_id = PM_TRY(r.string("issueId"));
    // Uses the strict list read, unlike the create, comment and action readers, which take an
    // absent filePaths as an empty list.
    out.file_paths = PM_TRY(r.string_list("filePaths"));
    return out;
}

Result<SpaceCliAttachmentDownloadInput> read_space_cli_attachment_download_input(const Json& body) {
    JsonFields r(body, "");
    PM_TRY_VOID(r.check_object());
    SpaceCliAttachmentDownloadInput out;
    out.attachment_id = PM_TRY(r.string("attachmentId"));
    out.context = PM_TRY(records_context(r));
    // Optional here, while attachmentId is the required key.
    out.issue_id = PM_TRY(r.opt_string("issueId"));
    out.output = PM_TRY(r.opt_string("output"));
    return out;
}

} // namespace pm::space
