// The desktop integration in the running program: an update from the feed, the tray and the
// summon shortcut played through the page protocol, a toast's click coming back, and a restart
// that comes back as the same program.
#include "e2e/program.hpp"
#include "e2e/page_socket.hpp"
#include "fakes/update_feed.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "pm/minisign.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using test::wait_until;
using test::read_until;
using namespace std::chrono_literals;

namespace {

struct Address {
    int port = 0;
    std::string token;
};

Address wait_for_address(const fs::path& data_dir, const std::string& not_token = {}) {
    auto file = data_dir / "headless-shell.json";
    Address address;
    wait_until([&] {
        auto value = Json::parse(read_file(file), nullptr, false);
        if (!value.is_object() || value.value("token", "") == not_token || value.value("token", "").empty()) return false;
        address = {value["port"].get<int>(), value["token"].get<std::string>()};
        return true;
    }, 30s);
    return address;
}

class DesktopEndToEnd : public test::TempHomeTest {};

TEST_F(DesktopEndToEnd, UpdatesTrayShortcutToastClickAndRestart) {
    fakes::FakeUpdateFeed feed;
    auto keys = minisign_generate_key_pair();
    auto archive = fakes::make_zip({{"bin/pellomarix", "next"}});
    feed.serve_archive(archive);
    feed.serve_manifest({200, Json{{"version", "9.0.0"}, {"url", feed.archive_url()},
                                   {"signature", minisign_sign(keys, archive, "e2e")}}.dump()});
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out,
                    {"PELLOMARIX_UPDATE_URL=" + feed.base_url(), "PELLOMARIX_UPDATE_PUBKEY=" + keys.public_key_file_base64,
                     "DBUS_SESSION_BUS_ADDRESS="});
    auto first = wait_for_address(home.data_dir());
    ASSERT_FALSE(first.token.empty()) << read_file(out);

    // The background check (60 s, scaled) installs the offered release into its staging folder.
    EXPECT_TRUE(wait_until([&] { return fs::exists(home.data_dir() / "updates" / "9.0.0" / "bin" / "pellomarix"); }, 30s))
        << test::read_unified_log(home.data_dir());

    runtime::start();
    auto connect = [&](const Address& a) -> runtime::awaitable<std::unique_ptr<net::WebSocketClient>> {
        auto options = test::page_socket_options(a.port, a.token);
        auto connected = co_await net::WebSocketClient::connect(options);
        EXPECT_TRUE(connected) << (connected ? "" : connected.error());
        co_return connected ? std::move(*connected) : nullptr;
    };
    auto reply_to = [](int id) { return [id](const Json& m) { return m.contains("id") && m["id"] == id; }; };
    auto event_named = [](std::string name) { return [name](const Json& m) { return m.value("event", "") == name; }; };

    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto ws = co_await connect(first);
        if (!ws) co_return;
        EXPECT_TRUE(co_await ws->send_text(R"({"tray":"settings"})"));
        auto settings = co_await read_until(*ws, event_named("tray:open-settings"));
        EXPECT_TRUE(settings.is_object()) << "tray:open-settings was not seen";

        // The main window is in front: the shortcut hides it.
        EXPECT_TRUE(co_await ws->send_text(R"({"shortcut":"CmdOrCtrl+Shift+M"})"));
        EXPECT_TRUE(co_await ws->send_text(R"({"id":1,"cmd":"cmd_show_notification","args":{"title":"Done","tabId":"tab-7"}})"));
        auto shown = co_await read_until(*ws, reply_to(1));
        EXPECT_EQ(shown["ok"], true) << shown.dump();
        EXPECT_TRUE(co_await ws->send_text(R"({"id":2,"cmd":"cmd_consume_notification_click","args":{}})"));
        auto click = co_await read_until(*ws, event_named("notification:click"));
        EXPECT_EQ(click["payload"], (Json{{"tabId", "tab-7"}})) << click.dump();
        auto consumed = co_await read_until(*ws, reply_to(2));
        EXPECT_EQ(consumed["result"], true) << consumed.dump();

        EXPECT_TRUE(co_await ws->send_text(R"({"id":3,"cmd":"check_and_download_update","args":{}})"));
        auto again = co_await read_until(*ws, reply_to(3));
        EXPECT_EQ(again["result"], false) << again.dump();  // already downloaded
        EXPECT_TRUE(co_await ws->send_text(R"({"id":4,"cmd":"cmd_set_global_summon_shortcut","args":{"enabled":true,"accelerator":"Cmd+Foo"}})"));
        auto bad = co_await read_until(*ws, reply_to(4));
        EXPECT_EQ(bad["error"], "[global-shortcut] unsupported key 'foo'") << bad.dump();

        EXPECT_TRUE(co_await ws->send_text(R"({"id":5,"cmd":"restart_app","args":{}})"));
    }());

    // The same process comes back with a new shell address.
    auto second = wait_for_address(home.data_dir(), first.token);
    ASSERT_FALSE(second.token.empty()) << read_file(out);
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto ws = co_await connect(second);
        if (!ws) co_return;
        EXPECT_TRUE(co_await ws->send_text(R"({"tray":"exit"})"));
    }());
    auto code = program.wait_exit(30s);
    ASSERT_TRUE(code) << "the program did not exit";
    EXPECT_EQ(*code, 0);

    auto log = test::read_unified_log(home.data_dir());
    EXPECT_NE(log.find("[Updater] Update v9.0.0 downloaded and ready to install"), std::string::npos);
    EXPECT_NE(log.find("[global-shortcut] hide (already visible+focused)"), std::string::npos);
    EXPECT_NE(log.find("reason=app-restart"), std::string::npos);
    EXPECT_NE(log.find("[Tray] Exit menu clicked"), std::string::npos);
    EXPECT_NE(log.find("[force-wake-lock] boot hydration: value=false"), std::string::npos);
}

} // namespace
