// The agent commands over the IPC registry against the TLS fake: registration, the update,
// revoke, avatar, listing and the connector commands. No reply carries a token.
#include "agents_fixture.hpp"

#include <sys/stat.h>

namespace pm::test {
namespace {

using Fake = fakes::FakeSpaceCloud;

// The padding around the owner id and the empty workspace label are there to show what the stored
// record trims and what it keeps. The token stands beside the agent object, not inside it.
constexpr const char* kRegistered =
    R"({"registeredAgent":{"id":"ra-1","spaceId":"space-1","displayName":"Scout","status":"active",)"
    R"("createdAt":"2026-12-01T00:00:00Z","updatedAt":"2026-12-01T00:00:00Z","instructionRevision":7,)"
    R"("ownerUserId":" user-1 ","workspaceLabel":""},"subscription":null,"token":"agent-secret-token"})";

// Signs in before each test, because the commands act for a logged-in user. The update helper and
// the PATCH counter both work on agent a-1, so a test that uses them has to store that agent
// first.
class AgentCommands : public SpaceAgentsTest {
protected:
    void SetUp() override {
        // The base set-up has to run first: sign_in needs the fake and the registered commands.
        SpaceAgentsTest::SetUp();
        sign_in();
    }
    // Untidy on purpose: padded strings, a workspace id with spaces and a slash, and a filter with
    // a duplicate and a blank. It is built anew on each call, so a test can spoil one field
    // without affecting the next case.
    nlohmann::json register_input() {
        return {{"displayName", " Scout "},  {"instruction", " Triage "}, {"workspaceId", "My Team/WS 1"},
                {"workspacePath", workspace()}, {"goalId", " goal-1 "},  {"stateFilter", {" doing ", "doing", "", "todo"}}};
    }
    // Takes the fields by value and sets the id last, so a caller passes only the changes it wants
    // to try.
    ipc::Reply update(nlohmann::json fields) {
        fields["id"] = "a-1";
        return call("cmd_space_update_registered_agent", input(fields));
    }
    std::size_t patches() { return fake->requests_to("PATCH", "/api/registered-agents/a-1").size(); }
};

TEST_F(AgentCommands, RegistrationSendsTheNormalisedBodyStoresTheTokenPrivatelyAndPollsAtOnce) {
    fake->script("POST", "/api/spaces/ada-space/registered-agents", Fake::data(kRegistered));
    auto reply = call("cmd_space_register_agent", input(register_input()));
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Ok) << error_of(reply);
    auto body = nlohmann::json::parse(fake->requests_to("POST", "/api/spaces/ada-space/registered-agents").at(0).body);
    // Pins the number of keys, so a field added to or dropped from the body is noticed even if no
    // line below names it.
    EXPECT_EQ(body.size(), 16u);
    EXPECT_EQ(body["displayName"], "Scout");
    EXPECT_EQ(body["instruction"], "Triage");
    EXPECT_EQ(body["goalId"], "goal-1");
    EXPECT_EQ(body["stateFilter"].dump(), R"(["doing","todo"])");
    // Derived from the workspace id: letters are lowered, spaces become hyphens and the slash is
    // dropped, so "My Team/WS 1" gives my-teamws-1 after the prefix.
    EXPECT_EQ(body["localAgentId"], "local-agent-my-teamws-1");
    EXPECT_EQ(body["clientId"], "brantovo-desktop");
    EXPECT_EQ(body["deviceId"], "device-1");
    EXPECT_EQ(body["issueSubscriptionRunMode"], "single_session");
    EXPECT_TRUE(body["goalMd"].is_null());
    // A lower bound, because the sign-in in SetUp can add an upsert of its own to the one for the
    // registration.
    EXPECT_GE(fake->requests_to("POST", "/api/devices/upsert").size(), 1u);

