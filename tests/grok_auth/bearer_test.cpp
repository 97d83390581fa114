// Bearers for sidecars: purposes, the refresh margin, single-flight refresh against the fake's
// token endpoint, rejection and the recording of upstream outcomes, and the model list.
#include "grok_auth/bearer.hpp"
#include "grok_auth/status.hpp"

#include "core/config_io.hpp"
#include "fakes/grok_oauth.hpp"
#include "net/http_client.hpp"
#include "pm/json.hpp"
#include "support/blocking.hpp"
#include "support/temp_home.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace pm::grok_auth;
using pm::fakes::FakeGrokOauth;
using pm::test::run_sync;

namespace {

class GrokBearerTest : public pm::test::TempHomeTest {
protected:
    GrokBearerTest() : pki(pm::test::make_loopback_pki(home.path() / "pki")), fake(pki) {
        auto curl = std::make_shared<pm::net::CurlHttpClient>();
        curl->set_extra_ca_file(pki.ca_cert);
        curl->set_default_proxy(pm::net::ProxySettings{});
        service = std::make_shared<GrokAuthService>(home.data_dir(), curl, nullptr,
                                                    grok_settings({fake.origin(), "localhost", "client-1", fake.origin()}));
        manager = *service->manager();
    }

    // A verified sign-in whose token expires `expires_in_from_now` seconds from now.
    GrokCredentialStore signed_in(std::int64_t expires_in_from_now, std::uint64_t version = 1) {
        GrokCredentialStore s;
        s.next_credential_version = version + 1;
        GrokGrant g;
        g.lineage = "lin-1";
        g.access_token = "at-old";
        g.refresh_token = "rt-old";
        g.token_type = "Bearer";
        g.expires_in = 3600;
        g.issued_at = grok_unix_now() + expires_in_from_now - 3600;
        g.expires_at = grok_unix_now() + expires_in_from_now;
        g.credential_version = version;
        g.endpoints = {fake.origin() + "/oauth2/auth", fake.origin() + "/oauth2/token"};
        s.grant = g;
        s.account = GrokAccountSummary{"a@example.test", std::nullopt};
        s.verified_at = "2026-12-17T12:00:00Z";
        s.verification_state = "valid";
        return s;
    }
    void save(const GrokCredentialStore& s) { ASSERT_TRUE(write_store_atomic(manager->store_path(), s)); }
    GrokCredentialStore stored() { return *read_store(manager->store_path()); }

    pm::test::TestPki pki;
    FakeGrokOauth fake;
    std::shared_ptr<GrokAuthService> service;
    std::shared_ptr<GrokAuthManager> manager;
};

} // namespace

