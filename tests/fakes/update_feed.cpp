#include "fakes/update_feed.hpp"

#include "net/http_server.hpp"
#include "runtime/runtime.hpp"

#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>
#include <zip.h>

namespace pm::fakes {

struct FakeUpdateFeed::Impl {
    net::HttpServer server;
    mutable std::mutex mutex;
    Manifest manifest;
    std::string archive;
    std::chrono::milliseconds pause{0};
    bool chunked = false;
    std::size_t manifest_requests = 0;
};

FakeUpdateFeed::FakeUpdateFeed() : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    impl->server.route_prefix("GET", "/update/", [impl](net::HttpRequest&) -> net::awaitable<net::HttpResponse> {
        Manifest m;
        {
            std::lock_guard lock(impl->mutex);
            ++impl->manifest_requests;
            m = impl->manifest;
        }
        net::HttpResponse response;
        response.status = m.status;
        response.body = m.body;
        if (m.status != 204) response.with_header("Content-Type", m.content_type);
        co_return response;
    });
    impl->server.stream_route("GET", "/archive.zip",
                              [impl](net::HttpRequest&, net::ResponseStream& stream) -> net::awaitable<void> {
                                  std::string bytes;
                                  std::chrono::milliseconds pause{0};
                                  bool chunked = false;
                                  {
                                      std::lock_guard lock(impl->mutex);
                                      bytes = impl->archive;
                                      pause = impl->pause;
                                      chunked = impl->chunked;
                                  }
                                  net::Headers headers{{"Content-Type", "application/zip"}};
                                  if (!chunked) headers.emplace_back("Content-Length", std::to_string(bytes.size()));
                                  auto start = stream.start(200, headers);
                                  if (!co_await std::move(start)) co_return;
                                  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
                                      if (pause.count() > 0) co_await runtime::sleep_for_real(pause);
                                      auto write = stream.write(bytes.substr(at, 65536));
                                      if (!co_await std::move(write)) co_return;
                                  }
                                  auto finish = stream.finish();
                                  (void)co_await std::move(finish);
                              });
    if (!impl->server.start()) throw std::runtime_error("fake update feed: cannot listen");
}

FakeUpdateFeed::~FakeUpdateFeed() { impl_->server.stop_blocking(); }

std::string FakeUpdateFeed::base_url() const { return impl_->server.base_url(); }

void FakeUpdateFeed::serve_manifest(Manifest manifest) {
    std::lock_guard lock(impl_->mutex);
    impl_->manifest = std::move(manifest);
}

void FakeUpdateFeed::serve_archive(std::string bytes, std::chrono::milliseconds pause, bool chunked) {
    std::lock_guard lock(impl_->mutex);
    impl_->archive = std::move(bytes);
    impl_->pause = pause;
    impl_->chunked = chunked;
}

std::size_t FakeUpdateFeed::manifest_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->manifest_requests;
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries,
                     const std::vector<std::pair<std::string, std::string>>& links) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("make_zip: cannot open");
    zip_source_keep(buffer);
    auto add = [&](const std::string& name, const std::string& data, bool link) {
        if (!link && !name.empty() && name.back() == '/') {
            zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
            return;
        }
        // libzip reads the data at close, while the caller's entries are still there.
        zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
        auto index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        // Deflated still, at the fastest level: tests zip tens of megabytes.
        if (!link) zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 1);
        if (link) zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    };
    for (const auto& [name, data] : entries) add(name, data, false);
    for (const auto& [name, target] : links) add(name, target, true);
    zip_close(archive);
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    auto size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    std::string out(static_cast<std::size_t>(size), '\0');
    zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

} // namespace pm::fakes
