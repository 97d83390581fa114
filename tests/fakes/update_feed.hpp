// A loopback fake of the update feed: the manifest at "/update/<target>.json" (a JSON body, a
// 204, or an HTML error page) and the archive at "/archive.zip", optionally sent slowly in
// pieces, so a time-out can be seen without a long wait.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pm::fakes {

class FakeUpdateFeed {
public:
    struct Manifest {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
    };
    FakeUpdateFeed();
    ~FakeUpdateFeed();
    FakeUpdateFeed(const FakeUpdateFeed&) = delete;
    FakeUpdateFeed& operator=(const FakeUpdateFeed&) = delete;

    // http://127.0.0.1:<port>
    std::string base_url() const;
    std::string archive_url() const { return base_url() + "/archive.zip"; }
    void serve_manifest(Manifest manifest);
    // `pause` between pieces of 64 KiB (zero: at once); no Content-Length when `chunked`.
    void serve_archive(std::string bytes, std::chrono::milliseconds pause = {}, bool chunked = false);
    std::size_t manifest_requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A zip archive of (name, contents) entries; a name ending in "/" is a folder. `link` entries are
// written as symbolic links to their contents.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries,
                     const std::vector<std::pair<std::string, std::string>>& links = {});

} // namespace pm::fakes
