// floating_ball/floating_ball.hpp: the floating ball: its three panels (`fb-ball`,
// `fb-companion`, `fb-shield`), the switch read at start-up, placement and docking at a screen
// edge, native dragging, the hover poller, the companion panel with its fades and the click
// shield, the hand-over of activation, context capture and the relay between the pages. Window
// work runs on the shell's main thread; the commands hand it there through `run_native_window_op`.
#pragma once
#include "floating_ball/floating_ball_pets.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/desktop_facility.hpp"
#include "shell/shell.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace pm::desktop {
class DesktopState;
}
namespace pm::ipc {
class Registry;
}
namespace pm::net {
class HttpClient;
}

namespace pm::floating_ball {

inline constexpr const char* kBallLabel = "fb-ball";
inline constexpr const char* kCompanionLabel = "fb-companion";
inline constexpr const char* kShieldLabel = "fb-shield";

// ---- Geometry (logical points, origin at the primary monitor's top-left corner, y down).
struct Point {
    double x = 0;
    double y = 0;
};
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct FbPlacement {
    std::string dock = "right";
    double y_ratio = 0.36;
    std::optional<std::string> monitor;
};
struct SnapResult {
    std::string dock;
};
nlohmann::ordered_json snap_result_json(const SnapResult& r);

// The fall-back work area (a 1440 x 900 screen less a 28-point menu bar) and shield frame.
inline constexpr Rect kFallbackWorkArea{0, 28, 1440, 872};
inline constexpr Rect kFallbackShield{0, 0, 1440, 900};

// A monitor's full frame and work area in points (its physical values over its own scale).
Rect monitor_frame(const shell::Monitor& m);
Rect monitor_work_area(const shell::Monitor& m);
// The monitor holding the point (half-open), else the nearest one (earlier wins a tie).
std::optional<shell::Monitor> monitor_for_point_in(const std::vector<shell::Monitor>& monitors, double x, double y);
// The inclusive test against a window's outer frame (physical values over the window's scale).
bool point_in_window(const shell::WindowState& window, double x, double y);
// Where the ball's top-left corner rests for a placement on a work area.
Point ball_xy_in_work_area(const Rect& work, const FbPlacement& placement);
// The placement a proposed top-left point snaps to on a work area (monitor left unset).
FbPlacement snap_placement_in(const Rect& work, double x, double y);
// The companion's top-left next to the ball (ball corner and companion size in points).
Point companion_xy_near_ball(const Rect& work, Point ball_corner, double companion_width, double companion_height);
// The smallest rectangle holding every monitor's full frame; the fall-back without monitors.
Rect shield_frame(const std::vector<shell::Monitor>& monitors);

// The placement file: {"dock":…,"yRatio":…,"monitor":…|null}, compact.
std::string placement_text(const FbPlacement& placement);
std::optional<FbPlacement> parse_placement(std::string_view text);
// <data>/floating_ball.json of the user's home `home`; none when no home is known (empty).
std::optional<std::filesystem::path> placement_path(const std::filesystem::path& home);

// "(812.0,455.3)" or "unavailable".
std::string pointer_text(const std::optional<shell::Position>& pointer);
// The window debug description: "missing", or "visible=… focused=… pos=(…) size=(…) scale=…".
std::string window_debug_frame(const Result<shell::WindowState>& window);
// The companion's opacity in thousandths (FloatingBall::companion_alpha_milli) after each step
// of a fade.
std::vector<std::uint32_t> fade_alpha_steps(double from, double to, std::uint64_t duration_ms);

// ---- Settings read at start-up: (dev gate, enabled).
struct FbConfig {
    bool dev_gate = true;
    bool enabled = false;
};
// From the data folder's config.json of `home` (empty: no home is known, the defaults).
FbConfig load_fb_config(const std::filesystem::path& home);
FbConfig parse_fb_config(std::string_view text);

// ---- Context capture.
struct FbContext {
    std::optional<std::string> app_name;
    std::optional<std::string> window_title;
    std::optional<std::string> selection;
};
struct FbScreenshot {
    std::string data_url;
    std::optional<std::string> app_name;
    std::optional<std::string> window_title;
};
nlohmann::ordered_json context_json(const FbContext& c);
nlohmann::ordered_json screenshot_json(const FbScreenshot& s);
// Trimmed of Unicode white space, at most 2000 code points; none when empty.
std::optional<std::string> clean_selection(std::string_view text);

// ---- The state of the floating ball for one run.
struct DragState {
    double grab_x = 0, grab_y = 0;  // mouse minus the window's top-left at the start
    double x = 0, y = 0;            // the window's top-left as last set
};
struct DragRecord {
    std::mutex mutex;
    bool poisoned = false;
    std::optional<DragState> state;
};

// The ball's part of what the program was started with.
struct FbSettings {
    // Screenshot programs (see platform/screenshot.hpp; PELLOMARIX_SCREEN_CAPTURE_PROGRAM and
    // PELLOMARIX_IMAGE_RESIZE_PROGRAM); empty: the defaults.
    std::string capture_program;
    std::string resize_program;
    // The user's home, empty when none is known: the ball's placement, the settings it starts
    // with and the pets are kept in its data folder.
    std::filesystem::path home;
    // Where a screenshot is written before it is read back (platform::temporary_directory).
    std::filesystem::path temp_dir = "/tmp";
    // The pet gallery's hosts.
    pets::GalleryHosts gallery = pets::GalleryHosts::of({}, {});
    // The one check of an opened file, kept for the run; none: the commands make one for `home`.
    std::shared_ptr<workspace_files::ProtectedIdentities> protected_files = {};
};

class FloatingBall : public std::enable_shared_from_this<FloatingBall> {
public:
    FloatingBall(std::shared_ptr<desktop::DesktopState> desktop, FbSettings settings);

