// The connector's pass against the TLS fake: polls, injection, receipts before ACKs, replays,
// the order of kinds, batches by run mode, failures, revocation, presence and the pass permit.
#include "agents_fixture.hpp"

#include <atomic>
#include <thread>

namespace pm::test {
namespace {

using Fake = fakes::FakeSpaceCloud;
using namespace std::chrono_literals;
using tasks::inbox::DeliverOutcome;

class AgentConnector : public SpaceAgentsTest {
protected:
    void SetUp() override {
        SpaceAgentsTest::SetUp();
        sign_in();
        switch_on();
        fake->set_ack_probe([this](const std::string& id) { return receipt_on_disk(id); });
    }
    // One active agent fed by the fake.
    space::LocalRegisteredAgent feed(std::string id = "a-1") {
        auto a = agent(id);
        fake->feed_deliveries(a.token, package(a));
        return a;
    }
    void add(const space::LocalRegisteredAgent& a, const nlohmann::json& item) {
        fake->add_delivery_item(a.token, item.dump());
    }
    std::size_t polls() { return fake->requests_to("GET", "/api/registered-agents/me/deliveries").size(); }
};

TEST_F(AgentConnector, AnAssignmentIsInjectedLoggedThenAcknowledged) {
    auto a = feed();
    store({a});
    add(a, item(a, "d-1"));
    auto result = pass(false);
    EXPECT_EQ(result.processed, 1u);
    EXPECT_EQ(result.delivered, 1u);
    EXPECT_TRUE(result.errors.empty());

    auto sent = messages();
    ASSERT_EQ(sent.size(), 1u);
    const auto& m = sent[0];
    EXPECT_EQ(m.from_session_id, "brantovo-space");
    EXPECT_EQ(m.from_label, "Brantovo Space");
    EXPECT_EQ(m.to_session_id, "session-a-1");
    EXPECT_EQ(m.kind, tasks::inbox::InboxMessageKind::event);
    EXPECT_FALSE(m.reply_back);
    EXPECT_GT(m.timestamp_ms, 0);
    EXPECT_EQ(delivered_workspaces[0], workspace());
    EXPECT_NE(m.text.find("<registered-agent-instruction revision=\"2\" status=\"configured\">"), std::string::npos);
    auto event = nlohmann::json::parse(*m.session_event_json);
    EXPECT_EQ(*m.session_event_json, event.dump());  // keys sorted
    EXPECT_EQ(event["eventId"], m.message_id);
    EXPECT_EQ(event["deliveryId"], "d-1");
    EXPECT_EQ(event["deliveryCount"], 1);
    EXPECT_EQ(event["instructionRevision"], 2);
    EXPECT_EQ(event["issueNumber"], 42);
    EXPECT_TRUE(event["claimId"].is_null());
    EXPECT_TRUE(event["goalId"].is_null());
    EXPECT_EQ(event["type"], "space.issue_delivery");

    auto acks = fake->acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_TRUE(acks[0].receipt_on_disk);
    EXPECT_EQ(acks[0].token, "token-a-1");
    EXPECT_EQ(nlohmann::json::parse(acks[0].body).dump(),
              R"({"instructionRevisionUsed":2,"protocolVersion":2,"sessionId":"session-a-1"})");
    auto log = receipts();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message_id, m.message_id);
    EXPECT_EQ(log[0].instruction_revision_used, 2);
    EXPECT_TRUE(log[0].delivered_at.has_value());
    EXPECT_EQ(fake->pending_delivery_count(a.token), 0u);
    EXPECT_EQ(stored()[0].instruction, "Triage bugs");  // the polled contract was merged
    auto polled = fake->requests_to("GET", "/api/registered-agents/me/deliveries");
    ASSERT_EQ(polled.size(), 1u);
    EXPECT_EQ(polled[0].target, "/api/registered-agents/me/deliveries?status=pending&limit=20&emptyStreak=0");
    EXPECT_EQ(polled[0].header("Authorization"), "Bearer token-a-1");
}

TEST_F(AgentConnector, AFailedAckIsReplayedAndARepolledDeliveryIsAcknowledgedNotInjected) {
    auto a = feed();
    store({a});
    add(a, item(a, "d-1"));
    fake->fail_next("POST", "/api/deliveries/", 1, Fake::failure(503, "down", "UNAVAILABLE"));
    auto first = pass();
    ASSERT_EQ(first.errors.size(), 1u);
    EXPECT_EQ(first.errors[0], "Agent a-1: UNAVAILABLE: down");
    EXPECT_EQ(first.processed, 0u);
    EXPECT_FALSE(receipts()[0].delivered_at.has_value());

    // The replay before the next poll acknowledges it; the poll then finds nothing.
    auto second = pass();
    EXPECT_TRUE(second.errors.empty());
    EXPECT_TRUE(receipts()[0].delivered_at.has_value());
    EXPECT_EQ(messages().size(), 1u);

    // The replay fails, the cloud hands it out again: acknowledged from its receipt, counted once.
    add(a, item(a, "d-2"));
    fake->fail_next("POST", "/api/deliveries/", 1, Fake::failure(503, "down"));
    (void)pass();  // injected, ACK refused
    fake->fail_next("POST", "/api/deliveries/", 1, Fake::failure(503, "down"));
    auto third = pass();  // the replay is refused, the re-polled delivery is acknowledged
    EXPECT_EQ(third.processed, 1u);
    EXPECT_EQ(third.delivered, 1u);
    EXPECT_EQ(messages().size(), 2u);
    EXPECT_EQ(fake->pending_delivery_count(a.token), 0u);
    for (const auto& ack : fake->acks()) EXPECT_TRUE(ack.receipt_on_disk) << ack.delivery_id;
    EXPECT_TRUE(logs_contain("[space] pre-poll delivery ACK replay failed for Agent a-1 delivery d-2: "));
}

TEST_F(AgentConnector, AnUnreadableLogAdmitsNothing) {
    auto a = feed();
    store({a});
    add(a, item(a, "d-1"));
    write_text(log_file(), "not json");
    auto result = pass();
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].rfind("Agent a-1: Invalid Space delivery log file: ", 0), 0u) << result.errors[0];
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(read_text(log_file()), "not json");
    EXPECT_TRUE(logs_contain("[space] failed to read unacknowledged delivery receipts for a-1: "));
}

