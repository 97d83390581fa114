// Checking one polled delivery, the poll reply as a whole, and the server's polling hint.
#include "space/agents/connector.hpp"
#include "space/agents/delivery.hpp"

#include "pm/json.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace pm::space {
namespace {

SpaceDeliveryPackageContext delivery_context() {
    SpaceDeliveryPackageContext c;
    c.space_id = "space-1";
    c.registered_agent_id = "agent-1";
    c.instruction_revision = 3;
    return c;
}

struct DeliveryItem {
    Json delivery = Json::parse(R"({"id":" d-1 ","protocolVersion":2,"status":"pending","spaceId":"space-1",
        "registeredAgentId":"agent-1","issueId":"issue-1","deliveryKind":" assignment ","deliveryReason":"issue_update",
        "subscriptionId":null,"claimId":null,"targetSessionId":null,"sourceIssueUpdateId":"u-1",
        "fromNotificationVersionExclusive":4,"toNotificationVersionInclusive":5,"createdAt":"t"})");
    Json meta = Json::parse(R"({"id":"issue-1","number":42,"title":"T","state":"todo","updatedAt":"t",
        "assignee":{"id":"a","type":"user","name":""}})");
    Json goal = nullptr;
    Json update = Json::parse(R"({"id":"u-1","version":1,"type":"comment","createdAt":"t",
        "actor":{"type":"system","id":null,"name":null},"commentId":null,"attachmentIds":[""]})");
};

Result<PendingSpaceDelivery> delivery_parse(const DeliveryItem& item) {
    return parse_pending_space_delivery(item.delivery, item.meta, item.goal, item.update, delivery_context());
}

TEST(DeliveryValidation, AValidItemKeepsItsTrimmedValues) {
    DeliveryItem item;
    auto d = delivery_parse(item);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->id, "d-1");
    EXPECT_EQ(d->kind, SpaceIssueDeliveryKind::assignment);
    EXPECT_EQ(d->issue_number, 42);
    EXPECT_EQ(d->instruction_revision_used, 3);
    EXPECT_TRUE(d->assignee.has_value());
    EXPECT_EQ((*d->source_update)["type"], "comment");
    item.delivery["deliveryKind"] = "claim_followup";
    item.delivery["claimId"] = "c-1";
    item.delivery["targetSessionId"] = "  s-9 ";
    item.delivery["fromNotificationVersionExclusive"] = 5;
    item.goal = Json::parse(R"({"id":"g","path":" A / B ","title":"B"})");
    auto followup = delivery_parse(item);
    ASSERT_TRUE(followup.has_value()) << followup.error();
    EXPECT_EQ(followup->target_session(), "s-9");
    EXPECT_EQ(followup->goal_path, "A / B");
}

