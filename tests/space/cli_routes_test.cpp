/*
 * Runs the Space CLI operations and the front end's attachment commands against a fake cloud,
 * checking what they return and what reached the server. The plain builders for queries, assignees
 * and attachment names are tested without a fixture; the route tests share a signed-in user, a
 * stored agent and a temporary workspace. There an input gets its context, `run` completes the
 * operation, and `last_request` reads what the fake recorded. A scripted reply must be placed on
 * the fake before the call it is meant for. The attachment tests use real files, folders and
 * links, since the outcome depends on what the file system holds.
 */
#include "cli_fixture.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/crypto.hpp"
#include "space/attachments/download.hpp"
#include "space/attachments/issue_attachments.hpp"
#include "space/attachments/prepare.hpp"

namespace pm::test {
namespace {

using nlohmann::json;
using space::SpaceCliIssueListInput;

// Stores one agent beside the signed-in user, so the same operation can be sent under either
// identity and told apart by its bearer token.
class SpaceCliRoutesTest : public SpaceCliTest {
protected:
    // The base runs first: it prepares the home and signs in, and the agent is then stored on top
    // of that.
    void SetUp() override {
        SpaceCliTest::SetUp();
        store({agent("agent-1")});
    }
    // Works for an input type that has a `context` member. The record is taken by value, so a test
    // can reuse its own input under another context or identity.
    template <class Record>
    Record with_context(Record r, bool as_agent = false) {
        r.context = context_input();
        // The origin names the agent stored in `SetUp`. With it the request carries
        // `token-agent-1`, without it the user's `sess-token-1`.
        if (as_agent) {
            r.context.session_origin = origin("space-1", "agent-1");
            r.context.workspace_id = "ws-1";
        }
        return r;
    }
    // Parsing with exceptions off turns a malformed body into a discarded value, so it shows up as
    // a failed comparison and not as a throw.
    static json body_of(const fakes::FakeSpaceCloud::Request& r) { return json::parse(r.body, nullptr, false); }
};

TEST(SpaceCliQueries, IssueListAndCommentPages) {
    struct Case {
        // Applied to a freshly built input, so a field the case leaves alone shows its default.
        std::function<void(SpaceCliIssueListInput&)> set;
        const char* query;
    };
    // The limit defaults to 30 and is clamped to 1..100, so 0 becomes 1 and 250 becomes 100. Text
    // filters are trimmed, and a blank one is left out altogether. A space is encoded as %20, not
    // as a plus sign. An unset `include_subtree` is omitted, while an explicit false is sent.
    const Case cases[] = {
        {[](auto&) {}, "limit=30"},
        {[](auto& in) { in.limit = 0; }, "limit=1"},
        {[](auto& in) { in.limit = 100; }, "limit=100"},
        {[](auto& in) { in.limit = 250; }, "limit=100"},
        {[](auto& in) { in.limit = 7; }, "limit=7"},
        {[](auto& in) { in.state = " open "; }, "state=open&limit=30"},
        {[](auto& in) { in.state = "   "; }, "limit=30"},
        {[](auto& in) { in.query = "a b&c"; }, "q=a%20b%26c&limit=30"},
        {[](auto& in) { in.include_subtree = false; }, "includeSubtree=false&limit=30"},
        {[](auto& in) {
             // The fields are set in a different order from the expected query, which shows that
             // the builder fixes the order. The goal ID loses its outer spaces, but the inner one
             // is kept and encoded: " g 1 " becomes g%201.
             in.cursor = "c/1";
             in.human_only = true;
             in.query = "q";
             in.include_subtree = true;
             in.state = "done";
             in.goal_id = " g 1 ";
             in.limit = 5;
         },
         "goalId=g%201&state=done&includeSubtree=true&humanOnly=true&q=q&cursor=c%2F1&limit=5"},
    };
    for (const auto& c : cases) {
        SpaceCliIssueListInput in;
        c.set(in);
        EXPECT_EQ(space::space_cli_issue_list_query(in), c.query);
    }
    // Comment pages default to 20 with the same 1..100 clamp, and here the limit comes before the
    // cursor, the reverse of the issue list.
    space::SpaceCliIssueCommentsInput page;
    EXPECT_EQ(space::space_cli_comment_page_query(page), "limit=20");
    page.limit = 0;
    page.cursor = "  ";
    EXPECT_EQ(space::space_cli_comment_page_query(page), "limit=1");
    page.limit = 500;
    page.cursor = " next ";
    EXPECT_EQ(space::space_cli_comment_page_query(page), "limit=100&cursor=next");
}

// The reduction keeps a fixed set of fields per candidate and drops the rest, so unexpected data
// from the server does not reach the CLI's output.
TEST(SpaceCliQueries, AssigneeReduction) {
    // The entries cover the odd shapes: a user with an owner, a name that is an object, an
    // `isSelf` that is text, a missing name, a numeric ID, and an item that is no object.
    auto data = nlohmann::ordered_json::parse(R"({"items":[
        {"assigneeId":"user:u1","type":"user","name":"Ada","isSelf":true,"owner":{"name":"x"},"extra":1},
        {"assigneeId":"agent:a1","type":"registered_agent","name":{"first":"A"},"isSelf":"yes"},
        {"assigneeId":"agent:a2","type":"registered_agent","owner":{"name":"Grace"}},
        {"assigneeId":7,"type":"user"},
        "not an object"],"total":5})");
    // The dumped text is compared, so key order counts too. The last two entries vanish, as does
    // `total`. The text "yes" is not a boolean and becomes false, while a name is passed through
    // whatever its JSON type, or null when missing. An agent gets an owner even if the server sent
    // none; a user's owner is dropped.
    EXPECT_EQ(space::reduce_assignee_candidates(data).dump(),
              R"({"items":[{"assigneeId":"user:u1","isSelf":true,"name":"Ada","type":"user"},)"
              R"({"assigneeId":"agent:a1","isSelf":false,"name":{"first":"A"},"owner":{"name":null},"type":"registered_agent"},)"
              R"({"assigneeId":"agent:a2","isSelf":false,"name":null,"owner":{"name":"Grace"},"type":"registered_agent"}]})");
    // When `items` is not an array the result is an empty list, not an error.
    EXPECT_EQ(space::reduce_assignee_candidates(nlohmann::ordered_json::parse(R"({"items":{}})")).dump(), R"({"items":[]})");
}

