/*
 * These tests cover the turning of rich post content into plain text and image keys, and the
 * adapter's fetching of resources, user names and chat names. The conversion is tested by calling
 * two free functions on parsed JSON, with no server. The rest goes through an adapter and the fake
 * server, where the number of recorded requests tells a cached answer from a fetched one. Cache
 * age and eviction depend on the fixture's clock, which the tests move by hand.
 */
#include "feishu_fixture.hpp"

#include <gmock/gmock.h>

namespace pm::feishu_test {
namespace {

using ::testing::HasSubstr;
using Reply = fakes::FakeFeishu::Reply;

TEST(FeishuPostToText, Cases) {
    struct Case {
        const char* content;
        std::string text;
        std::vector<std::string> keys;
    };
    // A link is written as "b (u)", but as its text alone when href equals the text or is missing.
    // Paragraphs are joined by newlines: an empty array still gives an empty line, while the
    // string "skip" gives none, hence "n\n\n" before the images. An image with an empty key keeps
    // its placeholder in the text but adds no key, and repeated keys are not merged. Content that
    // is not an object gives an empty text and no keys.
    const std::vector<Case> cases = {
        {R"({"zh_cn":{"title":"T","content":[[{"tag":"text","text":"a"},{"tag":"a","text":"b","href":"u"}],[{"tag":"img","image_key":"k1"}]]}})",
         "T\nab (u)\n[图片]", {"k1"}},
        {R"({"content":[[{"tag":"a","text":"x","href":"x"},{"tag":"a","text":"y"}]]})", "xy", {}},
        {R"({"en_us":{"content":[[{"tag":"at","user_name":"Li"},{"tag":"at"}]]}})", "@Li@someone", {}},
        {R"({"ja_jp":{"content":[[{"tag":"emotion","emoji_type":"SMILE"},{"tag":"emotion"},{"tag":"media"}]]}})",
         "[SMILE][emoji][附件]", {}},
        {R"({"content":[[{"tag":"code_block","code":"x=1"}],[{"tag":"code_block"}]]})", "```\nx=1\n```\n", {}},
        {R"({"content":[[{"tag":"hr"},{"tag":"new","text":"n"}],[],"skip",[{"tag":"img","image_key":"k"},{"tag":"img","image_key":"k"},{"tag":"img","image_key":""}]]})",
         "n\n\n[图片][图片][图片]", {"k", "k"}},
        {R"({})", "", {}},
        {R"("text")", "", {}},
    };
    // This is a plain TEST without the fixture, so it needs its own log capture, set up before the
    // conversions run.
    LogLines log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const Json content = Json::parse(c.content);
        EXPECT_EQ(feishu::feishu_post_to_text(content), c.text);
        EXPECT_EQ(feishu::extract_post_image_keys(content), c.keys);
    }
    // Both functions walk the same content, yet the line appears once, so just one of the two
    // passes reports unknown tags.
    EXPECT_EQ(log.count("[feishu] Unknown post element tag: 'hr'"), 1u);
    EXPECT_EQ(log.count("[feishu] code_block element has no text/code: "), 1u);
}

using ContentTest = FeishuTest;

TEST_F(ContentTest, DownloadsWithTheLimitAndTheTokenRetry) {
    auto adapter = make_adapter();
    fake.set_resource("img_1", "PNGDATA", "image/png; charset=binary");
    auto got = run([&] { return adapter->download_resource("om_1", "img_1", "image"); });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->data, "PNGDATA");
    // The parameters after the semicolon are cut from the content type.
    EXPECT_EQ(got->mime_type, "image/png");
    auto request = fake.requests_to("GET /im/v1/messages/:id/resources/:key").at(0);
    EXPECT_EQ(request.query, "type=image");
    EXPECT_EQ(log.count("[feishu] Downloaded resource: img_1 (7 bytes, image/png)"), 1u);

