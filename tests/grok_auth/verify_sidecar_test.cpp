// Account verification through the real supervisor: a stand-in session sidecar asks the
// management API's bearer route for a verification bearer and calls the fake's /v1/responses.
#include "grok_auth/sidecar_bearer.hpp"
#include "grok_auth/verification.hpp"

#include "fakes/grok_oauth.hpp"
#include "management_api/management_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/blocking.hpp"
#include "support/test_pki.hpp"

#include <filesystem>
#include <future>

using namespace pm::grok_auth;
using pm::fakes::FakeGrokOauth;

namespace {

class GrokVerifySidecarTest : public pm::management_api::test::ManagementFixture {
protected:
    void SetUp() override {
        pki = pm::test::make_loopback_pki(home_.path() / "pki");
        fake = std::make_unique<FakeGrokOauth>(pki);
        // The sidecar is a child: it finds the API and trusts the test's CA through the
        // environment it inherits.
        env.set("PELLOMARIX_GROK_API_URL", fake->origin());
        env.set("NODE_EXTRA_CA_CERTS", pki.ca_cert.string());
        auto curl = std::make_shared<pm::net::CurlHttpClient>();
        curl->set_extra_ca_file(pki.ca_cert);
        curl->set_default_proxy(pm::net::ProxySettings{});
        service = std::make_shared<GrokAuthService>(home_.data_dir(), curl, nullptr,
                                                    grok_settings({fake->origin(), "localhost", "", fake->origin()}));
        ManagementFixture::SetUp();
        manager = *service->manager();
        SetUpStore();
    }
    // A signed-in account waiting for its verification.
    void SetUpStore() {
        GrokCredentialStore s;
        s.next_credential_version = 2;
        GrokGrant g;
        g.lineage = "lin-v";
        g.access_token = "at-verify-secret";
        g.refresh_token = "rt-verify-secret";
        g.token_type = "Bearer";
        g.credential_version = 1;
        g.endpoints = {fake->origin() + "/oauth2/auth", fake->origin() + "/oauth2/token"};
        s.grant = g;
        s.verification_state = "validating";
        ASSERT_TRUE(write_store_atomic(manager->store_path(), s));
        DeviceLoginSession login;
        login.session_id = "lin-v";
        login.status = "validating";
        manager->login_sessions.insert_or_assign("lin-v", std::move(login));
    }
    void shape(pm::management_api::ManagementServices& services) override {
        hand_over_sidecars_ = true;
        services.grok = grok_credential_source(service);
    }

    pm::test::TestPki pki;
    std::unique_ptr<FakeGrokOauth> fake;
    pm::test::ScopedEnv env;
    std::shared_ptr<GrokAuthService> service;
    std::shared_ptr<GrokAuthManager> manager;
};

} // namespace

TEST_F(GrokVerifySidecarTest, OneModelCallVerifiesTheAccount) {
    auto result = pm::management_api::test::run(verify_account(*manager, sidecars_));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->success) << grok_verification_to_json(*result).dump();
    EXPECT_EQ(result->state, "valid");
    EXPECT_EQ(result->model, "grok-build-0.1");
    // The runtime's folder lies in the data folder: its owner's alone, as every folder made there.
    EXPECT_EQ(std::filesystem::status(manager->data_dir() / "verification-workspace").permissions(),
              std::filesystem::perms::owner_all);
    EXPECT_EQ(manager->login_sessions.at("lin-v").status, "succeeded");
    auto stored = *read_store(manager->store_path());
    EXPECT_EQ(stored.verification_state, "valid");
    EXPECT_TRUE(stored.verified_at);
    bool asked = false;
    for (const auto& r : fake->requests())
        if (r.path == "/v1/responses") {
            asked = true;
            EXPECT_EQ(r.authorization, "Bearer at-verify-secret");
            EXPECT_NE(r.body.find("\"model\":\"grok-build-0.1\""), std::string::npos);
        }
    EXPECT_TRUE(asked);
}

TEST_F(GrokVerifySidecarTest, EachAnswerOfTheVerificationRuntime) {
    struct Case {
        const char* mode;
        const char* error_text;  // the stand-in's failure text, if any
        bool success;
        const char* message;     // the result's error message when it failed
    };
    const Case cases[] = {
        {"success", nullptr, true, nullptr},
        {"status500", nullptr, true, nullptr},  // any status with a readable body counts
        {"fail", "model refused", false, "model refused"},
        {"fail", nullptr, false, "Grok 验证请求失败"},
        {"malformed", nullptr, false, "Grok 验证运行时返回了无效结果"},
        {"close", nullptr, false, "无法连接 Grok 验证运行时"},
        {"delay", nullptr, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.error_text ? " with text" : ""));
        SetUpStore();
        standin_.control("GROK_VERIFY", c.mode);
        if (c.error_text) standin_.control("GROK_VERIFY_ERROR", c.error_text);
        else standin_.clear("GROK_VERIFY_ERROR");
        standin_.control("GROK_VERIFY_DELAY_MS", "50");
        auto result = pm::management_api::test::run(verify_account(*manager, sidecars_));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->success, c.success) << grok_verification_to_json(*result).dump();
        if (c.success) {
            EXPECT_EQ(result->state, "valid");
        } else {
            ASSERT_TRUE(result->error.has_value());
            EXPECT_EQ(result->error->message, c.message);
            EXPECT_NE(read_store(manager->store_path())->verification_state, "valid");
        }
    }
}

TEST_F(GrokVerifySidecarTest, ALogoutDuringADelayedAnswerWins) {
    standin_.control("GROK_VERIFY", "delay");
    standin_.control("GROK_VERIFY_DELAY_MS", "1500");
    auto verifying = std::async(std::launch::async, pm::runtime::entering_this_runtime([&] { return pm::management_api::test::run(verify_account(*manager, sidecars_)); }));
    ASSERT_TRUE(pm::test::eventually([&] {
        for (const auto& e : standin_.entries_of("request"))
            if (e.value("path", "") == "/api/grok/verify") return true;
        return false;
    }, std::chrono::seconds(20)));
    ASSERT_TRUE(pm::management_api::test::run(manager->logout()));
    auto result = verifying.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(result->success);
    auto stored = *read_store(manager->store_path());
    EXPECT_FALSE(stored.grant.has_value());
    EXPECT_NE(stored.verification_state, "valid");
}