TEST_F(AgentConnector, KindsAreAdmittedInOrderAndBadItemsStayPending) {
    auto a = feed();
    store({a});
    add(a, item(a, "d-sub", "subscription", "issue-1"));
    add(a, item(a, "d-assign", "assignment", "issue-2"));
    add(a, item(a, "d-claim", "claim_followup", "issue-3"));
    fake->add_delivery_item(a.token, "7");
    auto incomplete = item(a, "d-x");
    incomplete.erase("goalMeta");
    add(a, incomplete);
    auto refused = item(a, "d-bad");
    refused["delivery"]["status"] = "done";
    add(a, refused);
    auto result = pass();
    EXPECT_EQ(result.processed, 3u);
    auto sent = messages();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(*sent[0].session_event_json)["deliveryId"], "d-claim");
    EXPECT_EQ(nlohmann::json::parse(*sent[1].session_event_json)["deliveryId"], "d-assign");
    EXPECT_EQ(nlohmann::json::parse(*sent[2].session_event_json)["deliveryId"], "d-sub");
    EXPECT_EQ(fake->pending_delivery_count(a.token), 3u);
    EXPECT_TRUE(logs_contain("[space] leaving malformed non-object delivery item pending"));
    EXPECT_TRUE(logs_contain("[space] leaving incomplete protocol v2 delivery item pending"));
    EXPECT_TRUE(logs_contain("[space] leaving delivery d-bad pending while continuing batch: Space delivery d-bad is not pending"));
}

