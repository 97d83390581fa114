// workspace_files/user_attachments.hpp: pictures the user attaches to a chat message, copied
// under fresh random names into <data>/attachments/<session id>/. Each file is accepted or
// refused on its own with a stable code; only the call's own arguments can fail it as a whole.
#pragma once
#include "pm/result.hpp"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pm::workspace_files {

inline constexpr std::uint64_t kUserImageLimit = 10485760;  // 10 MiB

struct PreparedUserImageAttachment {
    std::string id;
    std::string name;
    std::string mime_type;
    std::uint64_t size_bytes = 0;
    std::string relative_path;  // <session id>/<id>.<ext>, below the attachments folder
};
struct PrepareUserImageAttachmentError {
    std::string path;
    std::string name;
    std::string code;
    std::string message;
};
struct PrepareUserImageAttachmentsResponse {
    bool success = true;
    std::vector<PreparedUserImageAttachment> attachments;
    std::vector<PrepareUserImageAttachmentError> errors;
};

Result<void> validate_session_segment(std::string_view session_id);
std::string extension_for_mime_or_source(std::string_view mime, std::optional<std::string_view> source_ext);
class ProtectedIdentities;

// Each opened file is judged by `kept`, whose home holds the attachments folder.
std::variant<PreparedUserImageAttachment, PrepareUserImageAttachmentError>
prepare_one_user_image_attachment(const std::string& session_id, const std::string& path, ProtectedIdentities& kept);

// Blocking: the files are read and written in turn.
Result<PrepareUserImageAttachmentsResponse> prepare_user_image_attachments(const std::string& session_id,
                                                                           const std::vector<std::string>& paths,
                                                                           ProtectedIdentities& kept);

} // namespace pm::workspace_files
