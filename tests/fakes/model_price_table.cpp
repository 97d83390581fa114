/*
 * Answers requests from one replaceable table, recording each request under the mutex that also
 * guards the table. The plain routes and the chunked one share the same answer method, so status,
 * entity tag and recording behave alike; they differ only in how the body is sent.
 */
#include "fakes/model_price_table.hpp"

#include "net/http_server.hpp"

#include <mutex>
#include <stdexcept>

namespace pm::fakes {

struct FakeModelPriceTable::Impl {
    net::HttpServer server;
    mutable std::mutex mutex;
    Table table;
    std::vector<Seen> seen;

    // Records the request; the status, headers and body to answer.
    net::HttpResponse answer(const net::HttpRequest& request) {
        std::lock_guard lock(mutex);
        // Recorded first, so refused and 304 requests are listed too.
        seen.push_back({request.target, request.header("If-None-Match"), request.header("User-Agent")});
        // Checked before the tag, so a failing status wins even when If-None-Match matches.
        if (table.status < 200 || table.status >= 300) return net::HttpResponse::text(table.status, "refused");
        // The header must equal the tag as a whole string; a request without the header gets the
        // full body.
        if (table.etag && request.header("If-None-Match") == table.etag) {
            net::HttpResponse not_modified{304, {{"ETag", *table.etag}}, {}};
            return not_modified;
        }
        auto response = net::HttpResponse::json(table.status, table.body);
        if (table.etag) response.with_header("ETag", *table.etag);
        return response;
    }
};

FakeModelPriceTable::FakeModelPriceTable() : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    auto plain = [impl](net::HttpRequest& request) -> net::awaitable<net::HttpResponse> {
        co_return impl->answer(request);
    };
    impl->server.route_prefix("*", "/", plain);
    impl->server.set_fallback(plain);   // absolute-form targets of proxied requests
    impl->server.stream_route("GET", kChunkedPath,
                              [impl](net::HttpRequest& request, net::ResponseStream& stream) -> net::awaitable<void> {
                                  auto response = impl->answer(request);
                                  auto start = stream.start(response.status, response.headers);
                                  (void)co_await std::move(start);
                                  // Pieces of 1 MiB, as a large download arrives.
                                  for (std::size_t at = 0; at < response.body.size(); at += 1u << 20) {
                                      // A body of 2.5 MiB goes out as pieces of 1, 1 and 0.5 MiB.
                                      // When a write fails the route ends without finishing the
                                      // stream.
                                      auto write = stream.write(response.body.substr(at, 1u << 20));
                                      if (!co_await std::move(write)) co_return;
                                  }
                                  auto finish = stream.finish();
                                  (void)co_await std::move(finish);
                              });
    if (!impl->server.start()) throw std::runtime_error("fake model-price table: cannot listen");
}

// The handlers hold a raw pointer to Impl, so the server must stop before impl_ is freed.
FakeModelPriceTable::~FakeModelPriceTable() { impl_->server.stop_blocking(); }

std::uint16_t FakeModelPriceTable::port() const { return impl_->server.port(); }

std::string FakeModelPriceTable::url() const { return impl_->server.base_url() + kPath; }

void FakeModelPriceTable::serve(Table table) {
    std::lock_guard lock(impl_->mutex);
    impl_->table = std::move(table);
}

std::vector<FakeModelPriceTable::Seen> FakeModelPriceTable::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

} // namespace pm::fakes
