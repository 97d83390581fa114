// The plugin bridge's inbound route against a real sender registry and queue, the plugin removal
// route against a plugin folder in the temporary HOME, and the plugin list and installation
// against npm and a loopback registry.
#include "management_fixture.hpp"

#include "fakes/npm_registry.hpp"
#include "fakes/plugin_bridge_standin.hpp"
#include "im/plugin_bridge/service.hpp"
#include "pm/base64.hpp"
#include "runtime/channel.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

#include <atomic>
#include <unistd.h>

namespace pm::management_api {
namespace {

using nlohmann::json;
using test::Reply;

class PluginRoutesTest : public test::ManagementFixture {
protected:
    void shape(ManagementServices& services) override { services.plugin_bridge = bridge_; }

    // A running plugin channel "bot-1" whose bridge is `bridge_pid` (this test by default).
    std::shared_ptr<runtime::Channel<im::ImMessage>> register_channel(pid_t bridge_pid = ::getpid(),
                                                                       std::size_t capacity = 8) {
        auto queue = std::make_shared<runtime::Channel<im::ImMessage>>(capacity);
        runtime::block_on(bridge_->senders->register_bridge_sender(
            "bot-1", {"chatx", std::make_shared<im::ChannelInbox>(queue), bridge_pid}));
        return queue;
    }
    std::optional<im::ImMessage> take(runtime::Channel<im::ImMessage>& queue) {
        return queue.try_recv();
    }
    static json message(json extra = json::object()) {
        json m{{"botId", "bot-1"}, {"pluginId", "chatx"}, {"senderId", "u1"}, {"text", "hi"},
               {"chatType", "direct"}, {"chatId", "c1"}};
        for (auto& [k, v] : extra.items()) m[k] = v;
        return m;
    }

    std::shared_ptr<im::plugin_bridge::PluginBridgeState> bridge_ = std::make_shared<im::plugin_bridge::PluginBridgeState>(
        im::plugin_bridge::plugins_root(home_.data_dir()));
};

TEST_F(PluginRoutesTest, ChecksRunInOrder) {
    auto queue = register_channel();
    struct Case {
        const char* name;
        json body;
        int status;
        std::string error;  // empty: ok
    };
    const Case cases[] = {
        {"bad plugin id hides an unknown bot", message({{"pluginId", " a/b "}, {"botId", "nobody"}}), 400,
         "Invalid plugin_id: 'a/b'"},
        {"blank plugin id", message({{"pluginId", "   "}}), 400, "Invalid plugin_id: ''"},
        {"colon", message({{"pluginId", "x:y"}}), 400, "Invalid plugin_id: 'x:y'"},
        {"backslash", message({{"pluginId", "x\\y"}}), 400, "Invalid plugin_id: 'x\\y'"},
        {"lookup before the protocol check", message({{"botId", "nobody"}, {"deliveryProtocol", true}}), 404,
         "No bridge sender registered for bot_id=nobody"},
        {"bot id is exact", message({{"botId", "bot-1 "}}), 404, "No bridge sender registered for bot_id=bot-1 "},
        {"blank request id", message({{"deliveryProtocol", true}, {"requestId", "  "}}), 400,
         "deliveryProtocol requires requestId"},
        {"accepted", message({{"pluginId", "  chatx  "}}), 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = post("/api/im-bridge/message", c.body);
        EXPECT_EQ(reply.status, c.status);
        json expected = c.error.empty() ? json{{"ok", true}} : json{{"ok", false}, {"error", c.error}};
        EXPECT_EQ(reply.json(), expected);
    }
    auto got = take(*queue);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->platform, im::ImPlatform::openclaw("chatx"));
    EXPECT_FALSE(take(*queue).has_value()) << "only the accepted request was queued";
}

TEST_F(PluginRoutesTest, TheMessageCarriesThePayload) {
    auto queue = register_channel();
    struct Case {
        const char* name;
        json extra;
        im::ImSourceType source;
        bool mention;
    };
    const Case cases[] = {
        {"private defaults to a mention", json::object(), im::ImSourceType::Private, true},
        {"Group with a capital is private", {{"chatType", "Group"}}, im::ImSourceType::Private, true},
        {"group defaults to no mention", {{"chatType", "group"}}, im::ImSourceType::Group, false},
        {"group mention", {{"chatType", "group"}, {"isMention", true}}, im::ImSourceType::Group, true},
        {"null mention is absent", {{"isMention", nullptr}}, im::ImSourceType::Private, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(post("/api/im-bridge/message", message(c.extra)).status, 200);
        auto got = take(*queue);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->source_type, c.source);
        EXPECT_EQ(got->is_mention, c.mention);
    }

    ASSERT_EQ(post("/api/im-bridge/message",
                   message({{"requestId", "  r-9 "}, {"deliveryProtocol", true}, {"senderName", "Ann"}, {"accountId", "acc"},
                            {"messageId", ""}, {"groupName", "G"}, {"replyToBody", "before"}, {"groupSystemPrompt", "be brief"},
                            {"groupId", "g1"}, {"threadId", "t1"}, {"text", ""}}))
                  .status,
              200);
    auto full = take(*queue);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->request_id, "r-9");
    EXPECT_TRUE(full->delivery_protocol);
    EXPECT_EQ(full->message_id, "") << "an empty id stays empty";
    EXPECT_EQ(full->sender_name, std::optional<std::string>("Ann"));
    EXPECT_EQ(full->account_id, std::optional<std::string>("acc"));
    EXPECT_EQ(full->hint_group_name, std::optional<std::string>("G"));
    EXPECT_EQ(full->reply_to_body, std::optional<std::string>("before"));
    EXPECT_EQ(full->group_system_prompt, std::optional<std::string>("be brief"));
    EXPECT_EQ(full->text, "");
    EXPECT_FALSE(full->reply_to_bot);

