// An outbound client for the platform adapters' tests: it notes what each request asked for (the
// address, the time-out, the proxy) and sends it on through a real client, so the adapter still
// talks to its loopback fake.
#pragma once
#include "net/http_client.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::test {

class RecordingHttpClient final : public net::HttpClient {
public:
    struct Asked {
        std::string url;
        std::chrono::milliseconds total_timeout{0};
        std::optional<net::ProxySettings> proxy;
        std::optional<std::string> proxy_url() const { return proxy ? std::optional<std::string>(proxy->url) : std::nullopt; }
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

// The proxy settings the adapters' tests try: one the settings give, and one they cannot give,
// which the adapter logs before it sends without (`unusable`: the proxy it then asks for).
struct ProxyCase {
    const char* settings;
    std::optional<std::string> proxy_url;
    bool warned;
};
inline std::vector<ProxyCase> proxy_cases(std::optional<std::string> unusable) {
    return {{R"({"enabled":true,"host":"127.0.0.1","port":1})", "http://127.0.0.1:1", false},
            {R"({"enabled":true,"port":0})", std::move(unusable), true}};
}
inline constexpr std::string_view kUnusableProxyLine =
    "Failed to build client with proxy: Invalid proxy port: 0. Port must be between 1 and 65535, falling back to direct";
inline void write_proxy_settings(const std::filesystem::path& data_dir, const char* settings) {
    std::filesystem::create_directories(data_dir);
    std::ofstream(data_dir / "config.json") << R"({"proxySettings":)" << settings << "}";
}

} // namespace pm::test
