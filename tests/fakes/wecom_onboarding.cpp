#include "fakes/wecom_onboarding.hpp"

#include "net/http_server.hpp"

#include <mutex>
#include <stdexcept>

namespace pm::fakes {

struct FakeWecomOnboarding::Impl {
    net::HttpServer server;
    mutable std::mutex mutex;
    std::vector<Reply> generate{{200, R"({"errcode":0,"data":{"scode":"scode-fake-1","auth_url":"https://example.test/qr"}})"}};
    std::vector<Reply> poll{{200, R"({"errcode":0,"data":{"status":"waiting"}})"}};
    std::vector<std::string> targets;

    net::HttpResponse next(std::vector<Reply>& replies, const net::HttpRequest& request) {
        std::lock_guard lock(mutex);
        targets.push_back(request.target);
        Reply reply = replies.front();
        if (replies.size() > 1) replies.erase(replies.begin());
        return net::HttpResponse::json(reply.status, reply.body);
    }
};

FakeWecomOnboarding::FakeWecomOnboarding() : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    impl->server.route("GET", "/ai/qc/generate", [impl](net::HttpRequest& request) -> net::awaitable<net::HttpResponse> {
        co_return impl->next(impl->generate, request);
    });
    impl->server.route("GET", "/ai/qc/query_result", [impl](net::HttpRequest& request) -> net::awaitable<net::HttpResponse> {
        co_return impl->next(impl->poll, request);
    });
    if (!impl->server.start()) throw std::runtime_error("fake WeCom onboarding: cannot listen");
}

FakeWecomOnboarding::~FakeWecomOnboarding() { impl_->server.stop_blocking(); }

std::string FakeWecomOnboarding::origin() const { return impl_->server.base_url(); }

void FakeWecomOnboarding::script_generate(std::vector<Reply> replies) {
    std::lock_guard lock(impl_->mutex);
    if (!replies.empty()) impl_->generate = std::move(replies);
}

void FakeWecomOnboarding::script_poll(std::vector<Reply> replies) {
    std::lock_guard lock(impl_->mutex);
    if (!replies.empty()) impl_->poll = std::move(replies);
}

std::vector<std::string> FakeWecomOnboarding::targets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->targets;
}

} // namespace pm::fakes
