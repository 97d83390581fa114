// The image facility: images made from pixels, encoded bytes or a file, read back as pixels and
// size. Decoding happens here for every shell.
#include "shell/facility/image.hpp"

#include "pm/json.hpp"
#include "shell/facility/facility.hpp"
#include "shell/path_scope.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

namespace pm::shell::facility {

namespace {

// Icons and menu images are small; a picture past this is refused before it is decoded.
constexpr std::uint64_t kMaxSide = 8192;
constexpr std::uint64_t kMaxImageBytes = 64ull << 20;

Result<void> check_image_size(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return error("image has no pixels");
    if (width > kMaxSide || height > kMaxSide || width * height * 4 > kMaxImageBytes)
        return error("image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is too large");
    return ok();
}

Result<Image> png_to_image(std::string_view bytes) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        std::string why = png.message;
        png_image_free(&png);
        return error("invalid PNG image: " + why);
    }
    if (auto size = check_image_size(png.width, png.height); !size) {
        png_image_free(&png);
        return error(size.error());
    }
    png.format = PNG_FORMAT_RGBA;
    Image image;
    image.width = png.width;
    image.height = png.height;
    image.rgba.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
        std::string why = png.message;
        png_image_free(&png);
        return error("invalid PNG image: " + why);
    }
    return image;
}

struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr info) {
    auto* failure = reinterpret_cast<JpegFailure*>(info->err);
    (*info->err->format_message)(info, failure->message);
    std::longjmp(failure->jump, 1);
}

// Only C state lives between setjmp and a longjmp: the pixels are a malloc'd block.
unsigned char* jpeg_pixels(std::string_view bytes, unsigned* width, unsigned* height, JpegFailure* failure) {
    jpeg_decompress_struct info;
    info.err = jpeg_std_error(&failure->manager);
    failure->manager.error_exit = &jpeg_fail;
    failure->message[0] = '\0';
    unsigned char* volatile pixels = nullptr;
    if (setjmp(failure->jump)) {
        jpeg_destroy_decompress(&info);
        std::free(pixels);
        return nullptr;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    if (!check_image_size(info.image_width, info.image_height)) {
        std::snprintf(failure->message, sizeof failure->message, "image of %ux%u pixels is too large", info.image_width,
                      info.image_height);
        jpeg_destroy_decompress(&info);
        return nullptr;
    }
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    std::size_t stride = static_cast<std::size_t>(info.output_width) * 4;
    pixels = static_cast<unsigned char*>(std::malloc(stride * info.output_height));
    if (!pixels) {
        std::snprintf(failure->message, sizeof failure->message, "out of memory");
        jpeg_destroy_decompress(&info);
        return nullptr;
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    *width = info.output_width;
    *height = info.output_height;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return pixels;
}

Result<Image> jpeg_to_image(std::string_view bytes) {
    JpegFailure failure;
    unsigned width = 0, height = 0;
    unsigned char* pixels = jpeg_pixels(bytes, &width, &height, &failure);
    if (!pixels) return error(std::string("invalid JPEG image: ") + failure.message);
    Image image;
    image.width = width;
    image.height = height;
    image.rgba.assign(reinterpret_cast<const char*>(pixels), static_cast<std::size_t>(width) * height * 4);
    std::free(pixels);
    return image;
}

Result<Image> webp_to_image(std::string_view bytes) {
    auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    int width = 0, height = 0;
    if (!WebPGetInfo(data, bytes.size(), &width, &height)) return error("invalid WebP image");
    PM_TRY_VOID(check_image_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)));
    Image image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    if (!WebPDecodeRGBAInto(data, bytes.size(), reinterpret_cast<std::uint8_t*>(image.rgba.data()), image.rgba.size(),
                            width * 4))
        return error("invalid WebP image");
    return image;
}

