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

#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using test::wait_until;
using test::read_until;
using namespace std::chrono_literals;

namespace {

// A wait that runs out becomes a default PageAddress, so callers test for an empty token. The
// first test passes its old token as not_token after the restart, so that the address from before
// is not taken for the new one.
test::PageAddress wait_for_address(const fs::path& data_dir, const std::string& not_token = {}) {
    return test::wait_for_page_address(data_dir, not_token).value_or(test::PageAddress{});
}

class DesktopEndToEnd : public test::TempHomeTest {};

TEST_F(DesktopEndToEnd, UpdatesTrayShortcutToastClickAndRestart) {
    // Declared before the program and so destroyed after it: the feed is there for the background
    // check and for both update calls the page makes.
    fakes::FakeUpdateFeed feed;
    auto keys = minisign_generate_key_pair();
    // The entry's name sets the path waited for below: bin/pellomarix in the zip becomes
    // updates/9.0.0/bin/pellomarix in the data folder.
    auto archive = fakes::make_zip({{"bin/pellomarix", "next"}});
    feed.serve_archive(archive);
    // The manifest has to be in place before the program starts, because the first check runs on
    // its own timer. The signature covers exactly these archive bytes and belongs to the key pair
    // whose public half the program gets through its environment.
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

    // Gives null after recording the failure, so each caller has to test the pointer before using
    // it. The closure is a named local, which keeps its captures alive while the coroutine is
    // suspended.
    auto connect = [&](const test::PageAddress& a) -> runtime::awaitable<std::unique_ptr<net::WebSocketClient>> {
        auto options = test::page_socket_options(a.port, a.token);
        auto connected = co_await net::WebSocketClient::connect(options);
        // The coroutines use EXPECT and an explicit co_return, since the ASSERT macros contain a
        // plain return, which a coroutine may not have.
        EXPECT_TRUE(connected) << (connected ? "" : connected.error());
        co_return connected ? std::move(*connected) : nullptr;
    };
    // Events carry no id, and indexing a const Json with a missing key is not allowed, so contains
    // has to be asked first.
    auto reply_to = [](int id) { return [id](const Json& m) { return m.contains("id") && m["id"] == id; }; };
    auto event_named = [](std::string name) { return [name](const Json& m) { return m.value("event", "") == name; }; };

    // The lambda is a temporary that lives until the end of this full expression. block_on
    // finishes the coroutine within it, so the captured references stay valid throughout.
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto ws = co_await connect(first);
        if (!ws) co_return;
        // Tray and shortcut messages have no id and get no awaited reply. This one is confirmed by
        // its event, the shortcut below by its log line, which is read after the exit.
        EXPECT_TRUE(co_await ws->send_text(R"({"tray":"settings"})"));
        auto settings = co_await read_until(*ws, event_named("tray:open-settings"));
        EXPECT_TRUE(settings.is_object()) << "tray:open-settings was not seen";

        // The main window is in front: the shortcut hides it.
        EXPECT_TRUE(co_await ws->send_text(R"({"shortcut":"CmdOrCtrl+Shift+M"})"));
        EXPECT_TRUE(co_await ws->send_text(R"({"id":1,"cmd":"cmd_show_notification","args":{"title":"Done","tabId":"tab-7"}})"));
        auto shown = co_await read_until(*ws, reply_to(1));
        EXPECT_EQ(shown["ok"], true) << shown.dump();
        EXPECT_TRUE(co_await ws->send_text(R"({"id":2,"cmd":"cmd_consume_notification_click","args":{}})"));
        // Messages read on the way to a match are not kept in this test, so the waits follow the
        // order of arrival. Waiting for reply 2 first would read past the click event that comes
        // before it.
        auto click = co_await read_until(*ws, event_named("notification:click"));
        EXPECT_EQ(click["payload"], (Json{{"tabId", "tab-7"}})) << click.dump();
        auto consumed = co_await read_until(*ws, reply_to(2));
        EXPECT_EQ(consumed["result"], true) << consumed.dump();

        // This relies on the wait for the staged file above: false is the answer only once 9.0.0
        // has been downloaded, and without that wait the call could race the background check.
        EXPECT_TRUE(co_await ws->send_text(R"({"id":3,"cmd":"check_and_download_update","args":{}})"));
        auto again = co_await read_until(*ws, reply_to(3));
        EXPECT_EQ(again["result"], false) << again.dump();  // already downloaded
        EXPECT_TRUE(co_await ws->send_text(R"({"id":4,"cmd":"cmd_set_global_summon_shortcut","args":{"enabled":true,"accelerator":"Cmd+Foo"}})"));
        auto bad = co_await read_until(*ws, reply_to(4));
        // The accelerator's key comes back in lower case: Foo is reported as 'foo'. Cmd is not
        // complained about.
        EXPECT_EQ(bad["error"], "[global-shortcut] unsupported key 'foo'") << bad.dump();

        // The page's own updater call asks the same feed.
        EXPECT_TRUE(co_await ws->send_text(R"({"id":6,"cmd":"plugin:updater|check","args":{}})"));
        auto offered = co_await read_until(*ws, reply_to(6));
        // Unlike the call with id 3, this one still offers 9.0.0 although it is already staged.
        EXPECT_EQ(offered["result"]["version"], "9.0.0") << offered.dump();
        // One request each from the background check, the call with id 3 and the call with id 6.
        // The count is exact, so any further check before this point would fail it.
        EXPECT_EQ(feed.manifest_requests(), 3u);

        // No reply is awaited, as the restart is proved by the new token below. The ids need only
        // differ from each other; their order does not matter.
        EXPECT_TRUE(co_await ws->send_text(R"({"id":5,"cmd":"restart_app","args":{}})"));
    }());

    // The same process comes back with a new shell address.
    auto second = wait_for_address(home.data_dir(), first.token);
    ASSERT_FALSE(second.token.empty()) << read_file(out);
    runtime::block_on([&]() -> runtime::awaitable<void> {
        // The first socket went away with its coroutine, so the restarted program is reached over
        // a new connection with the new port and token.
        auto ws = co_await connect(second);
        if (!ws) co_return;
        EXPECT_TRUE(co_await ws->send_text(R"({"tray":"exit"})"));
    }());
    // The restart keeps the process, so the Program object made at the start still reports the
    // right exit code.
    auto code = program.wait_exit(30s);
    ASSERT_TRUE(code) << "the program did not exit";
    EXPECT_EQ(*code, 0);

    // Read once after the exit, the log covers the run before the restart as well as the one after
    // it.
    auto log = test::read_unified_log(home.data_dir());
    EXPECT_NE(log.find("[Updater] Update v9.0.0 downloaded and ready to install"), std::string::npos);
    EXPECT_NE(log.find("[global-shortcut] hide (already visible+focused)"), std::string::npos);
    EXPECT_NE(log.find("reason=app-restart"), std::string::npos);
    EXPECT_NE(log.find("[Tray] Exit menu clicked"), std::string::npos);
    EXPECT_NE(log.find("[force-wake-lock] boot hydration: value=false"), std::string::npos);
}

