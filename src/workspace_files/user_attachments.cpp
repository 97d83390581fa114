/*
 * Copies pictures into a per-session folder and reports the outcome for each path. A batch first
 * checks its own arguments, then runs its paths one after another through a shared routine that
 * returns either a prepared attachment or a coded refusal. That routine goes from the name to the
 * path, to the file's metadata, to the opened descriptor, and creates nothing in storage until the
 * whole source is in memory. The caller's ProtectedIdentities object serves every path of the
 * batch and also supplies the home folder.
 */
#include "workspace_files/user_attachments.hpp"

#include "core/app_dirs.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/ids.hpp"
#include "pm/strings.hpp"
#include "workspace_files/files_b64.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kAccepted = {"png", "jpg", "jpeg", "gif", "webp"};

// The path's last component; trailing separators do not count as an empty one.
fs::path last_component(const std::string& path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return fs::path(std::string(p)).filename();
}

// "photo.PNG" gives "png". "photo." and a hidden file named just ".png" give none, as the standard
// library sees no extension in the latter.
std::optional<std::string> lower_extension(const fs::path& name) {
    std::string ext = name.extension().string();
    if (ext.size() < 2) return std::nullopt;  // none, or a bare "."
    ext.erase(0, 1);
    if (!core::text::is_valid_utf8(ext)) return std::nullopt;
    return lower_ascii(ext);
}

} // namespace

// The id becomes one folder name below the attachments folder, so separators are refused, and so
// is ".." anywhere, even in "a..b".
Result<void> validate_session_segment(std::string_view session_id) {
    bool bad = session_id.empty() || session_id == "." || session_id == ".." ||
               session_id.find("..") != std::string_view::npos;
    // The cast matters where char is signed: without it, bytes of 0x80 and above would be
    // negative, and non-ASCII ids would be refused as control characters.
    for (char c : session_id)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) bad = true;
    if (bad) return pm::error("Invalid session id for attachment path");
    return pm::ok();
}

// The MIME type wins over the source extension: "image/jpeg" gives "jpeg" even for a source of
// "jpg". The source counts only for a type outside the table, and both comparisons are
// case-sensitive.
std::string extension_for_mime_or_source(std::string_view mime, std::optional<std::string_view> source_ext) {
    struct Row {
        std::string_view mime, ext;
    };
    static constexpr std::array<Row, 9> kByMime = {{{"image/png", "png"},
                                                    {"image/jpeg", "jpeg"},
                                                    {"image/gif", "gif"},
                                                    {"image/webp", "webp"},
                                                    {"image/svg+xml", "svg"},
                                                    {"image/bmp", "bmp"},
                                                    {"image/x-icon", "ico"},
                                                    {"image/tiff", "tiff"},
                                                    {"image/avif", "avif"}}};
    for (const auto& row : kByMime)
        if (row.mime == mime) return std::string(row.ext);
    if (source_ext) {
        // Returns the listed spelling or falls through to "bin", so arbitrary source text never
        // ends up in a stored file name.
        for (std::string_view known : {"jpeg", "webp", "jpg", "png", "gif"})
            if (*source_ext == known) return std::string(known);
    }
    return "bin";
}

