// The hand-overs to the shell's main thread: the runner that the commands' window work goes
// through, and the hover poller, whose probe of the pointer and the panels runs there.
#include "floating_ball/floating_ball.hpp"
#include "floating_ball/window_work.hpp"
#include "pm/json.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"

namespace pm::floating_ball {

using namespace std::chrono_literals;

namespace {

// The channel of one main-thread job: the sending side closes it when dropped unsent.
template <class T>
struct FbSender {
    // Shared by the job and the waiting coroutine, so it lives until the later of the two lets go.
    std::shared_ptr<runtime::Channel<T>> channel;
    bool sent = false;
    // Meant for one call per job: the channels made below have room for a single value, so the
    // attempt need not wait.
    void send(T value) {
        sent = true;
        (void)channel->try_send(std::move(value));
    }
    // Closing wakes the receiver with an empty answer. Without it, a job that is destroyed before
    // it runs, or that throws before sending, would leave the coroutine waiting forever.
    ~FbSender() {
        if (!sent) channel->close();
    }
};

// Posts op to the main thread and suspends until its result comes back through a channel of one
// slot. Failing to post and losing the job afterwards give different error texts.
template <class T>
runtime::awaitable<Result<T>> fb_run_on_main(std::shared_ptr<FloatingBall> fb, std::string name, WindowOp<T> op) {
    auto channel = std::make_shared<runtime::Channel<Result<T>>>(1);
    // Held by shared_ptr because post takes a std::function, whose target must be copyable; the
    // destructor then runs once, when the last copy of the job is gone.
    auto sender = std::make_shared<FbSender<Result<T>>>();
    sender->channel = channel;
    FloatingBall* raw = fb.get();
    auto posted = fb->post([sender, raw, op = std::move(op)](shell::Shell& shell) mutable { sender->send(op(*raw, shell)); });
    // Drops the coroutine's own reference, so that the job holds the last one. If it stayed, a
    // discarded job could not close the channel and recv would never return.
    sender.reset();
    if (!posted) co_return error("[fb] main thread dispatch: " + posted.error());
    auto answer = co_await channel->recv();
    if (!answer) co_return error("[fb] " + name + " join: receiving on a closed channel");
    co_return std::move(*answer);
}

// One snapshot, taken in a single main-thread job so that pointer and windows belong together. An
// empty inside value means the panel is hidden or missing, which is not the same as false.
struct HoverProbe {
    std::optional<shell::Position> mouse;
    std::string ball_frame, companion_frame, main_frame;
    bool app_active = false;
    std::optional<bool> ball_inside, companion_inside;
};

HoverProbe take_hover_probe(shell::Shell& shell) {
    HoverProbe p;
    p.mouse = shell.desktop().pointer();
    auto ball = shell.windows().window_state(kBallLabel);
    auto companion = shell.windows().window_state(kCompanionLabel);
    bool ball_counts = ball && ball->visible;
    bool companion_counts = companion && companion->visible;
    p.app_active = shell.desktop().app_active();
    // A visible panel with an unreadable pointer yields false, not an empty value, so the poller
    // treats it as the pointer having left.
    if (ball_counts) p.ball_inside = p.mouse && point_in_window(*ball, p.mouse->x, p.mouse->y);
    if (companion_counts) p.companion_inside = p.mouse && point_in_window(*companion, p.mouse->x, p.mouse->y);
    // The log shows a hidden panel as "missing" too, whereas the main window's frame is described
    // even while it is hidden.
    p.ball_frame = ball_counts ? window_debug_frame(ball) : "missing";
    p.companion_frame = companion_counts ? window_debug_frame(companion) : "missing";
    p.main_frame = fb_frame(shell.windows(), "main");
    return p;
}

std::string fb_some(const std::optional<bool>& v) { return v ? std::string("Some(") + fb_bool(*v) + ")" : "None"; }

} // namespace

// ---- Hover poller

namespace {

// Every round sleeps, probes on the main thread and reports changes alone. Clearing the switch
// during a round lets that round finish before the loop ends.
runtime::awaitable<void> poll_hover(std::shared_ptr<FloatingBall> fb) {
    // Starting from false means nothing is reported until the pointer is first seen inside a
    // panel.
    bool ball_inside = false, companion_inside = false, ball_raw = false, companion_raw = false;
    for (;;) {
        if (!fb->hover_poller_running.load()) break;
        co_await runtime::sleep_for(60ms);
        auto channel = std::make_shared<runtime::Channel<HoverProbe>>(1);
        auto sender = std::make_shared<FbSender<HoverProbe>>();
        sender->channel = channel;
        auto posted = fb->post([sender](shell::Shell& shell) { sender->send(take_hover_probe(shell)); });
        // As in fb_run_on_main, the job must hold the last reference for a dropped job to close
        // the channel.
        sender.reset();
        if (!posted) break;
        auto answer = co_await runtime::with_timeout(channel->recv(), std::chrono::seconds(1));
        // The outer value is missing when the second runs out, the inner one when the channel was
        // closed unsent. Both end the polling.
        if (!answer || !*answer) break;
        // Refers into answer, which lives until the end of the round; the lambda below uses it
        // within that time.
        const HoverProbe& p = **answer;
        auto tail = " mouse=" + pointer_text(p.mouse) + " app_active=" + fb_bool(p.app_active) + " ball=[" + p.ball_frame +
                    "] companion=[" + p.companion_frame + "] main=[" + p.main_frame + "]";
        if (p.ball_inside && *p.ball_inside != ball_raw) {
            ball_raw = *p.ball_inside;
            fb_info(std::string("[fb] native-hover-raw target=ball raw_inside=") + fb_bool(ball_raw) +
                    " effective_inside=" + fb_some(p.ball_inside) + tail);
        }
        if (p.companion_inside && *p.companion_inside != companion_raw) {
            companion_raw = *p.companion_inside;
            fb_info(std::string("[fb] native-hover-raw target=companion raw_inside=") + fb_bool(companion_raw) +
                    " effective_inside=" + fb_some(p.companion_inside) + tail);
        }
        auto report = [&](const std::optional<bool>& now, bool& remembered, const char* target, const char* label) {
            // A hidden panel keeps its remembered state. If the pointer was inside when it was
            // hidden and is outside when it shows again, inside=false is sent then, not at the
            // moment of hiding.
            if (!now || *now == remembered) return;
            remembered = *now;
            fb_info(std::string("[fb] native-hover target=") + target + " inside=" + fb_bool(remembered) + " raw_inside=" +
                    fb_some(now) + tail);
            // Copied into the posted job, because that job may run after this round's locals are
            // gone.
            OrderedJson payload;
            payload["appActive"] = p.app_active;
            payload["inside"] = remembered;
            payload["rawInside"] = *now;
            (void)fb->post([label, payload](shell::Shell& shell) { (void)shell.page_events().emit_to(label, "fb:native-hover", payload); });
        };
        report(p.ball_inside, ball_inside, "ball", kBallLabel);
        report(p.companion_inside, companion_inside, "companion", kCompanionLabel);
    }
}

} // namespace

// Stopped by its switch, by a main thread that no longer answers, or aborted at exit: the same end.
runtime::awaitable<void> hover_poller(std::shared_ptr<FloatingBall> fb) {
    std::exception_ptr failure;
    try {
        co_await poll_hover(std::move(fb));
    } catch (...) {
        // Cancellation counts as a normal end; other exceptions are held until the stop line has
        // been logged and are then rethrown.
        if (!runtime::is_cancellation(std::current_exception())) failure = std::current_exception();
    }
    fb_info("[fb] hover poller stopped");
    if (failure) std::rethrow_exception(failure);
}

// ---- The runner

runtime::awaitable<Result<void>> run_native_window_op(std::shared_ptr<FloatingBall> fb, std::string name, WindowOp<void> op) {
    co_return co_await fb_run_on_main<void>(std::move(fb), std::move(name), std::move(op));
}

// The same hand-over for work that answers with the dock side, as snap_ball does.
runtime::awaitable<Result<SnapResult>> run_native_window_op_snap(std::shared_ptr<FloatingBall> fb, std::string name,
                                                                 WindowOp<SnapResult> op) {
    co_return co_await fb_run_on_main<SnapResult>(std::move(fb), std::move(name), std::move(op));
}

} // namespace pm::floating_ball