TEST(GrokBearerRulesTest, RefreshMarginsAndPurposes) {
    const std::pair<std::int64_t, std::int64_t> margins[] = {{3600, 360}, {1800, 120}, {600, 60},    {200, 30},
                                                             {21600, 2160}, {86400, 3600}, {0, 30}, {2700, 120}};
    for (auto [lifetime, margin] : margins) EXPECT_EQ(refresh_margin(lifetime), margin) << lifetime;
    GrokGrant g;
    g.issued_at = 0;
    EXPECT_FALSE(refresh_due(g, 1'000'000'000));  // no expiry: never due
    g.expires_at = 3600;
    g.expires_in = 3600;
    EXPECT_FALSE(refresh_due(g, 3600 - 361));
    EXPECT_TRUE(refresh_due(g, 3600 - 360));

    GrokCredentialStore s;
    s.grant = GrokGrant{};
    s.grant->lineage = "lin";
    s.grant->access_token = "a";
    s.grant->refresh_token = "r";
    struct Case {
        const char* name;
        std::optional<std::string> verified_at;
        std::optional<std::string> state;
        bool quarantined;
        std::optional<std::string> lineage;
        std::optional<GrokAuthErrorCode> error;
        const char* message;
    };
    const Case cases[] = {
        {"verified execution", "t", "valid", false, std::nullopt, std::nullopt, ""},
        {"rate limited still runs", "t", "rate_limited", false, std::nullopt, std::nullopt, ""},
        {"valid without verifiedAt", std::nullopt, "valid", false, std::nullopt, GrokAuthErrorCode::login_unavailable,
         "Grok 订阅账户尚未通过模型验证"},
        {"validating", std::nullopt, "validating", false, std::nullopt, GrokAuthErrorCode::login_unavailable,
         "Grok 订阅账户尚未通过模型验证"},
        {"verification ignores state", std::nullopt, "entitlement_required", false, "lin", std::nullopt, ""},
        {"other lineage", "t", "valid", false, "lin-2", GrokAuthErrorCode::login_unavailable,
         "Grok 登录账户已变化，请重新验证"},
        {"quarantined", "t", "valid", true, std::nullopt, GrokAuthErrorCode::auth_required, "Grok 登录已失效，请重新登录"},
    };
    for (const auto& c : cases) {
        auto store = s;
        store.verified_at = c.verified_at;
        store.verification_state = c.state;
        store.quarantined = c.quarantined;
        auto r = grant_for_purpose(store, c.lineage);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), GrokAuthError::make(*c.error, c.message)) << c.name;
    }
    EXPECT_EQ(usable_grant(GrokCredentialStore{}).error().message, "请先登录 Grok 订阅账户");
}

TEST_F(GrokBearerTest, ConcurrentDueRequestsRefreshOnce) {
    save(signed_in(10));
    fake.script_token({{200, R"({"access_token":"at-new","expires_in":3600})", std::chrono::milliseconds(300)}});
    std::optional<GrokResult<GrokBearerToken>> a, b;
    std::thread ta(pm::runtime::entering_this_runtime([&] { a = run_sync(resolve_bearer(*manager, std::nullopt, false, std::nullopt)); }));
    std::thread tb(pm::runtime::entering_this_runtime([&] { b = run_sync(resolve_bearer(*manager, std::nullopt, false, std::nullopt)); }));
    ta.join();
    tb.join();
    ASSERT_TRUE(*a) << a->error().message;
    ASSERT_TRUE(*b) << b->error().message;
    EXPECT_EQ((*a)->access_token, "at-new");
    EXPECT_EQ((*b)->access_token, "at-new");
    EXPECT_EQ((*a)->credential_version, 2u);
    EXPECT_EQ(fake.count("/oauth2/token"), 1u);
    auto refresh = fake.requests().back();
    EXPECT_EQ(refresh.body, "grant_type=refresh_token&client_id=client-1&refresh_token=rt-old");
    auto s = stored();
    EXPECT_EQ(s.grant->refresh_token, "rt-old");  // a reply without one keeps the old
    EXPECT_EQ(s.grant->lineage, "lin-1");
    EXPECT_EQ(s.next_credential_version, 3u);
    EXPECT_TRUE(s.grant->last_refresh_at);
    EXPECT_EQ(s.verification_state, "valid");
    // Not due any more: handed out without a request.
    auto again = run_sync(resolve_bearer(*manager, std::nullopt, false, std::nullopt));
    EXPECT_EQ(again->credential_version, 2u);
    EXPECT_EQ(fake.count("/oauth2/token"), 1u);
    auto config = pm::core::read_config_json(home.data_dir() / "config.json");
    EXPECT_EQ((*config)["providerVerifyStatus"]["xai-sub"]["status"], "valid");
    EXPECT_EQ(config->dump().find("at-new"), std::string::npos);
}

