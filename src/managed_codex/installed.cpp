#include "managed_codex/installed.hpp"

#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "managed_codex/path_rules.hpp"
#include "managed_codex/records.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

#include <system_error>

namespace pm::managed_codex {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

Result<SigningVerification> installed_read_signature(const Json& value) {
    JsonFields f(value, "platformSignature");
    PM_TRY_VOID(f.check_object());
    SigningVerification s;
    s.type = PM_TRY(f.string("type"));
    s.verified_at = PM_TRY(f.string("verifiedAt"));
    PM_TRY_VOID(read_signing_facts(f, s));
    return s;
}

Result<InstalledJson> installed_read(std::string_view text) {
    if (!is_valid_utf8(text)) return error("not UTF-8");
    auto doc = PM_TRY(parse_json_strict(text));
    JsonFields f(doc, "");
    PM_TRY_VOID(f.check_object());
    InstalledJson meta;
    meta.version = PM_TRY(f.string("version"));
    meta.platform = PM_TRY(f.string("platform"));
    meta.sha256 = PM_TRY(f.opt_string("sha256"));
    meta.manifest_signature = PM_TRY(f.opt_string("manifestSignature"));
    meta.artifact_signature_verified = PM_TRY(f.opt_boolean("artifactSignatureVerified"));
    if (const auto* sig = PM_TRY(f.opt_object("platformSignature"))) meta.platform_signature = PM_TRY(installed_read_signature(*sig));
    meta.installed_at = PM_TRY(f.opt_string("installedAt"));
    meta.source_url = PM_TRY(f.opt_string("sourceUrl"));
    meta.executable_relative_path = PM_TRY(f.opt_string("executableRelativePath"));
    return meta;
}

bool installed_not_blank(const std::optional<std::string>& text) {
    return text && !core::text::trim(*text).empty();
}

bool installed_inside(const fs::path& root, const fs::path& path) {
    auto r = root.lexically_normal();
    auto p = path.lexically_normal();
    auto ri = r.begin();
    auto pi = p.begin();
    for (; ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;
        if (pi == p.end() || *ri != *pi) return false;
    }
    return true;
}

} // namespace

Result<void> read_signing_facts(const JsonFields& f, SigningFacts& facts) {
    facts.team_id = PM_TRY(f.opt_string("teamId"));
    facts.signing_identity = PM_TRY(f.opt_string("signingIdentity"));
    facts.publisher = PM_TRY(f.opt_string("publisher"));
    facts.certificate_sha256 = PM_TRY(f.opt_string("certificateSha256"));
    facts.notarization = PM_TRY(f.opt_string("notarization"));
    return ok();
}

std::string installed_json_text(const InstalledJson& meta) {
    OJson out = OJson::object();
    out["version"] = meta.version;
    out["platform"] = meta.platform;
    out["sha256"] = json_or_null<OJson>(meta.sha256);
    out["manifestSignature"] = json_or_null<OJson>(meta.manifest_signature);
    out["artifactSignatureVerified"] = json_or_null<OJson>(meta.artifact_signature_verified);
    if (meta.platform_signature) {
        const auto& s = *meta.platform_signature;
        OJson sig = OJson::object();
        sig["type"] = s.type;
        sig["verifiedAt"] = s.verified_at;
        sig["teamId"] = json_or_null<OJson>(s.team_id);
        sig["signingIdentity"] = json_or_null<OJson>(s.signing_identity);
        sig["publisher"] = json_or_null<OJson>(s.publisher);
        sig["certificateSha256"] = json_or_null<OJson>(s.certificate_sha256);
        sig["notarization"] = json_or_null<OJson>(s.notarization);
        out["platformSignature"] = std::move(sig);
    } else {
        out["platformSignature"] = nullptr;
    }
    out["installedAt"] = json_or_null<OJson>(meta.installed_at);
    out["sourceUrl"] = json_or_null<OJson>(meta.source_url);
    out["executableRelativePath"] = json_or_null<OJson>(meta.executable_relative_path);
    return to_pretty(out);
}

