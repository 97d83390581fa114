// The floating ball in the real headless shell, driven through its commands: the panels, the
// switch, snapping, a drag by pointer steps, hover events, pin, shield and hand-back, a stale
// peek, context capture and screenshots with stand-in programs.
#include "core/utils/file_io.hpp"
#include "floating_ball/floating_ball.hpp"
#include "ipc/registry.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/blocking.hpp"
#include "support/command_call.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace pm::floating_ball {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A page of one window: its bridge WebSocket, keeping the events it saw.
class FbPage {
public:
    FbPage(shell::HeadlessShell& s, const std::string& label) {
        net::WebSocketConnectOptions options;
        options.url = "ws://127.0.0.1:" + std::to_string(s.port()) + "/__pm/ipc?window=" + label + "&token=" + s.token();
        options.headers.emplace_back("Origin", s.frontend().frontend_origin());
        auto client = test::run_sync(net::WebSocketClient::connect(std::move(options)));
        EXPECT_TRUE(client) << (client ? "" : client.error());
        if (client) client_ = std::move(*client);
    }
    // Event names and payloads seen within `limit`, in order.
    std::vector<std::string> events(std::chrono::milliseconds limit = 500ms) {
        std::vector<std::string> out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (client_ && std::chrono::steady_clock::now() < deadline) {
            auto message = test::run_sync(client_->read(100ms));
            if (!message || message->kind != net::WsMessage::Kind::text) continue;
            auto j = Json::parse(message->data, nullptr, false);
            if (j.is_object() && j.contains("event")) out.push_back(j["event"].get<std::string>() + " " + j["payload"].dump());
        }
        return out;
    }

private:
    std::unique_ptr<net::WebSocketClient> client_;
};

class FloatingBallShell : public test::TempHomeTest {
protected:
    void SetUp() override {
        shell::HeadlessSettings settings;
        settings.print_address = false;
        auto started = shell::HeadlessShell::start(settings);
        ASSERT_TRUE(started) << started.error();
        shell_ = std::move(*started);
        fb_ = std::make_shared<FloatingBall>(nullptr, FbSettings{"", "", home.path()});
        fb_->bind_shell(shell_.get());
        register_floating_ball_commands(registry_, fb_, nullptr);
        loop_ = std::thread(pm::runtime::entering_this_runtime([this] { shell_->run(); }));
        script(R"({"monitors":[{"name":"Built-in","size":[2880,1800],"position":[0,0],"workArea":[0,50,2880,1750],"scale":2}],
                   "pointer":{"x":100,"y":100},"appActive":false,
                   "frontmost":{"pid":4242,"appName":"Editor","title":"notes.txt","bounds":[0,0,800,600]},"selection":"  hello  "})");
        fs::create_directories(home.data_dir());
    }
    void TearDown() override {
        fb_->hover_poller_running = false;
        if (shell_) shell_->request_exit(0);
        if (loop_.joinable()) loop_.join();
        fb_->unbind_shell();
    }
    // Applied on the main thread, as the page message is; waits until it has run.
    void script(const std::string& text) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        shell_->run_on_main_thread([this, text, done] {
            auto applied = shell_->scripted_desktop().apply(Json::parse(text));
            EXPECT_TRUE(applied) << (applied ? "" : applied.error());
            done->set_value();
        });
        future.wait_for(5s);
    }
    std::string call(const std::string& cmd, Json args = Json::object()) {
        auto reply = test::call_command(registry_, cmd, std::move(args));
        return reply.kind == ipc::Reply::Kind::Ok ? test::ok_dump(reply) : "error: " + test::error_of(reply);
    }
    shell::WindowState window(const std::string& label) { return shell_->windows().window_state(label).value_or(shell::WindowState{}); }
    // Once a fade-out has hidden the companion, its completion is still running on the main
    // thread; one more main-thread job waits for the rest of it.
    void settle() { EXPECT_EQ(call("cmd_fb_drag_companion_end"), "null"); }
    std::size_t ops(const std::string& op) {
        std::size_t n = 0;
        for (const auto& o : shell_->panel_operations()) n += o == op;
        return n;
    }

    std::unique_ptr<shell::HeadlessShell> shell_;
    std::shared_ptr<FloatingBall> fb_;
    ipc::Registry registry_;
    std::thread loop_;
};

