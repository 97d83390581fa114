// The floating ball's panels: the handle of the run, making the three panels and the switch,
// placement against the shell's monitors, native drags and the relay between the two pages.
#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "desktop/desktop_state.hpp"
#include "floating_ball/floating_ball.hpp"
#include "floating_ball/window_work.hpp"
#include "pm/json.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace pm::floating_ball {

using core::LogLevel;
using core::unified_log;

void fb_info(std::string message) { unified_log(LogLevel::Info, std::move(message)); }
// Returns a plain char pointer, so a text that begins with a literal followed by this needs a
// std::string first; two pointers cannot be added.
const char* fb_bool(bool v) { return v ? "true" : "false"; }
// A window that cannot be read comes out as "missing" instead of failing the log line.
std::string fb_frame(const shell::Windows& windows, const std::string& label) {
    return window_debug_frame(windows.window_state(label));
}
std::string fb_active(shell::DesktopFacility& desktop) { return fb_bool(desktop.app_active()); }
bool fb_panel(shell::Panels& panels, const char* label) { return panels.is_panel(label); }

// Moves at once on the main thread and queues the move otherwise. The outcome is dropped in both
// cases, so callers learn nothing of a failed move.
void fb_request_move(shell::Shell& shell, const std::string& label, double x, double y) {
    if (shell.on_main_thread()) {
        (void)shell.windows().set_window_position(label, {x, y});
        return;
    }
    // The label is copied because the caller's string may be gone when the job runs; the shell is
    // held by reference.
    shell.run_on_main_thread([&shell, label, x, y] { (void)shell.windows().set_window_position(label, {x, y}); });
}
// Splits by thread in the same way as fb_request_move, so a move followed by a resize from one
// thread takes the same route for both.
void fb_request_size(shell::Shell& shell, const std::string& label, double w, double h) {
    if (shell.on_main_thread()) {
        (void)shell.windows().set_window_size(label, {w, h});
        return;
    }
    shell.run_on_main_thread([&shell, label, w, h] { (void)shell.windows().set_window_size(label, {w, h}); });
}

namespace {

// Takes the first monitor of the list as the primary one; an unreadable or empty list gives none.
std::optional<shell::Monitor> fb_primary(shell::DesktopFacility& desktop) {
    auto list = desktop.monitors();
    if (!list || list->empty()) return std::nullopt;
    return list->front();
}

// The window starts hidden and unfocused, which lets ensure_windows convert and place it before it
// is seen.
shell::WindowOptions fb_window(const char* label, const char* title, double w, double h) {
    shell::WindowOptions o;
    o.label = label;
    o.url = "index.html";
    o.title = title;
    o.inner_size = {w, h};
    o.resizable = false;
    o.visible = false;
    o.focused = false;
    o.transparent = true;
    o.decorations = false;
    o.shadow = false;
    // A click on the inactive window then reaches the page directly instead of being spent on
    // activating the window.
    o.accept_first_mouse = true;
    return o;
}

// Failures are ignored, so a setting that does not take leaves the panel usable with the rest. The
// panels stay on screen when the app is deactivated, and closing one does not release it.
void fb_panel_settings(shell::Panels& p, const char* label, int level, bool works_when_modal) {
    (void)p.set_level(label, level);
    (void)p.set_style_mask(label, 128);
    (void)p.set_collection_behaviour(label, 337);
    (void)p.set_hides_on_deactivate(label, false);
    (void)p.set_released_when_closed(label, false);
    // Set for the companion alone; the other panels keep whatever the shell gives them.
    if (works_when_modal) (void)p.set_works_when_modal(label, true);
}

// A missing home, an unopenable file and an unparsable text all end in the default placement, so
// start-up does not depend on this file.
FbPlacement fb_saved_placement(const std::filesystem::path& home) {
    auto path = placement_path(home);
    if (!path) return {};
    // Close-on-exec keeps the descriptor from being inherited by programs started meanwhile.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        // End of file and a read error both stop the loop; what has been read so far goes to the
        // parser, which judges it.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Bounds the memory used for an oversized file. The check follows the append, so the text
        // can pass 1 MiB by at most one buffer of 4096 bytes.
        if (text.size() > (1u << 20)) break;
    }
    ::close(fd);
    return parse_placement(text).value_or(FbPlacement{});
}

// The folder is not created and a failure is ignored: the ball then starts where it always does.
void fb_write_placement(const FbPlacement& placement, const std::filesystem::path& home) {
    // With a home, the file is replaced using mode 0600, readable and writable by its owner alone.
    auto path = placement_path(home);
    if (!path) return;
    (void)core::utils::replace_file(*path, placement_text(placement), {.mode = 0600});
}

} // namespace

