// shell/updater.hpp: the updater both window shells use. It reads the update manifest from the
// feed (a 204 is no update), downloads the archive it names, checks its minisign signature
// against the configured key and unpacks the verified zip into <updates>/<version>/ (a temporary
// sibling, then a rename). Nothing downloaded is ever run, and nothing escapes that folder.
#pragma once
#include "net/http_client.hpp"
#include "shell/update_service.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace pm::shell {

class FeedUpdater final : public UpdateService {
public:
    // `updates_dir` is <data>/updates.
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
