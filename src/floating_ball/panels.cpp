// The floating ball's window work: panels, placement, drags, the companion with its fades, the
// shield, activation, the relay, the hover poller and the main-thread runner.
#include "core/logger.hpp"
#include "desktop/desktop_state.hpp"
#include "floating_ball/floating_ball.hpp"
#include "pm/json.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace pm::floating_ball {

using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;

namespace {

void fb_info(std::string message) { unified_log(LogLevel::Info, std::move(message)); }
const char* fb_bool(bool v) { return v ? "true" : "false"; }
std::string fb_frame(const shell::Windows& windows, const std::string& label) {
    return window_debug_frame(windows.window_state(label));
}
std::string fb_active(shell::DesktopFacility& desktop) { return fb_bool(desktop.app_active()); }
bool fb_panel(shell::Panels& panels, const char* label) { return panels.is_panel(label); }

// Moves and resizes are requests: asked on the main thread at once, else queued there in order.
void fb_request_move(shell::Shell& shell, const std::string& label, double x, double y) {
    if (shell.on_main_thread()) {
        (void)shell.windows().set_window_position(label, {x, y});
        return;
    }
    shell.run_on_main_thread([&shell, label, x, y] { (void)shell.windows().set_window_position(label, {x, y}); });
}
void fb_request_size(shell::Shell& shell, const std::string& label, double w, double h) {
    if (shell.on_main_thread()) {
        (void)shell.windows().set_window_size(label, {w, h});
        return;
    }
    shell.run_on_main_thread([&shell, label, w, h] { (void)shell.windows().set_window_size(label, {w, h}); });
}

std::optional<shell::Monitor> fb_primary(shell::DesktopFacility& desktop) {
    auto list = desktop.monitors();
    if (!list || list->empty()) return std::nullopt;
    return list->front();
}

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
    o.accept_first_mouse = true;
    return o;
}

void fb_panel_settings(shell::Panels& p, const char* label, int level, bool works_when_modal) {
    (void)p.set_level(label, level);
    (void)p.set_style_mask(label, 128);
    (void)p.set_collection_behaviour(label, 337);
    (void)p.set_hides_on_deactivate(label, false);
    (void)p.set_released_when_closed(label, false);
    if (works_when_modal) (void)p.set_works_when_modal(label, true);
}

FbPlacement fb_saved_placement(const std::filesystem::path& home) {
    auto path = placement_path(home);
    if (!path) return {};
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > (1u << 20)) break;
    }
    ::close(fd);
    return parse_placement(text).value_or(FbPlacement{});
}

// Temporary sibling, then rename; the folder is not created and a failure is ignored.
void fb_write_placement(const FbPlacement& placement, const std::filesystem::path& home) {
    auto path = placement_path(home);
    if (!path) return;
    auto temp = *path;
    temp += ".tmp-" + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    auto text = placement_text(placement);
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path->c_str()) != 0) ::unlink(temp.c_str());
}

runtime::awaitable<void> fade_companion_to(std::shared_ptr<FloatingBall> fb, std::uint64_t generation, double from,
                                           double to, std::uint64_t duration_ms, bool hide_at_end);

void start_fade(FloatingBall& fb, std::uint64_t generation, double to, std::uint64_t duration_ms, bool hide_at_end) {
    double from = fb.companion_alpha_milli.load() / 1000.0;
    runtime::spawn(fade_companion_to(fb.shared_from_this(), generation, from, to, duration_ms, hide_at_end), "fb-fade");
}

void fade_out_completion(FloatingBall& fb, shell::Shell& shell, std::uint64_t generation) {
    bool should_restore = companion_is_key_window(shell.windows());
    fb_info("[fb] hide_companion fade-out complete gen=" + std::to_string(generation) + " should_restore=" +
            fb_bool(should_restore) + " app_active=" + fb_active(shell.desktop()) + " main=[" + fb_frame(shell.windows(), "main") +
            "] companion=[" + fb_frame(shell.windows(), kCompanionLabel) + "]");
    if (fb_panel(shell.panels(), kCompanionLabel)) {
        (void)shell.panels().hide(kCompanionLabel);
        (void)shell.panels().set_alpha(kCompanionLabel, 1.0);
    }
    if (fb_panel(shell.panels(), kShieldLabel)) (void)shell.panels().hide(kShieldLabel);
    restore_pin_foreground_app(fb, shell, should_restore);
}

