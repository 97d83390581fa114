#include "space/account/commands.hpp"

#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "space/account/account.hpp"
#include "space/account/cloud_client.hpp"

namespace pm::space {

namespace {

struct SpaceAuthPollInput {
    std::string login_token;
};
Result<SpaceAuthPollInput> auth_poll_input(const Json& value) {
    PM_TRY_VOID(json_expect_object(value, ""));
    return SpaceAuthPollInput{PM_TRY(get_string(value, "loginToken", ""))};
}

struct SpaceSetActiveSpaceInput {
    std::string space_id;
    std::string expected_session_binding_id;
};
Result<SpaceSetActiveSpaceInput> set_active_space_input(const Json& value) {
    PM_TRY_VOID(json_expect_object(value, ""));
    SpaceSetActiveSpaceInput input;
    input.space_id = PM_TRY(get_string(value, "spaceId", ""));
    input.expected_session_binding_id = PM_TRY(get_string(value, "expectedSessionBindingId", ""));
    return input;
}

// The one argument `input`, read by the record's own decoder.
template <class T>
ipc::RecordArg<T> input_arg(Result<T> (*decode)(const Json&)) {
    return ipc::RecordArg<T>{"input", decode};
}

} // namespace

void register_space_account_commands(ipc::Registry& r, std::shared_ptr<const SpaceCloud> cloud) {
    r.async("cmd_space_get_capability", ipc::args(), [cloud]() -> awaitable<Result<OrderedJson>> {
        co_return capability_to_json(cloud->space_build_capability());
    });
    r.async("cmd_space_api_request", ipc::args(input_arg<SpaceApiRequestInput>(&space_api_request_input)),
            [cloud](SpaceApiRequestInput input) { return cmd_space_api_request(cloud, std::move(input)); });
    r.async("cmd_space_auth_start", ipc::args(), [cloud]() { return cmd_space_auth_start(cloud); });
    r.async("cmd_space_auth_poll", ipc::args(input_arg<SpaceAuthPollInput>(&auth_poll_input)),
            [cloud](SpaceAuthPollInput input) { return cmd_space_auth_poll(cloud, std::move(input.login_token)); });
    r.async("cmd_space_auth_ack", ipc::args(input_arg<SpaceAuthPollInput>(&auth_poll_input)),
            [cloud](SpaceAuthPollInput input) { return cmd_space_auth_ack(cloud, std::move(input.login_token)); });
    r.async("cmd_space_get_session", ipc::args(), [cloud]() { return cmd_space_get_session(cloud); });
    r.async("cmd_space_logout", ipc::args(), [cloud]() { return cmd_space_logout(cloud); });
    r.async("cmd_space_set_active_space",
            ipc::args(input_arg<SpaceSetActiveSpaceInput>(&set_active_space_input)),
            [cloud](SpaceSetActiveSpaceInput input) {
                return cmd_space_set_active_space(cloud, std::move(input.space_id),
                                                  std::move(input.expected_session_binding_id));
            });
    r.async("cmd_space_update_profile",
            ipc::args(input_arg<SpaceUpdateProfileInput>(&space_update_profile_input)),
            [cloud](SpaceUpdateProfileInput input) { return cmd_space_update_profile(cloud, std::move(input)); });
    r.async("cmd_space_update_space", ipc::args(input_arg<SpaceUpdateSpaceInput>(&space_update_space_input)),
            [cloud](SpaceUpdateSpaceInput input) { return cmd_space_update_space(cloud, std::move(input)); });
    r.async("cmd_space_get_avatar_presets", ipc::args(), [cloud]() { return cmd_space_get_avatar_presets(cloud); });
}

} // namespace pm::space
