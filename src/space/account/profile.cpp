#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "space/account/account.hpp"
#include "space/account/avatar.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/envelope.hpp"
#include "workspace_files/protected_paths.hpp"

namespace pm::space {

namespace {

using core::text::char_count;
using core::text::trim;

net::MultipartPart text_part(std::string name, std::string value) {
    net::MultipartPart part;
    part.name = std::move(name);
    part.data = std::move(value);
    return part;
}

bool present_and_not_blank(const std::optional<std::string>& text) { return text && !trim(*text).empty(); }

Result<std::optional<std::string>> opt_text(const Json& value, const char* key) {
    return get_opt_string(value, key, "");
}

} // namespace

Result<SpaceUpdateProfileInput> space_update_profile_input(const Json& value) {
    PM_TRY_VOID(json_expect_object(value, ""));
    SpaceUpdateProfileInput input;
    input.name = PM_TRY(get_string(value, "name", ""));
    input.avatar_file_path = PM_TRY(opt_text(value, "avatarFilePath"));
    input.avatar_preset_id = PM_TRY(opt_text(value, "avatarPresetId"));
    input.name_changed = PM_TRY(get_opt_bool(value, "nameChanged", ""));
    return input;
}

Result<SpaceUpdateSpaceInput> space_update_space_input(const Json& value) {
    PM_TRY_VOID(json_expect_object(value, ""));
    SpaceUpdateSpaceInput input;
    input.space_id = PM_TRY(get_string(value, "spaceId", ""));
    input.name = PM_TRY(opt_text(value, "name"));
    input.avatar_file_path = PM_TRY(opt_text(value, "avatarFilePath"));
    return input;
}

Result<std::vector<net::MultipartPart>> profile_form(const SpaceUpdateProfileInput& input,
                                                    workspace_files::ProtectedIdentities& kept) {
    auto name = trim(input.name);
    if (name.empty()) return error("Profile name is required");
    if (char_count(name) > 40) return error("Profile name must be at most 40 characters");
    std::vector<net::MultipartPart> form;
    form.push_back(text_part("name", std::string(name)));
    form.push_back(text_part("nameChanged", input.name_changed == false ? "false" : "true"));
    bool preset = present_and_not_blank(input.avatar_preset_id);
    if (preset) form.push_back(text_part("avatarPresetId", std::string(trim(*input.avatar_preset_id))));
    if (present_and_not_blank(input.avatar_file_path)) {
        if (preset) return error("Choose either an avatar file or an avatar preset");
        form.push_back(PM_TRY(normalized_avatar_upload_part(trim(*input.avatar_file_path), kept)));
    }
    return form;
}

Result<std::vector<net::MultipartPart>> space_form(const SpaceUpdateSpaceInput& input,
                                                  workspace_files::ProtectedIdentities& kept) {
    std::vector<net::MultipartPart> form;
    if (input.name) {
        auto name = trim(*input.name);
        if (name.empty()) return error("Space name is required");
        if (char_count(name) > 80) return error("Space name must be at most 80 characters");
        form.push_back(text_part("name", std::string(name)));
    }
    if (present_and_not_blank(input.avatar_file_path)) {
        auto checked = PM_TRY(check_avatar_path(trim(*input.avatar_file_path), kept.home()));
        auto kind = PM_TRY(profile_avatar_mime_and_filename(checked.path));
        auto bytes = PM_TRY(read_avatar_file_bytes(checked.path, checked.device, checked.inode, kept));
        net::MultipartPart part;
        part.name = "avatar";
        part.data = std::move(bytes);
        part.filename = kind.filename;
        part.content_type = kind.content_type;
        form.push_back(std::move(part));
    }
    return form;
}

awaitable<Result<OrderedJson>> cmd_space_update_profile(CloudRef cloud, SpaceUpdateProfileInput input) {
    PM_CO_TRY(auto capability, ensure_space_available(cloud->capability()));
    PM_CO_TRY(auto session, co_await runtime::blocking([&] { return require_session(capability, cloud->dirs()); }));
    PM_CO_TRY(auto form, co_await runtime::blocking([&] { return profile_form(input, cloud->protected_files()); }));
    PM_CO_TRY(auto data, co_await authorized_multipart_data_request(*cloud, session, "/api/me/profile", std::move(form)));
    auto refreshed = session_from_me_data(session, data);
    PM_CO_TRY(auto stored, co_await commit_refreshed_session(*cloud, std::move(refreshed)));
    co_return session_public_json(stored);
}

awaitable<Result<OrderedJson>> cmd_space_update_space(CloudRef cloud, SpaceUpdateSpaceInput input) {
    PM_CO_TRY(auto capability, ensure_space_available(cloud->capability()));
    PM_CO_TRY(auto session, co_await runtime::blocking([&] { return require_session(capability, cloud->dirs()); }));
    std::string space_id(trim(input.space_id));
    if (space_id.empty()) co_return error("Space id is required");
    PM_CO_TRY(auto form, co_await runtime::blocking([&] { return space_form(input, cloud->protected_files()); }));
    PM_CO_TRY(auto data, co_await authorized_multipart_method_data_request(
                             *cloud, session, "PATCH", "/api/spaces/" + url_component(space_id), std::move(form)));
    (void)data;
    PM_CO_TRY(auto refreshed, co_await refresh_session_from_cloud(*cloud, session));
    PM_CO_TRY(auto stored, co_await commit_refreshed_session(*cloud, std::move(refreshed)));
    co_return session_public_json(stored);
}

awaitable<Result<OrderedJson>> cmd_space_get_avatar_presets(CloudRef cloud) {
    PM_CO_TRY(auto capability, ensure_space_available(cloud->capability()));
    PM_CO_TRY(auto session, co_await runtime::blocking([&] { return require_session(capability, cloud->dirs()); }));
    co_return co_await authorized_json_data_request(*cloud, session, "GET", "/api/avatar-presets", std::nullopt);
}

} // namespace pm::space
