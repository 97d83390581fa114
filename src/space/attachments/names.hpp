// space/attachments/names.hpp: the two name sanitisers of files and folders that come from the
// cloud or from the user (downloaded attachments, skill folders, avatar upload names).
#pragma once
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

} // namespace pm::space
