/*
 * Serves GET requests over TLS from two tables, one of stored documents and one of sizes whose
 * bytes are computed while sending. A test fills the tables through serve and serve_generated, and
 * the single route handler looks the path up at each request, so entries can be added or replaced
 * while the server runs. The handler and the test threads share Impl, whose mutex covers the
 * tables and the list of requested paths.
 */
#include "fakes/codex_runtime_host.hpp"

#include "net/http_server.hpp"
#include "runtime/runtime.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace pm::fakes {

struct FakeCodexRuntimeHost::Impl {
    explicit Impl(net::HttpServerOptions options) : server(std::move(options)) {}
    net::HttpServer server;
    mutable std::mutex mutex;
    std::map<std::string, Document> documents;
    // Path to the size in bytes and whether Content-Length is sent.
    std::map<std::string, std::pair<std::uint64_t, bool>> generated;
    std::vector<std::string> requests;
};

// The second term changes every 4096 bytes, so blocks differ from one another. Offset 1 gives 131;
// offset 4096 gives 0 + 1 = 1, where the first term alone would repeat every 256 bytes.
char generated_byte(std::uint64_t offset) { return static_cast<char>((offset * 131 + (offset >> 12)) & 0xff); }

FakeCodexRuntimeHost::FakeCodexRuntimeHost(const test::TestPki& pki) {
    net::HttpServerOptions options;
    options.tls = net::HttpServerOptions::Tls{pki.server_cert, pki.server_key};
    impl_ = std::make_unique<Impl>(std::move(options));
    auto* impl = impl_.get();
    impl->server.stream_route_prefix("GET", "/", [impl](net::HttpRequest& request,
                                                         net::ResponseStream& stream) -> net::awaitable<void> {
        std::optional<Document> document;
        std::optional<std::pair<std::uint64_t, bool>> generated;
        {
            // The entry is copied out under the lock, so the mutex is never held across a co_await
            // and a later serve call can't change a reply already under way. The path is recorded
            // before the lookup, so requests that end in 404 count too.
            std::lock_guard lock(impl->mutex);
            impl->requests.push_back(request.path);
            if (auto it = impl->documents.find(request.path); it != impl->documents.end()) document = it->second;
            if (auto it = impl->generated.find(request.path); it != impl->generated.end()) generated = it->second;
        }
        // A generated entry wins over a document stored under the same path.
        if (generated) {
            net::Headers headers{{"Content-Type", "application/zip"}};
            if (generated->second) headers.emplace_back("Content-Length", std::to_string(generated->first));
            auto started = stream.start(200, headers);
            if (!co_await std::move(started)) co_return;
            std::string piece;
            for (std::uint64_t at = 0; at < generated->first;) {
                // Pieces are at most 1 MiB, so 2.5 MiB goes out as 1, 1 and 0.5 MiB and memory use
                // stays at one piece.
                auto n = std::min<std::uint64_t>(1 << 20, generated->first - at);
                piece.resize(n);
                for (std::uint64_t i = 0; i < n; ++i) piece[i] = generated_byte(at + i);
                auto wrote = stream.write(piece);
                if (!co_await std::move(wrote)) co_return;
                at += n;
            }
            auto finished = stream.finish();
            (void)co_await std::move(finished);
            co_return;
        }
        if (!document) document = Document{404, "not found"};
        net::Headers headers{{"Content-Type", "application/octet-stream"}};
        if (document->location) headers.emplace_back("Location", *document->location);
        if (document->content_length) headers.emplace_back("Content-Length", std::to_string(document->body.size()));
        auto started = stream.start(document->status, headers);
        if (!co_await std::move(started)) co_return;
        // The piece size must be above zero or the loop would not advance. With 65536, a body of
        // 150000 bytes goes out as 65536, 65536 and 18928; an empty body writes nothing. The pause
        // comes before each piece, the first included.
        for (std::size_t at = 0; at < document->body.size(); at += document->piece) {
            if (document->pause.count() > 0) co_await runtime::sleep_for_real(document->pause);
            auto wrote = stream.write(document->body.substr(at, document->piece));
            if (!co_await std::move(wrote)) co_return;
        }
        auto finished = stream.finish();
        (void)co_await std::move(finished);
    });
    if (!impl->server.start()) throw std::runtime_error("fake codex runtime host: cannot listen");
}

// The handler holds a raw pointer to Impl, so the server has to stop before impl_ is released.
FakeCodexRuntimeHost::~FakeCodexRuntimeHost() { impl_->server.stop_blocking(); }

std::string FakeCodexRuntimeHost::origin() const { return "https://localhost:" + std::to_string(impl_->server.port()); }

void FakeCodexRuntimeHost::serve(const std::string& path, Document document) {
    std::lock_guard lock(impl_->mutex);
    impl_->documents[path] = std::move(document);
}

void FakeCodexRuntimeHost::serve_generated(const std::string& path, std::uint64_t size, bool content_length) {
    std::lock_guard lock(impl_->mutex);
    impl_->generated[path] = {size, content_length};
}

std::vector<std::string> FakeCodexRuntimeHost::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t FakeCodexRuntimeHost::request_count(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& r : impl_->requests)
        if (r == path) ++n;
    return n;
}

} // namespace pm::fakes