    // The limit is inclusive: 20 * 1024 * 1024 = 20971520 bytes are accepted, and one byte more is
    // refused with both sizes in the message.
    fake.set_resource("exact", std::string(feishu::kMaxResourceBytes, 'x'), "application/pdf");
    fake.set_resource("over", std::string(feishu::kMaxResourceBytes + 1, 'x'), "application/pdf");
    auto exact = run([&] { return adapter->download_resource("om_1", "exact", "file"); });
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->data.size(), feishu::kMaxResourceBytes);
    auto over = run([&] { return adapter->download_resource("om_1", "over", "file"); });
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Resource too large: 20971521 bytes (max 20971520)");

    EXPECT_EQ(run([&] { return adapter->download_resource("om_1", "missing", "file"); }).error(),
              "Resource download HTTP 404 Not Found for missing");

    fake.reject_token_once("GET /im/v1/messages/:id/resources/:key");
    // The count is taken after the earlier downloads have cached a token, so the difference of 1
    // below is the refresh that the 401 caused.
    const auto tokens = fake.token_requests();
    EXPECT_TRUE(run([&] { return adapter->download_resource("om_1", "img_1", "image"); }));
    EXPECT_EQ(fake.token_requests(), tokens + 1);
    EXPECT_EQ(log.count("[feishu] Resource download got 401, refreshing token"), 1u);

    // There is one retry. Unlike api_call, which goes on to parse the body of a second 401, a
    // download reports the status itself together with the resource key.
    fake.script("GET /im/v1/messages/:id/resources/:key", {Reply{401, "x"}, Reply{401, "x"}});
    EXPECT_EQ(run([&] { return adapter->download_resource("om_1", "img_1", "image"); }).error(),
              "Resource download HTTP 401 Unauthorized for img_1");
}

TEST_F(ContentTest, IdsTravelAsSinglePathSegments) {
    // An id holding slashes or query characters must not change which endpoint is called. The
    // results are ignored, since what matters here is the path and query that reached the server.
    auto adapter = make_adapter();
    (void)run([&] { return adapter->download_resource("om_1/../x", "k?type=file&a=b", "image&x"); });
    (void)run([&] { return adapter->get_chat_info("oc_1/../../bot/v3/info"); });
    auto requests = fake.requests();
    bool resource = false;
    bool chat = false;
    for (const auto& r : requests) {
        // In the message id "/" becomes %2F, so the ".." next to it stays part of one segment and
        // cannot climb. In the key "?", "=" and "&" become %3F, %3D and %26, so nothing of it
        // spills into the query.
        if (r.path == "/im/v1/messages/om_1%2F..%2Fx/resources/k%3Ftype%3Dfile%26a%3Db") {
            resource = true;
            // The type is encoded too; a bare "&" would have started a second parameter.
            EXPECT_EQ(r.query, "type=image%26x");
        }
        if (r.path == "/im/v1/chats/oc_1%2F..%2F..%2Fbot%2Fv3%2Finfo") chat = true;
    }
    EXPECT_TRUE(resource);
    EXPECT_TRUE(chat);
}

