// The registered agent record: its file form, old records, faults, the public view, the
// projection from the service, subscriptions and the instruction rule.
#include "space/agents/record.hpp"

#include "pm/json.hpp"
#include "space/account/session.hpp"

#include <gtest/gtest.h>

namespace pm::space {
namespace {

// Reads and writes the text form of registered agent records and checks how service replies change
// them. Text goes through the strict file reader into records, and from there back to text or into
// the public JSON view; service values take separate, more lenient paths that trim, skip or
// replace what they cannot use. Much of the suite starts from this one record, which has only some
// of the keys, a null owner and a key the reader does not know. Absent, null and blank are
// distinct inputs throughout, and several tests exist only to hold them apart.
constexpr const char* kOldRecord = R"({"items":[{"id":"a-1","spaceId":"s-1","displayName":"Scout","workspacePath":"/w",
"token":"secret","status":"active","createdAt":"c","updatedAt":"u","ownerUserId":null,"legacyKey":7}]})";

// Covers an upgrade: a record with few keys must load, take defaults for the rest, and be written
// in the full form. The expected text fixes key order, indentation and nulls, so adding or moving
// a field changes this literal.
TEST(AgentRecordFile, OldRecordReadsWithDefaultsAndWritesAll35KeysInOrder) {
    auto agents = agents_from_file_text(kOldRecord);
    ASSERT_TRUE(agents.has_value()) << agents.error();
    ASSERT_EQ(agents->size(), 1u);
    const auto& a = agents->front();
    EXPECT_EQ(a.base_url, "");
    EXPECT_EQ(a.instruction_revision, 0);
    EXPECT_TRUE(a.subscriptions.empty());
    EXPECT_EQ(a.state_filter, std::vector<std::string>{"todo"});
    EXPECT_EQ(a.issue_subscription_run_mode, SpaceIssueSubscriptionRunMode::single_session);
    EXPECT_TRUE(a.issue_session_ids.empty());
    auto text = agents_file_text(*agents);
    // The unknown key is gone; null stays null; no line break after the closing brace.
    EXPECT_EQ(text, R"({
  "items": [
    {
      "id": "a-1",
      "baseUrl": "",
      "spaceId": "s-1",
      "ownerUserId": null,
      "deviceId": null,
      "clientId": null,
      "deviceName": null,
      "devicePlatform": null,
      "deviceOsVersion": null,
      "deviceAppVersion": null,
      "deviceLastSeenAt": null,
      "localWorkspaceId": null,
      "localAgentId": null,
      "workspaceId": null,
      "displayName": "Scout",
      "instruction": null,
      "instructionRevision": 0,
      "workspacePath": "/w",
      "workspaceLabel": null,
      "avatarUrl": null,
      "avatarSource": null,
      "avatarPresetId": null,
      "avatarUrls": null,
      "subscriptions": [],
      "goalId": null,
      "goalPathLabel": null,
      "stateFilter": [
        "todo"
      ],
      "goalMd": null,
      "deliverySessionId": null,
      "issueSubscriptionRunMode": "single_session",
      "issueSessionIds": {},
      "token": "secret",
      "status": "active",
      "createdAt": "c",
      "updatedAt": "u"
    }
  ]
})");
}

// The input lists its map keys in reverse, so sorted output can only come from the writer or the
// containers, not from the input order.
TEST(AgentRecordFile, MapsAndObjectValuesAreWrittenInByteOrderAndSurviveARoundTrip) {
    auto agents = agents_from_file_text(
        R"({"items":[{"id":"a","spaceId":"s","displayName":"D","workspacePath":"/w","token":"t","status":"active",)"
        R"("createdAt":"c","updatedAt":"u","instructionRevision":-1,"issueSessionIds":{"b":"s-b","a":"s-a"},)"
        R"("avatarUrls":{"z":"1","m":{"y":2,"x":1}},"issueSubscriptionRunMode":"new_session","displayNameX":1,)"
        R"("subscriptions":[{"id":"sub","spaceId":"s","actorType":"registered_agent","actorId":"a","goalId":"g","stateFilter":[]}]}]})");
    ASSERT_TRUE(agents.has_value()) << agents.error();
    auto text = agents_file_text(*agents);
    // The ordered parser keeps keys as they stand in the text; a sorting one would hide the order
    // being checked.
    auto written = OrderedJson::parse(text)["items"][0];
    // The file reader accepts a negative revision unchanged. Clamping to zero belongs to the
    // service contract, tested further down.
    EXPECT_EQ(written["instructionRevision"], -1);
    EXPECT_EQ(written["issueSessionIds"].dump(), R"({"a":"s-a","b":"s-b"})");
    // Sorting reaches nested objects as well: the inner y and x come out as x, then y.
    EXPECT_EQ(written["avatarUrls"].dump(), R"({"m":{"x":1,"y":2},"z":"1"})");
    EXPECT_EQ(written["issueSubscriptionRunMode"], "new_session");
    // A stored empty filter stays empty; the summary's nine keys are all written.
    EXPECT_EQ(written["subscriptions"][0].dump(),
              R"({"id":"sub","spaceId":"s","actorType":"registered_agent","actorId":"a","goalId":"g",)"
              R"("includeSubtree":true,"stateFilter":[],"goalPathLabel":null,"createdAt":""})");
    auto again = agents_from_file_text(text);
    ASSERT_TRUE(again.has_value());
    // Writing what was just read must give the same bytes, so loading and saving without a change
    // does not alter the file.
    EXPECT_EQ(agents_file_text(*again), text);
}

