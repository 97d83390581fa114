// managed_codex/installed.hpp: installed.json, the one record of what was installed and how it
// was verified, its atomic replacement, and the rules that decide from it whether the runtime is
// usable and where its executable lies.
#pragma once
#include "pm/result.hpp"
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pm {
class JsonFields;
}

namespace pm::managed_codex {

// What a platform signature names, as the manifest's `signing` asks for it and installed.json's
// `platformSignature` records what was found.
struct SigningFacts {
    std::optional<std::string> team_id;
    std::optional<std::string> signing_identity;
    std::optional<std::string> publisher;
    std::optional<std::string> certificate_sha256;
    std::optional<std::string> notarization;
};
// The five keys, each a string or null or absent.
Result<void> read_signing_facts(const JsonFields& fields, SigningFacts& facts);

struct SigningVerification : SigningFacts {
    std::string type;
    std::string verified_at;
};

struct InstalledJson {
    std::string version;
    std::string platform;
    std::optional<std::string> sha256;
    std::optional<std::string> manifest_signature;
    std::optional<bool> artifact_signature_verified;
    std::optional<SigningVerification> platform_signature;
    std::optional<std::string> installed_at;
    std::optional<std::string> source_url;
    std::optional<std::string> executable_relative_path;
};

// The file's text: nine keys in order, nulls written, two-space indent, no final newline.
std::string installed_json_text(const InstalledJson& meta);
// Strict reading; none for anything unreadable (duplicate keys included).
std::optional<InstalledJson> parse_installed_json(std::string_view text);

Result<void> write_installed_json(const std::optional<std::filesystem::path>& data_dir, const InstalledJson& meta);
std::optional<InstalledJson> read_installed_json(const std::optional<std::filesystem::path>& data_dir);
bool is_canonical_runtime_version(std::string_view text);
bool installed_meta_has_required_security(const InstalledJson& meta, std::string_view platform);
std::optional<std::filesystem::path> binary_path_for_installed_meta(const std::optional<std::filesystem::path>& data_dir, const InstalledJson& meta, std::string_view platform);
std::optional<std::filesystem::path> managed_codex_binary_path(const std::optional<std::filesystem::path>& data_dir, std::string_view platform);

} // namespace pm::managed_codex
