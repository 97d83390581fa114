// The Dazo Zerer account in the running program: turned on for a loopback TLS fake of the cloud,
// trusted through the extra CA file, and driven over the headless shell's page socket: sign-in,
// the session, the active Space, a profile edit and logout; then a registered agent whose
// delivery reaches its session's sidecar and is acknowledged after its receipt is written.
#include "e2e/program.hpp"
#include "e2e/page_socket.hpp"
#include "fakes/space_cloud.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "space/account/session.hpp"
#include "support/test_pki.hpp"

#include <fstream>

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

// Runs the program against a fake cloud on loopback TLS and checks both sides of the exchange:
// what the page or the command line is told, and which requests and tokens the cloud received. The
// certificates are made first, since the fake serves with them and the program is given their CA
// file. Cloud answers are scripted before the call that needs them. Two tests sign in over the
// page socket, while the command-line test writes a stored session before the start. Files, logs
// and recorded requests that must be final are examined after the program has exited.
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

    // The default account data is a JSON object of its own. Dropping its first character, the
    // opening brace, lets its fields continue the object begun here: {"a":1} becomes "a":1} and
    // closes the whole.
    cloud.script("GET", "/api/auth/desktop/poll",
                 Fake::data(R"({"status":"done","sessionToken":"e2e-secret-token",)" +
                            fakes::default_me_data_json().substr(1)));
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connection = co_await test::connect_page(port, token);
        if (!connection) co_return;
        auto& ws = *connection->socket;
        auto& page = connection->page;
        auto invoke = [&](std::string cmd, Json args) { return page.call(std::move(cmd), std::move(args)); };

        auto capability = co_await invoke("cmd_space_get_capability", Json::object());
        EXPECT_EQ(capability["result"]["available"], true) << capability.dump();
        // The address reported is the fake's, which shows that the base URL from the environment
        // is in use.
        EXPECT_EQ(capability["result"]["baseUrl"], cloud.base_url());

        auto done = co_await invoke("cmd_space_auth_poll", {{"input", {{"loginToken", "login-1"}}}});
        EXPECT_EQ(done["result"]["status"], "done") << done.dump();
        // The cloud's answer did hold the session token; the page must not be given it.
        EXPECT_FALSE(done["result"].contains("sessionToken"));
        auto ack = co_await invoke("cmd_space_auth_ack", {{"input", {{"loginToken", "login-1"}}}});
        // Success is an explicit null result. The key is tested first because indexing a missing
        // key would also give null, and an error reply would then pass.
        EXPECT_TRUE(ack.contains("result") && ack["result"].is_null()) << ack.dump();

        auto session = co_await invoke("cmd_space_get_session", Json::object());
        // The binding id names the session the page has seen. It is handed back below as the
        // expected one when the active Space is changed.
        auto binding = session["result"].value("sessionBindingId", "");
        EXPECT_EQ(binding.size(), 64u) << session.dump();
        EXPECT_EQ(session["result"]["space"]["slug"], "ada-space");

        auto active = co_await invoke("cmd_space_set_active_space",
                                      {{"input", {{"spaceId", "space-2"}, {"expectedSessionBindingId", binding}}}});
        EXPECT_EQ(active["result"]["lastActiveSpaceId"], "space-2") << active.dump();

        // The scripted answer holds only the user, so the active Space checked after the edit has
        // to come from what the program already kept.
        cloud.script("POST", "/api/me/profile", Fake::data(R"({"user":{"id":"user-1","name":"Grace"}})"));
        auto profile = co_await invoke("cmd_space_update_profile", {{"input", {{"name", "Grace"}}}});
        EXPECT_EQ(profile["result"]["user"]["name"], "Grace") << profile.dump();
        EXPECT_EQ(profile["result"]["lastActiveSpaceId"], "space-2");

        auto logout = co_await invoke("cmd_space_logout", Json::object());
        EXPECT_TRUE(logout.contains("result") && logout["result"].is_null()) << logout.dump();
        // Asking again shows that logout ended the session for later calls too, beyond the logout
        // call's own answer.
        auto after = co_await invoke("cmd_space_get_session", Json::object());
        EXPECT_TRUE(after.contains("result") && after["result"].is_null()) << after.dump();
        EXPECT_TRUE(co_await ws.send_text(R"({"tray":"exit"})"));
    }());
    auto code = program.wait_exit(30s);
    ASSERT_TRUE(code) << "the program did not exit";

    // Logout has to remove the stored session from disk as well, or a later start could find it
    // again.
    EXPECT_FALSE(fs::exists(home.data_dir() / "space" / "session.json"));
    auto revokes = cloud.requests_to("POST", "/api/logout");
    // Exactly one revocation is expected, and the size is asserted before the first entry is read.
    // Its header shows that the token was still at hand when the request was made, although logout
    // discards the session.
    ASSERT_EQ(revokes.size(), 1u);
    EXPECT_EQ(revokes[0].header("Authorization"), "Bearer e2e-secret-token");
    auto me = cloud.requests_to("GET", "/api/me");
    ASSERT_FALSE(me.empty());
    EXPECT_EQ(me[0].header("X-Brantovo-Space-Client-Id"), "desktop-e2e");
    // Only a lower bound is checked, so repeated device registrations do not fail the test.
    EXPECT_GE(cloud.requests_to("POST", "/api/devices/upsert").size(), 1u);
    auto log = test::read_unified_log(home.data_dir());
    // The token must appear neither in the unified log nor in the program's own output.
    EXPECT_EQ(log.find("e2e-secret-token"), std::string::npos);
    EXPECT_EQ(read_file(out).find("e2e-secret-token"), std::string::npos);
}