TEST(AgentRecordFile, FaultsMakeTheWholeFileInvalid) {
    // All required fields but the id and token, so that cases can leave those out or repeat them.
    const std::string rest = R"("spaceId":"s","displayName":"D","workspacePath":"/w","status":"active","createdAt":"c","updatedAt":"u")";
    const std::string good = R"("id":"a","token":"t",)" + rest;
    const char* cases[] = {
        "",
        "{}",
        R"({"items":null})",
        R"({"items":[]} x)",
        R"({"items":[],"items":[]})",
    };
    // Faults of the file as a whole: empty text, items absent or null, text after the closing
    // brace, and items given twice.
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto read = agents_from_file_text(text);
        ASSERT_FALSE(read.has_value());
        // A match at position 0 makes this a prefix check; the detail after the prefix is left
        // open.
        EXPECT_EQ(read.error().rfind("Invalid local Space agents file: ", 0), 0u) << read.error();
    }
    const std::string records[] = {
        R"({"id":"a",)" + rest,                                      // no token
        "{" + good + R"(,"id":"b"})",                               // a key twice
        "{" + good + R"(,"instructionRevision":1.5})",
        "{" + good + R"(,"subscriptions":null})",
        "{" + good + R"(,"issueSubscriptionRunMode":"Single_session"})",
        "{" + good + R"(,"issueSessionIds":{"i":1}})",
        "{" + good + R"(,"ownerUserId":5})",
    };
    // Faults within one record, such as a repeated key, a fractional revision, a run mode in the
    // wrong case or a number where text belongs.
    for (const auto& record : records) {
        SCOPED_TRACE(record);
        // A good record comes first, so the failure shows that one bad record rejects the whole
        // file. Skipping it instead would lose that agent at the next write.
        auto read = agents_from_file_text(R"({"items":[{"id":"ok","token":"t",)" + rest + "}," + record + "]}");
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().rfind("Invalid local Space agents file: ", 0), 0u) << read.error();
    }
    // The detail after the prefix has to name the absent field.
    EXPECT_NE(agents_from_file_text(R"({"items":[{"id":"a",)" + rest + "}]}").error().find("token"), std::string::npos);
}

// The old record plus what the public view must treat with care: a padded device id, a platform
// and a stored issue session.
LocalRegisteredAgent record_sample() {
    auto agents = agents_from_file_text(kOldRecord);
    auto a = agents->front();
    a.device_id = "  device-1 ";
    a.device_platform = "darwin-aarch64";
    a.issue_session_ids["i"] = "s";
    return a;
}

TEST(AgentPublicView, ConvertedRecordHasNoTokenNoSessionsAndNoPresence) {
    auto view = local_registered_agent_public(record_sample());
    auto text = view.dump();
    // Searches the whole text, so the token value is caught under any key and at any depth, not
    // just under "token".
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_FALSE(view.contains("token"));
    EXPECT_FALSE(view.contains("issueSessionIds"));
    // Presence is left out when the view comes from a stored record, but present in the view built
    // from the service.
    EXPECT_FALSE(view.contains("presence"));
    EXPECT_TRUE(view["isLocal"].is_null());
    EXPECT_TRUE(view["lastOnlineAt"].is_null());
    // The flat field repeats the stored padding, while the nested device object holds the trimmed
    // id.
    EXPECT_EQ(view["deviceId"], "  device-1 ");
    EXPECT_EQ(view["device"].dump(),
              R"({"deviceId":"device-1","deviceName":null,"platform":"darwin-aarch64","osVersion":null,"appVersion":null,)"
              R"("status":null,"lastSeenAt":null})");
    auto blank = record_sample();
    // A blank id means no device at all: the object is null even though the platform is still set.
    blank.device_id = "   ";
    EXPECT_TRUE(local_registered_agent_public(blank)["device"].is_null());
    // The keys in declared order.
    std::vector<std::string> keys;
    for (auto& [k, v] : view.items()) keys.push_back(k);
    EXPECT_EQ(keys.front(), "id");
    EXPECT_EQ(keys.back(), "updatedAt");
    // Fixes the size of the view, so a field newly added to it has to be noticed here.
    EXPECT_EQ(keys.size(), 33u);
}

