/*
 * Turns command JSON into typed inputs and sends new issues, comments and attachments to the Space
 * service. The parsers check only the shape of the JSON; the sending commands trim the text and
 * reject blank required fields. Creating and commenting share issue_send, which picks plain JSON
 * or a multipart form depending on whether files are given, while uploading always builds a form.
 * Inspecting drafts works on local paths alone and needs no session.
 */
#include "space/attachments/issue_attachments.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/envelope.hpp"
#include "space/account/session.hpp"
#include "space/attachments/prepare.hpp"

namespace pm::space {

namespace {

std::string issue_trim(std::string_view text) { return std::string(core::text::trim(text)); }

// The session lookup blocks, so it runs through runtime::blocking. The lambda borrows `cloud`,
// which must outlive the await; the commands ensure this by holding their handle.
runtime::awaitable<Result<SpaceSession>> issue_session(const SpaceCloud& cloud) {
    co_return co_await runtime::blocking([&] { return require_session(cloud.capability(), cloud.dirs()); });
}

runtime::awaitable<Result<std::vector<PreparedAttachment>>> issue_prepare(const SpaceCloud& cloud,
                                                                          const std::vector<std::string>& paths) {
    co_return co_await runtime::blocking([&] { return prepare_gui_attachments(paths, cloud.protected_files()); });
}

// Without files the body goes out as an ordinary JSON POST. With files, all of them are prepared
// before anything is sent, so one that fails preparation stops the request and no issue or comment
// is created without its attachments.
runtime::awaitable<Result<OrderedJson>> issue_send(const SpaceCloud& cloud, const SpaceSession& session, std::string path,
                                                   Json body, const std::vector<std::string>& file_paths) {
    if (file_paths.empty())
        co_return co_await authorized_json_data_request(cloud, session, "POST", std::move(path), std::move(body));
    PM_CO_TRY(auto files, co_await issue_prepare(cloud, file_paths));
    PM_CO_TRY(auto form, attachment_form(body, std::move(files)));
    co_return co_await authorized_multipart_data_request(cloud, session, std::move(path), std::move(form));
}

} // namespace

Result<SpaceCreateIssueWithAttachmentsInput> space_create_issue_with_attachments_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SpaceCreateIssueWithAttachmentsInput out;
    out.space_id = PM_TRY(r.string("spaceId"));
    out.title = PM_TRY(r.string("title"));
    out.body = PM_TRY(r.string("body"));
    out.goal_id = PM_TRY(r.opt_string("goalId"));
    out.parent_issue_id = PM_TRY(r.opt_string("parentIssueId"));
    out.human_only = PM_TRY(r.opt_boolean("humanOnly"));
    // The assignee is kept as raw JSON and passed on without a check of its type. A missing key
    // and an explicit null both mean no assignee.
    if (auto it = value.find("assignee"); it != value.end() && !it->is_null()) out.assignee = *it;
    out.file_paths = PM_TRY(r.string_list_or_empty("filePaths"));
    return out;
}

Result<SpaceCommentIssueWithAttachmentsInput> space_comment_issue_with_attachments_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SpaceCommentIssueWithAttachmentsInput out;
    out.issue_id = PM_TRY(r.string("issueId"));
    // A missing body becomes empty text, which lets a comment made of files alone get through
    // parsing.
    out.body = PM_TRY(r.opt_string("body")).value_or("");
    out.file_paths = PM_TRY(r.string_list_or_empty("filePaths"));
    return out;
}

Result<SpaceUploadIssueAttachmentsInput> space_upload_issue_attachments_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    SpaceUploadIssueAttachmentsInput out;
    out.issue_id = PM_TRY(r.string("issueId"));
    // The list has no empty default here, unlike in the other parsers, because files are the whole
    // point of an upload.
    out.file_paths = PM_TRY(r.string_list("filePaths"));
    return out;
}

