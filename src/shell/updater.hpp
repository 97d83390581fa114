// shell/updater.hpp: the updater both window shells use. It reads the update manifest from the
// feed (a 204 is no update), downloads the archive it names, checks its minisign signature
// against the configured key and unpacks the verified zip into <updates>/<version>/ (a temporary
// sibling, then a rename). Nothing downloaded is ever run, and nothing escapes that folder.
#pragma once
#include "net/http_client.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/plugins.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pm::shell {

// What the builder sets before each check.
struct UpdaterOptions {
    std::string target;                                  // fills "{{target}}" of the endpoint
    std::chrono::milliseconds timeout{15000};            // whole request, manifest and archive alike
    std::optional<std::string> proxy;                    // proxy URL of both requests
};

using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class UpdateSession {
public:
    virtual ~UpdateSession() = default;
    // No update (none) or the offered release; errors have a display text.
    virtual runtime::awaitable<Result<std::optional<UpdateInfo>>> check() = 0;
    // The verified archive bytes.
    virtual runtime::awaitable<Result<std::string>> download(UpdateInfo update, ChunkCallback on_chunk) = 0;
    virtual runtime::awaitable<Result<void>> install(UpdateInfo update, std::string bytes) = 0;
};

class UpdateService {
public:
    virtual ~UpdateService() = default;
    virtual void configure(UpdaterSettings settings) = 0;
    // The configured endpoint (with "{{target}}" still in it).
    virtual std::string endpoint() const = 0;
    virtual Result<std::unique_ptr<UpdateSession>> build(const UpdaterOptions& options) = 0;
};

class FeedUpdater final : public UpdateService {
public:
    // `updates_dir` is ~/.pelloMarix/updates.
    FeedUpdater(net::HttpClient& client, std::filesystem::path updates_dir, std::string current_version);
    void configure(UpdaterSettings settings) override;
    std::string endpoint() const override;
    Result<std::unique_ptr<UpdateSession>> build(const UpdaterOptions& options) override;

private:
    net::HttpClient& client_;
    std::filesystem::path updates_dir_;
    std::string current_version_;
    mutable std::mutex mutex_;
    UpdaterSettings settings_;
};

// A version usable as a folder name: letters, digits, ".", "-", "+", not "." or "..".
bool is_plain_version_name(std::string_view version);
// Unpacks a zip archive into `target` (which must not exist) through a temporary sibling;
// refuses absolute names, ".." parts and links.
Result<void> unpack_update_archive(const std::string& bytes, const std::filesystem::path& target);

} // namespace pm::shell
