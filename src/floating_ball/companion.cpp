// The companion panel with its fades, the click shield behind a pinned companion, and the
// hand-over of activation to the application that was front-most before a pin.
#include "floating_ball/floating_ball.hpp"
#include "floating_ball/window_work.hpp"
#include "pm/json.hpp"

#include <algorithm>
#include <cmath>

namespace pm::floating_ball {

using namespace std::chrono_literals;

namespace {

// Shows, pins and hides the companion panel, fading its opacity in small timed steps. A show, pin
// or hide that starts a fade takes a new number from companion_vis_gen, and a running fade that
// finds another number there stops, so the latest request wins. Fades run as spawned tasks and
// post their panel work to the main thread, sharing the current opacity through
// companion_alpha_milli. A pin puts up the shield, notes the front application, then activates
// this one, in that order. The end of a fade-out hides both panels and may hand activation back.
runtime::awaitable<void> fade_companion_to(std::shared_ptr<FloatingBall> fb, std::uint64_t generation, double from,
                                           double to, std::uint64_t duration_ms, bool hide_at_end);

void start_fade(FloatingBall& fb, std::uint64_t generation, double to, std::uint64_t duration_ms, bool hide_at_end) {
    // Starting from the last stored opacity lets a fade that interrupts another continue without a
    // jump: at 400 thousandths the new one begins at 0.4.
    double from = fb.companion_alpha_milli.load() / 1000.0;
    // The task holds a shared pointer, so the ball outlives the fade; shared_from_this requires
    // that a shared_ptr already owns it.
    runtime::spawn(fade_companion_to(fb.shared_from_this(), generation, from, to, duration_ms, hide_at_end), "fb-fade");
}

void fade_out_completion(FloatingBall& fb, shell::Shell& shell, std::uint64_t generation) {
    // Read before the panel is hidden, since hiding can take the focus away. If the user has
    // already moved to another window this is false, and activation is left where it is.
    bool should_restore = companion_is_key_window(shell.windows());
    fb_info("[fb] hide_companion fade-out complete gen=" + std::to_string(generation) + " should_restore=" +
            fb_bool(should_restore) + " app_active=" + fb_active(shell.desktop()) + " main=[" + fb_frame(shell.windows(), "main") +
            "] companion=[" + fb_frame(shell.windows(), kCompanionLabel) + "]");
    // The opacity goes back to 1.0 once the panel is hidden, matching the 1000 that the fade
    // stored just before posting this step.
    if (fb_panel(shell.panels(), kCompanionLabel)) {
        (void)shell.panels().hide(kCompanionLabel);
        (void)shell.panels().set_alpha(kCompanionLabel, 1.0);
    }
    if (fb_panel(shell.panels(), kShieldLabel)) (void)shell.panels().hide(kShieldLabel);
    restore_pin_foreground_app(fb, shell, should_restore);
}

runtime::awaitable<void> fade_companion_to(std::shared_ptr<FloatingBall> fb, std::uint64_t generation, double from,
                                           double to, std::uint64_t duration_ms, bool hide_at_end) {
    // One step per 13 ms, rounded down: 180 ms gives 13 steps and 120 ms gives 9. Durations under
    // 26 ms become a single step that lands on the target, which also keeps the divisor below from
    // being zero.
    std::uint64_t steps = duration_ms / 13;
    if (steps < 2) steps = 1;
    for (std::uint64_t i = 1; i <= steps; ++i) {
        co_await runtime::sleep_for(13ms);
        // Checked after the sleep because a newer show, pin or hide may have come in meanwhile;
        // that one now owns the opacity.
        if (fb->companion_vis_gen.load() != generation) co_return;
        double t = static_cast<double>(i) / static_cast<double>(steps);
        // Smoothstep easing, slow at both ends. In a 13-step fade from 0 to 1, the first step
        // gives t = 0.077 and an opacity of about 0.017, the midpoint of the curve is 0.5, and the
        // last step has t = 1 and so reaches the target.
        double eased = t * t * (3 - 2 * t);
        double opacity = from + (to - from) * eased;
        fb->companion_alpha_milli.store(static_cast<std::uint32_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 1000)));
        auto posted = fb->post([opacity](shell::Shell& shell) {
            if (shell.panels().is_panel(kCompanionLabel)) (void)shell.panels().set_alpha(kCompanionLabel, opacity);
        });
        // A refused post means no shell is bound or its loop has ended, so later steps would fail
        // too. The fade stops here without running the hide step.
        if (!posted) co_return;
    }
    if (!hide_at_end) co_return;
    co_await runtime::sleep_for(20ms);
    // Checked again after the extra wait, so a show or pin that arrives after the last step still
    // cancels the hiding.
    if (fb->companion_vis_gen.load() != generation) co_return;
    fb->companion_alpha_milli.store(1000);
    // The queued function holds only a weak pointer, so waiting in the queue does not keep the
    // ball alive; if the ball is gone, nothing is done.
    std::weak_ptr<FloatingBall> weak = fb;
    (void)fb->post([weak, generation](shell::Shell& shell) {
        if (auto owner = weak.lock()) fade_out_completion(*owner, shell, generation);
    });
}

