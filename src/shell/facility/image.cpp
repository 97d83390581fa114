// The image facility: images made from pixels, encoded bytes or a file, read back as pixels and
// size. Decoding happens here for every shell, with the platform's decoder.
#include "shell/facility/image.hpp"

#include "core/utils/file_io.hpp"
#include "platform/image.hpp"
#include "pm/json.hpp"
#include "shell/facility/facility.hpp"
#include "shell/path_scope.hpp"

#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <png.h>

namespace pm::shell::facility {

namespace {

// Icons and menu images are small; a picture past this is refused before it is decoded.
constexpr std::uint64_t kMaxSide = 8192;
// 64 MiB is 67,108,864 bytes, or 16,777,216 pixels at 4 bytes each. A 4096x4096 image fits
// exactly, while 8192x8192 keeps within kMaxSide but needs 268,435,456 bytes and is refused.
constexpr std::uint64_t kMaxImageBytes = 64ull << 20;

Result<void> check_image_size(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return error("image has no pixels");
    // The side tests come first and short-circuit, so the product is only computed for sides up to
    // 8192 and cannot overflow 64 bits.
    if (width > kMaxSide || height > kMaxSide || width * height * 4 > kMaxImageBytes)
        return error("image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is too large");
    return ok();
}

// Pixels or bytes arrive as an array of numbers 0..255 (what Array.from gives for a Uint8Array).
Result<std::string> byte_array(const Request& r, const char* key) {
    auto* v = r.find(key);
    if (!v || v->is_null()) return error(std::string("missing required key ") + key);
    if (!v->is_array()) return error(invalid_argument(key, "an array of bytes"));
    std::string out;
    out.reserve(v->size());
    for (const auto& b : *v) {
        // One bad element refuses the whole array: -1, 1.5 and "7" are not unsigned integers, and
        // 256 does not fit a byte. An empty array is accepted and gives an empty string.
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return error(invalid_argument(key, "an array of bytes"));
        out.push_back(static_cast<char>(b.get<std::uint64_t>()));
    }
    return out;
}

// Takes the Result itself so that a handler can pass on a decode or pixel check without looking at
// it. On success the image moves into the calling page's resources and only its handle goes back;
// the pixels stay here until "image|rgba" asks for them.
Answer image_handle(const Request& r, Result<Image> image) {
    if (!image) return failure(image.error());
    auto rid = r.resources.add(r.page(), std::make_shared<Image>(std::move(*image)));
    return value(OrderedJson{{"rid", rid}});
}

} // namespace

Result<Image> image_from_rgba(std::string rgba, std::uint32_t width, std::uint32_t height) {
    // Runs before the byte count is compared, so the multiplications below work on bounded sides.
    PM_TRY_VOID(check_image_size(width, height));
    // Widening `width` first keeps the product out of 32-bit arithmetic. The match must be exact,
    // and a longer buffer is refused like a shorter one: 2x3 pixels need 24 bytes. encode_png
    // relies on this when it reads the pixels without a length.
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
    using platform::ImageFormat;
    // The format is taken from the bytes alone; a file's extension plays no part, even for
    // "image|from_path".
    auto format = platform::image_format(bytes);
    if (format != ImageFormat::Png && format != ImageFormat::Jpeg && format != ImageFormat::WebP)
        return error("unsupported image format: PNG, JPEG or WebP expected");
    // The callback gives the decoder the same limits that image_from_rgba applies to raw pixels,
    // so both ways in refuse the same sizes.
    auto decoded = platform::decode_rgba<std::string>(
        format, bytes, [](std::uint64_t width, std::uint64_t height, std::uint64_t) { return check_image_size(width, height); });
    if (!decoded) {
        const auto& failure = decoded.error();
        // A JPEG's refusal reads as the decoder's reason; libwebp gives none.
        if (failure.kind == platform::ImageFailure::Kind::Refused && format != ImageFormat::Jpeg) return error(failure.message);
        if (format == ImageFormat::WebP) return error("invalid WebP image");
        // Reached by PNG failures other than a refusal and by every JPEG failure, a refused size
        // included, which is why the decoder's message is appended here.
        return error(std::string("invalid ") + (format == ImageFormat::Png ? "PNG" : "JPEG") + " image: " + failure.message);
    }
    Image image;
    image.width = decoded->width;
    image.height = decoded->height;
    image.rgba = std::move(decoded->rgba);
    return image;
}

// Needs image.rgba to hold width * height * 4 bytes, since libpng is given a pointer and no
// length. The encoder runs twice: with no buffer it only reports the size needed, then it writes
// into a string of that size.
Result<std::string> encode_png(const Image& image) {
    png_image png;
    // libpng's simplified API expects a zeroed struct with the version set before any call.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The zero before the null colormap is the row stride, which libpng reads as rows packed
    // without padding, just as Image stores them.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr))
        return error(std::string("cannot encode the image: ") + png.message);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr))
        return error(std::string("cannot encode the image: ") + png.message);
    // The second call sets `size` to the bytes it wrote, so the string is cut to the real PNG
    // length.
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
        // The range is tested on the signed 64-bit values, before the casts. Otherwise a width of
        // 4294967298 would turn into 2 and be judged as a tiny image.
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
        // Only a regular file is read: a FIFO would hold the thread, a device never end.
        auto file = core::utils::open_regular_file(path->resolved, O_RDONLY);
        // The messages name the path as the page wrote it, not the resolved one.
        if (!file) return failure("failed to open file at path: " + *raw);
        struct stat st {};
        if (::fstat(file->get(), &st) != 0) return failure("failed to open file at path: " + *raw);
        // Asks about the open descriptor before any byte is read, because the path was checked
        // earlier and may name another file by the time it is opened.
        if (auto admitted = req.shell.file_system().admit_opened(file->get()); !admitted) return failure(admitted.error());
        auto bytes = core::utils::read_to_end(file->get(), st);
        if (!bytes) return failure("failed to open file at path: " + *raw);
        return image_handle(req, decode_image(*bytes));
    });
    r.add("image|rgba", [](const Request& req) -> std::optional<Answer> {
        auto image = req.resource<Image>("an image");
        if (!image) return failure(image.error());
        // The pixels go back as raw bytes rather than a JSON array of numbers; a 100x100 image is
        // a body of 40,000 bytes. Their size comes separately, from "image|size".
        return ipc::Reply::raw((*image)->rgba);
    });
    r.add("image|size", [](const Request& req) -> std::optional<Answer> {
        auto image = req.resource<Image>("an image");
        if (!image) return failure(image.error());
        return value(OrderedJson{{"width", (*image)->width}, {"height", (*image)->height}});
    });
}

} // namespace pm::shell::facility