// A chat while the window is hidden: the turn's end, relayed by two subscriptions, is one toast
// and one badge increment; a click on the toast brings the window back and the front end collects
// where it leads; the count the front end then sets is shown.
TEST_F(DesktopEndToEnd, AChatWithTheWindowHiddenGivesOneToastAndItsClickLeadsBack) {
    fs::create_directories(home.data_dir());
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the program starts. The en-US setting fixes the toast text compared below.
    std::ofstream(home.data_dir() / "config.json") << R"({"uiLanguage":"en-US","notificationBadge":true})";
    auto workspace = home.path() / "workspace";
    fs::create_directories(workspace);
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out, {"DBUS_SESSION_BUS_ADDRESS="});
    auto address = wait_for_address(home.data_dir());
    ASSERT_FALSE(address.token.empty()) << read_file(out);

    const std::string session = "e2e-hidden";
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connection = co_await test::connect_page(address.port, address.token);
        if (!connection) co_return;
        auto& ws = *connection->socket;
        // Every message the page got, in order; `until` answers the first one (seen already, or
        // read now) that satisfies `want`.
        std::vector<Json> seen;
        // A match is not removed from `seen`, so asking twice for the same thing gives the same
        // first message again. A duplicate toast therefore goes unnoticed here and is caught by
        // the count at the end.
        auto until = [&](std::function<bool(const Json&)> want) -> runtime::awaitable<Json> {
            for (const auto& m : seen)
                if (want(m)) co_return m;
            auto found = co_await read_until(ws, [&](const Json& m) {
                // Stored before it is tested, so the matching message is recorded too; the final
                // count needs it.
                seen.push_back(m);
                return want(m);
            });
            co_return found;
        };
        auto event_named = [](std::string name) { return [name](const Json& m) { return m.value("event", "") == name; }; };
        int next_id = 1;
        auto send_call = [&](std::string cmd, Json args) -> runtime::awaitable<int> {
            // Ids are never reused on this connection, so a search through `seen` cannot pick up
            // the reply to an earlier call.
            int id = next_id++;
            EXPECT_TRUE(co_await ws.send_text(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump()));
            co_return id;
        };
        auto reply_to = [](int id) { return [id](const Json& m) { return m.contains("id") && m["id"] == id; }; };
        auto call = [&](std::string cmd, Json args) -> runtime::awaitable<Json> {
            int id = co_await send_call(std::move(cmd), std::move(args));
            co_return co_await until(reply_to(id));
        };
        // Every call made through this names the same session and the same owner, tab t1, that
        // cmd_ensure_session_sidecar is given below.
        auto owner = [&](Json extra) {
            extra["sessionIdHint"] = session;
            extra["sidecarOwnerType"] = "tab";
            extra["sidecarOwnerId"] = "t1";
            return extra;
        };

        auto hidden = co_await call("plugin:window|hide", Json::object());
        EXPECT_EQ(hidden["ok"], true) << hidden.dump();
        EXPECT_EQ((co_await call("plugin:window|is_visible", Json::object()))["result"], false);

        auto ensured = co_await call("cmd_ensure_session_sidecar", {{"sessionId", session}, {"workspacePath", workspace.string()},
                                                                   {"ownerType", "tab"}, {"ownerId", "t1"}});
        EXPECT_EQ(ensured["ok"], true) << ensured.dump();
        for (std::string key : {"relay-a", "relay-b"}) {
            auto relayed = co_await call("start_sse_proxy", owner({{"connectionKey", key}}));
            EXPECT_EQ(relayed["ok"], true) << relayed.dump();
            // Both relays must be open before the turn is sent. One that joined late could miss
            // the end, and a single toast would then prove nothing about two subscriptions. For
            // relay-a the event is sse:relay-a:chat:status.
            auto opened = co_await until(event_named("sse:" + key + ":chat:status"));
            EXPECT_TRUE(opened.is_object()) << key << " never opened";
        }
        // The body is itself JSON dumped to a string inside the request. Its turnId returns as the
        // last part of the badge increment's id.
        Json turn{{"path", "/chat/send"}, {"method", "POST"}, {"body", Json{{"message", "hi"}, {"turnId", "turn-e2e"}}.dump()}};
        auto sent = co_await call("session_sidecar_http_request", owner({{"request", turn}}));
        EXPECT_EQ(sent["ok"], true) << sent.dump();

        auto toast = co_await until([](const Json& m) { return m.contains("toast"); });
        EXPECT_EQ(toast["toast"], (Json{{"title", "Pellomarix - Task complete"}, {"body", "Please review the result"},
                                        {"sound", "NSUserNotificationDefaultSoundName"}}))
            << toast.dump();
        // The person clicks the toast at once (a remembered click keeps 30 s, scaled down here):
        // the window comes back, and the front end collects where the click leads.
        EXPECT_TRUE(co_await ws.send_text(R"({"toast-click":true})"));
        auto consumed = co_await call("cmd_consume_notification_click", Json::object());
        EXPECT_EQ(consumed["result"], true) << consumed.dump();
        // The event may have arrived before the reply awaited above; `until` then finds it in
        // `seen`, so the order of these waits is free.
        auto click = co_await until(event_named("notification:click"));
        EXPECT_EQ(click["payload"], (Json{{"sessionId", session}, {"workspacePath", workspace.string()}})) << click.dump();
        EXPECT_EQ((co_await call("plugin:window|is_visible", Json::object()))["result"], true);
        EXPECT_EQ((co_await call("plugin:window|is_focused", Json::object()))["result"], true);
        // Taken once: a second activation finds nothing.
        EXPECT_EQ((co_await call("cmd_consume_notification_click", Json::object()))["result"], false);

        // Both relays saw the end.
        for (std::string key : {"relay-a", "relay-b"}) {
            auto ended = co_await until(event_named("sse:" + key + ":chat:message-complete"));
            EXPECT_TRUE(ended.is_object()) << key << " did not relay the end";
        }
        // The count the front end derives is shown; it answers after all the turn sent.
        auto badge = co_await call("cmd_set_notification_badge", {{"count", 1}, {"enabled", true}});
        EXPECT_EQ(badge["ok"], true) << badge.dump();
        // `until` answers the first badge message of the whole run, so an earlier one with other
        // text would fail the comparison. The count 1 arrives as the string "1".
        auto shown = co_await until([](const Json& m) { return m.contains("badge"); });
        EXPECT_EQ(shown["badge"], "1") << shown.dump();

        int toasts = 0;
        std::vector<Json> increments;
        for (const auto& m : seen) {
            // The bool adds 0 or 1 for each message. Only what was read up to the badge message is
            // counted.
            toasts += m.contains("toast");
            if (m.value("event", "") == "notification:badge-increment") increments.push_back(m["payload"]);
        }
        EXPECT_EQ(toasts, 1);
        EXPECT_EQ(increments.size(), 1u);
        // EXPECT does not stop the test, so an empty vector has to be kept from the indexing
        // below.
        if (!increments.empty()) {
            // The id here is session-completion:e2e-hidden:turn-e2e. The time cannot be known
            // beforehand, so it is copied from the actual value to let the other fields be
            // compared whole, and its type is checked separately.
            EXPECT_EQ(increments[0], (Json{{"id", "session-completion:" + session + ":turn-e2e"},
                                           {"source", "session-completion"},
                                           {"createdAt", increments[0]["createdAt"]},
                                           {"target", {{"type", "session"}, {"session_id", session},
                                                       {"workspace_path", workspace.string()}}}}));
            EXPECT_TRUE(increments[0]["createdAt"].is_number_integer());
        }
        EXPECT_TRUE(co_await ws.send_text(R"({"tray":"exit"})"));
    }());
    auto code = program.wait_exit(30s);
    // If the page never connected, the coroutine returned before sending the tray's exit, and the
    // test then also fails here once the 30 s are over.
    ASSERT_TRUE(code) << "the program did not exit";
    EXPECT_EQ(*code, 0);

    auto log = test::read_unified_log(home.data_dir());
    EXPECT_NE(log.find("[App] Dock icon clicked (Reopen), showing main window"), std::string::npos) << log;
    // The sense is reversed here: npos means the line is absent, so the toast was not held back.
    EXPECT_EQ(log.find("toast suppressed while main window is focused"), std::string::npos) << log;
}

} // namespace
