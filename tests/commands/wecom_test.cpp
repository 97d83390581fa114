#include "support/blocking.hpp"
#include "commands/wecom.hpp"

#include "commands/commands_fixture.hpp"
#include "fakes/wecom_onboarding.hpp"

namespace pm::commands {
namespace {

using namespace test;
using pm::test::run_sync;
using Reply = fakes::FakeWecomOnboarding::Reply;

class Wecom : public ResourcesTest {
protected:
    void SetUp() override {
        ResourcesTest::SetUp();
        origin = service.origin();
    }
    Result<WecomQrGenerateResult> generate() { return run_sync(wecom_qr_generate(client, origin, home.data_dir())); }
    Result<WecomQrPollResult> poll(std::string scode, std::uint32_t index = 0) {
        return run_sync(wecom_qr_poll(client, origin, home.data_dir(), std::move(scode), index));
    }
    fakes::FakeWecomOnboarding service;
    net::CurlHttpClient client;
    std::string origin;
};

TEST_F(Wecom, Generate) {
    auto made = generate();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->scode, "scode-fake-1");
    EXPECT_EQ(made->auth_url, "https://example.test/qr");
    EXPECT_EQ(service.targets(), std::vector<std::string>{"/ai/qc/generate?source=brantovo&plat=1"});
    EXPECT_TRUE(logged("[wecom-qr] Generated QR code, scode=scode-fa"));

    struct Case {
        Reply reply;
        std::string expected;   // empty: success
    };
    const Case cases[] = {
        {{200, R"({"errcode":40001,"errmsg":"invalid credential"})"}, "WeCom QR generate API error 40001: invalid credential"},
        {{500, R"({"errcode":-1})"}, "WeCom QR generate API error -1: unknown error"},
        {{200, R"({"errcode":0})"}, "WeCom QR response missing 'data'"},
        {{200, R"({"errcode":0.0,"data":{"auth_url":"u"}})"}, "WeCom QR response missing 'scode'"},
        {{200, R"({"errcode":"7","data":{"scode":"s","auth_url":5}})"}, "WeCom QR response missing 'auth_url'"},
        {{200, R"({"errcode":18446744073709551615,"data":{"scode":"s","auth_url":"u"}})"}, ""},
        {{200, "<html>"}, "WeCom QR generate parse failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        service.script_generate({c.reply});
        auto result = generate();
        if (c.expected.empty()) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().substr(0, c.expected.size()), c.expected);
        }
    }
}

TEST_F(Wecom, PollStates) {
    struct Case {
        std::string body;
        std::string status;
        std::optional<std::string> bot_id, secret;
    };
    const Case cases[] = {
        {R"({"errcode":0})", "waiting", {}, {}},
        {R"({"errcode":0,"data":{"status":"Success"}})", "waiting", {}, {}},
        {R"({"errcode":0,"data":{"status":"scanning"}})", "waiting", {}, {}},
        {R"({"errcode":0,"data":{"status":"expired"}})", "expired", {}, {}},
        {R"({"errcode":0,"data":{"status":"denied"}})", "denied", {}, {}},
        {R"({"errcode":0,"data":{"status":"cancelled"}})", "cancelled", {}, {}},
        {R"({"errcode":0,"data":{"status":"success","bot_info":{"botid":"b1","secret":""}}})", "success", "b1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        service.script_poll({{200, c.body}});
        auto result = poll("abc", 3);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->bot_id, c.bot_id);
        EXPECT_EQ(result->secret, c.secret);
    }
    EXPECT_TRUE(logged("[wecom-qr] Poll #3 terminal status: expired"));
    EXPECT_TRUE(logged("[wecom-qr] QR scan success, bot created (poll #3)"));
}

TEST_F(Wecom, PollFailuresLogsAndTheScodeFilter) {
    service.script_poll({{200, R"({"errcode":0,"data":{"status":"success","bot_info":{"botid":"b","nested":{"secret":"s3cr3t"}},"secret":"top"}})"}});
    auto incomplete = poll("x");
    ASSERT_FALSE(incomplete);
    EXPECT_EQ(incomplete.error(), "WeCom QR scan succeeded but bot_info is incomplete");
    EXPECT_TRUE(logged("[wecom-qr] Poll #0 status=success but bot_info incomplete: "));
    EXPECT_FALSE(logged("s3cr3t"));
    EXPECT_FALSE(logged("top"));

    service.script_poll({{200, R"({"errcode":42,"errmsg":"expired code"})"}});
    EXPECT_EQ(poll("x").error(), "WeCom QR poll API error 42: expired code");
    EXPECT_TRUE(logged("[wecom-qr] Poll API error 42: expired code"));
    service.script_poll({{200, "nope"}});
    EXPECT_EQ(poll("x").error().rfind("WeCom QR poll parse failed: ", 0), 0u);

    service.script_poll({{200, R"({"errcode":0,"data":{"status":"waiting"}})"}});
    auto before = count_logged("status=waiting");
    (void)poll("a b/c&d=e", 7);  // only the log lines matter here
    EXPECT_EQ(count_logged("status=waiting"), before);
    (void)poll("abcdefghijk", 20);
    EXPECT_TRUE(logged("[wecom-qr] Poll #20 scode=abcdefgh status=waiting"));
    auto targets = service.targets();
    EXPECT_EQ(targets[targets.size() - 2], "/ai/qc/query_result?scode=abcde");
    EXPECT_EQ(filter_scode("项目 x٣-_Ⅻ!"), "项目x٣Ⅻ");
    for (auto [configured, expected] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "https://work.weixin.qq.com"},
                                        {"", "https://work.weixin.qq.com"},
                                        {"http://127.0.0.1:9//", "http://127.0.0.1:9"}})
        EXPECT_EQ(wecom_origin(configured), expected);

    origin = "http://127.0.0.1:1";
    EXPECT_EQ(poll("x").error().rfind("WeCom QR poll failed: HTTP request failed: ", 0), 0u);
    EXPECT_EQ(generate().error().rfind("WeCom QR generate request failed: ", 0), 0u);
    write(data() / "config.json", R"({"proxySettings":{"enabled":true,"protocol":"ftp","host":"h","port":1}})");
    EXPECT_EQ(generate().error(), "Invalid proxy protocol 'ftp'. Supported: http, https, socks5");
}

} // namespace
} // namespace pm::commands
