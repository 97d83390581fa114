// bridges/attachment_protocol.hpp: the "pellomarix" URI scheme. Local attachments are files
// under <data>/attachments; tool attachments are fetched from the session's sidecar over
// loopback. Every request is answered from a task on the runtime, never on the shell's thread.
#pragma once
#include "core/app_dirs.hpp"
#include "bridges/terminal.hpp"   // SessionPortLookup
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::bridges {
// The data folder of the user's home: that of `dirs` when it knows a home, else the one in the
// home the account database names; none without either.
std::optional<std::filesystem::path> account_data_dir(const core::AppDirs& dirs);
} // namespace pm::bridges

namespace pm::bridges::attachment_protocol {

inline constexpr std::string_view kScheme = "pellomarix";
// Bodies are held whole in memory; larger ones are answered 413.
inline constexpr std::uint64_t kMaxBodyBytes = 512ull << 20;

struct Context {
    SessionPortLookup session_port;             // the sidecar registry's healthy-session lookup
    std::vector<std::string> frontend_origins;  // origins of our own front end
    std::optional<std::filesystem::path> root;  // <data>/attachments (attachment_root); none: every local one is 404
};

// The scheme entry: returns at once; the response reaches `respond` later. A response carries
// Access-Control-Allow-Origin (naming the origin) only when the request's Origin is our own
// front end's.
void handle(std::shared_ptr<const Context> context, shell::SchemeRequest request, shell::SchemeResponder respond);

// The decoded path after the first `marker`, query and fragment cut off; none when empty or
// when it holds a NUL.
std::optional<std::string> extract_path_after_marker(std::string_view uri, std::string_view marker);
// Session id and the two further segments of a tool-attachment URL, each checked.
std::optional<std::array<std::string, 3>> extract_tool_attachment_segments(std::string_view uri);
// Blocking: resolves and reads a local attachment.
// A local attachment below `root` (none: 404).
shell::SchemeResponse build_attachment_response(const std::optional<std::filesystem::path>& root, std::string_view uri);
runtime::awaitable<shell::SchemeResponse> build_tool_attachment_response(std::uint16_t port, std::string session_id,
                                                                         std::string second, std::string third);
shell::SchemeResponse empty(int status);
// <data>/attachments of account_data_dir; none without a home.
std::optional<std::filesystem::path> attachment_root(const core::AppDirs& dirs);

} // namespace pm::bridges::attachment_protocol
