// An outbound client for the platform adapters' tests: it notes what each request asked for (the
// address, the time-out, the proxy) and sends it on through a real client, so the adapter still
// talks to its loopback fake.
#pragma once
#include "net/http_client.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm::test {

class RecordingHttpClient final : public net::HttpClient {
public:
    struct Asked {
        std::string url;
        std::chrono::milliseconds total_timeout{0};
        std::optional<net::ProxySettings> proxy;
    };

    runtime::awaitable<Result<net::HttpClientResponse>> send(net::HttpClientRequest request) override {
        note(request);
        co_return co_await real_->send(std::move(request));
    }
    runtime::awaitable<net::HttpOutcome> send_classified(net::HttpClientRequest request) override {
        note(request);
        co_return co_await real_->send_classified(std::move(request));
    }
    std::vector<Asked> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    void note(const net::HttpClientRequest& request) {
        std::lock_guard lock(mutex_);
        asked_.push_back({request.url, request.total_timeout, request.proxy});
    }

    std::shared_ptr<net::HttpClient> real_ = std::make_shared<net::CurlHttpClient>();
    mutable std::mutex mutex_;
    std::vector<Asked> asked_;
};

} // namespace pm::test
