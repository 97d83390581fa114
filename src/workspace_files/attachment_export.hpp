// workspace_files/attachment_export.hpp: files that agents' tools produced, fetched from the
// session sidecar that keeps them, to show them or to save them where the user chooses. The
// front end's refPath is never used as a URL: only the one route shape is accepted, its segments
// are decoded, checked and re-encoded, and the port comes from the sidecar registry.
#pragma once
#include "pm/result.hpp"
#include "runtime/poison.hpp"
#include "runtime/runtime.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pm::sidecar {
class SidecarRegistry;
}

namespace pm::workspace_files {

using SidecarRegistryPtr = std::shared_ptr<sidecar::SidecarRegistry>;

inline constexpr std::size_t kToolAttachmentLimit = 26214400;  // 25 MiB

struct AttachmentRequest {
    std::uint16_t port = 0;
    std::string path;  // /api/attachment/tool/<s1>/<s2>/<s3>, re-encoded
    std::string url() const;
};

Result<std::string> percent_decode_strict(std::string_view segment);
Result<AttachmentRequest> resolve_attachment_request(const SidecarRegistryPtr& registry, std::string_view ref_path);
runtime::awaitable<Result<std::string>> fetch_attachment_bytes(AttachmentRequest request);
Result<std::filesystem::path> validate_export_destination(std::string_view destination, const std::filesystem::path& home);
Result<void> write_export_file(const std::filesystem::path& target, std::string_view bytes);

runtime::awaitable<Result<std::string>> read_tool_attachment_bytes(SidecarRegistryPtr registry, std::string ref_path);
// The path written (its parent canonical). `home`: the user's home (empty when none is known),
// whose protected paths the destination may not be in.
runtime::awaitable<Result<std::string>> export_tool_attachment(SidecarRegistryPtr registry, std::string ref_path,
                                                                std::string destination, std::filesystem::path home);

} // namespace pm::workspace_files
