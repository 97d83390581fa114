// space/account/avatar.hpp: avatar files: the path checks, a read that cannot be tricked by a
// link or a swapped file, and the conversion to a small lossless WebP picture.
#pragma once
#include "net/http_client.hpp"
#include "pm/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace pm::workspace_files {
class ProtectedIdentities;
}

namespace pm::space {

inline constexpr std::uint64_t kAvatarMaxBytes = 5242880;
inline constexpr std::uint64_t kAvatarDecodeMaxBytes = 512ull << 20;
inline constexpr unsigned kAvatarMaxSide = 256;

// What the first inspection of an avatar path saw.
struct AvatarFileCheck {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
};
// Absolute, outside the protected entries by name and real location (`home` the user's, empty
// when none is known), not a link, a regular file, at most 5 MiB (in that order).
Result<AvatarFileCheck> check_avatar_path(std::string_view trimmed_path, const std::filesystem::path& home);
// The lower-cased extension when it is png, jpg, jpeg or webp.
Result<std::string> avatar_extension(const std::filesystem::path& path);
// Content type and upload name of an avatar sent unconverted.
struct AvatarMimeAndName {
    std::string content_type;
    std::string filename;
};
Result<AvatarMimeAndName> profile_avatar_mime_and_filename(const std::filesystem::path& path);
// Reads at most the limit from the file first inspected (same device and inode, still no link),
// once the one check of an opened file (`kept`) has admitted it.
Result<std::string> read_avatar_file_bytes(const std::filesystem::path& path, dev_t device, ino_t inode,
                                           workspace_files::ProtectedIdentities& kept);
// PNG, JPEG or WebP (by content) shrunk to fit 256 x 256, as lossless RGBA WebP.
Result<std::string> normalize_avatar_bytes_to_webp(std::string_view bytes);
// The checked, read and converted avatar as the part "avatar" ("avatar.webp", image/webp).
Result<net::MultipartPart> normalized_avatar_upload_part(std::string_view trimmed_path,
                                                        workspace_files::ProtectedIdentities& kept);

} // namespace pm::space
