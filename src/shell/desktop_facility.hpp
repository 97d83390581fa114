// shell/desktop_facility.hpp: what a shell knows of the desktop around its windows: the monitors,
// the pointer, whether this program is the active one, the front-most window of another program,
// handing activation over, the selected text and accessibility trust. The headless shell answers
// from a script (ScriptedDesktop); a desktop shell asks its toolkit.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm::shell {

// One monitor, all in physical pixels with the origin at the primary monitor's top-left corner.
struct Monitor {
    std::optional<std::string> name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t work_x = 0;  // the part windows may use (no panels, no menu bar)
    std::int32_t work_y = 0;
    std::uint32_t work_width = 0;
    std::uint32_t work_height = 0;
    double scale = 1.0;
};

// The front-most window of an application, its bounds in logical points (top-left origin).
struct FrontmostWindow {
    std::int64_t pid = 0;
    std::string app_name;
    std::string title;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

class DesktopFacility {
public:
    virtual ~DesktopFacility() = default;
    // The first is the primary monitor.
    virtual Result<std::vector<Monitor>> monitors() = 0;
    // The pointer in logical points; answers only on the main thread.
    virtual std::optional<Position> pointer() = 0;
    virtual bool app_active() = 0;
    // None when no window of another application is front-most.
    virtual std::optional<FrontmostWindow> frontmost_window() = 0;
    virtual bool app_terminated(std::int64_t pid) = 0;
    virtual void activate_app() = 0;
    // Gives the activation to the application of `pid`.
    virtual void hand_back_activation(std::int64_t pid) = 0;
    // The text selected in the front-most application, or why there is none.
    virtual Result<std::string> selected_text() = 0;
    virtual bool accessibility_trusted(bool prompt) = 0;
};

// Answers from a script that tests (and the headless page message {"desktop": {...}}) replace
// member by member; empty at start and trusted. Records what the program asked of it.
class ScriptedDesktop final : public DesktopFacility {
public:
    // `on_main_thread` tells the main thread (the pointer answers only there); `changed` hears
    // every applied script (the window table rescales its windows).
    explicit ScriptedDesktop(std::function<bool()> on_main_thread, std::function<void()> changed = {});

    // Replaces the members the object names: monitors, pointer, appActive, frontmost, selection,
    // axTrusted. Unknown or ill-typed members are an error and nothing is applied.
    Result<void> apply(const nlohmann::json& script);
    // The scale of the monitor whose frame holds the logical point, 1.0 without one.
    double scale_at(double x, double y) const;
    // Pids activation was handed back to, oldest first; number of activations of this program.
    std::vector<std::int64_t> hand_backs() const;
    std::size_t activations() const;
    std::size_t prompts() const;

    Result<std::vector<Monitor>> monitors() override;
    std::optional<Position> pointer() override;
    bool app_active() override;
    std::optional<FrontmostWindow> frontmost_window() override;
    bool app_terminated(std::int64_t pid) override;
    void activate_app() override;
    void hand_back_activation(std::int64_t pid) override;
    Result<std::string> selected_text() override;
    bool accessibility_trusted(bool prompt) override;

private:
    std::function<bool()> on_main_thread_;
    std::function<void()> changed_;
    mutable std::mutex mutex_;
    std::vector<Monitor> monitors_;
    std::optional<Position> pointer_;
    bool app_active_ = false;
    std::optional<FrontmostWindow> frontmost_;
    bool frontmost_terminated_ = false;
    std::optional<std::string> selection_;
    bool trusted_ = true;
    std::vector<std::int64_t> hand_backs_;
    std::size_t activations_ = 0;
    std::size_t prompts_ = 0;
};

// Event names a shell refuses ("Invalid event name: <name>"): empty, or holding white space or a
// control character.
Result<void> check_event_name(const std::string& event);

} // namespace pm::shell
