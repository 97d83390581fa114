#include "fakes/forward_proxy.hpp"

#include "net/http_server.hpp"

#include <mutex>
#include <stdexcept>

namespace pm::fakes {

struct FakeForwardProxy::Impl {
    net::HttpServer server;
    mutable std::mutex mutex;
    int status = 204;
    std::vector<std::string> seen;
};

FakeForwardProxy::FakeForwardProxy() : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    impl->server.set_fallback([impl](net::HttpRequest& request) -> net::awaitable<net::HttpResponse> {
        std::lock_guard lock(impl->mutex);
        impl->seen.push_back(request.method + " " + request.target);
        if (request.target.rfind("http://", 0) != 0) co_return net::HttpResponse::text(400, "not a proxy request");
        co_return net::HttpResponse::text(impl->status, "");
    });
    if (!impl->server.start()) throw std::runtime_error("fake forward proxy: cannot listen");
}

FakeForwardProxy::~FakeForwardProxy() { impl_->server.stop_blocking(); }

std::uint16_t FakeForwardProxy::port() const { return impl_->server.port(); }

void FakeForwardProxy::answer_with(int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->status = status;
}

std::vector<std::string> FakeForwardProxy::seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

} // namespace pm::fakes
