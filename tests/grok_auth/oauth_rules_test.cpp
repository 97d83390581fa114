// The pure halves of the Grok OAuth client: the endpoint check, the token reply and the grant
// built from it, the account read from the ID token, the error mapping.
#include "grok_auth/oauth.hpp"

#include "pm/base64.hpp"
#include "runtime/runtime.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace pm::grok_auth;

TEST(GrokOauthRulesTest, EndpointCheck) {
    const std::string off = "Grok 登录服务返回了非 x.ai 地址";
    struct Case {
        const char* address;
        const char* error;  // null: passes
    };
    const Case cases[] = {
        {"https://x.ai/token", nullptr},
        {"https://auth.x.ai/oauth2/token", nullptr},
        {"https://a.b.c.x.ai:8443/p?q=1", nullptr},
        {"HTTPS://AUTH.X.AI/token", nullptr},
        {"https://user:pw@auth.x.ai/", nullptr},
        {"https://evilx.ai/token", off.c_str()},
        {"https://x.ai.evil.test/token", off.c_str()},
        {"https://.x.ai/", off.c_str()},
        {"http://auth.x.ai/token", "Grok 登录服务返回了不安全地址"},
        {"ftp://auth.x.ai/token", "Grok 登录服务返回了不安全地址"},
        {"https://127.0.0.1/token", off.c_str()},
        {"https://[::1]/token", off.c_str()},
        {"https:///path", off.c_str()},
        {"auth.x.ai/token", "Grok 登录服务返回了无效地址"},
        {"", "Grok 登录服务返回了无效地址"},
        {"https://auth x.ai/", "Grok 登录服务返回了无效地址"},
    };
    for (const auto& c : cases) {
        auto r = validate_xai_https_endpoint(c.address, "x.ai");
        if (!c.error) {
            EXPECT_TRUE(r) << c.address << ": " << r.error().message;
            continue;
        }
        ASSERT_FALSE(r) << c.address;
        EXPECT_EQ(r.error(), GrokAuthError::make(GrokAuthErrorCode::invalid_response, c.error)) << c.address;
    }
    EXPECT_TRUE(validate_xai_https_endpoint("https://localhost:4443/t", "localhost"));
}

TEST(GrokOauthRulesTest, TokenReplyAndGrant) {
    EXPECT_FALSE(parse_token_response(R"({"access_token":"a"})", true));
    EXPECT_TRUE(parse_token_response(R"({"access_token":"a"})", false));
    EXPECT_FALSE(parse_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":-1})", true));
    EXPECT_FALSE(parse_token_response(R"({"access_token":"a","access_token":"b","refresh_token":"r"})", true));
    EXPECT_FALSE(parse_token_response("[]", true));

    pm::test::ScopedRuntime clock({.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); }});
    ValidatedOauthEndpoints endpoints{"https://auth.x.ai/a", "https://auth.x.ai/t"};
    auto plain = parse_token_response(R"({"access_token":"a","refresh_token":"r"})", true);
    auto g = grant_from_token_response(*plain, endpoints, 5, "lin");
    EXPECT_EQ(g.token_type, "Bearer");
    EXPECT_EQ(g.issued_at, 1000);
    EXPECT_FALSE(g.expires_at);
    EXPECT_FALSE(g.expires_in);
    EXPECT_EQ(g.credential_version, 5u);
    EXPECT_EQ(g.lineage, "lin");
    EXPECT_EQ(g.endpoints, endpoints);

    auto timed = parse_token_response(
        R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":3600,"id_token":"i"})", true);
    g = grant_from_token_response(*timed, endpoints, 1, "");
    EXPECT_EQ(g.expires_at, 4600);
    EXPECT_EQ(g.expires_in, 3600u);
    EXPECT_EQ(g.token_type, "bearer");
    EXPECT_EQ(g.id_token, "i");

    TokenResponse huge{"a", "r", std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::max()};
    EXPECT_EQ(grant_from_token_response(huge, endpoints, 1, "").expires_at, std::numeric_limits<std::int64_t>::max());
    huge.expires_in = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(grant_from_token_response(huge, endpoints, 1, "").expires_at);
}

TEST(GrokOauthRulesTest, AccountFromIdToken) {
    auto token = [](const std::string& payload) { return "h." + pm::base64url_encode_unpadded(payload) + ".s"; };
    struct Case {
        std::optional<std::string> token;
        std::optional<GrokAccountSummary> want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"nodots", std::nullopt},
        {token(R"({"email":"  a@b.test ","name":"Ann"})"), GrokAccountSummary{"a@b.test", "Ann"}},
        {token(R"({"preferred_username":"ann"})"), GrokAccountSummary{std::nullopt, "ann"}},
        {token(R"({"name":"  ","preferred_username":"ann","email":5})"), GrokAccountSummary{std::nullopt, "ann"}},
        {token(R"({"sub":"1"})"), std::nullopt},
        {"h." + pm::base64url_encode(R"({"email":"a@b.test"})") + ".s", std::nullopt},
        {"h.!!!.s", std::nullopt},
        {"h." + pm::base64url_encode_unpadded("not json") + ".s", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(account_summary_from_id_token(c.token), c.want) << c.token.value_or("<none>");
}

TEST(GrokOauthRulesTest, ErrorMappingAndForm) {
    struct Case {
        std::uint16_t status;
        GrokAuthErrorCode code;
        bool retryable;
    };
    const Case cases[] = {{429, GrokAuthErrorCode::rate_limited, true},
                          {500, GrokAuthErrorCode::login_unavailable, true},
                          {599, GrokAuthErrorCode::login_unavailable, true},
                          {400, GrokAuthErrorCode::login_unavailable, false},
                          {302, GrokAuthErrorCode::login_unavailable, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(http_error(c.status, "m"), GrokAuthError::http(c.code, c.status, "m", c.retryable)) << c.status;
    }
    EXPECT_EQ(network_error({pm::net::HttpErrorKind::TimedOut, "x"}).message, "Grok 网络连接失败：请求超时");
    EXPECT_EQ(network_error({pm::net::HttpErrorKind::Connect, "x"}).message, "Grok 网络连接失败：无法连接服务");
    EXPECT_EQ(network_error({pm::net::HttpErrorKind::Other, "x"}),
              GrokAuthError::make(GrokAuthErrorCode::network, "Grok 网络连接失败：网络错误"));
    EXPECT_EQ(grok_form_body({{"client_id", "c-1"}, {"scope", kGrokScope}}),
              "client_id=c-1&scope=openid+profile+email+offline_access+grok-cli%3Aaccess+api%3Aaccess");
}
