// The Dazo Zerer account in the running program: turned on for a loopback TLS fake of the cloud,
// trusted through the extra CA file, and driven over the headless shell's page socket: sign-in,
// the session, the active Space, a profile edit and logout.
#include "e2e/program.hpp"
#include "e2e/page_socket.hpp"
#include "fakes/space_cloud.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "support/test_pki.hpp"

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using test::read_until;
using test::wait_until;
using namespace std::chrono_literals;
using Fake = fakes::FakeSpaceCloud;

namespace {

class SpaceEndToEnd : public test::TempHomeTest {};

TEST_F(SpaceEndToEnd, SignInSessionActiveSpaceProfileLogout) {
    auto pki = test::make_loopback_pki(home.path() / "pki");
    Fake cloud(pki);
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out,
                    {"PELLOMARIX_SPACE_BASE_URL=" + cloud.base_url(), "PELLOMARIX_SPACE_CLIENT_ID=desktop-e2e",
                     "PELLOMARIX_EXTRA_CA_FILE=" + pki.ca_cert.string(), "DBUS_SESSION_BUS_ADDRESS="});
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto [port, token] = *address;

    cloud.script("GET", "/api/auth/desktop/poll",
                 Fake::data(R"({"status":"done","sessionToken":"e2e-secret-token",)" +
                            fakes::default_me_data_json().substr(1)));
    runtime::start();
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connected = co_await net::WebSocketClient::connect(test::page_socket_options(port, token));
        EXPECT_TRUE(connected) << (connected ? "" : connected.error());
        if (!connected) co_return;
        auto& ws = **connected;
        test::PageCaller page(ws);
        auto invoke = [&](std::string cmd, Json args) { return page.call(std::move(cmd), std::move(args)); };

        auto capability = co_await invoke("cmd_space_get_capability", Json::object());
        EXPECT_EQ(capability["result"]["available"], true) << capability.dump();
        EXPECT_EQ(capability["result"]["baseUrl"], cloud.base_url());

        auto done = co_await invoke("cmd_space_auth_poll", {{"input", {{"loginToken", "login-1"}}}});
        EXPECT_EQ(done["result"]["status"], "done") << done.dump();
        EXPECT_FALSE(done["result"].contains("sessionToken"));
        auto ack = co_await invoke("cmd_space_auth_ack", {{"input", {{"loginToken", "login-1"}}}});
        EXPECT_TRUE(ack.contains("result") && ack["result"].is_null()) << ack.dump();

        auto session = co_await invoke("cmd_space_get_session", Json::object());
        auto binding = session["result"].value("sessionBindingId", "");
        EXPECT_EQ(binding.size(), 64u) << session.dump();
        EXPECT_EQ(session["result"]["space"]["slug"], "ada-space");

        auto active = co_await invoke("cmd_space_set_active_space",
                                      {{"input", {{"spaceId", "space-2"}, {"expectedSessionBindingId", binding}}}});
        EXPECT_EQ(active["result"]["lastActiveSpaceId"], "space-2") << active.dump();

        cloud.script("POST", "/api/me/profile", Fake::data(R"({"user":{"id":"user-1","name":"Grace"}})"));
        auto profile = co_await invoke("cmd_space_update_profile", {{"input", {{"name", "Grace"}}}});
        EXPECT_EQ(profile["result"]["user"]["name"], "Grace") << profile.dump();
        EXPECT_EQ(profile["result"]["lastActiveSpaceId"], "space-2");

        auto logout = co_await invoke("cmd_space_logout", Json::object());
        EXPECT_TRUE(logout.contains("result") && logout["result"].is_null()) << logout.dump();
        auto after = co_await invoke("cmd_space_get_session", Json::object());
        EXPECT_TRUE(after.contains("result") && after["result"].is_null()) << after.dump();
        EXPECT_TRUE(co_await ws.send_text(R"({"tray":"exit"})"));
    }());
    auto code = program.wait_exit(30s);
    ASSERT_TRUE(code) << "the program did not exit";

    EXPECT_FALSE(fs::exists(home.data_dir() / "space" / "session.json"));
    auto revokes = cloud.requests_to("POST", "/api/logout");
    ASSERT_EQ(revokes.size(), 1u);
    EXPECT_EQ(revokes[0].header("Authorization"), "Bearer e2e-secret-token");
    auto me = cloud.requests_to("GET", "/api/me");
    ASSERT_FALSE(me.empty());
    EXPECT_EQ(me[0].header("X-Brantovo-Space-Client-Id"), "desktop-e2e");
    EXPECT_GE(cloud.requests_to("POST", "/api/devices/upsert").size(), 1u);
    auto log = test::read_unified_log(home.data_dir());
    EXPECT_EQ(log.find("e2e-secret-token"), std::string::npos);
    EXPECT_EQ(read_file(out).find("e2e-secret-token"), std::string::npos);
}

} // namespace
