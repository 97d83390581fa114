// space/attachments/names.hpp: the two name sanitisers of files and folders that come from the
// cloud or from the user (downloaded attachments, skill folders, avatar upload names).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace pm::space {

// The ten characters that are unsafe in a file name on some system (NUL " * / : < > ? \ |)
// become "_", then Unicode white space and dots are cut from both ends. May be empty.
std::string safe_local_filename(std::string_view text);

// A lower-case name for folders and identifiers: ASCII letters and digits (lower-cased), "-", "."
// and "_" are kept, white space becomes "-", everything else is dropped; "-", "." and "_" are cut
// from both ends. Never empty: "item" when nothing is left.
std::string safe_local_name(std::string_view text);

// The longest name one folder entry takes on the file systems we write to, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// `name` cut to at most `limit` bytes for a file or folder of its own: whole UTF-8 characters
// only, and a short extension (".pdf") kept at the end. A name within the limit is returned as is.
std::string fit_name_length(std::string_view name, std::size_t limit = kMaxNameBytes);

} // namespace pm::space