void show_click_shield(shell::Shell& shell) {
    if (!shell.windows().has_window(kShieldLabel)) return;
    // Placed before it is shown, so that it does not appear with an old frame.
    position_click_shield(shell);
    if (!fb_panel(shell.panels(), kShieldLabel)) return;
    (void)shell.panels().set_alpha(kShieldLabel, 1.0);
    (void)shell.panels().order_front_regardless(kShieldLabel);
    (void)shell.panels().show(kShieldLabel);
}

} // namespace

// ---- The companion and the shield

bool companion_is_key_window(const shell::Windows& windows) {
    auto w = windows.window_state(kCompanionLabel);
    // A companion without a window state counts as not focused.
    return w && w->focused;
}

// Any mode other than "pin" is treated as a peek. Early returns come before the generation is
// advanced, so a failed or ignored call leaves a running fade alone.
Result<void> show_companion(FloatingBall& fb, shell::Shell& shell, const std::string& mode) {
    PM_TRY_VOID(ensure_windows(fb, shell));
    fb_info("[fb] show_companion begin mode=" + mode + " mouse=" + pointer_text(shell.desktop().pointer()) +
            " app_active=" + fb_active(shell.desktop()) + " main=[" + fb_frame(shell.windows(), "main") + "] ball=[" + fb_frame(shell.windows(), kBallLabel) +
            "] companion=[" + fb_frame(shell.windows(), kCompanionLabel) + "]");
    if (!shell.windows().has_window(kCompanionLabel)) return error("[fb] companion window missing");
    bool pin = mode == "pin";
    if (!pin) {
        bool key = companion_is_key_window(shell.windows());
        // The focus test covers what the flag misses: hide_companion clears the flag at once, but
        // the panel can stay focused until its fade-out ends. A peek in that time is ignored and
        // reported as success.
        if (fb.companion_pinned.load() || key) {
            fb_info("[fb] show_companion ignored stale peek while pinned app_active=" + fb_active(shell.desktop()) + " key=" + fb_bool(key) +
                    " companion=[" + fb_frame(shell.windows(), kCompanionLabel) + "]");
            return ok();
        }
    }
    position_companion_near_ball(shell);
    if (!fb_panel(shell.panels(), kCompanionLabel)) return error("[fb] companion panel missing");
    auto generation = fb.companion_vis_gen.fetch_add(1) + 1;
    auto state = shell.windows().window_state(kCompanionLabel);
    bool was_visible = state && state->visible;
    // A hidden panel is made transparent before it is shown, which avoids a flash at full opacity.
    // One still visible, perhaps halfway through a fade-out, keeps its opacity and fades up from
    // there.
    if (!was_visible) {
        (void)shell.panels().set_alpha(kCompanionLabel, 0.0);
        fb.companion_alpha_milli.store(0);
    }
    fb_info("[fb] show_companion native-show begin mode=" + mode + " was_visible=" + fb_bool(was_visible) + " gen=" +
            std::to_string(generation) + " app_active=" + fb_active(shell.desktop()) + " companion=[" + fb_frame(shell.windows(), kCompanionLabel) + "]");
    if (pin) {
        fb.companion_pinned.store(true);
        show_click_shield(shell);
        fb_info("[fb] show_companion pin-focus begin app_active=" + fb_active(shell.desktop()) + " key=" +
                fb_bool(companion_is_key_window(shell.windows())) + " main=[" + fb_frame(shell.windows(), "main") + "] companion=[" +
                fb_frame(shell.windows(), kCompanionLabel) + "]");
        // Must come before the activation below: once this application is active,
        // remember_pin_foreground_app records nothing.
        remember_pin_foreground_app(fb, shell);
        activate_current_app_for_text_input(shell);
        (void)shell.panels().show_and_make_key(kCompanionLabel);
    } else {
        fb.companion_pinned.store(false);
        if (fb_panel(shell.panels(), kShieldLabel)) (void)shell.panels().hide(kShieldLabel);
        (void)shell.panels().order_front_regardless(kCompanionLabel);
        (void)shell.panels().show(kCompanionLabel);
    }
    fb_info("[fb] show_companion after-show mode=" + mode + " app_active=" + fb_active(shell.desktop()) + " key=" +
            fb_bool(companion_is_key_window(shell.windows())) + " companion=[" + fb_frame(shell.windows(), kCompanionLabel) + "] main=[" +
            fb_frame(shell.windows(), "main") + "]");
    // A pin fades in over 9 steps, a peek over 13.
    start_fade(fb, generation, 1.0, pin ? 120 : 180, false);
    return ok();
}