runtime::awaitable<void> fade_companion_to(std::shared_ptr<FloatingBall> fb, std::uint64_t generation, double from,
                                           double to, std::uint64_t duration_ms, bool hide_at_end) {
    std::uint64_t steps = duration_ms / 13;
    if (steps < 2) steps = 1;
    for (std::uint64_t i = 1; i <= steps; ++i) {
        co_await runtime::sleep_for(13ms);
        if (fb->companion_vis_gen.load() != generation) co_return;
        double t = static_cast<double>(i) / static_cast<double>(steps);
        double eased = t * t * (3 - 2 * t);
        double opacity = from + (to - from) * eased;
        fb->companion_alpha_milli.store(static_cast<std::uint32_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 1000)));
        auto posted = fb->post([opacity](shell::Shell& shell) {
            if (shell.panels().is_panel(kCompanionLabel)) (void)shell.panels().set_alpha(kCompanionLabel, opacity);
        });
        if (!posted) co_return;
    }
    if (!hide_at_end) co_return;
    co_await runtime::sleep_for(20ms);
    if (fb->companion_vis_gen.load() != generation) co_return;
    fb->companion_alpha_milli.store(1000);
    std::weak_ptr<FloatingBall> weak = fb;
    (void)fb->post([weak, generation](shell::Shell& shell) {
        if (auto owner = weak.lock()) fade_out_completion(*owner, shell, generation);
    });
}

// The channel of one main-thread job: the sending side closes it when dropped unsent.
template <class T>
struct FbSender {
    std::shared_ptr<runtime::Channel<T>> channel;
    bool sent = false;
    void send(T value) {
        sent = true;
        (void)channel->try_send(std::move(value));
    }
    ~FbSender() {
        if (!sent) channel->close();
    }
};

template <class T>
runtime::awaitable<Result<T>> fb_run_on_main(std::shared_ptr<FloatingBall> fb, std::string name, WindowOp<T> op) {
    auto channel = std::make_shared<runtime::Channel<Result<T>>>(1);
    auto sender = std::make_shared<FbSender<Result<T>>>();
    sender->channel = channel;
    FloatingBall* raw = fb.get();
    auto posted = fb->post([sender, raw, op = std::move(op)](shell::Shell& shell) mutable { sender->send(op(*raw, shell)); });
    sender.reset();
    if (!posted) co_return error("[fb] main thread dispatch: " + posted.error());
    auto answer = co_await channel->recv();
    if (!answer) co_return error("[fb] " + name + " join: receiving on a closed channel");
    co_return std::move(*answer);
}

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
    if (ball_counts) p.ball_inside = p.mouse && point_in_window(*ball, p.mouse->x, p.mouse->y);
    if (companion_counts) p.companion_inside = p.mouse && point_in_window(*companion, p.mouse->x, p.mouse->y);
    p.ball_frame = ball_counts ? window_debug_frame(ball) : "missing";
    p.companion_frame = companion_counts ? window_debug_frame(companion) : "missing";
    p.main_frame = fb_frame(shell.windows(), "main");
    return p;
}

std::string fb_some(const std::optional<bool>& v) { return v ? std::string("Some(") + fb_bool(*v) + ")" : "None"; }

} // namespace

// ---- FloatingBall

FloatingBall::FloatingBall(std::shared_ptr<desktop::DesktopState> desktop, FbSettings settings)
    : desktop_(std::move(desktop)), settings_(std::move(settings)) {}

void FloatingBall::bind_shell(shell::Shell* shell) {
    std::unique_lock lock(shell_mutex_);
    shell_ = shell;
}