TEST_F(FloatingBallShell, EnableMakesThreeHiddenPanelsOnceAndShowsTheBallAtItsPlace) {
    EXPECT_EQ(call("cmd_fb_capabilities"), R"({"supported":true,"active":false})");
    EXPECT_EQ(call("cmd_fb_enable"), "null");
    EXPECT_EQ(call("cmd_fb_enable"), "null");
    EXPECT_EQ(ops("fb-ball to_panel FbBallPanel"), 1u);
    EXPECT_EQ(ops("fb-shield set_level 3"), 1u);
    EXPECT_EQ(ops("fb-companion set_works_when_modal true"), 1u);
    auto ball = window("fb-ball");
    EXPECT_TRUE(ball.visible);
    EXPECT_FALSE(ball.focused);
    EXPECT_FALSE(window("fb-companion").visible);
    EXPECT_FALSE(window("fb-shield").visible);
    // Right dock, yRatio 0.36 on a work area of (0,25) 1440 x 875 points at scale 2.
    EXPECT_DOUBLE_EQ(ball.scale_factor, 2.0);
    EXPECT_EQ(window_debug_frame(ball), "visible=true focused=false pos=(1342.0,340.0) size=(92.0,92.0) scale=2.00");
    EXPECT_EQ(call("cmd_fb_capabilities"), R"({"supported":true,"active":true})");
    EXPECT_TRUE(fb_->hover_poller_running.load());
    EXPECT_EQ(call("cmd_fb_disable"), "null");
    EXPECT_FALSE(window("fb-ball").visible);
    EXPECT_FALSE(fb_->hover_poller_running.load());
}

TEST_F(FloatingBallShell, SnapAndADragByPointerStepsDockAndRememberThePlace) {
    EXPECT_EQ(call("cmd_fb_snap_ball", {{"x", 100}, {"y", 300}}), "error: [fb] ball window missing");
    ASSERT_EQ(call("cmd_fb_enable"), "null");
    EXPECT_EQ(call("cmd_fb_snap_ball", {{"x", 100}, {"y", 300}}), R"({"dock":"left"})");
    auto saved = core::utils::read_whole_file(home.data_dir() / "floating_ball.json").value_or("");
    EXPECT_EQ(saved.rfind(R"({"dock":"left","yRatio":0.314285714285714)", 0), 0u) << saved;
    EXPECT_NE(saved.find(R"("monitor":"Built-in"})"), std::string::npos) << saved;
    EXPECT_EQ(call("cmd_fb_drag_ball_end"), "error: [fb] ball native drag is not active");
    EXPECT_EQ(call("cmd_fb_drag_ball_move"), "null");  // no drag: nothing moves
    // Grab the ball 10 points inside its corner, move the pointer 30 right.
    auto corner = window_debug_frame(window("fb-ball"));
    script(R"({"pointer":{"x":16,"y":310}})");
    EXPECT_EQ(call("cmd_fb_drag_ball_start"), "null");
    script(R"({"pointer":{"x":46,"y":310}})");
    EXPECT_EQ(call("cmd_fb_drag_ball_move"), "null");
    EXPECT_TRUE(test::eventually([&] { return window("fb-ball").outer_position.x == 72; })) << window("fb-ball").outer_position.x;
    script(R"({"pointer":{"x":1400,"y":400}})");
    EXPECT_EQ(call("cmd_fb_drag_ball_end"), R"({"dock":"right"})");
    EXPECT_TRUE(test::eventually([&] { return window("fb-ball").outer_position.x == 2684; }));
    EXPECT_EQ(call("cmd_fb_drag_ball_end"), "error: [fb] ball native drag is not active");
    EXPECT_EQ(call("cmd_fb_drag_companion_end"), "null");
    EXPECT_NE(corner, "missing");
}