void hide_companion(FloatingBall& fb, shell::Shell& shell) {
    // Cleared at once, while the shield stays up until the fade-out completes.
    fb.companion_pinned.store(false);
    auto state = shell.windows().window_state(kCompanionLabel);
    // With nothing visible there is no fade and so no completion step; the shield is hidden and
    // the remembered application forgotten here instead, without handing activation back.
    if (!state || !state->visible) {
        if (fb_panel(shell.panels(), kShieldLabel)) (void)shell.panels().hide(kShieldLabel);
        restore_pin_foreground_app(fb, shell, false);
        return;
    }
    auto generation = fb.companion_vis_gen.fetch_add(1) + 1;
    fb_info("[fb] hide_companion fade-out start gen=" + std::to_string(generation) + " mouse=" +
            pointer_text(shell.desktop().pointer()) + " app_active=" + fb_active(shell.desktop()) + " key=" +
            fb_bool(companion_is_key_window(shell.windows())) + " main=[" + fb_frame(shell.windows(), "main") + "] companion=[" +
            fb_frame(shell.windows(), kCompanionLabel) + "]");
    start_fade(fb, generation, 0.0, 180, true);
}

// Pins the existing panel where it stands: unlike show_companion, it neither creates windows nor
// repositions the companion.
Result<void> pin_companion(FloatingBall& fb, shell::Shell& shell) {
    if (!fb_panel(shell.panels(), kCompanionLabel)) return error("[fb] companion panel missing");
    // Taking a new generation also stops a fade-out in progress, which would otherwise hide the
    // panel being pinned.
    auto generation = fb.companion_vis_gen.fetch_add(1) + 1;
    fb_info("[fb] pin_companion begin gen=" + std::to_string(generation) + " mouse=" + pointer_text(shell.desktop().pointer()) +
            " app_active=" + fb_active(shell.desktop()) + " key=" + fb_bool(companion_is_key_window(shell.windows())) + " main=[" +
            fb_frame(shell.windows(), "main") + "] companion=[" + fb_frame(shell.windows(), kCompanionLabel) + "]");
    fb.companion_pinned.store(true);
    show_click_shield(shell);
    remember_pin_foreground_app(fb, shell);
    activate_current_app_for_text_input(shell);
    (void)shell.panels().show_and_make_key(kCompanionLabel);
    fb_info("[fb] pin_companion end gen=" + std::to_string(generation) + " app_active=" + fb_active(shell.desktop()) + " key=" +
            fb_bool(companion_is_key_window(shell.windows())) + " main=[" + fb_frame(shell.windows(), "main") + "] companion=[" +
            fb_frame(shell.windows(), kCompanionLabel) + "]");
    start_fade(fb, generation, 1.0, 120, false);
    return ok();
}