// ---- FloatingBall

FloatingBall::FloatingBall(std::shared_ptr<desktop::DesktopState> desktop, FbSettings settings)
    : desktop_(std::move(desktop)), settings_(std::move(settings)) {}

// The exclusive lock waits for running post and with_shell calls, which hold the shared one while
// they use the pointer.
void FloatingBall::bind_shell(shell::Shell* shell) {
    std::unique_lock lock(shell_mutex_);
    shell_ = shell;
}

// After this returns, post answers with an error and with_shell with false.
void FloatingBall::unbind_shell() {
    std::unique_lock lock(shell_mutex_);
    shell_ = nullptr;
}

// Success means that the job was queued, not that it has run. Callers that need the outcome must
// send it back themselves, as the runner does through its channel.
Result<void> FloatingBall::post(std::function<void(shell::Shell&)> fn) {
    std::shared_lock lock(shell_mutex_);
    if (!shell_) return error("the window shell is gone");
    // The job uses the shell it was posted to and does not read shell_ again, so it needs no lock
    // when it runs.
    shell::Shell* shell = shell_;
    return shell_->post_to_main_thread([shell, fn = std::move(fn)] { fn(*shell); });
}

// Stores the handle that stop_hover_poller later takes out; a handle kept earlier is replaced.
void FloatingBall::keep_hover_poller(runtime::TaskHandle task) {
    std::lock_guard lock(poller_mutex_);
    hover_poller_ = std::move(task);
}

// Ends the poller and waits until it is really finished, unlike disable, which just clears the
// switch.
runtime::awaitable<void> FloatingBall::stop_hover_poller() {
    runtime::TaskHandle task;
    {
        // The handle is moved out in its own scope so that the mutex is free before the co_await.
        // A coroutine may resume on another thread, and a std::mutex must be unlocked by the
        // thread that locked it.
        std::lock_guard lock(poller_mutex_);
        task = std::exchange(hover_poller_, {});
    }
    hover_poller_running.store(false);
    // The abort cuts short a sleep or a wait for the main thread, which the switch alone would not
    // do.
    task.abort();
    co_await task.join();
}

// Runs fn on the calling thread with the shared lock held, so fn must not bind or unbind the
// shell: that would wait for its own lock. False means fn was not called.
bool FloatingBall::with_shell(const std::function<void(shell::Shell&)>& fn) {
    std::shared_lock lock(shell_mutex_);
    if (!shell_) return false;
    fn(*shell_);
    return true;
}

// ---- Geometry against the shell

std::optional<shell::Monitor> monitor_for_point(shell::DesktopFacility& desktop, double x, double y) {
    auto list = desktop.monitors();
    if (!list) return std::nullopt;
    return monitor_for_point_in(*list, x, y);
}

// Goes by the ball's centre, 46 being half its size. At scale 2, a left edge at pixel 2684 becomes
// 1342, and the centre lies at 1388.
std::optional<shell::Monitor> monitor_for_ball_center(shell::Shell& shell) {
    auto ball = shell.windows().window_state(kBallLabel);
    if (!ball || !(ball->scale_factor > 0)) return std::nullopt;
    double s = ball->scale_factor;
    return monitor_for_point(shell.desktop(), ball->outer_position.x / s + 46, ball->outer_position.y / s + 46);
}

// Passes the pointer through unconverted: it is compared directly with scaled window positions and
// monitor frames, so it has to be in the same logical units.
std::optional<Point> mouse_location_top_left(shell::DesktopFacility& desktop) {
    auto p = desktop.pointer();
    if (!p) return std::nullopt;
    return Point{p->x, p->y};
}

// Does not look at visibility, so a hidden window's frame still counts; take_hover_probe makes
// that check itself.
bool mouse_in_window(const shell::Windows& windows, const std::string& label, double x, double y) {
    auto w = windows.window_state(label);
    return w && point_in_window(*w, x, y);
}

// Looks for a monitor in falling order of preference: the one named in the placement, the one
// under the ball, the first of the list, and at last a fixed work area.
Point ball_xy_for_placement(shell::Shell& shell, const FbPlacement& placement) {
    std::optional<shell::Monitor> monitor;
    if (placement.monitor) {
        if (auto list = shell.desktop().monitors())
            for (const auto& m : *list)
                if (m.name && *m.name == *placement.monitor) {
                    monitor = m;
                    break;
                }
    }
    // Reached when no name was saved or the named monitor is no longer connected.
    if (!monitor) monitor = monitor_for_ball_center(shell);
    if (!monitor) monitor = fb_primary(shell.desktop());
    return ball_xy_in_work_area(monitor ? monitor_work_area(*monitor) : kFallbackWorkArea, placement);
}

