// space/attachments/download.hpp: an Issue attachment fetched with a bearer token into a workspace,
// by default under "brantovo_files/space/issues/<issue>/attachments/<attachment>/<name>". At most
// 25 MiB, checked against the announced length and while the body streams in; written only once
// the whole body arrived, through the workspace's no-follow writer.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "space/cli/records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm::space {

class SpaceCloud;

struct SpaceDownloadAttachmentInput {
    std::string attachment_id;
    std::string workspace_path;
    std::optional<std::string> issue_id;
    std::optional<std::string> file_name;
    std::optional<std::string> registered_agent_id;
    std::optional<std::string> output;
};
Result<SpaceDownloadAttachmentInput> space_download_attachment_input(const Json& value);

struct SpaceDownloadAttachmentResult {
    std::string name;
    std::string relative_path;
    std::string full_path;
    std::uint64_t size_bytes = 0;
};
OrderedJson download_result_json(const SpaceDownloadAttachmentResult& result);

std::optional<std::string> filename_from_content_disposition(const std::optional<std::string>& value);
Result<void> ensure_attachment_download_size(std::optional<std::uint64_t> announced, std::uint64_t received,
                                             std::uint64_t next_chunk, std::uint64_t limit);
// The default target below the workspace.
std::string default_attachment_target(const std::optional<std::string>& issue_id, std::string_view attachment_id,
                                      std::string_view name);

// A GET with a bearer token whose body is refused (`too_large`) once more than `limit` bytes are
// announced or received, without holding more than that.
struct CappedDownloadRequest {
    std::string base_url;
    std::string token;
    std::optional<std::string> space_context;
    std::string path;
    std::uint64_t limit = 0;
    std::string too_large;
    std::string stream_failed;  // prefix of a failure while the body streams in
};
struct CappedDownload {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
runtime::awaitable<Result<CappedDownload>> fetch_capped_download(const SpaceCloud& cloud, CappedDownloadRequest request);

struct AttachmentDownloadRequest {
    std::string token;
    std::string base_url;
    std::optional<std::string> space_context;
    std::string workspace_path;
    std::string attachment_id;
    std::optional<std::string> issue_id;
    std::optional<std::string> file_name;
    std::optional<std::string> output;
    std::uint64_t limit = 26'214'400;
};
runtime::awaitable<Result<SpaceDownloadAttachmentResult>> download_attachment_with_token(const SpaceCloud& cloud,
                                                                                       AttachmentDownloadRequest request);

runtime::awaitable<Result<OrderedJson>> cmd_space_download_attachment(std::shared_ptr<const SpaceCloud> cloud,
                                                                      SpaceDownloadAttachmentInput input);
// The route's own reply: {"data","ok":true} or {"error","ok":false}.
runtime::awaitable<OrderedJson> space_cli_attachment_download(const SpaceCloud& cloud, SpaceCliAttachmentDownloadInput input);

} // namespace pm::space