Result<void> move_companion_to(shell::Shell& shell, double x, double y) {
    if (!shell.windows().has_window(kCompanionLabel)) return error("[fb] companion window missing");
    // Success means that the window exists; the outcome of the move request is not reported.
    fb_request_move(shell, kCompanionLabel, x, y);
    return ok();
}

Result<void> set_companion_size(shell::Shell& shell, double width, double height) {
    if (!shell.windows().has_window(kCompanionLabel)) return error("[fb] companion window missing");
    // Sizes are raised to at least 360 by 320, each side on its own: 200 x 500 becomes 360 x 500.
    fb_request_size(shell, kCompanionLabel, std::max(width, 360.0), std::max(height, 320.0));
    return ok();
}

// Both pages are told before the fade-out starts, so they can update their own state while the
// companion is still on screen.
void dismiss_from_shield(FloatingBall& fb, shell::Shell& shell) {
    fb_info("[fb] shield dismiss begin");
    (void)shell.page_events().emit_to(kCompanionLabel, "fb:force-hidden", OrderedJson{{"reason", "shield-click"}});
    (void)shell.page_events().emit_to(kBallLabel, "fb:companion-mode", OrderedJson{{"mode", "hidden"}});
    hide_companion(fb, shell);
}

// ---- Activation

void remember_pin_foreground_app(FloatingBall& fb, shell::Shell& shell) {
    if (!shell.on_main_thread()) return;
    auto& desk = shell.desktop();
    auto front = desk.frontmost_window();
    bool current_active = desk.app_active();
    // An application already remembered is kept, so pinning again does not replace it. With pid
    // 412 in front, the first pin stores 412; a second pin, made while this application is active,
    // leaves it unchanged.
    if (!fb.pin_foreground_app && !current_active && front && !desk.app_terminated(front->pid))
        fb.pin_foreground_app = front->pid;
    fb_info(std::string("[fb] remember_pin_foreground_app previous_present=") + fb_bool(front.has_value()) +
            " current_active=" + fb_bool(current_active));
}

void restore_pin_foreground_app(FloatingBall& fb, shell::Shell& shell, bool restore_allowed) {
    auto previous = fb.pin_foreground_app;
    // Cleared before any of the checks, so a remembered application is used at most once and
    // cannot leak into a later pin, even when the restore is skipped.
    fb.pin_foreground_app.reset();
    if (!restore_allowed) {
        fb_info(std::string("[fb] restore_pin_foreground_app skipped restore_allowed=false had_previous=") +
                fb_bool(previous.has_value()));
        return;
    }
    if (!previous) return fb_info("[fb] restore_pin_foreground_app skipped no_previous");
    auto& desk = shell.desktop();
    if (desk.app_terminated(*previous)) return fb_info("[fb] restore_pin_foreground_app skipped previous_terminated=true");
    if (!shell.on_main_thread()) return fb_info("[fb] restore_pin_foreground_app skipped no_main_thread_marker");
    // If this application is no longer active, the user has already gone elsewhere, and handing
    // activation back would pull them away.
    if (!desk.app_active()) return fb_info("[fb] restore_pin_foreground_app skipped current_active=false");
    fb_info("[fb] restore_pin_foreground_app yielding activation to previous app");
    desk.hand_back_activation(*previous);
}

void activate_current_app_for_text_input(shell::Shell& shell) {
    if (!shell.on_main_thread()) return;
    fb_info("[fb] activate_current_app_for_text_input before app_active=" + fb_active(shell.desktop()));
    shell.desktop().activate_app();
    fb_info("[fb] activate_current_app_for_text_input after app_active=" + fb_active(shell.desktop()));
}

} // namespace pm::floating_ball
