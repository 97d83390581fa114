// The managed Codex runtime in the running program: downloaded from the HTTPS fake host (trusted
// through the extra CA file, signed with the minisign tool), signed in through the background
// login of the stand-in codex, resolved as the runtime of a codex-sub agent, and signed out.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "managed_codex/codex_fixture.hpp"
#include "net/websocket_client.hpp"
#include "sidecar/runtime_identity.hpp"

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using test::read_until;
using test::wait_until;
using namespace std::chrono_literals;

namespace {

// The fixture adds nothing to test::CodexHostTest. Its one test runs as a chain in which each step
// needs the one before: publish the archive, start the program, install, sign in, resolve an
// agent, sign out, exit, then read what is left on disk.
class ManagedCodexEndToEnd : public test::CodexHostTest {};

TEST_F(ManagedCodexEndToEnd, DownloadLoginAgentRuntimeLogout) {
    // The archive has to be published before the program starts, so that the download command
    // finds it on the host.
    publish(stand_in_zip(), stand_in_digest());
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out,
                    {"PELLOMARIX_CODEX_DOWNLOAD_URL=" + host.origin(), "PELLOMARIX_CODEX_PUBKEY=" + tool.public_key_base64(),
                     "PELLOMARIX_EXTRA_CA_FILE=" + pki.ca_cert.string(), "DBUS_SESSION_BUS_ADDRESS="});
    auto address = test::wait_for_page_address(home.data_dir());
    // The assertion leaves the test here when no address came, before the next line takes the port
    // and token out of it.
    ASSERT_TRUE(address) << read_file(out);
    auto [port, token] = *address;

    // Inside this coroutine the checks are EXPECT_ macros and a co_return, because the ASSERT_
    // macros contain a plain return, which a coroutine cannot have. The captures by reference hold
    // because block_on finishes before the enclosing locals go.
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connection = co_await test::connect_page(port, token);
        if (!connection) co_return;
        auto& ws = *connection->socket;
        auto& page = connection->page;
        auto invoke = [&](std::string command) { return page.call(std::move(command), Json::object()); };

        auto before = co_await invoke("cmd_managed_codex_status");
        EXPECT_EQ(before["result"]["runtimeInstall"]["status"], "not-installed") << before.dump();
        EXPECT_EQ(before["result"]["runtimeInstall"]["platform"], "linux-x86_64");

        auto installed = co_await invoke("cmd_managed_codex_download");
        EXPECT_EQ(installed["result"]["runtimeInstall"]["status"], "installed") << installed.dump();
        EXPECT_EQ(installed["result"]["auth"]["status"], "logged-out");

        auto started = co_await invoke("cmd_managed_codex_login_start");
        EXPECT_EQ(started["result"]["status"], "waiting") << started.dump();
        EXPECT_EQ(started["result"]["loginUrl"], "https://auth.example.test/oauth/authorize?state=1");
        Json state;
        // The login ends in the background, so its status is polled up to 100 times with 100 ms
        // between, about ten seconds plus the calls. Any status but waiting or starting ends the
        // loop, a failure too, and the check after it shows which one came.
        for (int i = 0; i < 100; ++i) {
            state = co_await invoke("cmd_managed_codex_login_status");
            if (state["result"]["status"] != "waiting" && state["result"]["status"] != "starting") break;
            co_await runtime::sleep_for_real(100ms);
        }
        EXPECT_EQ(state["result"]["status"], "succeeded") << state.dump();

        // The supervisor's view: an agent of codex-sub runs on the managed runtime.
        auto config = Json::parse(read_file(home.data_dir() / "config.json"));
        EXPECT_EQ(config["managedCodexAuth"]["status"], "valid");
        EXPECT_EQ(config["providerVerifyStatus"]["codex-sub"]["status"], "valid");
        // The gate and the agent are set in this parsed copy alone. Nothing is written back, so
        // the running program never sees them; the resolver works on the value it is given.
        config["managedCodexProviderDevGate"] = true;
        config["agents"] = Json::array({{{"id", "agent-1"}, {"providerId", "codex-sub"}}});
        auto identity = sidecar::resolve_agent_runtime_identity_by_id_from_value(config, "agent-1");
        EXPECT_TRUE(identity.has_value());
        if (identity) {
            EXPECT_EQ(identity->runtime, "codex");
            EXPECT_EQ(identity->runtime_source, "managed-provider");
        }

        auto logout = co_await invoke("cmd_managed_codex_logout");
        EXPECT_EQ(logout["result"]["auth"]["status"], "logged-out") << logout.dump();
        EXPECT_TRUE(co_await ws.send_text(R"({"tray":"exit"})"));
    }());
    auto code = program.wait_exit(30s);
    ASSERT_TRUE(code) << "the program did not exit";
    EXPECT_FALSE(fs::exists(home.data_dir() / "codex" / "auth.json"));
    auto config = Json::parse(read_file(home.data_dir() / "config.json"));
    EXPECT_EQ(config["managedCodexAuth"]["status"], "logged-out");
    // One request over the whole run shows that neither the login nor the logout fetched the
    // archive again.
    EXPECT_EQ(host.request_count(set_path("artifacts/codex.zip")), 1u);
}

} // namespace
