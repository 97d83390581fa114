/*
 * Turns a named file into preview text, raw bytes or Base64. Each entry point trims the given
 * path, resolves it within a workspace or as a local path, and hands the result to one of the
 * shared readers. The readers open the file once through open_checked_file and take check, size
 * and bytes from that one descriptor, so a name that changes hands in between cannot mix two
 * files. The home used for resolving comes from the same ProtectedIdentities that judges the
 * opened file, which keeps both checks on one table.
 */
#include "workspace_files/read_preview.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/base64.hpp"
#include "pm/strings.hpp"
#include "workspace_files/files_b64.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"
#include "workspace_files/system_open.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

// Compared with the lower-cased text after the last dot, so an entry must be lower case and
// without its dot: "a.tar.GZ" is matched by "gz". When adding one, raise the array size too, or it
// will not compile.
constexpr std::array<std::string_view, 95> kBlockedPreviewExtensions = {
    "png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "ico", "tiff", "tif", "psd", "ai", "eps", "raw", "cr2", "nef",
    "heic", "heif", "avif", "jxl", "mp4", "avi", "mov", "mkv", "wmv", "flv", "webm", "m4v", "mpg", "mpeg", "3gp", "mp3",
    "wav", "aac", "ogg", "flac", "wma", "m4a", "opus", "aiff", "zip", "tar", "gz", "bz2", "xz", "rar", "7z", "zst", "lz4",
    "lzma", "cab", "dmg", "iso", "exe", "dll", "so", "dylib", "bin", "app", "msi", "deb", "rpm", "apk", "ipa", "o", "obj",
    "class", "pyc", "pyo", "wasm", "elc", "ttf", "otf", "woff", "woff2", "eot", "pdf", "doc", "docx", "xls", "xlsx", "ppt",
    "pptx", "odt", "ods", "odp", "rtf", "db", "sqlite", "sqlite3", "mdb", "dat", "ds_store", "swp", "swo",
};


// The last component of the text: "docs/a.txt" gives "a.txt". A text ending in a slash has no file
// name, so it is kept whole instead of becoming empty.
std::string display_name(std::string_view display) {
    fs::path p{std::string(display)};
    if (!p.has_filename()) return core::text::to_valid_utf8(display);
    return core::text::to_valid_utf8(p.filename().string());
}

// An opened file that passed check_descriptor, with the status read from that descriptor, so the
// size belongs to the file that will be read.
struct CheckedFile {
    UniqueFd fd;
    struct stat st {};
};

// The name was judged before, but a folder on the way may have been swapped for a link since:
// what was opened (never waiting on a FIFO) is what is judged, before anything else is said of it.
Result<CheckedFile> open_checked_file(const fs::path& path, ProtectedIdentities& kept) {
    auto fd = open_regular_file(path, O_RDONLY);
    if (!fd && fd.error().code == ENOENT) return pm::error("File not found");
    if (!fd && fd.error().not_regular()) return pm::error(std::string(core::utils::kNotRegularFileText));
    if (!fd) return pm::error("Open failed: " + fd.error().text());
    // Must come before the status and size are used: a protected file is then refused with its own
    // text, and nothing about its size or type gets out.
    PM_TRY_VOID(kept.check_descriptor(fd->get()));
    CheckedFile out{std::move(*fd)};
    if (::fstat(out.fd.get(), &out.st) != 0) return pm::error("Open failed: " + os_error_text(errno));
    return out;
}

} // namespace

