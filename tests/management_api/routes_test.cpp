// The route bodies against real stores and stand-in sidecars: the task road from creation to
// deletion with a run whose turn the sidecar confirms, the admission of the runtime's children,
// the Grok bearer's checks, thoughts, and the inbox routes' outcomes.
#include "management_fixture.hpp"

#include "pm/json_read.hpp"

#include <fstream>

namespace pm::management_api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

class ManagementRoutesTest : public test::ManagementFixture {
protected:
    json create_task(json extra = json::object()) {
        json body = {{"name", "write the report"}, {"executor", "agent"}, {"workspaceId", "ws"},
                     {"workspacePath", workspace_}, {"taskMdContent", "do it"}, {"executionMode", "once"}};
        body.update(extra);
        Reply reply = post("/api/task/create-direct", body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        auto j = reply.json();
        EXPECT_EQ(j.value("ok", false), true) << reply.body;
        return j.value("task", json::object());
    }
    // Polls (real time) until the task's status is `status` and its execution is over.
    bool wait_for_status(const std::string& id, const std::string& status, std::chrono::milliseconds limit = 60s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto task = get("/api/task/get?id=" + id).json()["task"];
            if (task.value("status", "") == status && !task.contains("executionState")) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

TEST_F(ManagementRoutesTest, TaskRoadFromCreationToDeletion) {
    // Creation refusals pass the store's texts through without a code.
    EXPECT_EQ(post("/api/task/create-direct", {{"name", "x"}, {"executor", "user"}, {"workspaceId", "w"},
                                               {"workspacePath", workspace_}, {"taskMdContent", "t"},
                                               {"executionMode", "once"}, {"managedKind", "memory_gardener"}})
                  .body,
              R"({"error":"Managed scheduled jobs are internal and cannot be managed from ordinary Task surfaces","ok":false})");
    EXPECT_EQ(post("/api/task/create-direct", {{"name", "x"}, {"executor", "user"}, {"workspaceId", "w"},
                                               {"workspacePath", "relative"}, {"taskMdContent", "t"},
                                               {"executionMode", "once"}})
                  .body,
              R"({"error":"workspacePath must be absolute: relative","ok":false})");

    json task = create_task({{"tags", {"Release"}}});
    const std::string id = task["id"];
    EXPECT_EQ(task["status"], "todo");

    // Read routes: the list's filters, the get with its document paths.
    struct ListCase {
        std::string query;
        std::size_t count;
    };
    const ListCase lists[] = {
        {"", 1},           {"?status=todo", 1},      {"?status=running", 0}, {"?status=Running", 1},
        {"?status=bogus,todo", 1}, {"?status=,", 1}, {"?tag=release", 1},    {"?tag=RELEASE", 1},
        {"?tag=", 0},      {"?workspaceId=other", 0}, {"?workspaceId=ws&status=todo,done", 1},
    };
    for (const auto& c : lists) {
        SCOPED_TRACE(c.query);
        auto reply = get("/api/task/list" + c.query).json();
        EXPECT_EQ(reply["ok"], true);
        EXPECT_EQ(reply["tasks"].size(), c.count);
    }
    auto got = get("/api/task/get?id=" + id).json();
    EXPECT_EQ(got["task"]["docs"]["taskMd"], (home_.data_dir() / "tasks" / id / "task.md").string());
    EXPECT_FALSE(got["task"]["docs"].contains("verifyMd"));
    EXPECT_FALSE(got["task"].contains("executionState"));

    // Documents.
    EXPECT_EQ(get("/api/task/read-doc?id=" + id + "&doc=task").json()["content"], "do it");
    EXPECT_EQ(get("/api/task/read-doc?id=" + id + "&doc=verify").body, R"({"content":"","ok":true})");
    EXPECT_EQ(get("/api/task/read-doc?id=" + id + "&doc=Task").body,
              R"x({"error":"unknown doc name: Task (expected task|verify|progress|alignment)","ok":false})x");
    EXPECT_EQ(post("/api/task/write-doc", {{"id", id}, {"doc", "verify"}, {"content", "check it"}}).body, R"({"ok":true})");
    EXPECT_EQ(post("/api/task/write-doc", {{"id", id}, {"doc", "progress"}, {"content", "x"}}).body,
              R"x({"error":"progress.md is not writable via this API (progress=agent-appended, alignment=skill-written)","ok":false})x");
    EXPECT_EQ(get("/api/task/read-doc?id=" + id + "&doc=verify").json()["content"], "check it");
    EXPECT_TRUE(get("/api/task/get?id=" + id).json()["task"]["docs"].contains("verifyMd"));

    // Change routes.
    auto updated = post("/api/task/update", {{"id", id}, {"name", nullptr}, {"description", "now with notes"}}).json();
    EXPECT_EQ(updated["task"]["name"], "write the report");
    EXPECT_EQ(updated["task"]["description"], "now with notes");
    EXPECT_TRUE(updated["task"].contains("docs"));
    EXPECT_EQ(post("/api/task/update", {{"id", id}, {"clearMcpOverride", nullptr}}).status, 422);
    EXPECT_EQ(post("/api/task/update-status", {{"id", id}, {"status", "done"}, {"actor", "agent"}, {"source", "ui"}}).body,
              R"({"error":"{\"code\":\"invalid_transition\",\"message\":\"invalid transition from todo to done\"}","ok":false})");

    // Run: the scheduler's turn reaches a session sidecar, which confirms the dispatch with us.
    auto started = post("/api/task/run", {{"id", id}}).json();
    ASSERT_EQ(started["ok"], true) << started.dump();
    EXPECT_EQ(started["task"]["status"], "running");
    EXPECT_EQ(started["attemptOrdinal"], 1);
    EXPECT_EQ(post("/api/task/run", {{"id", id}}).json()["ok"], false);
    ASSERT_TRUE(wait_for_status(id, "done"));
    auto authorized = standin_.entries_of("turn-authorize");
    ASSERT_EQ(authorized.size(), 1u);
    EXPECT_EQ(authorized[0]["status"], 200);
    EXPECT_EQ(authorized[0]["reply"].dump(), R"({"ok":true})");

    // A live sidecar asks about a dispatch that no longer exists, then with a stale generation.
    auto asker = start_sidecar("authorize-session");
    ASSERT_NE(asker.port, 0);
    json ask = {{"method", "POST"}, {"path", "/api/task/turn/authorize"},
                {"body", {{"taskId", id}, {"queueId", "stale-queue"}, {"sessionId", " authorize-session "}}}};
    EXPECT_EQ(via_sidecar(asker.port, ask).body,
              R"({"code":"task_dispatch_canceled","error":"Task execution was canceled before dispatch","ok":false})");
    ask["generation"] = std::to_string(asker.generation + 1);
    EXPECT_EQ(via_sidecar(asker.port, ask).body,
              R"({"code":"stale_sidecar","error":"Task dispatch came from a stale Sidecar","ok":false})");

    // Rerun, status, archive, delete.
    EXPECT_EQ(post("/api/task/rerun", {{"id", create_task()["id"]}}).json()["error"],
              "rerun only valid from blocked/stopped/done/archived; current = 'todo'");
    auto stopped = post("/api/task/update-status", {{"id", id}, {"status", "stopped"}, {"actor", "agent"}}).json();
    EXPECT_EQ(stopped["ok"], true);
    EXPECT_FALSE(stopped.contains("transition"));
    EXPECT_EQ(stopped["task"]["status"], "done");
    auto archived = post("/api/task/archive", {{"id", id}, {"message", "shelved"}}).json();
    EXPECT_EQ(archived["task"]["status"], "archived");
    EXPECT_EQ(archived["task"]["statusHistory"].back()["actor"], "user");
    EXPECT_EQ(archived["task"]["statusHistory"].back()["source"], "ui");
    auto reopened = post("/api/task/update-status", {{"id", id}, {"status", "todo"}, {"actor", "agent"}}).json();
    EXPECT_EQ(reopened["transition"]["source"], "cli");
    EXPECT_EQ(reopened["transition"]["to"], "todo");
    EXPECT_EQ(post("/api/task/delete", {{"id", id}}).body, R"({"ok":true})");
    EXPECT_EQ(post("/api/task/delete", {{"id", id}}).body, R"({"ok":true})");
    EXPECT_EQ(get("/api/task/list").json()["tasks"].size(), 1u);
    EXPECT_EQ(get("/api/task/list?includeDeleted=true").json()["tasks"].size(), 2u);
    EXPECT_EQ(get("/api/task/get?id=" + id).json()["task"]["deleted"], true);
}

TEST_F(ManagementRoutesTest, AppendSessionAddsOnce) {
    const std::string id = create_task()["id"];
    auto first = post("/api/task/append-session", {{"id", id}, {"sessionId", "s-1"}}).json();
    EXPECT_EQ(first["task"]["sessionIds"], json::array({"s-1"}));
    auto again = post("/api/task/append-session", {{"id", id}, {"sessionId", "s-1"}}).json();
    EXPECT_EQ(again["task"]["sessionIds"], json::array({"s-1"}));
    EXPECT_EQ(events_->events_named("task:session-appended").size(), 1u);
    EXPECT_EQ(post("/api/task/append-session", {{"id", "nope"}, {"sessionId", "s"}}).body,
              R"({"error":"task not found: nope","ok":false})");
}

TEST_F(ManagementRoutesTest, AdmitsTheRuntimesChildrenFromTheLiveSidecarOnly) {
    auto sidecar = start_sidecar("admission-session");
    ASSERT_NE(sidecar.port, 0);
    const std::string identity(64, 'a');
    auto ask = [&](const std::string& path, json body, std::optional<std::string> generation = std::nullopt) {
        json request = {{"method", "POST"}, {"path", path}, {"body", std::move(body)}};
        if (generation) request["generation"] = *generation;
        return via_sidecar(sidecar.port, request);
    };
    const json me = {{"sidecarId", "admission-session"}, {"executableIdentity", " " + identity + " "}};

    pm::test::LogCapture log;
    // The sidecar calls without a token: it is our child.
    Reply admitted = ask("/api/runtime/sdk-child/admit", me);
    EXPECT_EQ(admitted.status, 200);
    EXPECT_EQ(admitted.header("cache-control"), "no-store");
    auto decision = json::parse(admitted.body);
    EXPECT_EQ(decision["admitted"], true);
    EXPECT_EQ(decision["retryAfterMs"], 0);
    EXPECT_TRUE(decision["errorCode"].is_null());
    const std::uint64_t first_epoch = decision["admissionEpoch"];
    // A second launch of the same program while the gate is closed is admitted too.
    const std::uint64_t epoch = json::parse(ask("/api/runtime/sdk-child/admit", me).body)["admissionEpoch"];
    EXPECT_GT(epoch, first_epoch);

    json settle = me;
    settle["admissionEpoch"] = epoch;
    struct Case {
        json change;
        std::string reply;
    };
    const Case refusals[] = {
        {{{"outcome", "spawn_denied"}, {"errorCode", "eperm"}},
         R"({"code":"invalid_request","error":"spawn_denied requires EPERM, EACCES, or ENOEXEC","ok":false})"},
        {{{"outcome", "spawn_denied"}, {"errorCode", "EPERM "}},
         R"({"code":"invalid_request","error":"spawn_denied requires EPERM, EACCES, or ENOEXEC","ok":false})"},
        {{{"outcome", "Ready"}},
         R"({"code":"invalid_request","error":"outcome must be ready, spawn_denied, or released","ok":false})"},
        {{{"outcome", "ready"}, {"admissionEpoch", 0}},
         R"({"code":"invalid_request","error":"sidecarId, admissionEpoch, and a 64-character executableIdentity are required","ok":false})"},
        {{{"outcome", "ready"}, {"executableIdentity", std::string(64, 'A')}},
         R"({"code":"invalid_request","error":"sidecarId, admissionEpoch, and a 64-character executableIdentity are required","ok":false})"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.change.dump());
        json body = settle;
        body.update(c.change);
        Reply reply = ask("/api/runtime/sdk-child/settle", body);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(reply.header("cache-control"), "no-store");
    }
    json denied = settle;
    denied["outcome"] = "spawn_denied";
    denied["errorCode"] = "EPERM";
    EXPECT_EQ(ask("/api/runtime/sdk-child/settle", denied).body, R"({"ok":true})");
    EXPECT_EQ(log.containing("[runtime-launch-guard] SDK child execution denied identity=aaaaaaaa code=EPERM").size(), 1u);

    auto held = json::parse(ask("/api/runtime/sdk-child/admit", me).body);
    EXPECT_EQ(held["ok"], true);
    EXPECT_EQ(held["admitted"], false);
    EXPECT_TRUE(held["admissionEpoch"].is_null());
    EXPECT_GE(held["retryAfterMs"].get<std::uint64_t>(), 1u);
    EXPECT_EQ(held["errorCode"], "EPERM");
    auto lines = log.containing("[runtime-launch-guard] SDK child admission denied identity=aaaaaaaa retry_after_ms=");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second.find(identity), std::string::npos);

    // A stale settlement of an older epoch is answered and ignored.
    json stale = settle;
    stale["outcome"] = "ready";
    stale["admissionEpoch"] = first_epoch;
    EXPECT_EQ(ask("/api/runtime/sdk-child/settle", stale).body, R"({"ok":true})");
    EXPECT_EQ(json::parse(ask("/api/runtime/sdk-child/admit", me).body)["admitted"], false);

    // Callers that are not the live sidecar: another generation, none, an unknown id. The input
    // check comes first, the caller check before the outcome.
    EXPECT_EQ(ask("/api/runtime/sdk-child/admit", me, std::to_string(sidecar.generation + 1)).body,
              R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})");
    EXPECT_EQ(ask("/api/runtime/sdk-child/admit", me, "none").body,
              R"({"code":"invalid_request","error":"A valid Sidecar generation is required","ok":false})");
    EXPECT_EQ(ask("/api/runtime/sdk-child/admit", {{"sidecarId", "someone-else"}, {"executableIdentity", identity}}).body,
              R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})");
    EXPECT_EQ(ask("/api/runtime/sdk-child/admit", {{"sidecarId", "x"}, {"executableIdentity", identity.substr(1)}}, "none").body,
              R"({"code":"invalid_request","error":"sidecarId and a 64-character executableIdentity are required","ok":false})");
    json unknown_outcome = settle;
    unknown_outcome["outcome"] = "whatever";
    EXPECT_EQ(ask("/api/runtime/sdk-child/settle", unknown_outcome, "999999").body,
              R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})");
}

