// The floating ball in the running program with the headless shell: the start-up switch read from
// config.json, the panels' pages, the scripted desktop sent as a page message, and the relay.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "support/blocking.hpp"

#include <fstream>

namespace fs = std::filesystem;
using namespace pm;
using namespace std::chrono_literals;

namespace {

class FloatingBallEndToEnd : public test::TempHomeTest {
protected:
    void write_config(const std::string& text) {
        fs::create_directories(home.data_dir());
        std::ofstream(home.data_dir() / "config.json") << text;
    }
};

TEST_F(FloatingBallEndToEnd, TheSwitchInTheSettingsStartsTheBallAndItsPagesTalkThroughTheBackend) {
    write_config(R"({"floatingBallEnabled":true})");
    test::Program program(home.path(), home.path() / "out.txt");
    auto found = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(found) << test::read_file(home.path() / "out.txt");
    auto address = *found;
    test::WindowPage main(address, "main");
    EXPECT_TRUE(test::wait_until([&] {
        auto reply = main.call("cmd_fb_capabilities");
        return reply.is_object() && reply.contains("result") && reply["result"].is_object() && reply["result"].value("active", false);
    }, 15s));
    test::WindowPage companion(address, "fb-companion");
    // The server takes a page in after the handshake: once it has answered a call from this
    // socket, events for the companion reach it.
    EXPECT_TRUE(companion.call("cmd_fb_capabilities").is_object());
    // The desktop as a page sets it, then the context the ball page asks for.
    main.send({{"desktop", {{"frontmost", {{"pid", 99}, {"appName", "Editor"}, {"title", "a.txt"}, {"bounds", {0, 0, 10, 10}}}},
                            {"selection", " picked "}}}});
    EXPECT_TRUE(test::wait_until([&] {
        auto reply = main.call("cmd_fb_capture_context");
        return reply.is_object() && reply.contains("result") &&
               reply["result"] == Json{{"appName", "Editor"}, {"windowTitle", "a.txt"}, {"selection", "picked"}};
    }, 10s));
    auto relayed = main.call("cmd_fb_relay", {{"target", "companion"}, {"event", "fb:summon"}, {"payload", {{"ctx", nullptr}}}});
    EXPECT_TRUE(relayed["ok"].get<bool>()) << relayed.dump();
    auto summon = companion.wait([](const Json& m) { return m.value("event", "") == "fb:summon"; });
    EXPECT_EQ(summon["payload"], (Json{{"ctx", nullptr}}));
    // A panel's emit of its own is for the main window's listeners too, and its own (the event
    // comes to it ahead of the reply).
    companion.send({{"id", 100}, {"cmd", "plugin:event|emit"}, {"args", {{"event", "acc-ev"}, {"payload", 7}}}});
    for (auto* page : {&main, &companion})
        EXPECT_EQ(page->wait([](const Json& m) { return m.value("event", "") == "acc-ev"; })["payload"], 7);
    EXPECT_EQ(companion.wait([](const Json& m) { return m.value("id", 0) == 100; })["ok"], true);
    EXPECT_EQ(main.call("cmd_fb_disable")["result"], nullptr);
    EXPECT_EQ(main.call("cmd_fb_capabilities")["result"]["active"], false);
}

TEST_F(FloatingBallEndToEnd, TheDevGateKeepsTheBallOffAtStartButTheCommandStillEnablesIt) {
    write_config(R"({"floatingBallEnabled":true,"floatingBallDevGate":false})");
    test::Program program(home.path(), home.path() / "out.txt");
    auto found = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(found);
    auto address = *found;
    test::WindowPage main(address, "main");
    EXPECT_EQ(main.call("cmd_fb_capabilities")["result"], (Json{{"supported", true}, {"active", false}}));
    EXPECT_EQ(main.call("cmd_fb_enable")["result"], nullptr);
    EXPECT_EQ(main.call("cmd_fb_capabilities")["result"]["active"], true);
}

} // namespace
