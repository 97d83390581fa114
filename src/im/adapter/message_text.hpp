// im/adapter/message_text.hpp: stateless text helpers of the IM layer: cutting long replies into
// platform messages, shortening drafts, deciding when a streamed text is worth showing, free file
// names for received files, plug-in command descriptions, and the silent-reply marker.
#pragma once
#include "pm/json_fwd.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::im {

// Pieces of at most `limit` bytes (limit >= 4), cut at paragraph, line, sentence or word breaks
// where the window has one, never inside a UTF-8 character.
std::vector<std::string> split_message(std::string_view text, std::size_t limit);
// The text, or its first (limit - 10) bytes plus "...".
std::string format_draft_text(std::string_view text, std::size_t limit);
// 20 characters or more, or ending (blanks aside) in a punctuation mark.
bool has_sentence_boundary(std::string_view text);
// `wanted` when free, else the first free "<stem>_<n><ext>" for n in 1..99; nothing when all 99
// are taken (the caller must not overwrite). Any entry, a dangling link included, is taken.
std::optional<std::filesystem::path> auto_rename_path(const std::filesystem::path& wanted);
std::string translate_plugin_command_desc(std::string_view name, std::string_view description);
// True when one payload's "text" is "NO_REPLY" or "<NO_REPLY>" (blanks around it aside).
bool has_no_reply_payload(const Json* payloads);

// Unicode White_Space trimming of UTF-8 text.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);
// `position` lowered to the start of a UTF-8 character.
std::size_t floor_char_boundary(std::string_view text, std::size_t position);

} // namespace pm::im