TEST(AgentPublicView, ProjectionFromTheServiceFillsFallbacks) {
    SpaceSession session;
    session.base_url = "https://cloud.test";
    // The owner id is padded and the agent value below has none, so "user-1" in the result proves
    // both the fallback to the session and the trim.
    session.user = shared_json(OrderedJson::parse(R"({"id":" user-1 "})"));
    session.space = shared_json(OrderedJson::parse(R"({"id":"space-9"})"));
    // Mixes absent, blank, empty and wrongly typed fields, since each takes its own path through
    // the projection.
    auto agent = Json::parse(R"({"id":"a","displayName":"D","status":"active","presence":"  ","workspaceLabel":"",)"
                             R"("instructionRevision":1.5,"localWorkspaceId":"ws-1","workspaceId":"ws-2","createdAt":""})");
    // Lacks an actorId, and its filter holds a number and a blank next to one usable state.
    auto sub = Json::parse(R"({"id":"s","spaceId":"x","actorType":"registered_agent","goalId":"g","stateFilter":["doing",3," "]})");
    auto view = local_registered_agent_public_from_cloud(session, agent, sub);
    ASSERT_TRUE(view.has_value()) << view.error();
    EXPECT_EQ((*view)["spaceId"], "space-9");
    EXPECT_EQ((*view)["ownerUserId"], "user-1");
    // Blank presence falls back to "offline", but an empty label or creation time is kept, because
    // those were given as text.
    EXPECT_EQ((*view)["presence"], "offline");
    EXPECT_EQ((*view)["workspaceLabel"], "");
    // A fractional revision turns into 0 here, where the file reader rejects the whole file for
    // the same value.
    EXPECT_EQ((*view)["instructionRevision"], 0);
    // The local workspace id wins over the plain one when both are present.
    EXPECT_EQ((*view)["workspaceId"], "ws-1");
    EXPECT_EQ((*view)["createdAt"], "");
    // Only non-empty is checked, as the value filled in for the absent update time is not fixed.
    EXPECT_FALSE((*view)["updatedAt"].get<std::string>().empty());
    // No actorId: no summary, but the goal and the filter are still read from the value.
    EXPECT_TRUE((*view)["subscriptions"].empty());
    EXPECT_EQ((*view)["goalId"], "g");
    EXPECT_EQ((*view)["stateFilter"].dump(), R"(["doing"])");
    auto missing = local_registered_agent_public_from_cloud(session, Json::parse(R"({"id":"a","status":"x"})"), std::nullopt);
    // A required field has no fallback; the error names it.
    EXPECT_EQ(missing.error(), "Space API response missing displayName");
    EXPECT_EQ((*local_registered_agent_public_from_cloud(session, agent, std::nullopt))["stateFilter"].dump(), R"(["todo"])");
}