TEST_F(SpaceEndToEnd, ARegisteredAgentsDeliveryReachesItsSessionAndIsAcknowledged) {
    auto pki = test::make_loopback_pki(home.path() / "pki");
    Fake cloud(pki);
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    fs::create_directories(home.data_dir());
    // The temporary stream closes at the end of this statement, so the settings are complete on
    // disk before the program starts and reads them.
    std::ofstream(home.data_dir() / "config.json") << R"({"teamSpaceEnabled":true,"uiLanguage":"en-US"})";
    auto standin_log = home.path() / "standin-log.jsonl";
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out,
                    {"PELLOMARIX_SPACE_BASE_URL=" + cloud.base_url(), "PELLOMARIX_EXTRA_CA_FILE=" + pki.ca_cert.string(),
                     "PELLOMARIX_STANDIN_TEST=1", "PELLOMARIX_STANDIN_LOG=" + standin_log.string(),
                     "DBUS_SESSION_BUS_ADDRESS="});
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto [port, token] = *address;

    cloud.script("GET", "/api/auth/desktop/poll",
                 Fake::data(R"({"status":"done","sessionToken":"e2e-session-token",)" + fakes::default_me_data_json().substr(1)));
    // The registration answer carries the agent's own token beside the agent. The fake's
    // deliveries below are filed under that token, so they are reached with it and not with the
    // user's session token.
    cloud.script("POST", "/api/spaces/ada-space/registered-agents",
                 Fake::data(R"({"registeredAgent":{"id":"ra-1","spaceId":"space-1","displayName":"Scout","status":"active",)"
                            R"("createdAt":"2026-12-01T00:00:00Z","updatedAt":"2026-12-01T00:00:00Z"},"token":"e2e-agent-token"})"));
    cloud.feed_deliveries("e2e-agent-token",
                          R"({"protocolVersion":2,"space":{"id":"space-1","name":"Ada's Space","slug":"ada-space"},)"
                          R"("registeredAgent":{"id":"ra-1","displayName":"Scout","instruction":"Triage","instructionRevision":1}})");
    // The delivery names no target session, so the session it ends up in is the program's choice,
    // compared later with the one returned at registration. The issue title is looked for in the
    // message text at the end.
    cloud.add_delivery_item("e2e-agent-token", R"({"delivery":{"id":"d-1","protocolVersion":2,"status":"pending",
        "spaceId":"space-1","registeredAgentId":"ra-1","issueId":"issue-1","deliveryKind":"assignment",
        "deliveryReason":"issue_update","subscriptionId":null,"claimId":null,"targetSessionId":null,
        "sourceIssueUpdateId":"u-1","fromNotificationVersionExclusive":0,"toNotificationVersionInclusive":1,
        "createdAt":"2026-12-01T00:00:00Z"},
      "issueMeta":{"id":"issue-1","number":7,"title":"Fix the login","state":"todo","updatedAt":"t","assignee":null},
      "goalMeta":null,
      "sourceUpdate":{"id":"u-1","version":1,"type":"created","createdAt":"t","actor":{"type":"user","id":"user-1","name":"Ada"},
        "commentId":null,"attachmentIds":[]}})");
    auto log_path = home.data_dir() / "space" / "delivery_log.json";
    // The probe looks for the delivery id in the receipt log at the moment of an acknowledgement,
    // which checking the file after the exit could not show. It holds its own copy of the path
    // because the local variable is destroyed before both the program and the cloud, which are
    // declared earlier.
    cloud.set_ack_probe([log_path](const std::string& id) { return read_file(log_path).find(id) != std::string::npos; });

    // Declared outside the coroutine because the receipt and the drained message are compared with
    // it after the program has exited.
    std::string session_id;
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connection = co_await test::connect_page(port, token);
        if (!connection) co_return;
        auto& ws = *connection->socket;
        auto& page = connection->page;
        auto invoke = [&](std::string cmd, Json args) { return page.call(std::move(cmd), std::move(args)); };
        auto done = co_await invoke("cmd_space_auth_poll", {{"input", {{"loginToken", "login-1"}}}});
        EXPECT_EQ(done["result"]["status"], "done") << done.dump();
        Json input = {{"displayName", "Scout"}, {"instruction", "Triage"}, {"workspaceId", "ws-1"},
                      {"workspacePath", workspace.string()}, {"goalId", "goal-1"}};
        auto registered = co_await invoke("cmd_space_register_agent", {{"input", input}});
        EXPECT_EQ(registered["result"]["id"], "ra-1") << registered.dump();
        // The agent token came with the cloud's answer but must not be passed on to the page.
        EXPECT_EQ(registered.dump().find("e2e-agent-token"), std::string::npos);
        session_id = registered["result"].value("deliverySessionId", "");
        // Up to 600 waits of 100ms allow about a minute for the acknowledgement, and the loop ends
        // at the first one.
        for (int i = 0; i < 600 && cloud.acks().empty(); ++i) co_await runtime::sleep_for_real(100ms);
        EXPECT_FALSE(cloud.acks().empty());
        // The receipt gets its delivery time once the session took the message, which may come
        // after the acknowledgement; the exit waits for it.
        auto delivered = [&] {
            // The file may be absent or partly written while the program runs, so parsing must not
            // throw. The tests go from the object to the array to its single entry, and a missing
            // delivery time reads as null, which means trying again.
            auto receipts = Json::parse(read_file(log_path), nullptr, false);
            return receipts.is_object() && receipts.contains("items") && receipts["items"].size() == 1 &&
                   receipts["items"][0]["deliveredAt"].is_string();
        };
        // Running out of tries is not reported here; the check of the delivery time after the exit
        // fails instead.
        for (int i = 0; i < 600 && !delivered(); ++i) co_await runtime::sleep_for_real(100ms);
        auto listed = co_await invoke("cmd_space_list_local_agents", Json::object());
        EXPECT_EQ(listed["result"].size(), 1u) << listed.dump();
        EXPECT_TRUE(co_await ws.send_text(R"({"tray":"exit"})"));
    }());
    auto code = program.wait_exit(30s);
    ASSERT_TRUE(code) << "the program did not exit";

    auto acks = cloud.acks();
    // The wait above needed one acknowledgement or more. Here there must be exactly one, so a
    // delivery acknowledged twice fails.
    ASSERT_EQ(acks.size(), 1u) << read_file(out);
    EXPECT_EQ(acks[0].delivery_id, "d-1");
    // This is the order the test is about: the receipt is written first and the cloud is told
    // afterwards. In the other order, a crash in between could lose a delivery that the cloud
    // counts as received.
    EXPECT_TRUE(acks[0].receipt_on_disk);
    EXPECT_EQ(acks[0].token, "e2e-agent-token");
    auto receipts = Json::parse(read_file(log_path));
    ASSERT_EQ(receipts["items"].size(), 1u);
    EXPECT_TRUE(receipts["items"][0]["deliveredAt"].is_string()) << receipts.dump();
    EXPECT_EQ(receipts["items"][0]["sessionId"], session_id);
    // Keeps the body of the last drain request in the log, since a later match replaces an earlier
    // one. Lines that do not parse are passed over.
    std::string drained;
    std::ifstream in(standin_log);
    for (std::string line; std::getline(in, line);) {
        auto entry = Json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("path", "") == "/api/inbox/drain") drained = entry.value("body", "");
    }
    // Parsing an empty text would throw, so a log without a drain request stops the test here and
    // shows the program's output.
    ASSERT_FALSE(drained.empty()) << read_file(out);
    // The body was logged as a string that itself holds JSON, so it needs a second parse.
    auto message = Json::parse(drained)["messages"][0];
    EXPECT_EQ(message["toSessionId"], session_id);
    auto text = message["text"].get<std::string>();
    EXPECT_EQ(text.rfind("<system-reminder>\n", 0), 0u);
    EXPECT_NE(text.find("- Title: Fix the login"), std::string::npos);
    // Takes what follows the last newline: in "a\nb" it is found at 1, and the text from 2 on is
    // "b". Without a newline the position wraps round to 0 and the whole text is compared.
    EXPECT_EQ(text.substr(text.rfind('\n') + 1),
              "Brantovo Space delivered an explicitly assigned Issue. The Registered Agent is reading its current state and proceeding.");
    auto log = test::read_unified_log(home.data_dir());
    EXPECT_EQ(log.find("e2e-agent-token"), std::string::npos);
}

} // namespace