TEST(SpaceCliQueries, TypedAssignees) {
    struct Case {
        std::optional<std::string> text;
        const char* result;  // JSON, "none", or an error text
    };
    // Outer spaces and spaces around the ID are trimmed, but the prefix must match exactly, so
    // "agent :x" and "Agent:x" are refused. An empty ID is reported before an unknown prefix,
    // which is why "robot:" gets the empty-ID message. Text with no colon gets the hint on where
    // typed IDs come from.
    const Case cases[] = {
        {std::nullopt, "none"},
        {"  ", "none"},
        {"user:abc", R"({"id":"abc","type":"user"})"},
        {"  agent:  x1  ", R"({"id":"x1","type":"registered_agent"})"},
        {"agent :x", "ASSIGNEE_ID_INVALID: Assignee ID must start with agent: or user:."},
        {"Agent:x", "ASSIGNEE_ID_INVALID: Assignee ID must start with agent: or user:."},
        {"agent:", "ASSIGNEE_ID_INVALID: Assignee ID is empty."},
        {"robot:", "ASSIGNEE_ID_INVALID: Assignee ID is empty."},
        {"abc", "ASSIGNEE_ID_INVALID: Use a typed ID returned by `brantovo space assignee list --json`, such as "
                "agent:<id> or user:<id>."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        auto parsed = space::parse_cli_assignee(c.text);
        // There are three outcomes: an error, success without an assignee, and success with one.
        // The error has to be ruled out first, because the inner optional exists only on success.
        if (!parsed) EXPECT_EQ(parsed.error(), c.result);
        else if (!*parsed) EXPECT_STREQ(c.result, "none");
        else EXPECT_EQ((*parsed)->dump(), c.result);
    }
}

TEST_F(SpaceCliRoutesTest, ReadsGoOutAsTheActorWithTheSpaceContext) {
    SpaceCliIssueListInput list;
    list.limit = 3;
    // With no session origin the request goes out under the user's session token.
    auto as_user = run(space::space_cli_issue_list(*cloud, with_context(list)));
    ASSERT_TRUE(as_user.has_value()) << as_user.error();
    auto r = last_request();
    EXPECT_EQ(r.target, "/api/spaces/ada-space/issues?limit=3");
    EXPECT_EQ(r.header("Authorization"), "Bearer sess-token-1");
    // The route names the space by its slug, while this header carries its ID.
    EXPECT_EQ(r.header("X-Brantovo-Space-Context"), "space-1");
    EXPECT_EQ((*as_user)["items"][0]["id"], "issue-1");

    space::SpaceCliIssueGetInput get;
    // The ID is trimmed and then encoded as a single path segment. Left raw, the slash in a/b
    // would address a different route.
    get.issue_id = " a/b ";
    get.comments_limit = 5;
    ASSERT_TRUE(run(space::space_cli_issue_get(*cloud, with_context(get, true))).has_value());
    r = last_request();
    EXPECT_EQ(r.target, "/api/issues/a%2Fb");
    EXPECT_EQ(r.header("Authorization"), "Bearer token-agent-1");

    space::SpaceCliIssueCommentGetInput comment;
    comment.issue_id = "12";
    comment.comment_id = "c 1";
    ASSERT_TRUE(run(space::space_cli_issue_comment_get(*cloud, with_context(comment))).has_value());
    EXPECT_EQ(last_request().target, "/api/issues/12/comments/c%201");

    // The default sends no query at all; `includeArchived` appears once it is true.
    space::SpaceCliGoalListInput goals;
    ASSERT_TRUE(run(space::space_cli_goal_list(*cloud, with_context(goals))).has_value());
    EXPECT_EQ(last_request().target, "/api/spaces/ada-space/goals");
    goals.include_archived = true;
    ASSERT_TRUE(run(space::space_cli_goal_list(*cloud, with_context(goals))).has_value());
    EXPECT_EQ(last_request().target, "/api/spaces/ada-space/goals?includeArchived=true");

    // Takes a bare context and not an input record, as listing assignees has no options of its
    // own. The reply goes through the same reduction as above: the first candidate, a user, has no
    // owner key, and the second keeps its owner's name.
    auto assignees = run(space::space_cli_assignee_list(*cloud, context_input()));
    ASSERT_TRUE(assignees.has_value()) << assignees.error();
    EXPECT_EQ((*assignees)["items"].size(), 2u);
    EXPECT_FALSE((*assignees)["items"][0].contains("owner"));
    EXPECT_EQ((*assignees)["items"][1]["owner"]["name"], "Ada");

    // Scripted after the successful reads so that it affects just the next one. The server's code
    // and message come back joined as "CODE: message".
    fake->script("GET", "/api/issues/", fakes::FakeSpaceCloud::failure(404, "Issue not found", "ISSUE_NOT_FOUND"));
    auto missing = run(space::space_cli_issue_get(*cloud, with_context(get)));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "ISSUE_NOT_FOUND: Issue not found");
}