    // The shell the windows live in; unbind before it is destroyed.
    void bind_shell(shell::Shell* shell);
    void unbind_shell();

    // Queues fn for the main thread with the shell; an error when no shell is bound or the loop
    // has ended (fn is dropped unrun).
    Result<void> post(std::function<void(shell::Shell&)> fn);
    // Runs fn with the bound shell on this thread; false when none is bound.
    bool with_shell(const std::function<void(shell::Shell&)>& fn);

    std::atomic<bool> hover_poller_running{false};
    // The hover poller's task (one at a time), and its end: stopped, then waited for, at exit.
    void keep_hover_poller(runtime::TaskHandle task);
    runtime::awaitable<void> stop_hover_poller();
    std::atomic<std::uint64_t> companion_vis_gen{0};
    std::atomic<bool> companion_pinned{false};
    std::atomic<std::uint32_t> companion_alpha_milli{1000};
    DragRecord ball_drag;
    DragRecord companion_drag;
    // The application front-most at a pin (its pid). Main thread only.
    std::optional<std::int64_t> pin_foreground_app;

    const FbSettings& settings() const { return settings_; }
    const std::shared_ptr<desktop::DesktopState>& desktop_state() const { return desktop_; }

private:
    std::shared_ptr<desktop::DesktopState> desktop_;
    FbSettings settings_;
    std::shared_mutex shell_mutex_;
    shell::Shell* shell_ = nullptr;
    std::mutex poller_mutex_;
    runtime::TaskHandle hover_poller_;   // under poller_mutex_
};

// ---- Main-thread operations. `shell` is the window shell; all run on its main thread.
// The panels, the switch, placement, drags and the relay (panels.cpp).
Result<void> ensure_windows(FloatingBall& fb, shell::Shell& shell);
Result<void> enable(FloatingBall& fb, shell::Shell& shell);
void disable(FloatingBall& fb, shell::Shell& shell);
// Reads the settings and, when both allow it, hands `enable` to the main thread.
void setup_on_startup(const std::shared_ptr<FloatingBall>& fb);

std::optional<shell::Monitor> monitor_for_point(shell::DesktopFacility& desktop, double x, double y);
std::optional<shell::Monitor> monitor_for_ball_center(shell::Shell& shell);
std::optional<Point> mouse_location_top_left(shell::DesktopFacility& desktop);
bool mouse_in_window(const shell::Windows& windows, const std::string& label, double x, double y);
Point ball_xy_for_placement(shell::Shell& shell, const FbPlacement& placement);
// The placement is kept in the data folder of `home`.
Result<SnapResult> snap_ball(shell::Shell& shell, double x, double y, const std::filesystem::path& home);
Result<void> move_ball_to(shell::Shell& shell, double x, double y);
void position_companion_near_ball(shell::Shell& shell);
void position_click_shield(shell::Shell& shell);

Result<void> start_native_drag(shell::Shell& shell, const std::string& label, DragRecord& record);
Result<std::optional<Point>> move_native_drag_to_mouse(shell::Shell& shell, const std::string& label, DragRecord& record);
Result<std::optional<DragState>> end_native_drag(DragRecord& record);
Result<SnapResult> end_ball_drag(FloatingBall& fb, shell::Shell& shell);

void relay(shell::PageEvents& events, const std::string& target, const std::string& event, const nlohmann::json& payload);
nlohmann::ordered_json capabilities(const shell::Windows& windows);

// The companion, the click shield and the hand-over of activation (companion.cpp).
Result<void> show_companion(FloatingBall& fb, shell::Shell& shell, const std::string& mode);
void hide_companion(FloatingBall& fb, shell::Shell& shell);
Result<void> pin_companion(FloatingBall& fb, shell::Shell& shell);
Result<void> move_companion_to(shell::Shell& shell, double x, double y);
Result<void> set_companion_size(shell::Shell& shell, double width, double height);
bool companion_is_key_window(const shell::Windows& windows);
void dismiss_from_shield(FloatingBall& fb, shell::Shell& shell);

void remember_pin_foreground_app(FloatingBall& fb, shell::Shell& shell);
void restore_pin_foreground_app(FloatingBall& fb, shell::Shell& shell, bool restore_allowed);
void activate_current_app_for_text_input(shell::Shell& shell);

// The hover poller (main_thread.cpp): one probe on the main thread per 60 ms while `hover_poller_running`.
runtime::awaitable<void> hover_poller(std::shared_ptr<FloatingBall> fb);

// Hands `op` to the main thread and waits for its result (main_thread.cpp); the texts of a failed hand-over.
template <class T>
using WindowOp = std::function<Result<T>(FloatingBall&, shell::Shell&)>;
runtime::awaitable<Result<void>> run_native_window_op(std::shared_ptr<FloatingBall> fb, std::string name, WindowOp<void> op);
runtime::awaitable<Result<SnapResult>> run_native_window_op_snap(std::shared_ptr<FloatingBall> fb, std::string name,
                                                                 WindowOp<SnapResult> op);

// Context capture and screenshot (capture.cpp), on the blocking pool.
FbContext capture_context(shell::DesktopFacility& desktop);
Result<FbScreenshot> screenshot(shell::DesktopFacility& desktop, const FbSettings& settings);

// The 29 commands.
void register_floating_ball_commands(ipc::Registry& r, std::shared_ptr<FloatingBall> fb,
                                     std::shared_ptr<net::HttpClient> http);

} // namespace pm::floating_ball
