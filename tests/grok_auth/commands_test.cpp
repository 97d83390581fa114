// The Grok IPC commands as the front end calls them: replies and record rejections.
#include "grok_auth/commands.hpp"
#include "grok_auth/manager.hpp"

#include "support/command_call.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace pm::grok_auth;

TEST(GrokCommandsTest, StatusOfACorruptStoreAndRecordRejections) {
    pm::test::TempHome home;
    pm::ipc::Registry registry;
    register_grok_auth_commands(registry, std::make_shared<GrokAuthService>(home.data_dir(), nullptr), nullptr);
    for (const char* name : {"cmd_grok_auth_status", "cmd_grok_fetch_models", "cmd_grok_login_cancel",
                             "cmd_grok_login_start", "cmd_grok_login_status", "cmd_grok_logout",
                             "cmd_grok_verify_account"})
        EXPECT_TRUE(registry.is_bound(name)) << name;

    EXPECT_EQ(pm::test::ok_dump(pm::test::call_command(registry, "cmd_grok_auth_status", pm::Json::object())),
              R"({"state":"logged_out","hasGrant":false,"verified":false})");

    fs::create_directories(home.data_dir() / "credentials");
    std::ofstream(home.data_dir() / "credentials" / "grok-oauth.json") << "{ not json";
    EXPECT_EQ(pm::test::ok_dump(pm::test::call_command(registry, "cmd_grok_auth_status", pm::Json::object())),
              R"({"state":"auth_required","hasGrant":false,"verified":false,)"
              R"("lastError":{"code":"store_corrupt","message":"Grok 登录凭据已损坏，请重新登录","retryable":false}})");

    struct Case {
        const char* command;
        pm::Json args;
        const char* error;
    };
    const Case cases[] = {
        {"cmd_grok_login_status", {{"sessionId", "nope"}},
         R"({"code":"login_expired","message":"Grok 登录会话不存在或已过期","retryable":false})"},
        {"cmd_grok_login_cancel", {{"sessionId", "nope"}},
         R"({"code":"login_expired","message":"Grok 登录会话不存在或已过期","retryable":false})"},
        // A quarantined store refuses bearers with the error it recorded.
        {"cmd_grok_fetch_models", pm::Json::object(),
         R"({"code":"store_corrupt","message":"Grok 登录凭据已损坏，请重新登录","retryable":false})"},
        {"cmd_grok_verify_account", pm::Json::object(),
         R"({"code":"store_corrupt","message":"Grok 登录凭据已损坏，请重新登录","retryable":false})"},
    };
    for (const auto& c : cases) {
        auto reply = pm::test::call_command(registry, c.command, c.args);
        ASSERT_EQ(reply.kind, pm::ipc::Reply::Kind::Error) << c.command;
        EXPECT_EQ(reply.value->dump(), c.error) << c.command;
    }
    EXPECT_EQ(pm::test::ok_dump(pm::test::call_command(registry, "cmd_grok_logout", pm::Json::object())), "null");
}
