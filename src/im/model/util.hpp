// im/model/util.hpp: value types and pure helpers shared by the IM adapters: question records an
// agent sends, attachments, the extension/MIME maps and the file-name sanitiser, Telegram errors.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pm::im {

struct AskUserQuestionOption {
    std::string label;
    std::string description;
    std::optional<std::string> preview;
};
struct AskUserQuestionItem {
    std::optional<std::string> id;
    std::string question;
    std::string header;
    std::vector<AskUserQuestionOption> options;
    bool multi_select = false;
    bool required = true;
    bool is_secret = false;
};
struct AskUserQuestionPayload {
    std::string request_id;
    std::optional<std::string> session_id;
    std::vector<AskUserQuestionItem> questions;
    std::optional<std::string> preview_format;
};
Result<AskUserQuestionPayload> read_ask_user_question_payload(const Json& value, std::string_view path);
Result<AskUserQuestionPayload> parse_ask_user_question_payload(std::string_view text);

enum class MediaType { Image, File };
std::optional<MediaType> media_type_from_extension(std::string_view extension);

struct ImAttachment {
    ImAttachment() = default;
    ImAttachment(std::string data, std::string file_name, std::string mime_type, MediaType media_type)
        : data(std::move(data)), file_name(std::move(file_name)), mime_type(std::move(mime_type)),
          media_type(media_type) {}

    std::string data;
    std::string file_name;
    std::string mime_type;
    MediaType media_type = MediaType::File;
    // The name of its copy in the channel's buffer folder once the inbox holds the message (empty:
    // no copy). A message taken back from the buffer comes with the name and without the bytes
    // until the inbox reads them.
    std::string stored_name;
};

// From a file name or bare extension; "application/octet-stream" when unknown.
std::string_view ext_to_mime(std::string_view name);
// An extension without the dot. For other image types the subtype is kept only when it is made of
// ASCII letters, digits, '+', '-' and '.' without "..", so it is safe inside a file name.
std::string mime_to_ext(std::string_view mime);
// The last path component, without NULs and leading dots; "file" when nothing is left.
std::string sanitize_filename(std::string_view name);

struct TelegramError {
    enum class Kind {
        NetworkTimeout, RateLimited, MarkdownParse, MessageNotModified, MessageTooLong,
        ThreadNotFound, BotKicked, TokenUnauthorized, DraftPeerInvalid, Other
    };
    Kind kind = Kind::Other;
    std::uint64_t retry_after_seconds = 0;  // RateLimited
    std::string message;                    // Other
    std::string text() const;
};

} // namespace pm::im
