/*
 * Reads image files as base64 text and writes base64 uploads into a workspace folder. Reading
 * narrows step by step, from the extension to the path, the file's type and size, and then the
 * opened descriptor, before any bytes are encoded. Its failures are stored in the item, so one bad
 * path does not spoil the rest. Importing decodes each entry and hands it to write_unique_file,
 * which claims a free name by creating it; there the first failure ends the call.
 */
#include "workspace_files/files_b64.hpp"

#include "core/utils/unicode_text.hpp"
#include "pm/base64.hpp"
#include "pm/strings.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

// "Photo.PNG" gives "png" and "a.tar.gz" gives "gz". A file named just ".png" also gives "png",
// since a leading dot counts, while "name." gives an empty text that matches no image type.
std::optional<std::string> lower_extension(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!core::text::is_valid_utf8(ext)) return std::nullopt;
    return lower_ascii(ext);
}

// Compares exactly, so the extension must already be in lower case. An extension added here also
// needs a line in mime_for_ext, or its images are labelled application/octet-stream.
bool is_image_extension(const std::string& ext) {
    static constexpr std::array<std::string_view, 11> kImages = {"png", "jpg", "jpeg", "gif", "svg", "webp",
                                                                 "bmp", "ico", "tif", "tiff", "avif"};
    for (auto e : kImages) {
        if (ext == e) return true;
    }
    return false;
}

} // namespace

std::string mime_for_ext(std::optional<std::string_view> ext) {
    if (!ext) return "application/octet-stream";
    const std::string_view e = *ext;
    if (e == "png") return "image/png";
    if (e == "jpg" || e == "jpeg") return "image/jpeg";
    if (e == "gif") return "image/gif";
    if (e == "webp") return "image/webp";
    if (e == "svg") return "image/svg+xml";
    if (e == "bmp") return "image/bmp";
    if (e == "ico") return "image/x-icon";
    if (e == "tif" || e == "tiff") return "image/tiff";
    if (e == "avif") return "image/avif";
    return "application/octet-stream";
}

namespace {

// Path and name are filled in before the first check, so a failed item can still be matched to its
// request. mime_type and data are set only after the last check has passed.
ReadAsBase64Item read_one_image(const std::string& path, const fs::path& home, ProtectedIdentities& linked) {
    ReadAsBase64Item item;
    item.path = path;
    item.name = core::text::to_valid_utf8(fs::path(path).filename().string());
    auto fail = [&item](std::string message) {
        item.error = std::move(message);
        return item;
    };
    auto ext = lower_extension(path);
    // Decided from the text of the path alone, before the filesystem is touched.
    if (!ext || !is_image_extension(*ext)) return fail("Only image files are allowed");
    auto validated = validate_external_read_path(path, home);
    if (!validated) return fail("Access denied: " + validated.error());
    struct stat st {};
    if (::lstat(validated->c_str(), &st) != 0) return fail("File not found");
    if (S_ISLNK(st.st_mode)) return fail("Symlinks are not allowed");
    if (!S_ISREG(st.st_mode)) return fail(std::string(core::utils::kNotRegularFileText));
    if (static_cast<std::uint64_t>(st.st_size) > kReadB64Limit) return fail("File too large (max 10MB)");
    // No-follow: a link swapped in after the check is refused rather than read; so is a FIFO.
    auto fd = open_regular_file(*validated, O_RDONLY | O_NOFOLLOW);
    if (!fd && fd.error().not_regular()) return fail(std::string(core::utils::kNotRegularFileText));
    if (!fd) return fail("Open failed: " + fd.error().text());
    // The check is made on the open descriptor, so it judges the very file the bytes come from,
    // even if the path has come to name another one since it was validated.
    if (auto admitted = linked.check_descriptor(fd->get()); !admitted) return fail("Access denied: " + admitted.error());
    auto read = read_up_to(fd->get(), kReadB64Limit, static_cast<std::size_t>(st.st_size));
    if (!read) return fail("Read failed: " + read.error());
    const std::string bytes = std::move(*read);
    // The size from lstat can be out of date, as the file may have grown before it was read, so
    // the bytes actually held are measured again.
    if (bytes.size() > kReadB64Limit) return fail("File too large (max 10MB)");
    item.mime_type = mime_for_ext(*ext);
    item.data = base64_encode(bytes);
    return item;
}

} // namespace

ReadAsBase64Item read_one_image_as_b64(const std::string& path, ProtectedIdentities& kept) {
    return read_one_image(path, kept.home(), kept);
}

// There is no separate test for a free name: O_EXCL makes creation and test one step, so two
// writers cannot both get the same name. The name is tried as it is at n = 0; with stem "a" and
// extension ".png" the next candidates are "a_1.png" and "a_2.png".
Result<std::string> write_unique_file(const fs::path& target_dir, const fs::path& root, const std::string& name,
                                      std::string_view bytes) {
    const auto [stem, ext] = split_extension(name);
    for (int n = 0; n <= 9999; ++n) {
        const std::string candidate = n == 0 ? name : stem + "_" + std::to_string(n) + ext;
        const fs::path file = target_dir / candidate;
        UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) {
            // Only a taken name is worth another number. Errors such as a missing permission or a
            // full disk end the search at once.
            if (errno == EEXIST) continue;
            return pm::error("Failed to create " + candidate + ": " + os_error_text(errno));
        }
        if (auto written = write_all(fd.get(), bytes); !written)
            return pm::error("Failed to write " + candidate + ": " + written.error());
        return relativize_inside(root, file);
    }
    return pm::error("Too many filename collisions for " + name);
}

// Answers with one item for each path, in the order given, whether or not it could be read; only
// an empty list fails the whole call.
Result<ReadAsBase64Response> workspace_read_files_b64(const std::vector<std::string>& paths, ProtectedIdentities& kept) {
    if (paths.empty()) return pm::error("paths is required");
    ReadAsBase64Response response;
    for (const auto& p : paths) response.files.push_back(read_one_image(p, kept.home(), kept));
    return response;
}

Result<ImportResult> workspace_import_files_b64(const std::string& workspace, const std::vector<Base64FileEntry>& files,
                                                const std::optional<std::string>& target_dir, const fs::path& home) {
    if (files.empty()) return pm::error("No files provided");
    fs::path root = PM_TRY(validate_workspace_root(workspace, home));
    fs::path target = PM_TRY(resolve_folder_for_change(root, target_dir.value_or(""), home));
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return pm::error("Failed to create target directory: " + os_error_text(ec));
    ImportResult result;
    for (const auto& entry : files) {
        // The name comes from the caller and is joined to the target folder, so it is sanitized
        // first. Error texts below still quote the name as it was sent.
        const std::string name = sanitize_filename(entry.name);
        auto bytes = base64_decode(entry.content);
        // Decoding comes before creation, so an entry with invalid base64 leaves no file of its
        // own behind.
        if (!bytes) return pm::error("Invalid base64 for " + entry.name + ": " + bytes.error());
        result.files.push_back(PM_TRY(write_unique_file(target, root, name, *bytes)));
    }
    return result;
}

} // namespace pm::workspace_files