void FloatingBall::unbind_shell() {
    std::unique_lock lock(shell_mutex_);
    shell_ = nullptr;
}

Result<void> FloatingBall::post(std::function<void(shell::Shell&)> fn) {
    std::shared_lock lock(shell_mutex_);
    if (!shell_) return error("the window shell is gone");
    shell::Shell* shell = shell_;
    return shell_->post_to_main_thread([shell, fn = std::move(fn)] { fn(*shell); });
}

bool FloatingBall::with_shell(const std::function<void(shell::Shell&)>& fn) {
    std::shared_lock lock(shell_mutex_);
    if (!shell_) return false;
    fn(*shell_);
    return true;
}

FbSettings FbSettings::from_environment(std::filesystem::path home) {
    FbSettings s;
    s.home = std::move(home);
    if (const char* v = std::getenv("PELLOMARIX_SCREEN_CAPTURE_PROGRAM")) s.capture_program = v;
    if (const char* v = std::getenv("PELLOMARIX_IMAGE_RESIZE_PROGRAM")) s.resize_program = v;
    return s;
}

// ---- Geometry against the shell

std::optional<shell::Monitor> monitor_for_point(shell::DesktopFacility& desktop, double x, double y) {
    auto list = desktop.monitors();
    if (!list) return std::nullopt;
    return monitor_for_point_in(*list, x, y);
}

std::optional<shell::Monitor> monitor_for_ball_center(shell::Shell& shell) {
    auto ball = shell.windows().window_state(kBallLabel);
    if (!ball || !(ball->scale_factor > 0)) return std::nullopt;
    double s = ball->scale_factor;
    return monitor_for_point(shell.desktop(), ball->outer_position.x / s + 46, ball->outer_position.y / s + 46);
}

std::optional<Point> mouse_location_top_left(shell::DesktopFacility& desktop) {
    auto p = desktop.pointer();
    if (!p) return std::nullopt;
    return Point{p->x, p->y};
}

bool mouse_in_window(const shell::Windows& windows, const std::string& label, double x, double y) {
    auto w = windows.window_state(label);
    return w && point_in_window(*w, x, y);
}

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
    if (!monitor) monitor = monitor_for_ball_center(shell);
    if (!monitor) monitor = fb_primary(shell.desktop());
    return ball_xy_in_work_area(monitor ? monitor_work_area(*monitor) : kFallbackWorkArea, placement);
}

Result<SnapResult> snap_ball(shell::Shell& shell, double x, double y, const std::filesystem::path& home) {
    if (!shell.windows().has_window(kBallLabel)) return error("[fb] ball window missing");
    auto monitor = monitor_for_point(shell.desktop(), x + 46, y + 46);
    if (!monitor) monitor = fb_primary(shell.desktop());
    auto placement = snap_placement_in(monitor ? monitor_work_area(*monitor) : kFallbackWorkArea, x, y);
    if (monitor) placement.monitor = monitor->name;
    auto at = ball_xy_for_placement(shell, placement);
    fb_request_move(shell, kBallLabel, at.x, at.y);
    fb_write_placement(placement, home);
    return SnapResult{placement.dock};
}

Result<void> move_ball_to(shell::Shell& shell, double x, double y) {
    if (!shell.windows().has_window(kBallLabel)) return error("[fb] ball window missing");
    fb_request_move(shell, kBallLabel, x, y);
    return ok();
}

