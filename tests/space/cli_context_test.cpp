/*
 * Tests how a Space command of the CLI finds out whom it acts for: the signed-in user, the agent
 * named by the session's origin, or an agent named by a legacy id. SetUp stores agents that differ
 * from a good one in a single respect or share an id, and each table case changes a usable input
 * to reach one step of the resolution. The later tests check what whoami and list print from the
 * result, and what happens after signing out.
 */
#include "cli_fixture.hpp"

namespace pm::test {
namespace {

using space::SpaceCliActorSource;

// For a success, source and token are compared too, and their defaults describe the signed-in
// user. For a failure they are ignored.
struct ContextCase {
    const char* name;
    std::function<void(space::SpaceCliContextInput&)> input;
    const char* expected_error;  // a prefix; null: success
    SpaceCliActorSource source = SpaceCliActorSource::user_session;
    const char* token = "sess-token-1";
};

class SpaceCliContextTest : public SpaceCliTest {
protected:
    void SetUp() override {
        SpaceCliTest::SetUp();
        // Despite its name it keeps its workspace path and loses both workspace ids, so a legacy
        // id can be matched to it only by path.
        auto pathless = agent("agent-p");
        pathless.local_workspace_id.reset();
        pathless.workspace_id.reset();
        auto team = agent("agent-t");
        team.space_id = "space-2";
        // Two records with one id, the revoked one first. Their order in store() matters: a
        // session origin takes the first record and fails, while a legacy id passes over it to the
        // active one.
        auto dup_revoked = agent("dup", "token-dup-1");
        dup_revoked.status = "revoked";
        auto dup_active = agent("dup", "token-dup-2");
        dup_active.base_url = fake->base_url() + "/";  // same service, its own record
        // Active and in the right Space, but owned by someone other than the signed-in user-1.
        auto foreign = agent("agent-f");
        foreign.owner_user_id = "user-9";
        store({agent("agent-1"), pathless, team, dup_revoked, dup_active, foreign});
    }
};

TEST_F(SpaceCliContextTest, EveryStepOfTheResolution) {
    const std::string ws = workspace();
    const ContextCase cases[] = {
        {"blank slug", [](auto& in) { in.space_slug = "  "; }, "SPACE_REQUIRED: This command requires --space <slug>."},
        {"unknown slug", [](auto& in) { in.space_slug = " nope "; },
         "SPACE_NOT_AVAILABLE: Space 'nope' is not available to the current user."},
        {"no workspace", [](auto& in) { in.workspace_path.reset(); },
         "WORKSPACE_REQUIRED: Space CLI commands require the current workspace path."},
        {"blank workspace", [](auto& in) { in.workspace_path = "  "; },
         "WORKSPACE_REQUIRED: Space CLI commands require the current workspace path."},
        {"missing workspace folder", [](auto& in) { in.workspace_path = "/no/such/folder"; },
         "Workspace path is not a directory or does not exist"},
        {"user", [](auto& in) { in.space_slug = " ada-space "; }, nullptr},
        {"origin without agent id, even with a good legacy id",
         [](auto& in) {
             // The legacy id alone would name a good agent. Once an origin is present it is not a
             // fallback, so the blank id is an error.
             in.session_origin = origin("space-1", "  ");
             in.agent_id = "agent-1";
         },
         "SPACE_AGENT_BINDING_INVALID: Registered Agent Session origin has no stable Agent ID."},
        {"origin of another Space", [](auto& in) { in.session_origin = origin("space-2", "agent-1"); },
         "SPACE_AGENT_BINDING_INVALID: Registered Agent Session origin does not match the selected Space."},
        {"origin and another legacy id",
         [](auto& in) {
             // Both ids belong to stored active agents, so the refusal comes from their
             // disagreement. A case below gives the same id twice and passes.
             in.session_origin = origin("space-1", "agent-1");
             in.agent_id = "agent-p";
         },
         "SPACE_AGENT_BINDING_INVALID: Explicit legacy Agent ID conflicts with the Registered Agent Session origin."},
        {"origin of an agent gone", [](auto& in) { in.session_origin = origin("space-1", "agent-9"); },
         "SPACE_AGENT_BINDING_INVALID: The Registered Agent from this Session origin is no longer present locally."},
        {"origin without the agent's workspace id",
         [](auto& in) {
             in.session_origin = origin(" space-1 ", "agent-1");
             // Without an origin, a missing path stops at WORKSPACE_REQUIRED. Here the agent's own
             // path fills the gap and resolution goes on, to fail later on the workspace id.
             in.workspace_path.reset();  // taken from the agent
         },
         "SPACE_AGENT_BINDING_INVALID: This Session origin no longer matches an active Registered Agent"},
        {"origin with the agent's workspace id",
         [](auto& in) {
             in.session_origin = origin("space-1", "agent-1");
             in.agent_id = "agent-1";
             // The workspace id is what makes this origin pass where the case before it failed;
             // the blanks around it are trimmed.
             in.workspace_id = " ws-1 ";
         },
         nullptr, SpaceCliActorSource::registered_agent_session, "token-agent-1"},
        {"origin: the first agent of an id decides", 
         [](auto& in) {
             // The first record of this id is revoked, and the active one behind it is not tried.
             in.session_origin = origin("space-1", "dup");
             in.workspace_id = "ws-1";
         },
         "SPACE_AGENT_BINDING_INVALID: This Session origin no longer matches an active Registered Agent"},
        {"origin of another owner's agent",
         [](auto& in) {
             in.session_origin = origin("space-1", "agent-f");
             in.workspace_id = "ws-1";
         },
         "SPACE_AGENT_BINDING_INVALID: This Session origin no longer matches an active Registered Agent"},
        {"legacy id", [](auto& in) {
             in.agent_id = " agent-1 ";
             in.workspace_id = "ws-1";
         },
         nullptr, SpaceCliActorSource::registered_agent_legacy_id, "token-agent-1"},
        {"legacy id, other workspace id", [](auto& in) {
             in.agent_id = "agent-1";
             in.workspace_id = "ws-2";
         },
         "SPACE_AGENT_BINDING_INVALID: The requested legacy Registered Agent does not match the selected Space and workspace."},
        {"legacy id: the first active agent of an id", [](auto& in) {
             // The same id as in the origin case above, but now the revoked record is skipped;
             // token-dup-2 shows which of the two was chosen.
             in.agent_id = "dup";
             in.workspace_id = "ws-1";
         },
         nullptr, SpaceCliActorSource::registered_agent_legacy_id, "token-dup-2"},
        {"legacy id matched by the canonical workspace path", [&](auto& in) {
             in.agent_id = "agent-p";
             // Names the same folder in another spelling. Comparing the raw strings would miss it,
             // and agent-p has no workspace id to match instead.
             in.workspace_path = ws + "/./";
         },
         nullptr, SpaceCliActorSource::registered_agent_legacy_id, "token-agent-p"},
        {"legacy id of a member: no agent may act", [](auto& in) {
             // The agent fits this Space and workspace, so it gets past the step that refuses ws-2
             // above. The different error text shows that a later check turned it down.
             in.space_slug = "team";
             in.agent_id = "agent-t";
             in.workspace_id = "ws-1";
         },
         "SPACE_AGENT_BINDING_INVALID: The active Registered Agent for this Space and workspace no longer matches"},
        {"legacy id of another owner's agent", [](auto& in) {
             in.agent_id = "agent-f";
             in.workspace_id = "ws-1";
         },
         "SPACE_AGENT_BINDING_INVALID: The active Registered Agent for this Space and workspace no longer matches"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new input for each case, so the changes of one do not leak into the next.
        auto in = context_input();
        c.input(in);
        auto ctx = run(space::resolve_space_cli_context(*cloud, in));
        if (c.expected_error) {
            ASSERT_FALSE(ctx.has_value());
            EXPECT_TRUE(ctx.error().starts_with(c.expected_error)) << ctx.error();
            continue;
        }
        ASSERT_TRUE(ctx.has_value()) << ctx.error();
        EXPECT_EQ(ctx->source, c.source);
        EXPECT_EQ(ctx->bearer_token, c.token);
        // Every case that succeeds ends in this Space. One that resolves to another would need its
        // own expected values in ContextCase.
        EXPECT_EQ(ctx->space_id, "space-1");
        EXPECT_EQ(ctx->space_slug, "ada-space");
    }
}

TEST_F(SpaceCliContextTest, WhoamiNeverShowsTokensAndSortsItsKeys) {
    auto in = context_input();
    // A blank workspace id is treated as none and printed as null.
    in.workspace_id = "  ";
    auto user = run(space::space_cli_whoami(*cloud, in));
    ASSERT_TRUE(user.has_value()) << user.error();
    // The temporary folder may be reached through a symlink, and whoami prints the resolved path,
    // so the expected text must use it too.
    auto canonical = std::filesystem::canonical(workspace()).string();
    // Compares the whole text, which pins the alphabetical order of the keys as well as the
    // values.
    EXPECT_EQ(user->dump(), R"({"actor":{"id":"user-1","name":"Ada","role":"owner","source":"user_session","type":"user"},)"
                            R"("space":{"name":"Ada's Space","slug":"ada-space"},"workspace":{"id":null,"path":")" +
                                canonical + R"("}})");