// Walks the sequences from the front and reports the first bad one. In an invalid sequence, n
// counts the bytes that were still acceptable: E2 28 at index 0 gives 1 byte, E2 82 28 gives 2. E2
// 82 at the end of the text is incomplete.
std::optional<std::string> utf8_error_detail(std::string_view s) {
    // Plain char may be signed, and a byte such as 0xC2 would then compare as negative.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto invalid = [](std::size_t n, std::size_t i) {
        return "invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " + std::to_string(i);
    };
    auto incomplete = [](std::size_t i) { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            ++i;
            continue;
        }
        // Zero marks a byte that cannot begin a sequence: a stray continuation byte (80 to BF),
        // C0, C1, or F5 and above.
        std::size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        if (width == 0) return invalid(1, i);
        // The allowed range of the second byte depends on the first (no overlongs, surrogates or
        // code points above U+10FFFF).
        unsigned char lo = 0x80, hi = 0xBF;
        // For example, E0 9F fails here because its value would fit in two bytes, and ED A0
        // because it would begin the surrogate U+D800.
        if (b == 0xE0) lo = 0xA0;
        else if (b == 0xED) hi = 0x9F;
        else if (b == 0xF0) lo = 0x90;
        else if (b == 0xF4) hi = 0x8F;
        for (std::size_t k = 1; k < width; ++k) {
            // Tested byte by byte, so a wrong byte found before the end is reported as invalid
            // even when the sequence is also cut short.
            if (i + k >= s.size()) return incomplete(i);
            unsigned char c = byte(i + k);
            bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) return invalid(k, i);
        }
        i += width;
    }
    return std::nullopt;
}

std::string download_mime_type(std::string_view display) {
    fs::path p{std::string(display)};
    std::string name = p.filename().string();
    auto dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".bashrc" gets the generic type, while
    // "a.tar.gz" is looked up as "gz".
    if (dot == std::string::npos || dot == 0 || !core::text::is_valid_utf8(name)) return "application/octet-stream";
    const std::string ext = lower_ascii(name.substr(dot + 1));
    if (ext == "pdf") return "application/pdf";
    return mime_for_ext(ext);
}

// The bytes come from `path`, while the name, the extension test and the read error text come from
// `display`. The cheap tests on extension and size run before anything is read.
Result<PreviewContent> read_preview_resolved(const fs::path& path, std::string_view display, ProtectedIdentities& kept) {
    auto [fd, st] = PM_TRY(open_checked_file(path, kept));
    std::string name = display_name(display);
    const std::string lower = lower_ascii(name);
    // "notes." has nothing after its dot and goes on to the content tests. Unlike in
    // download_mime_type, a dot in first place counts, so ".png" is refused.
    if (auto dot = lower.rfind('.'); dot != std::string::npos && dot + 1 < lower.size()) {
        const std::string_view ext = std::string_view(lower).substr(dot + 1);
        for (auto blocked : kBlockedPreviewExtensions) {
            if (ext == blocked) return pm::error("File type not supported");
        }
    }
    const std::string too_large = "File too large to preview (max 2 MB)";
    // The limit itself is allowed: 2,097,152 bytes pass, one more is refused.
    if (static_cast<std::uint64_t>(st.st_size) > kPreviewLimit) return pm::error(too_large);
    auto bytes = read_up_to(fd.get(), kPreviewLimit, static_cast<std::size_t>(st.st_size));
    if (!bytes) return pm::error("Failed to read " + std::string(display) + ": " + bytes.error());
    // The file can grow between the status call and the read, so what was really read is measured
    // again.
    if (bytes->size() > kPreviewLimit) return pm::error(too_large);
    // Catches binary content whose name has a harmless extension or none.
    if (auto detail = utf8_error_detail(*bytes)) return pm::error("File is not valid UTF-8: " + *detail);
    return PreviewContent{std::move(*bytes), std::move(name), static_cast<std::uint64_t>(st.st_size)};
}

// Applies no extension or UTF-8 test, so binary files pass; only the descriptor check and the 50
// MB limit hold.
Result<std::string> read_bounded_bytes(const fs::path& path, ProtectedIdentities& kept) {
    auto [fd, st] = PM_TRY(open_checked_file(path, kept));
    const std::string too_large = "File too large to preview (max 50 MB)";
    if (static_cast<std::uint64_t>(st.st_size) > kDownloadLimit) return pm::error(too_large);
    auto bytes = read_up_to(fd.get(), kDownloadLimit, static_cast<std::size_t>(st.st_size));
    if (!bytes) return pm::error("Read failed: " + bytes.error());
    if (bytes->size() > kDownloadLimit) return pm::error(too_large);
    // `*bytes` names a member of a local, which a return would copy; the move spares a second
    // buffer of up to 50 MB.
    return std::move(*bytes);
}

