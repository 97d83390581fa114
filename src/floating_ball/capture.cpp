// What the user was looking at: the front-most application's name, its window title, the selected
// text, and a screenshot of the monitor that window lies on.
#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "floating_ball/floating_ball.hpp"
#include "platform/screenshot.hpp"
#include "pm/base64.hpp"
#include "pm/ids.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace pm::floating_ball {

using core::LogLevel;
using core::unified_log;

namespace {

constexpr const char* kOwnAppName = "pelloMarix";

// Each field may stay empty, and the readers treat that as normal: no centre means no capture
// region, and no name or title is passed on as none.
struct FrontmostWindowInfo {
    std::optional<Point> centre;
    std::optional<std::string> app_name;
    std::optional<std::string> title;
    std::optional<Rect> monitor_pixels;  // the full frame of the monitor holding the centre
};

// The program's own name counts as no name, so its own window is not reported as the application
// the user was working in.
std::optional<std::string> capture_app_name(const std::string& name) {
    if (name.empty() || name == kOwnAppName) return std::nullopt;
    return name;
}

FrontmostWindowInfo frontmost_window_info(shell::DesktopFacility& desktop) {
    FrontmostWindowInfo info;
    auto front = desktop.frontmost_window();
    if (!front) {
        unified_log(LogLevel::Warn, "[fb] no front-most window found");
        return info;
    }
    // For a window of this process the title and centre stay empty, so capture_region finds no
    // monitor for it.
    if (front->pid == static_cast<std::int64_t>(::getpid())) {
        info.app_name = capture_app_name(front->app_name);
        return info;
    }
    info.app_name = capture_app_name(front->app_name);
    if (!front->title.empty()) info.title = front->title;
    // A window at x=100 with width 800 has its centre at x=500.
    info.centre = Point{front->x + front->width * 0.5, front->y + front->height * 0.5};
    return info;
}

// The display whose full frame holds the centre (half-open), in the root window's pixels.
std::optional<platform::CaptureRegion> capture_region(shell::DesktopFacility& desktop, const std::optional<Point>& centre) {
    // NaN or infinity cannot be placed on a monitor, so both end here as no region.
    if (!centre || !std::isfinite(centre->x) || !std::isfinite(centre->y)) return std::nullopt;
    auto list = desktop.monitors();
    if (!list) return std::nullopt;
    for (const auto& m : *list) {
        auto f = monitor_frame(m);
        // Half-open, so a point on a shared edge belongs to one monitor: with frames 0 to 1920 and
        // 1920 to 3840, x=1920 fails the first test and passes the second. The test uses
        // monitor_frame's rectangle, but the region returned is built from the monitor's own
        // values.
        if (f.x <= centre->x && centre->x < f.x + f.width && f.y <= centre->y && centre->y < f.y + f.height)
            return platform::CaptureRegion{m.x, m.y, m.width, m.height};
    }
    return std::nullopt;
}

Result<std::string> capture_read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
    std::string bytes;
    char buf[65536];
    for (;;) {
        // One read may return less than the buffer holds, so the loop goes on until read gives 0,
        // the end of the file.
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came; this is no failure, so it is
            // tried again.
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            int e = errno;
            ::close(fd);
            return error(std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

} // namespace

// Trims before cutting, so surrounding blanks do not use up the 2000 characters. A selection of
// blanks alone becomes none.
std::optional<std::string> clean_selection(std::string_view text) {
    auto trimmed = core::text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(core::text::first_chars(trimmed, 2000));
}

// The window details are read first and survive whatever follows: without accessibility trust, or
// when reading the selection fails, the context still carries the name and title.
FbContext capture_context(shell::DesktopFacility& desk) {
    auto info = frontmost_window_info(desk);
    FbContext context{info.app_name, info.title, std::nullopt};
    if (!desk.accessibility_trusted(false)) return context;
    auto text = desk.selected_text();
    if (!text) {
        unified_log(LogLevel::Warn, "[fb] reading the selected text failed: \"" + text.error() + "\"");
        return context;
    }
    context.selection = clean_selection(*text);
    return context;
}

Result<FbScreenshot> screenshot(shell::DesktopFacility& desktop, const FbSettings& settings) {
    auto info = frontmost_window_info(desktop);
    // A fresh id for each call keeps overlapping screenshots from writing to the same files.
    auto id = uuid_v4();
    const auto& dir = settings.temp_dir;
    auto png = dir / ("brantovo-fb-shot-" + id + ".png");
    auto jpg = dir / ("brantovo-fb-shot-" + id + ".jpg");
    auto region = capture_region(desktop, info.centre);
    auto captured = platform::run_program_and_wait(platform::capture_command(settings.capture_program, region, png));
    if (!captured) return error("[fb] screencapture spawn: " + captured.error());
    // The program ran but reported failure; a png it may have left behind is removed before
    // returning.
    if (*captured != 0) {
        ::unlink(png.c_str());
        return error("[fb] screencapture failed (screen recording permission?)");
    }
    auto resized = platform::run_program_and_wait(platform::resize_command(settings.resize_program, png, jpg));
    // True only if the resize program started and exited with 0. In other cases the png is used,
    // at its full size.
    bool downsampled = resized && *resized == 0;
    if (!downsampled) unified_log(LogLevel::Warn, "[fb] sips downsample failed \u2014 falling back to raw png");
    // Read before the two unlinks. Both files go whether or not the read succeeded, and unlinking
    // a jpg that was never written does no harm.
    auto bytes = capture_read_file(downsampled ? jpg : png);
    ::unlink(png.c_str());
    ::unlink(jpg.c_str());
    if (!bytes) return error("[fb] read screenshot: " + bytes.error());
    if (bytes->empty()) return error("[fb] empty screenshot");
    // Must follow the same choice as the file read above, or the data URL would declare the wrong
    // image type.
    std::string media = downsampled ? "image/jpeg" : "image/png";
    return FbScreenshot{"data:" + media + ";base64," + base64_encode(*bytes), info.app_name, info.title};
}

} // namespace pm::floating_ball