TEST_F(SpaceCliRoutesTest, ChangeRoutesSendTheirBodies) {
    space::SpaceCliIssueCreateInput create;
    // The title is sent with its spaces, the typed assignee text becomes an object, and the unset
    // goal goes out as an explicit null.
    create.title = " T ";
    create.body = "B";
    create.assignee_id = "agent:a1";
    ASSERT_TRUE(run(space::space_cli_issue_create(*cloud, with_context(create))).has_value());
    auto r = last_request();
    EXPECT_EQ(r.method + " " + r.path, "POST /api/spaces/ada-space/issues");
    EXPECT_EQ(body_of(r), json::parse(R"({"title":" T ","body":"B","goalId":null,)"
                                      R"("assignee":{"type":"registered_agent","id":"a1"},"humanOnly":false})"));

    // An update sends just the fields that were set. An empty title counts as set and is sent,
    // unlike a missing one, and the goal ID is trimmed on the way.
    space::SpaceCliIssueUpdateInput update;
    update.issue_id = " 12 ";
    update.title = "";
    update.goal_update = space::SpaceCliIssueGoalUpdate{false, " g1 "};
    ASSERT_TRUE(run(space::space_cli_issue_update(*cloud, with_context(update))).has_value());
    r = last_request();
    EXPECT_EQ(r.method + " " + r.path, "PATCH /api/issues/12");
    EXPECT_EQ(body_of(r), json::parse(R"({"title":"","goalId":"g1"})"));
    update.title.reset();
    // The first member asks for the goal to be removed. It wins over the ID beside it, and the
    // null in the payload tells the server to clear the goal, whereas leaving the key out would
    // leave it unmentioned.
    update.goal_update = space::SpaceCliIssueGoalUpdate{true, "ignored"};
    EXPECT_EQ(space::space_cli_issue_update_payload(update)->dump(), R"({"goalId":null})");
    // Without the removal flag a blank goal ID is an error. `human_only` is set as well, so the
    // refusal cannot come from the payload being empty.
    update.goal_update = space::SpaceCliIssueGoalUpdate{false, "  "};
    update.human_only = true;
    EXPECT_EQ(space::space_cli_issue_update_payload(update).error(), "GOAL_ID_REQUIRED: --goal requires a non-empty Goal ID.");

    // Checked before the context: no session is needed to be refused.
    call("cmd_space_logout");
    // Signed out, these calls would fail on the session if the context were resolved first, so
    // getting the content errors proves the order of the checks.
    space::SpaceCliIssueUpdateInput empty;
    empty.issue_id = "1";
    EXPECT_EQ(run(space::space_cli_issue_update(*cloud, with_context(empty))).error(),
              "ISSUE_UPDATE_EMPTY: Provide at least one Issue metadata field to update.");
    space::SpaceCliIssueCommentInput blank;
    blank.body = "  ";
    EXPECT_EQ(run(space::space_cli_issue_comment(*cloud, with_context(blank))).error(),
              "COMMENT_CONTENT_REQUIRED: Provide comment text, at least one attachment, or both.");
    // The routes below do reach the cloud and need the session again.
    sign_in();

    struct Sent {
        // Held as a callable so that each request is made inside the loop, just before
        // `last_request` reads it. Sending them while the table is built would leave the last one
        // as the answer for every row.
        std::function<Result<nlohmann::ordered_json>()> send;
        const char* route;
        const char* body;  // "" for none
    };
    space::SpaceCliIssueStatusInput status;
    status.issue_id = "1";
    // The trailing space is sent as given; the state is not trimmed here, unlike the state filter
    // of the issue list.
    status.state = "done ";
    space::SpaceCliIssueClaimInput claim;
    claim.issue_id = "1";
    space::SpaceCliIssueActionInput action;
    action.issue_id = "1";
    // Close sends no body and cancel-claim sends its own two fields, so this comment must not show
    // up in either.
    action.result_comment = "done";
    action.file_paths = {"missing.txt"};  // close and cancel-claim ignore files
    space::SpaceCliClaimLocalTaskInput local;
    local.claim_id = "c/1";
    local.local_task_id = "t1";
    local.local_session_id = "s1";
    const Sent sent[] = {
        {[&] { return run(space::space_cli_issue_status(*cloud, with_context(status))); }, "POST /api/issues/1/status",
         R"({"state":"done "})"},
        {[&] { return run(space::space_cli_issue_claim(*cloud, with_context(claim))); }, "POST /api/issues/1/claim",
         R"({"deliveryId":null})"},
        {[&] { return run(space::space_cli_issue_close(*cloud, with_context(action))); }, "POST /api/issues/1/close", ""},
        {[&] { return run(space::space_cli_issue_cancel_claim(*cloud, with_context(action))); },
         "POST /api/issues/1/cancel-claim", R"({"expectedNotificationVersion":null,"rollback":null})"},
        {[&] { return run(space::space_cli_claim_local_task(*cloud, with_context(local))); },
         "POST /api/claims/c%2F1/local-task", R"({"localSessionId":"s1","localTaskId":"t1"})"},
    };
    for (const auto& s : sent) {
        SCOPED_TRACE(s.route);
        auto result = s.send();
        ASSERT_TRUE(result.has_value()) << result.error();
        auto last = last_request();
        EXPECT_EQ(last.method + " " + last.target, s.route);
        // Bodies are compared as parsed JSON, so spacing and key order do not matter here. A row
        // with an empty string demands that no body was sent, not even an empty object.
        if (*s.body) EXPECT_EQ(body_of(last), json::parse(s.body));
        else EXPECT_TRUE(last.body.empty());
    }
}