// Takes the corner where the ball was dropped, docks it to the nearer side and saves that. Dropped
// at (300, 450) in a 1440 by 900 area at the origin, it docks left with ratio 0.5 and moves to (6,
// 450).
Result<SnapResult> snap_ball(shell::Shell& shell, double x, double y, const std::filesystem::path& home) {
    if (!shell.windows().has_window(kBallLabel)) return error("[fb] ball window missing");
    // The centre picks the monitor, so a ball lying across two screens goes to the one holding its
    // middle.
    auto monitor = monitor_for_point(shell.desktop(), x + 46, y + 46);
    if (!monitor) monitor = fb_primary(shell.desktop());
    auto placement = snap_placement_in(monitor ? monitor_work_area(*monitor) : kFallbackWorkArea, x, y);
    if (monitor) placement.monitor = monitor->name;
    // Going through the placement gives the ball the same spot now as when this placement is
    // loaded at the next creation.
    auto at = ball_xy_for_placement(shell, placement);
    fb_request_move(shell, kBallLabel, at.x, at.y);
    fb_write_placement(placement, home);
    return SnapResult{placement.dock};
}

// Moves without docking, clamping or saving; the placement file changes only through snap_ball.
Result<void> move_ball_to(shell::Shell& shell, double x, double y) {
    if (!shell.windows().has_window(kBallLabel)) return error("[fb] ball window missing");
    fb_request_move(shell, kBallLabel, x, y);
    return ok();
}

// Does nothing when the ball or the companion cannot be read, so it may be called before both
// exist.
void position_companion_near_ball(shell::Shell& shell) {
    auto ball = shell.windows().window_state(kBallLabel);
    if (!ball) return;
    // With an unusable scale, 2 stands in to avoid dividing by zero. monitor_for_ball_center gives
    // up in that case, so the first monitor's work area is used.
    double s = ball->scale_factor > 0 ? ball->scale_factor : 2.0;
    auto companion = shell.windows().window_state(kCompanionLabel);
    if (!companion) return;
    auto monitor = monitor_for_ball_center(shell);
    if (!monitor) monitor = fb_primary(shell.desktop());
    auto work = monitor ? monitor_work_area(*monitor) : kFallbackWorkArea;
    auto at = companion_xy_near_ball(work, {ball->outer_position.x / s, ball->outer_position.y / s},
                                     companion->outer_size.width / s, companion->outer_size.height / s);
    fb_request_move(shell, kCompanionLabel, at.x, at.y);
}

// Uses whole monitor frames instead of work areas, so the shield also spans the strips that the
// system reserves.
void position_click_shield(shell::Shell& shell) {
    auto list = shell.desktop().monitors();
    auto frame = list ? shield_frame(*list) : kFallbackShield;
    fb_request_move(shell, kShieldLabel, frame.x, frame.y);
    // The size is kept at 1 or more, as an empty frame would otherwise ask for a window without
    // area.
    fb_request_size(shell, kShieldLabel, std::max(frame.width, 1.0), std::max(frame.height, 1.0));
}

// ---- Windows and the switch

Result<void> ensure_windows(FloatingBall& fb, shell::Shell& shell) {
    // Creates what does not exist yet and leaves existing windows alone, so enabling again is
    // cheap. The ball comes first because the companion is placed beside it.
    auto& panels = shell.panels();
    if (!shell.windows().has_window(kBallLabel)) {
        if (auto made = shell.windows().create_window(fb_window(kBallLabel, "Pellomarix浮球", 92, 92)); !made)
            return error("[fb] create ball window: " + made.error());
        if (auto p = panels.to_panel(kBallLabel, {"FbBallPanel", false, false}); !p) return error("[fb] ball to_panel: " + p.error());
        fb_panel_settings(shell.panels(), kBallLabel, 4, false);
        // The saved placement is read just when the ball is created; enabling it again later
        // leaves it where it stands.
        auto at = ball_xy_for_placement(shell, fb_saved_placement(fb.settings().home));
        (void)shell.windows().set_window_position(kBallLabel, {at.x, at.y});
    }
    if (!shell.windows().has_window(kShieldLabel)) {
        if (auto made = shell.windows().create_window(fb_window(kShieldLabel, "Pellomarix悬浮盾", 1, 1)); !made)
            return error("[fb] create shield window: " + made.error());
        position_click_shield(shell);
        if (auto p = panels.to_panel(kShieldLabel, {"FbShieldPanel", false, false}); !p)
            return error("[fb] shield to_panel: " + p.error());
        // Level 3 puts the shield below the ball and the companion, which both get 4 and so stay
        // clickable above it.
        fb_panel_settings(shell.panels(), kShieldLabel, 3, false);
    }
    if (!shell.windows().has_window(kCompanionLabel)) {
        if (auto made = shell.windows().create_window(fb_window(kCompanionLabel, "Pellomarix小助理", 440, 660)); !made)
            return error("[fb] create companion window: " + made.error());
        // Placed while still hidden, so the companion does not appear at a default position first.
        position_companion_near_ball(shell);
        if (auto p = panels.to_panel(kCompanionLabel, {"FbCompanionPanel", true, true}); !p)
            return error("[fb] companion to_panel: " + p.error());
        fb_panel_settings(shell.panels(), kCompanionLabel, 4, true);
    }
    return ok();
}

