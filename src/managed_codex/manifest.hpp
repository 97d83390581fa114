// managed_codex/manifest.hpp: what decides whether a runtime manifest and an artifact may be
// trusted: the URL rules, the manifest format and its checks, minisign verification against the
// one trusted key, and the size-capped fetches of the manifest and its signature.
#pragma once
#include "managed_codex/installed.hpp"
#include "managed_codex/records.hpp"
#include "net/proxy_rules.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::net {
class HttpClient;
struct HttpClientRequest;
}

namespace pm::managed_codex {

inline constexpr std::uint64_t kManifestCap = 262144;
inline constexpr std::uint64_t kManifestSignatureCap = 16384;
inline constexpr std::uint64_t kArchiveCap = 536870912;
inline constexpr std::uint64_t kUnpackedCap = 943718400;
inline constexpr std::uint64_t kMaxEntries = 4096;

struct ArtifactSigning : SigningFacts {
    std::string type;
};

struct ManifestArtifact {
    std::string url;
    std::string sha256;
    std::string signature;
    std::optional<ArtifactSigning> signing;
    std::string executable_relative_path;
    std::vector<std::string> file_allowlist;
    std::string archive_type = "zip";
    std::optional<std::uint64_t> archive_size_bytes;
    std::optional<std::uint64_t> unpacked_size_bytes;
    std::optional<std::uint64_t> entry_count;
};

struct Manifest {
    std::uint32_t schema_version = 0;
    std::string runtime_set;
    std::string codex_version;
    std::optional<std::string> platform;
    std::map<std::string, ManifestArtifact> artifacts;
};

// One of the subsystem's two HTTP clients: the shared outbound client with the settings its
// requests carry.
struct CodexHttpClient {
    net::HttpClient* http = nullptr;
    std::optional<net::ProxySettings> proxy;  // nullopt: the environment's; url "": none
    bool follow_redirects = true;
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds total_timeout{90000};
    std::optional<std::filesystem::path> ca_file;

    // A request to `url` carrying these settings.
    net::HttpClientRequest request_to(const std::string& url) const;
};

std::string manifest_url_for_platform(const DownloadSettings& settings, std::string_view platform);
std::string manifest_signature_url_for_platform(const DownloadSettings& settings, std::string_view platform);
Result<void> validate_download_url(const DownloadSettings& settings, std::string_view url);
Result<void> validate_artifact_url(const DownloadSettings& settings, std::string_view url, std::string_view platform);

Result<Manifest> parse_manifest(std::string_view bytes);
Result<ManifestArtifact> validate_manifest_for_platform(Manifest manifest, std::string_view platform,
                                                        const DownloadSettings& settings);
Result<void> validate_platform_signing(std::string_view platform, const std::optional<ArtifactSigning>& signing);

Result<std::string> base64_to_string(std::string_view text, std::string_view label);
Result<void> verify_minisign_bytes(const DownloadSettings& settings, std::string_view content,
                                   std::string_view signature_text, std::string_view label);
// Blocking: streams the file in reads of 64 KiB for a pre-hashed signature.
Result<void> verify_minisign_file(const DownloadSettings& settings, const std::filesystem::path& path,
                                  std::string_view signature_text);

runtime::awaitable<Result<std::string>> fetch_limited_bytes(const DownloadSettings& settings,
                                                            const CodexHttpClient& client, std::string url,
                                                            std::string label, std::uint64_t cap);
struct VerifiedManifest {
    Manifest manifest;
    std::string signature_text;
};
runtime::awaitable<Result<VerifiedManifest>> fetch_verified_manifest(const DownloadSettings& settings,
                                                                     const CodexHttpClient& client,
                                                                     std::string platform);
// Blocking: one fetch under a time limit of program time (90 s or 900 s).
Result<VerifiedManifest> fetch_verified_manifest_within(const DownloadSettings& settings, const CodexHttpClient& client,
                                                        std::string_view platform, std::chrono::seconds limit);

} // namespace pm::managed_codex
