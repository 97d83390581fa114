#include "space/attachments/prepare.hpp"

#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/crypto.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "space/attachments/names.hpp"
#include "workspace_files/protected_paths.hpp"

#include <cerrno>

namespace pm::space {

namespace fs = std::filesystem;
using core::utils::os_error_text;

namespace {

const std::string kCountExceeded =
    "ATTACHMENT_COUNT_EXCEEDED: At most " + std::to_string(kMaxAttachmentCount) + " attachments can be uploaded at once.";


Result<std::string> prepare_trimmed_path(std::string_view raw) {
    auto trimmed = std::string(core::text::trim(raw));
    if (trimmed.empty()) return error("ATTACHMENT_PATH_INVALID: Attachment path is empty.");
    return trimmed;
}

Result<std::string> prepare_absolute_path(std::string_view raw) {
    auto trimmed = PM_TRY(prepare_trimmed_path(raw));
    if (!fs::path(trimmed).is_absolute()) return error("ATTACHMENT_PATH_INVALID: Attachment path must be absolute.");
    return trimmed;
}

std::string prepare_cli_code(std::string_view text) {
    if (text.find("exceeds") != std::string_view::npos) return "ATTACHMENT_TOO_LARGE";
    if (text.find("escapes") != std::string_view::npos) return "ATTACHMENT_OUTSIDE_WORKSPACE";
    if (text.find("symlink") != std::string_view::npos) return "ATTACHMENT_SYMLINK_REJECTED";
    if (text.find("regular file") != std::string_view::npos) return "ATTACHMENT_NOT_FILE";
    return "ATTACHMENT_NOT_FOUND";
}

// A path the front end picked: absolute, judged by name, opened without following a link, and
// what was opened judged once more.
struct PickedFile {
    std::string path;
    OpenedLocalFile opened;
};
Result<PickedFile> open_picked_file(std::string_view raw, workspace_files::ProtectedIdentities& kept) {
    auto path = PM_TRY(prepare_absolute_path(raw));
    auto invalid = [](const std::string& why) { return error("ATTACHMENT_PATH_INVALID: " + why); };
    if (auto allowed = workspace_files::validate_file_path_with_home(path, kept.home()); !allowed)
        return invalid(allowed.error());
    auto opened = open_local_file_no_follow(path, kMaxAttachmentBytes, "Attachment");
    if (!opened) return invalid(opened.error());
    if (auto admitted = kept.check_descriptor(opened->fd.get()); !admitted) return invalid(admitted.error());
    return PickedFile{std::move(path), std::move(*opened)};
}

PreparedAttachment prepare_named(fs::path path, std::string bytes) {
    PreparedAttachment out;
    out.name = attachment_file_name(path);
    out.mime_type = attachment_mime_type(path);
    out.size = bytes.size();
    out.bytes = std::move(bytes);
    out.path = std::move(path);
    return out;
}

} // namespace

OrderedJson draft_metadata_json(const SpaceAttachmentDraftMetadata& draft) {
    OrderedJson out = OrderedJson::object();
    out["path"] = draft.path;
    out["name"] = draft.name;
    out["sizeBytes"] = draft.size_bytes;
    out["mimeType"] = draft.mime_type;
    return out;
}

Result<OpenedLocalFile> open_local_file_no_follow(const fs::path& path, std::uint64_t max_bytes, std::string_view label_view) {
    std::string label(label_view);
    const std::string too_large = label + " exceeds " + std::to_string(max_bytes) + " bytes";
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) return error("Failed to inspect " + label + ": " + os_error_text(errno));
    if (S_ISLNK(before.st_mode)) return error(label + " path must not be a symlink");
    if (!S_ISREG(before.st_mode)) return error(label + " path must be a file");
    if (static_cast<std::uint64_t>(before.st_size) > max_bytes) return error(too_large);
    OpenedLocalFile out;
    out.fd = PM_TRY(workspace_files::open_regular_file_no_follow(path, label));
    if (::fstat(out.fd.get(), &out.metadata) != 0)
        return error("Failed to inspect opened " + label + ": " + os_error_text(errno));
    if (!S_ISREG(out.metadata.st_mode)) return error(label + " path must be a file");
    if (static_cast<std::uint64_t>(out.metadata.st_size) > max_bytes) return error(too_large);
    if (out.metadata.st_dev != before.st_dev || out.metadata.st_ino != before.st_ino)
        return error(label + " changed while reading");
    struct stat again {};
    if (::lstat(path.c_str(), &again) != 0) return error("Failed to re-inspect " + label + ": " + os_error_text(errno));
    if (!S_ISREG(again.st_mode)) return error(label + " changed while reading");
    return out;
}

Result<std::string> read_local_file_no_follow(const fs::path& path, std::uint64_t max_bytes, std::string_view label) {
    auto opened = PM_TRY(open_local_file_no_follow(path, max_bytes, label));
    auto bytes = core::utils::read_up_to(opened.fd.get(), max_bytes, static_cast<std::size_t>(opened.metadata.st_size));
    if (!bytes) return error("Failed to read " + std::string(label) + ": " + bytes.error());
    if (bytes->size() > max_bytes) return error(std::string(label) + " exceeds " + std::to_string(max_bytes) + " bytes");
    return std::move(*bytes);
}

