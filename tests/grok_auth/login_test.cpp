// Device sign-in against the loopback fake of the sign-in service: start, the poller's outcomes,
// the saved grant and its projection, cancellation and logout.
#include "grok_auth/manager.hpp"
#include "grok_auth/projection.hpp"

#include "core/config_io.hpp"
#include "fakes/grok_oauth.hpp"
#include "net/http_client.hpp"
#include "pm/json.hpp"
#include "support/blocking.hpp"
#include "support/temp_home.hpp"
#include "support/test_pki.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace pm::grok_auth;
using pm::fakes::FakeGrokOauth;
using pm::test::eventually;
using pm::test::run_sync;

namespace {

std::string login_test_read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class GrokLoginTest : public pm::test::TempHomeTest {
protected:
    // The fixture's program time; a test that needs another scale asks for it with use_scale(),
    // and what it starts from then on runs on a runtime of its own.
    pm::test::ScopedRuntime runtime_{0.002};  // a 5 s interval lasts 10 ms
    std::optional<pm::test::ScopedRuntime> own_time_;
    void use_scale(double scale) { own_time_.emplace(scale); }

    GrokLoginTest() : pki(pm::test::make_loopback_pki(home.path() / "pki")), fake(pki) {
        curl->set_extra_ca_file(pki.ca_cert);
        curl->set_default_proxy(pm::net::ProxySettings{});
        service = std::make_shared<GrokAuthService>(home.data_dir(), curl, nullptr, settings_at(fake.origin()));
        manager = *service->manager();
    }
    static GrokSettings settings_at(std::string auth_url) {
        return grok_settings({std::move(auth_url), "localhost", "00000000-0000-4000-8000-000000000001", ""});
    }
    std::string status_of(const std::string& id) {
        auto view = run_sync(manager->login_status(id));
        return view ? (*view)["status"].get<std::string>() : "<gone>";
    }
    pm::Json xai_record() {
        auto config = pm::core::read_config_json(home.data_dir() / "config.json");
        return config->value("providerVerifyStatus", pm::Json::object()).value("xai-sub", pm::Json());
    }

    pm::test::TestPki pki;
    FakeGrokOauth fake;
    std::shared_ptr<pm::net::CurlHttpClient> curl = std::make_shared<pm::net::CurlHttpClient>();
    std::shared_ptr<GrokAuthService> service;
    std::shared_ptr<GrokAuthManager> manager;
};

} // namespace

