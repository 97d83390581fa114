#include "space/cli/commands.hpp"

#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "space/account/cloud_client.hpp"
#include "space/attachments/download.hpp"
#include "space/attachments/issue_attachments.hpp"
#include "space/skills/skills.hpp"

namespace pm::space {

namespace {

template <class T>
ipc::RecordArg<T> cli_input_arg(Result<T> (*decode)(const Json&)) {
    return ipc::RecordArg<T>{"input", decode};
}

struct SpaceInspectSkillSourceInput {
    std::string file_path;
};
Result<SpaceInspectSkillSourceInput> space_inspect_skill_source_input(const Json& value) {
    JsonFields r(value, "");
    PM_TRY_VOID(r.check_object());
    return SpaceInspectSkillSourceInput{PM_TRY(r.string("filePath"))};
}

runtime::awaitable<Result<OrderedJson>> list_local_skills_on_pool(core::AppDirs dirs, SpaceListLocalSkillsInput in) {
    co_return co_await runtime::blocking([&] { return list_local_skills(dirs, in); });
}

runtime::awaitable<Result<OrderedJson>> cleanup_skill_export_packages_on_pool(core::AppDirs dirs,
                                                                            SpaceCleanupSkillExportPackagesInput in) {
    PM_CO_TRY_VOID(co_await runtime::blocking([&] { return cleanup_skill_export_packages(dirs, in); }));
    co_return OrderedJson(nullptr);
}

} // namespace

void register_space_cli_commands(ipc::Registry& r, std::shared_ptr<const SpaceCloud> cloud,
                                 sidecar::SharedSidecarState sidecars) {
    r.async("cmd_space_create_issue_with_attachments",
            ipc::args(cli_input_arg<SpaceCreateIssueWithAttachmentsInput>(&space_create_issue_with_attachments_input)),
            [cloud](SpaceCreateIssueWithAttachmentsInput in) {
                return cmd_space_create_issue_with_attachments(cloud, std::move(in));
            });
    r.async("cmd_space_comment_issue_with_attachments",
            ipc::args(cli_input_arg<SpaceCommentIssueWithAttachmentsInput>(&space_comment_issue_with_attachments_input)),
            [cloud](SpaceCommentIssueWithAttachmentsInput in) {
                return cmd_space_comment_issue_with_attachments(cloud, std::move(in));
            });
    r.async("cmd_space_upload_issue_attachments",
            ipc::args(cli_input_arg<SpaceUploadIssueAttachmentsInput>(&space_upload_issue_attachments_input)),
            [cloud](SpaceUploadIssueAttachmentsInput in) {
                return cmd_space_upload_issue_attachments(cloud, std::move(in));
            });
    r.async("cmd_space_inspect_attachment_drafts",
            ipc::args(cli_input_arg<SpaceInspectAttachmentDraftsInput>(&space_inspect_attachment_drafts_input)),
            [cloud](SpaceInspectAttachmentDraftsInput in) {
                return cmd_space_inspect_attachment_drafts(cloud, std::move(in));
            });
    r.async("cmd_space_download_attachment",
            ipc::args(cli_input_arg<SpaceDownloadAttachmentInput>(&space_download_attachment_input)),
            [cloud](SpaceDownloadAttachmentInput in) { return cmd_space_download_attachment(cloud, std::move(in)); });

    r.async("cmd_space_list_local_skills", ipc::args(cli_input_arg<SpaceListLocalSkillsInput>(&space_list_local_skills_input)),
            [dirs = cloud->dirs()](SpaceListLocalSkillsInput in) { return list_local_skills_on_pool(dirs, std::move(in)); });
    r.async("cmd_space_upload_skill", ipc::args(cli_input_arg<SpaceUploadSkillInput>(&space_upload_skill_input)),
            [cloud](SpaceUploadSkillInput in) { return cmd_space_upload_skill(cloud, std::move(in)); });
    r.async_bytes("cmd_space_download_skill_zip",
                  ipc::args(cli_input_arg<SpaceInstallSkillInput>(&space_install_skill_input)),
                  [cloud](SpaceInstallSkillInput in) { return cmd_space_download_skill_zip(cloud, std::move(in)); });
    r.async("cmd_space_install_skill", ipc::args(cli_input_arg<SpaceInstallSkillInput>(&space_install_skill_input)),
            [cloud](SpaceInstallSkillInput in) { return cmd_space_install_skill(cloud, std::move(in)); });
    r.async("cmd_space_export_skill_from_url",
            ipc::args(cli_input_arg<SpaceExportSkillFromUrlInput>(&space_export_skill_from_url_input)),
            [address = global_sidecar_address(sidecars)](SpaceExportSkillFromUrlInput in) {
                return cmd_space_export_skill_from_url(address, std::move(in));
            });
    r.async("cmd_space_cleanup_skill_export_packages",
            ipc::args(cli_input_arg<SpaceCleanupSkillExportPackagesInput>(&space_cleanup_skill_export_packages_input)),
            [dirs = cloud->dirs()](SpaceCleanupSkillExportPackagesInput in) {
                return cleanup_skill_export_packages_on_pool(dirs, std::move(in));
            });
    r.async("cmd_space_inspect_skill_source",
            ipc::args(cli_input_arg<SpaceInspectSkillSourceInput>(&space_inspect_skill_source_input)),
            [](SpaceInspectSkillSourceInput in) -> runtime::awaitable<Result<OrderedJson>> {
                co_return co_await runtime::blocking([&] { return inspect_skill_source(in.file_path); });
            });
}

} // namespace pm::space
