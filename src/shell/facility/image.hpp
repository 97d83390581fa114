// shell/facility/image.hpp: images the pages hand to menus and tray icons: RGBA pixels in
// memory, decoded from PNG, JPEG or WebP by the platform's decoder (platform/image.hpp), never by
// a toolkit, so the headless program loads none.
#pragma once
#include "pm/result.hpp"
#include "shell/facility/resources.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace pm::shell::facility {

struct Image final : Resource {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string rgba;  // width * height * 4 bytes, 8-bit RGBA, rows top to bottom
};

// Refuses a pixel count that does not match the size, and images over 16384 pixels a side.
Result<Image> image_from_rgba(std::string rgba, std::uint32_t width, std::uint32_t height);
// PNG, JPEG or WebP, told by their signatures.
Result<Image> decode_image(std::string_view bytes);
Result<std::string> encode_png(const Image& image);

} // namespace pm::shell::facility
