/*
 * Hashes the executable and returns the hex digest as its team identifier, without an authority.
 */
#include "platform/code_signature.hpp"

#include "pm/crypto.hpp"

namespace pm::platform {

Result<CodeSignatureReport> read_code_signature(const std::filesystem::path& executable) {
    auto digest = PM_TRY(sha256_file_hex(executable));
    return CodeSignatureReport{std::move(digest), std::nullopt};
}

} // namespace pm::platform
