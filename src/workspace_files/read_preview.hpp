// workspace_files/read_preview.hpp: a text file's content for a preview, and a file's bytes or
// Base64 text for a download.
#pragma once
#include "pm/result.hpp"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pm::workspace_files {

class ProtectedIdentities;

inline constexpr std::uint64_t kPreviewLimit = 2 * 1024 * 1024;
inline constexpr std::uint64_t kDownloadLimit = 50 * 1024 * 1024;

struct PreviewContent {
    std::string content;
    std::string name;
    std::uint64_t size = 0;
};
struct DownloadedFile {
    std::string name;
    std::string mime_type;
    std::string data;  // Base64
};

// Nothing for valid UTF-8, else "invalid utf-8 sequence of <n> bytes from index <i>" or
// "incomplete utf-8 byte sequence from index <i>".
std::optional<std::string> utf8_error_detail(std::string_view bytes);
std::string download_mime_type(std::string_view display_path);

// A file already resolved, opened and then judged by the one check of an opened file (`kept`,
// whose home is the one the paths are checked for).
Result<PreviewContent> read_preview_resolved(const std::filesystem::path& path, std::string_view display,
                                             ProtectedIdentities& kept);
Result<std::string> read_bounded_bytes(const std::filesystem::path& path, ProtectedIdentities& kept);
Result<DownloadedFile> download_file_resolved(const std::filesystem::path& path, std::string_view display,
                                              ProtectedIdentities& kept);

// The two ways of naming the file: a workspace and a relative path, or an absolute path.
Result<std::filesystem::path> resolve_workspace_file(const std::string& workspace, std::string_view trimmed_path, const std::filesystem::path& home);
Result<std::filesystem::path> resolve_local_file(std::string_view trimmed_full_path,
                                                 const std::optional<std::string>& workspace,
                                                 const std::filesystem::path& home, const std::filesystem::path& temp_dir);

Result<PreviewContent> workspace_read_preview(const std::string& workspace, const std::string& path, ProtectedIdentities& kept);
Result<PreviewContent> read_local_preview(const std::string& full_path, const std::optional<std::string>& workspace,
                                          ProtectedIdentities& kept, const std::filesystem::path& temp_dir);
Result<DownloadedFile> workspace_download_file(const std::string& workspace, const std::string& path, ProtectedIdentities& kept);
Result<DownloadedFile> download_local_file(const std::string& full_path, const std::optional<std::string>& workspace,
                                           ProtectedIdentities& kept, const std::filesystem::path& temp_dir);
Result<std::string> workspace_download_bytes(const std::string& workspace, const std::string& path, ProtectedIdentities& kept);
Result<std::string> download_local_bytes(const std::string& full_path, const std::optional<std::string>& workspace,
                                         ProtectedIdentities& kept, const std::filesystem::path& temp_dir);

} // namespace pm::workspace_files