void position_companion_near_ball(shell::Shell& shell) {
    auto ball = shell.windows().window_state(kBallLabel);
    if (!ball) return;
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

void position_click_shield(shell::Shell& shell) {
    auto list = shell.desktop().monitors();
    auto frame = list ? shield_frame(*list) : kFallbackShield;
    fb_request_move(shell, kShieldLabel, frame.x, frame.y);
    fb_request_size(shell, kShieldLabel, std::max(frame.width, 1.0), std::max(frame.height, 1.0));
}

// ---- Windows and the switch

Result<void> ensure_windows(FloatingBall& fb, shell::Shell& shell) {
    auto& panels = shell.panels();
    if (!shell.windows().has_window(kBallLabel)) {
        if (auto made = shell.windows().create_window(fb_window(kBallLabel, "Pellomarix浮球", 92, 92)); !made)
            return error("[fb] create ball window: " + made.error());
        if (auto p = panels.to_panel(kBallLabel, {"FbBallPanel", false, false}); !p) return error("[fb] ball to_panel: " + p.error());
        fb_panel_settings(shell.panels(), kBallLabel, 4, false);
        auto at = ball_xy_for_placement(shell, fb_saved_placement(fb.settings().home));
        (void)shell.windows().set_window_position(kBallLabel, {at.x, at.y});
    }
    if (!shell.windows().has_window(kShieldLabel)) {
        if (auto made = shell.windows().create_window(fb_window(kShieldLabel, "Pellomarix悬浮盾", 1, 1)); !made)
            return error("[fb] create shield window: " + made.error());
        position_click_shield(shell);
        if (auto p = panels.to_panel(kShieldLabel, {"FbShieldPanel", false, false}); !p)
            return error("[fb] shield to_panel: " + p.error());
        fb_panel_settings(shell.panels(), kShieldLabel, 3, false);
    }
    if (!shell.windows().has_window(kCompanionLabel)) {
        if (auto made = shell.windows().create_window(fb_window(kCompanionLabel, "Pellomarix小助理", 440, 660)); !made)
            return error("[fb] create companion window: " + made.error());
        position_companion_near_ball(shell);
        if (auto p = panels.to_panel(kCompanionLabel, {"FbCompanionPanel", true, true}); !p)
            return error("[fb] companion to_panel: " + p.error());
        fb_panel_settings(shell.panels(), kCompanionLabel, 4, true);
    }
    return ok();
}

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
    if (!fb.hover_poller_running.exchange(true)) {
        runtime::spawn(hover_poller(fb.shared_from_this()), "fb-hover-poller");
        fb_info("[fb] hover poller started");
    }
    fb_info("[fb] floating ball enabled");
    return ok();
}

void disable(FloatingBall& fb, shell::Shell& shell) {
    fb_info("[fb] disable begin app_active=" + fb_active(shell.desktop()) + " main=[" + fb_frame(shell.windows(), "main") + "] ball=[" +
            fb_frame(shell.windows(), kBallLabel) + "] companion=[" + fb_frame(shell.windows(), kCompanionLabel) + "]");
    fb.companion_vis_gen.fetch_add(1);
    fb.companion_pinned.store(false);
    if (fb_panel(shell.panels(), kShieldLabel)) (void)shell.panels().hide(kShieldLabel);
    if (fb_panel(shell.panels(), kCompanionLabel)) {
        bool was_key = companion_is_key_window(shell.windows());
        (void)shell.panels().hide(kCompanionLabel);
        restore_pin_foreground_app(fb, shell, was_key);
    } else {
        restore_pin_foreground_app(fb, shell, false);
    }
    if (fb_panel(shell.panels(), kBallLabel)) (void)shell.panels().hide(kBallLabel);
    (void)shell.page_events().emit_to(kCompanionLabel, "fb:lifecycle", OrderedJson{{"active", false}});
    fb.hover_poller_running.store(false);
    fb_info("[fb] floating ball disabled");
}

void setup_on_startup(const std::shared_ptr<FloatingBall>& fb) {
    auto config = load_fb_config(fb->settings().home);
    if (!(config.dev_gate && config.enabled)) return;
    std::weak_ptr<FloatingBall> weak = fb;
    (void)fb->post([weak](shell::Shell& shell) {
        auto owner = weak.lock();
        if (!owner) return;
        if (auto on = enable(*owner, shell); !on) unified_log(LogLevel::Warn, "[fb] startup enable failed: " + on.error());
    });
}