TEST_F(FloatingBallShell, HoverReportsOneEventPerChange) {
    ASSERT_EQ(call("cmd_fb_enable"), "null");
    FbPage ball(*shell_, "fb-ball");
    EXPECT_TRUE(test::eventually([&] { return shell_->connected_pages("fb-ball") == 1; }));
    ball.events(300ms);  // the first probes: outside, nothing reported
    script(R"({"pointer":{"x":1380,"y":380}})");
    auto entered = ball.events(600ms);
    EXPECT_EQ(entered, (std::vector<std::string>{R"(fb:native-hover {"appActive":false,"inside":true,"rawInside":true})"}));
    script(R"({"pointer":null})");
    auto left = ball.events(600ms);
    EXPECT_EQ(left, (std::vector<std::string>{R"(fb:native-hover {"appActive":false,"inside":false,"rawInside":false})"}));
}

TEST_F(FloatingBallShell, PinShieldDismissFadesOutAndHandsActivationBack) {
    ASSERT_EQ(call("cmd_fb_enable"), "null");
    FbPage companion(*shell_, "fb-companion");
    FbPage ball(*shell_, "fb-ball");
    EXPECT_TRUE(test::eventually([&] { return shell_->connected_pages("fb-companion") == 1 && shell_->connected_pages("fb-ball") == 1; }));
    EXPECT_EQ(call("cmd_fb_show_companion", {{"mode", "pin"}}), "null");
    EXPECT_TRUE(window("fb-companion").visible);
    EXPECT_TRUE(window("fb-companion").focused);
    EXPECT_TRUE(window("fb-shield").visible);
    EXPECT_EQ(window_debug_frame(window("fb-shield")), "visible=true focused=false pos=(0.0,0.0) size=(1440.0,900.0) scale=2.00");
    EXPECT_EQ(shell_->scripted_desktop().activations(), 1u);
    // A peek while pinned is stale: nothing changes.
    EXPECT_EQ(call("cmd_fb_show_companion", {{"mode", "Pin"}}), "null");
    EXPECT_TRUE(window("fb-companion").focused);
    EXPECT_TRUE(window("fb-shield").visible);
    EXPECT_TRUE(test::eventually([&] { return fb_->companion_alpha_milli.load() == 1000; }));
    EXPECT_EQ(call("cmd_fb_shield_dismiss"), "null");
    EXPECT_TRUE(test::eventually([&] { return !window("fb-companion").visible; }));
    settle();
    EXPECT_FALSE(window("fb-shield").visible);
    EXPECT_EQ(shell_->scripted_desktop().hand_backs(), (std::vector<std::int64_t>{4242}));
    EXPECT_DOUBLE_EQ(shell_->panel_alpha("fb-companion"), 1.0);
    auto seen = companion.events(300ms);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), R"(fb:force-hidden {"reason":"shield-click"})");
    auto ball_seen = ball.events(100ms);
    ASSERT_FALSE(ball_seen.empty());
    EXPECT_EQ(ball_seen.back(), R"(fb:companion-mode {"mode":"hidden"})");
    // Hiding what is hidden: the shield goes, nobody is activated.
    EXPECT_EQ(call("cmd_fb_hide_companion"), "null");
    EXPECT_EQ(shell_->scripted_desktop().hand_backs().size(), 1u);
}