Result<SpaceInspectAttachmentDraftsInput> space_inspect_attachment_drafts_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    return SpaceInspectAttachmentDraftsInput{PM_TRY(r.string_list_or_empty("filePaths"))};
}

runtime::awaitable<Result<OrderedJson>> cmd_space_create_issue_with_attachments(CloudHandle cloud,
                                                                                SpaceCreateIssueWithAttachmentsInput in) {
    // The session comes first, so a signed-out user sees that error before any complaint about a
    // blank field.
    PM_CO_TRY(auto session, co_await issue_session(*cloud));
    auto space_id = issue_trim(in.space_id);
    auto title = issue_trim(in.title);
    auto body = issue_trim(in.body);
    if (space_id.empty()) co_return error("Space id is required");
    if (title.empty()) co_return error("Issue title is required");
    if (body.empty()) co_return error("Issue body is required");
    // All six keys are sent every time: absent ids and assignee go as null, and an absent
    // humanOnly goes as false. Title and body are the trimmed texts.
    Json payload{{"title", title},
                 {"body", body},
                 {"goalId", in.goal_id ? Json(*in.goal_id) : Json(nullptr)},
                 {"parentIssueId", in.parent_issue_id ? Json(*in.parent_issue_id) : Json(nullptr)},
                 {"humanOnly", in.human_only.value_or(false)},
                 {"assignee", in.assignee ? *in.assignee : Json(nullptr)}};
    co_return co_await issue_send(*cloud, session, "/api/spaces/" + url_component(space_id) + "/issues",
                                  std::move(payload), in.file_paths);
}

runtime::awaitable<Result<OrderedJson>> cmd_space_comment_issue_with_attachments(CloudHandle cloud,
                                                                                 SpaceCommentIssueWithAttachmentsInput in) {
    PM_CO_TRY(auto session, co_await issue_session(*cloud));
    auto issue_id = issue_trim(in.issue_id);
    auto body = issue_trim(in.body);
    if (issue_id.empty()) co_return error("Issue id is required");
    // Either part is enough. A body of spaces with one file is sent as an empty body plus the
    // file, while the same body without files is refused.
    if (body.empty() && in.file_paths.empty()) co_return error("Comment text or at least one attachment is required");
    co_return co_await issue_send(*cloud, session, "/api/issues/" + url_component(issue_id) + "/comments",
                                  Json{{"body", body}}, in.file_paths);
}

// The checks run in a different order from the two commands above: the id, then the files, then
// the session. An unusable file is therefore reported even when nobody is signed in.
runtime::awaitable<Result<OrderedJson>> cmd_space_upload_issue_attachments(CloudHandle cloud,
                                                                           SpaceUploadIssueAttachmentsInput in) {
    auto issue_id = issue_trim(in.issue_id);
    if (issue_id.empty()) co_return error("issueId is required");
    PM_CO_TRY(auto files, co_await issue_prepare(*cloud, in.file_paths));
    PM_CO_TRY(auto session, co_await issue_session(*cloud));
    // An upload carries no fields of its own, so the form is built from an empty object and the
    // prepared files.
    PM_CO_TRY(auto form, attachment_form(Json::object(), std::move(files)));
    co_return co_await authorized_multipart_data_request(*cloud, session,
                                                         "/api/issues/" + url_component(issue_id) + "/attachments",
                                                         std::move(form));
}

// Describes the chosen files without sending them. The output array follows the order of the
// returned drafts, and an error from the inspection fails the whole call instead of giving a
// partial list.
runtime::awaitable<Result<OrderedJson>> cmd_space_inspect_attachment_drafts(CloudHandle cloud,
                                                                            SpaceInspectAttachmentDraftsInput in) {
    PM_CO_TRY(auto drafts,
              co_await runtime::blocking([&] { return inspect_gui_attachments(in.file_paths, cloud->protected_files()); }));
    OrderedJson out = OrderedJson::array();
    for (const auto& draft : drafts) out.push_back(draft_metadata_json(draft));
    co_return out;
}

} // namespace pm::space