namespace {

// The first failing step decides the code. Later steps rely on earlier ones, so their order is
// part of the behaviour.
std::variant<PreparedUserImageAttachment, PrepareUserImageAttachmentError>
prepare_one(const std::string& session_id, const std::string& path, const fs::path& home, ProtectedIdentities& linked) {
    const fs::path last = last_component(path);
    const std::string raw_name = core::text::to_valid_utf8(last.string());
    // Returns the path exactly as the caller gave it, so a refusal can be matched to its input;
    // the name is made valid UTF-8.
    auto refuse = [&](std::string code, std::string message) {
        return PrepareUserImageAttachmentError{path, raw_name, std::move(code), std::move(message)};
    };
    const std::string too_large = "File too large (max 10MB)";

    auto ext = lower_extension(last);
    if (!ext || std::find(kAccepted.begin(), kAccepted.end(), *ext) == kAccepted.end())
        return refuse("invalid_type", "Only image files are allowed");
    auto checked = validate_external_read_path(path, home);
    if (!checked) return refuse("access_denied", "Access denied: " + checked.error());
    struct stat st {};
    // lstat describes a link itself; stat would describe its target, and the link test below would
    // never match.
    if (::lstat(checked->c_str(), &st) != 0) return refuse("not_found", "File not found");
    if (S_ISLNK(st.st_mode)) return refuse("symlink", "Symlinks are not allowed");
    if (!S_ISREG(st.st_mode)) return refuse("not_regular", std::string(core::utils::kNotRegularFileText));
    // Refuses an oversized file before any of it is read.
    if (static_cast<std::uint64_t>(st.st_size) > kUserImageLimit) return refuse("too_large", too_large);

    // No-follow: a link swapped in after the check is refused rather than read; so is a FIFO.
    auto in = open_regular_file(*checked, O_RDONLY | O_NOFOLLOW);
    if (!in && in.error().not_regular()) return refuse("not_regular", std::string(core::utils::kNotRegularFileText));
    if (!in) return refuse("open_failed", "Open failed: " + in.error().text());
    // Judges the file that was actually opened, not its name, and must come before the first read.
    if (auto admitted = linked.check_descriptor(in->get()); !admitted)
        return refuse("access_denied", "Access denied: " + admitted.error());
    auto read = read_up_to(in->get(), kUserImageLimit, static_cast<std::size_t>(st.st_size));
    if (!read) return refuse("read_failed", "Read failed: " + read.error());
    const std::string bytes = std::move(*read);
    // Measured again on the bytes read, since the file may have grown after lstat.
    if (bytes.size() > kUserImageLimit) return refuse("too_large", too_large);

    // With an empty home the folder below would become a relative path, and the copy would land
    // under the current directory.
    if (home.empty()) return refuse("storage_unavailable", "pelloMarix data directory is unavailable");
    // session_id is used as a single folder name, the form that validate_session_segment accepts.
    const fs::path dir = home / core::kDataFolderName / "attachments" / session_id;
    if (auto made = core::utils::create_private_folders(dir); !made)
        return refuse("write_failed", "Failed to create attachment dir: " + made.error().text());

    PreparedUserImageAttachment prepared;
    prepared.id = uuid_v4();
    prepared.name = sanitize_filename(raw_name);
    prepared.mime_type = mime_for_ext(*ext);
    // The stored name is built from the fresh id and a known extension; the user's own name
    // survives only in `prepared.name`.
    const std::string stored = prepared.id + "." + extension_for_mime_or_source(prepared.mime_type, *ext);
    // O_EXCL makes creation fail if the name already exists, so an earlier attachment is never
    // overwritten. Mode 0600 limits access to the owner.
    UniqueFd out(::open((dir / stored).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return refuse("write_failed", "Failed to create attachment: " + os_error_text(errno));
    if (auto written = write_all(out.get(), bytes); !written)
        return refuse("write_failed", "Failed to write attachment: " + written.error());
    // Written straight to the descriptor: nothing is buffered, so there is nothing to flush.
    prepared.size_bytes = bytes.size();
    prepared.relative_path = session_id + "/" + stored;
    return prepared;
}

} // namespace

std::variant<PreparedUserImageAttachment, PrepareUserImageAttachmentError>
prepare_one_user_image_attachment(const std::string& session_id, const std::string& path, ProtectedIdentities& kept) {
    return prepare_one(session_id, path, kept.home(), kept);
}

Result<PrepareUserImageAttachmentsResponse> prepare_user_image_attachments(const std::string& session_id,
                                                                           const std::vector<std::string>& paths, ProtectedIdentities& kept) {
    if (paths.empty()) return pm::error("paths is required");
    PM_TRY_VOID(validate_session_segment(session_id));
    PrepareUserImageAttachmentsResponse response;
    // Both result lists keep the input order, and a path given twice is copied twice under
    // different ids. `success` stays true even if all paths were refused.
    for (const auto& path : paths) {
        auto one = prepare_one(session_id, path, kept.home(), kept);
        if (auto* ok = std::get_if<PreparedUserImageAttachment>(&one)) response.attachments.push_back(std::move(*ok));
        else response.errors.push_back(std::move(std::get<PrepareUserImageAttachmentError>(one)));
    }
    return response;
}

} // namespace pm::workspace_files
