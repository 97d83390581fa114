// pm/crypto.hpp: SHA-256 and HMAC-SHA256.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <string>
#include <string_view>

namespace pm {

std::string sha256_bytes(std::string_view data); // 32 raw bytes
std::string sha256_hex(std::string_view data);   // 64 lower-case hex characters

std::string hmac_sha256(std::string_view key, std::string_view data);     // 32 raw bytes
std::string hmac_sha256_hex(std::string_view key, std::string_view data); // lower-case hex

// Reads the file in chunks. Blocking: call through runtime::blocking from async code.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Comparison whose time does not depend on where the texts differ, for tokens and signatures.
bool constant_time_equal(std::string_view a, std::string_view b);

} // namespace pm
