// Inbox delivery, fresh session starts and session watches against the stand-in runtime.
#include "scheduler_fixture.hpp"

#include "pm/ids.hpp"
#include "pm/json_read.hpp"
#include "sidecar/registry.hpp"
#include "tasks/inbox/deliver.hpp"
#include "tasks/inbox/watch.hpp"

#include <fstream>

namespace pm::tasks {
namespace {

using namespace std::chrono_literals;
using namespace tasks::inbox;
using test::run;

// Adds to the scheduler fixture what the deliveries need: a ready message, a sidecar held by a
// tab, and a view of the owners a delivery takes for its own duration.
class InboxTest : public test::SchedulerFixture {
protected:
    PendingInboxMessage message_to(const std::string& target) {
        return PendingInboxMessage::new_request("from-session", "Alice", target, "hello", true);
    }
    // Owners of the session's sidecar other than the headless completion.
    std::vector<sidecar::SidecarOwner> transient_owners(const std::string& session) {
        // Only owners of kind Agent are kept, so a tab that holds the same sidecar does not count
        // either.
        std::vector<sidecar::SidecarOwner> out;
        auto owners = sidecars_->session_owners(session);
        for (auto& o : owners.value())
            if (o.kind == sidecar::OwnerKind::Agent) out.push_back(o);
        return out;
    }
    // The tab owner keeps the sidecar in use after this returns. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void start_tab_sidecar(const std::string& session) {
        auto ensured = run(sidecar::ensure_session_sidecar_with_lifecycle(sidecars_, session, workspace_,
                                                                          sidecar::SidecarOwner::tab("tab-1")));
        ASSERT_TRUE(ensured.has_value()) << ensured.error();
    }
};

// The comparison of the dumped text fixes the order of the keys as well as their values, and
// absent optional values are written as null, not left out.
TEST(InboxMessage, ReadsDefaultsAndWritesEveryKey) {
    auto read = inbox_message_from_json(
        nlohmann::json::parse(R"({"messageId":"m","fromSessionId":"a","toSessionId":"b","text":"t","replyBack":false})"));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->from_label, "");
    EXPECT_EQ(read->timestamp_ms, 0);
    EXPECT_EQ(read->kind, InboxMessageKind::request);
    OrderedJson written;
    inbox_message_to_ordered(*read, written);
    EXPECT_EQ(written.dump(), R"({"messageId":"m","fromSessionId":"a","fromLabel":"","toSessionId":"b","text":"t",)"
                              R"("replyBack":false,"timestampMs":0,"kind":"request","inReplyTo":null,"sessionEvent":null})");
    // The same input without replyBack: that key has no default, so reading fails.
    EXPECT_FALSE(inbox_message_from_json(
                     nlohmann::json::parse(R"({"messageId":"m","fromSessionId":"a","toSessionId":"b","text":"t"})"))
                     .has_value());
    // Equal arguments still give two messages with ids of their own.
    auto a = PendingInboxMessage::new_request("a", "", "b", "t", false);
    auto b = PendingInboxMessage::new_request("a", "", "b", "t", false);
    EXPECT_NE(a.message_id, b.message_id);
}

TEST_F(InboxTest, WithoutASidecarOrWorkspaceTheSessionIsNotFound) {
    auto outcome = run(deliver_with_resume(sidecars_, message_to("nobody"), std::nullopt));
    EXPECT_EQ(deliver_outcome_to_ordered(outcome).dump(), R"({"status":"session_not_found"})");
    EXPECT_TRUE(requests("/api/inbox/drain").empty());
}

