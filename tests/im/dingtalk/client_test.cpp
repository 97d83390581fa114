/*
 * Exercises the adapter's HTTP calls and its record of seen message ids against a fake open API. A
 * test scripts replies or changes the config, calls the adapter through run, and then looks at the
 * requests the fake recorded, the captured log or the files on disk. Config changes are followed
 * by make_adapter, which builds a new adapter; the same call stands for a restart in the dedup
 * tests, as dedup_path stays the same. A scripted reply serves one request on its path, after
 * which the fake answers by itself again.
 */
#include "dingtalk_fixture.hpp"

#include <fstream>
#include <gmock/gmock.h>

namespace pm::im::dingtalk::testing {
namespace {

using namespace std::chrono_literals;
using Scripted = fakes::FakeDingtalkApi::Scripted;
using ::testing::StartsWith;

// Reads in binary so that contents can be compared byte for byte. A missing file gives an empty
// string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The delay keeps the first token request open while the second caller arrives; without sharing,
// that caller would send a request of its own.
TEST_F(DingtalkTest, ConcurrentCallersShareOneTokenRequest) {
    api.set_token_delay(100ms);
    // The outer optional tells whether the coroutine ran at all, the Result inside whether it got
    // a token. That is why the token itself is reached with two dereferences.
    std::optional<Result<std::string>> first, second;
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto a = runtime::spawn([](DingtalkAdapter& d, std::optional<Result<std::string>>& out) -> runtime::awaitable<void> {
            out = co_await d.get_token();
        }(*adapter, first));
        auto b = runtime::spawn([](DingtalkAdapter& d, std::optional<Result<std::string>>& out) -> runtime::awaitable<void> {
            out = co_await d.get_token();
        }(*adapter, second));
        // Both tasks write to locals of this test through references, so they must be joined
        // before the block ends.
        co_await a.join();
        co_await b.join();
    }());
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ(**first, **second);
    EXPECT_EQ(api.token_requests(), 1);
    EXPECT_EQ(logged("[dingtalk] Token refreshed, expires in 7200s"), 1u);
    // Cached while valid.
    EXPECT_TRUE(run(adapter->get_token()));
    EXPECT_EQ(api.token_requests(), 1);
    auto name = run(adapter->get_bot_info());
    ASSERT_TRUE(name);
    // The name is dingtalk_ plus the first eight characters of the client id: ding-client-1234
    // gives ding-cli. Asking for it needs a token, and the cached one serves.
    EXPECT_EQ(*name, "dingtalk_ding-cli");
    EXPECT_EQ(api.token_requests(), 1);
}

// Every request goes through the program's client with the adapter's own 30-second limit.
TEST_F(DingtalkTest, RequestsCarryTheAdaptersTimeOutAndProxy) {
    for (const auto& c : pm::test::proxy_cases("")) {
        SCOPED_TRACE(c.settings);
        // The settings are written before the adapter is built, so each case gets an adapter that
        // starts with its own proxy settings.
        pm::test::write_proxy_settings(home.data_dir(), c.settings);
        make_adapter();
        (void)run(adapter->get_token());
        // The recording client is shared by the adapters of all cases, so the last request is the
        // one that belongs to this case.
        const auto asked = http->asked().back();
        EXPECT_EQ(asked.url, api.base_url() + "/v1.0/oauth2/accessToken");
        EXPECT_EQ(asked.total_timeout, 30s);
        EXPECT_EQ(asked.proxy_url(), c.proxy_url);
        EXPECT_EQ(logged("[dingtalk] " + std::string(pm::test::kUnusableProxyLine)) > 0, c.warned);
    }
}

TEST_F(DingtalkTest, AShortLifetimeIsRefreshedNextTimeAndFailuresSayWhy) {
    api.set_expire_in(200);  // below the 300 s margin: valid for no time at all
    ASSERT_TRUE(run(adapter->get_token()));
    ASSERT_TRUE(run(adapter->get_token()));
    // With a lifetime of 200 s and a margin of 300 s the first token is already due for renewal,
    // so the second call asks again.
    EXPECT_EQ(api.token_requests(), 2);
    EXPECT_EQ(logged("[dingtalk] Token refreshed, expires in 200s"), 2u);

    // A reply without a lifetime is taken as 7200 s.
    api.set_expire_in(std::nullopt);
    ASSERT_TRUE(run(adapter->get_token()));
    EXPECT_EQ(logged("expires in 7200s"), 1u);

    struct Case {
        Scripted reply;
        std::string error;
    };
    // The expected texts are compared as prefixes, because the parse error goes on with the
    // parser's own words.
    const Case cases[] = {
        {{200, "{}"}, "No accessToken in response: {}"},
        {{200, "not json"}, "Token response parse error: "},
        {{503, R"({"code":"busy"})"}, R"(Token request HTTP 503 Service Unavailable: {"code":"busy"})"},
    };
    // Without the secret the fake refuses with a 400. The new adapter also starts without the
    // token cached above, which would otherwise hide the refusal.
    config.dingtalk_client_secret.reset();
    make_adapter();
    auto wrong = run(adapter->get_token());
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error(), StartsWith("Token request HTTP 400 Bad Request: "));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // A failed request caches no token, so every case reaches the API again and meets its own
        // scripted reply.
        api.script("/v1.0/oauth2/accessToken", c.reply);
        auto failed = run(adapter->get_token());
        ASSERT_FALSE(failed);
        EXPECT_THAT(failed.error(), StartsWith(c.error));
    }
    // The scripted replies are used up by now, so the fake's own 400 is back, and get_bot_info
    // passes the token error on unchanged.
    auto check = run(adapter->get_bot_info());
    ASSERT_FALSE(check);
    EXPECT_THAT(check.error(), StartsWith("Token request HTTP 400"));
}

