// space/attachments/prepare.hpp: files on their way to a Dazo Zerer Issue: checked, read without
// following links, bounded (5 files, 25 MiB each), named and typed; the multipart form that carries
// them with a JSON body; the front end's draft inspection (metadata only); and the completion key
// that lets a completion with files be repeated safely.
#pragma once
#include "net/http_client.hpp"
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "workspace_files/path_safety.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace pm::space {

inline constexpr std::size_t kMaxAttachmentCount = 5;
inline constexpr std::uint64_t kMaxAttachmentBytes = 26'214'400;

struct PreparedAttachment {
    std::filesystem::path path;
    std::string name;
    std::string bytes;
    std::string mime_type;
    std::uint64_t size = 0;
};

struct SpaceAttachmentDraftMetadata {
    std::string path;
    std::string name;
    std::uint64_t size_bytes = 0;
    std::string mime_type;
};
OrderedJson draft_metadata_json(const SpaceAttachmentDraftMetadata& draft);

// All blocking: they read files. Every path is judged by name for `kept`'s home, and every file
// opened by `kept` (the one check of an opened file), before anything is read or measured.
Result<std::vector<PreparedAttachment>> prepare_gui_attachments(const std::vector<std::string>& paths,
                                                                workspace_files::ProtectedIdentities& kept);
Result<std::vector<PreparedAttachment>> prepare_cli_attachments(const std::filesystem::path& workspace_root,
                                                                const std::vector<std::string>& paths,
                                                                workspace_files::ProtectedIdentities& kept);
Result<std::vector<SpaceAttachmentDraftMetadata>> inspect_gui_attachments(const std::vector<std::string>& paths,
                                                                          workspace_files::ProtectedIdentities& kept);

struct OpenedLocalFile {
    workspace_files::UniqueFd fd;
    struct stat metadata {};
};
// Opens the regular file at `path` itself (no link followed) and checks that what was opened is
// what was inspected. Texts name the file by `label`.
Result<OpenedLocalFile> open_local_file_no_follow(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                  std::string_view label);
// Reads at most `max_bytes` plus one byte; more is "<label> exceeds <max> bytes".
Result<std::string> read_local_file_no_follow(const std::filesystem::path& path, std::uint64_t max_bytes,
                                              std::string_view label);

std::string attachment_mime_type(const std::filesystem::path& path);
// The upload name: the sanitised last component; "attachment" when there is none, when it is not
// UTF-8, or when nothing of it is left.
std::string attachment_file_name(const std::filesystem::path& path);

// "payload" (the body as compact JSON, keys ascending) first, then one "file" part each.
Result<std::vector<net::MultipartPart>> attachment_form(const Json& body, std::vector<PreparedAttachment> attachments);
void add_optional_form_text(std::vector<net::MultipartPart>& form, std::string name,
                            const std::optional<std::string>& value);

// "desktop-complete-" + SHA-256 hex of the subject, then per file 0x00, name, length (u64 LE), bytes.
std::string complete_operation_key_for_attachments(std::string_view subject,
                                                   const std::vector<PreparedAttachment>& attachments);

} // namespace pm::space
