// core/utils/file_io.hpp: whole reads and writes of files and descriptors, and the one text an
// operating-system error is reported in.
#pragma once
#include "pm/result.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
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

// Reads to the end, retrying interrupted reads, but never more than `limit` + 1 bytes: a result
// longer than `limit` tells the caller the source is over it. `reserve` sizes the buffer once.
// Error: os_error_text(errno).
Result<std::string> read_up_to(int fd, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
                               std::size_t reserve = 0);

// The bytes of a file, or nothing when it does not exist; any other failure is an error
// (os_error_text). A folder does not read.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);
// The same without the reason: none when the file is missing or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

} // namespace pm::core::utils