    // The same input now names an agent: the actor becomes the agent, and the user moves into its
    // owner field.
    in.agent_id = "agent-1";
    in.workspace_id = "ws-1";
    auto agent_view = run(space::space_cli_whoami(*cloud, in));
    ASSERT_TRUE(agent_view.has_value()) << agent_view.error();
    EXPECT_EQ((*agent_view)["actor"].dump(),
              R"({"id":"agent-1","name":"Agent agent-1","owner":{"id":"user-1","name":"Ada","role":"owner"},)"
              R"("source":"registered_agent_legacy_id","type":"registered_agent"})");
    EXPECT_EQ((*agent_view)["workspace"]["id"], "ws-1");
    // The stored token is "token-agent-1", so this one search would catch the value as well as a
    // key of that name.
    EXPECT_EQ(agent_view->dump().find("token"), std::string::npos);
}

TEST_F(SpaceCliContextTest, ListSkipsSpacesWithoutSlugAndResolvesRoles) {
    // The first Space carries two roles that disagree, the second has no slug, and the third has
    // neither a name nor a role.
    fake->script("GET", "/api/me",
                 fakes::FakeSpaceCloud::data(R"({"user":{"id":"user-1","name":"Ada"},"spaces":[)"
                                             R"({"id":"s1","slug":"a","name":"A","membership":{"role":"admin"},"role":"member"},)"
                                             R"({"id":"s2","name":"No slug"},{"id":"s3","slug":"c"}]})"));
    auto list = run(space::space_cli_list(*cloud));
    ASSERT_TRUE(list.has_value()) << list.error();
    // The role inside membership wins over the outer one, giving admin. The Space without a slug
    // is left out, since --space could not select it. A missing name is printed as null and a
    // missing role as member.
    EXPECT_EQ(list->dump(), R"({"items":[{"name":"A","role":"admin","slug":"a"},{"name":null,"role":"member","slug":"c"}]})");
}

TEST_F(SpaceCliContextTest, SignedOutFailsWithTheSessionText) {
    // Must succeed first: it shows that the session worked, so the failure below is due to the
    // logout.
    ASSERT_TRUE(run(space::space_cli_list(*cloud)).has_value());
    call("cmd_space_logout");
    // The input is the usable default, which leaves the ended session as the only cause of the
    // error.
    auto ctx = run(space::resolve_space_cli_context(*cloud, context_input()));
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error(), "Not logged in to Brantovo Space");
}

} // namespace
} // namespace pm::test
