#include "codex_fixture.hpp"

#include "managed_codex/installed.hpp"
#include "managed_codex/login.hpp"
#include "managed_codex/runner.hpp"
#include "managed_codex/status.hpp"
#include "support/blocking.hpp"

namespace pm::managed_codex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in installed from a signed set through the real pipeline, then run for real.
class CodexRun : public test::CodexHostTest {
protected:
    void SetUp() override {
        publish(stand_in_zip(), stand_in_digest());
        auto installed = download();
        // A failed assertion leaves SetUp here with service still null. GoogleTest runs TearDown
        // even then, which is why that method tests the pointer.
        ASSERT_TRUE(installed) << installed.error();
        service = std::make_shared<ManagedCodexService>(home.data_dir(), settings, http);
    }
    void TearDown() override {
        if (service) {
            // Children are ended before the wait. In the other order a thread following a hanging
            // child would hold up TearDown until the login limit ran out.
            service->end_login_children();
            service->wait_login_threads();
        }
    }
    fs::path codex_home_dir() const { return home.data_dir() / "codex"; }
    void login_mode(const std::string& mode) { test::codex_write_file(codex_home_dir() / "login-mode", mode); }
    std::string child_env() const { return test::codex_read_file(codex_home_dir() / "last-env"); }

    std::shared_ptr<ManagedCodexService> service;
};