    ASSERT_EQ(post("/api/im-bridge/message", message()).status, 200);
    ASSERT_EQ(post("/api/im-bridge/message", message()).status, 200);
    auto a = take(*queue), b = take(*queue);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->message_id.size(), 36u);
    EXPECT_NE(a->message_id, b->message_id) << "a fresh UUID each time";
    EXPECT_EQ(a->request_id.size(), 36u) << "the channel's inbox gives each message its request id";
    EXPECT_NE(a->request_id, b->request_id);
    EXPECT_FALSE(a->delivery_protocol);
}

TEST_F(PluginRoutesTest, AttachmentsThatDoNotDecodeAreDropped) {
    auto queue = register_channel();
    pm::test::LogCapture logs;
    json attachments = json::array({
        {{"fileName", "a.png"}, {"mimeType", "image/png"}, {"data", base64_encode("PNG!")}, {"attachmentType", "image"}},
        {{"fileName", "bad.bin"}, {"mimeType", "application/octet-stream"}, {"data", "QQ=="}, {"attachmentType", "file"}},
        {{"fileName", "bad2.bin"}, {"mimeType", "application/octet-stream"}, {"data", "QR=="}, {"attachmentType", "file"}},
        {{"fileName", "b.txt"}, {"mimeType", "text/plain"}, {"data", base64_encode("text")}, {"attachmentType", "IMAGE"}},
    });
    ASSERT_EQ(post("/api/im-bridge/message", message({{"attachments", attachments}})).status, 200);
    auto got = take(*queue);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->attachments.size(), 3u) << logs.all();
    EXPECT_EQ(got->attachments[0].data, "PNG!");
    EXPECT_EQ(got->attachments[0].media_type, im::MediaType::Image);
    EXPECT_EQ(got->attachments[1].data, "A");
    EXPECT_EQ(got->attachments[2].file_name, "b.txt");
    EXPECT_EQ(got->attachments[2].media_type, im::MediaType::File) << "the type word is exact";
    EXPECT_TRUE(logs.has("[im-bridge] Failed to decode base64 for bad2.bin: "));
    EXPECT_TRUE(logs.has("[im-bridge] Decoded image attachment: a.png (image/png, 4 bytes)"));
}

TEST_F(PluginRoutesTest, ShapeErrorsAndAClosedQueue) {
    auto queue = register_channel();
    EXPECT_EQ(post("/api/im-bridge/message", message({{"groupId", 5}})).status, 422);
    EXPECT_EQ(post("/api/im-bridge/message", message({{"attachments", json::array({{{"fileName", "x"}}})}})).status, 422);
    json missing = message();
    missing.erase("senderId");
    EXPECT_EQ(post("/api/im-bridge/message", missing).status, 422);
    queue->close();
    Reply closed = post("/api/im-bridge/message", message());
    EXPECT_EQ(closed.status, 500);
    EXPECT_EQ(closed.json(), json({{"ok", false}, {"error", "Failed to send message to processing loop: channel closed"}}));
}

TEST_F(PluginRoutesTest, OnlyTheChannelsBridgeMayPush) {
    fakes::StandinBridgeOptions options;
    options.bot_id = "bot-1";
    options.management_port = port_;
    options.plugin_config = json{{"standin", {{"pluginId", "chatx"}}}};
    fakes::StandinPluginBridge bridge(options);
    auto queue = register_channel(bridge.pid());

    json pushed = bridge.inbound({{"senderId", "u7"}, {"text", "from chat"}, {"chatType", "direct"}, {"chatId", "c7"}});
    EXPECT_EQ(pushed, json({{"status", 200}, {"body", {{"ok", true}}}}));
    auto got = take(*queue);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, "from chat");
    EXPECT_EQ(got->sender_id, "u7");

    // The token admits a client to the server, not as this channel's bridge.
    Reply forged = post("/api/im-bridge/message", message(), {{"x-brantovo-management-token", server_->token()}});
    EXPECT_EQ(forged.status, 403);
    EXPECT_EQ(forged.json(), json({{"ok", false}, {"error", "Caller is not the bridge of bot_id=bot-1"}}));
    EXPECT_FALSE(take(*queue).has_value());
}