TEST_F(ManagementRoutesTest, GrokBearerChecksItsCallerBeforeTheSignedOutStore) {
    auto sidecar = start_sidecar("grok-session");
    ASSERT_NE(sidecar.port, 0);
    auto ask = [&](json body, std::optional<std::string> generation = std::nullopt) {
        json request = {{"method", "POST"}, {"path", "/api/grok/bearer"}, {"body", std::move(body)}};
        if (generation) request["generation"] = *generation;
        Reply reply = via_sidecar(sidecar.port, request);
        EXPECT_EQ(reply.header("cache-control"), "no-store");
        return reply.body;
    };
    const std::string signed_out =
        R"({"error":{"code":"auth_required","message":"请先登录 Grok 订阅账户","retryable":false},"ok":false})";
    auto invalid = [](const std::string& message) {
        return R"({"error":{"code":"invalid_response","message":")" + message + R"(","retryable":false},"ok":false})";
    };
    struct Case {
        json body;
        std::string reply;
    };
    const Case cases[] = {
        {{{"sessionId", " grok-session "}}, signed_out},
        {{{"sessionId", "grok-session"}, {"reason", "auth_recovery"}, {"rejectedCredentialVersion", 3}}, signed_out},
        {{{"sessionId", "grok-session"}, {"reason", "auth_recovery"}}, invalid("rejectedCredentialVersion is required")},
        {{{"sessionId", "grok-session"}, {"purpose", "verification"}, {"expectedLineage", "  "}},
         invalid("expectedLineage is required for verification")},
        {{{"sessionId", "grok-session"}, {"purpose", "Verification"}}, invalid("Unsupported Grok bearer purpose")},
        {{{"sessionId", "grok-session"}, {"reason", "reject"}, {"purpose", "nonsense"}, {"rejectedCredentialVersion", 3}},
         R"({"ok":true})"},
        {{{"sessionId", "grok-session"}, {"reason", "report"}, {"rejectedCredentialVersion", 3}, {"httpStatus", 404}},
         R"({"ok":true})"},
        {{{"sessionId", "grok-session"}, {"reason", "report"}, {"httpStatus", 503}},
         invalid("rejectedCredentialVersion and httpStatus are required")},
        {{{"sessionId", "grok-session"}, {"reason", "later"}}, invalid("Unsupported Grok bearer resolution reason")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(ask(c.body), c.reply);
    }
    EXPECT_EQ(ask({{"sessionId", "grok-session"}}, std::to_string(sidecar.generation + 1)),
              R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})");
    EXPECT_EQ(ask({{"sessionId", "no-such-session"}}),
              R"({"code":"stale_sidecar","error":"Sidecar identity is no longer current","ok":false})");
}

