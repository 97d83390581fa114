/*
 * Turns a picked picture file into a small lossless WebP part for a multipart upload. The path is
 * first inspected without opening the file, and the device and inode seen then are handed to the
 * read, which refuses an opened file with a different identity. The bytes are decoded by what they
 * contain, shrunk when a side exceeds kAvatarMaxSide and encoded again. Each step returns a
 * Result, and the upload function stops at the first error. The function for the content type and
 * name stands apart from that chain and looks only at the path.
 */
#include "space/account/avatar.hpp"

#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "platform/image.hpp"
#include "pm/strings.hpp"
#include "space/attachments/names.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numbers>
#include <sys/stat.h>
#include <vector>

#include <webp/encode.h>

namespace pm::space {

namespace fs = std::filesystem;
using core::utils::os_error_text;

namespace {

const std::string kLimitText = std::to_string(kAvatarMaxBytes);

std::string too_large() { return "Avatar image exceeds " + kLimitText + " bytes"; }

// Rows are packed without padding, so pixel (x, y) starts at (y * width + x) * 4. The resampling
// indices and the encoder's stride of width * 4 both rely on this.
struct Rgba {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4
};

// Handed to the decoder as a callback, so its signature must stay the one decode_rgba expects. At
// 4 bytes per pixel 11585 x 11585 needs 536848900 bytes and passes the limit of 536870912, while
// 11586 x 11586 needs 536941584 and is refused.
Result<void> check_decode_budget(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
    if (width == 0 || height == 0) return error("image has no pixels");
    if (width * height * bytes_per_pixel > kAvatarDecodeMaxBytes)
        return error("image of " + std::to_string(width) + "x" + std::to_string(height) +
                     " pixels needs more than the memory limit of " + std::to_string(kAvatarDecodeMaxBytes) + " bytes");
    return ok();
}

// The decoder's failures in the words avatar errors have always used.
Result<Rgba> decode_picture(platform::ImageFormat format, std::string_view bytes) {
    auto decoded = platform::decode_rgba<std::vector<std::uint8_t>>(format, bytes, check_decode_budget);
    if (!decoded) {
        const auto& failure = decoded.error();
        // Only WebP failures are reworded. A refusal keeps its own message even for WebP, since
        // that says why the picture was turned down, for example that it is too large.
        if (format == platform::ImageFormat::WebP && failure.kind != platform::ImageFailure::Kind::Refused)
            return error(failure.kind == platform::ImageFailure::Kind::Unreadable ? "invalid WebP data" : "WebP decoding failed");
        return error(failure.message);
    }
    return Rgba{decoded->width, decoded->height, std::move(decoded->rgba)};
}

// Lanczos kernel of radius 3.
double lanczos3(double x) {
    x = std::abs(x);
    // The formula below would divide zero by zero here; its limit at 0 is 1.
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    double px = std::numbers::pi * x;
    // The result can be negative: at x = 1.5 it is about -0.135. Resampled values can therefore
    // leave the range 0 to 255.
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// One separable pass along rows (horizontal) or columns, 4 channels, as floats.
std::vector<float> resample(const std::vector<float>& src, unsigned sw, unsigned sh, unsigned dw, unsigned dh,
                            bool horizontal) {
    // A pass changes one side only. The caller must pass dh equal to sh for a horizontal pass and
    // dw equal to sw for a vertical one, or the output indices no longer match the buffer's size.
    unsigned src_len = horizontal ? sw : sh;
    unsigned dst_len = horizontal ? dw : dh;
    double ratio = static_cast<double>(src_len) / dst_len;
    // When shrinking, the kernel is stretched by the ratio so that no source pixel is skipped,
    // which would cause aliasing. From 1024 to 256 the ratio is 4 and the support 12, so about 24
    // source pixels feed one output pixel. When enlarging, the radius stays 3.
    double scale = std::max(1.0, ratio);
    double support = 3.0 * scale;
    std::vector<float> out(static_cast<std::size_t>(dw) * dh * 4, 0.0f);
    std::vector<double> weights;
    for (unsigned d = 0; d < dst_len; ++d) {
        // Pixel centres lie at half positions. With a ratio of 4, output pixel 0 is centred at
        // 2.0; its window of -10 to 14 is then cut to 0 to 14 at the picture's edge.
        double center = (d + 0.5) * ratio;
        auto left = static_cast<long>(std::floor(center - support));
        auto right = static_cast<long>(std::ceil(center + support));
        left = std::max<long>(left, 0);
        right = std::min<long>(right, static_cast<long>(src_len));
        // The weights depend only on the output position along the resized side, so they are
        // worked out once here and reused for each line across it.
        weights.clear();
        double total = 0;
        for (long s = left; s < right; ++s) {
            double w = lanczos3((s + 0.5 - center) / scale);
            weights.push_back(w);
            total += w;
        }
        // Dividing by the sum of the weights keeps the brightness level where the window was cut
        // at an edge. A sum of zero is replaced so that the division stays defined.
        if (total == 0) total = 1;
        unsigned other = horizontal ? sh : sw;
        for (unsigned o = 0; o < other; ++o) {
            double acc[4] = {0, 0, 0, 0};
            for (long s = left; s < right; ++s) {
                std::size_t idx = horizontal ? (static_cast<std::size_t>(o) * sw + s) * 4
                                             : (static_cast<std::size_t>(s) * sw + o) * 4;
                double w = weights[static_cast<std::size_t>(s - left)];
                for (int c = 0; c < 4; ++c) acc[c] += src[idx + c] * w;
            }
            std::size_t oidx = horizontal ? (static_cast<std::size_t>(o) * dw + d) * 4
                                          : (static_cast<std::size_t>(d) * dw + o) * 4;
            for (int c = 0; c < 4; ++c) out[oidx + c] = static_cast<float>(acc[c] / total);
        }
    }
    return out;
}

// One ratio serves both sides, taken from the longer one: 1000 x 500 with a limit of 256 gives
// 0.256 and so 256 x 128. A very thin picture keeps at least one pixel: 5000 x 5 would round to a
// height of 0 and becomes 256 x 1. Both input sides must be non-zero because they are divisors. A
// smaller picture would be enlarged, so the caller tests the size first.
Rgba shrink_to_fit(const Rgba& in, unsigned max_side) {
    double ratio = std::min(static_cast<double>(max_side) / in.width, static_cast<double>(max_side) / in.height);
    auto dw = static_cast<unsigned>(std::max(1.0, std::round(in.width * ratio)));
    auto dh = static_cast<unsigned>(std::max(1.0, std::round(in.height * ratio)));
    std::vector<float> src(in.pixels.begin(), in.pixels.end());
    auto wide = resample(src, in.width, in.height, dw, in.height, true);
    // The second pass reads the narrowed picture, hence dw as its source width. Staying in floats
    // between the passes avoids rounding twice.
    auto done = resample(wide, dw, in.height, dw, dh, false);
    Rgba out{dw, dh, {}};
    out.pixels.resize(done.size());
    // Negative kernel weights can push a value past either end. Without the clamp the narrowing
    // would wrap, turning -3 into 253 and 260 into 4.
    for (std::size_t i = 0; i < done.size(); ++i)
        out.pixels[i] = static_cast<std::uint8_t>(std::clamp(std::lround(done[i]), 0L, 255L));
    return out;
}

bool is_symlink_mode(mode_t mode) { return S_ISLNK(mode); }

} // namespace

Result<AvatarFileCheck> check_avatar_path(std::string_view trimmed_path, const fs::path& home) {
    fs::path path{std::string(trimmed_path)};
    if (!path.is_absolute()) return error("Avatar image path must be absolute");
    // c_str() ends at the first NUL for lstat, which would then inspect a shorter path than the
    // one judged by name.
    if (trimmed_path.find('\0') != std::string_view::npos) return error("Failed to inspect avatar image: path holds a NUL");
    // Judged by name as every upload door judges a picked path, then by what is opened.
    PM_TRY(workspace_files::validate_file_path_with_home(trimmed_path, home));
    struct stat st {};
    // lstat reports a link in the last component itself instead of following it, which the next
    // test needs. Links in parent folders are still followed.
    if (::lstat(path.c_str(), &st) != 0) return error("Failed to inspect avatar image: " + os_error_text(errno));
    if (is_symlink_mode(st.st_mode)) return error("Avatar image path must not be a symlink");
    if (!S_ISREG(st.st_mode)) return error("Avatar image path must be a file");
    if (static_cast<std::uint64_t>(st.st_size) > kAvatarMaxBytes) return error(too_large());
    // The device and inode let the later read tell whether the path still leads to the file
    // inspected here.
    return AvatarFileCheck{path, st.st_dev, st.st_ino};
}

Result<std::string> avatar_extension(const fs::path& path) {
    // The filesystem library gives ".PNG" for "me.PNG", "." for "photo." and nothing for a file
    // named just ".png"; the last two end up empty and are refused.
    auto extension = path.filename().extension().string();
    if (extension.size() > 1) extension.erase(0, 1);
    else extension.clear();
    if (extension.empty() || !core::text::is_valid_utf8(extension))
        return error("Avatar image must be png, jpg, jpeg, or webp");
    auto lower = lower_ascii(extension);
    if (lower != "png" && lower != "jpg" && lower != "jpeg" && lower != "webp")
        return error("Avatar image must be png, jpg, jpeg, or webp");
    return lower;
}

Result<AvatarMimeAndName> profile_avatar_mime_and_filename(const fs::path& path) {
    auto extension = PM_TRY(avatar_extension(path));
    AvatarMimeAndName out;
    // The extension is one of four by now, so the last branch covers both jpg and jpeg.
    out.content_type = extension == "png" ? "image/png" : extension == "webp" ? "image/webp" : "image/jpeg";
    auto name = path.filename().string();
    // A name that is not valid UTF-8 is replaced by one built from the checked extension, such as
    // "avatar.png".
    if (!name.empty() && core::text::is_valid_utf8(name)) out.filename = safe_local_filename(name);
    else out.filename = "avatar." + extension;
    return out;
}

Result<std::string> read_avatar_file_bytes(const fs::path& path, dev_t device, ino_t inode,
                                           workspace_files::ProtectedIdentities& kept) {
    auto fd = PM_TRY(workspace_files::open_regular_file_no_follow(path, "avatar image"));
    // Judging the descriptor ties the verdict to the file that is open, whatever the path names by
    // now. It must come before the read.
    PM_TRY_VOID(kept.check_descriptor(fd.get()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return error("Failed to inspect opened avatar image: " + os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return error("Avatar image path must be a file");
    if (static_cast<std::uint64_t>(st.st_size) > kAvatarMaxBytes) return error(too_large());
    // An inode number is unique only within its device, so both must match the first inspection.
    if (st.st_dev != device || st.st_ino != inode) return error("Avatar image changed while reading");
    // The path is inspected once more after the open, to notice that a link or something other
    // than a regular file has taken its place meanwhile.
    struct stat again {};
    if (::lstat(path.c_str(), &again) != 0) return error("Failed to re-inspect avatar image: " + os_error_text(errno));
    if (is_symlink_mode(again.st_mode)) return error("Avatar image path must not be a symlink");
    if (!S_ISREG(again.st_mode)) return error("Avatar image path must be a file");
    auto bytes = core::utils::read_up_to(fd.get(), kAvatarMaxBytes, static_cast<std::size_t>(st.st_size));
    if (!bytes) return error("Failed to read avatar image: " + bytes.error());
    // The size from fstat is only a snapshot and the file may grow afterwards, so the length
    // actually read is judged as well.
    if (bytes->size() > kAvatarMaxBytes) return error(too_large());
    return std::move(*bytes);
}

Result<std::string> normalize_avatar_bytes_to_webp(std::string_view bytes) {
    if (bytes.empty()) return error("Failed to inspect avatar image: no picture data");
    using platform::ImageFormat;
    // The starting error only gives the variable a value; each case of the switch replaces it.
    Result<Rgba> decoded = error("");
    // The content decides, not the extension: a JPEG named "me.png" is decoded as JPEG.
    switch (auto format = platform::image_format(bytes)) {
    case ImageFormat::Png:
    case ImageFormat::Jpeg:
    case ImageFormat::WebP: decoded = decode_picture(format, bytes); break;
    case ImageFormat::Gif: decoded = error("the image format Gif is not supported"); break;
    case ImageFormat::Bmp: decoded = error("the image format Bmp is not supported"); break;
    case ImageFormat::Tiff: decoded = error("the image format Tiff is not supported"); break;
    case ImageFormat::Ico: decoded = error("the image format Ico is not supported"); break;
    case ImageFormat::Unknown: decoded = error("the image format could not be determined"); break;
    }
    if (!decoded) return error("Failed to decode avatar image: " + decoded.error());
    Rgba picture = std::move(*decoded);
    // A picture of exactly 256 x 256, or a smaller one, keeps its size but is still encoded again.
    if (picture.width > kAvatarMaxSide || picture.height > kAvatarMaxSide) picture = shrink_to_fit(picture, kAvatarMaxSide);
    std::uint8_t* encoded = nullptr;
    std::size_t size = WebPEncodeLosslessRGBA(picture.pixels.data(), static_cast<int>(picture.width),
                                              static_cast<int>(picture.height), static_cast<int>(picture.width * 4),
                                              &encoded);
    // The encoder reports failure by a size of 0. Its buffer belongs to the WebP library and must
    // be released with WebPFree on both paths, on success only after the copy into the string.
    if (size == 0 || !encoded) {
        if (encoded) WebPFree(encoded);
        return error("Failed to encode avatar image: WebP encoder failed");
    }
    std::string out(reinterpret_cast<const char*>(encoded), size);
    WebPFree(encoded);
    return out;
}

Result<net::MultipartPart> normalized_avatar_upload_part(std::string_view trimmed_path,
                                                        workspace_files::ProtectedIdentities& kept) {
    auto checked = PM_TRY(check_avatar_path(trimmed_path, kept.home()));
    // Only the verdict matters here. Testing the extension first turns away an unsupported name
    // before the file is opened.
    PM_TRY(avatar_extension(checked.path));
    auto bytes = PM_TRY(read_avatar_file_bytes(checked.path, checked.device, checked.inode, kept));
    auto webp = PM_TRY(normalize_avatar_bytes_to_webp(bytes));
    net::MultipartPart part;
    part.name = "avatar";
    part.data = std::move(webp);
    // The name is fixed because the data is now WebP whatever the source was; the user's own file
    // name is not sent.
    part.filename = "avatar.webp";
    part.content_type = "image/webp";
    return part;
}

} // namespace pm::space