// ---- Dragging

Result<void> start_native_drag(shell::Shell& shell, const std::string& label, DragRecord& record) {
    auto window = shell.windows().window_state(label);
    if (!shell.windows().has_window(label)) return error("[fb] " + label + " window missing");
    auto mouse = mouse_location_top_left(shell.desktop());
    if (!mouse) return error("[fb] mouse location unavailable");
    if (!window) return error("[fb] read window scale: " + window.error());
    double s = window->scale_factor;
    if (!(s > 0)) return error("[fb] read window scale: not a positive factor");
    Point corner{window->outer_position.x / s, window->outer_position.y / s};
    std::lock_guard lock(record.mutex);
    if (record.poisoned) return error("[fb] native drag lock poisoned");
    record.state = DragState{mouse->x - corner.x, mouse->y - corner.y, corner.x, corner.y};
    return ok();
}

Result<std::optional<Point>> move_native_drag_to_mouse(shell::Shell& shell, const std::string& label, DragRecord& record) {
    if (!shell.windows().has_window(label)) return error("[fb] " + label + " window missing");
    auto mouse = mouse_location_top_left(shell.desktop());
    if (!mouse) return std::optional<Point>();
    std::lock_guard lock(record.mutex);
    if (record.poisoned) return error("[fb] native drag lock poisoned");
    if (!record.state) return std::optional<Point>();
    Point at{mouse->x - record.state->grab_x, mouse->y - record.state->grab_y};
    record.state->x = at.x;
    record.state->y = at.y;
    fb_request_move(shell, label, at.x, at.y);
    return std::optional<Point>(at);
}

Result<std::optional<DragState>> end_native_drag(DragRecord& record) {
    std::lock_guard lock(record.mutex);
    if (record.poisoned) return error("[fb] native drag lock poisoned");
    auto state = record.state;
    record.state.reset();
    return state;
}

Result<SnapResult> end_ball_drag(FloatingBall& fb, shell::Shell& shell) {
    auto state = PM_TRY(end_native_drag(fb.ball_drag));
    if (!state) return error("[fb] ball native drag is not active");
    Point drop{state->x, state->y};
    if (auto mouse = mouse_location_top_left(shell.desktop())) drop = {mouse->x - state->grab_x, mouse->y - state->grab_y};
    return snap_ball(shell, drop.x, drop.y, fb.settings().home);
}

// ---- The companion and the shield

bool companion_is_key_window(const shell::Windows& windows) {
    auto w = windows.window_state(kCompanionLabel);
    return w && w->focused;
}

namespace {
void show_click_shield(shell::Shell& shell) {
    if (!shell.windows().has_window(kShieldLabel)) return;
    position_click_shield(shell);
    if (!fb_panel(shell.panels(), kShieldLabel)) return;
    (void)shell.panels().set_alpha(kShieldLabel, 1.0);
    (void)shell.panels().order_front_regardless(kShieldLabel);
    (void)shell.panels().show(kShieldLabel);
}
} // namespace

