// platform/code_signature.hpp: what the operating system reports of an executable's code
// signature. Linux has none, so the report stands in with the executable's own SHA-256 as its
// team identifier and no signing authority; a publisher pins that digest under its signed
// manifest. No program is run.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <optional>
#include <string>

namespace pm::platform {

struct CodeSignatureReport {
    std::string team_identifier;             // 64 lower-case hex digits on Linux
    std::optional<std::string> authority;    // none on Linux
};

// Blocking: reads the whole file. The error is the system's text.
Result<CodeSignatureReport> read_code_signature(const std::filesystem::path& executable);

} // namespace pm::platform