TEST_F(GrokLoginTest, ApprovedLoginSavesTheGrantAndProjectsIt) {
    fake.set_device_code({200, fake.device_code_body(600, 45), {}});
    fake.script_token({{400, R"({"error":"authorization_pending"})", {}},
                       {400, R"({"error":"slow_down"})", {}},
                       {200, FakeGrokOauth::token_body("at-fake-secret", "rt-fake-secret", 3600, " a@example.test "), {}}});
    const auto before = grok_unix_now();
    auto view = run_sync(manager->start_device_login());
    ASSERT_TRUE(view) << view.error().message;
    const std::string id = (*view)["sessionId"];
    EXPECT_EQ((*view)["status"], "waiting");
    EXPECT_EQ((*view)["pollIntervalSeconds"], 30);
    EXPECT_EQ((*view)["userCode"], "ABCD-EFGH");
    EXPECT_GE((*view)["expiresAt"].get<std::int64_t>(), before + 600);
    EXPECT_FALSE(view->contains("deviceCode"));
    EXPECT_EQ(view->dump().find("dev-code-secret"), std::string::npos);

    // A second start while one waits returns the same login and asks nothing.
    auto again = run_sync(manager->start_device_login());
    EXPECT_EQ((*again)["sessionId"], id);
    EXPECT_EQ(fake.count("/oauth2/device/code"), 1u);

    ASSERT_TRUE(eventually([&] { return status_of(id) == "validating"; }, std::chrono::seconds(20)));
    auto done = *run_sync(manager->login_status(id));
    EXPECT_FALSE(done.contains("userCode"));
    EXPECT_EQ(done["pollIntervalSeconds"], 30);
    EXPECT_EQ(fake.count("/oauth2/token"), 3u);
    auto token_requests = fake.requests();
    EXPECT_EQ(token_requests.back().body,
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=00000000-0000-4000-8000-"
              "000000000001&device_code=dev-code-secret");

    auto store = read_store(manager->store_path());
    ASSERT_TRUE(store && store->grant);
    EXPECT_EQ(store->grant->lineage, id);
    EXPECT_EQ(store->grant->access_token, "at-fake-secret");
    EXPECT_EQ(store->grant->credential_version, 1u);
    EXPECT_EQ(store->next_credential_version, 2u);
    EXPECT_EQ(store->verification_state, "validating");
    EXPECT_EQ(store->account->email, "a@example.test");
    struct stat st {};
    ASSERT_EQ(::stat(manager->store_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The session turns "validating" before the new store is projected.
    ASSERT_TRUE(eventually([&] { return xai_record().is_object(); }));
    auto record = xai_record();
    EXPECT_EQ(record["status"], "invalid");
    EXPECT_EQ(record["invalidReason"], "unknown");
    EXPECT_EQ(record["accountEmail"], "a@example.test");
    const auto config_text = login_test_read(home.data_dir() / "config.json");
    EXPECT_EQ(config_text.find("fake-secret"), std::string::npos);

    // Cancelling the validating login takes its grant back out.
    ASSERT_TRUE(run_sync(manager->cancel_login(id)));
    EXPECT_EQ(status_of(id), "cancelled");
    auto cleared = read_store(manager->store_path());
    EXPECT_FALSE(cleared->grant);
    EXPECT_FALSE(cleared->account);
    EXPECT_EQ(cleared->next_credential_version, 3u);
    EXPECT_TRUE(xai_record().is_null());
}

TEST_F(GrokLoginTest, PollerEndings) {
    struct Case {
        const char* name;
        std::vector<FakeGrokOauth::Reply> replies;
        long long expires_in;
        const char* status;
        GrokAuthError error;
    };
    const Case cases[] = {
        {"denied", {{400, R"({"error":"access_denied"})", {}}}, 600, "error",
         GrokAuthError::make(GrokAuthErrorCode::login_denied, "你已拒绝 Grok 登录授权")},
        {"expired by the service", {{400, R"({"error":"expired_token"})", {}}}, 600, "expired",
         GrokAuthError::make(GrokAuthErrorCode::login_expired, "Grok 登录验证码已过期，请重新登录")},
        {"other error", {{400, R"({"error":"invalid_client"})", {}}}, 600, "error",
         GrokAuthError::http(GrokAuthErrorCode::login_unavailable, 400,
                             "Grok 登录服务当前不接受此客户端，请更新Pellomarix或稍后再试", false)},
        {"429 without an oauth error", {{429, "{}", {}}}, 600, "error",
         GrokAuthError::http(GrokAuthErrorCode::login_unavailable, 429,
                             "Grok 登录服务当前不接受此客户端，请更新Pellomarix或稍后再试", false)},
        {"granted without refresh token", {{200, R"({"access_token":"a","refresh_token":"  "})", {}}}, 600, "error",
         GrokAuthError::make(GrokAuthErrorCode::invalid_response, "Grok 登录成功响应缺少可续期凭据")},
        {"503 until expiry", std::vector<FakeGrokOauth::Reply>(400, {503, "", {}}), 2, "error",
         GrokAuthError::http(GrokAuthErrorCode::login_unavailable, 503, "Grok 登录服务暂时不可用", true)},
    };
    for (const auto& c : cases) {
        fake.set_device_code({200, fake.device_code_body(c.expires_in, 1), {}});
        fake.script_token(c.replies);
        use_scale(std::string(c.name) == "503 until expiry" ? 0.05 : 0.002);
        auto view = run_sync(manager->start_device_login());
        ASSERT_TRUE(view) << c.name;
        const std::string id = (*view)["sessionId"];
        ASSERT_TRUE(eventually([&] { return status_of(id) != "waiting"; }, std::chrono::seconds(20))) << c.name;
        auto end = *run_sync(manager->login_status(id));
        EXPECT_EQ(end["status"], c.status) << c.name;
        EXPECT_EQ(end["error"].dump(), grok_error_to_json(c.error).dump()) << c.name;
        EXPECT_FALSE(fs::exists(manager->store_path())) << c.name;
    }
}

TEST_F(GrokLoginTest, StartFailuresAndUnknownSessions) {
    struct Case {
        const char* name;
        FakeGrokOauth::Reply discovery;
        FakeGrokOauth::Reply device;
        std::string message;
    };
    const std::string good_device = fake.device_code_body(600, 0);
    const std::string good_discovery = R"({"authorization_endpoint":")" + fake.origin() + R"(/a","token_endpoint":")" +
                                       fake.origin() + R"(/oauth2/token"})";
    const Case cases[] = {
        {"http issuer", {200, R"({"issuer":"http://localhost/","authorization_endpoint":"https://localhost/a","token_endpoint":"https://localhost/t"})", {}},
         {200, good_device, {}}, "Grok 登录服务返回了不安全地址"},
        {"discovery 500", {500, "{}", {}}, {200, good_device, {}}, "Grok 登录服务暂时不可用"},
        {"discovery garbage", {200, "nope", {}}, {200, good_device, {}}, "Grok 登录服务返回了无效配置"},
        {"off-domain token endpoint", {200, R"({"authorization_endpoint":"https://localhost/a","token_endpoint":"https://elsewhere.test/t"})", {}},
         {200, good_device, {}}, "Grok 登录服务返回了非 localhost 地址"},
        {"device without interval", {200, good_discovery, {}},
         {200, R"({"device_code":"d","user_code":"u","verification_uri":"https://localhost/v","verification_uri_complete":"https://localhost/v?c","expires_in":600})", {}},
         "Grok 登录服务返回了无效登录信息"},
        {"device expires_in 0", {200, good_discovery, {}}, {200, fake.device_code_body(0, 5), {}},
         "Grok 登录服务返回了不完整登录信息"},
        {"device 403", {200, good_discovery, {}}, {403, "{}", {}},
         "Grok 登录服务当前不接受此客户端，请更新Pellomarix或稍后再试"},
    };
    for (const auto& c : cases) {
        fake.set_discovery(c.discovery);
        fake.set_device_code(c.device);
        auto view = run_sync(manager->start_device_login());
        ASSERT_FALSE(view) << c.name;
        EXPECT_EQ(view.error().message, c.message) << c.name;
    }
    // No discovery issuer, interval 0: accepted, polled every second.
    fake.set_discovery({200, good_discovery, {}});
    fake.set_device_code({200, good_device, {}});
    auto view = run_sync(manager->start_device_login());
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ((*view)["pollIntervalSeconds"], 1);

    auto missing = run_sync(manager->login_status("no-such-session"));
    EXPECT_EQ(missing.error(), GrokAuthError::make(GrokAuthErrorCode::login_expired, "Grok 登录会话不存在或已过期"));
    EXPECT_EQ(run_sync(manager->cancel_login("no-such-session")).error().code, GrokAuthErrorCode::login_expired);

    // Settings without a reachable service: the network message.
    ASSERT_TRUE(run_sync(manager->cancel_login((*view)["sessionId"])));
    auto elsewhere = std::make_shared<GrokAuthManager>(
        home.data_dir(), curl, nullptr, settings_at("https://localhost:" + std::to_string(pm::test::closed_port())));
    auto offline = run_sync(elsewhere->start_device_login());
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error(), GrokAuthError::make(GrokAuthErrorCode::network, "Grok 网络连接失败：无法连接服务"));
}

TEST_F(GrokLoginTest, LogoutCancelsWaitingLoginAndRewritesTheStore) {
    use_scale(0.2);  // the poller sleeps while we log out
    auto view = run_sync(manager->start_device_login());
    ASSERT_TRUE(view);
    const std::string id = (*view)["sessionId"];
    ASSERT_TRUE(run_sync(manager->logout()));
    auto after = *run_sync(manager->login_status(id));
    EXPECT_EQ(after["status"], "cancelled");
    EXPECT_FALSE(after.contains("error"));
    auto store = read_store(manager->store_path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->next_credential_version, 2u);
    EXPECT_FALSE(store->grant);
    EXPECT_EQ(manager->login_generation.load(), 2u);

    // The cancelled poller never polls, and a registration with the old generation is refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(fake.count("/oauth2/token"), 0u);
    DeviceLoginSession late;
    late.session_id = "late";
    late.status = "waiting";
    auto refused = run_sync(manager->register_login_session_if_current(late, 1));
    EXPECT_EQ(refused.error(), GrokAuthError::make(GrokAuthErrorCode::login_cancelled, "Grok 登录已被退出操作取消"));
    EXPECT_EQ(run_sync(manager->login_status("late")).error().code, GrokAuthErrorCode::login_expired);
}

TEST_F(GrokLoginTest, CorruptStoreIsRebuiltQuarantinedAndProjected) {
    fs::create_directories(manager->store_path().parent_path());
    std::ofstream(home.data_dir() / "config.json") << R"({"providerVerifyStatus":{"xai-sub":{"status":"valid"}}})";
    std::ofstream(manager->store_path()) << R"({"schemaVersion":2,"nextCredentialVersion":1})";
    auto store = run_sync(manager->load_store_safely());
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_TRUE(store->quarantined);
    EXPECT_EQ(store->verification_state, "auth_required");
    EXPECT_EQ(store->last_auth_error,
              GrokAuthError::make(GrokAuthErrorCode::store_corrupt, "Grok 登录凭据版本不受支持，请重新登录"));
    EXPECT_EQ(read_store(manager->store_path()), *store);
    int corrupt_copies = 0;
    for (auto& e : fs::directory_iterator(manager->store_path().parent_path()))
        corrupt_copies += e.path().filename().string().rfind("grok-oauth.corrupt-", 0) == 0;
    EXPECT_EQ(corrupt_copies, 1);
    auto config = pm::core::read_config_json(home.data_dir() / "config.json");
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)["providerVerifyStatus"], pm::Json::object());
}