TEST_F(InboxTest, ResumedDeliveriesByReply) {
    struct Case {
        std::string replies;
        std::string outcome;
        bool completion;
    };
    // A refusal without a reason is reported as "unknown". An empty body with a good status still
    // counts as delivered here, while a fresh start with the same reply is only "unconfirmed".
    const Case cases[] = {
        {"", R"({"status":"delivered","message_id":"<id>"})", true},
        {R"([{"status":503,"body":{}}])", R"({"status":"delivery_failed","reason":"HTTP 503"})", false},
        {R"([{"body":{"accepted":false}}])", R"({"status":"rejected","reason":"unknown"})", false},
        {R"([{"body":{"accepted":false,"reason":"full"}}])", R"({"status":"rejected","reason":"full"})", false},
        {R"([{"raw":""}])", R"({"status":"delivered","message_id":"<id>"})", true},
    };
    // One capture spans all cases; the counts stay apart because each case looks for its own
    // target id.
    pm::test::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replies);
        // A control set by one case would otherwise still hold in the next.
        if (c.replies.empty()) standin_.clear("INBOX_DRAIN_REPLIES");
        else standin_.control("INBOX_DRAIN_REPLIES", c.replies);
        // A new session id has no sidecar yet, so each delivery has to start one, and that process
        // gets the replies set just above.
        std::string target = uuid_v4();
        auto message = message_to(target);
        auto outcome = run(deliver_with_resume(sidecars_, message, workspace_));
        std::string expected = c.outcome;
        // The message id is random, so the table holds a four-character mark that is replaced
        // here; outcomes without the mark stay as they are.
        if (auto at = expected.find("<id>"); at != std::string::npos) expected.replace(at, 4, message.message_id);
        EXPECT_EQ(deliver_outcome_to_ordered(outcome).dump(), expected);
        // The owner taken for the delivery must be gone whatever the outcome, or it would keep the
        // sidecar running.
        EXPECT_TRUE(transient_owners(target).empty());
        // A headless completion follows only a delivery.
        EXPECT_EQ(log.containing("headless BackgroundCompletion for " + target).size(), c.completion ? 1u : 0u);
        auto drained = requests("/api/inbox/drain");
        ASSERT_FALSE(drained.empty());
        // The log grows over all cases, so the last entry belongs to this one. The body was logged
        // as a string and is parsed a second time.
        auto body = nlohmann::json::parse(drained.back()["body"].get<std::string>());
        EXPECT_EQ(body["messages"][0]["messageId"], message.message_id);
        EXPECT_EQ(body["messages"][0]["inReplyTo"], nullptr);
    }
}

TEST_F(InboxTest, AHealthySidecarIsUsedAndAnUnsafeWorkspaceStartsNone) {
    start_tab_sidecar("live-session");
    // No workspace is given, so a resume is impossible and success proves that the running sidecar
    // took the message.
    auto outcome = run(deliver_with_resume(sidecars_, message_to("live-session"), std::nullopt));
    EXPECT_EQ(outcome.status, DeliverOutcome::Status::delivered);
    EXPECT_TRUE(transient_owners("live-session").empty());

    // The path exists but is a file, which is the case the check on the workspace has to tell from
    // a folder.
    auto file = home_.path() / "not-a-folder";
    std::ofstream(file) << "x";
    auto refused = run(deliver_with_resume(sidecars_, message_to("other"), file.string()));
    EXPECT_EQ(refused.status, DeliverOutcome::Status::delivery_failed);
    // rfind with position 0 matches only at the start, so the rest of the text, such as the path,
    // is free to differ.
    EXPECT_EQ(refused.reason.rfind("resume failed: Workspace path is not a directory", 0), 0u) << refused.reason;
    // The refusal must come before anything is registered for the session.
    EXPECT_EQ(sidecars_->has_session_sidecar("other"), Result<bool>(false));
}

