/*
 * Turns encoded pictures into RGBA pixels held in a container the caller picks, or just measures
 * them from an open file. A decode passes from the templated entry through one untemplated switch
 * to the decoder for the format, and each decoder works in the same order: read the header, ask
 * the caller's size check, size the container through the pixel target, then fill it. Failures
 * come back as values, with the kind telling how far the decoder got. JPEG needs its own structs
 * because libjpeg reports errors by a callback that must not return, which is handled with setjmp
 * and longjmp.
 */
#include "platform/image.hpp"

#include <csetjmp>
#include <cstring>
#include <jpeglib.h>
#include <new>
#include <png.h>
#include <webp/decode.h>

namespace pm::platform {

namespace {

using Kind = ImageFailure::Kind;

tl::unexpected<ImageFailure> image_failure(Kind kind, std::string message) {
    return tl::unexpected<ImageFailure>(ImageFailure{kind, std::move(message)});
}

// Where the pixels go, sized once the decoder knows the picture's size; null when the memory
// cannot be had. A plain function, so the JPEG decoder's setjmp frame holds only C state.
struct PixelTarget {
    // The container that `resize` works on, handed back to it as its first argument. It is
    // borrowed, so it must outlive the decode.
    void* owner;
    unsigned char* (*resize)(void* owner, std::size_t size);
};

// Wraps a container so that the decoders need not be templates. The lambda captures nothing, which
// is what lets it become a plain function pointer. The pointer it returns holds only until the
// container is resized again.
template <class Bytes>
PixelTarget target_of(Bytes& bytes) {
    return PixelTarget{&bytes, [](void* owner, std::size_t size) -> unsigned char* {
                           auto& out = *static_cast<Bytes*>(owner);
                           try {
                               out.resize(size);
                           } catch (const std::bad_alloc&) {
                               return nullptr;
                           }
                           return reinterpret_cast<unsigned char*>(out.data());
                       }};
}

// Each byte goes through unsigned char first, or one of 0x80 and above could be sign-extended and
// spoil the higher bits. The bytes 00 00 01 00 give 256. The caller makes sure that four bytes
// exist at `at`.
std::uint32_t big_endian_u32(std::string_view b, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// A PNG starts with an 8-byte signature, then a 4-byte chunk length and the chunk type at offset
// 12, so the width lies at 16 and the height at 20; hence the 24 bytes needed for the early check.
// Bytes that fail that test go on to libpng, which gives the reason they are unreadable.
tl::expected<ImageSize, ImageFailure> decode_png(std::string_view bytes, const ImageSizeCheck& check, PixelTarget target) {
    // The header chunk's size decides before libpng reads further.
    if (bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR")
        if (auto verdict = check(big_endian_u32(bytes, 16), big_endian_u32(bytes, 20), 4); !verdict)
            return image_failure(Kind::Refused, verdict.error());
    png_image png;
    // libpng's simplified API expects a zeroed struct with its version set before the first call.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        std::string why = png.message;
        png_image_free(&png);
        return image_failure(Kind::Unreadable, why);
    }
    // libpng's own working memory can be twice the 8-bit form for 16-bit pictures.
    std::uint64_t depth = (png.format & PNG_FORMAT_FLAG_LINEAR) ? 8 : 4;
    // This second call can give another verdict than the first: a 16-bit picture of 100 by 100 was
    // asked about with 4 bytes per pixel, and is now asked about with 8.
    if (auto verdict = check(png.width, png.height, depth); !verdict) {
        png_image_free(&png);
        return image_failure(Kind::Refused, verdict.error());
    }
    // Has to come before PNG_IMAGE_SIZE, which computes from the format: 3 by 2 pixels in RGBA
    // take 24 bytes. It also makes libpng convert whatever the file holds, 16-bit included, to
    // 8-bit RGBA.
    png.format = PNG_FORMAT_RGBA;
    auto* pixels = target.resize(target.owner, PNG_IMAGE_SIZE(png));
    if (!pixels) {
        png_image_free(&png);
        return image_failure(Kind::Corrupt, "out of memory");
    }
    // A row stride of 0 means rows packed without gaps, top row first. The null arguments are the
    // background and the colour map, which RGBA output does not need.
    if (!png_image_finish_read(&png, nullptr, pixels, 0, nullptr)) {
        std::string why = png.message;
        png_image_free(&png);
        return image_failure(Kind::Corrupt, why);
    }
    return ImageSize{png.width, png.height};
}

struct JpegFailure {
    // Must stay the first member: `jpeg_fail` gets only a pointer to the manager and casts it back
    // to the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would exit the process. libjpeg does not expect this
// call to return, so the text is saved first and control then jumps back to the setjmp in
// `jpeg_read`.
void jpeg_fail(j_common_ptr info) {
    auto* failure = reinterpret_cast<JpegFailure*>(info->err);
    (*info->err->format_message)(info, failure->message);
    std::longjmp(failure->jump, 1);
}

// What a JPEG read ends with. Only C state lives in the frames between setjmp and a longjmp:
// the check's verdict and the pixels belong to the caller.
struct JpegOutcome {
    Kind failed = Kind::Unreadable;
    bool ok = false;
    // Splits Unreadable from Corrupt after a jump. It lives in the caller's frame because a local
    // of `jpeg_read` changed after setjmp would have no dependable value once longjmp returns
    // there.
    bool header_read = false;
    ImageSize size;
};

// Reads from `file` when it is given, else from `bytes`. With a null `target` it stops after the
// header, and `check` and `refusal` may then be null too, since they are used only past that
// point.
void jpeg_read(std::string_view bytes, std::FILE* file, const ImageSizeCheck* check, const PixelTarget* target,
               std::string* refusal, JpegFailure* failure, JpegOutcome* outcome) {
    jpeg_decompress_struct info;
    // The error manager has to be in place before the decompressor is created, as creating it can
    // already report an error.
    info.err = jpeg_std_error(&failure->manager);
    failure->manager.error_exit = &jpeg_fail;
    failure->message[0] = '\0';
    // Returns 0 when first called and 1 when `jpeg_fail` jumps back, so this branch handles every
    // libjpeg error raised below it.
    if (setjmp(failure->jump)) {
        outcome->failed = outcome->header_read ? Kind::Corrupt : Kind::Unreadable;
        jpeg_destroy_decompress(&info);
        return;
    }
    jpeg_create_decompress(&info);
    if (file) jpeg_stdio_src(&info, file);
    else jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    outcome->header_read = true;
    outcome->size = ImageSize{info.image_width, info.image_height};
    if (!target) {
        jpeg_destroy_decompress(&info);
        outcome->ok = true;
        return;
    }
    if (auto verdict = (*check)(info.image_width, info.image_height, 4); !verdict) {
        *refusal = verdict.error();
        outcome->failed = Kind::Refused;
        jpeg_destroy_decompress(&info);
        return;
    }
    // Reading the header picks a default output colour space, so this choice must come after it
    // and before decompression starts.
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    // The output dimensions are set by jpeg_start_decompress, so they can't be used earlier. A
    // width of 5 gives a stride of 20 bytes.
    std::size_t stride = static_cast<std::size_t>(info.output_width) * 4;
    unsigned char* pixels = target->resize(target->owner, stride * info.output_height);
    if (!pixels) {
        // Not an error of libjpeg's, so the text is put where `jpeg_result` looks for it.
        std::strcpy(failure->message, "out of memory");
        outcome->failed = Kind::Corrupt;
        jpeg_destroy_decompress(&info);
        return;
    }
    // jpeg_read_scanlines advances output_scanline, which moves the loop on and places the next
    // row: with a stride of 20, row 2 starts at byte 40.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    outcome->size = ImageSize{info.output_width, info.output_height};
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    outcome->ok = true;
}

tl::expected<ImageSize, ImageFailure> jpeg_result(const JpegOutcome& outcome, const JpegFailure& failure,
                                                  std::string refusal) {
    if (outcome.ok) return outcome.size;
    if (outcome.failed == Kind::Refused) return image_failure(Kind::Refused, std::move(refusal));
    return image_failure(outcome.failed, failure.message);
}

// WebPGetInfo looks at the header alone, so its failure is Unreadable, while a failure after it is
// Corrupt. Neither comes with a text from libwebp.
tl::expected<ImageSize, ImageFailure> decode_webp(std::string_view bytes, const ImageSizeCheck& check, PixelTarget target) {
    auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    int width = 0, height = 0;
    if (!WebPGetInfo(data, bytes.size(), &width, &height)) return image_failure(Kind::Unreadable, "");
    if (auto verdict = check(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), 4); !verdict)
        return image_failure(Kind::Refused, verdict.error());
    auto size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    auto* pixels = target.resize(target.owner, size);
    if (!pixels) return image_failure(Kind::Corrupt, "out of memory");
    if (!WebPDecodeRGBAInto(data, bytes.size(), pixels, size, width * 4)) return image_failure(Kind::Corrupt, "");
    return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

tl::expected<ImageSize, ImageFailure> decode_into(ImageFormat format, std::string_view bytes, const ImageSizeCheck& check,
                                                  PixelTarget target) {
    switch (format) {
    case ImageFormat::Png: return decode_png(bytes, check, target);
    case ImageFormat::Jpeg: {
        // These three sit outside the frame that calls setjmp, so a jump leaves them intact for
        // `jpeg_result`.
        JpegFailure failure;
        JpegOutcome outcome;
        std::string refusal;
        jpeg_read(bytes, nullptr, &check, &target, &refusal, &failure, &outcome);
        return jpeg_result(outcome, failure, std::move(refusal));
    }
    case ImageFormat::WebP: return decode_webp(bytes, check, target);
    default: return image_failure(Kind::Unreadable, "unsupported image format");
    }
}

} // namespace

ImageFormat image_format(std::string_view b) {
    // substr cuts at the end of the input, so a head shorter than the signature just compares
    // unequal.
    auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
    if (starts("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (starts("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
    // Bytes 4 to 7 hold the RIFF length and are skipped. The size test comes first because
    // substr(8, 4) throws on input shorter than 8 bytes.
    if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::WebP;
    if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::Gif;
    if (starts("BM")) return ImageFormat::Bmp;
    // The length is spelled out because these signatures contain NUL bytes, at which a plain
    // literal would be cut: "MM\0*" would shrink to "MM".
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return ImageFormat::Tiff;
    if (starts(std::string_view("\0\0\1\0", 4))) return ImageFormat::Ico;
    return ImageFormat::Unknown;
}

ImageResult<ImageSize> read_image_size(ImageFormat format, std::FILE* file) {
    switch (format) {
    case ImageFormat::Png: {
        png_image png;
        std::memset(&png, 0, sizeof png);
        png.version = PNG_IMAGE_VERSION;
        bool read = png_image_begin_read_from_stdio(&png, file);
        std::string why = read ? "" : png.message;
        // Copied before the struct is released, which happens on both paths, and used only if the
        // read succeeded.
        ImageSize size{png.width, png.height};
        png_image_free(&png);
        if (!read) return image_failure(Kind::Unreadable, why);
        return size;
    }
    case ImageFormat::Jpeg: {
        JpegFailure failure;
        JpegOutcome outcome;
        jpeg_read({}, file, nullptr, nullptr, nullptr, &failure, &outcome);
        auto size = jpeg_result(outcome, failure, {});
        if (!size) return tl::unexpected<ImageFailure>(std::move(size).error());
        return *size;
    }
    case ImageFormat::WebP: {
        // The sizes are in the first chunks.
        unsigned char head[4096];
        // A file shorter than the buffer is fine: only the bytes actually read are passed on.
        std::size_t got = std::fread(head, 1, sizeof head, file);
        int width = 0, height = 0;
        if (!WebPGetInfo(head, got, &width, &height)) return image_failure(Kind::Unreadable, "");
        return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    }
    default: return image_failure(Kind::Unreadable, "unsupported image format");
    }
}

// The pixels are written straight into `image.rgba` through the target, and the dimensions are set
// only on success. On failure the partly filled image is dropped.
template <class Bytes>
ImageResult<RgbaImage<Bytes>> decode_rgba(ImageFormat format, std::string_view bytes, const ImageSizeCheck& check) {
    RgbaImage<Bytes> image;
    auto size = decode_into(format, bytes, check, target_of(image.rgba));
    if (!size) return tl::unexpected<ImageFailure>(std::move(size).error());
    image.width = size->width;
    image.height = size->height;
    return image;
}

// The template's body is visible only here, so these two containers are the ones that link.
// Another one needs its own line here and an extern declaration in the header.
template ImageResult<RgbaImage<std::string>> decode_rgba(ImageFormat, std::string_view, const ImageSizeCheck&);
template ImageResult<RgbaImage<std::vector<std::uint8_t>>> decode_rgba(ImageFormat, std::string_view, const ImageSizeCheck&);

} // namespace pm::platform
