// shell/asset_scheme.hpp: the "asset" URI scheme, which serves local files to the web views
// within the asset scope: "asset://localhost/<path>", the path percent-encoded or plain
// ("/__pm/scheme/asset/<path>" in the headless shell). GET and HEAD, one byte range for media.
#pragma once
#include "shell/plugins.hpp"
#include "shell/shell.hpp"
#include <cstdint>

namespace pm::shell {

inline constexpr std::string_view kAssetScheme = "asset";
// Whole bodies are held in memory; a larger file is served only in ranges.
inline constexpr std::uint64_t kMaxAssetBody = 512ull << 20;

// The scheme handler both shells register: the file is read on the blocking pool, never on the
// shell's thread. The scope must outlive every request.
SchemeHandler asset_scheme_handler(const FileSystemScope& scope);

// Blocking: the answer to one request.
SchemeResponse asset_response(const FileSystemScope& scope, const SchemeRequest& request);

} // namespace pm::shell
