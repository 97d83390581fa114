/*
 * Compares the code signature read from an executable with the team and identity that an artifact
 * declares, and returns a record of what was found. The declaration is validated first, then the
 * platform, and the executable is read only after both pass.
 */
#include "managed_codex/signature.hpp"

#include "core/utils/unicode_text.hpp"
#include "platform/code_signature.hpp"

namespace pm::managed_codex {

// Treats blank text like absent text: " ab " gives "ab", and "   " gives nothing.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto trimmed = core::text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<SigningVerification> verify_platform_signature(std::string_view platform, const std::filesystem::path& executable,
                                                      const std::optional<ArtifactSigning>& signing) {
    PM_TRY_VOID(validate_platform_signing(platform, signing));
    if (platform == "win32-x64") return error("[managed-codex] Windows Authenticode verification can only run on Windows");
    if (platform != kPlatform)
        return error("[managed-codex] Failed to spawn codesign verify: macOS codesign is not available on this system");
    auto report = platform::read_code_signature(executable);
    if (!report) return error("[managed-codex] codesign verify failed: " + report.error());
    auto expected = non_empty_trimmed(signing->team_id).value_or("");
    if (report->team_identifier != expected)
        return error("[managed-codex] codesign Team ID mismatch: expected " + expected + ", got " + report->team_identifier);
    auto authority = report->authority;
    // The identity is optional and matched as a part of the authority, unlike the team, which must
    // be equal: "Example" accepts "Signer Example (T1)".
    if (auto identity = non_empty_trimmed(signing->signing_identity)) {
        auto have = authority.value_or("");
        if (have.find(*identity) == std::string::npos)
            return error("[managed-codex] codesign identity mismatch: expected " + *identity + ", got " + have);
    }
    SigningVerification record;
    record.type = "codesign";
    record.verified_at = now_iso();
    // The record keeps the values read from the executable, not the expected ones.
    record.team_id = report->team_identifier;
    record.signing_identity = authority;
    return record;
}

} // namespace pm::managed_codex