// Base64 writes 4 characters for every 3 bytes, so a file at the limit becomes about 70 million
// characters, held in memory beside the raw bytes.
Result<DownloadedFile> download_file_resolved(const fs::path& path, std::string_view display, ProtectedIdentities& kept) {
    std::string bytes = PM_TRY(read_bounded_bytes(path, kept));
    return DownloadedFile{display_name(display), download_mime_type(display), base64_encode(bytes)};
}

// Expects text already trimmed, so that a path of blanks arrives empty and is refused here. The
// root is validated first because the path is resolved against it.
Result<fs::path> resolve_workspace_file(const std::string& workspace, std::string_view trimmed_path, const fs::path& home) {
    if (trimmed_path.empty()) return pm::error("Missing path");
    fs::path root = PM_TRY(validate_workspace_root(workspace, home));
    return resolve_existing_inside_workspace(root, trimmed_path, home);
}

Result<fs::path> resolve_local_file(std::string_view trimmed_full_path, const std::optional<std::string>& workspace,
                                    const fs::path& home, const fs::path& temp_dir) {
    if (trimmed_full_path.empty()) return pm::error("Missing path");
    return validate_external_open_path(trimmed_full_path, workspace, home, temp_dir);
}

// The trimmed text serves both to find the file and to name it, so stray blanks around the path do
// not reach the shown name or its extension.
Result<PreviewContent> workspace_read_preview(const std::string& workspace, const std::string& path, ProtectedIdentities& kept) {
    auto display = core::text::trim(path);
    fs::path resolved = PM_TRY(resolve_workspace_file(workspace, display, kept.home()));
    return read_preview_resolved(resolved, display, kept);
}

Result<PreviewContent> read_local_preview(const std::string& full_path, const std::optional<std::string>& workspace,
                                          ProtectedIdentities& kept, const fs::path& temp_dir) {
    auto display = core::text::trim(full_path);
    fs::path resolved = PM_TRY(resolve_local_file(display, workspace, kept.home(), temp_dir));
    return read_preview_resolved(resolved, display, kept);
}

Result<DownloadedFile> workspace_download_file(const std::string& workspace, const std::string& path, ProtectedIdentities& kept) {
    auto display = core::text::trim(path);
    fs::path resolved = PM_TRY(resolve_workspace_file(workspace, display, kept.home()));
    return download_file_resolved(resolved, display, kept);
}

Result<DownloadedFile> download_local_file(const std::string& full_path, const std::optional<std::string>& workspace,
                                           ProtectedIdentities& kept, const fs::path& temp_dir) {
    auto display = core::text::trim(full_path);
    fs::path resolved = PM_TRY(resolve_local_file(display, workspace, kept.home(), temp_dir));
    return download_file_resolved(resolved, display, kept);
}

// Raw bytes carry no name or type, so the trimmed path is needed only for resolving.
Result<std::string> workspace_download_bytes(const std::string& workspace, const std::string& path, ProtectedIdentities& kept) {
    fs::path resolved = PM_TRY(resolve_workspace_file(workspace, core::text::trim(path), kept.home()));
    return read_bounded_bytes(resolved, kept);
}

Result<std::string> download_local_bytes(const std::string& full_path, const std::optional<std::string>& workspace,
                                         ProtectedIdentities& kept, const fs::path& temp_dir) {
    fs::path resolved = PM_TRY(resolve_local_file(core::text::trim(full_path), workspace, kept.home(), temp_dir));
    return read_bounded_bytes(resolved, kept);
}

} // namespace pm::workspace_files