// The key sent to the server is derived from the caller's key and the files, so the same
// completion repeated yields the same key, while changed content yields another. The test rebuilds
// the digest by hand, which pins its byte layout.
TEST_F(SpaceCliRoutesTest, CompletionWithFilesCarriesTheDerivedKey) {
    write_file("out/a.md", "alpha");
    write_file("b.bin", "beta");
    space::SpaceCliIssueActionInput action;
    action.issue_id = "7";
    action.operation_key = "given";
    action.file_paths = {"out/a.md", "b.bin"};
    auto done = run(space::space_cli_issue_complete(*cloud, with_context(action)));
    ASSERT_TRUE(done.has_value()) << done.error();
    std::string digest_input = "given";
    // The files must follow the order of `file_paths`, and the name that is hashed is the last
    // path component: a.md, not out/a.md.
    for (auto [name, bytes] : {std::pair{"a.md", "alpha"}, std::pair{"b.bin", "beta"}}) {
        // The length is given explicitly because a string built from the bare literal would stop
        // at the zero byte and lose the separator.
        digest_input += std::string("\0", 1) + name;
        std::uint64_t n = std::strlen(bytes);
        // The length is added as eight bytes, lowest first: "alpha" gives 5 and then seven zeros.
        // Stating it before the bytes keeps the end of one file from being read as the start of
        // the next.
        for (int i = 0; i < 8; ++i) digest_input += static_cast<char>((n >> (8 * i)) & 0xFF);
        digest_input += bytes;
    }
    auto key = "desktop-complete-" + sha256_hex(digest_input);
    EXPECT_EQ((*done)["operationKey"], key);
    auto r = last_request();
    // The payload part comes first, then one part per file in the order given.
    ASSERT_EQ(r.parts.size(), 3u);
    EXPECT_EQ(r.parts[0].name, "payload");
    // Compared as text, so the field order is fixed here, and a missing result comment is written
    // as null.
    EXPECT_EQ(r.parts[0].data, R"({"operationKey":")" + key + R"(","resultComment":null})");
    EXPECT_EQ(r.parts[1].filename, "a.md");
    EXPECT_EQ(r.parts[1].content_type, "text/markdown");
    EXPECT_EQ(r.parts[2].data, "beta");

    // Both files are still readable, so the refusal comes from the missing key alone: with nothing
    // to derive from, no key is made up.
    action.operation_key.reset();
    EXPECT_EQ(run(space::space_cli_issue_complete(*cloud, with_context(action))).error(),
              "OPERATION_KEY_REQUIRED: Issue completion with attachments requires an idempotency subject.");
    // The key is still missing, yet the file error is the one reported, so the files are read
    // before the key is checked.
    action.file_paths.push_back("gone.txt");
    auto missing = run(space::space_cli_issue_complete(*cloud, with_context(action)));
    EXPECT_TRUE(missing.error().starts_with("ATTACHMENT_NOT_FOUND: ")) << missing.error();
}