// Makes the windows if needed, shows the ball alone and starts the hover poller. The companion and
// the shield stay as they are.
Result<void> enable(FloatingBall& fb, shell::Shell& shell) {
    PM_TRY_VOID(ensure_windows(fb, shell));
    fb_info("[fb] enable begin mouse=" + pointer_text(shell.desktop().pointer()) + " app_active=" + fb_active(shell.desktop()) +
            " main=[" + fb_frame(shell.windows(), "main") + "] ball=[" + fb_frame(shell.windows(), kBallLabel) + "] companion=[" +
            fb_frame(shell.windows(), kCompanionLabel) + "]");
    if (fb_panel(shell.panels(), kBallLabel)) {
        (void)shell.panels().order_front_regardless(kBallLabel);
        (void)shell.panels().show(kBallLabel);
    }
    fb_info("[fb] enable after ball show app_active=" + fb_active(shell.desktop()) + " main=[" + fb_frame(shell.windows(), "main") + "] ball=[" +
            fb_frame(shell.windows(), kBallLabel) + "]");
    (void)shell.page_events().emit_to(kCompanionLabel, "fb:lifecycle", OrderedJson{{"active", true}});
    // exchange returns the old value, so of several calls just the one that turns the switch on
    // starts a poller.
    if (!fb.hover_poller_running.exchange(true)) {
        // The poller holds a shared_ptr to the ball while it runs, so the FloatingBall must itself
        // be owned by a shared_ptr.
        fb.keep_hover_poller(runtime::spawn(hover_poller(fb.shared_from_this()), "fb-hover-poller"));
        fb_info("[fb] hover poller started");
    }
    fb_info("[fb] floating ball enabled");
    return ok();
}

// Hides the panels but keeps their windows, which lets a later enable reuse them.
void disable(FloatingBall& fb, shell::Shell& shell) {
    fb_info("[fb] disable begin app_active=" + fb_active(shell.desktop()) + " main=[" + fb_frame(shell.windows(), "main") + "] ball=[" +
            fb_frame(shell.windows(), kBallLabel) + "] companion=[" + fb_frame(shell.windows(), kCompanionLabel) + "]");
    fb.companion_vis_gen.fetch_add(1);
    fb.companion_pinned.store(false);
    if (fb_panel(shell.panels(), kShieldLabel)) (void)shell.panels().hide(kShieldLabel);
    if (fb_panel(shell.panels(), kCompanionLabel)) {
        // Read before hiding, since a hidden window no longer holds the keyboard focus and the
        // answer would be lost.
        bool was_key = companion_is_key_window(shell.windows());
        (void)shell.panels().hide(kCompanionLabel);
        restore_pin_foreground_app(fb, shell, was_key);
    } else {
        restore_pin_foreground_app(fb, shell, false);
    }
    if (fb_panel(shell.panels(), kBallLabel)) (void)shell.panels().hide(kBallLabel);
    (void)shell.page_events().emit_to(kCompanionLabel, "fb:lifecycle", OrderedJson{{"active", false}});
    // Does not wait: the poller sees the cleared switch at the start of its next round and ends by
    // itself.
    fb.hover_poller_running.store(false);
    fb_info("[fb] floating ball disabled");
}

