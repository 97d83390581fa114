#include "fakes/grok_oauth.hpp"

#include "net/http_server.hpp"
#include "pm/base64.hpp"
#include "runtime/runtime.hpp"

#include <deque>
#include <mutex>
#include <stdexcept>

namespace pm::fakes {

struct FakeGrokOauth::Impl {
    explicit Impl(net::HttpServerOptions options) : server(std::move(options)) {}
    net::HttpServer server;
    mutable std::mutex mutex;
    Reply discovery;
    Reply device;
    std::deque<Reply> token;
    std::deque<Reply> models;
    std::deque<Reply> responses;
    std::vector<Request> requests;

    net::awaitable<net::HttpResponse> answer(net::HttpRequest& request, Reply Impl::*fixed,
                                             std::deque<Reply> Impl::*queue = nullptr) {
        Reply reply;
        {
            std::lock_guard lock(mutex);
            requests.push_back({request.method, request.path, request.body, request.header("Authorization").value_or("")});
            if (fixed) {
                reply = this->*fixed;
            } else if (!(this->*queue).empty()) {
                reply = (this->*queue).front();
                (this->*queue).pop_front();
            } else if (queue == &Impl::responses) {
                reply = {200, R"({"id":"resp-1","status":"completed"})", {}};
            } else if (queue == &Impl::models) {
                reply = {200, R"({"data":[{"id":"grok-4.3"},{"id":"grok-build-0.1"}],"object":"list"})", {}};
            } else {
                reply = {400, R"({"error":"authorization_pending"})", {}};
            }
        }
        if (reply.delay.count() > 0) co_await runtime::sleep_for_real(reply.delay);
        co_return net::HttpResponse::json(reply.status, reply.body);
    }
};

FakeGrokOauth::FakeGrokOauth(const test::TestPki& pki) {
    net::HttpServerOptions options;
    options.tls = net::HttpServerOptions::Tls{pki.server_cert, pki.server_key};
    impl_ = std::make_unique<Impl>(std::move(options));
    auto* impl = impl_.get();
    impl->server.route("GET", "/.well-known/openid-configuration",
                       [impl](net::HttpRequest& r) { return impl->answer(r, &Impl::discovery); });
    impl->server.route("POST", "/oauth2/device/code",
                       [impl](net::HttpRequest& r) { return impl->answer(r, &Impl::device); });
    impl->server.route("POST", "/oauth2/token", [impl](net::HttpRequest& r) { return impl->answer(r, nullptr, &Impl::token); });
    impl->server.route("POST", "/v1/responses",
                       [impl](net::HttpRequest& r) { return impl->answer(r, nullptr, &Impl::responses); });
    impl->server.route("GET", "/v1/models",
                       [impl](net::HttpRequest& r) { return impl->answer(r, nullptr, &Impl::models); });
    if (!impl->server.start()) throw std::runtime_error("fake grok oauth: cannot listen");
    impl->discovery = {200,
                       R"({"issuer":")" + origin() + R"(","authorization_endpoint":")" + origin() +
                           R"(/oauth2/auth","token_endpoint":")" + origin() + R"(/oauth2/token"})",
                       {}};
    impl->device = {200, device_code_body(600, 5), {}};
}

FakeGrokOauth::~FakeGrokOauth() { impl_->server.stop_blocking(); }

std::string FakeGrokOauth::origin() const { return "https://localhost:" + std::to_string(impl_->server.port()); }

void FakeGrokOauth::set_discovery(Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->discovery = std::move(reply);
}

void FakeGrokOauth::set_device_code(Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->device = std::move(reply);
}

void FakeGrokOauth::script_token(std::vector<Reply> replies) {
    std::lock_guard lock(impl_->mutex);
    impl_->token.assign(replies.begin(), replies.end());
}

void FakeGrokOauth::script_models(std::vector<Reply> replies) {
    std::lock_guard lock(impl_->mutex);
    impl_->models.assign(replies.begin(), replies.end());
}

void FakeGrokOauth::script_responses(std::vector<Reply> replies) {
    std::lock_guard lock(impl_->mutex);
    impl_->responses.assign(replies.begin(), replies.end());
}

std::string FakeGrokOauth::device_code_body(long long expires_in, long long interval) const {
    return R"({"device_code":"dev-code-secret","user_code":"ABCD-EFGH","verification_uri":")" + origin() +
           R"(/device","verification_uri_complete":")" + origin() + R"(/device?user_code=ABCD-EFGH","expires_in":)" +
           std::to_string(expires_in) + R"(,"interval":)" + std::to_string(interval) + "}";
}

std::string FakeGrokOauth::token_body(const std::string& access, const std::string& refresh, long long expires_in,
                                      const std::string& email) {
    std::string id = "e30." + base64url_encode_unpadded(R"({"email":")" + email + R"(","name":"Test User"})") + ".sig";
    return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh + R"(","id_token":")" + id +
           R"(","token_type":"Bearer","expires_in":)" + std::to_string(expires_in) + "}";
}

std::vector<FakeGrokOauth::Request> FakeGrokOauth::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t FakeGrokOauth::count(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& r : impl_->requests) n += r.path == path;
    return n;
}

} // namespace pm::fakes
