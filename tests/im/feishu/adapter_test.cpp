/*
 * The tests here drive a FeishuAdapter against a scripted fake server and check how it gets,
 * caches and renews its token, how a generic API call retries, and what state it holds right after
 * creation. Each test builds an adapter, runs one coroutine at a time to its result, and then
 * compares that result with the requests the fake recorded and the lines logged. Replies given to
 * script are used up in order, after which the fake goes back to its standard answers. Time moves
 * by advance, so expiry is tested without waiting.
 */
#include "feishu_fixture.hpp"

#include <fstream>
#include <gmock/gmock.h>

namespace pm::feishu_test {
namespace {

using ::testing::HasSubstr;
using Reply = fakes::FakeFeishu::Reply;

using TokenTest = FeishuTest;

TEST_F(TokenTest, ConcurrentCallersShareOneRequestAndTheCachedToken) {
    auto adapter = make_adapter();
    // The reply is held back for 200 ms so that the other callers arrive while the first request
    // is still in flight. With an instant reply they could find a cached token, and the sharing of
    // one pending request would go untested.
    fake.script("POST /auth/v3/tenant_access_token/internal",
                {Reply{200, R"({"code":0,"tenant_access_token":"t-slow","expire":7200})", std::chrono::milliseconds(200)}});
    std::vector<Result<std::string>> tokens;
    std::mutex mutex;
    rt::block_on([&]() -> rt::awaitable<void> {
        std::vector<rt::TaskHandle> tasks;
        for (int i = 0; i < 4; ++i) {
            // The coroutine lambda captures nothing and takes what it needs as parameters.
            // Parameters are copied into the coroutine's frame, while captures would live in the
            // temporary lambda object, which is gone once this statement ends.
            tasks.push_back(rt::spawn([](std::shared_ptr<feishu::FeishuAdapter> a, std::vector<Result<std::string>>* out,
                                         std::mutex* m) -> rt::awaitable<void> {
                auto t = co_await a->get_token();
                // The lock is taken after the await, so it is not held while the coroutine is
                // suspended. It guards the shared vector in case the tasks resume on different
                // threads.
                std::lock_guard lock(*m);
                out->push_back(std::move(t));
            }(adapter, &tokens, &mutex)));
        }
        // The tasks hold pointers to tokens and mutex on this test's stack, so they must be joined
        // before block_on returns.
        for (auto& t : tasks) co_await t.join();
    }());
    ASSERT_EQ(tokens.size(), 4u);
    for (const auto& t : tokens) EXPECT_EQ(t, Result<std::string>("t-slow"));
    EXPECT_EQ(fake.token_requests(), 1u);
    auto body = parse(fake.requests_to("POST /auth/v3/tenant_access_token/internal").at(0).body);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(body, (Json{{"app_id", "cli_app"}, {"app_secret", "app-secret"}}));
    EXPECT_EQ(log.count("[feishu] Token refreshed, expires in 7200s"), 1u);
}

// Every request goes through the program's client with the adapter's own 30-second limit; with
// a proxy the settings cannot give, the adapter leaves the proxy to the process's environment.
TEST_F(TokenTest, RequestsCarryTheAdaptersTimeOutAndProxy) {
    for (const auto& c : pm::test::proxy_cases(std::nullopt)) {
        SCOPED_TRACE(c.settings);
        // The settings are in place before the adapter exists, so its creation and its first
        // request both see the case under test.
        pm::test::write_proxy_settings(home.data_dir(), c.settings);
        auto adapter = make_adapter();
        (void)run([&] { return adapter->get_token(); });
        const auto asked = http->asked().back();
        EXPECT_EQ(asked.url, fake.origin() + "/open-apis/auth/v3/tenant_access_token/internal");
        EXPECT_EQ(asked.total_timeout, std::chrono::seconds(30));
        EXPECT_EQ(asked.proxy_url(), c.proxy_url);
        EXPECT_EQ(log.count("[feishu] " + std::string(pm::test::kUnusableProxyLine)), c.warned ? 1u : 0u);
    }
}

// A token counts as usable for its lifetime less 600 seconds: 7200 - 600 = 6600. At 6599 s the
// cached token still serves and the request count stays at 1; one second later the next call
// fetches t-2. The fake numbers its tokens by request, so the token text tells which fetch it came
// from.
TEST_F(TokenTest, ExpiryKeepsAMarginOf600Seconds) {
    auto adapter = make_adapter();
    fake.set_token_expire(std::nullopt);  // 7200 assumed: usable for 6600 s
    EXPECT_TRUE(run([&] { return adapter->get_token(); }));
    advance(std::chrono::seconds(6599));
    EXPECT_TRUE(run([&] { return adapter->get_token(); }));
    EXPECT_EQ(fake.token_requests(), 1u);
    advance(std::chrono::seconds(1));
    EXPECT_EQ(run([&] { return adapter->get_token(); }), Result<std::string>("t-2"));

    fake.set_token_expire(600);  // stale at once for the next caller
    // Moving 7200 s outlasts the 6600 s of t-2 and forces a fetch. The new lifetime of 600 leaves
    // 600 - 600 = 0 usable seconds, so t-3 is handed to its own caller and the call after it
    // already asks for t-4.
    advance(std::chrono::seconds(7200));
    EXPECT_EQ(run([&] { return adapter->get_token(); }), Result<std::string>("t-3"));
    EXPECT_EQ(run([&] { return adapter->get_token(); }), Result<std::string>("t-4"));
}

TEST_F(TokenTest, TokenErrors) {
    auto adapter = make_adapter();
    // The rows fail at successive stages: the HTTP status, the JSON parse, the code field, and the
    // token field. A code of 1.5 is not an integer and reads as -1, a missing msg reads as
    // "unknown", and a token that is a number counts as absent.
    const std::vector<std::pair<Reply, std::string>> cases = {
        {Reply{500, "down"}, "Token request HTTP 500 Internal Server Error: down"},
        {Reply{200, "not json"}, "Token response parse error: "},
        {Reply{200, R"({"code":10003,"msg":"invalid app"})"}, "Token request error code 10003: invalid app"},
        {Reply{200, R"({"code":1.5})"}, "Token request error code -1: unknown"},
        {Reply{200, R"({"code":0,"tenant_access_token":5})"}, "No tenant_access_token in response"},
    };
    for (const auto& [reply, text] : cases) {
        fake.script("POST /auth/v3/tenant_access_token/internal", {reply});
        auto token = run([&] { return adapter->get_token(); });
        ASSERT_FALSE(token);
        // A substring match is used because the parse error carries further text after the fixed
        // part.
        EXPECT_THAT(token.error(), HasSubstr(text));
    }
    // A failed refresh leaves nothing behind: the next call asks again.
    EXPECT_TRUE(run([&] { return adapter->get_token(); }));
}

TEST_F(TokenTest, ApiCallRetriesOnceAfterATokenFailure) {
    auto adapter = make_adapter();
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        std::string outcome;  // "" = success
        // Token requests the case should cause: 1 for the first fetch of a new adapter, 2 when the
        // call also had to refresh.
        std::size_t tokens;
    };
    // The replies list just the scripted failures; a success after them is the fake's standard
    // answer. One retry is the limit, so the second token code surfaces as the error, with its own
    // code and message. After a second 401 the body is parsed as usual, and "nope" gives a parse
    // error. The HTTP 500 row shows that code 0 in the body makes the call succeed, and the last
    // row that a code given as text reads as -1.
    const std::vector<Case> cases = {
        {"401 then success", {Reply{401, "{}"}}, "", 2},
        {"token code then success", {Reply{200, R"({"code":99991663,"msg":"bad token"})"}}, "", 2},
        {"two token codes", {Reply{200, R"({"code":99991663})"}, Reply{200, R"({"code":99991661,"msg":"expired"})"}},
         "Feishu API error code 99991661: expired", 2},
        {"401 twice: the body decides", {Reply{401, "nope"}, Reply{401, "nope"}}, "API response parse error: ", 2},
        {"HTTP 500 with code 0 succeeds", {Reply{500, R"({"code":0,"bot":{}})"}}, "", 1},
        {"a text code", {Reply{200, R"({"code":"0"})"}}, "Feishu API error code -1: unknown", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new adapter starts with no token. Reusing one would carry a cached token into the next
        // case and make its token count one too low.
        auto fresh = make_adapter();
        // The fake's counter runs on through the cases, so each case measures the difference.
        const auto before = fake.token_requests();
        fake.script("GET /bot/v3/info", c.replies);
        auto reply = run([&] { return fresh->api_call("GET", "/bot/v3/info", std::nullopt); });
        if (c.outcome.empty()) {
            EXPECT_TRUE(reply) << reply.error();
        } else {
            ASSERT_FALSE(reply);
            EXPECT_THAT(reply.error(), HasSubstr(c.outcome));
        }
        EXPECT_EQ(fake.token_requests() - before, c.tokens);
    }
    // Several cases log the same line, so these are lower bounds and not exact counts.
    EXPECT_GE(log.count("[feishu] Got 401, refreshing token and retrying"), 1u);
    EXPECT_GE(log.count("[feishu] Token invalid (code 99991663), refreshing"), 1u);

    // Lower-case methods go out as POST; the body is JSON.
    fake.script("POST /bot/v3/info", {Reply{200, R"({"code":0})"}});
    EXPECT_TRUE(run([&] { return adapter->api_call("get", "/bot/v3/info", Json{{"a", 1}}); }));
    auto sent = fake.requests_to("POST /bot/v3/info");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(parse(sent[0].body), (Json{{"a", 1}}));
    // This adapter has made no call before, so it fetched its token just now and the header must
    // carry the newest one the fake issued.
    EXPECT_EQ(sent[0].authorization, "Bearer " + fake.current_token());
}

TEST_F(TokenTest, BotInfoStoresNameAndOpenId) {
    auto adapter = make_adapter();
    fake.set_bot("Helper", "ou_helper");
    EXPECT_EQ(run([&] { return adapter->get_bot_info(); }), Result<std::string>("Helper"));
    EXPECT_EQ(run([&] { return adapter->bot_name(); }), std::optional<std::string>("Helper"));
    EXPECT_EQ(run([&] { return adapter->bot_open_id(); }), std::optional<std::string>("ou_helper"));
    EXPECT_EQ(log.count("[feishu] Bot open_id: ou_helper"), 1u);
    // An app_name that is not a string falls back to a fixed name instead of failing the call.
    fake.script("GET /bot/v3/info", {Reply{200, R"({"code":0,"bot":{"app_name":7}})"}});
    EXPECT_EQ(run([&] { return adapter->get_bot_info(); }), Result<std::string>("Feishu Bot"));
}

TEST_F(TokenTest, CreationLoadsTheDedupFileAndDropsExpiredEntries) {
    const auto path = home.path() / "bots" / "b1" / "dedup.json";
    std::filesystem::create_directories(path.parent_path());
    // The stamps come from the runtime's wall clock, so that the ages the adapter works out match
    // the ones written here.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(rt::wall_now().time_since_epoch()).count();
    {
        // The limit is 72 hours, or 259200 s, and an age equal to it is already expired: "old"
        // goes, "young" at 259100 s stays. A stamp 100 s in the future is kept as well. The stream
        // is a temporary, so the file is closed and complete before the adapter reads it.
        std::ofstream(path) << Json{{"old", now - 259200}, {"young", now - 259100}, {"future", now + 100}}.dump();
    }
    auto adapter = make_adapter(path);
    EXPECT_EQ(run([&] { return adapter->dedup_size(); }), 2u);
    EXPECT_EQ(log.count("[feishu] Loaded dedup cache from disk: 2 entries (1 expired)"), 1u);
    EXPECT_TRUE(run([&] { return adapter->is_duplicate_and_record("young"); }));
    // An expired id was not loaded, so it is accepted as new, which also records it again.
    EXPECT_FALSE(run([&] { return adapter->is_duplicate_and_record("old"); }));

    const auto broken_path = home.path() / "bots" / "b2" / "dedup.json";  // no background save writes here
    std::filesystem::create_directories(broken_path.parent_path());
    // The three contents are valid JSON of the wrong type, a negative stamp, and cut-off JSON.
    // Each leaves an empty cache and one log line, and the adapter is still created.
    for (const std::string broken : {"[1,2]", R"({"a":-1})", "{"}) {
        std::ofstream(broken_path, std::ios::trunc) << broken;
        auto other = make_adapter(broken_path);
        EXPECT_EQ(run([&] { return other->dedup_size(); }), 0u);
    }
    EXPECT_EQ(log.count("[feishu] Failed to parse dedup cache file: "), 3u);

    // Groups of the configuration are known from the start, whatever their status.
    auto cfg = config();
    // Just the id is set and the other fields keep their defaults, which is enough for the group
    // to be known.
    cfg.group_permissions.push_back({});
    cfg.group_permissions.back().group_id = "oc_known";
    auto seeded = make_adapter(std::nullopt, cfg);
    EXPECT_TRUE(run([&] { return seeded->is_known_group("oc_known"); }));
    EXPECT_FALSE(run([&] { return seeded->is_known_group("oc_other"); }));
}

} // namespace
} // namespace pm::feishu_test