namespace {

class SpaceCliEndToEnd : public test::TempHomeTest {};

TEST_F(SpaceCliEndToEnd, BrantovoSpaceCommandsReachTheCloudAsTheUser) {
    auto pki = test::make_loopback_pki(home.path() / "pki");
    Fake cloud(pki);
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    // The tool as the program installs it.
    fs::create_directories(home.data_dir() / "bin");
    // Copied from the source tree into the place where the command-line mode looks, so this test
    // needs no sync request over the page socket.
    fs::copy_file(test::source_dir() / "resources" / "cli" / "brantovo.js", home.data_dir() / "bin" / "brantovo");
    ::chmod((home.data_dir() / "bin" / "brantovo").c_str(), 0755);
    // A signed-in user is set up directly, without the poll and acknowledgement of the page's
    // sign-in. The base URL is the fake's, the same one the program is given in its environment.
    space::SpaceSession s;
    s.base_url = cloud.base_url();
    s.session_token = "e2e-cli-token";
    s.user = space::shared_json(nlohmann::ordered_json::parse(R"({"id":"user-1","name":"Ada"})"));
    s.account_plan = space::shared_json(nlohmann::ordered_json::object());
    s.space = space::shared_json(nlohmann::ordered_json::parse(R"({"id":"space-1","slug":"ada-space"})"));
    s.membership = space::shared_json(nlohmann::ordered_json::object());
    s.spaces = space::shared_json(nlohmann::ordered_json::array());
    s.updated_at = "2026-12-01T00:00:00Z";
    // Written by the program's own function and before the start, so the file has the form the
    // program expects and is there from the beginning.
    ASSERT_TRUE(space::write_private_json(home.data_dir() / "space" / "session.json", s).has_value());
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out,
                    {"PELLOMARIX_SPACE_BASE_URL=" + cloud.base_url(), "PELLOMARIX_EXTRA_CA_FILE=" + pki.ca_cert.string(),
                     "DBUS_SESSION_BUS_ADDRESS="});
    auto address_file = home.data_dir() / "management-api.json";
    // The commands reach the running program through the address in this file. Existence alone is
    // not enough, because the file can be seen after its creation and before its text is written.
    ASSERT_TRUE(wait_until([&] { return fs::exists(address_file) && !read_file(address_file).empty(); }, 30s))
        << read_file(out);

