// space/account/account.hpp: the account operations behind the Dazo Zerer IPC commands: sign-in
// by browser hand-off, the session's refresh, logout and active Space, profile and Space edits,
// the avatar presets, and the UI's pass-through to any API route.
#pragma once
#include "net/http_client.hpp"
#include "pm/json.hpp"  // JSON values as members need the whole type
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "space/account/session.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pm::workspace_files {
class ProtectedIdentities;
}

namespace pm::space {

class SpaceCloud;
using runtime::awaitable;
using CloudRef = std::shared_ptr<const SpaceCloud>;

// ---- Sign-in ----
awaitable<Result<OrderedJson>> cmd_space_auth_start(CloudRef cloud);
awaitable<Result<OrderedJson>> cmd_space_auth_poll(CloudRef cloud, std::string login_token);
awaitable<Result<void>> cmd_space_auth_ack(CloudRef cloud, std::string login_token);
// The session with the profile reply's user, plan, Space, membership and Spaces; login, expiry and
// active Space kept.
SpaceSession session_from_me_data(const SpaceSession& current, const OrderedJson& data);

// ---- Refresh, logout, active Space ----
awaitable<Result<SpaceSession>> refresh_session_from_cloud(const SpaceCloud& cloud, SpaceSession session);
// Stores the refreshed session only if the file still holds the same login. Blocking.
Result<SpaceSession> commit_refreshed_session_blocking(const std::filesystem::path& path, SpaceSession refreshed);
awaitable<Result<SpaceSession>> commit_refreshed_session(const SpaceCloud& cloud, SpaceSession refreshed);
awaitable<Result<SpaceSession>> refresh_cli_session(const SpaceCloud& cloud);
// Blocking.
Result<std::optional<SpaceSession>> set_active_space_in_session_file(const std::filesystem::path& path,
                                                                     std::string_view expected_base_url,
                                                                     std::string_view expected_binding_id,
                                                                     std::string_view space_id);
awaitable<Result<OrderedJson>> cmd_space_get_session(CloudRef cloud);
awaitable<Result<void>> cmd_space_logout(CloudRef cloud);
awaitable<Result<OrderedJson>> cmd_space_set_active_space(CloudRef cloud, std::string space_id,
                                                          std::string expected_binding_id);

// ---- Pass-through ----
struct SpaceApiRequestInput {
    std::string method;
    std::string path;
    std::optional<Json> body;
};
Result<SpaceApiRequestInput> space_api_request_input(const Json& value);
awaitable<Result<OrderedJson>> cmd_space_api_request(CloudRef cloud, SpaceApiRequestInput input);

// ---- Profile and Space edits ----
struct SpaceUpdateProfileInput {
    std::string name;
    std::optional<std::string> avatar_file_path;
    std::optional<std::string> avatar_preset_id;
    std::optional<bool> name_changed;
};
struct SpaceUpdateSpaceInput {
    std::string space_id;
    std::optional<std::string> name;
    std::optional<std::string> avatar_file_path;
};
Result<SpaceUpdateProfileInput> space_update_profile_input(const Json& value);
Result<SpaceUpdateSpaceInput> space_update_space_input(const Json& value);

// Blocking (reads and converts the avatar, once `kept` has admitted the opened file).
Result<std::vector<net::MultipartPart>> profile_form(const SpaceUpdateProfileInput& input,
                                                    workspace_files::ProtectedIdentities& kept);
Result<std::vector<net::MultipartPart>> space_form(const SpaceUpdateSpaceInput& input,
                                                  workspace_files::ProtectedIdentities& kept);
awaitable<Result<OrderedJson>> cmd_space_update_profile(CloudRef cloud, SpaceUpdateProfileInput input);
awaitable<Result<OrderedJson>> cmd_space_update_space(CloudRef cloud, SpaceUpdateSpaceInput input);
awaitable<Result<OrderedJson>> cmd_space_get_avatar_presets(CloudRef cloud);

} // namespace pm::space
