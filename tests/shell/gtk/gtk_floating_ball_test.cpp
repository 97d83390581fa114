// The floating ball in GTK windows on a virtual X display: the ball rests undecorated at its
// docking place, the real pointer moved by xdotool reaches the ball page as hover events, and the
// PRIMARY selection set by xclip is the captured selection.
#include "floating_ball/floating_ball.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/gtk_shell_harness.hpp"

#include <atomic>
#include <thread>

namespace {

using namespace pm;
using namespace std::chrono_literals;

std::string fbx_geometry() {
    return test::command_output("xdotool search --sync --name '^Pellomarix浮球$' getwindowgeometry --shell 2>/dev/null");
}

TEST(GtkFloatingBall, TheBallDocksReactsToTheRealPointerAndThePrimarySelectionIsCaptured) {
    test::GtkHarness h;
    if (!h.error.empty()) GTEST_SKIP() << h.error;
    h.add_asset("/index.html", test::html(R"(<script>
      __PM__.listen('fb:native-hover', function (e) { __PM__.emit('hover', e.payload); })
        .then(function () { __PM__.emit('ready', __PM__.label); });
    </script>)"));
    h.shell->frontend().set_authoriser([](const shell::CallContext&) { return ok(); });
    h.record("ready");
    h.record("hover");
    auto fb = std::make_shared<floating_ball::FloatingBall>(nullptr, floating_ball::FbSettings{});
    fb->bind_shell(h.shell.get());
    std::string geometry, selection;
    std::thread driver;
    std::atomic<bool> pointer_moved{false};
    int code = h.run([&] {
        auto enabled = floating_ball::enable(*fb, *h.shell);
        ASSERT_TRUE(enabled) << enabled.error();
        h.when([&] {
            for (auto& r : h.events("ready"))
                if (r == "fb-ball") return true;
            return false;
        }, [&] {
            driver = std::thread([&] {
                geometry = fbx_geometry();
                test::command_output("xdotool mousemove 1200 300");
                pointer_moved = true;
                test::command_output("printf 'picked words' | xclip -selection primary -loops 1 >/dev/null 2>&1 &");
                std::this_thread::sleep_for(300ms);
                fb->with_shell([&](shell::Shell& s) {
                    auto context = floating_ball::capture_context(s.desktop());
                    selection = context.selection.value_or("<none>");
                });
            });
            h.when([&] { return pointer_moved.load() && !h.events("hover").empty() && !selection.empty(); }, [&] { h.finish(); });
        });
    });
    if (driver.joinable()) driver.join();
    fb->hover_poller_running = false;
    fb->unbind_shell();
    ASSERT_EQ(code, 0);
    // A 1280 x 800 screen without panels: 98 points inside the right edge, 36 % down.
    EXPECT_NE(geometry.find("X=1182\nY=288\nWIDTH=92\nHEIGHT=92"), std::string::npos) << geometry;
    auto hovers = h.events("hover");
    ASSERT_FALSE(hovers.empty());
    EXPECT_EQ(hovers.front()["inside"], true);
    EXPECT_EQ(hovers.front()["rawInside"], true);
    EXPECT_EQ(selection, "picked words");
}

} // namespace
