// Account verification's bookkeeping: the model chosen from the list, and what a sidecar's
// answer does to the store and to the login session of the verified lineage.
#include "grok_auth/verification.hpp"

#include "pm/json.hpp"
#include "support/blocking.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

using namespace pm::grok_auth;
using pm::test::run_sync;

namespace {

class GrokVerificationTest : public pm::test::TempHomeTest {
protected:
    GrokVerificationTest() {
        manager = *service->manager();
    }
    void save_state(std::optional<std::string> state, std::optional<std::string> verified_at = std::nullopt) {
        GrokCredentialStore s;
        s.next_credential_version = 4;
        GrokGrant g;
        g.lineage = "lin-1";
        g.access_token = "at";
        g.refresh_token = "rt";
        g.token_type = "Bearer";
        g.credential_version = 3;
        g.endpoints = {"https://localhost/a", "https://localhost/t"};
        s.grant = g;
        s.account = GrokAccountSummary{"a@example.test", "A"};
        s.verification_state = std::move(state);
        s.verified_at = std::move(verified_at);
        if (s.verification_state == "rate_limited")
            s.last_auth_error = GrokAuthError::http(GrokAuthErrorCode::rate_limited, 429, "slow", true);
        ASSERT_TRUE(write_store_atomic(manager->store_path(), s));
    }
    void add_session(const std::string& id, const std::string& status) {
        DeviceLoginSession s;
        s.session_id = id;
        s.status = status;
        manager->login_sessions.insert_or_assign(id, std::move(s));
    }
    std::string session_status(const std::string& id) { return manager->login_sessions.at(id).status; }
    GrokCredentialStore stored() { return *read_store(manager->store_path()); }

    std::shared_ptr<GrokAuthService> service = std::make_shared<GrokAuthService>(home.data_dir(), nullptr);
    std::shared_ptr<GrokAuthManager> manager;
};

} // namespace

TEST(GrokVerificationRulesTest, ChoosesThePreferredModel) {
    struct Case {
        const char* list;  // null: no list
        const char* model;
    };
    const Case cases[] = {
        {R"({"data":[{"id":"grok-4.3"},{"id":"grok-build-0.1"}]})", "grok-build-0.1"},
        {R"({"data":[{"id":"grok-4.20-multi-agent-0309"},{"id":5},"x"]})", "grok-4.20-multi-agent-0309"},
        {R"({"data":[{"id":"GROK-4.3"},{"id":"other"}]})", "grok-4.5"},
        {R"({"data":[]})", "grok-4.5"},
        {R"({"data":{}})", "grok-4.5"},
        {R"({"models":[{"id":"grok-4.3"}]})", "grok-4.5"},
        {R"([1,2])", "grok-4.5"},
        {nullptr, "grok-4.5"},
    };
    for (const auto& c : cases) {
        std::optional<pm::Json> list;
        if (c.list) list = pm::Json::parse(c.list);
        EXPECT_EQ(choose_verification_model(list), c.model) << (c.list ? c.list : "<none>");
    }
}

TEST_F(GrokVerificationTest, SuccessVerifiesTheLineageAndEndsItsLogin) {
    save_state("validating");
    add_session("lin-1", "validating");
    auto r = run_sync(finalize_bridge_verification(*manager, std::string("grok-4.5"), "lin-1", std::nullopt, true));
    EXPECT_EQ(grok_verification_to_json(r).dump(),
              R"({"success":true,"state":"valid","model":"grok-4.5","account":{"email":"a@example.test","displayName":"A"}})");
    EXPECT_EQ(session_status("lin-1"), "succeeded");
    EXPECT_EQ(manager->login_sessions.at("lin-1").account->email, "a@example.test");
    const auto verified_at = stored().verified_at;
    ASSERT_TRUE(verified_at);
    // Again on a valid store: verifiedAt is not rewritten; a cancelled login stays cancelled.
    add_session("lin-1", "cancelled");
    auto again = run_sync(finalize_bridge_verification(*manager, std::string("grok-4.5"), "lin-1", std::nullopt, true));
    EXPECT_TRUE(again.success);
    EXPECT_EQ(stored().verified_at, verified_at);
    EXPECT_EQ(session_status("lin-1"), "cancelled");
}

TEST_F(GrokVerificationTest, FailuresAndAChangedAccount) {
    struct Case {
        const char* name;
        std::optional<std::string> stored_state;
        std::optional<std::string> sidecar_error;
        const char* state;
        GrokAuthError error;
    };
    const Case cases[] = {
        {"no text", "validating", std::nullopt, "verification_error",
         GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 验证请求失败")},
        {"with text", std::nullopt, std::string("upstream said no"), "verification_error",
         GrokAuthError::make(GrokAuthErrorCode::invalid_response, "upstream said no")},
        {"rate limited kept", "rate_limited", std::string("x"), "rate_limited",
         GrokAuthError::http(GrokAuthErrorCode::rate_limited, 429, "slow", true)},
    };
    for (const auto& c : cases) {
        save_state(c.stored_state);
        add_session("lin-1", "validating");
        auto r = run_sync(finalize_bridge_verification(*manager, std::string("grok-4.5"), "lin-1", c.sidecar_error, false));
        EXPECT_FALSE(r.success) << c.name;
        EXPECT_EQ(r.state, c.state) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(session_status("lin-1"), "error") << c.name;
        EXPECT_EQ(stored().verification_state, c.state) << c.name;
    }
    save_state("validating");
    add_session("lin-2", "validating");
    auto changed = run_sync(finalize_bridge_verification(*manager, std::nullopt, "lin-2", std::nullopt, true));
    EXPECT_FALSE(changed.success);
    EXPECT_EQ(changed.state, "verification_error");
    EXPECT_EQ(changed.error,
              GrokAuthError::make(GrokAuthErrorCode::login_unavailable, "Grok 登录账户已变化，请重新验证"));
    EXPECT_EQ(session_status("lin-2"), "validating");
    EXPECT_EQ(stored().verification_state, "validating");
}