TEST_F(FloatingBallShell, RestoreSkipsEachReasonAndHandsBackOnlyWhenAllPass) {
    ASSERT_EQ(call("cmd_fb_enable"), "null");
    struct Case {
        std::string before;  // desktop script before the pin
        std::string after;   // before the hide
        bool handed_back;
    };
    std::vector<Case> cases = {
        {R"({"appActive":true})", R"({})", false},                                       // active at the pin: nothing remembered
        {R"({"appActive":false})", R"({"frontmost":{"pid":4242,"terminated":true}})", false},  // the app quit
        {R"({"appActive":false,"frontmost":{"pid":4242,"appName":"Editor"}})", R"({"appActive":false})", false},  // lost activation
        {R"({"appActive":false,"frontmost":{"pid":4242,"appName":"Editor"}})", R"({})", true},
    };
    for (const auto& c : cases) {
        script(c.before);
        auto before = shell_->scripted_desktop().hand_backs().size();
        ASSERT_EQ(call("cmd_fb_pin_companion"), "null");
        script(c.after);
        ASSERT_EQ(call("cmd_fb_hide_companion"), "null");
        EXPECT_TRUE(test::eventually([&] { return !window("fb-companion").visible; }));
        settle();
        EXPECT_EQ(shell_->scripted_desktop().hand_backs().size() - before, c.handed_back ? 1u : 0u) << c.before << " " << c.after;
    }
    // Opening the main window forgets the remembered application without activating it.
    script(R"({"appActive":false,"frontmost":{"pid":4242,"appName":"Editor"}})");
    ASSERT_EQ(call("cmd_fb_pin_companion"), "null");
    EXPECT_EQ(call("cmd_fb_open_main_with_session", {{"sessionId", "s"}, {"workspacePath", "/w"}}), "null");
    EXPECT_EQ(call("cmd_fb_hide_companion"), "null");
    EXPECT_TRUE(test::eventually([&] { return !window("fb-companion").visible; }));
    settle();
    EXPECT_EQ(shell_->scripted_desktop().hand_backs().size(), 1u);
}

TEST_F(FloatingBallShell, CaptureAndScreenshotsWithStandInPrograms) {
    EXPECT_EQ(call("cmd_fb_capture_context"), R"({"appName":"Editor","windowTitle":"notes.txt","selection":"hello"})");
    script(R"({"axTrusted":false})");
    EXPECT_EQ(call("cmd_fb_capture_context"), R"({"appName":"Editor","windowTitle":"notes.txt","selection":null})");
    EXPECT_EQ(call("cmd_fb_ax_status", {{"prompt", false}}), "false");
    EXPECT_EQ(call("cmd_fb_ax_status", Json::object()).rfind("error: ", 0), 0u);
    EXPECT_EQ(call("cmd_fb_relay", {{"target", "ball"}, {"event", "bad name"}, {"payload", nullptr}}), "null");

    auto tmp = home.path() / "tmp";
    fs::create_directories(tmp);
    auto stub = [&](const std::string& name, const std::string& body) {
        auto p = home.path() / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
        return p.string();
    };
    auto args_file = home.path() / "args";
    auto failing = stub("fail.sh", "exit 1");
    auto png = stub("png.sh", "for a; do last=$a; done; echo \"$@\" > " + args_file.string() + "; printf 'PNGDATA' > \"$last\"");
    auto empty = stub("empty.sh", "for a; do last=$a; done; : > \"$last\"");
    auto jpeg = stub("jpeg.sh", "for a; do last=$a; done; printf 'JPG' > \"$last\"");
    struct Case {
        std::string capture, resize, result;
    };
    std::vector<Case> cases = {
        {failing, jpeg, "error: [fb] screencapture failed (screen recording permission?)"},
        {png, home.path().string() + "/no-such-resizer", "data:image/png;base64,UE5HREFUQQ=="},
        {png, jpeg, "data:image/jpeg;base64,SlBH"},
        {empty, home.path().string() + "/no-such-resizer", "error: [fb] empty screenshot"},
        {home.path().string() + "/no-such-capture", jpeg, "error: [fb] screencapture spawn: "},
    };
    for (const auto& c : cases) {
        FbSettings settings{c.capture, c.resize, {}, tmp};
        std::string got = test::run_sync(runtime::blocking([&] {
            std::string text;
            fb_->with_shell([&](shell::Shell& s) {
                auto shot = screenshot(s.desktop(), settings);
                text = shot ? shot->data_url : "error: " + shot.error();
            });
            return text;
        }));
        EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.capture;
        EXPECT_TRUE(fs::is_empty(tmp)) << c.capture;
    }
    // The front window's monitor is the region: 2880 x 1800 pixels at the origin.
    EXPECT_NE(core::utils::read_whole_file(args_file).value_or("").find("-silent -window root -crop 2880x1800+0+0 "), std::string::npos);
}

} // namespace
} // namespace pm::floating_ball