void setup_on_startup(const std::shared_ptr<FloatingBall>& fb) {
    auto config = load_fb_config(fb->settings().home);
    // Both settings must be on; either one being false leaves the windows uncreated.
    if (!(config.dev_gate && config.enabled)) return;
    // A queued job with a weak pointer does not keep the ball alive; if it is gone by then, the
    // job does nothing.
    std::weak_ptr<FloatingBall> weak = fb;
    (void)fb->post([weak](shell::Shell& shell) {
        auto owner = weak.lock();
        if (!owner) return;
        // A failure is logged and goes no further, so start-up continues without the ball.
        if (auto on = enable(*owner, shell); !on) unified_log(LogLevel::Warn, "[fb] startup enable failed: " + on.error());
    });
}

// ---- Dragging

Result<void> start_native_drag(shell::Shell& shell, const std::string& label, DragRecord& record) {
    auto window = shell.windows().window_state(label);
    // Tested before the read result, so that a missing window is reported as such and not as a
    // failed scale read.
    if (!shell.windows().has_window(label)) return error("[fb] " + label + " window missing");
    auto mouse = mouse_location_top_left(shell.desktop());
    if (!mouse) return error("[fb] mouse location unavailable");
    if (!window) return error("[fb] read window scale: " + window.error());
    double s = window->scale_factor;
    if (!(s > 0)) return error("[fb] read window scale: not a positive factor");
    Point corner{window->outer_position.x / s, window->outer_position.y / s};
    std::lock_guard lock(record.mutex);
    if (record.poisoned) return error("[fb] native drag lock poisoned");
    // Overwrites an earlier drag that was not ended, and starts with the current corner as the
    // last known position.
    record.state = DragState{mouse->x - corner.x, mouse->y - corner.y, corner.x, corner.y};
    return ok();
}

// Keeps the grabbed spot under the pointer: with a grab of (18, 20), a pointer at (700, 300) puts
// the corner at (682, 280).
Result<std::optional<Point>> move_native_drag_to_mouse(shell::Shell& shell, const std::string& label, DragRecord& record) {
    if (!shell.windows().has_window(label)) return error("[fb] " + label + " window missing");
    auto mouse = mouse_location_top_left(shell.desktop());
    // An unreadable pointer is not an error: this move is skipped and the drag remains active.
    if (!mouse) return std::optional<Point>();
    std::lock_guard lock(record.mutex);
    if (record.poisoned) return error("[fb] native drag lock poisoned");
    // No drag is running, as after end_native_drag; a late move then has no effect.
    if (!record.state) return std::optional<Point>();
    Point at{mouse->x - record.state->grab_x, mouse->y - record.state->grab_y};
    // Remembered for end_ball_drag, which falls back on it when the pointer cannot be read at the
    // drop.
    record.state->x = at.x;
    record.state->y = at.y;
    fb_request_move(shell, label, at.x, at.y);
    return std::optional<Point>(at);
}

// Takes the state out and clears it under one lock, so of two calls for the same drag just the
// first gets it.
Result<std::optional<DragState>> end_native_drag(DragRecord& record) {
    std::lock_guard lock(record.mutex);
    if (record.poisoned) return error("[fb] native drag lock poisoned");
    auto state = record.state;
    record.state.reset();
    return state;
}

Result<SnapResult> end_ball_drag(FloatingBall& fb, shell::Shell& shell) {
    // The drag is over from here on, even if the snap below fails.
    auto state = PM_TRY(end_native_drag(fb.ball_drag));
    if (!state) return error("[fb] ball native drag is not active");
    Point drop{state->x, state->y};
    // The pointer may have moved since the last move call, so its present position takes
    // precedence over the remembered corner.
    if (auto mouse = mouse_location_top_left(shell.desktop())) drop = {mouse->x - state->grab_x, mouse->y - state->grab_y};
    return snap_ball(shell, drop.x, drop.y, fb.settings().home);
}

// ---- Relay

void relay(shell::PageEvents& events, const std::string& target, const std::string& event, const Json& payload) {
    // A target other than "ball" goes to the companion, unknown names included.
    std::string label = target == "ball" ? kBallLabel : kCompanionLabel;
    // The caller is not told of a failed delivery; the log line is its sole trace.
    if (auto sent = events.emit_to(label, event, OrderedJson(payload)); !sent)
        unified_log(LogLevel::Error, "[fb] relay " + event + " \u2192 " + label + " failed: " + sent.error());
}

nlohmann::ordered_json capabilities(const shell::Windows& windows) {
    auto ball = windows.window_state(kBallLabel);
    OrderedJson j;
    j["supported"] = true;
    // Follows the ball window's visibility, so a missing window and a hidden one both read as
    // inactive.
    j["active"] = ball && ball->visible;
    return j;
}

} // namespace pm::floating_ball
