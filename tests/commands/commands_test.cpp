#include "commands/commands.hpp"

#include "commands/commands_fixture.hpp"
#include "fakes/model_provider.hpp"
#include "fakes/wecom_onboarding.hpp"
#include "ipc/registry.hpp"
#include "net/http_client.hpp"
#include "support/command_call.hpp"
#include "support/recording_opener.hpp"

namespace pm::commands {
namespace {

using namespace test;
using pm::test::call_command;
using pm::test::error_of;
using pm::test::ok_dump;

class WorkspaceCommands : public ResourcesTest {
protected:
    void SetUp() override {
        ResourcesTest::SetUp();
        state.resources = resources();
        state.dirs = home.dirs();
        register_workspace_commands(registry, services);
    }
    ipc::Reply call(const std::string& name, Json args = Json::object()) { return call_command(registry, name, std::move(args)); }
    net::CurlHttpClient client;
    pm::test::RecordingOpener opener;
    CommandState state;
    CommandServices services{client, opener, state};
    ipc::Registry registry;
};

TEST_F(WorkspaceCommands, AnswersKeepTheirShapes) {
    EXPECT_EQ(ok_dump(call("cmd_probe_proxy", {{"protocol", "http"}, {"host", "127.0.0.1"}, {"port", 0}})),
              R"({"ok":false,"stage":"local_proxy","kind":"invalid_proxy","message":"代理地址或端口无效","detail":null,"httpStatus":null,"url":"http://127.0.0.1:0"})");
    EXPECT_EQ(error_of(call("cmd_probe_proxy", {{"protocol", "http"}, {"host", "h"}, {"port", 70000}})).rfind("invalid args `port`", 0), 0u);

    write(resources() / "dorv" / "CLAUDE.md", "d");
    EXPECT_EQ(ok_dump(call("cmd_initialize_bundled_workspace")),
              R"({"path":")" + (data() / "projects" / "dorv").string() + R"(","is_new":true})");
    write(data() / "templates" / "t" / "CLAUDE.md", "t");
    EXPECT_EQ(ok_dump(call("cmd_template_apply_preview",
                           {{"sourcePath", (data() / "templates" / "t").string()}, {"destPath", home.path().string()}})),
              R"({"overwrite":[],"add":["CLAUDE.md"]})");
    EXPECT_EQ(ok_dump(call("cmd_create_workspace_from_bundled_template",
                           {{"templateId", "dorv"}, {"destPath", (home.path() / "w").string()}})),
              "null");

    auto missing = (home.path() / "none.txt").string();
    EXPECT_EQ(ok_dump(call("cmd_read_workspace_file", {{"path", missing}})), "null");
    EXPECT_EQ(ok_dump(call("cmd_write_workspace_file", {{"path", missing}, {"content", "x"}})), "null");
    EXPECT_EQ(ok_dump(call("cmd_read_file_base64", {{"path", missing}})), R"("eA==")");
    EXPECT_EQ(ok_dump(call("cmd_delete_workspace_file", {{"path", missing}})), "true");
    EXPECT_EQ(error_of(call("cmd_open_file", {{"path", home.path().string()}})),
              "Not a file: " + fs::canonical(home.path()).string());

    auto detected = call("cmd_detect_runtimes");
    ASSERT_EQ(detected.kind, ipc::Reply::Kind::Ok);
    EXPECT_EQ((*detected.value)["builtin"].dump(), R"({"installed":true,"version":"0.4.4","path":null})");
    EXPECT_EQ(detected.value->size(), 4u);

    // The readiness check answers when the resources lack the skills.
    EXPECT_EQ(error_of(call("cmd_sync_system_skills")).rfind("bundled-skills not found: ", 0), 0u);
    EXPECT_EQ(error_of(call("cmd_sync_admin_agent")).rfind("Admin agent not found: ", 0), 0u);
    EXPECT_EQ(error_of(call("cmd_sync_cli")).rfind("CLI source not found: ", 0), 0u);
}

TEST_F(WorkspaceCommands, OutsideServices) {
    fakes::FakeModelProvider provider;
    provider.serve("/models", 200, R"({"data":[{"id":"m"}]})");
    auto url = provider.base_url() + "/models";
    EXPECT_EQ(ok_dump(call("cmd_fetch_provider_models", {{"providerId", "p"}, {"url", url}, {"authHeaderName", "Authorization"},
                                                         {"authHeaderValue", "Bearer x"}, {"extraHeaders", nullptr}})),
              R"({"data":[{"id":"m"}]})");
    EXPECT_EQ(error_of(call("cmd_fetch_provider_models", {{"providerId", "p"}, {"url", url}, {"authHeaderName", "A"},
                                                          {"authHeaderValue", "b"}, {"extraHeaders", {{"x", 1}}}}))
                  .rfind("invalid args `extraHeaders`", 0),
              0u);
    auto probed = call("cmd_probe_provider_network", {{"providerId", "p"}, {"url", url}});
    EXPECT_EQ((*probed.value)["httpStatus"], 200);

    fakes::FakeWecomOnboarding wecom;
    state.wecom_origin = wecom.origin();
    EXPECT_EQ(ok_dump(call("cmd_wecom_qr_generate")), R"({"scode":"scode-fake-1","auth_url":"https://example.test/qr"})");
    EXPECT_EQ(ok_dump(call("cmd_wecom_qr_poll", {{"scode", "abc"}})), R"({"status":"waiting","bot_id":null,"secret":null})");
    EXPECT_TRUE(logged("[wecom-qr] Poll #0 scode=abc status=waiting"));   // an absent index counts as 0
}

} // namespace
} // namespace pm::commands