// Three runs of the same command differ only in the stored proxy settings, while the test's own
// environment stays as set at the top.
TEST_F(CodexRun, EnvironmentIsRebuiltFromTheAllowList) {
    env.set("SHELL", "/bin/should-not-pass");
    env.set("LANG", "C.UTF-8");
    env.unset("LC_ALL");
    env.set("ALL_PROXY", "socks5://127.0.0.1:9");
    env.set("HTTP_PROXY", "http://127.0.0.1:8");
    auto run = run_codex_capture(data_dir, kLogoutArgs, 30s);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success);
    auto e = child_env();
    EXPECT_EQ(e.find("SHELL="), std::string::npos);
    EXPECT_EQ(e.find("LC_ALL="), std::string::npos) << "unset variables stay absent";
    EXPECT_NE(e.find("LANG=C.UTF-8"), std::string::npos);
    EXPECT_NE(e.find("CODEX_HOME=" + codex_home_dir().string()), std::string::npos);
    EXPECT_NE(e.find("BRANTOVO_RUNTIME_SOURCE=managed-provider"), std::string::npos);
    // No provider proxy: the inherited variables pass, the no-proxy lists gain the loopback names.
    EXPECT_NE(e.find("HTTP_PROXY=http://127.0.0.1:8"), std::string::npos);
    EXPECT_NE(e.find("ALL_PROXY=socks5://127.0.0.1:9"), std::string::npos);
    EXPECT_NE(e.find("NO_PROXY=localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]"), std::string::npos);
    // One argument per line. The override comes before the subcommand, and the quotes around file
    // are part of the argument itself.
    EXPECT_EQ(test::codex_read_file(codex_home_dir() / "last-args"), "-c\ncli_auth_credentials_store=\"file\"\nlogout\n");
    EXPECT_TRUE(fs::is_directory(codex_home_dir() / "logs"));
    EXPECT_TRUE(fs::is_directory(codex_home_dir() / "sessions"));

    // A provider proxy for codex-sub replaces them.
    test::codex_write_file(home.data_dir() / "config.json",
                           R"({"proxySettings":{"enabled":true,"host":"127.0.0.1","port":7777,"protocol":"http"}})");
    // The changed config takes effect on the next run, so the proxy settings are read per run and
    // not kept from the first one.
    ASSERT_TRUE(run_codex_capture(data_dir, kLogoutArgs, 30s));
    e = child_env();
    EXPECT_NE(e.find("HTTPS_PROXY=http://127.0.0.1:7777"), std::string::npos) << e;
    EXPECT_NE(e.find("https_proxy=http://127.0.0.1:7777"), std::string::npos);
    // The inherited SOCKS proxy has to go as well, or a client could still prefer it to the
    // configured one.
    EXPECT_EQ(e.find("ALL_PROXY="), std::string::npos);
    EXPECT_NE(e.find("BRANTOVO_PROXY_INJECTED=1"), std::string::npos);
    // The line feed at the end pins the end of the list: nothing may follow the last loopback
    // name.
    EXPECT_NE(e.find("no_proxy=localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]\n"), std::string::npos);

    // An invalid one: no proxy variable at all.
    test::codex_write_file(home.data_dir() / "config.json",
                           R"({"proxySettings":{"enabled":true,"host":"127.0.0.1","port":7777,"protocol":"ftp"}})");
    // The run itself still succeeds. The inherited HTTP_PROXY and ALL_PROXY are not used as a
    // fallback, although both are still set in this process.
    ASSERT_TRUE(run_codex_capture(data_dir, kLogoutArgs, 30s));
    e = child_env();
    // The leading line feed ties each name to the start of a line, so a longer name that merely
    // ends the same way does not match.
    for (auto name : {"HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "NO_PROXY=", "no_proxy="})
        EXPECT_EQ(e.find(std::string("\n") + name), std::string::npos) << name;
}

// If only the direct child were ended, a grandchild could keep the write ends of the output pipes
// open, and reading to their end would block. The bound of 5 s against a limit of 500 ms shows
// that the call comes back without such a wait.
TEST_F(CodexRun, TimeOutEndsAGrandchildHoldingThePipes) {
    login_mode("hang");
    auto started = std::chrono::steady_clock::now();
    auto run = run_codex_capture(data_dir, kLogoutArgs, 500ms);
    // A timeout is an error of the Result, not a finished run whose success is false.
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "[managed-codex] Codex command timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(CodexRun, StatusFollowsTheCliAndTheStoredDownload) {
    auto status = current_status_blocking(data_dir);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->auth.status, "logged-out");
    EXPECT_EQ(status->auth.error, "Not logged in");
    test::codex_write_file(codex_home_dir() / "auth.json", "{}");
    // Group and others may read the file at first, so the 0600 found below must come from the
    // status call.
    fs::permissions(codex_home_dir() / "auth.json", fs::perms(0644));
    status = current_status_blocking(data_dir);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->auth.status, "valid");
    EXPECT_EQ(status->auth.auth_method, "chatgpt");
    EXPECT_EQ(fs::status(codex_home_dir() / "auth.json").permissions() & fs::perms::mask, fs::perms(0600));
    auto cfg = config();
    EXPECT_EQ(cfg["providerVerifyStatus"]["codex-sub"]["status"], "valid");
    // Only the presence of the key is required; its value is left open.
    EXPECT_TRUE(cfg["providerVerifyStatus"]["codex-sub"].contains("accountEmail"));

    // Output texts of the check.
    EXPECT_EQ(auth_state_from_status_output(true, "Logged in with API key and ChatGPT", "").auth_method, "api-key");
    // Without the "Not logged in" text a failed check counts as invalid, not as logged-out, and
    // its error stays empty.
    auto empty = auth_state_from_status_output(false, "", "");
    EXPECT_EQ(empty.status, "invalid");
    EXPECT_EQ(empty.error, "");
}

TEST(CodexStatusNoInstall, DownloadingRecordsAgeOut) {
    test::TempHome home;
    const std::optional<std::filesystem::path> data_dir = home.data_dir();
    // The two ages enclose the limit: a record of 29 minutes is still believed, one of 31 minutes
    // is taken for an abandoned download.
    for (auto [minutes, kept] : {std::pair{29, true}, std::pair{31, false}}) {
        SCOPED_TRACE(minutes);
        InstallState downloading;
        downloading.status = "downloading";
        downloading.required_version = "0.146.0";
        downloading.platform = std::string(kPlatform);
        downloading.last_checked_at = iso_text(runtime::wall_now() - std::chrono::minutes(minutes));
        downloading.downloaded_bytes = 5;
        nlohmann::ordered_json record = downloading;
        test::codex_write_file(home.data_dir() / "config.json",
                               nlohmann::json{{"managedCodexRuntimeInstall", nlohmann::json::parse(record.dump())}}.dump());
        auto status = current_status_blocking(data_dir);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->runtime_install.status, kept ? "downloading" : "not-installed");
        // With no runtime installed there is no CLI to ask, so the login state is unknown rather
        // than logged-out.
        EXPECT_EQ(status->auth.status, "unknown");
        EXPECT_EQ(status->runtime_path, std::nullopt);
        auto stored = nlohmann::json::parse(test::codex_read_file(home.data_dir() / "config.json"));
        // The aged-out status is also written back, not just returned to the caller.
        EXPECT_EQ(stored["managedCodexRuntimeInstall"]["status"], kept ? "downloading" : "not-installed");
        // The key was not in the file written above. Indexing a missing key would give null, which
        // differs from an empty object, so the status call must have added it.
        EXPECT_EQ(stored["providerVerifyStatus"], nlohmann::json::object());
    }
}