TEST(AgentSubscriptions, FiltersSummariesAndReplies) {
    EXPECT_EQ(normalize_agent_state_filter(std::vector<std::string>{" todo ", "todo", "", "in_progress", "Todo"}),
              (std::vector<std::string>{"todo", "in_progress", "Todo"}));
    // A filter with nothing left after cleaning is treated like an absent one, so the agent still
    // matches some state.
    EXPECT_EQ(normalize_agent_state_filter(std::vector<std::string>{" ", ""}), std::vector<std::string>{"todo"});
    EXPECT_EQ(normalize_agent_state_filter(std::nullopt), std::vector<std::string>{"todo"});

    auto summary = subscription_summary_from_value(Json::parse(
        R"({"id":"s","spaceId":"x","actorType":"registered_agent","actorId":"a","goalId":"g","includeSubtree":"false",)"
        R"("stateFilter":["todo",3," done ","done"]})"));
    ASSERT_TRUE(summary.has_value());
    // The text "false" is not a boolean, so the default of true applies.
    EXPECT_TRUE(summary->include_subtree);
    // Summaries trim and drop the number but do not remove repeats, unlike the normalizer above: "
    // done " and "done" give two entries.
    EXPECT_EQ(summary->state_filter, (std::vector<std::string>{"todo", "done", "done"}));
    EXPECT_EQ(summary->created_at, "");
    // A blank required field counts as absent, and then there is no summary.
    EXPECT_FALSE(subscription_summary_from_value(
                     Json::parse(R"({"id":"s","spaceId":"x","actorType":" ","actorId":"a","goalId":"g"})"))
                     .has_value());

    auto agents = agents_from_file_text(kOldRecord);
    auto a = agents->front();
    a.goal_id = "old";
    // A reply without subscription keys says nothing about them, so the stored goal must survive.
    apply_subscriptions_to_local_agent(a, Json::parse(R"({"other":1})"));
    EXPECT_EQ(a.goal_id, "old");
    // The incomplete list entry is skipped without failing the reply, and the object beside the
    // list adds nothing. Goal, label and filter are then taken from the one usable entry.
    apply_subscriptions_to_local_agent(
        a, Json::parse(R"({"subscription":{"id":"ignored"},"subscriptions":[{"id":"bad"},)"
                       R"({"id":"s","spaceId":"x","actorType":"t","actorId":"a","goalId":"g2","goalPathLabel":"A / B","stateFilter":["doing"]}]})"));
    ASSERT_EQ(a.subscriptions.size(), 1u);
    EXPECT_EQ(a.goal_id, "g2");
    EXPECT_EQ(a.goal_path_label, "A / B");
    EXPECT_EQ(a.state_filter, std::vector<std::string>{"doing"});
    apply_subscriptions_to_local_agent(a, Json::parse(R"({"subscriptions":null})"));
    EXPECT_TRUE(a.subscriptions.empty());
    EXPECT_FALSE(a.goal_id.has_value());
    EXPECT_EQ(a.state_filter, std::vector<std::string>{"todo"});

    // Run modes match by exact case; another spelling yields none, not an error.
    EXPECT_EQ(value_issue_subscription_run_mode(Json::parse(R"({"m":"NEW_SESSION"})"), "m"), std::nullopt);
    EXPECT_EQ(value_issue_subscription_run_mode(Json::parse(R"({"m":"new_session"})"), "m"),
              SpaceIssueSubscriptionRunMode::new_session);
}

TEST(AgentInstruction, RuleContractAndAvatar) {
    std::string max(20000, 'x');
    // Trimming comes before counting: 20003 characters go in and 20000 remain, which is just
    // allowed.
    EXPECT_EQ(normalize_registered_agent_instruction("  " + max + "\n").value(), max);
    EXPECT_EQ(normalize_registered_agent_instruction(max + "y").error(), "instruction must be at most 20000 Unicode characters");
    std::string astral;
    // Gives 20000 characters in 80000 bytes, so a limit that counted bytes or UTF-16 units would
    // refuse it.
    for (int i = 0; i < 20000; ++i) astral += "\xF0\x9F\x98\x80";  // one character each
    EXPECT_TRUE(normalize_registered_agent_instruction(astral).has_value());
    EXPECT_EQ(normalize_registered_agent_instruction(" \t ").error(), "instruction is required");

    auto a = agents_from_file_text(kOldRecord)->front();
    a.instruction = "keep";
    a.instruction_revision = 4;
    // A negative revision is raised to 0, and since the reply has no instruction key the text
    // stays. The explicit null in the next reply removes it.
    apply_registered_agent_contract(a, Json::parse(R"({"instructionRevision":-5})"));
    EXPECT_EQ(a.instruction_revision, 0);
    EXPECT_EQ(a.instruction, "keep");
    apply_registered_agent_contract(a, Json::parse(R"({"instruction":null})"));
    EXPECT_FALSE(a.instruction.has_value());

    a.avatar_url = "u";
    a.avatar_urls = Json::parse(R"({"k":"v"})");
    // The same rule for each avatar field: null clears the URL, text is trimmed and stored, and
    // the absent avatarUrls leave the old map in place.
    apply_cloud_avatar_to_local_agent(a, Json::parse(R"({"avatarUrl":null,"avatarSource":" preset "})"));
    EXPECT_FALSE(a.avatar_url.has_value());
    EXPECT_EQ(a.avatar_source, "preset");
    EXPECT_TRUE(a.avatar_urls.has_value());

    // Letters are lowered and the space becomes a hyphen, but the slash is dropped without one, so
    // "Team/WS" joins to "teamws".
    EXPECT_EQ(stable_local_agent_id("My Team/WS 1"), "local-agent-my-teamws-1");
    // Nothing of this name survives the reduction, so the fixed word "item" keeps the id from
    // ending in a bare hyphen.
    EXPECT_EQ(stable_local_agent_id("工作区"), "local-agent-item");
}

} // namespace
} // namespace pm::space