TEST_F(AgentConnector, SubscriptionsBatchByRunMode) {
    auto a = feed();
    store({a});
    for (int i = 1; i <= 3; ++i) add(a, item(a, "s-" + std::to_string(i), "subscription", "issue-" + std::to_string(i)));
    EXPECT_EQ(pass().processed, 3u);
    ASSERT_EQ(messages().size(), 1u);
    auto event = nlohmann::json::parse(*messages()[0].session_event_json);
    EXPECT_EQ(event["deliveryCount"], 3);
    EXPECT_EQ(event["deliveryId"], "s-1");
    EXPECT_NE(messages()[0].text.find("<batch-guidance>"), std::string::npos);

    auto records = stored();
    records[0].issue_subscription_run_mode = space::SpaceIssueSubscriptionRunMode::new_session;
    store(records);
    for (int i = 4; i <= 6; ++i) add(a, item(a, "s-" + std::to_string(i), "subscription", "issue-" + std::to_string(i)));
    EXPECT_EQ(pass().processed, 3u);
    auto sent = messages();
    ASSERT_EQ(sent.size(), 4u);
    auto sessions = stored()[0].issue_session_ids;
    ASSERT_EQ(sessions.size(), 3u);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(sent[i].to_session_id, sessions.at("issue-" + std::to_string(i + 3)));
    for (const auto& r : receipts()) EXPECT_TRUE(r.delivered_at.has_value());
}

TEST_F(AgentConnector, AFailedInjectionNamesTheBatchAndLeavesItPending) {
    auto a = feed();
    store({a});
    add(a, item(a, "s-1", "subscription", "issue-1"));
    add(a, item(a, "s-2", "subscription", "issue-2"));
    outcomes.push_back(DeliverOutcome{DeliverOutcome::Status::session_not_found, {}, {}});
    auto result = pass();
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0],
              "Agent a-1: Delivery batch [s-1, s-2] could not be injected into session session-a-1: SessionNotFound");
    outcomes.push_back(DeliverOutcome{DeliverOutcome::Status::delivery_failed, {}, "resume failed: \"x\""});
    EXPECT_EQ(pass().errors[0], "Agent a-1: Delivery batch [s-1, s-2] could not be injected into session session-a-1: "
                                "DeliveryFailed { reason: \"resume failed: \\\"x\\\"\" }");
    EXPECT_FALSE(std::filesystem::exists(log_file()));
    EXPECT_EQ(fake->pending_delivery_count(a.token), 2u);
    EXPECT_TRUE(fake->acks().empty());
}

TEST_F(AgentConnector, AnAgentRevokedBetweenPollAndAdmissionGetsNothing) {
    auto a = agent("a-1");
    store({a});
    auto data = nlohmann::json::parse(package(a));
    data["items"] = nlohmann::json::array({item(a, "d-1")});
    auto reply = Fake::data(data.dump());
    reply.before_reply = [this] {
        auto records = stored();
        records[0].status = "revoked";
        store(records);
    };
    fake->script("GET", "/api/registered-agents/me/deliveries", reply);
    auto result = pass();
    EXPECT_EQ(result.processed, 0u);
    EXPECT_TRUE(result.errors.empty());
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(fake->acks().empty());
}

TEST_F(AgentConnector, PollFailuresBackOffAndOtherAgentsAreStillPolled) {
    auto a = feed("a-1");
    auto b = agent("a-2");
    fake->feed_deliveries(b.token, R"({"protocolVersion":2,"space":{"id":"space-1","name":"S","slug":"s"},)"
                                   R"("registeredAgent":{"id":"someone-else","displayName":"X","instruction":null,"instructionRevision":0}})");
    store({a, b});
    auto result = pass(false);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0], "Agent a-2: Space delivery poll identity does not match the local Agent binding");
    auto key = space::space_agent_poll_key(fake->base_url(), b);
    EXPECT_EQ(connector->schedule().poll_state(key)->interval_seconds, 120u);
    EXPECT_EQ(polls(), 2u);
    // Neither is due again yet, so an unforced pass polls nobody.
    (void)pass(false);
    EXPECT_EQ(polls(), 2u);
    connector->wake_space_connector_for_agent("a-1");
    (void)pass(false);
    EXPECT_EQ(polls(), 3u);
}