TEST_F(CodexRun, BackgroundLoginGivesTheUrlAndSettles) {
    auto first = managed_codex_login_start(service);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->status, "waiting");
    EXPECT_EQ(first->login_url, "https://auth.example.test/oauth/authorize?state=1");
    // A second start while it runs starts nothing.
    auto second = managed_codex_login_start(service);
    ASSERT_TRUE(second);
    // An equal start time shows that the second call returned the login already under way.
    EXPECT_EQ(second->started_at, first->started_at);
    service->wait_login_threads();
    EXPECT_EQ(service->login_state_snapshot().status, "succeeded");
    auto cfg = config();
    EXPECT_EQ(cfg["managedCodexAuth"]["status"], "valid");

    auto out = managed_codex_logout(data_dir);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->auth.status, "logged-out");
    EXPECT_FALSE(fs::exists(codex_home_dir() / "auth.json"));
    // The same logout is recorded in two vocabularies: logged-out for the login state, invalid for
    // the provider check.
    EXPECT_EQ(config()["providerVerifyStatus"]["codex-sub"]["status"], "invalid");
}

TEST_F(CodexRun, BackgroundLoginEndings) {
    // Only the hanging child meets its limit: the others end on their own, however slowly a
    // loaded machine starts them.
    struct Case { std::string mode; std::string status; std::string error; std::string stored; std::chrono::milliseconds limit; };
    // The live state and the stored one differ: a cancelled or timed-out login is stored as
    // logged-out, and only the token case stores an error. In that case's text the redaction also
    // takes the separator after the secret, which leaves "rejected" directly behind the mark.
    const Case cases[] = {
        {"cancel", "cancelled", "登录已取消，可以重新发起登录。", "logged-out", 60s},
        {"token", "error", "error: refresh_token=<redacted>rejected", "error", 60s},
        {"hang", "error", "登录超时，请重新发起 Codex 登录。", "logged-out", 800ms},
    };
    service->first_result_wait = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        login_mode(c.mode);
        service->login_limit = c.limit;
        auto started = managed_codex_login_start(service);
        ASSERT_TRUE(started) << started.error();
        // The start may return before the child has ended, so its result is not compared with the
        // case; only the settled state is.
        service->wait_login_threads();
        auto state = service->login_state_snapshot();
        EXPECT_EQ(state.status, c.status);
        EXPECT_EQ(state.error, c.error);
        EXPECT_EQ(config()["managedCodexAuth"]["status"], c.stored);
    }
}

TEST_F(CodexRun, BlockingLoginAndNoRuntime) {
    auto status = managed_codex_login_blocking(*service);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->auth.status, "valid");
    login_mode("token");
    auto failed = managed_codex_login_blocking(*service);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "error: refresh_token=<redacted>rejected");

    // Without this record the runtime no longer counts as installed, so a login is refused before
    // it starts.
    fs::remove(root() / "installed.json");
    EXPECT_EQ(managed_codex_login_start(service).error(), "A verified Managed Codex runtime must be available before login");
    EXPECT_EQ(config()["managedCodexAuth"]["status"], "error");
    // Logout needs no runtime: it succeeds and reports that there is no runtime path.
    auto out = managed_codex_logout(data_dir);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->runtime_path, std::nullopt);
}

} // namespace
} // namespace pm::managed_codex
