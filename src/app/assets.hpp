// app/assets.hpp: the embedded front end. The build compresses every file of frontend/ with
// Brotli into a table sorted by URL path; requests are answered from it with the serving rules
// the front end relies on (unknown paths fall back to the index document, which carries the
// content-security policy).
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pm::app {

struct AssetEntry {
    std::string_view path;  // absolute URL path, "/index.html"
    const unsigned char* data;  // Brotli stream
    std::size_t size;
};

// Entries sorted by path (byte order). The policy hash lists are empty: the policy is served
// exactly as configured.
struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const std::string_view> global_csp_hashes;
};

// The table generated from frontend/.
const AssetTable& embedded_assets();

// The decompressed bytes of the entry with exactly this path; none when missing or corrupt.
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view path);
// Global hashes then the document's own (both empty here).
std::vector<std::string> csp_hashes_for(const AssetTable& table, std::string_view document_path);

// The content type: sniffed from the leading bytes, else by extension.
std::string asset_content_type(std::string_view bytes, std::string_view path);

struct ServedAsset {
    std::string path;  // the entry that answered
    std::string bytes;
    std::string content_type;
    std::optional<std::string> content_security_policy;  // HTML documents only
};
// Answers one request of the front-end scheme (a path or a whole URI, query and fragment
// ignored); none only when even the index document is missing.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view uri, std::string_view csp);

} // namespace pm::app
