/*
 * Fetches a runtime archive to a file and hands back its size and hash once the size, SHA-256 and
 * signature checks have passed. An attempt checks the URL, transfers, then verifies, stopping at
 * the first error; the fallback function runs it through the configured client and, if that fails,
 * through the direct one. During a transfer the request callbacks write the file while the calling
 * thread records progress and watches the deadline, and both sides share one mutex-guarded
 * transfer object. The progress throttle is reset when the response head arrives, before sizes are
 * offered to it.
 */
#include "managed_codex/download.hpp"

#include "bridges/proxy_config.hpp"
#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "managed_codex/path_rules.hpp"
#include "managed_codex/runner.hpp"
#include "managed_codex/status.hpp"
#include "net/http_client.hpp"
#include "pm/crypto.hpp"
#include "pm/strings.hpp"
#include "runtime/runtime.hpp"

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace pm::managed_codex {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using namespace std::chrono_literals;

namespace {

constexpr auto kConfiguredAttemptLimit = 90s;
constexpr auto kDirectAttemptLimit = 900s;

// Shared by the request callbacks, the sending coroutine and the waiting thread, each holding
// `mutex` while it touches a field. The callback for the head opens `fd`; the waiting thread
// closes it.
struct DownloadTransfer {
    std::mutex mutex;
    std::condition_variable changed;
    // Set by the waiting thread before it closes `fd`. Callbacks test it first, so a late one
    // cannot write to a closed or reused descriptor.
    bool closed = false;
    bool done = false;
    bool head_seen = false;
    bool error_status = false;
    std::optional<std::uint64_t> content_length;
    std::uint64_t received = 0;
    int fd = -1;
    std::optional<std::string> failure;
    std::optional<Result<net::HttpClientResponse>> response;
    Sha256Stream sha;
};

// A write may take part of the data: if 4 of 10 bytes go out, the next round offers the other 6.
// An interrupted call is repeated, and a zero return for pending bytes is treated as EIO because
// looping on it might never end.
bool download_write_all(int fd, std::string_view bytes, int& failed_errno) {
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_errno = n < 0 ? errno : EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

// If the proxy settings cannot be built, the function fails instead of going on without a proxy.
// The client keeps a plain pointer to `http`, which must outlive it.
Result<CodexHttpClient> external_http_client(net::HttpClient& http, const DownloadSettings& settings,
                                             std::chrono::milliseconds request_timeout,
                                             const std::optional<std::filesystem::path>& data_dir) {
    auto proxy = bridges::general_client_proxy(data_dir);
    if (!proxy) return error("[managed-codex] Failed to build HTTP client: " + proxy.error());
    CodexHttpClient client;
    client.http = &http;
    client.proxy = *proxy;
    client.total_timeout = request_timeout;
    client.ca_file = settings.extra_ca_file;
    return client;
}

Result<CodexHttpClient> direct_external_http_client(net::HttpClient& http, const DownloadSettings& settings,
                                                    std::chrono::milliseconds request_timeout) {
    CodexHttpClient client;
    client.http = &http;
    client.proxy = net::ProxySettings{};  // no proxy at all, not even the environment's
    client.follow_redirects = false;
    client.total_timeout = request_timeout;
    client.ca_file = settings.extra_ca_file;
    return client;
}

// Rounds down and stops at 100: 199 of 200 bytes gives 99, and 250 of 200 gives 100. The 128-bit
// product keeps `received * 100` from wrapping for very large counts. An unknown or zero total has
// no percentage.
std::optional<std::int64_t> progress_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return std::nullopt;
    auto q = static_cast<unsigned __int128>(received) * 100 / *total;
    return static_cast<std::int64_t>(q > 100 ? 100 : q);
}

void ProgressThrottle::reset(bool percent_known, Clock::time_point now) {
    carried_percent_ = percent_known;
    last_percent_ = 0;
    last_write_ = now;
}

// Declines an update within a second of the last accepted one if the whole percentage is
// unchanged, or if there was and is no percentage. With 1000 bytes in total and 12 percent
// recorded, 125 bytes is declined and 130 accepted as 13. Zero bytes, or a percentage appearing or
// vanishing, is accepted at once.
bool ProgressThrottle::offer(std::uint64_t received, std::optional<std::uint64_t> total, Clock::time_point now) {
    auto q = progress_percent(received, total);
    bool within_second = now - last_write_ < 1s;
    if (q) {
        if (received != 0 && carried_percent_ && last_percent_ == *q && within_second) return false;
    } else if (received != 0 && !carried_percent_ && within_second) {
        return false;
    }
    // The state moves on for accepted updates alone; moving it for declined ones too would keep
    // pushing the one-second wait forward.
    carried_percent_ = q.has_value();
    last_percent_ = q.value_or(0);
    last_write_ = now;
    return true;
}

void persist_download_progress(const std::optional<fs::path>& data_dir, std::string_view platform, const InstallState& previous, std::uint64_t received,
                               std::optional<std::uint64_t> total) {
    InstallState record;
    record.status = "downloading";
    record.usable = previous.usable;
    record.required_version = std::string(kRequiredVersion);
    record.installed_version = previous.installed_version;
    record.platform = std::string(platform);
    record.installed_at = previous.installed_at;
    record.last_checked_at = now_iso();
    record.downloaded_bytes = received;
    record.total_bytes = total;
    record.progress_percent = progress_percent(received, total);
    if (auto stored = persist_runtime_install_state(data_dir, record); !stored)
        unified_log(LogLevel::Warn, "[managed-codex] failed to persist download progress: " + stored.error());
}

// The callbacks fill the file and the waiting loop reports on it; the result is built after the
// task has ended. On failure a partial file can remain at `path`: a later attempt that gets a
// usable head unlinks it, and removing the rest is the caller's job.
Result<DownloadedArchive> download_to_file_with_hash(const CodexHttpClient& client, const std::string& url,
                                                     std::uint64_t cap, std::optional<std::uint64_t> expected_size,
                                                     ProgressContext& progress, const fs::path& path,
                                                     std::chrono::seconds limit) {
    auto t = std::make_shared<DownloadTransfer>();
    net::HttpClientRequest request = client.request_to(url);
    std::string target = path.string();
    // These run inside the request, on its loop: they only hash, append to the file and count.
    request.on_head = [t, cap, target](int status, const net::Headers& headers) {
        std::lock_guard lock(t->mutex);
        if (t->closed) return false;
        // An error response is let through without opening a file, so the request can finish and
        // its status reaches the message built at the end.
        if (status >= 400 && status <= 599) {
            t->error_status = true;
            return true;
        }
        // A declared length above the cap is refused before a file exists. A response without this
        // header goes on, and the running count in the body callback enforces the cap.
        if (auto length = net::find_header(headers, "Content-Length")) {
            auto declared = std::strtoull(length->c_str(), nullptr, 10);
            if (declared > cap) {
                t->failure = "[managed-codex] Artifact exceeds max size: " + std::to_string(declared) + " bytes";
                return false;
            }
            t->content_length = declared;
        }
        // Made new, never written through a link or a FIFO left at the name.
        (void)::unlink(target.c_str());
        t->fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (t->fd < 0) {
            t->failure = "[managed-codex] Failed to create artifact file: " + core::utils::os_error_text(errno);
            return false;
        }
        t->head_seen = true;
        t->changed.notify_all();
        return true;
    };
    request.on_body_chunk = [t, cap](std::string_view chunk) {
        std::lock_guard lock(t->mutex);
        if (t->closed) return false;
        if (t->error_status) return true;
        // Tested before the chunk is used: with a cap of 100 and 96 bytes received, a 5-byte chunk
        // is refused whole.
        if (t->received + chunk.size() > cap) {
            t->failure = "[managed-codex] Artifact exceeded max size";
            return false;
        }
        // Count and hash run ahead of the write; if the write fails, `failure` is set and neither
        // value is returned.
        t->received += chunk.size();
        t->sha.update(chunk);
        int failed = 0;
        if (!download_write_all(t->fd, chunk, failed)) {
            t->failure = "[managed-codex] Failed to write artifact: " + core::utils::os_error_text(failed);
            return false;
        }
        t->changed.notify_all();
        return true;
    };
    auto* http = client.http;
    // The lambda captures nothing and takes its data as parameters, because parameters live in the
    // coroutine frame while captures die with the closure object.
    auto task = runtime::spawn(
        [](net::HttpClient* http, net::HttpClientRequest request, std::shared_ptr<DownloadTransfer> t) -> runtime::awaitable<void> {
            auto response = co_await http->send(std::move(request));
            std::lock_guard lock(t->mutex);
            t->response.emplace(std::move(response));
            t->done = true;
            t->changed.notify_all();
        }(http, std::move(request), t),
        "managed-codex-download");

    const auto deadline = std::chrono::steady_clock::now() + runtime::scaled(limit);
    bool head_handled = false;
    std::uint64_t offered = 0;
    std::optional<std::uint64_t> total = expected_size;
    bool timed_out = false;
    std::unique_lock lock(t->mutex);
    while (true) {
        // The wait is bounded so that the deadline, and a task that ended without a notification,
        // are noticed within about 50 ms.
        t->changed.wait_for(lock, 50ms);
        if (t->head_seen && !head_handled) {
            head_handled = true;
            if (!total) total = t->content_length;
            // The record is written with the lock released; otherwise disk work here would hold up
            // callbacks on the request's loop.
            lock.unlock();
            progress.throttle.reset(total && *total != 0, ProgressThrottle::Clock::now());
            persist_download_progress(progress.data_dir, progress.platform, progress.previous, 0, total);
            lock.lock();
        }
        if (head_handled && t->received != offered) {
            offered = t->received;
            lock.unlock();
            if (progress.throttle.offer(offered, total, ProgressThrottle::Clock::now()))
                persist_download_progress(progress.data_dir, progress.platform, progress.previous, offered, total);
            lock.lock();
        }
        // Tested before the deadline, so a transfer that has finished by then counts even if the
        // limit has just passed.
        if (t->done || task.is_finished()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            t->closed = true;
            // The lock must be free before the abort and the wait, since the coroutine or a
            // callback may need it to come to an end.
            lock.unlock();
            task.abort();
            while (!task.is_finished()) runtime::sleep_blocking_real(10ms);
            lock.lock();
            break;
        }
    }
    t->closed = true;
    if (t->fd >= 0) {
        ::close(t->fd);
        t->fd = -1;
    }
    if (timed_out)
        return error("[managed-codex] Artifact download attempt exceeded " + std::to_string(limit.count()) + " seconds");
    // A callback's own reason is reported ahead of the response, because it says exactly why the
    // transfer was refused.
    if (t->failure) return error(*t->failure);
    if (!t->response) return error("[managed-codex] Failed to download artifact: the request was cancelled");
    if (!*t->response) return error("[managed-codex] Failed to download artifact: " + t->response->error());
    int status = (*t->response)->status;
    if (status >= 400 && status <= 599)
        return error("[managed-codex] Failed to download artifact: HTTP status " + std::to_string(status));
    if (!t->head_seen) return error("[managed-codex] Failed to download artifact: no response");
    return DownloadedArchive{t->received, t->sha.final_hex()};
}

// The byte count is compared when the manifest states one, before the hashes. The manifest's hash
// is normalized but `digest` is not, so it must already be lower-case hex.
Result<void> validate_downloaded_artifact_digest(const ManifestArtifact& artifact, std::uint64_t bytes,
                                                 const std::string& digest) {
    if (artifact.archive_size_bytes && *artifact.archive_size_bytes != bytes)
        return error("[managed-codex] Artifact size mismatch: expected " + std::to_string(*artifact.archive_size_bytes) +
                     ", got " + std::to_string(bytes));
    auto expected = PM_TRY(normalize_sha256_hex(artifact.sha256));
    if (expected != digest) return error("[managed-codex] Artifact SHA-256 mismatch: expected " + expected + ", got " + digest);
    return ok();
}

Result<DownloadedArchive> download_and_verify_artifact_attempt(const DownloadSettings& settings,
                                                               const CodexHttpClient& client, std::chrono::seconds limit,
                                                               const ManifestArtifact& artifact, const fs::path& path,
                                                               ProgressContext& progress) {
    // A stated size doubles as the cap: for 1000 bytes, the transfer stops on passing 1000, while
    // a file of 999 completes and fails the size check after it.
    auto cap = artifact.archive_size_bytes.value_or(kArchiveCap);
    PM_TRY_VOID(validate_download_url(settings, artifact.url));
    auto archive = PM_TRY(download_to_file_with_hash(client, artifact.url, cap, artifact.archive_size_bytes, progress,
                                                     path, limit));
    PM_TRY_VOID(validate_downloaded_artifact_digest(artifact, archive.bytes, archive.sha256));
    PM_TRY_VOID(verify_minisign_file(settings, path, artifact.signature));
    return archive;
}

// Any failure of the first attempt leads to the second, including a wrong hash or signature. The
// second starts from byte zero with a new count and hash, and the final message carries both
// reasons.
Result<DownloadedArchive> download_artifact_with_direct_fallback(const DownloadSettings& settings,
                                                                 const CodexHttpClient& configured,
                                                                 const CodexHttpClient& direct,
                                                                 const ManifestArtifact& artifact, const fs::path& path,
                                                                 ProgressContext& progress) {
    auto first = download_and_verify_artifact_attempt(settings, configured, kConfiguredAttemptLimit, artifact, path, progress);
    if (first) return first;
    unified_log(LogLevel::Warn,
                "[managed-codex] configured proxy/inherited network path failed; retrying first-party CDN directly: " +
                    first.error());
    auto second = download_and_verify_artifact_attempt(settings, direct, kDirectAttemptLimit, artifact, path, progress);
    if (second) return second;
    return error("[managed-codex] Artifact download failed via configured network path (" + first.error() +
                 ") and direct fallback (" + second.error() + ")");
}

// Goes by the name prefix alone and cannot tell a directory in use from a leftover, so it belongs
// before the caller creates its own. A missing root counts as nothing to remove. The first entry
// that cannot be removed ends the sweep with an error.
Result<std::size_t> cleanup_abandoned_download_dirs(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::size_t{0};
        return error("[managed-codex] Failed to inspect runtime root " + normalize_out_path(root) + ": " + ec.message());
    }
    std::size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return error("[managed-codex] Failed to inspect runtime root entry: " + ec.message());
        auto name = it->path().filename().native();
        if (!is_valid_utf8(name) || !name.starts_with(".download-")) continue;
        PM_TRY_VOID(remove_path_entry(it->path()));
        ++removed;
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop, so the
    // error has to be tested here as well.
    if (ec) return error("[managed-codex] Failed to inspect runtime root entry: " + ec.message());
    if (removed > 0)
        unified_log(LogLevel::Info, "[managed-codex] removed " + std::to_string(removed) + " abandoned download director" +
                                        (removed == 1 ? "y" : "ies"));
    return removed;
}

} // namespace pm::managed_codex
