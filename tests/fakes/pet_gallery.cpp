/*
 * Runs two HTTPS servers with the same certificate, one for the site and one for its assets, each
 * with its own table of replies. Both go through one streaming handler, and their requests land in
 * one list in arrival order, each marked with the server it reached.
 */
#include "fakes/pet_gallery.hpp"

#include "net/http_server.hpp"
#include "runtime/runtime.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace pm::fakes {

struct FakePetGallery::Impl {
    explicit Impl(const test::TestPki& pki) : site(options(pki)), assets(options(pki)) {}
    static net::HttpServerOptions options(const test::TestPki& pki) {
        net::HttpServerOptions o;
        o.tls = net::HttpServerOptions::Tls{pki.server_cert, pki.server_key};
        return o;
    }
    net::HttpServer site;
    net::HttpServer assets;
    mutable std::mutex mutex;
    // Shared, not copied for each request: an archive may be tens of megabytes.
    std::map<std::string, std::shared_ptr<const Reply>> site_replies, asset_replies;
    std::vector<std::string> requests;

    // The member pointer picks the table, which is read at each request, so replies added after
    // the start are found as well.
    void serve(net::HttpServer& server, const char* which, std::map<std::string, std::shared_ptr<const Reply>> Impl::*replies) {
        server.stream_route_prefix("GET", "/", [this, which, replies](net::HttpRequest& request, net::ResponseStream& stream) -> net::awaitable<void> {
            static const auto not_found = std::make_shared<const Reply>(Reply{404, "not found", {}, false});
            std::shared_ptr<const Reply> found = not_found;
            {
                // Held for the lookup only, not across the awaits below. The shared pointer keeps
                // the reply alive while it streams, even if a test replaces it meanwhile.
                std::lock_guard lock(mutex);
                requests.push_back(std::string(which) + " " + request.target);
                auto& table = this->*replies;
                if (auto it = table.find(request.path); it != table.end()) found = it->second;
            }
            const Reply& reply = *found;
            net::Headers headers;
            if (!reply.location.empty()) headers.emplace_back("Location", reply.location);
            // Without this header the client cannot learn the size before the body ends.
            if (!reply.chunked) headers.emplace_back("Content-Length", std::to_string(reply.body.size()));
            if (!co_await stream.start(reply.status, headers)) co_return;
            // A body of 150000 bytes goes out as 65536, 65536 and 18928. A failed write ends the
            // handler at once.
            for (std::size_t at = 0; at < reply.body.size(); at += 65536)
                if (!co_await stream.write(reply.body.substr(at, 65536))) co_return;
            (void)co_await stream.finish();
        });
    }
};

FakePetGallery::FakePetGallery(const test::TestPki& pki) : impl_(std::make_unique<Impl>(pki)) {
    impl_->serve(impl_->site, "site", &Impl::site_replies);
    impl_->serve(impl_->assets, "assets", &Impl::asset_replies);
    if (!impl_->site.start() || !impl_->assets.start()) throw std::runtime_error("fake pet gallery: cannot listen");
}

// Both servers stop before Impl is freed, since their handlers use its tables and mutex.
FakePetGallery::~FakePetGallery() {
    impl_->site.stop_blocking();
    impl_->assets.stop_blocking();
}

// The two origins differ in host name as well as port, so a client going from site to assets
// changes host.
std::string FakePetGallery::site_origin() const { return "https://127.0.0.1:" + std::to_string(impl_->site.port()); }
std::string FakePetGallery::asset_origin() const { return "https://localhost:" + std::to_string(impl_->assets.port()); }

void FakePetGallery::serve_site(const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    // Stores a new object instead of changing the old one, which a running request may still be
    // sending.
    impl_->site_replies[path] = std::make_shared<const Reply>(std::move(reply));
}
void FakePetGallery::serve_asset(const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->asset_replies[path] = std::make_shared<const Reply>(std::move(reply));
}
std::vector<std::string> FakePetGallery::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

} // namespace pm::fakes