// Pixels or bytes arrive as an array of numbers 0..255 (what Array.from gives for a Uint8Array).
Result<std::string> byte_array(const Request& r, const char* key) {
    auto* v = r.find(key);
    if (!v || v->is_null()) return error(std::string("missing required key ") + key);
    if (!v->is_array()) return error(invalid_argument(key, "an array of bytes"));
    std::string out;
    out.reserve(v->size());
    for (const auto& b : *v) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return error(invalid_argument(key, "an array of bytes"));
        out.push_back(static_cast<char>(b.get<std::uint64_t>()));
    }
    return out;
}

Answer image_handle(const Request& r, Result<Image> image) {
    if (!image) return failure(image.error());
    auto rid = r.resources.add(r.page(), std::make_shared<Image>(std::move(*image)));
    return value(OrderedJson{{"rid", rid}});
}

} // namespace

Result<Image> image_from_rgba(std::string rgba, std::uint32_t width, std::uint32_t height) {
    PM_TRY_VOID(check_image_size(width, height));
    if (rgba.size() != static_cast<std::size_t>(width) * height * 4)
        return error("expected " + std::to_string(static_cast<std::uint64_t>(width) * height * 4) +
                     " bytes of RGBA pixels for " + std::to_string(width) + "x" + std::to_string(height) + ", got " +
                     std::to_string(rgba.size()));
    Image image;
    image.width = width;
    image.height = height;
    image.rgba = std::move(rgba);
    return image;
}

Result<Image> decode_image(std::string_view bytes) {
    auto starts = [&](std::string_view signature) { return bytes.substr(0, signature.size()) == signature; };
    if (starts("\x89PNG\r\n\x1a\n")) return png_to_image(bytes);
    if (starts("\xFF\xD8\xFF")) return jpeg_to_image(bytes);
    if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP") return webp_to_image(bytes);
    return error("unsupported image format: PNG, JPEG or WebP expected");
}

Result<std::string> encode_png(const Image& image) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr))
        return error(std::string("cannot encode the image: ") + png.message);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr))
        return error(std::string("cannot encode the image: ") + png.message);
    out.resize(size);
    return out;
}

void register_image_facility(Registrar& r) {
    r.add("image|new", [](const Request& req) -> std::optional<Answer> {
        auto rgba = byte_array(req, "rgba");
        if (!rgba) return failure(rgba.error());
        auto width = req.integer("width");
        if (!width) return failure(width.error());
        auto height = req.integer("height");
        if (!height) return failure(height.error());
        if (*width <= 0 || *height <= 0 || *width > static_cast<std::int64_t>(kMaxSide) ||
            *height > static_cast<std::int64_t>(kMaxSide))
            return failure(check_image_size(0, 0).error());
        return image_handle(req, image_from_rgba(std::move(*rgba), static_cast<std::uint32_t>(*width),
                                                 static_cast<std::uint32_t>(*height)));
    });
    r.add("image|from_bytes", [](const Request& req) -> std::optional<Answer> {
        auto bytes = byte_array(req, "bytes");
        if (!bytes) return failure(bytes.error());
        return image_handle(req, decode_image(*bytes));
    });
    r.add("image|from_path", [](const Request& req) -> std::optional<Answer> {
        auto raw = req.required_text("path");
        if (!raw) return failure(raw.error());
        auto path = check_scoped_path(req.shell.file_system(), *raw);
        if (!path) return failure(path.error());
        std::ifstream in(path->resolved, std::ios::binary);
        if (!in) return failure("failed to open file at path: " + *raw);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return image_handle(req, decode_image(bytes));
    });
    r.add("image|rgba", [](const Request& req) -> std::optional<Answer> {
        auto image = req.resource<Image>("an image");
        if (!image) return failure(image.error());
        return ipc::Reply::raw((*image)->rgba);
    });
    r.add("image|size", [](const Request& req) -> std::optional<Answer> {
        auto image = req.resource<Image>("an image");
        if (!image) return failure(image.error());
        return value(OrderedJson{{"width", (*image)->width}, {"height", (*image)->height}});
    });
}

} // namespace pm::shell::facility
