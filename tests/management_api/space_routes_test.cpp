// The `/api/space/` routes over the real server: their reply builder, the reading of their
// bodies, and calls that reach the TLS fake of the cloud as the user or as a Registered Agent.
#include "management_fixture.hpp"

#include "fakes/space_cloud.hpp"
#include "management_api/space_result.hpp"
#include "net/http_client.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/session.hpp"
#include "space/agents/record.hpp"
#include "space/skills/skills.hpp"
#include "support/recording_opener.hpp"
#include "support/test_pki.hpp"

#include <fstream>

namespace pm::management_api {
namespace {

using nlohmann::json;

// Pins how an error text becomes a reply. A prefix before the first ": " becomes `code` and the
// remainder becomes `error`; any text without a fitting prefix is kept whole under
// SPACE_COMMAND_FAILED. The code then decides the suggestion and whether a suggestedCommand is
// given.
TEST(SpaceResult, CodesMessagesAndHints) {
    // `text` is the error as a command would return it, and `reply` is the exact dump expected, so
    // key order and absent keys are checked along with the values.
    struct Case {
        const char* text;
        const char* reply;
    };
    // The split is made once: "ISSUE_MUTATION_CONFLICT: a: b" gives the error "a: b". "Lower", "A
    // B", "A-B" and an empty prefix are not taken as codes, so their whole text stays in `error`.
    // "STORAGE_QUOTA: " has a code but an empty message, and still keeps its code.
    const Case cases[] = {
        {"SPACE_REQUIRED: This command requires --space <slug>.",
         R"({"code":"SPACE_REQUIRED","error":"This command requires --space <slug>.","ok":false,)"
         R"("suggestedCommand":"brantovo space list --json","suggestion":"Run `brantovo space list --json`, then retry with one returned slug."})"},
        {"GOAL_NOT_FOUND: gone",
         R"({"code":"GOAL_NOT_FOUND","error":"gone","ok":false,"suggestedCommand":"brantovo space goal list --space <slug> --json",)"
         R"("suggestion":"List active Goals for the selected Space and copy a current data.items[].id."})"},
        {"no code here",
         R"({"code":"SPACE_COMMAND_FAILED","error":"no code here","ok":false,"suggestion":"Run the exact command with --help, verify the current Space state, and retry only after correcting the reported error."})"},
        {"Lower: x", R"({"code":"SPACE_COMMAND_FAILED","error":"Lower: x","ok":false,"suggestion":"Run the exact command with --help, verify the current Space state, and retry only after correcting the reported error."})"},
        {"A B: x", R"({"code":"SPACE_COMMAND_FAILED","error":"A B: x","ok":false,"suggestion":"Run the exact command with --help, verify the current Space state, and retry only after correcting the reported error."})"},
        {"A-B: x", R"({"code":"SPACE_COMMAND_FAILED","error":"A-B: x","ok":false,"suggestion":"Run the exact command with --help, verify the current Space state, and retry only after correcting the reported error."})"},
        {": x", R"({"code":"SPACE_COMMAND_FAILED","error":": x","ok":false,"suggestion":"Run the exact command with --help, verify the current Space state, and retry only after correcting the reported error."})"},
        {"ISSUE_MUTATION_CONFLICT: a: b",
         R"({"code":"ISSUE_MUTATION_CONFLICT","error":"a: b","ok":false,"suggestedCommand":"brantovo space issue view <issueId> --space <slug> --json",)"
         R"("suggestion":"Re-read the authoritative Issue, then retry only after reconciling the concurrent change."})"},
        {"NO_WRITE_PERMISSION_HERE: x",
         R"({"code":"NO_WRITE_PERMISSION_HERE","error":"x","ok":false,"suggestedCommand":"brantovo space whoami --space <slug> --json",)"
         R"("suggestion":"Verify the effective actor with space whoami; retry only with a User or Registered Agent that has permission for this action."})"},
        {"COMMENT_NOT_FOUND: x",
         R"({"code":"COMMENT_NOT_FOUND","error":"x","ok":false,"suggestion":"Re-read the current Space or Issue state, copy a current stable ID, and retry."})"},
        {"ATTACHMENT_NOT_FOUND: x",
         R"({"code":"ATTACHMENT_NOT_FOUND","error":"x","ok":false,"suggestion":"Choose a regular, non-symlink file inside the current workspace, then retry."})"},
        {"RATE_LIMIT_HIT: x",
         R"({"code":"RATE_LIMIT_HIT","error":"x","ok":false,"suggestion":"Reduce the requested payload or free Space capacity before retrying."})"},
        {"STORAGE_QUOTA: ",
         R"({"code":"STORAGE_QUOTA","error":"","ok":false,"suggestion":"Reduce the requested payload or free Space capacity before retrying."})"},
        {"SPACE_CONTEXT_INVALID: x",
         R"({"code":"SPACE_CONTEXT_INVALID","error":"x","ok":false,"suggestion":"Verify the selected Space and current identity with `brantovo space whoami --space <slug> --json`."})"},
        {"SPACE_AGENT_WORKSPACE_AMBIGUOUS: x",
         R"({"code":"SPACE_AGENT_WORKSPACE_AMBIGUOUS","error":"x","ok":false,"suggestion":"Remove duplicate Registered Agent bindings in Space settings, then run space whoami again."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Comparing dumps also shows that a missing suggestedCommand is left out of the reply
        // rather than written as null.
        EXPECT_EQ(space_result(pm::error(c.text)).dump(), c.reply);
    }
    // The payload carries its own "ok":false and has z before a. It must come back untouched under
    // `data`, while the outer `ok` is true because the command itself succeeded. A plain sorted
    // json would have turned the keys into a, ok, z.
    auto wrapped = space_result(nlohmann::ordered_json::parse(R"({"ok":false,"z":1,"a":2})"));
    EXPECT_EQ(wrapped.dump(), R"({"data":{"ok":false,"z":1,"a":2},"ok":true})");
}

// Puts a signed-in user in front of the management server and points the server's cloud client at
// a TLS fake. Tests send requests through the server and then look at what the fake recorded, so
// both the reply and the outgoing call can be checked.
class SpaceRoutesTest : public test::ManagementFixture {
protected:
    // The order matters: the base set-up comes first because home_ and server_ are used here, the
    // certificates come before the fake that serves with them, and the fake comes before anything
    // that needs its base_url().
    void SetUp() override {
        test::ManagementFixture::SetUp();
        pki_ = pm::test::make_loopback_pki(home_.path() / "pki");
        fake_ = std::make_unique<fakes::FakeSpaceCloud>(pki_);
        // The fake's certificate is issued by a CA made for this test, so the client has to be
        // told of that CA before the TLS handshake can succeed.
        http_.set_extra_ca_file(pki_.ca_cert);
        // The capability is filled in by hand so that the cloud counts as available at the fake's
        // address, whatever this build was configured with.
        space::SpaceBuildCapability capability;
        capability.available = true;
        capability.base_url = fake_->base_url();
        capability.reason.reset();
        // The identity callback gives a constant device id. It equals the device_id that
        // store_agent() writes, so the stored agent belongs to this device.
        cloud_ = std::make_shared<space::SpaceCloud>(capability, home_.dirs(), http_, opener_, [] {
            core::device_identity::DeviceIdentity id;
            id.device_id = "device-1";
            return Result<core::device_identity::DeviceIdentity>(id);
        });
        server_->set_space_cloud(cloud_);
        // Comes last because the session records the fake's address. A failed ASSERT inside
        // sign_in() leaves only that helper, so steps added after this call would still run.
        sign_in();
    }
    // Signs in by writing the session file directly, with no login flow. The ids user-1 and
    // space-1 are repeated in store_agent() and in the sidecar test; change them together.
    void sign_in() {
        space::SpaceSession s;
        s.base_url = fake_->base_url();
        s.session_token = "sess-token-1";
        s.user = space::shared_json(nlohmann::ordered_json::parse(R"({"id":"user-1","name":"Ada"})"));
        s.account_plan = space::shared_json(nlohmann::ordered_json::object());
        s.space = space::shared_json(nlohmann::ordered_json::parse(R"({"id":"space-1","slug":"ada-space"})"));
        s.membership = space::shared_json(nlohmann::ordered_json::parse(R"({"role":"owner"})"));
        s.spaces = space::shared_json(nlohmann::ordered_json::array());
        s.updated_at = "2026-12-01T00:00:00Z";
        // The session sits in the `space` folder of the data directory, the same folder that
        // store_agent() writes into later.
        auto written = space::write_private_json(home_.data_dir() / "space" / "session.json", s);
        ASSERT_TRUE(written.has_value()) << written.error();
    }
    // Registers one active agent for the signed-in user, in space-1, on device-1 and in workspace
    // ws-1. Tests that act as the agent must name these same ids. Call it after SetUp, since it
    // needs the fake's address.
    void store_agent() {
        space::LocalRegisteredAgent a;
        a.id = "agent-1";
        a.base_url = fake_->base_url();
        a.space_id = "space-1";
        a.owner_user_id = "user-1";
        a.device_id = "device-1";
        a.device_name = "Box";
        a.device_platform = "darwin-aarch64";
        a.device_os_version = "14";
        a.device_app_version = "0.4.4";
        a.local_workspace_id = "ws-1";
        a.display_name = "Agent One";
        a.workspace_path = workspace_;
        // Differs from the session's sess-token-1, so the Authorization header seen by the fake
        // tells which of the two identities made a call.
        a.token = "token-agent-1";
        a.status = "active";
        a.created_at = a.updated_at = "2026-01-01T00:00:00Z";
        // An ofstream creates no folders, so this relies on the `space` folder that holds the
        // session file written in SetUp. The stream is a temporary and closes at the end of the
        // statement, so the file is complete before the next request.
        std::ofstream(home_.data_dir() / "space" / "registered_agents.json") << space::agents_file_text({a});
    }

    pm::test::TestPki pki_;
    std::unique_ptr<fakes::FakeSpaceCloud> fake_;
    net::CurlHttpClient http_;
    pm::test::RecordingOpener opener_;
    std::shared_ptr<space::SpaceCloud> cloud_;
};

// Separates two kinds of refusal: 400 for text that is not JSON, and 422 for valid JSON that does
// not have the shape the route wants.
TEST_F(SpaceRoutesTest, BodiesThatDoNotFitAreRefusedBeforeTheRoute) {
    // Each refusal names what was found and what was wanted, and ends where reading stopped.
    const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
    // `text` is a std::string because most expected replies are built from `prefix`; the reply
    // body is compared with it in full, position included.
    struct Case {
        const char* path;
        const char* body;
        int status;
        std::string text;
    };
    // Columns count from 1. In {"spaceSlug":5} the value stands at column 14, and a repeated
    // spaceSlug is reported at the end of its second key, column 28. Missing fields are reported
    // at the closing brace of their own object, so a nested one gives column 48 and not the end of
    // the body. `status` is another name for `state`, and that clash is only reported at the
    // closing brace, column 56. The limit 4294967296 is one more than a u32 holds.
    const Case cases[] = {
        {"/api/space/whoami", "{}", 422, prefix + "missing field `spaceSlug` at line 1 column 2"},
        {"/api/space/whoami", "{\"spaceSlug\":", 400,
         "Failed to parse the request body as JSON: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal at line 1 column 14"},
        {"/api/space/whoami", "{\"spaceSlug\":5}", 422,
         prefix + "spaceSlug: invalid type: integer `5`, expected a string at line 1 column 14"},
        {"/api/space/whoami", R"({"spaceSlug":"a","spaceSlug":"b"})", 422,
         prefix + "duplicate field `spaceSlug` at line 1 column 28"},
        {"/api/space/issue-list", R"({"spaceSlug":"a","limit":-1})", 422,
         prefix + "limit: invalid value: integer `-1`, expected a non-negative integer at line 1 column 27"},
        {"/api/space/issue-list", R"({"spaceSlug":"a","limit":4294967296})", 422,
         prefix + "limit: invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
        {"/api/space/goal-list", "[{\"spaceSlug\":\"a\"}]", 422,
         prefix + "invalid type: array, expected struct SpaceCliGoalListInput at line 1 column 1"},
        {"/api/space/goal-list", R"({"spaceSlug":"a","includeArchived":null})", 422,
         prefix + "includeArchived: invalid type: null, expected a boolean at line 1 column 39"},
        {"/api/space/issue-create", R"({"spaceSlug":"a","title":"t","body":"b","filePaths":null})", 422,
         prefix + "filePaths: invalid type: null, expected an array at line 1 column 56"},
        {"/api/space/issue-comment",
         "{\"spaceSlug\":\"a\",\"issueId\":\"1\",\"body\":\"\",\n \"filePaths\":[\"x\", 2]}", 422,
         prefix + "filePaths[1]: invalid type: integer `2`, expected a string at line 2 column 20"},
        {"/api/space/issue-status", R"({"spaceSlug":"a","issueId":"1","state":"x","status":"y"})", 422,
         prefix + "duplicate field `state` at line 1 column 56"},
        {"/api/space/issue-status", R"({"spaceSlug":"a","issueId":"1"})", 422,
         prefix + "missing field `state` at line 1 column 31"},
        {"/api/space/whoami", R"({"spaceSlug":"a","sessionOrigin":"s"})", 422,
         prefix + "sessionOrigin: invalid type: string \"s\", expected struct SpaceCliRegisteredAgentOrigin at line 1 "
                  "column 36"},
        {"/api/space/whoami", R"({"spaceSlug":"a","sessionOrigin":{"spaceId":"s"}})", 422,
         prefix + "sessionOrigin: missing field `registeredAgentId` at line 1 column 48"},
        {"/api/space/issue-update", R"({"spaceSlug":"a","issueId":"1","goalUpdate":[]})", 422,
         prefix + "goalUpdate: invalid type: array, expected internally tagged enum SpaceCliIssueGoalUpdate at line 1 "
                  "column 45"},
        {"/api/space/issue-update", R"({"spaceSlug":"a","issueId":"1","goalUpdate":{"action":"set"}})", 422,
         prefix + "goalUpdate: missing field `goalId` at line 1 column 60"},
        {"/api/space/issue-update", R"({"spaceSlug":"a","issueId":"1","goalUpdate":{"action":"drop"}})", 422,
         prefix + "goalUpdate: unknown variant `drop`, expected `set` or `clear` at line 1 column 61"},
        {"/api/space/attachment-add", "{\n  \"spaceSlug\": \"a\",\n  \"issueId\": \"1\"\n}\n", 422,
         prefix + "missing field `filePaths` at line 4 column 1"},
    };
    for (const auto& c : cases) {
        // Several cases share a path, so the body is part of the trace to tell them apart.
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        auto reply = request("POST", c.path, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.text);
    }
    // The body itself would fit; only the content type is withheld, and that alone gives 415.
    auto untyped = request("POST", "/api/space/whoami", R"({"spaceSlug":"ada-space"})", {}, std::nullopt);
    EXPECT_EQ(untyped.status, 415);
    // Covers the whole test: no refused body led to a user lookup at the cloud.
    EXPECT_TRUE(fake_->requests_to("GET", "/api/me").empty());
}

// The counterpart of the refusals: loosely written bodies that the reader accepts. What the fake
// received shows how each was understood.
TEST_F(SpaceRoutesTest, RecordsThatFitReachTheRoute) {
    // null is absent, unknown keys are skipped, `status` names the state, a clear ignores goalId.
    auto reply = post("/api/space/issue-status", {{"spaceSlug", "ada-space"}, {"issueId", "1"}, {"status", "done"},
                                                  {"workspacePath", workspace_}, {"sessionOrigin", nullptr},
                                                  {"unknown", {1, 2}}});
    EXPECT_EQ(reply.json()["ok"], true) << reply.body;
    // Only the state is forwarded, under the name the cloud uses. The slug, the workspace path and
    // the unknown key stay behind.
    EXPECT_EQ(json::parse(fake_->requests_to("POST", "/api/issues/1/status").back().body), json({{"state", "done"}}));
    reply = post("/api/space/issue-update", {{"spaceSlug", "ada-space"}, {"issueId", "1"}, {"workspacePath", workspace_},
                                            {"goalUpdate", {{"action", "clear"}, {"goalId", "g"}}}});
    EXPECT_EQ(reply.json()["ok"], true) << reply.body;
    // Compared as text because the null must be sent explicitly: clearing a goal is
    // {"goalId":null}, and the "g" given beside the clear must not appear.
    EXPECT_EQ(fake_->requests_to("PATCH", "/api/issues/1").back().body, R"({"goalId":null})");
    reply = post("/api/space/issue-list", {{"spaceSlug", "ada-space"}, {"workspacePath", workspace_}, {"limit", nullptr}});
    EXPECT_EQ(reply.json()["ok"], true) << reply.body;
    // A null limit counts as not given, so the query carries the default of 30.
    EXPECT_EQ(fake_->requests_to("GET", "/api/spaces/ada-space/issues").back().target,
              "/api/spaces/ada-space/issues?limit=30");
    // A blank slug passes the reader and fails in the route, before any request.
    auto before = fake_->requests().size();
    reply = post("/api/space/whoami", {{"spaceSlug", " "}});
    // A command that fails inside the route still answers 200; the failure is told by `ok` and
    // `code` in the body, unlike the 4xx replies of the body reader.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["code"], "SPACE_REQUIRED");
    EXPECT_EQ(reply.json()["suggestedCommand"], "brantovo space list --json");
    // The count covers every path of the fake, so this rules out a lookup of the user or the
    // spaces as well.
    EXPECT_EQ(fake_->requests().size(), before);
    // The list route reads no body at all.
    reply = request("POST", "/api/space/list", "", {}, std::nullopt);
    // An empty, untyped request is accepted here, where whoami answers 415. The items carry just
    // name, role and slug.
    EXPECT_EQ(reply.body, R"({"data":{"items":[{"name":"Ada's Space","role":"owner","slug":"ada-space"},)"
                          R"({"name":"Team","role":"member","slug":"team"}]},"ok":true})");
}

// Both a user session and an agent record exist in this test, so the identity used depends on what
// the request says. The agent's call must carry the agent's token, and a mismatch must fail
// instead of falling back on the session.
TEST_F(SpaceRoutesTest, SidecarCallNamingItsAgentActsWithTheAgentsToken) {
    store_agent();
    auto sidecar = start_sidecar("s-space");
    // The origin's two ids and the workspaceId all match the record from store_agent(). The
    // request is kept in a variable so that the second call can differ from it in the workspace
    // alone.
    json ask = {{"method", "POST"},
                {"path", "/api/space/issue-get"},
                {"body", {{"spaceSlug", "ada-space"},
                          {"issueId", "issue-9"},
                          {"workspaceId", "ws-1"},
                          {"sessionId", "s-space"},
                          {"sessionOrigin", {{"spaceId", "space-1"}, {"registeredAgentId", "agent-1"}}}}}};
    auto reply = via_sidecar(sidecar.port, ask);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["data"]["id"], "issue-9") << reply.body;
    auto sent = fake_->requests_to("GET", "/api/issues/issue-9");
    // Asserted because the next lines index sent[0]. The exact count is also the base for the
    // check after the refused call.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-agent-1");
    // The context header carries the space's id, although the request named the space by its slug.
    EXPECT_EQ(sent[0].header("X-Brantovo-Space-Context"), "space-1");

    // The same origin from another workspace is refused, never retried as the user.
    ask["body"]["workspaceId"] = "ws-2";
    reply = via_sidecar(sidecar.port, ask);
    EXPECT_EQ(reply.json()["code"], "SPACE_AGENT_BINDING_INVALID") << reply.body;
    // Still the one request from before: the refused call did not reach the issue under either
    // identity.
    EXPECT_EQ(fake_->requests_to("GET", "/api/issues/issue-9").size(), 1u);

    reply = via_sidecar(sidecar.port, {{"method", "POST"},
                                        {"path", "/api/space/attachment-download"},
                                        {"body", {{"spaceSlug", "nope"}, {"attachmentId", "a"}, {"workspacePath", workspace_}}}});
    // This route answers in another shape: no `code` or `suggestion`, and the code stays at the
    // front of the error text. The request names no origin, so the message speaks of the current
    // user.
    EXPECT_EQ(reply.body, R"({"error":"SPACE_NOT_AVAILABLE: Space 'nope' is not available to the current user.","ok":false})");
}

} // namespace
} // namespace pm::management_api

namespace pm::management_api {
namespace {

// Runs the export command against the global sidecar, follows the package from staging to
// clean-up, then makes the sidecar fail in four ways and checks the message for each.
TEST_F(SpaceRoutesTest, SkillExportGoesThroughTheGlobalSidecar) {
    // A callable that yields the sidecar's URL. The command uses it to find the sidecar, and the
    // test calls it again below to reach the same process.
    auto address = space::global_sidecar_address(sidecars_);
    space::SpaceExportSkillFromUrlInput in{" https://example.invalid/skill ", std::nullopt};
    auto answer = test::run(space::cmd_space_export_skill_from_url(address, in));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["url"], " https://example.invalid/skill ");  // forwarded as given
    auto package = (*answer)["packagePath"].get<std::string>();
    auto staging = home_.data_dir() / "tmp" / "skill-url-export";
    // The package has to lie below the staging folder, since the clean-up further down is given
    // only this path.
    EXPECT_TRUE(package.starts_with(staging.string())) << package;
    // Reads the package back from disk, so the answer's path is shown to lead to a usable skill
    // with its two files.
    auto inspected = space::inspect_skill_source(package);
    ASSERT_TRUE(inspected.has_value()) << inspected.error();
    EXPECT_EQ((*inspected)["name"], "url-skill");
    EXPECT_EQ((*inspected)["fileCount"], 2);
    ASSERT_TRUE(space::cleanup_skill_export_path(home_.dirs(), package).has_value());
    // Clean-up is given the package but removes the folder around it, which belongs to this one
    // export. The staging folder shared by exports stays.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(package).parent_path()));
    EXPECT_TRUE(std::filesystem::exists(staging));