Result<void> show_companion(FloatingBall& fb, shell::Shell& shell, const std::string& mode) {
    PM_TRY_VOID(ensure_windows(fb, shell));
    fb_info("[fb] show_companion begin mode=" + mode + " mouse=" + pointer_text(shell.desktop().pointer()) +
            " app_active=" + fb_active(shell.desktop()) + " main=[" + fb_frame(shell.windows(), "main") + "] ball=[" + fb_frame(shell.windows(), kBallLabel) +
            "] companion=[" + fb_frame(shell.windows(), kCompanionLabel) + "]");
    if (!shell.windows().has_window(kCompanionLabel)) return error("[fb] companion window missing");
    bool pin = mode == "pin";
    if (!pin) {
        bool key = companion_is_key_window(shell.windows());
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
    start_fade(fb, generation, 1.0, pin ? 120 : 180, false);
    return ok();
}

void hide_companion(FloatingBall& fb, shell::Shell& shell) {
    fb.companion_pinned.store(false);
    auto state = shell.windows().window_state(kCompanionLabel);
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

Result<void> pin_companion(FloatingBall& fb, shell::Shell& shell) {
    if (!fb_panel(shell.panels(), kCompanionLabel)) return error("[fb] companion panel missing");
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
    fb_request_move(shell, kCompanionLabel, x, y);
    return ok();
}

Result<void> set_companion_size(shell::Shell& shell, double width, double height) {
    if (!shell.windows().has_window(kCompanionLabel)) return error("[fb] companion window missing");
    fb_request_size(shell, kCompanionLabel, std::max(width, 360.0), std::max(height, 320.0));
    return ok();
}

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
    if (!fb.pin_foreground_app && !current_active && front && !desk.app_terminated(front->pid))
        fb.pin_foreground_app = front->pid;
    fb_info(std::string("[fb] remember_pin_foreground_app previous_present=") + fb_bool(front.has_value()) +
            " current_active=" + fb_bool(current_active));
}

void restore_pin_foreground_app(FloatingBall& fb, shell::Shell& shell, bool restore_allowed) {
    auto previous = fb.pin_foreground_app;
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

// ---- Relay

void relay(shell::PageEvents& events, const std::string& target, const std::string& event, const Json& payload) {
    std::string label = target == "ball" ? kBallLabel : kCompanionLabel;
    if (auto sent = events.emit_to(label, event, OrderedJson(payload)); !sent)
        unified_log(LogLevel::Error, "[fb] relay " + event + " \u2192 " + label + " failed: " + sent.error());
}

nlohmann::ordered_json capabilities(const shell::Windows& windows) {
    auto ball = windows.window_state(kBallLabel);
    OrderedJson j;
    j["supported"] = true;
    j["active"] = ball && ball->visible;
    return j;
}

// ---- Hover poller

runtime::awaitable<void> hover_poller(std::shared_ptr<FloatingBall> fb) {
    bool ball_inside = false, companion_inside = false, ball_raw = false, companion_raw = false;
    for (;;) {
        if (!fb->hover_poller_running.load()) break;
        co_await runtime::sleep_for(60ms);
        auto channel = std::make_shared<runtime::Channel<HoverProbe>>(1);
        auto sender = std::make_shared<FbSender<HoverProbe>>();
        sender->channel = channel;
        auto posted = fb->post([sender](shell::Shell& shell) { sender->send(take_hover_probe(shell)); });
        sender.reset();
        if (!posted) break;
        auto answer = co_await runtime::with_timeout(channel->recv(), std::chrono::seconds(1));
        if (!answer || !*answer) break;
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
            if (!now || *now == remembered) return;
            remembered = *now;
            fb_info(std::string("[fb] native-hover target=") + target + " inside=" + fb_bool(remembered) + " raw_inside=" +
                    fb_some(now) + tail);
            OrderedJson payload;
            payload["appActive"] = p.app_active;
            payload["inside"] = remembered;
            payload["rawInside"] = *now;
            (void)fb->post([label, payload](shell::Shell& shell) { (void)shell.page_events().emit_to(label, "fb:native-hover", payload); });
        };
        report(p.ball_inside, ball_inside, "ball", kBallLabel);
        report(p.companion_inside, companion_inside, "companion", kCompanionLabel);
    }
    fb_info("[fb] hover poller stopped");
}

// ---- The runner

runtime::awaitable<Result<void>> run_native_window_op(std::shared_ptr<FloatingBall> fb, std::string name, WindowOp<void> op) {
    co_return co_await fb_run_on_main<void>(std::move(fb), std::move(name), std::move(op));
}

runtime::awaitable<Result<SnapResult>> run_native_window_op_snap(std::shared_ptr<FloatingBall> fb, std::string name,
                                                                 WindowOp<SnapResult> op) {
    co_return co_await fb_run_on_main<SnapResult>(std::move(fb), std::move(name), std::move(op));
}

} // namespace pm::floating_ball
