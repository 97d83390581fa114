// managed_codex/signature.hpp: the platform code-signature check of an unpacked executable
// against the team and identity its signed manifest names.
#pragma once
#include "managed_codex/installed.hpp"
#include "managed_codex/manifest.hpp"
#include "pm/result.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pm::managed_codex {

// Blocking. On Linux the reported team identifier is the executable's SHA-256 (see
// platform/code_signature.hpp); the comparison rules are those of every platform.
Result<SigningVerification> verify_platform_signature(std::string_view platform, const std::filesystem::path& executable,
                                                      const std::optional<ArtifactSigning>& signing);

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);

} // namespace pm::managed_codex