TEST_F(SpaceCliRoutesTest, AttachmentCodesOfTheWorkspaceReader) {
    namespace fs = std::filesystem;
    write_file("ok.txt", "fine");
    // One byte past the limit, so the case tests the edge and not just some large size.
    write_file("big.bin", std::string(space::kMaxAttachmentBytes + 1, 'x'));
    fs::create_directories(fs::path(workspace()) / "folder");
    // The link points to an acceptable file inside the workspace, so it is refused for being a
    // link and not for where it leads.
    fs::create_symlink(fs::path(workspace()) / "ok.txt", fs::path(workspace()) / "link.txt");
    // This file exists, so naming it by its absolute path is refused because of where it lies, not
    // because it is absent.
    write_text(home.path() / "outside.txt", "secret");
    struct Case {
        std::vector<std::string> paths;
        const char* code;
    };
    // None of the six names in the count case exists, yet the count is what gets reported, so it
    // is checked before the files are looked up. A blank path is invalid rather than missing, and
    // an empty list has a code of its own.
    const Case cases[] = {
        {{"missing.txt"}, "ATTACHMENT_NOT_FOUND"},
        {{"big.bin"}, "ATTACHMENT_TOO_LARGE"},
        {{"link.txt"}, "ATTACHMENT_SYMLINK_REJECTED"},
        {{"folder"}, "ATTACHMENT_NOT_FILE"},
        {{(home.path() / "outside.txt").string()}, "ATTACHMENT_OUTSIDE_WORKSPACE"},
        {{"../outside.txt"}, "ATTACHMENT_OUTSIDE_WORKSPACE"},
        {{"  "}, "ATTACHMENT_PATH_INVALID"},
        {{"a", "b", "c", "d", "e", "f"}, "ATTACHMENT_COUNT_EXCEEDED"},
        {{}, "ATTACHMENT_REQUIRED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        space::SpaceCliAttachmentAddInput add;
        add.issue_id = "1";
        add.file_paths = c.paths;
        auto result = run(space::space_cli_attachment_add(*cloud, with_context(add)));
        ASSERT_FALSE(result.has_value());
        // The code and its separator are compared, not the message after them.
        EXPECT_TRUE(result.error().starts_with(std::string(c.code) + ": ")) << result.error();
    }
    space::SpaceCliAttachmentAddInput inspect;
    inspect.file_paths = {"ok.txt"};
    auto items = run(space::space_cli_attachment_inspect(*cloud, with_context(inspect)));
    ASSERT_TRUE(items.has_value()) << items.error();
    // The reported path is the resolved one, so the expected path is made canonical too; the
    // temporary folder may itself be reached through a link. "fine" gives the size of 4.
    EXPECT_EQ((*items)["items"][0].dump(), R"({"mimeType":"text/plain","name":"ok.txt","path":")" +
                                               fs::canonical(fs::path(workspace()) / "ok.txt").string() +
                                               R"(","sizeBytes":4})");
    inspect.file_paths.clear();
    // Inspecting nothing is a valid request with an empty answer, whereas adding nothing was
    // refused above.
    EXPECT_EQ(run(space::space_cli_attachment_inspect(*cloud, with_context(inspect)))->dump(), R"({"items":[]})");
}

