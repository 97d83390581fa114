// platform/screenshot.hpp: the screen capture and the image downsampling behind the floating
// ball's screenshot, with ImageMagick's `import` and `convert` (both need an X11 display). Either
// program can be replaced (the program's PELLOMARIX_SCREEN_CAPTURE_PROGRAM and
// PELLOMARIX_IMAGE_RESIZE_PROGRAM); the replacement is called with the same arguments.
#pragma once
#include "pm/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pm::platform {

// A region of the root window, in its pixels.
struct CaptureRegion {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// `<program> -silent -window root [-crop WxH+X+Y] <png>`; program "" is "import".
std::vector<std::string> capture_command(const std::string& program, const std::optional<CaptureRegion>& region,
                                         const std::filesystem::path& png);
// `<program> <png> -resize 1600x1600> -quality 72 <jpg>`; program "" is "convert".
std::vector<std::string> resize_command(const std::string& program, const std::filesystem::path& png,
                                        const std::filesystem::path& jpg);

// Starts argv[0] (looked up on PATH) in a process group of its own with our standard streams and
// waits for it: its exit status, -1 when a signal ended it; the system's text when it could not
// be started.
Result<int> run_program_and_wait(const std::vector<std::string>& argv);

// The per-user temporary directory: `tmpdir` (TMPDIR as the program was started with) when set and
// not empty, else /tmp.
std::filesystem::path temporary_directory(const std::optional<std::string>& tmpdir);

} // namespace pm::platform