TEST_F(ContentTest, UserNamesAreCachedForADay) {
    auto adapter = make_adapter();
    // With the three names present nickname wins; ou_b shows en_name used when there is no
    // nickname.
    fake.set_user("ou_a", R"({"nickname":"Nick","en_name":"En","name":"Name"})");
    fake.set_user("ou_b", R"({"en_name":"En"})");
    fake.set_user("ou_empty", R"({"nickname":""})");
    fake.set_user("ou_none", R"({"avatar":"x"})");
    auto calls = [&] { return fake.requests_to("GET /contact/v3/users/:id").size(); };
    EXPECT_EQ(run([&] { return adapter->get_user_name("ou_a"); }), std::optional<std::string>("Nick"));
    EXPECT_EQ(run([&] { return adapter->get_user_name("ou_b"); }), std::optional<std::string>("En"));
    // An empty nickname is still a name that was found, so the result is an empty string and not
    // nullopt.
    EXPECT_EQ(run([&] { return adapter->get_user_name("ou_empty"); }), std::optional<std::string>(""));
    EXPECT_EQ(run([&] { return adapter->get_user_name("ou_none"); }), std::nullopt);
    EXPECT_EQ(run([&] { return adapter->get_user_name("ou_none"); }), std::nullopt);
    // ou_a, ou_b and ou_empty cost one request each and ou_none two: a user without a name is not
    // cached, so the second lookup asks again.
    EXPECT_EQ(calls(), 5u);
    EXPECT_EQ(fake.requests_to("GET /contact/v3/users/:id").at(0).query, "user_id_type=open_id");

    // An entry lives 86400 s. At 86399 s the old name still comes from the cache, and one second
    // later the lookup goes out and sees the new name.
    advance(std::chrono::seconds(86399));
    EXPECT_EQ(run([&] { return adapter->get_user_name("ou_a"); }), std::optional<std::string>("Nick"));
    EXPECT_EQ(calls(), 5u);
    advance(std::chrono::seconds(1));
    fake.set_user("ou_a", R"({"nickname":"Renamed"})");
    EXPECT_EQ(run([&] { return adapter->get_user_name("ou_a"); }), std::optional<std::string>("Renamed"));
    EXPECT_EQ(calls(), 6u);

    // A failed lookup yields nullopt to the caller, and the reason goes to the log.
    EXPECT_EQ(run([&] { return adapter->get_user_name("ou_unknown"); }), std::nullopt);
    EXPECT_EQ(log.count("[feishu] Failed to fetch user name for ou_unknown: Feishu API error code 41050: no user"), 1u);
}

TEST_F(ContentTest, TheUserLookedUpLongestAgoMakesRoom) {
    auto adapter = make_adapter();
    for (int i = 0; i < 1000; ++i) {
        // The two raw strings close around the number, so user 7 gets {"name":"u7"}.
        fake.set_user("ou_" + std::to_string(i), R"({"name":"u)" + std::to_string(i) + R"("})");
    }
    fake.set_user("ou_new", R"({"name":"new"})");
    run_void([&]() -> rt::awaitable<void> {
        for (int i = 0; i < 1000; ++i) {
            (void)co_await adapter->get_user_name("ou_" + std::to_string(i));
            // One second between lookups gives each entry its own age, with ou_0 the oldest. The
            // loop spans 1000 s in all, far less than a day, so a later miss can come from
            // eviction alone and not from expiry.
            advance(std::chrono::seconds(1));
        }
    });
    auto calls = [&] { return fake.requests_to("GET /contact/v3/users/:id").size(); };
    EXPECT_EQ(calls(), 1000u);
    (void)run([&] { return adapter->get_user_name("ou_new"); });  // evicts ou_0
    (void)run([&] { return adapter->get_user_name("ou_1"); });
    // The cache holds 1000 users. ou_new adds one request and pushes out ou_0; ou_1 is still
    // cached and adds none, so the count is 1001.
    EXPECT_EQ(calls(), 1001u);
    (void)run([&] { return adapter->get_user_name("ou_0"); });
    // ou_0 has to be fetched again, which proves that it was the entry that made room.
    EXPECT_EQ(calls(), 1002u);
}

TEST_F(ContentTest, ChatNames) {
    auto adapter = make_adapter();
    fake.set_chat("oc_1", "Team");
    EXPECT_EQ(run([&] { return adapter->get_chat_info("oc_1"); }), Result<std::string>("Team"));
    // The same chat was just named "Team", so getting the fallback here also shows that
    // get_chat_info asks the server again and keeps no name. A reply without a name is a success
    // with a fixed text.
    fake.script("GET /im/v1/chats/:id", {Reply{200, R"({"code":0,"data":{}})"}});
    EXPECT_EQ(run([&] { return adapter->get_chat_info("oc_1"); }), Result<std::string>("Unknown Group"));
    // oc_2 was not set up in the fake, and that API error reaches the caller instead of the
    // fallback name.
    EXPECT_THAT(run([&] { return adapter->get_chat_info("oc_2"); }).error(), HasSubstr("Feishu API error code 232011"));
}

} // namespace
} // namespace pm::feishu_test