TEST_F(GrokBearerTest, RefreshMadeByAnotherProcessUnderTheLockIsReused) {
    save(signed_in(10));
    const auto lock = auth_lock_path(manager->store_path());
    fs::create_directories(lock);
    std::ofstream(lock / "owner") << pm::core::utils::own_lock_owner_record();
    std::optional<GrokResult<GrokBearerToken>> got;
    std::thread t(pm::runtime::entering_this_runtime([&] { got = run_sync(resolve_bearer(*manager, std::nullopt, false, std::nullopt)); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto other = signed_in(3000, 7);
    other.grant->access_token = "at-other";
    save(other);
    fs::remove_all(lock);
    t.join();
    ASSERT_TRUE(*got) << got->error().message;
    EXPECT_EQ((*got)->access_token, "at-other");
    EXPECT_EQ((*got)->credential_version, 7u);
    EXPECT_EQ(fake.count("/oauth2/token"), 0u);
}

TEST_F(GrokBearerTest, RefreshFailures) {
    struct Case {
        const char* name;
        FakeGrokOauth::Reply reply;
        GrokAuthError error;
        bool grant_kept;
        const char* state;
    };
    const Case cases[] = {
        {"invalid_grant", {400, R"({"error":"invalid_grant"})", {}},
         GrokAuthError::http(GrokAuthErrorCode::auth_required, 400, "Grok 登录已失效，请重新登录", false), false,
         "auth_required"},
        {"403", {403, "no", {}},
         GrokAuthError::http(GrokAuthErrorCode::entitlement_required, 403, "账号已登录，但当前订阅、地区或 OAuth 权限不可用",
                             false),
         true, "entitlement_required"},
        {"429", {429, "{}", {}},
         GrokAuthError::http(GrokAuthErrorCode::rate_limited, 429, "Grok 登录刷新请求过多，请稍后再试", true), true, "valid"},
        {"502", {502, "", {}}, GrokAuthError::http(GrokAuthErrorCode::network, 502, "Grok 登录服务暂时不可用", true), true,
         "valid"},
        {"no access token", {200, R"({"access_token":" "})", {}},
         GrokAuthError::make(GrokAuthErrorCode::auth_required, "Grok 登录刷新缺少 access token，请重新登录"), false,
         "auth_required"},
    };
    for (const auto& c : cases) {
        save(signed_in(10));
        fake.script_token({c.reply});
        auto r = run_sync(resolve_bearer(*manager, std::nullopt, false, std::nullopt));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        auto s = stored();
        EXPECT_EQ(s.grant.has_value(), c.grant_kept) << c.name;
        EXPECT_EQ(s.verification_state, c.state) << c.name;
        EXPECT_EQ(s.quarantined, !c.grant_kept) << c.name;
    }
    // After a 403 the grant no longer expires by time, and execution is refused.
    save(signed_in(10));
    fake.script_token({{403, "{}", {}}});
    (void)run_sync(resolve_bearer(*manager, std::nullopt, false, std::nullopt));
    EXPECT_FALSE(stored().grant->expires_at);
    EXPECT_EQ(run_sync(resolve_bearer(*manager, std::nullopt, false, std::nullopt)).error().message,
              "Grok 订阅账户尚未通过模型验证");
    auto verification = run_sync(resolve_bearer(*manager, std::string("lin-1"), false, std::nullopt));
    ASSERT_TRUE(verification);
    EXPECT_EQ(fake.count("/oauth2/token"), 6u);
}

TEST_F(GrokBearerTest, ForcedRecoveryRejectionAndUpstreamReports) {
    save(signed_in(3000, 4));
    // A rejected version that was already replaced: the current bearer, no request.
    auto replaced = run_sync(resolve_bearer(*manager, std::nullopt, true, 3));
    EXPECT_EQ(replaced->credential_version, 4u);
    EXPECT_EQ(fake.count("/oauth2/token"), 0u);
    fake.script_token({{200, R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600})", {}}});
    auto recovered = run_sync(resolve_bearer(*manager, std::nullopt, true, 4));
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_EQ(recovered->credential_version, 5u);
    EXPECT_EQ(stored().grant->refresh_token, "rt-2");
    EXPECT_EQ(fake.count("/oauth2/token"), 1u);

    // Upstream reports: only failures are recorded, only against the current version.
    struct Case {
        std::uint16_t status;
        std::uint64_t version;
        const char* state;
    };
    const Case cases[] = {{200, 5, "valid"}, {404, 5, "valid"}, {429, 4, "valid"},
                          {429, 5, "rate_limited"}, {503, 5, "network_error"}, {403, 5, "entitlement_required"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(run_sync(record_upstream_outcome(*manager, c.version, c.status))) << c.status;
        EXPECT_EQ(stored().verification_state, c.state) << c.status;
    }
    EXPECT_TRUE(run_sync(record_verification_success_for_lineage(*manager, "lin-1")).value());
    EXPECT_EQ(stored().verification_state, "valid");
    EXPECT_FALSE(stored().last_auth_error);
    EXPECT_FALSE(run_sync(record_verification_success_for_lineage(*manager, "lin-9")).value());

    ASSERT_TRUE(run_sync(reject_credential(*manager, 4)));  // an old version: nothing happens
    EXPECT_TRUE(stored().grant);
    ASSERT_TRUE(run_sync(reject_credential(*manager, 5)));
    auto s = stored();
    EXPECT_FALSE(s.grant);
    EXPECT_TRUE(s.quarantined);
    EXPECT_EQ(run_sync(resolve_bearer(*manager, std::nullopt, false, std::nullopt)).error(),
              GrokAuthError::make(GrokAuthErrorCode::auth_required, "Grok 登录已失效，请重新登录"));
    auto status = grok_status_to_json(grok_status_of(*run_sync(manager->load_store_safely())));
    EXPECT_EQ(status["state"], "auth_required");
    EXPECT_EQ(status["hasGrant"], false);
    EXPECT_EQ(status["verified"], false);
    EXPECT_EQ(status["account"].dump(), R"({"email":"a@example.test"})");
    EXPECT_EQ(status["lastError"].dump(),
              R"({"code":"auth_required","message":"Grok 登录已失效，请重新登录","retryable":false})");
    std::vector<std::string> keys;
    for (auto& [k, v] : status.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "hasGrant", "verified", "account", "verifiedAt", "lastError"}));
}

TEST_F(GrokBearerTest, ModelListRefreshesOnceAfter401AndRecordsFailures) {
    save(signed_in(3000));
    fake.script_models({{401, "{}", {}}});
    fake.script_token({{200, R"({"access_token":"at-2","expires_in":3600})", {}}});
    auto list = run_sync(fetch_models_command(*manager));
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ((*list)["data"][1]["id"], "grok-build-0.1");
    auto requests = fake.requests();
    EXPECT_EQ(requests.back().authorization, "Bearer at-2");
    EXPECT_EQ(stored().grant->credential_version, 2u);

    struct Case {
        FakeGrokOauth::Reply reply;
        GrokAuthError error;
        const char* state;
    };
    const Case cases[] = {
        {{404, "{}", {}}, GrokAuthError::http(GrokAuthErrorCode::invalid_response, 404, "Grok 服务拒绝了验证请求", false),
         "verification_error"},
        {{403, "{}", {}},
         GrokAuthError::http(GrokAuthErrorCode::entitlement_required, 403, "账号已登录，但当前订阅、地区或模型不可用", false),
         "entitlement_required"},
        {{200, "not json", {}}, GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 模型列表返回了无效数据"),
         "verification_error"},
    };
    for (const auto& c : cases) {
        save(signed_in(3000));
        fake.script_models({c.reply});
        auto r = run_sync(fetch_models_command(*manager));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(stored().verification_state, c.state);
    }
    // Two 401s: the refreshed credential is quarantined.
    save(signed_in(3000));
    fake.script_models({{401, "{}", {}}, {401, "{}", {}}});
    fake.script_token({{200, R"({"access_token":"at-3","expires_in":3600})", {}}});
    auto rejected = run_sync(fetch_models_command(*manager));
    EXPECT_EQ(rejected.error().code, GrokAuthErrorCode::auth_required);
    EXPECT_TRUE(stored().quarantined);
}
