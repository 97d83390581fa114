// managed_codex/download.hpp: moving the runtime archive to disk and proving it genuine before
// anything unpacks it: the two clients (configured network path, direct), one attempt over each,
// the streamed transfer with a running SHA-256 and a size cap, the digest and signature checks,
// throttled progress records, and removal of download directories of earlier runs.
#pragma once
#include "managed_codex/manifest.hpp"
#include "managed_codex/records.hpp"
#include "pm/result.hpp"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pm::managed_codex {

// Through `http` with the general proxy of `data_dir`'s config.json (none: no home is known).
Result<CodexHttpClient> external_http_client(net::HttpClient& http, const DownloadSettings& settings,
                                             std::chrono::milliseconds request_timeout,
                                             const std::optional<std::filesystem::path>& data_dir);
Result<CodexHttpClient> direct_external_http_client(net::HttpClient& http, const DownloadSettings& settings,
                                                    std::chrono::milliseconds request_timeout);

// Whether a progress record is due: on every change of the whole percentage, else once a second.
class ProgressThrottle {
public:
    using Clock = std::chrono::steady_clock;
    void reset(bool percent_known, Clock::time_point now);
    bool offer(std::uint64_t received, std::optional<std::uint64_t> total, Clock::time_point now);

private:
    bool carried_percent_ = false;
    std::int64_t last_percent_ = 0;
    Clock::time_point last_write_{};
};

std::optional<std::int64_t> progress_percent(std::uint64_t received, std::optional<std::uint64_t> total);
void persist_download_progress(const std::optional<std::filesystem::path>& data_dir, std::string_view platform, const InstallState& previous, std::uint64_t received,
                               std::optional<std::uint64_t> total);

struct ProgressContext {
    std::string platform;
    InstallState previous;
    ProgressThrottle throttle;
    std::optional<std::filesystem::path> data_dir;  // where the progress is recorded (none: nowhere)
};

struct DownloadedArchive {
    std::uint64_t bytes = 0;
    std::string sha256;  // lower-case hex
};

// Blocking: the transfer runs on the async runtime while this thread writes progress records.
// Past `limit` of program time the transfer is dropped.
Result<DownloadedArchive> download_to_file_with_hash(const CodexHttpClient& client, const std::string& url,
                                                     std::uint64_t cap, std::optional<std::uint64_t> expected_size,
                                                     ProgressContext& progress, const std::filesystem::path& path,
                                                     std::chrono::seconds limit);
Result<void> validate_downloaded_artifact_digest(const ManifestArtifact& artifact, std::uint64_t bytes,
                                                 const std::string& digest);
Result<DownloadedArchive> download_and_verify_artifact_attempt(const DownloadSettings& settings,
                                                               const CodexHttpClient& client, std::chrono::seconds limit,
                                                               const ManifestArtifact& artifact,
                                                               const std::filesystem::path& path,
                                                               ProgressContext& progress);
Result<DownloadedArchive> download_artifact_with_direct_fallback(const DownloadSettings& settings,
                                                                 const CodexHttpClient& configured,
                                                                 const CodexHttpClient& direct,
                                                                 const ManifestArtifact& artifact,
                                                                 const std::filesystem::path& path,
                                                                 ProgressContext& progress);
Result<std::size_t> cleanup_abandoned_download_dirs(const std::filesystem::path& root);

} // namespace pm::managed_codex