// A protected file is uploaded by no road, named absolutely or relatively: the agent's four
// commands with the home as the workspace (and with the root as the workspace for /etc/passwd),
// and the front end's upload and inspect of picked files.
TEST_F(SpaceCliRoutesTest, AProtectedFileIsUploadedByNoRoad) {
    namespace fs = std::filesystem;
    // Written for real, so the refusal is about a file that could otherwise have been read.
    write_text(home.path() / ".ssh" / "id_rsa", "KEY");
    const std::string credential = "Access denied: protected credential path";
    const std::string system = "Access denied: protected system directory";
    struct Case {
        std::string workspace;
        std::string file;
        std::string refusal;
    };
    // Each file lies inside the workspace of its case, so the outside-workspace check cannot be
    // what stops it. The same file is named absolutely and relatively, because both forms must end
    // in the same refusal.
    const Case cases[] = {
        {home.path().string(), (home.path() / ".ssh/id_rsa").string(), credential},
        {home.path().string(), ".ssh/id_rsa", credential},
        {"/", "/etc/passwd", system},
        {"/", "etc/passwd", system},
    };
    // What a road answered: its refusal, or that it went out.
    auto refusal = [](const auto& result) { return result ? std::string("<sent>") : result.error(); };
    // `cloud_requests` leaves out the session and device traffic, so this number moves only when
    // an operation itself reaches the cloud.
    const auto sent_before = cloud_requests().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workspace + " " + c.file);
        auto context = context_input();
        context.workspace_path = c.workspace;
        space::SpaceCliIssueCreateInput create;
        create.title = "T";
        create.body = "b";
        create.file_paths = {c.file};
        create.context = context;
        space::SpaceCliIssueCommentInput comment;
        comment.issue_id = "1";
        comment.body = "b";
        comment.file_paths = {c.file};
        comment.context = context;
        space::SpaceCliAttachmentAddInput add;
        add.issue_id = "1";
        add.file_paths = {c.file};
        add.context = context;
        // The workspace commands report a protected file under the not-found code, with the reason
        // in the message.
        const std::string refused = "ATTACHMENT_NOT_FOUND: " + c.refusal;
        EXPECT_EQ(refusal(run(space::space_cli_issue_create(*cloud, create))), refused);
        EXPECT_EQ(refusal(run(space::space_cli_issue_comment(*cloud, comment))), refused);
        EXPECT_EQ(refusal(run(space::space_cli_attachment_add(*cloud, add))), refused);
        EXPECT_EQ(refusal(run(space::space_cli_attachment_inspect(*cloud, add))), refused);
        // Picked files are passed without a workspace to resolve them against, so the relative
        // cases do not apply to the commands below.
        if (!fs::path(c.file).is_absolute()) continue;
        // The same reason arrives under another code here, since the front end's commands use the
        // path-invalid one.
        const std::string picked = "ATTACHMENT_PATH_INVALID: " + c.refusal;
        space::SpaceUploadIssueAttachmentsInput upload{"1", {c.file}};
        EXPECT_EQ(refusal(run(space::cmd_space_upload_issue_attachments(cloud, upload))), picked);
        space::SpaceCreateIssueWithAttachmentsInput with_files;
        with_files.space_id = "s";
        with_files.title = "T";
        with_files.body = "b";
        with_files.file_paths = {c.file};
        EXPECT_EQ(refusal(run(space::cmd_space_create_issue_with_attachments(cloud, with_files))), picked);
        EXPECT_EQ(refusal(run(space::cmd_space_inspect_attachment_drafts(cloud, {{c.file}}))), picked);
    }
    // The refusal comes before the first request: no issue is created and then left without its
    // file.
    EXPECT_EQ(cloud_requests().size(), sent_before);

    // A hard link in the workspace to the key, and one to a Space session (the other environment's:
    // this run's own is written anew by every refresh, which leaves a link to the file it replaced).
    fs::create_hard_link(home.path() / ".ssh" / "id_rsa", fs::path(workspace()) / "key.txt");
    write_text(home.data_dir() / "space" / "dev" / "session.json", R"({"token":"t"})");
    // A hard link needs an existing file, so the session is written first. The new name is an
    // ordinary file in the workspace, with nothing in its path that points to the protected place.
    fs::create_hard_link(home.data_dir() / "space" / "dev" / "session.json", fs::path(workspace()) / "session.json");
    // Resolving the path does not expose a hard link, as it would a symbolic one. Both names must
    // therefore be refused by recognising the file behind them.
    for (const char* name : {"key.txt", "session.json"}) {
        SCOPED_TRACE(name);
        space::SpaceCliAttachmentAddInput add;
        add.issue_id = "1";
        add.file_paths = {name};
        EXPECT_EQ(refusal(run(space::space_cli_attachment_add(*cloud, with_context(add)))), "ATTACHMENT_NOT_FOUND: " + credential);
        space::SpaceUploadIssueAttachmentsInput upload{"1", {(fs::path(workspace()) / name).string()}};
        EXPECT_EQ(refusal(run(space::cmd_space_upload_issue_attachments(cloud, upload))), "ATTACHMENT_PATH_INVALID: " + credential);
    }
    EXPECT_EQ(cloud_requests().size(), sent_before);
}

