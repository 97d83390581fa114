// core/utils/file_io.hpp: whole reads and writes of files and descriptors, and the one text an
// operating-system error is reported in.
#pragma once
#include "pm/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pm::core::utils {

// "<description> (os error <number>)"; a code of another category gives its own message.
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& ec);

// Writes all of `bytes`, retrying interrupted writes. Errors: os_error_text(errno), or
// "failed to write whole buffer" when the descriptor takes nothing.
Result<void> write_all(int fd, std::string_view bytes);

// The whole file as it is on disk; none when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

} // namespace pm::core::utils