TEST_F(AgentConnector, PresenceOncePerMinuteAndRotatedAfterAFailure) {
    auto b = feed("a-b");
    auto a = feed("a-a");
    store({b, a});
    auto key = *space::space_device_presence_key(fake->base_url(), a);
    (void)pass();
    auto touches = fake->requests_to("POST", "/api/registered-agents/me/device-presence");
    ASSERT_EQ(touches.size(), 1u);
    EXPECT_EQ(touches[0].header("Authorization"), "Bearer token-a-a");  // the lowest id
    auto& schedule = connector->schedule();
    schedule.record_space_device_presence_attempt(key, runtime::now() - 59s, "a-a");
    (void)pass();
    EXPECT_EQ(fake->requests_to("POST", "/api/registered-agents/me/device-presence").size(), 1u);
    schedule.record_space_device_presence_attempt(key, runtime::now() - 61s, "a-a");
    fake->fail_next("POST", "/api/registered-agents/me/device-presence", 1, Fake::failure(500, "nope"));
    auto result = pass();
    EXPECT_TRUE(result.errors.empty());  // presence failures never fail the pass
    touches = fake->requests_to("POST", "/api/registered-agents/me/device-presence");
    ASSERT_EQ(touches.size(), 2u);
    EXPECT_EQ(touches[1].header("Authorization"), "Bearer token-a-b");
    EXPECT_EQ(schedule.space_device_presence_attempt_state(key)->failed_agent_id, "a-b");
    EXPECT_TRUE(logs_contain("[space] connector presence touch failed for device-bound agent a-b: "));
}

TEST_F(AgentConnector, PassesNeverOverlapAndTheSwitchStopsPolling) {
    auto a = agent("a-1");
    store({a});
    std::atomic<int> in_flight{0}, worst{0};
    auto reply = Fake::data(package(a).substr(0, package(a).size() - 1) + R"(,"items":[]})");
    reply.before_reply = [&] {
        int now = ++in_flight;
        worst = std::max(worst.load(), now);
        std::this_thread::sleep_for(150ms);
        --in_flight;
    };
    fake->script("GET", "/api/registered-agents/me/deliveries", reply);
    std::atomic<int> done{0};
    for (int i = 0; i < 2; ++i)
        runtime::spawn([](std::shared_ptr<space::SpaceConnector> c, std::atomic<int>* d) -> runtime::awaitable<void> {
            (void)co_await c->process_due_deliveries(true);
            ++*d;
        }(connector, &done));
    for (int i = 0; i < 500 && done < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(polls(), 2u);
    EXPECT_EQ(worst, 1);

    switch_on(false);
    auto off = pass();
    EXPECT_EQ(space::process_result_to_json(off).dump(), R"({"processed":0,"delivered":0,"errors":[]})");
    EXPECT_EQ(polls(), 2u);
    EXPECT_EQ(connector->schedule().poll_state_count(), 0u);
}

TEST_F(AgentConnector, ManyWakesAreRememberedAsOne) {
    connector->wake();
    connector->wake();
    auto wait = [this](runtime::Duration d) {
        auto t0 = std::chrono::steady_clock::now();
        runtime::block_on(connector->wait_for_space_connector_wake(d));
        return std::chrono::steady_clock::now() - t0;
    };
    EXPECT_LT(wait(3600s), 5s);        // the remembered wake ends it at once
    EXPECT_GE(wait(100ms), 100ms);     // and only one was remembered
    std::thread later([this] {
        std::this_thread::sleep_for(50ms);
        connector->wake_space_connector_for_agent("a-1");
    });
    EXPECT_LT(wait(3600s), 5s);        // a wake while waiting ends the wait
    later.join();
    EXPECT_EQ(connector->schedule().next_space_connector_delay(runtime::now()), runtime::Duration::zero());
}

} // namespace
} // namespace pm::test