    auto text = ok_dump(reply);
    EXPECT_EQ(text.find("agent-secret-token"), std::string::npos);
    auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    // Refers into records, the local copy, which therefore has to stay alive until package(r) is
    // called further down.
    const auto& r = records[0];
    EXPECT_EQ(r.token, "agent-secret-token");
    EXPECT_EQ(r.instruction_revision, 7);
    EXPECT_EQ(r.owner_user_id, "user-1");
    // An empty label from the service is stored as empty, not as absent; the owner id above had
    // its spaces trimmed.
    EXPECT_EQ(r.workspace_label, "");
    EXPECT_EQ(r.goal_id, "goal-1");
    EXPECT_EQ(r.state_filter, std::vector<std::string>{"todo"});  // the filter sent is not kept
    // The reply has no delivery session id, so this one was made locally. Its value cannot be
    // known in advance, and only the length is checked.
    EXPECT_EQ(r.delivery_session_id->size(), 36u);
    struct stat st {};
    // The file holds agent tokens in plain text, so no one but its owner may read or write it.
    ASSERT_EQ(::stat(agents_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The connector polls the new agent at once, without force.
    switch_on();
    // Deliveries are fed under the agent's token and before the pass, so that the poll finds them.
    fake->feed_deliveries("agent-secret-token", package(r));
    (void)pass(false);
    EXPECT_EQ(fake->requests_to("GET", "/api/registered-agents/me/deliveries").size(), 1u);
    EXPECT_FALSE(logs_contain("agent-secret-token"));
}

TEST_F(AgentCommands, RegistrationRefusals) {
    struct Case {
        const char* key;
        nlohmann::json value;
        std::string error;
        // Whether the device is recorded before the refusal. Blank texts are found only after the
        // upsert, while a relative workspace path is rejected before it.
        bool sent_device;
    };
    const Case cases[] = {
        {"displayName", "  ", "displayName is required", true},
        {"instruction", " ", "instruction is required", true},
        {"goalId", "", "goalId is required", true},
        {"workspacePath", "relative/path", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto devices = fake->requests_to("POST", "/api/devices/upsert").size();
        // Starts from a complete input and spoils one field, so the refusal can only come from
        // that field.
        auto in = register_input();
        in[c.key] = c.value;
        auto reply = call("cmd_space_register_agent", input(in));
        ASSERT_EQ(reply.kind, ipc::Reply::Kind::Error);
        // An empty expected text means that the case fixes the failure but not its wording.
        if (!c.error.empty()) EXPECT_EQ(error_of(reply), c.error);
        EXPECT_EQ(fake->requests_to("POST", "/api/devices/upsert").size() > devices, c.sent_device);
    }
    // The service accepts the registration but sends a number as the token. That counts as
    // missing, and no agent may be stored without a token.
    fake->script("POST", "/api/spaces/ada-space/registered-agents",
                 Fake::data(R"({"registeredAgent":{"id":"ra"},"token":5})"));
    EXPECT_EQ(error_of(call("cmd_space_register_agent", input(register_input()))),
              "Space API response missing Registered Agent token");
    EXPECT_FALSE(std::filesystem::exists(agents_file()));
}

TEST_F(AgentCommands, UpdateRefusalsComeBeforeAnyPatch) {
    store({agent("a-1")});
    struct Case {
        nlohmann::json fields;
        std::string error;
    };
    // Instruction and expected revision go together: either one alone is refused. A blank field is
    // an error, not a request to clear it, and the status must match in case, so "Active" fails as
    // "paused" does.
    const Case cases[] = {
        {{{"displayName", " "}}, "displayName is required"},
        {{{"instruction", "new"}}, "expectedInstructionRevision is required when updating instruction"},
        {{{"instruction", " "}, {"expectedInstructionRevision", 1}}, "instruction is required"},
        {{{"instruction", "new"}, {"expectedInstructionRevision", -1}}, "expectedInstructionRevision must be non-negative"},
        {{{"expectedInstructionRevision", 1}}, "instruction is required when expectedInstructionRevision is provided"},
        {{{"workspaceId", " "}}, "workspaceId is required"},
        {{{"goalId", ""}}, "goalId is required"},
        {{{"goalMd", " "}}, "goalMd is required"},
        {{{"status", "Active"}}, "Registered Agent status must be active or disabled"},
        {{{"status", "paused"}}, "Registered Agent status must be active or disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.dump());
        auto reply = update(c.fields);
        ASSERT_EQ(reply.kind, ipc::Reply::Kind::Error);
        EXPECT_EQ(error_of(reply), c.error);
    }
    // Checked after the loop, so it holds for all the cases: each was refused before a PATCH was
    // sent, and the stored name below is untouched.
    EXPECT_EQ(patches(), 0u);
    EXPECT_EQ(stored()[0].display_name, "Agent a-1");
    EXPECT_EQ(call("cmd_space_update_registered_agent", input({{"id", "nobody"}})).kind, ipc::Reply::Kind::Error);
    // The id is unknown as well, but the error is about the missing changes, so this text must not
    // be read as proof that the agent exists.
    EXPECT_EQ(error_of(call("cmd_space_update_registered_agent", input({{"id", "nobody"}}))),
              "No Registered Agent changes provided");
}

TEST_F(AgentCommands, WorkspaceBindingChangesOnlyFromTheRegisteredDevice) {
    auto elsewhere = agent("a-1");
    elsewhere.device_id = "device-2";
    // The second agent is there to make the move visible: a-1 is first now and has to be last
    // after the final update.
    store({elsewhere, agent("a-2")});
    for (auto key : {"workspaceId", "workspacePath", "workspaceLabel"}) {
        SCOPED_TRACE(key);
        // Each key alone triggers the refusal. A blank workspaceId gets "workspaceId is required"
        // when the agent belongs to this device; here the device error wins, so the device is
        // compared before the values are checked.
        auto reply = update({{key, key == std::string("workspacePath") ? workspace() : std::string(" ")}});
        EXPECT_EQ(error_of(reply), "workspace binding can only be changed from the registered device");
    }
    // Only an id, another device: saved unchanged without a request, moved last.
    auto reply = update(nlohmann::json::object());
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Ok) << error_of(reply);
    EXPECT_EQ(patches(), 0u);
    EXPECT_EQ(stored().back().id, "a-1");
}

TEST_F(AgentCommands, UpdateMergesTheReplyKeepsLocalSessionsAndWakesTheAgent) {
    auto a = agent("a-1");
    // The service does not know this map, nor does its reply mention it, so the merge must carry
    // it over from the old record.
    a.issue_session_ids["issue-1"] = "issue-session";
    a.workspace_label = "Old";
    store({a});
    switch_on();
    fake->feed_deliveries(a.token, package(a));
    (void)pass(false);
    // This pass uses up the agent's turn and sets the baseline of one poll, against which the wake
    // is measured below.
    EXPECT_EQ(fake->requests_to("GET", "/api/registered-agents/me/deliveries").size(), 1u);
    // The script gives only the start of the path; the PATCH for a-1 still gets this reply.
    fake->script("PATCH", "/api/registered-agents/",
                 Fake::data(R"({"registeredAgent":{"id":"a-1","displayName":"Renamed","status":"active",)"
                            R"("updatedAt":"2026-12-02T00:00:00Z","instruction":"New goal","instructionRevision":3},)"
                            R"("subscriptions":[{"id":"s","spaceId":"space-1","actorType":"registered_agent","actorId":"a-1",)"
                            R"("goalId":"g-2","goalPathLabel":"A / B"}]})"));
    auto reply = update({{"displayName", " Renamed "}, {"instruction", "New goal"}, {"expectedInstructionRevision", 2},
                         {"workspaceLabel", "  "}, {"issueSubscriptionRunMode", "new_session"}});
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Ok) << error_of(reply);
    auto body = nlohmann::json::parse(fake->requests_to("PATCH", "/api/registered-agents/a-1").at(0).body);
    EXPECT_EQ(body["deviceId"], "device-1");
    EXPECT_EQ(body["displayName"], "Renamed");
    EXPECT_EQ(body["expectedInstructionRevision"], 2);
    // A blank label is sent as null and removes the stored one, unlike a blank workspaceId or
    // goalId, which is refused.
    EXPECT_TRUE(body["workspaceLabel"].is_null());
    EXPECT_EQ(body["issueSubscriptionRunMode"], "new_session");
    auto r = stored()[0];
    EXPECT_EQ(r.display_name, "Renamed");
    EXPECT_EQ(r.instruction, "New goal");
    EXPECT_EQ(r.instruction_revision, 3);
    EXPECT_FALSE(r.workspace_label.has_value());
    // The agent object in the reply has no goal; the new one comes from the subscription listed
    // beside it.
    EXPECT_EQ(r.goal_id, "g-2");
    EXPECT_EQ(r.delivery_session_id, "session-a-1");
    EXPECT_EQ(r.issue_session_ids.at("issue-1"), "issue-session");
    // The reply does not mention the run mode, so the stored value is the one that was asked for.
    EXPECT_EQ(r.issue_subscription_run_mode, space::SpaceIssueSubscriptionRunMode::new_session);
    EXPECT_EQ(ok_dump(reply).find("token-a-1"), std::string::npos);
    // The wake makes the agent due again at once, without force.
    (void)pass(false);
    EXPECT_EQ(fake->requests_to("GET", "/api/registered-agents/me/deliveries").size(), 2u);

    // A reply without displayName cannot be turned into a record. The command fails and the record
    // from the earlier update stays whole.
    fake->script("PATCH", "/api/registered-agents/", Fake::data(R"({"registeredAgent":{"id":"a-1","status":"active"}})"));
    EXPECT_EQ(error_of(update({{"goalMd", "x"}})), "Space API response missing displayName");
    EXPECT_EQ(stored()[0].display_name, "Renamed");
}

TEST_F(AgentCommands, RevokeAvatarAndListing) {
    store({agent("a-1")});
    fake->script("POST", "/api/registered-agents/", Fake::data(R"({"ok":true})"));
    auto revoked = call("cmd_space_revoke_registered_agent", input({{"id", "a-1"}}));
    ASSERT_EQ(revoked.kind, ipc::Reply::Kind::Ok) << error_of(revoked);
    // The service answered only ok, with no agent object, so the revoked status was set on the
    // local record by the command itself.
    EXPECT_EQ(stored()[0].status, "revoked");
    EXPECT_EQ(stored()[0].token, "token-a-1");  // kept
    EXPECT_EQ(ok_dump(revoked).find("token-a-1"), std::string::npos);

    fake->script("POST", "/api/registered-agents/",
                 Fake::data(R"({"registeredAgent":{"id":"ghost","spaceId":"space-1","displayName":"G","status":"revoked"}})"));
    auto stranger = call("cmd_space_revoke_registered_agent", input({{"id", "ghost"}}));
    ASSERT_EQ(stranger.kind, ipc::Reply::Kind::Ok) << error_of(stranger);
    // An agent that is not stored here can be revoked too. The caller gets it back as offline, but
    // it is not added to the local records, which still number one.
    EXPECT_NE(ok_dump(stranger).find("\"presence\":\"offline\""), std::string::npos);
    EXPECT_EQ(stored().size(), 1u);

    EXPECT_EQ(error_of(call("cmd_space_update_registered_agent_avatar",
                            input({{"id", "a-1"}, {"avatarPresetId", "fox"}, {"avatarFilePath", "/x.png"}}))),
              "Choose either an avatar file or an avatar preset");
    // A path of spaces counts as not given, so this is the case of neither choice, where the call
    // above had both.
    EXPECT_EQ(error_of(call("cmd_space_update_registered_agent_avatar", input({{"id", "a-1"}, {"avatarFilePath", "  "}}))),
              "Avatar file or preset is required");
    // The reply holds just the two avatar fields, which are merged into the stored record. The
    // preset id is padded here and in the request, and it is trimmed in both directions.
    fake->script("POST", "/api/registered-agents/",
                 Fake::data(R"({"registeredAgent":{"avatarUrl":"https://img/fox.png","avatarPresetId":" fox "}})"));
    auto avatar = call("cmd_space_update_registered_agent_avatar", input({{"id", "a-1"}, {"avatarPresetId", " fox "}}));
    ASSERT_EQ(avatar.kind, ipc::Reply::Kind::Ok) << error_of(avatar);
    // Index 0 is the accepted call: had either refused call above sent a request, it would be
    // found here instead.
    auto sent = fake->requests_to("POST", "/api/registered-agents/a-1/avatar").at(0);
    ASSERT_NE(sent.part("avatarPresetId"), nullptr);
    EXPECT_EQ(sent.part("avatarPresetId")->data, "fox");
    EXPECT_EQ(stored()[0].avatar_preset_id, "fox");
    EXPECT_EQ(stored()[0].avatar_url, "https://img/fox.png");

    auto list = call("cmd_space_list_local_agents");
    ASSERT_EQ(list.kind, ipc::Reply::Kind::Ok) << error_of(list);
    auto listed = nlohmann::json::parse(ok_dump(list));
    ASSERT_EQ(listed.size(), 1u);
    // Revoked agents stay in the listing, so a caller has to look at the status.
    EXPECT_EQ(listed[0]["status"], "revoked");
    EXPECT_EQ(ok_dump(list).find("token-a-1"), std::string::npos);
}

TEST_F(AgentCommands, ConnectorCommands) {
    store({agent("a-1")});
    auto polled = call("cmd_space_poll_deliveries", input({{"registeredAgentId", "a-1"}, {"emptyStreak", 7}}));
    EXPECT_EQ(polled.kind, ipc::Reply::Kind::Ok) << error_of(polled);
    // The caller's emptyStreak goes into the query as it is, next to the fixed status and limit.
    EXPECT_EQ(fake->requests_to("GET", "/api/registered-agents/me/deliveries").at(0).target,
              "/api/registered-agents/me/deliveries?status=pending&limit=20&emptyStreak=7");
    EXPECT_EQ(connector->schedule().poll_state_count(), 0u);  // a view only
    // Both poll commands look the agent up locally, and an unknown id is an error that names it.
    EXPECT_EQ(error_of(call("cmd_space_poll_dispatches", input({{"registeredAgentId", "a-2"}}))),
              "Registered Agent not found locally: a-2");
    auto marked = call("cmd_space_mark_delivery_delivered", input({{"registeredAgentId", "a-1"}, {"deliveryId", "d/1"}}));
    EXPECT_EQ(marked.kind, ipc::Reply::Kind::Ok) << error_of(marked);
    auto ack = fake->requests_to("POST", "/api/deliveries/d%2F1/delivered");
    ASSERT_EQ(ack.size(), 1u);
    // The delivery id is escaped to stay one path segment, d%2F1, and a session id that was not
    // given is sent as null.
    EXPECT_EQ(ack[0].body, R"({"sessionId":null})");
    // Deliveries are acknowledged with the agent's own token, not with that of the signed-in user.
    EXPECT_EQ(ack[0].header("Authorization"), "Bearer token-a-1");

    switch_on(false);
    auto once = call("cmd_space_process_dispatches_once");
    // With the connector switched off a run is no error: it replies with zero counts and an empty
    // error list.
    EXPECT_EQ(ok_dump(once), R"({"processed":0,"delivered":0,"errors":[]})");
    EXPECT_EQ(call("cmd_space_wake_connector").kind, ipc::Reply::Kind::Ok);
    rebind(space::SpaceBuildCapability{});
    EXPECT_EQ(error_of(call("cmd_space_wake_connector")), "Dazo Zerer is not enabled in this build");
    // An off build refuses the listing as well, although the record stored at the start of the
    // test is still there.
    EXPECT_EQ(error_of(call("cmd_space_list_local_agents")), "Dazo Zerer is not enabled in this build");
}

} // namespace
} // namespace pm::test
