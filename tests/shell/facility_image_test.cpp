// Images for menus and tray icons, decoded in the shared facility layer: each format gives the
// pixels it holds, and what is not a whole image is refused with a reason.
#include "shell/facility/image.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <webp/encode.h>

namespace {

namespace facility = pm::shell::facility;

// Red, green, blue and white, opaque: a picture whose decoding is easy to check.
const std::string kPixels("\xff\x00\x00\xff\x00\xff\x00\xff\x00\x00\xff\xff\xff\xff\xff\xff", 16);

// Lossless, so the pixels can be compared exactly after decoding. The stride is 8 bytes: 2 pixels
// of 4 bytes. The encoder allocates the buffer, which is copied before WebPFree releases it.
std::string webp_of(const std::string& rgba) {
    std::uint8_t* out = nullptr;
    auto size = WebPEncodeLosslessRGBA(reinterpret_cast<const std::uint8_t*>(rgba.data()), 2, 2, 8, &out);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return bytes;
}

std::string jpeg_of(const std::string& rgba) {
    jpeg_compress_struct info;
    jpeg_error_mgr err;
    // Must be set before the compressor is created, since creation already reports errors through
    // it.
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 the library allocates the memory itself and leaves it to the
    // caller to free.
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = 2;
    info.image_height = 2;
    info.input_components = 4;
    // An extension of libjpeg-turbo that takes the 4-byte pixels directly; JPEG stores no alpha.
    // It has to be set before jpeg_set_defaults, which derives its settings from it.
    info.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    // jpeg_write_scanlines advances next_scanline, so the rows start at bytes 0 and 8.
    while (info.next_scanline < 2) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<char*>(rgba.data())) + info.next_scanline * 8;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // Copied only after finishing, which writes out the last data and sets the final pointer and
    // size.
    std::string bytes(reinterpret_cast<const char*>(out), size);
    std::free(out);
    return bytes;
}

TEST(FacilityImage, EachFormatDecodesToItsPixels) {
    auto image = facility::image_from_rgba(kPixels, 2, 2);
    ASSERT_TRUE(image) << image.error();
    auto png = facility::encode_png(*image);
    ASSERT_TRUE(png) << png.error();
    struct Case {
        const char* format;
        std::string bytes;
        bool exact;  // JPEG is lossy
    };
    const Case cases[] = {{"png", *png, true}, {"webp", webp_of(kPixels), true}, {"jpeg", jpeg_of(kPixels), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        auto decoded = facility::decode_image(c.bytes);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->width, 2u);
        EXPECT_EQ(decoded->height, 2u);
        // 2 x 2 pixels of 4 bytes. The JPEG case must have this size too, with its alpha filled in
        // by the decoder, though its colours are not compared.
        ASSERT_EQ(decoded->rgba.size(), 16u);
        if (c.exact) EXPECT_EQ(decoded->rgba, kPixels);
    }
}

TEST(FacilityImage, WhatIsNoWholeImageIsRefusedWithItsReason) {
    auto png = *facility::encode_png(*facility::image_from_rgba(kPixels, 2, 2));
    struct Case {
        const char* name;
        // The calls run while the table is built, so the loop only inspects finished results.
        pm::Result<facility::Image> got;
        std::string error_start;
    };
    // Cutting the PNG to 30 bytes ends it inside its first chunk, which runs to byte 33. The WebP
    // is a bare header with no image data behind it. The 100000x1 case passes no pixels at all,
    // yet expects the size error, so the limit has to be tested before the byte count.
    Case cases[] = {
        {"truncated png", facility::decode_image(png.substr(0, 30)), "invalid PNG image"},
        {"truncated jpeg", facility::decode_image(jpeg_of(kPixels).substr(0, 40)), "invalid JPEG image"},
        {"broken webp", facility::decode_image(std::string("RIFF\x10\0\0\0WEBPVP8L", 16)), "invalid WebP image"},
        {"gif", facility::decode_image("GIF89a....."), "unsupported image format: PNG, JPEG or WebP expected"},
        {"pixels short of the size", facility::image_from_rgba(std::string(12, '\0'), 2, 2),
         "expected 16 bytes of RGBA pixels for 2x2, got 12"},
        {"no pixels", facility::image_from_rgba("", 0, 4), "image has no pixels"},
        {"too wide", facility::image_from_rgba("", 100000, 1), "image of 100000x1 pixels is too large"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.got);
        // Only the start is compared, so a decoder may add its own detail after the fixed text.
        EXPECT_EQ(c.got.error().rfind(c.error_start, 0), 0u) << c.got.error();
    }
}

} // namespace
