// core/utils/bom.hpp: byte-order marks left by editors and other programs.
#pragma once
#include <string_view>

namespace pm::core::utils {

// `text` without a leading UTF-8 byte-order mark (EF BB BF); unchanged when it has none.
std::string_view strip_bom(std::string_view text);
// `text` without any of the byte-order marks it starts with (a file some writer prefixed twice).
std::string_view strip_every_bom(std::string_view text);

} // namespace pm::core::utils