TEST_F(PluginRoutesTest, UninstallRemovesAPluginNoChannelUses) {
    namespace fs = std::filesystem;
    const auto dir = home_.data_dir() / "openclaw-plugins" / "chatx";
    fs::create_directories(dir / "node_modules");
    auto queue = register_channel();
    EXPECT_EQ(post("/api/plugin/uninstall", {{"pluginId", "chatx"}}).json(),
              json({{"ok", false}, {"error", "Cannot uninstall 'chatx': a running bot depends on it. Stop the bot first."}}));
    runtime::block_on(bridge_->senders->unregister_bridge_sender("bot-1"));
    EXPECT_EQ(post("/api/plugin/uninstall", {{"pluginId", "chatx"}}).json(), json({{"ok", true}}));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(post("/api/plugin/uninstall", {{"pluginId", "chatx"}}).json(),
              json({{"ok", false}, {"error", "Plugin 'chatx' not found"}}));
    EXPECT_EQ(post("/api/plugin/uninstall", {{"pluginId", "../x"}}).json(),
              json({{"ok", false}, {"error", "Invalid plugin ID: '../x'"}}));
    EXPECT_EQ(post("/api/plugin/uninstall", {{"other", 1}}).status, 422);
}

// The plugin list and installation against the real npm installing from a loopback registry.
class PluginCatalogueRoutesTest : public test::ManagementFixture {
protected:
    PluginCatalogueRoutesTest()
        : registry_(pm::test::source_dir() / "tests" / "fixtures" / "openclaw-plugins", home_.path() / "registry-packs") {
        env_.set("npm_config_registry", registry_.registry_url());
        env_.set("npm_config_cache", (home_.path() / "npm-cache").string());
        env_.set("npm_config_audit", "false");
        env_.set("npm_config_fund", "false");
        env_.set("npm_config_update_notifier", "false");
    }
    void shape(ManagementServices& services) override {
        services.plugin_bridge = bridge_;
        services.app_handle = [this]() -> std::shared_ptr<core::AppHandle> {
            return app_ready_ ? std::shared_ptr<core::AppHandle>(events_) : nullptr;
        };
    }

    fakes::FakeNpmRegistry registry_;
    pm::test::ScopedEnv env_;
    std::shared_ptr<im::plugin_bridge::PluginBridgeState> bridge_ = std::make_shared<im::plugin_bridge::PluginBridgeState>(
        im::plugin_bridge::plugins_root(home_.data_dir()));
    std::atomic<bool> app_ready_{false};
};

TEST_F(PluginCatalogueRoutesTest, ListAndInstallPassThePluginServiceThrough) {
    EXPECT_EQ(get("/api/plugin/list").body, R"({"ok":true,"plugins":[]})");
    // Before start-up published the application handle nothing is installed.
    EXPECT_EQ(post("/api/plugin/install", {{"npmSpec", "@scope/my-plugin"}}).body,
              R"({"error":"App not initialized","ok":false})");
    EXPECT_TRUE(registry_.requests().empty());
    app_ready_ = true;

    for (const json& body : {json{{"other", "@scope/my-plugin"}}, json{{"npmSpec", 5}}}) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(post("/api/plugin/install", body).status, 422);
    }
    EXPECT_EQ(post("/api/plugin/install", {{"npmSpec", "github:user/repo"}}).json(),
              json({{"ok", false}, {"error", "Invalid npm spec 'github:user/repo': only npm package names are allowed"}}));
    EXPECT_TRUE(registry_.requests().empty());

    auto installed = post("/api/plugin/install", {{"npmSpec", "npx -y @scope/my-plugin@1.2.0"}, {"ignored", true}}).json();
    ASSERT_EQ(installed["ok"], true) << installed.dump();
    const auto& plugin = installed["plugin"];
    EXPECT_EQ(plugin["pluginId"], "my-plugin");
    EXPECT_EQ(plugin["npmSpec"], "@scope/my-plugin@1.2.0");
    EXPECT_EQ(plugin["packageVersion"], "1.2.0");
    EXPECT_EQ(plugin["installDir"], (home_.data_dir() / "openclaw-plugins" / "my-plugin").string());
    EXPECT_TRUE(plugin["compatWarning"].is_string());

    auto listed = get("/api/plugin/list").json();
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    ASSERT_EQ(listed["plugins"].size(), 1u);
    EXPECT_EQ(listed["plugins"][0]["pluginId"], "my-plugin");
    EXPECT_EQ(listed["plugins"][0]["homepage"], "https://example.invalid/my-plugin");
    EXPECT_EQ(listed["plugins"][0]["requiredFields"], json({"appId", "appSecret"}));
}

} // namespace
} // namespace pm::management_api