TEST(DeliveryValidation, EachCheckHasItsText) {
    using Edit = std::function<void(DeliveryItem&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string error;
    };
    auto set = [](const char* key, Json value) { return [key, value](DeliveryItem& i) { i.delivery[key] = value; }; };
    const Case cases[] = {
        {"blank id", set("id", " "), "Space API response missing or invalid id"},
        {"version 2.0", set("protocolVersion", 2.0), "Space delivery d-1 is not protocol v2"},
        {"version text", set("protocolVersion", "2"), "Space delivery d-1 is not protocol v2"},
        {"Pending", set("status", "Pending"), "Space delivery d-1 is not pending; refusing to inject it"},
        {"no spaceId", [](DeliveryItem& i) { i.delivery.erase("spaceId"); }, "Space API response missing spaceId"},
        {"space blank", set("spaceId", " space-1"), "Space delivery d-1 identity does not match its poll package"},
        {"other agent", set("registeredAgentId", "agent-2"), "Space delivery d-1 identity does not match its poll package"},
        {"no issue", set("issueId", ""), "Space API response missing or invalid issueId"},
        {"meta", [](DeliveryItem& i) { i.meta = Json::array(); }, "Space delivery d-1 has invalid issueMeta"},
        {"meta id", [](DeliveryItem& i) { i.meta["id"] = "issue-2"; }, "Space delivery d-1 has mismatched issueMeta"},
        {"number", [](DeliveryItem& i) { i.meta["number"] = 0; }, "Space delivery d-1 has invalid issueMeta.number"},
        {"title", [](DeliveryItem& i) { i.meta["title"] = " "; }, "Space API response missing or invalid title"},
        {"no assignee", [](DeliveryItem& i) { i.meta.erase("assignee"); }, "Space delivery d-1 is missing explicit issueMeta.assignee"},
        {"assignee type", [](DeliveryItem& i) { i.meta["assignee"]["type"] = "bot"; }, "Space delivery d-1 has invalid issueMeta.assignee.type"},
        {"assignee name", [](DeliveryItem& i) { i.meta["assignee"].erase("name"); }, "Space delivery d-1 has invalid issueMeta.assignee.name"},
        {"Assignment", set("deliveryKind", "Assignment"), "Unsupported Space deliveryKind 'Assignment'; leaving delivery pending"},
        {"reason", set("deliveryReason", "x"), "Unsupported Space deliveryReason 'x'; leaving delivery pending"},
        {"routing", set("deliveryReason", "subscription_backfill"), "Space assignment delivery d-1 has an invalid routing reason"},
        {"sub witness", set("subscriptionId", "s"), "Space delivery d-1 has an invalid Subscription witness"},
        {"blank claim", set("claimId", "  "), "Space API response missing explicit nullable claimId"},
        {"claim outside", set("claimId", "c"), "Space delivery d-1 has a claimId outside claim_followup"},
        {"target outside", set("targetSessionId", "t"), "Space delivery d-1 has a targetSessionId outside claim_followup"},
        {"follow-up", [](DeliveryItem& i) { i.delivery["deliveryKind"] = "claim_followup"; },
         "Space follow-up delivery d-1 is missing claimId"},
        {"update id", [](DeliveryItem& i) { i.update["id"] = "u-2"; }, "Space delivery d-1 has mismatched sourceUpdate"},
        {"update version", [](DeliveryItem& i) { i.update["version"] = 0; }, "Space delivery d-1 has invalid sourceUpdate.version"},
        {"actor", [](DeliveryItem& i) { i.update["actor"] = nullptr; }, "Space delivery d-1 has invalid sourceUpdate.actor"},
        {"actor type", [](DeliveryItem& i) { i.update["actor"]["type"] = "bot"; }, "Space delivery d-1 has invalid sourceUpdate.actor.type"},
        {"user actor id", [](DeliveryItem& i) { i.update["actor"]["type"] = "user"; }, "Space API response missing or invalid id"},
        {"system id", [](DeliveryItem& i) { i.update["actor"]["id"] = " "; }, "Space delivery d-1 has invalid sourceUpdate.actor.id"},
        {"actor name", [](DeliveryItem& i) { i.update["actor"]["name"] = 1; }, "Space delivery d-1 has invalid sourceUpdate.actor.name"},
        {"comment", [](DeliveryItem& i) { i.update["commentId"] = ""; }, "Space delivery d-1 has invalid sourceUpdate.commentId"},
        {"attachments", [](DeliveryItem& i) { i.update["attachmentIds"] = Json::array({1}); },
         "Space delivery d-1 has invalid sourceUpdate.attachmentIds"},
        {"no lower", [](DeliveryItem& i) { i.delivery.erase("fromNotificationVersionExclusive"); },
         "Space delivery is missing its lower version boundary"},
        {"upper", set("toNotificationVersionInclusive", 1.5), "Space delivery is missing its upper version boundary"},
        {"range", set("fromNotificationVersionExclusive", 6), "Space delivery d-1 has an invalid version range"},
        {"negative", set("fromNotificationVersionExclusive", -1), "Space delivery d-1 has an invalid version range"},
        {"goal", [](DeliveryItem& i) { i.goal = "g"; }, "Space delivery d-1 has invalid goalMeta"},
        {"goal title", [](DeliveryItem& i) { i.goal = Json::parse(R"({"id":"g","path":"p"})"); },
         "Space API response missing or invalid title"},
        {"createdAt", set("createdAt", " "), "Space API response missing or invalid createdAt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryItem item;
        c.edit(item);
        auto parsed = delivery_parse(item);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
}

TEST(DeliveryPollReply, ChecksInOrder) {
    LocalRegisteredAgent agent;
    agent.id = "agent-1";
    agent.space_id = "space-1";
    auto good = Json::parse(R"({"protocolVersion":2,"space":{"id":"space-1","name":"S","slug":"s"},
        "registeredAgent":{"id":"agent-1","displayName":"A","instruction":"  Do  ","instructionRevision":3},"items":[1]})");
    auto ok = check_polled_deliveries(good, agent);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->context.instruction, "Do");
    EXPECT_EQ(ok->items.size(), 1u);
    EXPECT_FALSE(ok->hint.present);
    struct Case {
        const char* pointer;
        Json value;  // null with erase = true removes the key
        bool erase;
        std::string error;
    };
    const Case cases[] = {
        {"/protocolVersion", 2.0, false, "Space delivery poll did not return protocol v2"},
        {"/space", "s", false, "Space delivery poll is missing its Space context"},
        {"/registeredAgent", nullptr, true, "Space delivery poll is missing its Registered Agent context"},
        {"/space/id", 7, false, "Space API response missing id"},
        {"/registeredAgent/id", "agent-2", false, "Space delivery poll identity does not match the local Agent binding"},
        {"/registeredAgent/instructionRevision", "3", false, "Space delivery poll is missing instructionRevision"},
        {"/registeredAgent/instructionRevision", -1, false, "Space delivery poll returned an invalid instructionRevision"},
        {"/registeredAgent/instructionRevision", 0, false, "Space delivery poll returned an inconsistent instruction snapshot"},
        {"/registeredAgent/instruction", nullptr, false, "Space delivery poll returned an inconsistent instruction snapshot"},
        {"/registeredAgent/instruction", nullptr, true, "Space delivery poll returned an inconsistent instruction snapshot"},
        {"/registeredAgent/instruction", "   ", false, "instruction is required"},
        {"/items", nullptr, true, "Space delivery poll is missing its delivery items"},
        {"/space/slug", nullptr, true, "Space API response missing slug"},
        {"/registeredAgent/displayName", nullptr, true, "Space API response missing displayName"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pointer) + " " + c.value.dump());
        Json data = good;
        Json::json_pointer pointer(c.pointer);
        if (c.erase) data[pointer.parent_pointer()].erase(pointer.back());
        else data[pointer] = c.value;
        auto checked = check_polled_deliveries(data, agent);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), c.error);
    }
    Json legacy = good;
    legacy["registeredAgent"]["instruction"] = nullptr;
    legacy["registeredAgent"]["instructionRevision"] = 0;
    EXPECT_TRUE(check_polled_deliveries(legacy, agent).has_value());
}

