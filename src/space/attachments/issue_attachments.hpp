// space/attachments/issue_attachments.hpp: the front end's Issue commands that carry files: a new
// Issue or comment with attachments, an upload to an existing Issue, and the draft inspection
// (name, size, type without reading content). They act as the signed-in user.
#pragma once
#include "pm/json.hpp"  // JSON values as members need the whole type
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::space {

class SpaceCloud;

struct SpaceCreateIssueWithAttachmentsInput {
    std::string space_id;
    std::string title;
    std::string body;
    std::optional<std::string> goal_id;
    std::optional<std::string> parent_issue_id;
    std::optional<bool> human_only;
    std::optional<Json> assignee;
    std::vector<std::string> file_paths;
};
struct SpaceCommentIssueWithAttachmentsInput {
    std::string issue_id;
    std::string body;
    std::vector<std::string> file_paths;
};
struct SpaceUploadIssueAttachmentsInput {
    std::string issue_id;
    std::vector<std::string> file_paths;
};
struct SpaceInspectAttachmentDraftsInput {
    std::vector<std::string> file_paths;
};
Result<SpaceCreateIssueWithAttachmentsInput> space_create_issue_with_attachments_input(const Json& value);
Result<SpaceCommentIssueWithAttachmentsInput> space_comment_issue_with_attachments_input(const Json& value);
Result<SpaceUploadIssueAttachmentsInput> space_upload_issue_attachments_input(const Json& value);
Result<SpaceInspectAttachmentDraftsInput> space_inspect_attachment_drafts_input(const Json& value);

using CloudHandle = std::shared_ptr<const SpaceCloud>;
runtime::awaitable<Result<OrderedJson>> cmd_space_create_issue_with_attachments(CloudHandle cloud,
                                                                                SpaceCreateIssueWithAttachmentsInput input);
runtime::awaitable<Result<OrderedJson>> cmd_space_comment_issue_with_attachments(
    CloudHandle cloud, SpaceCommentIssueWithAttachmentsInput input);
runtime::awaitable<Result<OrderedJson>> cmd_space_upload_issue_attachments(CloudHandle cloud,
                                                                           SpaceUploadIssueAttachmentsInput input);
runtime::awaitable<Result<OrderedJson>> cmd_space_inspect_attachment_drafts(CloudHandle cloud,
                                                                            SpaceInspectAttachmentDraftsInput input);

} // namespace pm::space
