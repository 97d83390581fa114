// platform/image.hpp: PNG, JPEG and WebP pictures, read with libpng, libjpeg and libwebp: told
// by their first bytes, measured from their headers, decoded to 8-bit RGBA. The decoder refuses
// nothing by size itself: each caller says what it takes, in its own words, and words the
// decoder's failures as its callers expect.
#pragma once
#include "pm/result.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::platform {

enum class ImageFormat { Png, Jpeg, WebP, Gif, Bmp, Tiff, Ico, Unknown };

// By the signature at the start of `head`.
ImageFormat image_format(std::string_view head);

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Why a picture was not read.
struct ImageFailure {
    enum class Kind {
        Refused,     // the caller's size check said no: `message` is its text
        Unreadable,  // the header is no valid one of the format (or the format is none of the three)
        Corrupt,     // the header read, the pixels did not
    };
    Kind kind = Kind::Unreadable;
    std::string message;  // the library's reason; empty where it gives none (libwebp)
};

template <class T>
class [[nodiscard]] ImageResult : public tl::expected<T, ImageFailure> {
public:
    using tl::expected<T, ImageFailure>::expected;
};

// The size from the header of the picture `file` reads from its current position, reading no
// further than the header needs.
ImageResult<ImageSize> read_image_size(ImageFormat format, std::FILE* file);

// Asked before any pixel memory is taken, with the decoder's working bytes per pixel (8 for a
// 16-bit PNG, else 4); a PNG is asked first with the size its header chunk names, before libpng
// reads it. An error refuses the picture with its text.
using ImageSizeCheck = std::function<Result<void>(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel)>;

// Pixels held as the caller keeps them: std::string or std::vector<std::uint8_t>.
template <class Bytes>
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgba;  // width * height * 4 bytes, rows top to bottom
};

template <class Bytes>
ImageResult<RgbaImage<Bytes>> decode_rgba(ImageFormat format, std::string_view bytes, const ImageSizeCheck& check);

extern template ImageResult<RgbaImage<std::string>> decode_rgba(ImageFormat, std::string_view, const ImageSizeCheck&);
extern template ImageResult<RgbaImage<std::vector<std::uint8_t>>> decode_rgba(ImageFormat, std::string_view,
                                                                              const ImageSizeCheck&);

} // namespace pm::platform