TEST_F(InboxTest, FreshStartsByReply) {
    struct Case {
        std::string replies;
        std::string status;
        std::optional<std::string> reason;  // prefix
    };
    // The body outranks the status: a 500 that says accepted:false is a rejection with its own
    // reason. A body without `accepted`, or one that cannot be read, proves neither acceptance nor
    // refusal and gives "unconfirmed".
    const Case cases[] = {
        {"", "accepted", std::nullopt},
        {R"([{"body":{}}])", "unconfirmed", "target could not confirm Runtime dispatch acceptance"},
        {R"([{"status":500,"body":{"accepted":false,"reason":"nope"}}])", "rejected", "nope"},
        {R"([{"body":{"accepted":false}}])", "rejected", "target rejected admission"},
        {R"([{"raw":""}])", "unconfirmed", "admission acknowledgement was not confirmed (HTTP 200): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replies);
        if (c.replies.empty()) standin_.clear("INBOX_START_REPLIES");
        else standin_.control("INBOX_START_REPLIES", c.replies);
        FreshSessionStartRequest request{"agent-1", workspace_, "from", "Alice", "do it", true};
        auto outcome = run(start_fresh_session(sidecars_, request));
        EXPECT_EQ(outcome.status, c.status);
        // An ASSERT, because the next line reads the expected reason out of the outcome.
        ASSERT_EQ(outcome.reason.has_value(), c.reason.has_value());
        if (c.reason) EXPECT_EQ(outcome.reason->rfind(*c.reason, 0), 0u) << *outcome.reason;
        auto json = fresh_start_outcome_to_ordered(outcome);
        // Without a reason the key is left out of the JSON, unlike the null values of a written
        // inbox message.
        EXPECT_EQ(json.contains("reason"), c.reason.has_value());
        // The request names no session, so the start makes the id: a uuid in text form, 32 digits
        // and 4 hyphens.
        EXPECT_EQ(outcome.session_id.size(), 36u);
        EXPECT_TRUE(transient_owners(outcome.session_id).empty());
        auto started = requests("/api/inbox/start");
        ASSERT_FALSE(started.empty());
        auto body = nlohmann::json::parse(started.back()["body"].get<std::string>());
        EXPECT_EQ(body["agentId"], "agent-1");
        // The ids handed back to the caller must be the ones the runtime was sent, or a later
        // reply could not be matched.
        EXPECT_EQ(body["message"]["toSessionId"], outcome.session_id);
        EXPECT_EQ(body["message"]["messageId"], outcome.message_id);
    }
    // Here the folder does not exist at all, and the start reports the same reason as for a file.
    FreshSessionStartRequest unsafe{"agent-1", (home_.path() / "missing").string(), "from", "Alice", "do it", false};
    auto refused = run(start_fresh_session(sidecars_, unsafe));
    EXPECT_EQ(refused.status, "delivery_failed");
    EXPECT_EQ(refused.reason->rfind("sidecar start failed: Workspace path is not a directory", 0), 0u) << *refused.reason;
}

TEST_F(InboxTest, SessionWatchesByReply) {
    // No sidecar runs for "nobody", so the target counts as idle and the watch is answered at
    // once.
    SessionWatchRequest idle{"w0", "watcher", std::nullopt, "nobody", ""};
    auto none = run(register_session_watch(sidecars_, idle));
    EXPECT_EQ(session_watch_result_to_ordered(none).dump(),
              R"({"watchId":"w0","targetSessionId":"nobody","targetStateAtRegistration":"idle","delivery":"already_idle"})");
    struct Case {
        std::string replies;
        std::string result;
    };
    // In the second case a good reply waits behind the 503; the result is still an error, which
    // shows that a failed registration is not tried again. A refusal with the reason already_idle
    // is an answer, not an error. In the last case the reply names no delivery: it counts as
    // registered, and finalState and terminalReason are dropped while latestResult is kept.
    const Case cases[] = {
        {"", R"({"watchId":"w","targetSessionId":"<t>","targetStateAtRegistration":"running","delivery":"registered"})"},
        {R"([{"status":503,"body":{}},{"body":{"accepted":true,"delivery":"registered"}}])",
         R"({"watchId":"w","targetSessionId":"<t>","targetStateAtRegistration":"unknown","delivery":"error",)"
         R"("finalState":"registration_failed","terminalReason":"watch_registration_failed"})"},
        {R"([{"body":{"accepted":true,"delivery":"already_idle","finalState":"idle","terminalReason":"done","latestResult":"r"}}])",
         R"({"watchId":"w","targetSessionId":"<t>","targetStateAtRegistration":"unknown","delivery":"already_idle",)"
         R"("finalState":"idle","terminalReason":"done","latestResult":"r"})"},
        {R"([{"body":{"accepted":false,"reason":"already_idle"}}])",
         R"({"watchId":"w","targetSessionId":"<t>","targetStateAtRegistration":"unknown","delivery":"already_idle"})"},
        {R"([{"body":{"accepted":true,"finalState":"x","terminalReason":"y","latestResult":"kept"}}])",
         R"({"watchId":"w","targetSessionId":"<t>","targetStateAtRegistration":"unknown","delivery":"registered",)"
         R"("latestResult":"kept"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replies);
        if (c.replies.empty()) standin_.clear("SESSION_WATCH_REPLIES");
        else standin_.control("SESSION_WATCH_REPLIES", c.replies);
        std::string target = uuid_v4();
        start_tab_sidecar(target);
        SessionWatchRequest request{"w", "watcher", std::nullopt, target, ""};
        auto result = run(register_session_watch(sidecars_, request));
        std::string expected = c.result;
        // Every expected text holds the three-character mark once, so the position needs no check;
        // a new case must hold it too.
        expected.replace(expected.find("<t>"), 3, target);
        EXPECT_EQ(session_watch_result_to_ordered(result).dump(), expected);
    }
    auto posted = requests("/api/session-watch/register");
    ASSERT_FALSE(posted.empty());
    // This is the request of the last case; its sidecar was running, hence "healthy".
    auto body = nlohmann::json::parse(posted.back()["body"].get<std::string>());
    EXPECT_EQ(body["targetLabel"], "");
    EXPECT_EQ(body["watcherResumeWorkspacePath"], nullptr);
    EXPECT_EQ(body["observedSidecarState"], "healthy");
}

} // namespace
} // namespace pm::tasks
