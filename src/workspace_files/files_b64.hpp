// workspace_files/files_b64.hpp: image files read as Base64, and files imported from Base64 into
// a workspace folder without overwriting anything.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::workspace_files {

inline constexpr std::uint64_t kReadB64Limit = 10 * 1024 * 1024;

struct ReadAsBase64Item {
    std::string path;
    std::string name;
    std::string mime_type;
    std::string data;
    std::optional<std::string> error;
};
struct ReadAsBase64Response {
    bool success = true;
    std::vector<ReadAsBase64Item> files;
};
struct Base64FileEntry {
    std::string name;
    std::string content;
};
struct ImportResult {
    bool success = true;
    std::vector<std::string> files;
};

// The image MIME type of a lower-case extension without its dot; "application/octet-stream" else.
std::string mime_for_ext(std::optional<std::string_view> ext);

class ProtectedIdentities;

// The opened file is judged by `kept` (and the path for its home).
ReadAsBase64Item read_one_image_as_b64(const std::string& path, ProtectedIdentities& kept);
// Creates the first free name among `name`, stem_1.ext ... stem_9999.ext exclusively.
Result<std::string> write_unique_file(const std::filesystem::path& target_dir, const std::filesystem::path& root,
                                      const std::string& name, std::string_view bytes);

Result<ReadAsBase64Response> workspace_read_files_b64(const std::vector<std::string>& paths, ProtectedIdentities& kept);
Result<ImportResult> workspace_import_files_b64(const std::string& workspace, const std::vector<Base64FileEntry>& files,
                                                const std::optional<std::string>& target_dir, const std::filesystem::path& home);

} // namespace pm::workspace_files