std::string attachment_mime_type(const fs::path& path) {
    auto name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    auto ext = name.substr(dot + 1);
    if (ext.empty() || !core::text::is_valid_utf8(ext)) return "application/octet-stream";
    ext = lower_ascii(ext);
    if (ext == "md" || ext == "markdown") return "text/markdown";
    if (ext == "txt" || ext == "log") return "text/plain";
    if (ext == "pdf") return "application/pdf";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    if (ext == "json") return "application/json";
    if (ext == "zip") return "application/zip";
    return "application/octet-stream";
}

std::string attachment_file_name(const fs::path& path) {
    auto last = path.filename().string();
    if (last.empty() || !core::text::is_valid_utf8(last)) return "attachment";
    auto name = safe_local_filename(last);
    // A name of dots only would go out nameless.
    return name.empty() ? "attachment" : name;
}

Result<std::vector<PreparedAttachment>> prepare_gui_attachments(const std::vector<std::string>& paths,
                                                                workspace_files::ProtectedIdentities& kept) {
    if (paths.empty()) return error("ATTACHMENT_REQUIRED: Select at least one attachment.");
    if (paths.size() > kMaxAttachmentCount) return error(kCountExceeded);
    std::vector<PreparedAttachment> out;
    for (const auto& raw : paths) {
        auto [path, opened] = PM_TRY(open_picked_file(raw, kept));
        auto bytes = core::utils::read_up_to(opened.fd.get(), kMaxAttachmentBytes, static_cast<std::size_t>(opened.metadata.st_size));
        if (!bytes) return error("ATTACHMENT_PATH_INVALID: Failed to read Attachment: " + bytes.error());
        if (bytes->size() > kMaxAttachmentBytes)
            return error("ATTACHMENT_PATH_INVALID: Attachment exceeds " + std::to_string(kMaxAttachmentBytes) + " bytes");
        out.push_back(prepare_named(fs::path(path), std::move(*bytes)));
    }
    return out;
}

Result<std::vector<PreparedAttachment>> prepare_cli_attachments(const fs::path& workspace_root,
                                                                const std::vector<std::string>& paths,
                                                                workspace_files::ProtectedIdentities& kept) {
    if (paths.size() > kMaxAttachmentCount) return error(kCountExceeded);
    std::vector<PreparedAttachment> out;
    for (const auto& raw : paths) {
        auto path = PM_TRY(prepare_trimmed_path(raw));
        auto read = workspace_files::read_workspace_file_no_follow(workspace_root, path, kMaxAttachmentBytes, kept);
        if (!read) return error(prepare_cli_code(read.error()) + ": " + read.error());
        out.push_back(prepare_named(std::move(read->path), std::move(read->bytes)));
    }
    return out;
}

Result<std::vector<SpaceAttachmentDraftMetadata>> inspect_gui_attachments(const std::vector<std::string>& paths,
                                                                          workspace_files::ProtectedIdentities& kept) {
    if (paths.empty()) return error("ATTACHMENT_REQUIRED: Select at least one attachment.");
    if (paths.size() > kMaxAttachmentCount) return error(kCountExceeded);
    std::vector<SpaceAttachmentDraftMetadata> out;
    for (const auto& raw : paths) {
        auto [path, opened] = PM_TRY(open_picked_file(raw, kept));
        out.push_back({path, attachment_file_name(path), static_cast<std::uint64_t>(opened.metadata.st_size),
                       attachment_mime_type(path)});
    }
    return out;
}

Result<std::vector<net::MultipartPart>> attachment_form(const Json& body, std::vector<PreparedAttachment> attachments) {
    std::vector<net::MultipartPart> form;
    net::MultipartPart payload;
    payload.name = "payload";
    payload.data = dump_compact(body);
    form.push_back(std::move(payload));
    for (auto& attachment : attachments) {
        if (attachment.mime_type.find_first_of("\r\n") != std::string::npos)
            return error("Failed to build attachment upload part: invalid content type");
        net::MultipartPart part;
        part.name = "file";
        part.data = std::move(attachment.bytes);
        part.filename = std::move(attachment.name);
        part.content_type = std::move(attachment.mime_type);
        form.push_back(std::move(part));
    }
    return form;
}

void add_optional_form_text(std::vector<net::MultipartPart>& form, std::string name,
                            const std::optional<std::string>& value) {
    if (!value) return;
    auto trimmed = std::string(core::text::trim(*value));
    if (trimmed.empty()) return;
    net::MultipartPart part;
    part.name = std::move(name);
    part.data = std::move(trimmed);
    form.push_back(std::move(part));
}

std::string complete_operation_key_for_attachments(std::string_view subject,
                                                   const std::vector<PreparedAttachment>& attachments) {
    Sha256Stream digest;
    digest.update(subject);
    for (const auto& attachment : attachments) {
        digest.update(std::string_view("\0", 1));
        digest.update(attachment.name);
        char length[8];
        std::uint64_t n = attachment.bytes.size();
        for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
        digest.update(std::string_view(length, 8));
        digest.update(attachment.bytes);
    }
    return "desktop-complete-" + digest.final_hex();
}

} // namespace pm::space