TEST(DeliveryPollHint, NextAfterSecondsAndReason) {
    struct Case {
        const char* poll;
        bool present;
        std::uint64_t seconds;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {R"({})", false, 60, std::nullopt},
        {R"({"poll":null})", false, 60, std::nullopt},
        {R"({"poll":{"nextAfterSeconds":5}})", true, 30, std::nullopt},
        {R"({"poll":{"nextAfterSeconds":10000,"reason":" idle "}})", true, 600, "idle"},
        {R"({"poll":{"nextAfterSeconds":" +45 "}})", true, 45, std::nullopt},
        {R"({"poll":{"nextAfterSeconds":"-5"}})", true, 60, std::nullopt},
        {R"({"poll":{"nextAfterSeconds":"+"}})", true, 60, std::nullopt},
        {R"({"poll":{"nextAfterSeconds":12.5,"reason":" "}})", true, 60, std::nullopt},
        {R"({"poll":{"nextAfterSeconds":-3}})", true, 60, std::nullopt},
        {R"({"poll":{"nextAfterSeconds":"99999999999999999999999"}})", true, 60, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.poll);
        auto hint = space_poll_hint_from_data(Json::parse(c.poll));
        EXPECT_EQ(hint.present, c.present);
        EXPECT_EQ(hint.next_after_seconds, c.seconds);
        EXPECT_EQ(hint.reason, c.reason);
    }
}

} // namespace
} // namespace pm::space
