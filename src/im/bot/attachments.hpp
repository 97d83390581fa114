// im/bot/attachments.hpp: the files and pictures of a chat message before it goes to the agent:
// files are saved under the session's workspace and named in the text, pictures travel inline.
#pragma once
#include "im/model/messages.hpp"
#include "pm/json_fwd.hpp"
#include "runtime/runtime.hpp"

#include <cstddef>
#include <filesystem>
#include <vector>

namespace pm::im::bot {

using runtime::awaitable;

// The folder inside the workspace that received files land in.
inline constexpr std::string_view kAttachmentFolder = "brantovo_files";
// Larger pictures are not sent inline.
inline constexpr std::size_t kMaxInlineImageBytes = 10485760;

// Saves every file attachment of `message` (each under a free name, never over an existing
// file), appends "@brantovo_files/<name>" references to its text and gives the pictures as
// inline images {name, mimeType, data} in their order. A failing attachment is logged and skipped.
// The saved files leave the message's attachments (its text names them now), so a message that
// waits again and comes back is not saved twice; the pictures stay.
awaitable<std::vector<Json>> process_attachments(ImMessage& message, std::filesystem::path workspace);

} // namespace pm::im::bot