    auto url = test::run(address());
    ASSERT_TRUE(url.has_value()) << url.error();
    auto port = static_cast<std::uint16_t>(std::stoi(url->substr(url->rfind(':') + 1)));
    // `config` is posted to the sidecar's test endpoint and decides how its next export behaves;
    // `error` is the beginning of the message the command must then return.
    struct Control {
        json config;
        const char* error;
    };
    // A reason given by the sidecar is passed on as it is. Without one, or with a 500, the same
    // general text stands in. For an answer that is not JSON only the fixed beginning is listed,
    // because parser detail follows it.
    const Control controls[] = {
        {{{"skillExport", "fail"}, {"skillExportError", "Source unreachable"}}, "Source unreachable"},
        {{{"skillExport", "failBare"}}, "Skill URL export failed"},
        {{{"skillExport", "status500"}}, "Skill URL export failed"},
        {{{"skillExport", "notJson"}}, "Invalid Skill URL export response: "},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE(c.config.dump());
        net::LoopbackClient client;
        // The new behaviour must be in place before the command runs. If this post failed, the
        // command would meet the previous setting and the case would prove nothing.
        ASSERT_TRUE(test::run(client.post(port, "/__test/config", "application/json", c.config.dump(),
                                          std::chrono::seconds(10)))
                        .has_value());
        auto failed = test::run(space::cmd_space_export_skill_from_url(address, in));
        ASSERT_FALSE(failed.has_value());
        EXPECT_TRUE(failed.error().starts_with(c.error)) << failed.error();
    }
}

} // namespace
} // namespace pm::management_api
