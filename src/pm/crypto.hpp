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

// SHA-256 over data fed in pieces.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view chunk);
    std::string final_hex();  // 64 lower-case hex characters; the stream is spent afterwards

private:
    void* ctx_;
};

// Comparison whose time does not depend on where the texts differ, for tokens and signatures.
bool constant_time_equal(std::string_view a, std::string_view b);

} // namespace pm
