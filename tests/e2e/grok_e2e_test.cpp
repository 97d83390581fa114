// Grok sign-in in the running program against the HTTPS fake of xAI (trusted through the extra
// CA file): device login, verification through a short-lived sidecar, an execution bearer handed
// to a stand-in session sidecar through the management API's route, its rejection, logout, and a
// corrupt credential file read by the status command. No token of the fake's reaches the log.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "fakes/grok_oauth.hpp"
#include "net/loopback_client.hpp"
#include "net/websocket_client.hpp"
#include "support/test_pki.hpp"

#include <fstream>

namespace fs = std::filesystem;
using namespace pm;
using fakes::FakeGrokOauth;
using test::Program;
using test::read_file;
using namespace std::chrono_literals;

namespace {

// One test walks a single sign-in through its whole life in a separate process, and each stage
// builds on the state the one before it left. Commands travel over the page socket through invoke,
// while bearer requests are posted to the session sidecar, which passes them to the management
// API. The coroutine ends by asking the program to exit, and the checks on the log come after
// that. Inside the coroutine failures are EXPECT plus co_return, because ASSERT's plain return
// does not compile there.
constexpr const char* kAccess = "at-e2e-secret-7f3a";
// Both tokens contain "e2e-secret", so the one search of config.json at the end covers the two of
// them.
constexpr const char* kRefresh = "rt-e2e-secret-91c2";

TEST(GrokEndToEnd, LoginVerifyBearerRejectLogoutAndACorruptStore) {
    test::TempHome home;
    auto pki = test::make_loopback_pki(home.path() / "pki");
    FakeGrokOauth fake(pki);
    fake.set_device_code({200, fake.device_code_body(600, 5), {}});
    // In the device flow authorization_pending means "ask again", so the login has to survive one
    // 400 before the second answer brings the tokens.
    fake.script_token({{400, R"({"error":"authorization_pending"})", {}},
                       {200, FakeGrokOauth::token_body(kAccess, kRefresh, 3600, "e2e@example.test"), {}}});
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    auto out = home.path() / "stdout.txt";
    // The CA path is given twice because Node.js reads only its own variable, NODE_EXTRA_CA_CERTS.
    // Sign-in and API share the fake's origin, so its request counts cover both.
    Program program(home.path(), out,
                    {"PELLOMARIX_GROK_AUTH_URL=" + fake.origin(), "PELLOMARIX_GROK_API_URL=" + fake.origin(),
                     "PELLOMARIX_GROK_DOMAIN=localhost", "PELLOMARIX_GROK_CLIENT_ID=00000000-0000-4000-8000-0000000000e2",
                     "PELLOMARIX_EXTRA_CA_FILE=" + pki.ca_cert.string(), "NODE_EXTRA_CA_CERTS=" + pki.ca_cert.string(),
                     "PELLOMARIX_STANDIN_TEST=1", "DBUS_SESSION_BUS_ADDRESS="},
                    true);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto [port, token] = *address;

    // The coroutine reaches its captures through this temporary lambda, which lives until the end
    // of the statement; block_on has to finish the coroutine within it.
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connection = co_await test::connect_page(port, token);
        if (!connection) co_return;
        auto& ws = *connection->socket;
        auto& page = connection->page;
        auto invoke = [&](std::string command, Json args = Json::object()) {
            return page.call(std::move(command), std::move(args));
        };
        // The stand-in session sidecar asks the management API as the runtime would.
        net::LoopbackClient client;
        // Gives the management API's answer wrapped as status and body, so callers look at
        // ["body"]["ok"]. A failed post is recorded here and gives null, whose members read as
        // null, so the caller's checks fail too.
        auto ask_bearer = [&](std::uint16_t sidecar, Json body) -> runtime::awaitable<Json> {
            Json ask = {{"method", "POST"}, {"path", "/api/grok/bearer"}, {"body", std::move(body)}};
            auto reply = co_await client.post(sidecar, "/__test/management", "application/json", ask.dump(), 30s);
            EXPECT_TRUE(reply) << (reply ? "" : reply.error());
            if (!reply) co_return Json();
            co_return Json::parse(reply->body, nullptr, false);
        };

        auto started = co_await invoke("cmd_grok_login_start");
        EXPECT_EQ(started["result"]["status"], "waiting") << started.dump();
        // Without a session id there is nothing to poll. Leaving early also skips the exit request
        // at the end.
        if (!started["result"]["sessionId"].is_string()) co_return;
        EXPECT_EQ(started["result"]["userCode"], "ABCD-EFGH");
        std::string lineage = started["result"]["sessionId"];
        Json state;
        // At most 200 pauses of 50 ms, about 10 s plus the calls. Any status but "waiting" ends
        // the loop, an error included, and the check below prints it.
        for (int i = 0; i < 200; ++i) {
            state = co_await invoke("cmd_grok_login_status", {{"sessionId", lineage}});
            if (state["result"]["status"] != "waiting") break;
            co_await runtime::sleep_for_real(50ms);
        }
        // Holding tokens is not yet being verified: the login stops here until the verify command
        // runs.
        EXPECT_EQ(state["result"]["status"], "validating") << state.dump();

        auto verified = co_await invoke("cmd_grok_verify_account");
        EXPECT_EQ(verified["result"]["success"], true) << verified.dump();
        auto status = co_await invoke("cmd_grok_auth_status");
        EXPECT_EQ(status["result"]["verified"], true) << status.dump();
        // Read from disk, to show that the outcome was saved and not just held in memory.
        auto config = Json::parse(read_file(home.data_dir() / "config.json"));
        EXPECT_EQ(config["providerVerifyStatus"]["xai-sub"]["status"], "valid") << config.dump();

        // An execution bearer for a live session sidecar, through the route.
        auto ensured = co_await invoke("cmd_ensure_session_sidecar", {{"sessionId", "grok-e2e-session"},
                                                                       {"workspacePath", workspace.string()},
                                                                       {"ownerType", "tab"},
                                                                       {"ownerId", "tab-1"}});
        EXPECT_TRUE(ensured["result"]["port"].is_number()) << ensured.dump();
        if (!ensured["result"]["port"].is_number()) co_return;
        auto sidecar = ensured["result"]["port"].get<std::uint16_t>();
        auto bearer = co_await ask_bearer(sidecar, {{"sessionId", "grok-e2e-session"}});
        EXPECT_EQ(bearer["status"], 200) << bearer.dump();
        EXPECT_EQ(bearer["body"]["ok"], true) << bearer.dump();
        EXPECT_EQ(bearer["body"]["accessToken"], kAccess);
        // Kept because a rejection has to name the version of the credential it rejects.
        auto version = bearer["body"]["credentialVersion"];
        // Another session's name is refused: the generation is not that session's.
        auto foreign = co_await ask_bearer(sidecar, {{"sessionId", "another-session"}});
        EXPECT_EQ(foreign["body"]["ok"], false) << foreign.dump();

        // Rejected by the runtime: quarantined, no more bearers.
        auto rejected = co_await ask_bearer(sidecar, {{"sessionId", "grok-e2e-session"}, {"reason", "reject"},
                                                      {"rejectedCredentialVersion", version}});
        // Here ok means that the rejection was accepted, not that a bearer was granted.
        EXPECT_EQ(rejected["body"]["ok"], true) << rejected.dump();
        auto refused = co_await ask_bearer(sidecar, {{"sessionId", "grok-e2e-session"}});
        EXPECT_EQ(refused["body"]["ok"], false) << refused.dump();
        // A refusal must leave the member out altogether.
        EXPECT_FALSE(refused["body"].contains("accessToken"));
        auto after_reject = co_await invoke("cmd_grok_auth_status");
        EXPECT_EQ(after_reject["result"]["verified"], false) << after_reject.dump();

        auto logout = co_await invoke("cmd_grok_logout");
        EXPECT_TRUE(logout.contains("result")) << logout.dump();
        auto signed_out = co_await invoke("cmd_grok_auth_status");
        // The rejection had already made verified false, so only hasGrant can show what the logout
        // did.
        EXPECT_EQ(signed_out["result"]["hasGrant"], false) << signed_out.dump();

        // A credential file broken on disk is moved aside and read as needing a new sign-in.
        auto store = home.data_dir() / "credentials" / "grok-oauth.json";
        // The temporary stream closes at the end of this statement, so the broken text is on disk
        // before the next command reads it.
        std::ofstream(store, std::ios::trunc) << "{ broken";
        auto corrupt = co_await invoke("cmd_grok_auth_status");
        EXPECT_EQ(corrupt["result"]["state"], "auth_required") << corrupt.dump();
        EXPECT_EQ(corrupt["result"]["lastError"]["code"], "store_corrupt") << corrupt.dump();
        bool moved = false;
        // rfind from position 0 is a prefix test; the rest of the name is left open.
        for (const auto& e : fs::directory_iterator(store.parent_path()))
            moved = moved || e.path().filename().string().rfind("grok-oauth.corrupt-", 0) == 0;
        EXPECT_TRUE(moved);
        // Must come last, as every command above needs the program running.
        EXPECT_TRUE(co_await ws.send_text(R"({"tray":"exit"})"));
    }());
    auto code = program.wait_exit(30s);
    ASSERT_TRUE(code) << "the program did not exit";

    auto log = test::read_unified_log(home.data_dir()) + read_file(out);
    // An empty log would let the searches for secrets below pass without proving anything.
    EXPECT_FALSE(log.empty());
    for (const char* secret : {kAccess, kRefresh, "dev-code-secret"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(read_file(home.data_dir() / "config.json").find("e2e-secret"), std::string::npos);
    // Shows that verification really reached the fake's API.
    EXPECT_GE(fake.count("/v1/responses"), 1u);
}

} // namespace