TEST_F(SpaceCliRoutesTest, DownloadsLandInTheIssueFolder) {
    namespace fs = std::filesystem;
    space::SpaceCliAttachmentDownloadInput in;
    // The attachment ID is trimmed, and the issue's text is turned into a folder name: "ISSUE 7"
    // becomes issue-7.
    in.attachment_id = " att-1 ";
    in.issue_id = "ISSUE 7";
    auto reply = run(space::space_cli_attachment_download(*cloud, with_context(in, true)));
    // The download answers with an envelope, `ok` plus `data` or `error`, so a failure is read
    // from the reply and not from a Result.
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["data"]["relativePath"], "brantovo_files/space/issues/issue-7/attachments/att-1/att-1.txt");
    EXPECT_EQ(read_text(fs::path(workspace()) / "brantovo_files/space/issues/issue-7/attachments/att-1/att-1.txt"),
              "attachment att-1");
    auto r = last_request();
    EXPECT_EQ(r.header("Authorization"), "Bearer token-agent-1");
    EXPECT_EQ(r.header("X-Brantovo-Space-Context"), "space-1");

    // Announced over the limit, or streamed past it: refused, nothing written.
    fake->script("GET", "/api/attachments/", raw_reply(200, std::string(space::kMaxAttachmentBytes + 1, 'x'), "application/octet-stream"));
    in.attachment_id = "big";
    reply = run(space::space_cli_attachment_download(*cloud, with_context(in)));
    // The limit is 25 * 1024 * 1024 = 26214400 bytes, and the scripted body is one byte longer.
    EXPECT_EQ(reply.dump(), R"({"error":"Attachment exceeds 26214400 bytes","ok":false})");
    // Not even the attachment's folder is left behind.
    EXPECT_FALSE(fs::exists(fs::path(workspace()) / "brantovo_files/space/issues/issue-7/attachments/big"));

    // A name that sanitises to nothing falls back to the id, kept inside its folder.
    auto dots = raw_reply(200, "x", "application/octet-stream");
    dots.headers.emplace_back("Content-Disposition", "attachment; filename=\"...\"");
    fake->script("GET", "/api/attachments/", dots);
    // This ID must not climb out of its folder. The folder becomes "up", and in the file name the
    // slash turns into an underscore, giving attachment-.._up. With the issue unset, the parent
    // folder is unknown-issue.
    in.attachment_id = "../up";
    in.issue_id.reset();
    reply = run(space::space_cli_attachment_download(*cloud, with_context(in)));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["data"]["relativePath"], "brantovo_files/space/issues/unknown-issue/attachments/up/attachment-.._up");

    // `output` through a link that leads out of the workspace is refused.
    fs::create_directories(home.path() / "elsewhere");
    fs::create_symlink(home.path() / "elsewhere", fs::path(workspace()) / "escape");
    // As text this path stays inside the workspace; it leaves once the link is resolved, so the
    // resolved location has to be checked.
    in.output = "escape/x.txt";
    reply = run(space::space_cli_attachment_download(*cloud, with_context(in)));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_FALSE(fs::exists(home.path() / "elsewhere" / "x.txt"));

    fake->script("GET", "/api/attachments/", raw_reply(403, "no", "text/plain"));
    // Cleared so that the HTTP failure is what gets reported, not the refused output path.
    in.output.reset();
    reply = run(space::space_cli_attachment_download(*cloud, with_context(in)));
    EXPECT_EQ(reply["error"], "Space download failed with 403 Forbidden: no");
}

