/*
 * Serves canned answers from a map keyed by path, through one catch-all route that records each
 * request before looking it up. The map and the record share a mutex, so answers can be changed
 * while the server runs.
 */
#include "fakes/model_provider.hpp"

#include "net/http_server.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace pm::fakes {

struct FakeModelProvider::Impl {
    struct Route {
        int status;
        std::string body;
        std::string content_type;
    };
    net::HttpServer server;
    mutable std::mutex mutex;
    std::map<std::string, Route> routes;
    std::vector<Seen> seen;

    net::HttpResponse answer(const net::HttpRequest& request) {
        std::lock_guard lock(mutex);
        seen.push_back({request.method, request.target, request.headers});
        // The method plays no part: a GET and a POST to one path get the same answer. A request
        // without a route has already been recorded.
        auto it = routes.find(request.path);
        if (it == routes.end()) return net::HttpResponse::text(404, "no such route");
        return net::HttpResponse::bytes(it->second.status, it->second.content_type, it->second.body);
    }
};

FakeModelProvider::FakeModelProvider() : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    impl->server.route_prefix("*", "/", [impl](net::HttpRequest& request) -> net::awaitable<net::HttpResponse> {
        co_return impl->answer(request);
    });
    if (!impl->server.start()) throw std::runtime_error("fake model provider: cannot listen");
}

// Stops the handlers before the Impl they point to is freed.
FakeModelProvider::~FakeModelProvider() { impl_->server.stop_blocking(); }

std::uint16_t FakeModelProvider::port() const { return impl_->server.port(); }
std::string FakeModelProvider::base_url() const { return impl_->server.base_url(); }

// A second call for the same path replaces its answer from the next request on.
void FakeModelProvider::serve(std::string path, int status, std::string body, std::string content_type) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = {status, std::move(body), std::move(content_type)};
}

std::vector<FakeModelProvider::Seen> FakeModelProvider::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

} // namespace pm::fakes