std::optional<InstalledJson> parse_installed_json(std::string_view text) {
    auto meta = installed_read(text);
    if (!meta) return std::nullopt;
    return std::move(*meta);
}

Result<void> write_installed_json(const std::optional<fs::path>& data_dir, const InstalledJson& meta) {
    auto root = PM_TRY(runtime_root(data_dir));
    auto target = root / "installed.json";
    if (auto made = core::utils::create_private_folders(root); !made)
        return error("[managed-codex] Failed to create runtime root: " + made.error().text());
    if (auto written = core::utils::replace_file(target, installed_json_text(meta), {.mode = 0600}); !written)
        return error(written.error().told("[managed-codex] Failed to write install metadata: ",
                                          "[managed-codex] Failed to publish install metadata: "));
    return ok();
}

std::optional<InstalledJson> read_installed_json(const std::optional<fs::path>& data_dir) {
    auto root = runtime_root(data_dir);
    if (!root) return std::nullopt;
    auto text = core::utils::read_whole_file(*root / "installed.json");
    if (!text) return std::nullopt;
    return parse_installed_json(*text);
}

bool is_canonical_runtime_version(std::string_view text) {
    if (text.empty() || core::text::trim(text).size() != text.size()) return false;
    auto dash = text.find('-');
    auto core_part = text.substr(0, dash);
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        auto dot = core_part.find('.', start);
        auto piece = core_part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (piece.empty()) return false;
        for (char c : piece)
            if (c < '0' || c > '9') return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts != 3) return false;
    if (dash != std::string_view::npos) {
        auto pre = text.substr(dash + 1);
        if (pre.empty()) return false;
        for (char c : pre)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
    }
    return true;
}

bool installed_meta_has_required_security(const InstalledJson& meta, std::string_view platform) {
    if (!is_canonical_runtime_version(meta.version)) return false;
    if (meta.platform != platform) return false;
    if (!installed_not_blank(meta.manifest_signature)) return false;
    if (meta.artifact_signature_verified != true) return false;
    if (!meta.platform_signature) return false;
    const auto& sig = *meta.platform_signature;
    // Linux has no OS code signature: its record carries the executable's digest as teamId.
    if (platform == "darwin-arm64" || platform == "darwin-x64" || platform == kPlatform)
        return sig.type == "codesign" && installed_not_blank(sig.team_id);
    if (platform == "win32-x64")
        return sig.type == "authenticode" && sig.certificate_sha256 &&
               normalize_sha256_hex(core::text::trim(*sig.certificate_sha256)).has_value();
    return false;
}

std::optional<fs::path> binary_path_for_installed_meta(const std::optional<fs::path>& data_dir, const InstalledJson& meta, std::string_view platform) {
    if (meta.platform != platform || !is_canonical_runtime_version(meta.version)) return std::nullopt;
    auto root = runtime_root(data_dir);
    if (!root) return std::nullopt;
    auto platform_dir = *root / meta.version / std::string(platform);
    if (!installed_inside(*root, platform_dir)) return std::nullopt;
    if (meta.executable_relative_path) {
        auto checked = validate_executable_relative_path(*meta.executable_relative_path);
        if (!checked && meta.executable_relative_path->find('\\') != std::string::npos)
            checked = validate_executable_relative_path(replace_all(*meta.executable_relative_path, "\\", "/"));
        if (checked) {
            auto candidate = platform_dir / *checked;
            if (is_regular_file_within_runtime_root(data_dir, candidate)) return candidate;
        }
    }
    for (auto candidate : {platform_dir / "codex", platform_dir / "bin" / "codex"})
        if (is_regular_file_within_runtime_root(data_dir, candidate)) return candidate;
    return std::nullopt;
}

std::optional<fs::path> managed_codex_binary_path(const std::optional<fs::path>& data_dir, std::string_view platform) {
    auto meta = read_installed_json(data_dir);
    if (!meta || !installed_meta_has_required_security(*meta, platform)) return std::nullopt;
    return binary_path_for_installed_meta(data_dir, *meta, platform);
}

} // namespace pm::managed_codex
