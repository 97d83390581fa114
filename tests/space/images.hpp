// Pictures for avatar tests, encoded at run time: a colour gradient as PNG or JPEG.
#pragma once
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace pm::test {

// Returns w * h * 4 bytes of RGBA rows without padding. Red grows with x and green with y; with w
// = 4 the reds are 0, 63, 127 and 191.
inline std::vector<unsigned char> gradient(unsigned w, unsigned h) {
    // The cast comes first so that the product is formed in size_t and not in unsigned.
    std::vector<unsigned char> rgba(static_cast<std::size_t>(w) * h * 4);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            auto* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<unsigned char>(x * 255 / w);
            p[1] = static_cast<unsigned char>(y * 255 / h);
            p[2] = 128;
            p[3] = 255;
        }
    return rgba;
}

inline std::string png_bytes(unsigned w, unsigned h) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    auto pixels = gradient(w, h);
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports the size needed; the second call then fills a buffer
    // of that size.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    out.resize(size);
    return out;
}

inline std::string jpeg_bytes(unsigned w, unsigned h) {
    jpeg_compress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Starting from a null buffer, libjpeg allocates the memory itself, so it has to be released
    // with free below.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = w;
    info.image_height = h;
    info.input_components = 4;
    // Must be set before jpeg_set_defaults, which chooses the file's colour space from it.
    info.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    auto pixels = gradient(w, h);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = &pixels[static_cast<std::size_t>(info.next_scanline) * w * 4];
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The buffer pointer and size are final only after jpeg_finish_compress.
    std::string out(reinterpret_cast<char*>(buffer), size);
    std::free(buffer);
    return out;
}

} // namespace pm::test
