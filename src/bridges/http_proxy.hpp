// bridges/http_proxy.hpp: the front end's HTTP requests to the Global Sidecar, to a session's
// sidecar and to the analytics endpoint, executed on its behalf. Sidecar requests wait a bounded
// time for a dispatch lease, hold it until the body is read, and spill large bodies to disk.
#pragma once
#include "bridges/proxy_spill.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::net {
class HttpClient;
}

namespace pm::bridges {

using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

struct SidecarHttpRequest {
    std::string path;
    std::string method;
    std::optional<RequestHeaders> headers;
    std::optional<std::string> body;
};

struct HttpRequest {
    std::string url;
    std::string method;
    std::optional<RequestHeaders> headers;
    std::optional<std::string> body;
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::string body;
    std::map<std::string, std::string> headers;   // lower-case names
    bool is_base64 = false;
    std::optional<std::string> ref_url;
    std::optional<std::string> ref_mimetype;
    std::optional<std::uint64_t> ref_size_bytes;
};

// The reply's keys are snake_case: status, body, headers, is_base64, then ref_* when spilled.
void to_json(nlohmann::ordered_json& j, const HttpResponse& response);
// An object with the named keys, or an array of the four values in order.
Result<SidecarHttpRequest> read_sidecar_http_request(const nlohmann::json& value);
Result<HttpRequest> read_http_request(const nlohmann::json& value);

inline constexpr std::array<std::chrono::milliseconds, 13> kDispatchRetryDelays = {
    std::chrono::milliseconds(50),   std::chrono::milliseconds(100),  std::chrono::milliseconds(200),
    std::chrono::milliseconds(400),  std::chrono::milliseconds(800),  std::chrono::milliseconds(1500),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(3000), std::chrono::milliseconds(5000),
    std::chrono::milliseconds(5000), std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
    std::chrono::milliseconds(5000)};
inline constexpr std::chrono::seconds kGlobalDispatchWait{60};
inline constexpr std::uint64_t kSidecarMaxBodyBytes = 512ull << 20;
inline constexpr std::uint64_t kSidecarMemoryLimit = 1ull << 20;
inline constexpr std::uint64_t kAnalyticsMaxBodyBytes = 8ull << 20;

bool is_binary_content_type(std::string_view content_type);
// The request with the dispatch's URL for its path, or the path error.
Result<HttpRequest> resolve(const SidecarHttpRequest& request, const sidecar::SidecarHttpDispatch& dispatch);
// 360 s for a skill install from a URL, 120 s otherwise.
std::chrono::seconds request_timeout_for(std::string_view url);
// True for paths whose completion is not logged.
bool is_quiet_path(std::string_view url);

// `outbound` carries a request that leaves the machine (with the general proxy of `data_dir`'s
// config.json); null means a sidecar target, reached over loopback only. The client must outlive
// the call.
runtime::awaitable<Result<HttpResponse>> execute_http_request(HttpRequest request, ProxySpillManager& spill,
                                                              net::HttpClient* outbound,
                                                              std::optional<std::filesystem::path> data_dir);

runtime::awaitable<Result<HttpResponse>> global_sidecar_http_request(sidecar::SharedSidecarState sidecars,
                                                                     std::shared_ptr<ProxySpillManager> spill,
                                                                     SidecarHttpRequest request);
runtime::awaitable<Result<HttpResponse>> session_sidecar_http_request(sidecar::SharedSidecarState sidecars,
                                                                      std::shared_ptr<ProxySpillManager> spill,
                                                                      std::string session_hint,
                                                                      std::string owner_type, std::string owner_id,
                                                                      SidecarHttpRequest request);
// Through `client`, the application's outbound client, with the general proxy of `data_dir`.
runtime::awaitable<Result<HttpResponse>> proxy_analytics_http_request(std::shared_ptr<net::HttpClient> client,
                                                                      std::shared_ptr<ProxySpillManager> spill,
                                                                      std::optional<std::filesystem::path> data_dir,
                                                                      HttpRequest request);

} // namespace pm::bridges