    auto answer = home.path() / "cli.txt";
    // The runs share one answer file, so each answer is read before the next command starts.
    ASSERT_EQ(test::run_program_cli(home.path(), {"space", "list", "--json"}, answer), 0) << read_file(answer);
    auto listed = Json::parse(read_file(answer), nullptr, false);
    EXPECT_EQ(listed["data"]["items"][0]["slug"], "ada-space") << read_file(answer);

    ASSERT_EQ(test::run_program_cli(home.path(), {"space", "whoami", "--space", "ada-space", "--workspacePath",
                                                  workspace.string(), "--json"},
                                    answer),
              0)
        << read_file(answer);
    auto whoami = Json::parse(read_file(answer), nullptr, false);
    // No agent is registered here, so the command has to act as the signed-in user.
    EXPECT_EQ(whoami["data"]["actor"]["source"], "user_session") << read_file(answer);
    EXPECT_EQ(read_file(answer).find("e2e-cli-token"), std::string::npos);

    ASSERT_EQ(test::run_program_cli(home.path(), {"space", "issue", "view", "issue-3", "--space", "ada-space",
                                                  "--workspacePath", workspace.string(), "--comments", "--json"},
                                    answer),
              0)
        << read_file(answer);
    auto viewed = Json::parse(read_file(answer), nullptr, false);
    EXPECT_EQ(viewed["data"]["issue"]["id"], "issue-3") << read_file(answer);
    EXPECT_EQ(viewed["data"]["comments"]["items"][0]["id"], "comment-1");
    // The recorded request shows that the command reached the cloud with the stored session's
    // token, though the token was never given on the command line.
    auto sent = cloud.requests_to("GET", "/api/issues/issue-3");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer e2e-cli-token");

    // A wrong slug answers with its code and the command to run next.
    EXPECT_EQ(test::run_program_cli(home.path(), {"space", "whoami", "--space", "nope", "--json"}, answer), 1);
    EXPECT_NE(read_file(answer).find("\"suggestedCommand\": \"brantovo space list --json\""), std::string::npos)
        << read_file(answer);

    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(program.wait_exit(20s));
}

} // namespace