TEST_F(ManagementRoutesTest, ThoughtsAreCreatedAndListed) {
    auto created = post("/api/thought/create", {{"content", "ship it #Release"}, {"images", {"a.png"}}}).json();
    ASSERT_EQ(created["ok"], true) << created.dump();
    EXPECT_EQ(created["thought"]["tags"], json::array({"Release"}));
    EXPECT_EQ(created["thought"]["images"], json::array({"a.png"}));
    post("/api/thought/create", {{"content", "another"}});
    struct Case {
        std::string query;
        std::size_t count;
    };
    const Case cases[] = {{"", 2}, {"?tag=release", 1}, {"?query=SHIP", 1}, {"?limit=1", 1}, {"?archived=archived", 0},
                          {"?archived=Archived", 2}, {"?archived=all", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(get("/api/thought/list" + c.query).json()["thoughts"].size(), c.count);
    }
    EXPECT_EQ(get("/api/thought/list?limit=-1").status, 400);
    EXPECT_EQ(post("/api/thought/create", {{"images", json::array()}}).status, 422);
}

TEST_F(ManagementRoutesTest, InboxRoutesReportEveryAttemptAsAnOutcome) {
    auto target = start_sidecar("inbox-target");
    ASSERT_NE(target.port, 0);
    auto message = [](const std::string& to) {
        return json{{"messageId", "m-1"}, {"fromSessionId", "from"}, {"toSessionId", to}, {"text", "hello"},
                    {"replyBack", true}};
    };
    struct Case {
        json drain_replies;
        std::string to;
        std::string outcome;
    };
    const Case cases[] = {
        {json::array({{{"body", {{"accepted", true}}}}}), "inbox-target", R"({"status":"delivered","message_id":"m-1"})"},
        {json::array({{{"status", 503}, {"body", json::object()}}}), "inbox-target",
         R"({"status":"delivery_failed","reason":"HTTP 503"})"},
        {json::array({{{"body", {{"accepted", false}, {"reason", "full"}}}}}), "inbox-target",
         R"({"status":"rejected","reason":"full"})"},
        {json::array(), "asleep", R"({"status":"session_not_found"})"},
    };
    net::LoopbackClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drain_replies.dump() + " " + c.to);
        if (!c.drain_replies.empty()) {
            auto set = test::run(client.post(target.port, "/__test/config", "application/json",
                                       json{{"inboxDrainReplies", c.drain_replies}}.dump(), 10s));
            ASSERT_TRUE(set.has_value());
        }
        EXPECT_EQ(post("/api/inbox/deliver", {{"message", message(c.to)}}).body, R"({"ok":true,"outcome":)" + c.outcome + "}");
    }
    auto watch = post("/api/session/watch", {{"watchId", "w-1"}, {"watcherSessionId", "from"},
                                             {"targetSessionId", "asleep"}})
                     .json();
    EXPECT_EQ(watch["ok"], true);
    EXPECT_EQ(watch["result"]["delivery"], "already_idle");
    EXPECT_EQ(watch["result"]["targetStateAtRegistration"], "idle");
    // A start without replyBack is no start at all.
    EXPECT_EQ(post("/api/inbox/start-session", {{"agentId", "a"}, {"workspacePath", workspace_}, {"fromSessionId", "from"},
                                                {"fromLabel", "Alice"}, {"prompt", "hi"}})
                  .status,
              422);
}

} // namespace
} // namespace pm::management_api