TEST_F(DingtalkTest, ARejectedTokenIsRefreshedOnceAndTheCallRetried) {
    api.reject_next_token();
    auto sent = run(adapter->send_text_message("user42", "hi"));
    ASSERT_TRUE(sent) << sent.error();
    // One token was fetched before the first send and one after its 401.
    EXPECT_EQ(api.token_requests(), 2);
    auto sends = api.requests("/v1.0/robot/oToMessages/batchSend");
    ASSERT_EQ(sends.size(), 2u);
    // The retry must carry the new token; repeating the rejected one would fail again.
    EXPECT_EQ(sends[1].token, api.current_token());
    EXPECT_EQ(logged("[dingtalk] Got 401, refreshing token and retrying"), 1u);

    const std::string denied = R"({"code":"InvalidAuthentication"})";
    // The first 401 meets the call and the second its single retry. The second is handed to the
    // caller with the body, and no further attempt follows.
    api.script("/v1.0/robot/oToMessages/batchSend", {401, denied});
    api.script("/v1.0/robot/oToMessages/batchSend", {401, denied});
    auto refused = run(adapter->send_text_message("user42", "hi"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "DingTalk API HTTP 401 Unauthorized: " + denied);

    api.script("/v1.0/robot/oToMessages/batchSend", {204, ""});
    auto empty = run(adapter->api_call("patch", "/v1.0/robot/oToMessages/batchSend", Json::object()));
    ASSERT_TRUE(empty) << empty.error();
    // An empty body on a successful reply becomes an empty object, not a parse error.
    EXPECT_EQ(*empty, Json::object());
    // The method name patch is not passed on: the request goes out as a POST.
    EXPECT_EQ(api.requests("/v1.0/robot/oToMessages/batchSend").back().method, "POST");
}

TEST_F(DingtalkTest, RobotMessagesGoToAUserOrAGroup) {
    struct Case {
        std::string chat;
        std::string path;
        std::string key;
        Json target;
    };
    // The prefix that marks a group includes the colon and is cut off: group:cidX becomes cidX. So
    // group alone is a user's id, while group: is a group with an empty id.
    const Case cases[] = {
        {"group:cidX", "/v1.0/robot/groupMessages/send", "openConversationId", "cidX"},
        {"user42", "/v1.0/robot/oToMessages/batchSend", "userIds", Json::array({"user42"})},
        {"group", "/v1.0/robot/oToMessages/batchSend", "userIds", Json::array({"group"})},
        {"group:", "/v1.0/robot/groupMessages/send", "openConversationId", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chat);
        auto sent = run(adapter->send_text_message(c.chat, "**hello**"));
        ASSERT_TRUE(sent) << sent.error();
        // Success may still come without an id, so the inner optional is checked before it is
        // read.
        ASSERT_TRUE(*sent);
        EXPECT_THAT(**sent, StartsWith("pqk-"));
        auto body = Json::parse(api.requests(c.path).back().body);
        EXPECT_EQ(body[c.key], c.target);
        EXPECT_EQ(body["robotCode"], "ding-client-1234");
        EXPECT_EQ(body["msgKey"], "sampleMarkdown");
        // msgParam is JSON packed into a string, not a nested object, so the comparison also fixes
        // the order of its keys.
        EXPECT_EQ(body["msgParam"], R"({"text":"**hello**","title":"AI 助手"})");
    }
}

// Follows one card through its life: created by the first message, updated by edits, closed by
// post_stream_cleanup. The card belongs to the chat, and once it is closed edits to that chat are
// refused.
TEST_F(DingtalkTest, AiCardsAreCreatedStreamedAndFinalised) {
    // Off by default: no card, and edits are refused without a request.
    EXPECT_FALSE(run(adapter->send_message_returning_id("user42", "thinking")));
    EXPECT_EQ(run(adapter->edit_message("user42", "x", "y")).error(), "DingTalk regular messages cannot be edited");
    config.dingtalk_use_ai_card = true;
    make_adapter();
    EXPECT_FALSE(run(adapter->send_message_returning_id("user42", "thinking")));  // no template
    EXPECT_TRUE(api.requests("/v1.0/card/instances/createAndDeliver").empty());
    EXPECT_EQ(logged("AI Card"), 0u);

    config.dingtalk_card_template_id = "tpl.schema";
    make_adapter();
    auto id = run(adapter->send_message_returning_id("group:cid9", "thinking"));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    auto create = Json::parse(api.requests("/v1.0/card/instances/createAndDeliver").back().body);
    // The id handed to the caller is the outTrackId sent with the card; later edits pass it back.
    EXPECT_EQ(create["outTrackId"], *id);
    EXPECT_EQ(create["cardTemplateId"], "tpl.schema");
    // The group prefix is cut off for the space id, and the group model is filled while the robot
    // model stays empty. For a private chat the space id names the user and the robot model is
    // filled.
    EXPECT_EQ(create["openSpaceId"], "dtv1.card//IM_GROUP.cid9");
    EXPECT_EQ(create["imGroupOpenDeliverModel"], Json::parse(R"({"robotCode":"ding-client-1234"})"));
    EXPECT_EQ(create["imRobotOpenDeliverModel"], Json::object());
    EXPECT_EQ(create["cardData"]["cardParamMap"]["content"], "thinking");
    EXPECT_EQ(create["callbackType"], "STREAM");

    EXPECT_TRUE(run(adapter->edit_message("group:cid9", *id, "thinking")));  // unchanged: no request
    EXPECT_TRUE(api.requests("/v1.0/card/streaming").empty());
    EXPECT_TRUE(run(adapter->edit_message("group:cid9", *id, "answer one")));
    api.script("/v1.0/card/streaming", {500, R"({"code":"oops"})"});
    // The failed text is not remembered as the card's content, which decides what the final update
    // shows.
    EXPECT_FALSE(run(adapter->edit_message("group:cid9", *id, "answer two")));
    auto updates = api.requests("/v1.0/card/streaming");
    // The failed update counts too, since the fake recorded its request.
    ASSERT_EQ(updates.size(), 2u);
    auto update = Json::parse(updates[0].body);
    EXPECT_EQ(update["content"], "answer one");
    EXPECT_EQ(update["isFinalize"], false);
    EXPECT_EQ(update["isFull"], true);
    // Each update has a guid of its own.
    EXPECT_NE(update["guid"], Json::parse(updates[1].body)["guid"]);

    run(adapter->post_stream_cleanup("group:cid9"));
    auto final_update = Json::parse(api.requests("/v1.0/card/streaming").back().body);
    EXPECT_EQ(final_update["content"], "answer one");  // the last text that went through
    EXPECT_EQ(final_update["isFinalize"], true);
    EXPECT_EQ(logged("[dingtalk] Finalized AI Card for chat group:cid9"), 1u);
    EXPECT_EQ(run(adapter->edit_message("group:cid9", *id, "late")).error(), "No active AI Card for this chat");
    // The first cleanup dropped the card, so a second one finds nothing to finalise and must send
    // no request.
    const auto puts = api.requests("/v1.0/card/streaming").size();
    run(adapter->post_stream_cleanup("group:cid9"));
    EXPECT_EQ(api.requests("/v1.0/card/streaming").size(), puts);

    // A private card, and a creation that fails falls back to no id.
    ASSERT_TRUE(run(adapter->send_message_returning_id("user42", "hi")));
    auto private_card = Json::parse(api.requests("/v1.0/card/instances/createAndDeliver").back().body);
    EXPECT_EQ(private_card["openSpaceId"], "dtv1.card//IM_ROBOT.user42");
    EXPECT_EQ(private_card["imRobotOpenDeliverModel"], Json::parse(R"({"robotCode":"ding-client-1234"})"));
    api.script("/v1.0/card/instances/createAndDeliver", {500, R"({"code":"down"})"});
    EXPECT_FALSE(run(adapter->send_message_returning_id("user7", "hi")));
    EXPECT_EQ(logged("[dingtalk] AI Card creation failed, falling back to Markdown: DingTalk API HTTP 500"), 1u);
    // A failed creation leaves no card behind for the chat.
    EXPECT_EQ(run(adapter->edit_message("user7", "x", "y")).error(), "No active AI Card for this chat");
    EXPECT_TRUE(run(adapter->delete_message("user7", "x")));
}

// A new id is on disk when its check returns (a line of dedup.journal), so the next start
// refuses it without any flush; the stop folds the journal into dedup.json, written whole.
TEST_F(DingtalkTest, DedupKeepsIdsForSeventyTwoHoursAcrossRestarts) {
    // A fixed clock makes the limit exact: 72 hours are 259200 s, so an entry of that age is
    // expired and one of 259199 s is kept.
    const std::uint64_t now = 1'800'000'000;
    use_time({.time_scale = kTimeScale, .wall_clock = [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); }});
    const auto journal = dedup_path->parent_path() / "dedup.journal";
    std::filesystem::create_directories(dedup_path->parent_path());
    {
        // The inner block closes the file, so its content is written before the adapter loads it.
        std::ofstream out(*dedup_path);
        out << Json{{"old", now - 259200}, {"young", now - 259199}}.dump();
    }
    make_adapter();
    EXPECT_EQ(logged("[dingtalk] Loaded dedup cache from disk: 1 entries (1 expired)"), 1u);
    EXPECT_FALSE(run(adapter->dedup_check("young")));
    // dedup_check answers true for a new id and records it, and false for a known one. The expired
    // id counts as new.
    EXPECT_TRUE(run(adapter->dedup_check("old")));
    EXPECT_EQ(read_file(journal), "{\"old\":" + std::to_string(now) + "}\n");

    make_adapter();  // as after a kill -9
    // dedup.json still holds the expired time of old, but the journal has a newer one. The newer
    // time wins on loading, so both ids count and none is expired.
    EXPECT_EQ(logged("[dingtalk] Loaded dedup cache from disk: 2 entries (0 expired)"), 1u);
    EXPECT_FALSE(run(adapter->dedup_check("old")));
    run(adapter->flush_dedup_cache());
    EXPECT_EQ(logged("[dingtalk] Dedup cache flushed to disk (2 entries)"), 1u);
    EXPECT_EQ(read_file(*dedup_path), "{\"old\":" + std::to_string(now) + ",\"young\":" + std::to_string(now - 259199) + "}");
    EXPECT_EQ(std::filesystem::status(*dedup_path).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The journal goes once its ids are in dedup.json.
    EXPECT_FALSE(std::filesystem::exists(journal));

    // A file that is no JSON object starts empty.
    {
        std::ofstream out(*dedup_path);
        out << "[1,2";
    }
    make_adapter();
    EXPECT_EQ(logged("[dingtalk] Failed to parse dedup cache file: "), 1u);
    EXPECT_EQ(adapter->dedup_size(), 0u);
}

TEST_F(DingtalkTest, DedupPrunesAboveFiveThousandAndFoldsALongJournal) {
    // The clock function is kept by the fixture's runtime and can outlive this body, so it shares
    // ownership of the time. The value is atomic because the runtime may read it while the test
    // moves it on.
    auto now_ms = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000'000);
    use_time({.time_scale = kTimeScale,
              .wall_clock = [now_ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms->load())); }});
    make_adapter();
    const auto journal = dedup_path->parent_path() / "dedup.journal";
    // Ids 100 ms apart are each written at once: nothing waits for a spaced flush.
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_TRUE(run(adapter->dedup_check(id)));
        EXPECT_NE(read_file(journal).find(std::string("\"") + id + "\""), std::string::npos) << id;
        *now_ms += 100;
    }

    // Old entries go only once the cache holds more than 5000.
    *now_ms += 259200ll * 1000;
    // With a, b and c this makes exactly 5000 ids, which is not yet above the limit.
    for (int i = 0; i < 4997; ++i) ASSERT_TRUE(run(adapter->dedup_check("n" + std::to_string(i))));
    EXPECT_EQ(adapter->dedup_size(), 5000u);
    EXPECT_TRUE(run(adapter->dedup_check("n-last")));
    EXPECT_EQ(adapter->dedup_size(), 5001u);
    // The size is checked before the new id is added. At 5000 n-last went in without pruning; now
    // 5001 is over the limit, so a, b and c go and one comes in: 5001 - 3 + 1 = 4999.
    EXPECT_TRUE(run(adapter->dedup_check("n-prune")));
    EXPECT_EQ(adapter->dedup_size(), 4999u);  // a, b, c were 72 hours old

    // The journal was folded into dedup.json as it grew; together they hold every live id.
    EXPECT_LT(std::filesystem::file_size(journal), DedupFile::kFoldJournalBytes + 64);
    make_adapter();
    // The new adapter rebuilds the cache from dedup.json and the journal, and the pruned ids must
    // not come back with it.
    EXPECT_EQ(adapter->dedup_size(), 4999u);
    EXPECT_TRUE(adapter->dedup_seen("n0"));
    EXPECT_TRUE(adapter->dedup_seen("n-prune"));
    EXPECT_FALSE(adapter->dedup_seen("a"));
}

} // namespace
} // namespace pm::im::dingtalk::testing