// A name longer than a folder entry takes is cut to 255 bytes of whole characters, its extension
// kept; the answer names the file that was written. The same for the folder of a long id.
TEST_F(SpaceCliRoutesTest, LongAttachmentNamesAreCutToWhatAFolderEntryTakes) {
    namespace fs = std::filesystem;
    // The conversion leaves valid text unchanged, so a name cut in the middle of a character would
    // come back different.
    auto valid_utf8 = [](const std::string& s) { return core::text::to_valid_utf8(s) == s; };
    struct Case {
        std::string name;
        bool from_header;  // the route's Content-Disposition, else the command's fileName
    };
    std::string wide;
    // Three bytes per character make 900 bytes, so a cut at a fixed byte count could split a
    // character.
    for (int i = 0; i < 300; ++i) wide += "\xE6\x96\x87";  // 文
    const Case cases[] = {{std::string(300, 'a') + ".pdf", true}, {std::string(300, 'b') + ".pdf", false}, {wide + ".pdf", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 8));
        // The ID is over 255 bytes as well, so the folder named after it has to be cut along with
        // the file name.
        const std::string id = "att-" + std::to_string(++n) + std::string(300, 'x');
        OrderedJson data;
        if (c.from_header) {
            auto reply = raw_reply(200, "pdf bytes", "application/pdf");
            reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + c.name + "\"");
            fake->script("GET", "/api/attachments/", reply);
            space::SpaceCliAttachmentDownloadInput in;
            in.attachment_id = id;
            in.issue_id = std::string(300, 'i');
            auto answer = run(space::space_cli_attachment_download(*cloud, with_context(in, true)));
            ASSERT_EQ(answer["ok"], true) << answer.dump();
            data = answer["data"];
        } else {
            // No Content-Disposition is sent here, so the long name can come only from the
            // command's own input.
            fake->script("GET", "/api/attachments/", raw_reply(200, "pdf bytes", "application/pdf"));
            space::SpaceDownloadAttachmentInput in;
            in.attachment_id = id;
            in.workspace_path = workspace();
            in.file_name = c.name;
            auto answer = run(space::cmd_space_download_attachment(cloud, in));
            ASSERT_TRUE(answer.has_value()) << answer.error();
            data = *answer;
        }
        const std::string name = data["name"];
        EXPECT_LE(name.size(), 255u);
        // The lower bound shows that the room is used and the name is not swapped for a short
        // fallback. Beside .pdf there are 251 bytes: 251 ASCII letters give 255 in total, and 83
        // three-byte characters give 253.
        EXPECT_GT(name.size(), 240u);
        EXPECT_TRUE(name.ends_with(".pdf"));
        EXPECT_TRUE(valid_utf8(name));
        const fs::path written = fs::path(workspace()) / data["relativePath"].get<std::string>();
        // The name in the answer must be the cut one on disk, or the caller would look for a file
        // that does not exist.
        EXPECT_EQ(written.filename().string(), name);
        EXPECT_EQ(read_text(written), "pdf bytes");
        // The limit holds for each folder entry on its own, so every component is checked and not
        // the length of the whole path.
        for (const auto& part : written.lexically_relative(workspace())) EXPECT_LE(part.string().size(), 255u);
    }
}

TEST(SpaceAttachmentNames, DispositionAndSizeChecks) {
    // A quoted `filename=` is understood. The extended form and the unquoted upper-case one yield
    // no name, which leaves the caller to its fallback.
    EXPECT_EQ(space::filename_from_content_disposition(std::string(R"(attachment; filename="report.pdf")")), "report.pdf");
    EXPECT_EQ(space::filename_from_content_disposition(std::string("attachment; filename*=UTF-8''x.pdf")), std::nullopt);
    EXPECT_EQ(space::filename_from_content_disposition(std::string("attachment; FILENAME=x")), std::nullopt);
    EXPECT_EQ(space::filename_from_content_disposition(std::nullopt), std::nullopt);
    // The arguments are the announced size, the bytes received so far, the size of the next chunk,
    // and the limit. Exactly the limit passes and one byte more does not, whether announced or
    // reached while streaming.
    EXPECT_TRUE(space::ensure_attachment_download_size(26214400, 0, 0, 26214400).has_value());
    EXPECT_FALSE(space::ensure_attachment_download_size(26214401, 0, 0, 26214400).has_value());
    EXPECT_FALSE(space::ensure_attachment_download_size(std::nullopt, 26214400, 1, 26214400).has_value());
    // Added plainly, these two would wrap around to 4 and look small, so the check has to
    // withstand overflow.
    EXPECT_FALSE(space::ensure_attachment_download_size(std::nullopt, UINT64_MAX, 5, 26214400).has_value());
    // The last extension decides, in either case; gz has no type of its own here and falls to the
    // general one. A name that is just a dot and a word counts as having no extension.
    EXPECT_EQ(space::attachment_mime_type("x/report.tar.gz"), "application/octet-stream");
    EXPECT_EQ(space::attachment_mime_type("archive.ZIP"), "application/zip");
    EXPECT_EQ(space::attachment_mime_type(".log"), "application/octet-stream");
    EXPECT_EQ(space::attachment_mime_type("notes.MD"), "text/markdown");
    // Nothing usable remains of a name made of dots, so the fixed fallback is returned.
    EXPECT_EQ(space::attachment_file_name("/a/..."), "attachment");
}

} // namespace
} // namespace pm::test
